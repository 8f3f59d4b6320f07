// Colour transform throughput in pixels per second, one thread, 16-bit interleaved BGR input of 12-bit
// content, on the same frames in one run:
//   Avx48, Avx48Tables     qm_color_transform_48_to_48 on a processor created with the AVX2 flag 1 (the
//                          companion converts the leading whole blocks), without tables and with all six on
//   Avx24, Avx24Tables     qm_color_transform_48_to_24, likewise
//   Scalar48 ... Scalar24Tables  the same on processors created with the flag 0 (scalar kernels only)
//   CvTransform            cv::transform (3x3 float matrix) on CV_16UC3 alone
//   CvClamp48              cv::transform, then the clamp (cv::min, cv::max)
//   CvConvert24            cv::transform, then convertTo CV_8UC3
//   Copy48, Copy24         streaming copies reading the input's 6 bytes per pixel and writing 6 or 3
// on a cache-resident 256x256 frame, a 2448x2048 (5 Mpx) and a 5472x3648 (20 Mpx) frame. After the run
// each of ours is printed as ratios to cv::transform alone, to its OpenCV peer, to its copy and (AVX2) to
// the scalar path, with time-stamp-counter cycles per pixel. The machine is shared: run with repetitions
// and random interleaving (scripts/bench.sh --benchmark_repetitions=25
// --benchmark_enable_random_interleaving=true); the ratios are then printed from the fastest run of each
// benchmark and from the medians.
#include <benchmark/benchmark.h>
#include <emmintrin.h>
#include <x86intrin.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <random>
#include <chrono>
#include <string>
#include <vector>

#include "kov/color_processing.h"
#include "kov/platform.h"
#include "rate_reporter.h"

namespace {

// Rows give output red, green, blue from input red, green, blue (the library's order).
constexpr float kMatrix[9] = {1.18f, -0.12f, -0.06f, -0.09f, 1.15f, -0.06f, -0.02f, -0.21f, 1.23f};
constexpr int kMax48 = 4095, kMax24 = 255;

struct Frame {
  int width, height;
  size_t pixels;
  std::vector<uint16_t> input;  // interleaved_bgr
  std::unique_ptr<uint8_t, decltype(&free)> output{nullptr, &free};  // 64-byte aligned, 8 bytes per pixel
};

Frame make_frame(int width, int height) {
  Frame f{width, height, static_cast<size_t>(width) * height, {}, {nullptr, &free}};
  f.input.resize(3 * f.pixels);
  std::mt19937 rng(99);
  std::normal_distribution<double> noise(0.0, 10.0);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) {
      const double x = static_cast<double>(c) / width, y = static_cast<double>(r) / height;
      for (int ch = 0; ch < 3; ++ch) {
        const double v = 1900 + 1500 * std::sin(7 * x + 2 * y + ch) * std::cos(4 * y - ch) + noise(rng);
        f.input[3 * (static_cast<size_t>(r) * width + c) + ch] = static_cast<uint16_t>(std::clamp(v, 0.0, 4095.0));
      }
    }
  const size_t bytes = 8 * f.pixels;
  f.output.reset(static_cast<uint8_t*>(aligned_alloc(64, (bytes + 63) / 64 * 64)));
  std::fill(f.output.get(), f.output.get() + bytes, 0);  // fault the pages in
  return f;
}

constexpr int kFrames = 3;
const char* const kFrameNames[kFrames] = {"256x256 (cache-resident)", "2448x2048 (5 Mpx)", "5472x3648 (20 Mpx)"};

Frame& frame(int index) {
  static Frame frames[kFrames] = {make_frame(256, 256), make_frame(2448, 2048), make_frame(5472, 3648)};
  return frames[index];
}

