// Colour post-processing of a camera control: the binning refusal with its code and line, mode 0, the
// scratch-pad callback's second demosaic, the forced scalar road against the vector road on the same
// frames (identical demosaic, transforms within the rounding the paths differ by), tables on both roads,
// and commits racing a stream of frames.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ImageManager.h"
#include "KovCameraControlImpl.h"
#include "color_support.h"
#include "kov/platform.h"
#include "kov_test/logger_readback.h"

namespace {

namespace sdk = kov::plugin_sdk;

// The camera control's colour members, reached as the camera object reaches them.
class ColorCamera : public sdk::KovCameraControlImpl {
 public:
  explicit ColorCamera(const char* name) : KovCameraControlImpl(name) {
    m_CameraParameterBlock.m_ColorFilterPhase = 1;
    m_CameraParameterBlock.m_XBin = m_CameraParameterBlock.m_YBin = 1;
    m_MainPipeline.SetCameraBitDepth(12);
    m_ScratchPipeline.SetCameraBitDepth(12);
  }
  sdk::CameraParameterBlock& block() { return m_CameraParameterBlock; }
  sdk::ColorPipeline& main_pipeline() { return m_MainPipeline; }
  sdk::ColorPipeline& scratch_pipeline() { return m_ScratchPipeline; }
  bool vector() const { return m_InstructionSet != 0; }
  int32_t last_error() const { return m_LastError; }
  void set_scratch_pad(sdk::KovScratchPadCallback callback) { m_ScratchPadCallback = callback; }
  uint8_t& scratch_pad_invoked() { return m_ScratchPadInvoked; }
  // Frame window: the whole frame.
  void window(int32_t w, int32_t h) {
    m_CameraParameterBlock.m_SubImageLeft = 0, m_CameraParameterBlock.m_SubImageTop = 0;
    m_CameraParameterBlock.m_SubImageRight = w, m_CameraParameterBlock.m_SubImageBottom = h;
  }
};

// A 12-bit frame in a page-aligned buffer, as the image manager hands one out; its colour buffer and
// planes are the pipeline's and go with it.
struct Frame {
  sdk::KovImageInternal image;
  Frame(int32_t w, int32_t h, uint32_t seed) {
    const size_t n = static_cast<size_t>(w) * h;
    image.m_Width = w, image.m_Height = h, image.m_NumPixels = static_cast<int32_t>(n);
    image.m_SizeInBytes = static_cast<int32_t>(2 * n), image.m_BitsPerPixel = 12, image.m_BytesPerPixel = 2;
    image.m_XBin = image.m_YBin = 1;
    image.m_PixelData = static_cast<uint16_t*>(sdk::detail::AlignedPagesAlloc(2 * n, sdk::detail::kPixelAlignment));
    image.m_PixelBufferSize = image.m_SizeInBytes;
    const auto samples = color_test::random_samples(n, seed, 4095);
    std::memcpy(image.m_PixelData, samples.data(), 2 * n);
  }
  ~Frame() {
    sdk::detail::AlignedPagesFree(image.m_PixelData);
    sdk::detail::AlignedPagesFree(image.m_ColorData);
    sdk::ResizeColorPlanes(&image, 0);
    image.m_PixelData = nullptr, image.m_ColorData = nullptr;
  }
  std::vector<uint16_t> colour_words() const {
    return std::vector<uint16_t>(image.m_ColorData, image.m_ColorData + image.m_ColorSizeInBytes / 2);
  }
  std::vector<uint8_t> colour_bytes() const {
    const auto* b = reinterpret_cast<const uint8_t*>(image.m_ColorData);
    return std::vector<uint8_t>(b, b + image.m_ColorSizeInBytes);
  }
};

struct ColorPost : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(log.ok());
    log.start();
  }
  void TearDown() override { kp_cpu_set_disabled(0); }
  bool logged(const char* text, int level) {
    return log.logged("KovCameraControl", text, "KovCameraControlImpl::PostProcessColorImage", level);
  }
  void* logger_library = kp_lib_load("zuzuzuri_kov_logger.dll");
  kov_test::LoggerReadBack log{logger_library};
};

TEST_F(ColorPost, BinnedFrameIsNotColoured) {
  ColorCamera camera("colour camera");
  camera.block().m_XBin = 2;
  Frame f(16, 8, 1);
  camera.window(16, 8);
  EXPECT_EQ(camera.PostProcessColorImage(1, &f.image), &f.image);
  EXPECT_EQ(camera.last_error(), 19);
  EXPECT_TRUE(logged("The color pipeline has been deactivated because xbin > 1 and/or ybin > 1 with a single "
                     "sensor camera!",
                     2));
  EXPECT_EQ(f.image.m_ColorSizeInBytes, 3 * f.image.m_SizeInBytes);  // allocated, not written
  for (uint16_t w : f.colour_words()) ASSERT_EQ(w, 0);
}

