// Polarization throughput in pixels per second, 12-bit mosaic input, one thread:
//   SSE41_all / SSE41_dolp   the library's SSE kernels with SSE4.1: all six outputs / DoLP alone
//   SSE2_all / SSE2_dolp     the same with SSE4.1 masked (the plain SSE variant)
//   AVX2_all / AVX2_dolp     the AVX2 companion (skipped while it is not built or the processor lacks AVX2)
//   OpenCV_*_strips/_frame   an OpenCV chain of the same outputs (cv::setNumThreads(1)) in 16-row strips
//                            and over the whole frame
//   Copy20 / Copy4           a streaming copy of the same bytes: 2 read + 18 written, 2 read + 2 written
//   Small64                  one 64x64 transform (all six outputs): what a call costs beyond its pixels
// on a 5 Mpx (2448x2048) and a 20 Mpx (5472x3648) frame. After the run each of ours is printed as a ratio to
// the strip-wise OpenCV chain of the same outputs and to the ceiling of the same bytes.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <opencv2/core.hpp>
#include <random>
#include <string>
#include <vector>

#include "kov/platform.h"
#include "kov/polarization/polarization_api.h"
#include "rate_reporter.h"

void streaming_copy(const uint16_t* in, void* out, size_t pixels, size_t out_bytes_per_pixel);

namespace {

template <class T>
struct Buffer {
  explicit Buffer(size_t n) : data(static_cast<T*>(aligned_alloc(64, (n * sizeof(T) + 63) / 64 * 64)), &free) {
    for (size_t i = 0; i < n; ++i) data.get()[i] = T{};  // fault the pages in
  }
  T* get() const { return data.get(); }
  std::unique_ptr<T, decltype(&free)> data;
};

struct Frame {
  int width, height;
  size_t pixels;
  Buffer<uint16_t> input, s0, s1, s2, azimuth, dolp;
  Buffer<float> normalized;
  Frame(int w, int h)
      : width(w), height(h), pixels(static_cast<size_t>(w) * h), input(pixels), s0(pixels), s1(pixels),
        s2(pixels), azimuth(pixels), dolp(pixels), normalized(2 * pixels) {
    // A smooth scene seen through the 0/135 over 45/90 cell, with a partly polarized band and noise.
    std::mt19937 rng(99);
    std::normal_distribution<double> noise(0.0, 10.0);
    const double angles[2][2] = {{0.0, 135.0}, {45.0, 90.0}};
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        const double x = static_cast<double>(c) / w, y = static_cast<double>(r) / h;
        const double intensity = 1500 + 900 * std::sin(7 * x + 2 * y) * std::cos(4 * y);
        const double dolp_scene = 0.2 + 0.5 * ((c / 211 + r / 173) % 2);
        const double psi = 3.14159265 * (x + 0.3 * y);
        const double a = angles[r % 2][c % 2] * 3.14159265 / 180.0;
        const double v = 0.5 * intensity * (1 + dolp_scene * std::cos(2 * (a - psi))) + noise(rng);
        input.get()[static_cast<size_t>(r) * w + c] = static_cast<uint16_t>(std::clamp(v, 0.0, 4095.0));
      }
  }
};

Frame& frame(int index) {
  static Frame frames[3] = {Frame(2448, 2048), Frame(5472, 3648), Frame(64, 64)};
  return frames[index];
}

struct Library {
  Library() {
    handle = kp_lib_load("zuzuzuri_kov_polarization_processor.dll");
    if (!handle) return;
    auto init = reinterpret_cast<qm_polarization_module_fn>(
        kp_lib_symbol(handle, "qm_polarization_processor_module_initialize"));
    auto create = reinterpret_cast<qm_polarization_create_fn>(
        kp_lib_symbol(handle, "qm_polarization_processor_create_polarization_processor"));
    transform = reinterpret_cast<qm_polarization_transform_fn>(kp_lib_symbol(handle, "qm_polarization_processor_transform"));
    if (!init || !create || !transform) return;
    init();
    // A processor made while AVX2 is masked keeps the SSE kernels; one made without the mask uses the
    // companion when it is there.
    kp_cpu_set_disabled(KP_CPU_AVX2);
    create(&sse_processor);
    kp_cpu_set_disabled(0);
    create(&avx2_processor);
    void* companion = kp_lib_load("zuzuzuri_kov_polarization_processor_vector_avx2.dll");
    companion_present = companion != nullptr;
    if (companion) kp_lib_unload(companion);
  }
  void* handle = nullptr;
  qm_polarization_transform_fn transform = nullptr;
  qm_polarization_processor sse_processor = nullptr, avx2_processor = nullptr;
  bool companion_present = false;
};