// The library with four processors (16-bit and 8-bit output, scalar and AVX2) and their tables filled.
struct Library {
  Library() {
    void* h = kp_lib_load("zuzuzuri_kov_color_processing");
    if (!h) return;
    auto sym = [h](const char* name) { return kp_lib_symbol(h, name); };
    auto init = reinterpret_cast<int32_t (*)()>(sym("qm_color_processing_module_initialize"));
    auto create = reinterpret_cast<qm_color_processor (*)(int32_t, int32_t, int32_t)>(
        sym("qm_color_create_color_processor_test"));
    auto append = reinterpret_cast<int32_t (*)(qm_color_processor, const float*)>(sym("qm_color_append_matrix"));
    to_48 = reinterpret_cast<qm_color_transform_16_fn>(sym("qm_color_transform_48_to_48"));
    to_24 = reinterpret_cast<qm_color_transform_8_fn>(sym("qm_color_transform_48_to_24"));
    enable_in = reinterpret_cast<decltype(enable_in)>(sym("qm_color_enable_input_LUTs"));
    enable_out = reinterpret_cast<decltype(enable_out)>(sym("qm_color_enable_output_LUTs"));
    if (!init || !create || !append || !to_48 || !to_24 || !enable_in || !enable_out || init() != 0) return;
    for (int avx2 = 0; avx2 < 2; ++avx2) {
      p48[avx2] = create(16, 16, avx2);
      p24[avx2] = create(16, 8, avx2);
      if (!p48[avx2] || !p24[avx2]) return;
      append(p48[avx2], kMatrix);
      const float scale = 1.0f / 16;  // 12-bit to 8-bit
      float m24[9];
      for (int i = 0; i < 9; ++i) m24[i] = kMatrix[i] * scale;
      append(p24[avx2], m24);
    }
    const char* getters[6] = {"qm_color_get_blue_input_LUT",  "qm_color_get_green_input_LUT",
                              "qm_color_get_red_input_LUT",   "qm_color_get_blue_output_LUT",
                              "qm_color_get_green_output_LUT", "qm_color_get_red_output_LUT"};
    for (int t = 0; t < 6; ++t) {
      auto get = reinterpret_cast<uint32_t* (*)(qm_color_processor)>(sym(getters[t]));
      for (qm_color_processor p : {p48[0], p24[0], p48[1], p24[1]}) {
        const bool wide = p == p48[0] || p == p48[1];
        uint32_t* data = get(p);
        const int n = t < 3 ? 65536 : (wide ? 65536 : 256);
        const double top = t < 3 ? 4095.0 : (wide ? 4095.0 : 255.0);
        for (int i = 0; i < n; ++i)  // a gamma-like curve
          data[i] = static_cast<uint32_t>(top * std::pow(std::min(i, static_cast<int>(top)) / top, t < 3 ? 0.9 : 0.6));
      }
    }
    ready = true;
  }
  bool ready = false;
  qm_color_processor p48[2] = {}, p24[2] = {};  // [0] scalar, [1] AVX2
  qm_color_transform_16_fn to_48 = nullptr;
  qm_color_transform_8_fn to_24 = nullptr;
  int32_t (*enable_in)(qm_color_processor, int32_t, int32_t, int32_t) = nullptr;
  int32_t (*enable_out)(qm_color_processor, int32_t, int32_t, int32_t) = nullptr;
};

Library& library() {
  static Library lib;
  return lib;
}

void set_rate(benchmark::State& state, const Frame& f) {
  state.counters["px/s"] =
      benchmark::Counter(static_cast<double>(f.pixels), benchmark::Counter::kIsIterationInvariantRate);
}

