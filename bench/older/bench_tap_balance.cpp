// Tap-balance correction of a 20-megapixel 14-bit frame (5472 x 3648) with 2 and 4 taps, against the
// streaming copy of the same bytes (the memory ceiling of a pass that reads and writes each sample once),
// printed as a ratio; and the time to compute the look-up tables of a 1,000-row 4-tap table at 16 bits.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TapBalance.h"
#include "rate_reporter.h"

namespace {

using kov::plugin_sdk::TapBalance;
constexpr int kWidth = 5472, kHeight = 3648;
constexpr size_t kPixels = size_t(kWidth) * kHeight;

// A master file of `rows` rows with gently varying gains, in a temporary folder; its path.
std::string master_file(int rows, int taps) {
  char dir[] = "/tmp/kov_tap_bench_XXXXXX";
  if (!mkdtemp(dir)) return std::string();
  const std::string path = std::string(dir) + "/CameraTable_20MHz.txt";
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return std::string();
  fprintf(f, "%d %d\n", rows, taps);
  for (int r = 0; r < rows; ++r)
    fprintf(f, "%.6f %.6f %.6f %.6f %.6f\n", 20.0 + 4.9 * r, 0.99 + 1e-5 * r, 1.01 - 1e-5 * r, 0.98 + 2e-5 * r,
            1.02 - 2e-5 * r);
  fclose(f);
  return path;
}

struct Frame {
  std::vector<uint16_t> pixels, copy;
  Frame() : pixels(kPixels), copy(kPixels) {
    for (size_t i = 0; i < kPixels; ++i) pixels[i] = static_cast<uint16_t>((i * 2654435761u) >> 18);
  }
};

Frame& frame() {
  static Frame f;
  return f;
}

TapBalance& tap() {
  static TapBalance* t = [] {
    auto* b = new TapBalance("bench");
    b->SetBitsPerPixel(14);
    const std::string path = master_file(16, 4);
    b->LoadDataFromMasterFile(path.c_str());
    return b;
  }();
  return *t;
}

void BM_StreamingCopy(benchmark::State& state) {
  Frame& f = frame();
  for (auto _ : state) {
    memcpy(f.copy.data(), f.pixels.data(), kPixels * 2);
    benchmark::ClobberMemory();
  }
  state.counters["px/s"] = benchmark::Counter(double(kPixels) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_TranslatePixels(benchmark::State& state) {
  Frame& f = frame();
  TapBalance& t = tap();
  const int taps = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (!t.TranslatePixels(kWidth, kHeight, taps, 0, f.pixels.data())) state.SkipWithError("refused");
    benchmark::ClobberMemory();
  }
  state.counters["px/s"] = benchmark::Counter(double(kPixels) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_CalculateLUT_1000Rows16Bits(benchmark::State& state) {
  TapBalance t("lut");
  t.SetBitsPerPixel(16);
  const std::string path = master_file(1000, 4);
  t.LoadDataFromMasterFile(path.c_str());
  float gain = 0.0f;
  for (auto _ : state) {
    gain += 1.0f;  // a new gain recomputes the table's look-up tables
    t.SetGain(gain);
  }
  state.counters["px/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_StreamingCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TranslatePixels)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CalculateLUT_1000Rows16Bits)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kov_bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto rate = [&](const std::string& name) { return reporter.rate(name + "/real_time"); };
  const double ceiling = rate("BM_StreamingCopy");
  printf("\nTap balance, 5472x3648 14-bit frame: streaming copy %.0f Mpx/s\n", ceiling / 1e6);
  for (int taps : {2, 4}) {
    const double r = rate("BM_TranslatePixels/" + std::to_string(taps));
    printf("  TranslatePixels %d taps: %6.0f Mpx/s, %3.0f%% of the streaming-copy ceiling\n", taps, r / 1e6,
           ceiling > 0 ? 100.0 * r / ceiling : 0.0);
  }
  const double luts = rate("BM_CalculateLUT_1000Rows16Bits");
  if (luts > 0) printf("  CalculateLUT, 1,000-row 4-tap table at 16 bits: %.1f ms\n", 1000.0 / luts);
  return 0;
}