Library& library() {
  static Library lib;
  return lib;
}

void set_rate(benchmark::State& state, const Frame& f) {
  state.counters["px/s"] =
      benchmark::Counter(static_cast<double>(f.pixels), benchmark::Counter::kIsIterationInvariantRate);
}

enum class Path { sse41, sse2, avx2 };

void run_ours(benchmark::State& state, Path path, bool all) {
  Frame& f = frame(static_cast<int>(state.range(0)));
  Library& lib = library();
  if (!lib.transform || !lib.sse_processor) {
    state.SkipWithError("polarization library not found");
    return;
  }
  if (path == Path::avx2 && (!lib.companion_present || !(kp_cpu_features() & KP_CPU_AVX2))) {
    state.SkipWithError("no AVX2 companion");
    return;
  }
  kp_cpu_set_disabled(path == Path::sse2 ? uint32_t{KP_CPU_SSE41} : 0u);
  qm_polarization_processor p = path == Path::avx2 ? lib.avx2_processor : lib.sse_processor;
  for (auto _ : state) {
    const int32_t code =
        all ? lib.transform(p, 0, f.input.get(), 0, 0, f.width, f.height, 12, 4095, f.normalized.get(), f.s0.get(),
                            f.s1.get(), f.s2.get(), f.azimuth.get(), f.dolp.get())
            : lib.transform(p, 0, f.input.get(), 0, 0, f.width, f.height, 12, 4095, nullptr, nullptr, nullptr,
                            nullptr, nullptr, f.dolp.get());
    if (code != 0) state.SkipWithError("transform failed");
    benchmark::ClobberMemory();
  }
  kp_cpu_set_disabled(0);
  set_rate(state, f);
}

void BM_SSE41_all(benchmark::State& s) { run_ours(s, Path::sse41, true); }
void BM_SSE41_dolp(benchmark::State& s) { run_ours(s, Path::sse41, false); }
void BM_SSE2_all(benchmark::State& s) { run_ours(s, Path::sse2, true); }
void BM_SSE2_dolp(benchmark::State& s) { run_ours(s, Path::sse2, false); }
void BM_AVX2_all(benchmark::State& s) { run_ours(s, Path::avx2, true); }
void BM_AVX2_dolp(benchmark::State& s) { run_ours(s, Path::avx2, false); }

