// Demosaic throughput in pixels per second, 16-bit Bayer input to 48-bit BGR, one thread:
//   Scalar    the library with the vector path refused (qm_demosaic_transform_test_16_to_48, use_vector 0)
//   AVX2      the library with the companion (use_vector 1; skipped without AVX2)
//   OpenCV    cv::cvtColor(COLOR_BayerBG2BGR) on CV_16UC1, cv::setNumThreads(1)
//   Copy      a streaming copy reading 2 and writing 6 bytes per pixel: the memory ceiling
// on the same frames: a cache-resident 256x256 frame and a 5472x3648 (20 Mpx) frame of 12-bit content.
// After the run each of ours is printed as a ratio to OpenCV and to the ceiling, and the AVX2 planar rate as
// a ratio to the interleaved one.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "bayer_scene.h"
#include "kov/demosaic/demosaic_api.h"
#include "kov/platform.h"
#include "rate_reporter.h"

void streaming_copy(const uint16_t* in, uint16_t* out, size_t pixels);

namespace {

struct Frame {
  int width, height;
  std::vector<uint16_t> input;
  uint16_t* output;  // 64-byte aligned, 3 samples per pixel
  std::unique_ptr<uint16_t, decltype(&free)> storage{nullptr, &free};
};

Frame make_frame(int width, int height) {
  Frame f{width, height, kov_bench::bayer_scene_12bit(width, height), nullptr};
  const size_t bytes = 3 * f.input.size() * sizeof(uint16_t);
  f.storage.reset(static_cast<uint16_t*>(aligned_alloc(64, (bytes + 63) / 64 * 64)));
  f.output = f.storage.get();
  for (size_t i = 0; i < 3 * f.input.size(); ++i) f.output[i] = 0;  // fault the pages in
  return f;
}

Frame& frame(int index) {
  static Frame frames[2] = {make_frame(256, 256), make_frame(5472, 3648)};
  return frames[index];
}

struct Library {
  Library() {
    handle = kp_lib_load("zuzuzuri_kov_demosaic.dll");
    if (!handle) return;
    auto init = reinterpret_cast<qm_demosaic_module_fn>(kp_lib_symbol(handle, "qm_demosaic_module_initialize"));
    transform = reinterpret_cast<qm_demosaic_transform_test_fn>(
        kp_lib_symbol(handle, "qm_demosaic_transform_test_16_to_48"));
    if (init) init();
  }
  void* handle = nullptr;
  qm_demosaic_transform_test_fn transform = nullptr;
};

Library& library() {
  static Library lib;
  return lib;
}

void set_rate(benchmark::State& state, const Frame& f) {
  state.counters["px/s"] = benchmark::Counter(static_cast<double>(f.input.size()),
                                              benchmark::Counter::kIsIterationInvariantRate);
}

void run_ours(benchmark::State& state, int use_vector, int format) {
  Frame& f = frame(static_cast<int>(state.range(0)));
  Library& lib = library();
  if (!lib.transform) {
    state.SkipWithError("demosaic library not found");
    return;
  }
  if (use_vector && !(kp_cpu_features() & KP_CPU_AVX2)) {
    state.SkipWithError("no AVX2");
    return;
  }
  for (auto _ : state) {
    const int32_t code = lib.transform(f.width, f.height, 0, 0, 0, format, 0, 12, f.input.data(), f.output, use_vector);
    if (code != 0) state.SkipWithError("transform failed");
    benchmark::ClobberMemory();
  }
  set_rate(state, f);
}

void BM_Scalar(benchmark::State& state) { run_ours(state, 0, 1); }
void BM_AVX2(benchmark::State& state) { run_ours(state, 1, 1); }
void BM_AVX2_planar(benchmark::State& state) { run_ours(state, 1, 0); }

void BM_OpenCV(benchmark::State& state) {
  Frame& f = frame(static_cast<int>(state.range(0)));
  cv::setNumThreads(1);
  const cv::Mat in(f.height, f.width, CV_16UC1, f.input.data());
  cv::Mat out(f.height, f.width, CV_16UC3, f.output);
  for (auto _ : state) {
    cv::cvtColor(in, out, cv::COLOR_BayerBG2BGR);
    benchmark::ClobberMemory();
  }
  if (out.data != reinterpret_cast<uchar*>(f.output)) state.SkipWithError("OpenCV reallocated its output");
  set_rate(state, f);
}

void BM_Copy(benchmark::State& state) {
  Frame& f = frame(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    streaming_copy(f.input.data(), f.output, f.input.size());
    benchmark::ClobberMemory();
  }
  set_rate(state, f);
}

// Each benchmark on the small frame (0) and the 20 Mpx frame (1), interleaved so that all paths see the
// same machine state.
BENCHMARK(BM_Scalar)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AVX2)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AVX2_planar)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCV)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Copy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kov_bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const char* sizes[2] = {"256x256 (cache-resident)", "5472x3648 (20 Mpx)"};
  printf("\nPixels per second and ratios (ours / OpenCV single-threaded, ours / streaming-copy ceiling)\n");
  for (int s = 0; s < 2; ++s) {
    auto rate = [&](const char* name) { return reporter.rate(std::string(name) + "/" + std::to_string(s)); };
    const double opencv = rate("BM_OpenCV"), ceiling = rate("BM_Copy");
    if (opencv == 0.0 && ceiling == 0.0) continue;  // filtered out
    printf("%s: OpenCV %.3g px/s, copy ceiling %.3g px/s\n", sizes[s], opencv, ceiling);
    for (const char* ours : {"BM_Scalar", "BM_AVX2", "BM_AVX2_planar"}) {
      const double r = rate(ours);
      if (r == 0.0) continue;
      printf("  %-15s %.3g px/s   x%.2f OpenCV   %.0f%% of ceiling\n", ours + 3, r, opencv > 0 ? r / opencv : 0.0,
             ceiling > 0 ? 100.0 * r / ceiling : 0.0);
    }
    const double interleaved = rate("BM_AVX2"), planar = rate("BM_AVX2_planar");
    if (interleaved > 0 && planar > 0) printf("  AVX2 planar / interleaved: %.0f%%\n", 100.0 * planar / interleaved);
  }
  benchmark::Shutdown();
  return 0;
}