// Mode 0: the interleaved demosaic alone; no table, matrix or scratch-pad callback.
std::atomic<int> g_scratch_calls{0};
void CountingScratchPad(sdk::KovColorImage*, int32_t) { ++g_scratch_calls; }

TEST_F(ColorPost, ModeZeroDemosaicsOnly) {
  ColorCamera camera("colour camera");
  camera.set_scratch_pad(CountingScratchPad);
  ASSERT_TRUE(sdk::ConcatenateColorTransformImpl(camera.main_pipeline(), 2, 0));
  camera.main_pipeline().Commit();
  Frame f(20, 6, 2), reference(20, 6, 2);
  camera.window(20, 6);
  g_scratch_calls = 0;
  camera.PostProcessColorImage(0, &f.image);
  EXPECT_EQ(g_scratch_calls, 0);
  EXPECT_EQ(camera.main_pipeline().m_ChangesPending, 1);  // not handed over
  // The 48-bit interleaved demosaic of the frame, as the demosaic alone gives it.
  const size_t n = 120;
  color_test::AlignedSamples colour(3 * n);
  color_test::Record rec(20, 6, reference.image.m_PixelData, 12);
  rec.colour(colour.data(), static_cast<int32_t>(6 * n));
  kov::ModuleLogger logger("KovCameraControl", "x");
  ASSERT_TRUE(sdk::detail::DemosaicColorImageImpl(rec.image, {1, 0, 0}, sdk::detail::DemosaicForm::interleaved, logger));
  EXPECT_EQ(0, std::memcmp(f.image.m_ColorData, colour.data(), 6 * n));
}

// The scratch-pad callback that ran its pipeline (the invoked flag set) makes the frame be demosaicked
// again before the main pipeline, and the flag is cleared.
ColorCamera* g_camera = nullptr;
void ScribblingScratchPad(sdk::KovColorImage* image, int32_t value) {
  ++g_scratch_calls;
  EXPECT_EQ(value, 0);
  std::memset(image->m_ColorData, 0x5A, static_cast<size_t>(image->m_ColorSizeInBytes));
  g_camera->scratch_pad_invoked() = 1;
}

TEST_F(ColorPost, ScratchPadRunDemosaicsAgain) {
  kp_cpu_set_disabled(KP_CPU_AVX2);  // the interleaved road, whose buffer the callback scribbles on
  ColorCamera camera("colour camera"), untouched("colour camera");
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (ColorCamera* c : {&camera, &untouched}) {  // linear 48-bit output of the demosaicked samples
    std::memcpy(c->main_pipeline().m_Pending.m_WhiteBalanceMatrix, identity, sizeof identity);
    ASSERT_TRUE(sdk::ConcatenateColorTransformImpl(c->main_pipeline(), 9, 0));
    ASSERT_TRUE(sdk::ConcatenateColorTransformImpl(c->main_pipeline(), 1, 0));
    c->main_pipeline().Commit();
    c->window(20, 6);
  }
  g_camera = &camera;
  camera.set_scratch_pad(ScribblingScratchPad);
  Frame f(20, 6, 3), plain(20, 6, 3);
  g_scratch_calls = 0;
  camera.PostProcessColorImage(1, &f.image);
  EXPECT_EQ(g_scratch_calls, 1);
  EXPECT_EQ(camera.scratch_pad_invoked(), 0);
  EXPECT_TRUE(logged("Demosaic again because of scratchpad pipeline invocation!", 2));
  untouched.PostProcessColorImage(1, &plain.image);  // no callback
  EXPECT_EQ(f.colour_words(), plain.colour_words());
}