// The OpenCV chain over rows [y0, y0 + rows) of the frame: a float copy with the mirrored border
// (BORDER_REFLECT_101, one column right and, at the bottom, one row below), the four shifted views, S0 from
// their sum, S1 and S2 from the two diagonal differences with per-position sign patterns (default matrices,
// phase 0), then the outputs. Temporaries are allocated once for the strip height.
class OpenCvChain {
 public:
  OpenCvChain(int width, int rows) : width_(width), rows_(rows) {
    bordered16_.create(rows + 1, width + 1, CV_16U);
    bordered_.create(rows + 1, width + 1, CV_32F);
    for (cv::Mat* m : {&sum_, &d1_, &d2_, &t0_, &t1_, &s0_, &s1_, &s2_, &n1_, &n2_, &magnitude_, &ratio_, &angle_})
      m->create(rows, width, CV_32F);
    // TL: S1 = d1, S2 = -d2; TR: S1 = d2, S2 = -d1; BL: S1 = -d2, S2 = d1; BR: S1 = -d1, S2 = d2.
    const float pattern[4][4] = {{1, 0, 0, -1}, {0, 1, -1, 0}, {0, -1, 1, 0}, {-1, 0, 0, 1}};
    for (int k = 0; k < 4; ++k) {
      sign_[k].create(rows, width, CV_32F);
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < width; ++c) sign_[k].at<float>(r, c) = pattern[k][2 * (r % 2) + (c % 2)];
    }
  }

  void run(const Frame& f, int y0, bool all) {
    const int rows = std::min(rows_, f.height - y0);
    const cv::Mat input(f.height, f.width, CV_16U, f.input.get());
    const bool last = y0 + rows == f.height;
    const cv::Mat source = input.rowRange(y0, y0 + rows + (last ? 0 : 1));
    cv::Mat b16 = bordered16_.rowRange(0, rows + 1);
    cv::copyMakeBorder(source, b16, 0, last ? 1 : 0, 0, 1, cv::BORDER_REFLECT_101);
    cv::Mat b = bordered_.rowRange(0, rows + 1);
    b16.convertTo(b, CV_32F);
    const cv::Rect here(0, 0, width_, rows), right(1, 0, width_, rows), below(0, 1, width_, rows),
        diagonal(1, 1, width_, rows);
    auto part = [&](cv::Mat& m) { return m.rowRange(0, rows); };
    cv::Mat sum = part(sum_), d1 = part(d1_), d2 = part(d2_), t0 = part(t0_), t1 = part(t1_), s0 = part(s0_),
            s1 = part(s1_), s2 = part(s2_);
    cv::add(b(here), b(right), t0);
    cv::add(b(below), b(diagonal), t1);
    cv::add(t0, t1, sum);
    cv::multiply(sum, cv::Scalar(0.5), s0);
    cv::subtract(b(here), b(diagonal), d1);
    cv::subtract(b(right), b(below), d2);
    const cv::Rect out_rows(0, y0, f.width, rows);
    cv::Mat dolp16 = cv::Mat(f.height, f.width, CV_16U, f.dolp.get())(out_rows);
    cv::Mat magnitude = part(magnitude_), ratio = part(ratio_);
    if (!all) {
      cv::magnitude(d1, d2, magnitude);
      cv::divide(magnitude, s0, ratio, 4095.0);
      ratio.convertTo(dolp16, CV_16U);
      return;
    }
    cv::multiply(d1, part(sign_[0]), t0);
    cv::multiply(d2, part(sign_[1]), t1);
    cv::add(t0, t1, s1);
    cv::multiply(d1, part(sign_[2]), t0);
    cv::multiply(d2, part(sign_[3]), t1);
    cv::add(t0, t1, s2);
    cv::Mat n1 = part(n1_), n2 = part(n2_), angle = part(angle_);
    cv::divide(s1, s0, n1);
    cv::divide(s2, s0, n2);
    cv::Mat normalized = cv::Mat(f.height, f.width, CV_32FC2, f.normalized.get())(out_rows);
    const cv::Mat pair[2] = {n1, n2};
    cv::merge(pair, 2, normalized);
    cv::magnitude(s1, s2, magnitude);
    cv::divide(magnitude, s0, ratio, 4095.0);
    ratio.convertTo(dolp16, CV_16U);
    cv::phase(s1, s2, angle);
    cv::Mat azimuth16 = cv::Mat(f.height, f.width, CV_16U, f.azimuth.get())(out_rows);
    angle.convertTo(azimuth16, CV_16U, 4095.0 / (2 * 3.14159265));
    s0.convertTo(cv::Mat(f.height, f.width, CV_16U, f.s0.get())(out_rows), CV_16U);
    s1.convertTo(cv::Mat(f.height, f.width, CV_16U, f.s1.get())(out_rows), CV_16U);
    s2.convertTo(cv::Mat(f.height, f.width, CV_16U, f.s2.get())(out_rows), CV_16U);
  }

 private:
  int width_, rows_;
  cv::Mat bordered16_, bordered_, sum_, d1_, d2_, t0_, t1_, s0_, s1_, s2_, n1_, n2_, magnitude_, ratio_, angle_;
  cv::Mat sign_[4];
};

void run_opencv(benchmark::State& state, bool strips, bool all) {
  Frame& f = frame(static_cast<int>(state.range(0)));
  cv::setNumThreads(1);
  const int rows = strips ? 16 : f.height;
  OpenCvChain chain(f.width, rows);
  for (int y = 0; y < f.height; y += rows) chain.run(f, y, all);  // the temporaries' pages faulted in
  for (auto _ : state) {
    for (int y = 0; y < f.height; y += rows) chain.run(f, y, all);
    benchmark::ClobberMemory();
  }
  set_rate(state, f);
}