void run_ours(benchmark::State& state, bool avx2, bool eight_bit, bool tables) {
  Frame& f = frame(static_cast<int>(state.range(0)));
  Library& lib = library();
  if (!lib.ready) {
    state.SkipWithError("colour processing library not found");
    return;
  }
  qm_color_processor p = eight_bit ? lib.p24[avx2] : lib.p48[avx2];
  lib.enable_in(p, tables, tables, tables);
  lib.enable_out(p, tables, tables, tables);
  const int32_t n = static_cast<int32_t>(f.pixels);
  for (auto _ : state) {
    const int32_t code =
        eight_bit ? lib.to_24(p, f.input.data(), 1, 0, kMax24, 0, kMax24, 0, kMax24, 0, 0, 0, f.output.get(), 1, n)
                  : lib.to_48(p, f.input.data(), 1, 0, kMax48, 0, kMax48, 0, kMax48, 0, 0, 0,
                              reinterpret_cast<uint16_t*>(f.output.get()), 1, n);
    if (code != 0) state.SkipWithError("transform failed");
    benchmark::ClobberMemory();
  }
  set_rate(state, f);
}

void BM_Avx48(benchmark::State& state) { run_ours(state, true, false, false); }
void BM_Avx48Tables(benchmark::State& state) { run_ours(state, true, false, true); }
void BM_Avx24(benchmark::State& state) { run_ours(state, true, true, false); }
void BM_Avx24Tables(benchmark::State& state) { run_ours(state, true, true, true); }
void BM_Scalar48(benchmark::State& state) { run_ours(state, false, false, false); }
void BM_Scalar48Tables(benchmark::State& state) { run_ours(state, false, false, true); }
void BM_Scalar24(benchmark::State& state) { run_ours(state, false, true, false); }
void BM_Scalar24Tables(benchmark::State& state) { run_ours(state, false, true, true); }

// OpenCV weighs the channels in their stored order (blue, green, red): the library's matrix reversed.
cv::Matx33f opencv_matrix(float scale) {
  cv::Matx33f m;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m(2 - r, 2 - c) = kMatrix[3 * r + c] * scale;
  return m;
}

// cv::transform alone (kind 0), followed by the clamp (kind 1), or by convertTo 8-bit (kind 2).
void run_opencv(benchmark::State& state, int kind) {
  Frame& f = frame(static_cast<int>(state.range(0)));
  cv::setNumThreads(1);
  const bool eight_bit = kind == 2;
  const cv::Mat in(f.height, f.width, CV_16UC3, f.input.data());
  cv::Mat out16 = eight_bit ? cv::Mat(f.height, f.width, CV_16UC3) : cv::Mat(f.height, f.width, CV_16UC3, f.output.get());
  cv::Mat out8(f.height, f.width, CV_8UC3, f.output.get());
  const cv::Matx33f m = opencv_matrix(eight_bit ? 1.0f / 16 : 1.0f);
  const cv::Scalar hi = cv::Scalar::all(kMax48), lo = cv::Scalar::all(0);
  for (auto _ : state) {
    cv::transform(in, out16, m);
    if (kind == 1) {
      cv::min(out16, hi, out16);
      cv::max(out16, lo, out16);
    }
    if (eight_bit) out16.convertTo(out8, CV_8U);
    benchmark::ClobberMemory();
  }
  set_rate(state, f);
}

void BM_CvTransform(benchmark::State& state) { run_opencv(state, 0); }
void BM_CvClamp48(benchmark::State& state) { run_opencv(state, 1); }
void BM_CvConvert24(benchmark::State& state) { run_opencv(state, 2); }

// Reads the input's 6 bytes per pixel once and writes 6 (or 3, two vectors packed into one) with
// streaming stores.
void run_copy(benchmark::State& state, bool half) {
  Frame& f = frame(static_cast<int>(state.range(0)));
  const size_t vectors = 6 * f.pixels / 16;
  for (auto _ : state) {
    const __m128i* src = reinterpret_cast<const __m128i*>(f.input.data());
    __m128i* dst = reinterpret_cast<__m128i*>(f.output.get());
    if (half) {
      for (size_t i = 0; i + 1 < vectors; i += 2)
        _mm_stream_si128(dst + i / 2, _mm_packus_epi16(_mm_loadu_si128(src + i), _mm_loadu_si128(src + i + 1)));
    } else {
      for (size_t i = 0; i < vectors; ++i) _mm_stream_si128(dst + i, _mm_loadu_si128(src + i));
    }
    _mm_sfence();
    benchmark::ClobberMemory();
  }
  set_rate(state, f);
}