// The same frames through a camera whose processor test was forced off and one with the vector road: the
// demosaic is identical; the transforms differ only by the vector steps' rounding (one index, here one
// step of the clamped linear output) and the packed formats agree within it.
TEST_F(ColorPost, ScalarAndVectorRoadsAgree) {
  kp_cpu_set_disabled(KP_CPU_AVX2 | KP_CPU_FMA);
  ColorCamera scalar("scalar camera");
  kp_cpu_set_disabled(0);
  ColorCamera vector("vector camera");
  ASSERT_FALSE(scalar.vector());
  if (!vector.vector()) GTEST_SKIP() << "no AVX2 and FMA";
  const float wb[9] = {1.25f, 0, 0, 0, 1, 0, 0, 0, 1.5f};
  for (ColorCamera* c : {&scalar, &vector}) {
    std::memcpy(c->main_pipeline().m_Pending.m_WhiteBalanceMatrix, wb, sizeof wb);
    ASSERT_TRUE(sdk::ConcatenateColorTransformImpl(c->main_pipeline(), 9, 0));
    ASSERT_TRUE(sdk::ConcatenateColorTransformImpl(c->main_pipeline(), 1, 0));  // linear, clamped, 48-bit
    c->main_pipeline().Commit();
    c->window(67, 9);
  }
  for (uint32_t seed = 10; seed < 13; ++seed) {
    SCOPED_TRACE(seed);
    Frame a(67, 9, seed), b(67, 9, seed);
    scalar.PostProcessColorImage(1, &a.image);
    vector.PostProcessColorImage(1, &b.image);
    const auto sa = a.colour_words(), sb = b.colour_words();
    ASSERT_EQ(sa.size(), sb.size());
    for (size_t i = 0; i < sa.size(); ++i) ASSERT_LE(std::abs(int{sa[i]} - int{sb[i]}), 1) << i;
  }
  // 24-bit sRGB output: the same frames, one table index apart at most.
  for (ColorCamera* c : {&scalar, &vector}) {
    ASSERT_TRUE(sdk::ConcatenateColorTransformImpl(c->main_pipeline(), 2, 0));
    c->main_pipeline().Commit();
  }
  Frame a(67, 9, 20), b(67, 9, 20);
  scalar.PostProcessColorImage(1, &a.image);
  vector.PostProcessColorImage(1, &b.image);
  ASSERT_EQ(a.image.m_ColorSizeInBytes, 67 * 9 * 3);
  ASSERT_EQ(b.image.m_ColorSizeInBytes, 67 * 9 * 3);
  const auto pa = a.colour_bytes(), pb = b.colour_bytes();
  for (size_t i = 0; i < pa.size(); ++i) ASSERT_LE(std::abs(int{pa[i]} - int{pb[i]}), 1) << i;
}

// Input tables act on both roads (the vector road's transform reads the planes, so the table goes over
// them), and an output table maps the packed bytes of 24-bit output.
TEST_F(ColorPost, TablesActOnBothRoads) {
  std::vector<int32_t> halve(3 * 4096), invert(3 * 256);
  for (int v = 0; v < 4096; ++v)
    for (int c = 0; c < 3; ++c) halve[3 * v + c] = v / 2;
  for (int v = 0; v < 256; ++v)
    for (int c = 0; c < 3; ++c) invert[3 * v + c] = 255 - v;
  std::vector<std::vector<uint8_t>> outputs;
  for (uint32_t disabled : {uint32_t{KP_CPU_AVX2 | KP_CPU_FMA}, uint32_t{0}}) {
    kp_cpu_set_disabled(disabled);
    ColorCamera camera("colour camera");
    if (disabled == 0 && !camera.vector()) continue;
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::memcpy(camera.main_pipeline().m_Pending.m_WhiteBalanceMatrix, identity, sizeof identity);
    ASSERT_TRUE(sdk::ConcatenateColorTransformImpl(camera.main_pipeline(), 9, 0));
    ASSERT_TRUE(sdk::ConcatenateColorTransformImpl(camera.main_pipeline(), 2, 0));
    ASSERT_TRUE(camera.main_pipeline().m_Pending.SetInputLut(halve.data(), 3, 12));
    ASSERT_TRUE(camera.main_pipeline().m_Pending.SetOutputLut(invert.data(), 3, 8));
    camera.main_pipeline().Commit();
    camera.window(32, 8);
    Frame f(32, 8, 30);
    camera.PostProcessColorImage(1, &f.image);
    outputs.push_back(f.colour_bytes());
  }
  // Identity with halved samples, 24-bit sRGB, inverted: the brightest bytes are well below 255 before the
  // inversion, so none of the outputs is 0, and both roads agree within one step.
  for (const auto& out : outputs)
    for (uint8_t b : out) ASSERT_GT(b, 0);
  if (outputs.size() == 2) {
    for (size_t i = 0; i < outputs[0].size(); ++i) ASSERT_LE(std::abs(int{outputs[0][i]} - int{outputs[1][i]}), 1);
  }
}

// The application commits transform types while frames stream through the post-processing thread.
TEST_F(ColorPost, CommitsRaceAStreamOfFrames) {
  ColorCamera camera("colour camera");
  camera.window(40, 10);
  std::atomic<bool> done{false};
  std::thread application([&] {
    for (int i = 0; i < 300; ++i) {
      sdk::ConcatenateColorTransformImpl(camera.main_pipeline(), i % 3 == 0 ? 10 : i % 3 == 1 ? 2 : 3, 0);
      camera.main_pipeline().Commit();
    }
    done = true;
  });
  int frames = 0;
  while (!done || frames < 5) {
    Frame f(40, 10, static_cast<uint32_t>(frames));
    camera.PostProcessColorImage(1, &f.image);
    ++frames;
  }
  application.join();
}

}  // namespace