void BM_OpenCV_all_strips(benchmark::State& s) { run_opencv(s, true, true); }
void BM_OpenCV_all_frame(benchmark::State& s) { run_opencv(s, false, true); }
void BM_OpenCV_dolp_strips(benchmark::State& s) { run_opencv(s, true, false); }
void BM_OpenCV_dolp_frame(benchmark::State& s) { run_opencv(s, false, false); }

void run_copy(benchmark::State& state, size_t out_bytes) {
  Frame& f = frame(static_cast<int>(state.range(0)));
  static Buffer<uint8_t> target(static_cast<size_t>(5472) * 3648 * 18);
  for (auto _ : state) {
    streaming_copy(f.input.get(), target.get(), f.pixels, out_bytes);
    benchmark::ClobberMemory();
  }
  set_rate(state, f);
}

void BM_Copy20(benchmark::State& s) { run_copy(s, 18); }
void BM_Copy4(benchmark::State& s) { run_copy(s, 2); }

void BM_Small64(benchmark::State& s) { run_ours(s, Path::sse41, true); }

// Each on the 5 Mpx frame (0) and the 20 Mpx frame (1), interleaved so that all paths see the same machine.
#define KOV_FRAMES ->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_SSE41_all) KOV_FRAMES;
BENCHMARK(BM_SSE41_dolp) KOV_FRAMES;
BENCHMARK(BM_SSE2_all) KOV_FRAMES;
BENCHMARK(BM_SSE2_dolp) KOV_FRAMES;
BENCHMARK(BM_AVX2_all) KOV_FRAMES;
BENCHMARK(BM_AVX2_dolp) KOV_FRAMES;
BENCHMARK(BM_OpenCV_all_strips) KOV_FRAMES;
BENCHMARK(BM_OpenCV_all_frame) KOV_FRAMES;
BENCHMARK(BM_OpenCV_dolp_strips) KOV_FRAMES;
BENCHMARK(BM_OpenCV_dolp_frame) KOV_FRAMES;
BENCHMARK(BM_Copy20) KOV_FRAMES;
BENCHMARK(BM_Copy4) KOV_FRAMES;
BENCHMARK(BM_Small64)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kov_bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto rate = [&](const char* name, int s) { return reporter.rate(std::string(name) + "/" + std::to_string(s)); };
  const char* sizes[2] = {"2448x2048 (5 Mpx)", "5472x3648 (20 Mpx)"};
  printf("\nMpx/s and ratios: ours / OpenCV chain in 16-row strips (and whole frame), ours / streaming copy\n");
  for (int s = 0; s < 2; ++s) {
    printf("%s: copy 20 B/px %.0f, 4 B/px %.0f; OpenCV all six %.0f strips / %.0f frame, DoLP %.0f / %.0f\n",
           sizes[s], rate("BM_Copy20", s) / 1e6, rate("BM_Copy4", s) / 1e6, rate("BM_OpenCV_all_strips", s) / 1e6,
           rate("BM_OpenCV_all_frame", s) / 1e6, rate("BM_OpenCV_dolp_strips", s) / 1e6,
           rate("BM_OpenCV_dolp_frame", s) / 1e6);
    for (const char* ours : {"BM_SSE41_all", "BM_SSE2_all", "BM_AVX2_all", "BM_SSE41_dolp", "BM_SSE2_dolp", "BM_AVX2_dolp"}) {
      const double r = rate(ours, s);
      if (r == 0.0) continue;
      const bool all = std::string(ours).find("_all") != std::string::npos;
      const double strips = rate(all ? "BM_OpenCV_all_strips" : "BM_OpenCV_dolp_strips", s);
      const double whole = rate(all ? "BM_OpenCV_all_frame" : "BM_OpenCV_dolp_frame", s);
      const double ceiling = rate(all ? "BM_Copy20" : "BM_Copy4", s);
      printf("  %-11s %6.0f Mpx/s   x%.2f OpenCV strips   x%.2f OpenCV frame   %3.0f%% of ceiling\n", ours + 3, r / 1e6,
             strips > 0 ? r / strips : 0.0, whole > 0 ? r / whole : 0.0, ceiling > 0 ? 100.0 * r / ceiling : 0.0);
    }
  }
  const double small = rate("BM_Small64", 2);
  if (small > 0)
    printf("64x64, all six: %.2f us per transform (%.0f Mpx/s)\n", 4096.0 / small * 1e6, small / 1e6);
  benchmark::Shutdown();
  return 0;
}
