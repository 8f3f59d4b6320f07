// kov_sdk's monochrome post-processing in pixels per second, one thread, on one 5472x3648 (20 Mpx) 12-bit
// frame in page-aligned buffers:
//   TwoTapCropBin  2-tap reordering, then a crop to a centred window 32 pixels smaller each way (Camera
//                  Link form) and a host bin of 2
//   FourTap        4-tap reordering through the plug-in's scratch buffer
//   Unpack12       12-bit unpacking in place (GigE form)
//   Average4       a 4-frame average with the ring full
//   Copy           a streaming copy of the frame's bytes: the memory ceiling
// Each step's rate counts the frame's pixels; after the run each is printed as a ratio to the ceiling.
// The steps run in place, so repeated iterations work on their own earlier output: every step's cost
// depends on the geometry only, which each iteration restores.
#include <benchmark/benchmark.h>
#include <emmintrin.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "KovCameraControlImplMono.h"
#include "kov/platform.h"
#include "rate_reporter.h"

namespace {

namespace sdk = kov::plugin_sdk;
namespace mono = kov::plugin_sdk::mono;

constexpr int32_t kWidth = 5472, kHeight = 3648;
constexpr size_t kPixels = static_cast<size_t>(kWidth) * kHeight;

struct Pages {
  explicit Pages(size_t bytes) : data(static_cast<uint16_t*>(kp_pages_alloc(bytes))), size(bytes) {
    if (data) memset(data, 0, bytes);  // fault the pages in
  }
  ~Pages() { kp_pages_free(data); }
  uint16_t* data;
  size_t size;
};

struct Bench {
  Pages frame{kPixels * 2}, scratch{kPixels * 2}, copy_out{kPixels * 2};
  std::vector<uint16_t> source = std::vector<uint16_t>(kPixels);
  kov::ModuleLogger logger{"KovCameraControl", "bench"};
  sdk::CameraParameterBlock block{};
  mono::ImageAverageRing ring;
  std::vector<uint16_t> row;
  sdk::KovImageInternal image;

  Bench() {
    for (size_t i = 0; i < kPixels; ++i) source[i] = static_cast<uint16_t>((i * 2654435761u >> 7) & 0xFFF);
    block.m_TapScratchBuffer = scratch.data;
    block.m_TapScratchSize = static_cast<int32_t>(scratch.size);
    block.m_HostXBin = 2;
    block.m_HostYBin = 1;
  }
  // A fresh frame of the full geometry over the same buffer.
  void reset_image() {
    image.m_Width = kWidth;
    image.m_Height = kHeight;
    image.m_BitsPerPixel = 12;
    image.m_BytesPerPixel = 2;
    image.m_NumPixels = static_cast<int32_t>(kPixels);
    image.m_SizeInBytes = static_cast<int32_t>(kPixels * 2);
    image.m_PixelData = frame.data;
    image.m_PixelBufferSize = static_cast<int32_t>(frame.size);
  }
  void load_source() {
    reset_image();
    memcpy(frame.data, source.data(), kPixels * 2);
  }
  mono::MonoSteps steps(int32_t interface_type) {
    return {&logger, interface_type, &block, {nullptr, nullptr, nullptr}, {nullptr, nullptr}, &ring, &row};
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void set_rate(benchmark::State& state) {
  state.counters["px/s"] = benchmark::Counter(static_cast<double>(kPixels), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TwoTapCropBin(benchmark::State& state) {
  Bench& b = bench();
  b.load_source();
  for (auto _ : state) {
    b.reset_image();
    if (!mono::DeinterleaveTaps(&b.image, 2, nullptr, 0, b.row, b.logger) ||
        !mono::PostProcessSubImage(&b.image, sdk::CAMERA_INTERFACE_CAMERA_LINK, 16, 16, kWidth - 16, kHeight - 16,
                                   b.logger) ||
        !mono::PostProcessBinImage(&b.image, sdk::CAMERA_INTERFACE_CAMERA_LINK, 1, 2, b.logger))
      state.SkipWithError("a step refused the frame");
    benchmark::ClobberMemory();
  }
  set_rate(state);
}

void BM_FourTap(benchmark::State& state) {
  Bench& b = bench();
  b.load_source();
  for (auto _ : state) {
    b.reset_image();
    if (!mono::DeinterleaveTaps(&b.image, 4, b.scratch.data, static_cast<int32_t>(b.scratch.size), b.row, b.logger))
      state.SkipWithError("reordering refused the frame");
    benchmark::ClobberMemory();
  }
  set_rate(state);
}

void BM_Unpack12(benchmark::State& state) {
  Bench& b = bench();
  b.load_source();
  mono::MonoSteps steps = b.steps(sdk::CAMERA_INTERFACE_GIGE);
  for (auto _ : state) {
    b.reset_image();
    b.image.m_SizeInBytes = static_cast<int32_t>(kPixels / 2 * 3);
    if (!mono::PostProcessUnpack(&b.image, steps) || b.image.m_PixelData != b.frame.data)
      state.SkipWithError("unpacking did not run in place");
    benchmark::ClobberMemory();
  }
  set_rate(state);
}

void BM_Average4(benchmark::State& state) {
  Bench& b = bench();
  b.load_source();
  b.ring.Reset(4, static_cast<int32_t>(kPixels * 2));
  for (int i = 0; i < 3; ++i) mono::PostProcessAverageImage(&b.image, b.ring, b.logger);
  for (auto _ : state) {
    if (!mono::PostProcessAverageImage(&b.image, b.ring, b.logger) || b.ring.m_ImageAvgFrameCount != 4)
      state.SkipWithError("averaging failed");
    benchmark::ClobberMemory();
  }
  b.ring.Reset(0, 0);
  set_rate(state);
}

// Reads and writes the frame's bytes once, with streaming stores (SSE2, part of x86-64).
void BM_Copy(benchmark::State& state) {
  Bench& b = bench();
  b.load_source();
  for (auto _ : state) {
    const __m128i* src = reinterpret_cast<const __m128i*>(b.frame.data);
    __m128i* dst = reinterpret_cast<__m128i*>(b.copy_out.data);
    for (size_t i = 0; i < kPixels / 8; ++i) _mm_stream_si128(dst + i, _mm_load_si128(src + i));
    _mm_sfence();
    benchmark::ClobberMemory();
  }
  set_rate(state);
}

BENCHMARK(BM_TwoTapCropBin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FourTap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unpack12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Average4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kov_bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ceiling = reporter.rate("BM_Copy");
  printf("\n%dx%d 12-bit frame: streaming-copy ceiling %.3g px/s; each step as a share of it (goal: 40%%)\n", kWidth,
         kHeight, ceiling);
  for (const auto& [name, r] : reporter.rates) {
    if (name == "BM_Copy" || r == 0.0) continue;
    printf("  %-22s %.3g px/s   %.0f%% of ceiling\n", name.c_str() + 3, r, ceiling > 0 ? 100.0 * r / ceiling : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