void BM_Copy48(benchmark::State& state) { run_copy(state, false); }
void BM_Copy24(benchmark::State& state) { run_copy(state, true); }

#define KOV_COLOR_BENCH(name) BENCHMARK(name)->DenseRange(0, kFrames - 1)->Unit(benchmark::kMillisecond)
KOV_COLOR_BENCH(BM_Avx48);
KOV_COLOR_BENCH(BM_Avx48Tables);
KOV_COLOR_BENCH(BM_Scalar48);
KOV_COLOR_BENCH(BM_Scalar48Tables);
KOV_COLOR_BENCH(BM_CvTransform);
KOV_COLOR_BENCH(BM_CvClamp48);
KOV_COLOR_BENCH(BM_Avx24);
KOV_COLOR_BENCH(BM_Avx24Tables);
KOV_COLOR_BENCH(BM_Scalar24);
KOV_COLOR_BENCH(BM_Scalar24Tables);
KOV_COLOR_BENCH(BM_CvConvert24);
KOV_COLOR_BENCH(BM_Copy48);
KOV_COLOR_BENCH(BM_Copy24);

// Time-stamp-counter ticks per second, measured over 50 ms.
double tsc_rate() {
  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t c0 = __rdtsc();
  while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(50)) {
  }
  const uint64_t c1 = __rdtsc();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return static_cast<double>(c1 - c0) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kov_bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const double clock = tsc_rate();
  // The ratios twice: from the fastest run of each benchmark and from the medians (with repetitions).
  for (const auto* rates : {&reporter.best, &reporter.rates}) {
    printf("\n%s of each, one thread (time-stamp counter %.2f GHz). Ratios: to cv::transform alone, to\n"
           "cv::transform + clamp (48) or + convertTo (24), to the streaming copy of the same bytes, to the scalar\n"
           "path with the same settings.\n",
           rates == &reporter.best ? "Fastest run" : "Median", clock / 1e9);
    for (int s = 0; s < kFrames; ++s) {
      auto rate = [&](const std::string& name) {
        auto it = rates->find(name + "/" + std::to_string(s));
        return it == rates->end() ? 0.0 : it->second;
      };
      auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
      const double transform = rate("BM_CvTransform");
      printf("%s: cv::transform %.3g px/s, + clamp %.3g, + convertTo %.3g, copy 6->6 %.3g, copy 6->3 %.3g\n",
             kFrameNames[s], transform, rate("BM_CvClamp48"), rate("BM_CvConvert24"), rate("BM_Copy48"),
             rate("BM_Copy24"));
      for (const char* path : {"Avx48", "Avx48Tables", "Avx24", "Avx24Tables", "Scalar48", "Scalar48Tables",
                               "Scalar24", "Scalar24Tables"}) {
        const std::string name = std::string("BM_") + path;
        const bool eight = name.find("24") != std::string::npos, avx = name.find("Avx") != std::string::npos;
        const double r = rate(name);
        if (r == 0.0) continue;
        const double peer = rate(eight ? "BM_CvConvert24" : "BM_CvClamp48");
        const double copy = rate(eight ? "BM_Copy24" : "BM_Copy48");
        printf("  %-15s %.3g px/s  x%.2f transform  x%.2f %s  %3.0f%% copy", path, r, ratio(r, transform),
               ratio(r, peer), eight ? "+convertTo" : "+clamp", 100 * ratio(r, copy));
        if (avx) printf("  x%.2f scalar", ratio(r, rate("BM_Scalar" + name.substr(6))));
        printf("  %.2f cycles/px\n", ratio(clock, r));
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
