// kov_sdk's colour kernels on one realistic 12-bit 5472 x 3648 (20 Mpx) Bayer frame and its 48-bit result,
// in pixels per second, one thread:
//   DemosaicPlanarAvx2     the planar demosaic (AVX2 interior) into three page-aligned planes
//   DemosaicInterleaved    the interleaved scalar demosaic into the 48-bit colour buffer
//   CvDemosaic             OpenCV cv::cvtColor(COLOR_BayerBG2BGR) on CV_16UC1, cv::setNumThreads(1)
//   Clamp/Lut Vector/Scalar  TransformWithClamp (48-bit) and TransformWithLut (48- and 24-bit), the vector
//                          routines from the planes, the scalar kernels in place (input restored untimed)
//   CvTransform            OpenCV cv::transform with a 3 x 3 matrix on the same CV_16UC3 data
//   PostProcessColor       the whole colour post-processing of a camera control with transform type 10
//                          (white balance, camera correction, sRGB 48-bit), on the vector road and on the
//                          scalar road (a camera control whose processor test was switched off)
//   Copy                   a streaming copy reading 2 and writing 6 bytes per pixel: the memory ceiling
//   CopyPlanes48           a streaming copy of the 48-bit vector transforms' own traffic (the three
//                          planes read, 6 bytes read and 6 written per pixel): the floor of those routines
//   Gathers                the table routines' reads alone (three 8-lane gathers per 8 pixels)
// After the run each of ours is printed as a ratio to its OpenCV peer and to the ceiling, followed by the
// ratios the two floors allow and the vector extensions OpenCV may dispatch to on this processor (its
// single-threaded kernels may use AVX-512 where ours are AVX2).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "ColorTransform.h"
#include "ImageManager.h"
#include "KovCameraControlImpl.h"
#include "KovCameraControlImplDemosaic.h"
#include "bayer_scene.h"
#include "kov/module_logger.h"
#include "kov/platform.h"
#include "rate_reporter.h"

void streaming_copy(const uint16_t* in, uint16_t* out, size_t pixels);
void copy_planes_streaming(const uint16_t* const planes[3], uint16_t* out, size_t pixels);
uint32_t gathers_only(const uint16_t* const planes[3], const int32_t* table, size_t pixels);

namespace {

namespace detail = kov::plugin_sdk::detail;
constexpr int kWidth = 5472, kHeight = 3648;
constexpr size_t kPixels = size_t{kWidth} * kHeight;
constexpr int32_t kMax12 = 4095;

uint16_t* page_aligned(size_t samples) {
  const size_t bytes = (samples * 2 + 4095) / 4096 * 4096;
  auto* p = static_cast<uint16_t*>(aligned_alloc(4096, bytes));
  memset(p, 0, bytes);  // fault the pages in
  return p;
}

struct Frame {
  std::vector<uint16_t> bayer = kov_bench::bayer_scene_12bit(kWidth, kHeight);
  uint16_t* colour = page_aligned(3 * kPixels);  // 6 bytes per pixel
  uint16_t* planes[3] = {page_aligned(kPixels), page_aligned(kPixels), page_aligned(kPixels)};
  std::vector<uint16_t> bgr48;                   // the demosaicked frame, interleaved
  std::vector<int32_t> srgb = std::vector<int32_t>(kMax12 + 1);
  // A camera correction times a white balance, row-major, rows red, green, blue.
  float matrix[9] = {1.62f, -0.41f, -0.21f, -0.28f, 1.47f, -0.19f, -0.06f, -0.52f, 1.58f};
  kov::ModuleLogger logger{"KovCameraControl", "bench"};
  kov::plugin_sdk::KovImageInternal image;

