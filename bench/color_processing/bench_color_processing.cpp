// Colour transform throughput in pixels per second, one thread, 16-bit interleaved BGR input:
//   Ours48, Ours48Tables   qm_color_transform_48_to_48 on the scalar kernels (processor created with the
//                          AVX2 flag 0), without tables and with all six tables on
//   Ours24, Ours24Tables   qm_color_transform_48_to_24, likewise
//   OpenCV48               cv::transform (3x3 float matrix) to CV_16UC3, then the clamp (cv::min, cv::max)
//   OpenCV24               the same, then convertTo CV_8UC3
//   Copy                   a streaming copy of the input's bytes: the memory ceiling
// on a cache-resident 256x256 frame and a 2448x2048 (5 Mpx) frame of 12-bit content. After the run each of
// ours is printed as a ratio to its OpenCV peer and to the copy.
#include <benchmark/benchmark.h>
#include <emmintrin.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <random>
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

Frame& frame(int index) {
  static Frame frames[2] = {make_frame(256, 256), make_frame(2448, 2048)};
  return frames[index];
}

// The library with two scalar processors (16-bit and 8-bit output) and their tables filled.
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
    p48 = create(16, 16, 0);
    p24 = create(16, 8, 0);
    if (!p48 || !p24) return;
    append(p48, kMatrix);
    const float scale = 1.0f / 16;  // 12-bit to 8-bit
    float m24[9];
    for (int i = 0; i < 9; ++i) m24[i] = kMatrix[i] * scale;
    append(p24, m24);
    const char* getters[6] = {"qm_color_get_blue_input_LUT",  "qm_color_get_green_input_LUT",
                              "qm_color_get_red_input_LUT",   "qm_color_get_blue_output_LUT",
                              "qm_color_get_green_output_LUT", "qm_color_get_red_output_LUT"};
    for (int t = 0; t < 6; ++t) {
      auto get = reinterpret_cast<uint32_t* (*)(qm_color_processor)>(sym(getters[t]));
      for (qm_color_processor p : {p48, p24}) {
        uint32_t* data = get(p);
        const int n = t < 3 ? 65536 : (p == p48 ? 65536 : 256);
        const double top = t < 3 ? 4095.0 : (p == p48 ? 4095.0 : 255.0);
        for (int i = 0; i < n; ++i)  // a gamma-like curve
          data[i] = static_cast<uint32_t>(top * std::pow(std::min(i, static_cast<int>(top)) / top, t < 3 ? 0.9 : 0.6));
      }
    }
    ready = true;
  }
  bool ready = false;
  qm_color_processor p48 = nullptr, p24 = nullptr;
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

void run_ours(benchmark::State& state, bool eight_bit, bool tables) {
  Frame& f = frame(static_cast<int>(state.range(0)));
  Library& lib = library();
  if (!lib.ready) {
    state.SkipWithError("colour processing library not found");
    return;
  }
  qm_color_processor p = eight_bit ? lib.p24 : lib.p48;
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

void BM_Ours48(benchmark::State& state) { run_ours(state, false, false); }
void BM_Ours48Tables(benchmark::State& state) { run_ours(state, false, true); }
void BM_Ours24(benchmark::State& state) { run_ours(state, true, false); }
void BM_Ours24Tables(benchmark::State& state) { run_ours(state, true, true); }

// OpenCV weighs the channels in their stored order (blue, green, red): the library's matrix reversed.
cv::Matx33f opencv_matrix(float scale) {
  cv::Matx33f m;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m(2 - r, 2 - c) = kMatrix[3 * r + c] * scale;
  return m;
}

void run_opencv(benchmark::State& state, bool eight_bit) {
  Frame& f = frame(static_cast<int>(state.range(0)));
  cv::setNumThreads(1);
  const cv::Mat in(f.height, f.width, CV_16UC3, f.input.data());
  cv::Mat out16(f.height, f.width, CV_16UC3);
  cv::Mat out8(f.height, f.width, CV_8UC3, f.output.get());
  const cv::Matx33f m = opencv_matrix(eight_bit ? 1.0f / 16 : 1.0f);
  const cv::Scalar hi = cv::Scalar::all(eight_bit ? kMax24 : kMax48), lo = cv::Scalar::all(0);
  for (auto _ : state) {
    cv::transform(in, out16, m);
    cv::min(out16, hi, out16);
    cv::max(out16, lo, out16);
    if (eight_bit) out16.convertTo(out8, CV_8U);
    benchmark::ClobberMemory();
  }
  set_rate(state, f);
}

void BM_OpenCV48(benchmark::State& state) { run_opencv(state, false); }
void BM_OpenCV24(benchmark::State& state) { run_opencv(state, true); }

// Reads the input's 6 bytes per pixel once and writes them with streaming stores.
void BM_Copy(benchmark::State& state) {
  Frame& f = frame(static_cast<int>(state.range(0)));
  const size_t vectors = 6 * f.pixels / 16;
  for (auto _ : state) {
    const __m128i* src = reinterpret_cast<const __m128i*>(f.input.data());
    __m128i* dst = reinterpret_cast<__m128i*>(f.output.get());
    for (size_t i = 0; i < vectors; ++i) _mm_stream_si128(dst + i, _mm_loadu_si128(src + i));
    _mm_sfence();
    benchmark::ClobberMemory();
  }
  set_rate(state, f);
}

BENCHMARK(BM_Ours48)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours48Tables)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCV48)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours24)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours24Tables)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCV24)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Copy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kov_bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const char* sizes[2] = {"256x256 (cache-resident)", "2448x2048 (5 Mpx)"};
  printf("\nPixels per second and ratios (ours / OpenCV transform + clamp, one thread; ours / streaming copy)\n");
  for (int s = 0; s < 2; ++s) {
    auto rate = [&](const std::string& name) {
      auto it = reporter.rates.find(name + "/" + std::to_string(s));
      return it == reporter.rates.end() ? 0.0 : it->second;
    };
    const double copy = rate("BM_Copy");
    printf("%s: copy %.3g px/s\n", sizes[s], copy);
    for (const char* ours : {"BM_Ours48", "BM_Ours48Tables", "BM_Ours24", "BM_Ours24Tables"}) {
      const std::string peer = std::string(ours).find("48") != std::string::npos ? "BM_OpenCV48" : "BM_OpenCV24";
      const double r = rate(ours), o = rate(peer);
      if (r == 0.0) continue;
      printf("  %-13s %.3g px/s   x%.2f %s (%.3g px/s)   x%.2f copy\n", ours + 3, r, o > 0 ? r / o : 0.0,
             peer.c_str() + 3, o, copy > 0 ? r / copy : 0.0);
    }
  }
  benchmark::Shutdown();
  return 0;
}