  Frame() {
    image.m_Width = kWidth;
    image.m_Height = kHeight;
    image.m_NumPixels = static_cast<int32_t>(kPixels);
    image.m_SizeInBytes = static_cast<int32_t>(2 * kPixels);
    image.m_BitsPerPixel = 12;
    image.m_BytesPerPixel = 2;
    image.m_PixelData = bayer.data();
    image.m_ColorData = colour;
    image.m_ColorSizeInBytes = static_cast<int32_t>(6 * kPixels);
    image.m_ColorPlanes = {{planes[0], planes[1], planes[2]}, static_cast<int32_t>(kPixels)};
    detail::DemosaicColorImageImpl(image, {1, 0, 0}, detail::DemosaicForm::interleaved, logger);
    detail::DemosaicColorImageImpl(image, {1, 0, 0}, detail::DemosaicForm::planar, logger);
    bgr48.assign(colour, colour + 3 * kPixels);
    for (int i = 0; i <= kMax12; ++i) {  // the sRGB encoding scaled to 12 bits
      const double a = static_cast<double>(i) / kMax12;
      const double e = a <= 0.0031308 ? a * 12.92 : 1.055 * std::pow(a, 1 / 2.4) - 0.055;
      srgb[i] = static_cast<int32_t>(kMax12 * e);
    }
  }
  ~Frame() {
    image.m_PixelData = nullptr;
    image.m_ColorData = nullptr;
    image.m_ColorPlanes = {};
  }
};

Frame& frame() {
  static Frame f;
  return f;
}

bool has_avx2_fma() { return (kp_cpu_features() & (KP_CPU_AVX2 | KP_CPU_FMA)) == (KP_CPU_AVX2 | KP_CPU_FMA); }

void set_rate(benchmark::State& state) {
  state.counters["px/s"] = benchmark::Counter(static_cast<double>(kPixels), benchmark::Counter::kIsIterationInvariantRate);
}

void run_demosaic(benchmark::State& state, detail::DemosaicForm form) {
  Frame& f = frame();
  if (form == detail::DemosaicForm::planar && !has_avx2_fma()) {
    state.SkipWithError("no AVX2");
    return;
  }
  for (auto _ : state) {
    if (!detail::DemosaicColorImageImpl(f.image, {1, 0, 0}, form, f.logger)) state.SkipWithError("refused");
    benchmark::ClobberMemory();
  }
  set_rate(state);
}

void BM_DemosaicPlanarAvx2(benchmark::State& state) { run_demosaic(state, detail::DemosaicForm::planar); }
void BM_DemosaicInterleaved(benchmark::State& state) { run_demosaic(state, detail::DemosaicForm::interleaved); }

void BM_CvDemosaic(benchmark::State& state) {
  Frame& f = frame();
  cv::setNumThreads(1);
  const cv::Mat in(kHeight, kWidth, CV_16UC1, f.bayer.data());
  cv::Mat out(kHeight, kWidth, CV_16UC3, f.colour);
  for (auto _ : state) {
    cv::cvtColor(in, out, cv::COLOR_BayerBG2BGR);
    benchmark::ClobberMemory();
  }
  if (out.data != reinterpret_cast<uchar*>(f.colour)) state.SkipWithError("OpenCV reallocated its output");
  set_rate(state);
}

// One transform: the vector routine from the planes, or the scalar kernel in place on a fresh copy of the
// 48-bit frame (the copy is not timed).
void run_transform(benchmark::State& state, bool table, int32_t format, bool vector) {
  Frame& f = frame();
  if (vector && !has_avx2_fma()) {
    state.SkipWithError("no AVX2 and FMA");
    return;
  }
  const int32_t shift = format == 1 ? 4 : 0;
  const detail::ColorTransformFields fields{f.matrix, kMax12, table ? f.srgb.data() : nullptr, shift, format,
                                            static_cast<uint8_t>(vector)};
  for (auto _ : state) {
    if (!vector) {
      state.PauseTiming();
      memcpy(f.colour, f.bgr48.data(), 6 * kPixels);
      state.ResumeTiming();
    }
    if (table)
      detail::TransformWithLut(fields, f.colour, f.image.m_ColorPlanes, static_cast<uint32_t>(kPixels));
    else
      detail::TransformWithClamp(fields, f.colour, f.image.m_ColorPlanes, static_cast<uint32_t>(kPixels));
    benchmark::ClobberMemory();
  }
  set_rate(state);
}

void BM_ClampVector48(benchmark::State& state) { run_transform(state, false, 0, true); }
void BM_ClampScalar48(benchmark::State& state) { run_transform(state, false, 0, false); }
void BM_LutVector48(benchmark::State& state) { run_transform(state, true, 0, true); }
void BM_LutScalar48(benchmark::State& state) { run_transform(state, true, 0, false); }
void BM_LutVector24(benchmark::State& state) { run_transform(state, true, 1, true); }
void BM_LutScalar24(benchmark::State& state) { run_transform(state, true, 1, false); }

void BM_CvTransform(benchmark::State& state) {
  Frame& f = frame();
  cv::setNumThreads(1);
  const cv::Mat in(kHeight, kWidth, CV_16UC3, f.bgr48.data());
  cv::Mat out(kHeight, kWidth, CV_16UC3, f.colour);
  // Channels in memory order blue, green, red: the matrix rows and columns reversed.
  cv::Matx33f m;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m(2 - r, 2 - c) = f.matrix[3 * r + c];
  for (auto _ : state) {
    cv::transform(in, out, m);
    benchmark::ClobberMemory();
  }
  set_rate(state);
}

// A camera control set up as a connected 12-bit colour camera with transform type 10 committed.
class ColorCamera : public kov::plugin_sdk::KovCameraControlImpl {
 public:
  ColorCamera() : KovCameraControlImpl("bench") {
    m_CameraParameterBlock.m_ColorFilterPhase = 1;
    m_CameraParameterBlock.m_XBin = m_CameraParameterBlock.m_YBin = 1;
    m_CameraParameterBlock.m_SubImageRight = kWidth;  // the whole frame
    m_CameraParameterBlock.m_SubImageBottom = kHeight;
    m_MainPipeline.SetCameraBitDepth(12);
    const float wb[9] = {1.6f, 0, 0, 0, 1, 0, 0, 0, 1.9f};
    std::memcpy(m_MainPipeline.m_Pending.m_WhiteBalanceMatrix, wb, sizeof wb);
    std::memcpy(m_MainPipeline.m_Pending.m_CameraCorrectionMatrix, frame().matrix, sizeof wb);
    ConcatenateColorTransformImpl(m_MainPipeline, 10, 12);
    m_MainPipeline.Commit();
  }
  bool vector() const { return m_InstructionSet != 0; }
};

void run_post_process(benchmark::State& state, bool vector) {
  Frame& f = frame();
  if (!vector) kp_cpu_set_disabled(KP_CPU_AVX2 | KP_CPU_FMA);
  ColorCamera camera;
  kp_cpu_set_disabled(0);
  if (vector && !camera.vector()) {
    state.SkipWithError("no AVX2 and FMA");
    return;
  }
  // The camera's own frame record: its colour buffer and planes are the pipeline's.
  kov::plugin_sdk::KovImageInternal image;
  image.m_Width = kWidth, image.m_Height = kHeight, image.m_NumPixels = static_cast<int32_t>(kPixels);
  image.m_SizeInBytes = static_cast<int32_t>(2 * kPixels), image.m_BitsPerPixel = 12, image.m_BytesPerPixel = 2;
  image.m_PixelData = f.bayer.data();
  camera.PostProcessColorImage(1, &image);  // the colour buffer and planes, kept for the frames that follow
  for (auto _ : state) {
    camera.PostProcessColorImage(1, &image);
    benchmark::ClobberMemory();
  }
  kov::plugin_sdk::detail::AlignedPagesFree(image.m_ColorData);
  kov::plugin_sdk::ResizeColorPlanes(&image, 0);
  image.m_PixelData = nullptr, image.m_ColorData = nullptr;
  set_rate(state);
}

void BM_PostProcessColorVector(benchmark::State& state) { run_post_process(state, true); }
void BM_PostProcessColorScalar(benchmark::State& state) { run_post_process(state, false); }

void BM_Copy(benchmark::State& state) {
  Frame& f = frame();
  for (auto _ : state) {
    streaming_copy(f.bayer.data(), f.colour, kPixels);
    benchmark::ClobberMemory();
  }
  set_rate(state);
}

void BM_CopyPlanes48(benchmark::State& state) {
  Frame& f = frame();
  if (!has_avx2_fma()) {
    state.SkipWithError("no AVX2");
    return;
  }
  for (auto _ : state) {
    copy_planes_streaming(f.planes, f.colour, kPixels);
    benchmark::ClobberMemory();
  }
  set_rate(state);
}

void BM_Gathers(benchmark::State& state) {
  Frame& f = frame();
  if (!has_avx2_fma()) {
    state.SkipWithError("no AVX2");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(gathers_only(f.planes, f.srgb.data(), kPixels));
  set_rate(state);
}

#define KOV_COLOR_BENCH(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()
KOV_COLOR_BENCH(BM_DemosaicPlanarAvx2);
KOV_COLOR_BENCH(BM_DemosaicInterleaved);
KOV_COLOR_BENCH(BM_CvDemosaic);
KOV_COLOR_BENCH(BM_ClampVector48);
KOV_COLOR_BENCH(BM_ClampScalar48);
KOV_COLOR_BENCH(BM_LutVector48);
KOV_COLOR_BENCH(BM_LutScalar48);
KOV_COLOR_BENCH(BM_LutVector24);
KOV_COLOR_BENCH(BM_LutScalar24);
KOV_COLOR_BENCH(BM_CvTransform);
KOV_COLOR_BENCH(BM_PostProcessColorVector);
KOV_COLOR_BENCH(BM_PostProcessColorScalar);
KOV_COLOR_BENCH(BM_Copy);
KOV_COLOR_BENCH(BM_CopyPlanes48);
KOV_COLOR_BENCH(BM_Gathers);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kov_bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const auto rate = [&](const std::string& name) { return reporter.rate(name + "/real_time"); };
  const double ceiling = rate("BM_Copy");
  printf("\n5472x3648 (20 Mpx), 12-bit: ours / OpenCV single-threaded (goal) and ours / streaming-copy ceiling\n");
  struct Line {
    const char* ours;
    const char* peer;
    double goal;
  };
  const Line lines[] = {{"BM_DemosaicPlanarAvx2", "BM_CvDemosaic", 2.0}, {"BM_DemosaicInterleaved", "BM_CvDemosaic", 1.0},
                        {"BM_ClampVector48", "BM_CvTransform", 2.0},     {"BM_ClampScalar48", "BM_CvTransform", 0.0},
                        {"BM_LutVector48", "BM_CvTransform", 1.0},       {"BM_LutScalar48", "BM_CvTransform", 0.0},
                        {"BM_LutVector24", "BM_CvTransform", 1.0},       {"BM_LutScalar24", "BM_CvTransform", 0.0},
                        {"BM_PostProcessColorVector", "BM_CvDemosaic", 0.0},
                        {"BM_PostProcessColorScalar", "BM_CvDemosaic", 0.0}};
  for (const Line& line : lines) {
    const double ours = rate(line.ours);
    const double peer = rate(line.peer);
    if (ours == 0.0) continue;
    printf("  %-24s %.3g px/s   x%.2f %s%s   %.0f%% of ceiling\n", line.ours + 3, ours, peer > 0 ? ours / peer : 0.0,
           line.peer + 3, line.goal > 0 ? (" (goal x" + std::to_string(line.goal).substr(0, 3) + ")").c_str() : "",
           ceiling > 0 ? 100.0 * ours / ceiling : 0.0);
  }
  // What the floors allow: a routine cannot beat its own traffic's streaming copy, nor a table routine
  // its gathers alone.
  const double cv_transform = rate("BM_CvTransform");
  const double planes_copy = rate("BM_CopyPlanes48"), gathers = rate("BM_Gathers");
  if (cv_transform > 0 && planes_copy > 0)
    printf("  floor of the 48-bit vector transforms (own traffic, streamed): x%.2f CvTransform at most\n",
           planes_copy / cv_transform);
  if (cv_transform > 0 && gathers > 0)
    printf("  floor of the table routines (three 8-lane gathers per 8 pixels alone): x%.2f CvTransform at most\n",
           gathers / cv_transform);
  printf("  OpenCV may dispatch to: AVX2 %s, AVX-512 %s (OPENCV_CPU_DISABLE=AVX512-SKX restricts it to AVX2)\n",
         cv::checkHardwareSupport(CV_CPU_AVX2) ? "yes" : "no", cv::checkHardwareSupport(CV_CPU_AVX512_SKX) ? "yes" : "no");
  benchmark::Shutdown();
  return 0;
}
