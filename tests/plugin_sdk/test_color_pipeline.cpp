// The colour pipeline's matrices: the transform-type table with and without the XYZ step, refused types,
// concatenations and commits as the next image sees them, a committed clear keeping the active tables,
// the camera depth the shifts follow, and commits racing hand-overs and transforms.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ColorPipeline.h"
#include "ColorTransform.h"
#include "color_reference.h"
#include "kov/platform.h"
#include "kov_test/logger_readback.h"

namespace {

using kov::plugin_sdk::ColorPipeline;
using kov::plugin_sdk::ConcatenateColorTransformImpl;
using kov::plugin_sdk::KovColorTransformMatrix;
using kov::plugin_sdk::MatrixView;

using color_ref::Matrix;
using color_ref::Multiply;

constexpr Matrix kCorrection = {1.5f, -0.25f, -0.25f, -0.125f, 1.375f, -0.25f, 0.0f, -0.5f, 1.5f};
constexpr Matrix kWhiteBalance = {1.25f, 0, 0, 0, 1, 0, 0, 0, 1.75f};
constexpr Matrix kForward = color_ref::kXyzForward;
constexpr Matrix kToSrgb = color_ref::kXyzToSrgb;

Matrix Of(const float* m) {
  Matrix r;
  std::memcpy(r.data(), m, sizeof r);
  return r;
}

struct PipelineTest : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(log.ok());
    log.start();
    for (KovColorTransformMatrix* m : {&pipeline.m_Pending, &pipeline.m_Active}) {
      std::memcpy(m->m_CameraCorrectionMatrix, kCorrection.data(), sizeof kCorrection);
      std::memcpy(m->m_WhiteBalanceMatrix, kWhiteBalance.data(), sizeof kWhiteBalance);
    }
    pipeline.SetCameraBitDepth(12);
    pipeline.ApplyPendingChanges();  // the first hand-over: active depth, nothing changed yet
  }
  void* logger_library = kp_lib_load("zuzuzuri_kov_logger.dll");
  kov_test::LoggerReadBack log{logger_library};
  ColorPipeline pipeline{false, "colour camera"};
};

// Every accepted type: the pending matrix, output depth, shift, format and table flag it leaves.
TEST_F(PipelineTest, TransformTypeTable) {
  const Matrix wc = Multiply(kWhiteBalance, kCorrection);
  const Matrix xyz = Multiply(kForward, kToSrgb);
  struct Case {
    int32_t type, bits;
    bool xyz;
    Matrix matrix;
    int32_t depth, shift, format, srgb;
  };
  const Case cases[] = {
      {0, 12, false, {}, 12, 0, 0, 1},           {0, 10, false, {}, 10, 2, 0, 1},
      {1, 0, false, {}, 12, 0, 0, 0},            {2, 99, false, {}, 8, 4, 1, 1},
      {3, 0, false, {}, 8, 4, 2, 1},             {8, 0, false, kCorrection, 0, 0, 0, 0},
      {9, 0, false, kWhiteBalance, 0, 0, 0, 0},  {10, 12, false, wc, 12, 0, 0, 1},
      {0, 12, true, xyz, 12, 0, 0, 1},           {2, 0, true, xyz, 8, 4, 1, 1},
      {10, 12, true, Multiply(Multiply(wc, kForward), kToSrgb), 12, 0, 0, 1},
      {8, 0, true, kCorrection, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + (c.xyz ? " XYZ" : ""));
    ColorPipeline p{false, "colour camera"};
    std::memcpy(p.m_Pending.m_CameraCorrectionMatrix, kCorrection.data(), sizeof kCorrection);
    std::memcpy(p.m_Pending.m_WhiteBalanceMatrix, kWhiteBalance.data(), sizeof kWhiteBalance);
    p.SetCameraBitDepth(12);
    p.m_XyzOutput = c.xyz;
    ASSERT_TRUE(ConcatenateColorTransformImpl(p, c.type, c.bits));
    const KovColorTransformMatrix& m = p.m_Pending;
    EXPECT_EQ(m.m_MatrixChanged, 1);
    EXPECT_EQ(Of(m.m_Matrix), c.matrix);
    EXPECT_EQ(m.m_MatrixEmpty, c.matrix == Matrix{} ? 1 : 0);
    EXPECT_EQ(m.m_OutputBitDepth, c.depth);
    EXPECT_EQ(m.m_OutputShift, c.shift);
    EXPECT_EQ(m.m_OutputFormat, c.format);
    EXPECT_EQ(m.m_UseSrgbTable, c.srgb);
  }
}

// Types 4 to 7 and outside 0 .. 10: false, nothing changed.
TEST_F(PipelineTest, RefusedTypesChangeNothing) {
  ASSERT_TRUE(ConcatenateColorTransformImpl(pipeline, 2, 0));
  pipeline.m_Pending.m_MatrixChanged = 0;
  const KovColorTransformMatrix& m = pipeline.m_Pending;
  const auto snapshot = [&] {
    return std::vector<float>{m.m_Matrix[0], m.m_Matrix[4], static_cast<float>(m.m_MatrixEmpty),
                              static_cast<float>(m.m_OutputBitDepth), static_cast<float>(m.m_OutputShift),
                              static_cast<float>(m.m_OutputFormat), static_cast<float>(m.m_UseSrgbTable),
                              static_cast<float>(m.m_MatrixChanged)};
  };
  const auto before = snapshot();
  for (int32_t type : {4, 5, 6, 7, -1, 11, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(ConcatenateColorTransformImpl(pipeline, type, 12));
    EXPECT_EQ(snapshot(), before);
  }
}

// Type 2 on a matrix deeper than nothing: with a 6-bit input the depth stays and the line is logged.
TEST_F(PipelineTest, EightBitOutputNeedsEightBits) {
  ColorPipeline p{false, "colour camera"};
  p.SetCameraBitDepth(6);
  log.clear();
  ASSERT_TRUE(ConcatenateColorTransformImpl(p, 2, 0));
  EXPECT_EQ(p.m_Pending.m_OutputBitDepth, 0);
  EXPECT_EQ(p.m_Pending.m_OutputShift, 0);
  EXPECT_TRUE(log.logged("KovColorTransformMatrix", "Invalid bit depth specified!",
                         "KovColorTransformMatrix::SetOutputBitDepth", 0));
}

// Two concatenations before a commit: the pending matrix holds their product; the active one sees it at
// the first hand-over after the commit, and the pending one starts afresh.
TEST_F(PipelineTest, CommitTakesEffectAtTheNextHandOver) {
  const Matrix a = {2, 0, 0, 0, 1, 0, 0, 0.5f, 1}, b = {1, 0.25f, 0, 0, 1, 0, 0, 0, 3};
  pipeline.m_Pending.ConcatenateMatrix(MatrixView{a.data(), 3, 3});
  pipeline.m_Pending.ConcatenateMatrix(MatrixView{b.data(), 3, 3});
  pipeline.m_Pending.m_MatrixChanged = 1;
  EXPECT_EQ(Of(pipeline.m_Pending.m_Matrix), Multiply(a, b));
  pipeline.ApplyPendingChanges();  // no commit yet
  EXPECT_EQ(Of(pipeline.m_Active.m_Matrix), Matrix{});
  pipeline.Commit();
  pipeline.ApplyPendingChanges();
  EXPECT_EQ(Of(pipeline.m_Active.m_Matrix), Multiply(a, b));
  EXPECT_EQ(pipeline.m_Active.m_MatrixEmpty, 0);
  EXPECT_EQ(Of(pipeline.m_Pending.m_Matrix), Matrix{});
  EXPECT_EQ(pipeline.m_Pending.m_MatrixEmpty, 1);
  EXPECT_EQ(pipeline.m_ChangesPending, 0);
}

// A committed clear empties the matrix, format 0, no sRGB, and leaves the active tables in force.
TEST_F(PipelineTest, CommittedClearKeepsTheActiveTables) {
  std::vector<int32_t> table(3 * 256, 7);
  ASSERT_TRUE(pipeline.m_Pending.SetInputLut(table.data(), 3, 8));
  ASSERT_TRUE(pipeline.m_Pending.SetOutputLut(table.data(), 3, 8));
  ASSERT_TRUE(ConcatenateColorTransformImpl(pipeline, 3, 0));
  pipeline.Commit();
  pipeline.ApplyPendingChanges();
  ASSERT_NE(pipeline.m_Active.m_InputLut.m_Data, nullptr);
  EXPECT_EQ(pipeline.m_Active.m_OutputFormat, 2);
  EXPECT_EQ(pipeline.m_Pending.m_InputLut.m_Data, nullptr);  // moved, not shared

  pipeline.m_Pending.ClearColorTransform();
  pipeline.Commit();
  pipeline.ApplyPendingChanges();
  EXPECT_NE(pipeline.m_Active.m_InputLut.m_Data, nullptr);
  EXPECT_NE(pipeline.m_Active.m_OutputLut.m_Data, nullptr);
  EXPECT_EQ(pipeline.m_Active.m_MatrixEmpty, 1);
  EXPECT_EQ(pipeline.m_Active.m_OutputFormat, 0);
  EXPECT_EQ(pipeline.m_Active.m_UseSrgbTable, 0);
}

// 24-bit output chosen before the camera's depth was known (14 bits at connection) follows the depth of
// the first start: shift 6 becomes 4, on the pending matrix at once and on the active one at the next
// hand-over, with its table and bound.
TEST_F(PipelineTest, ShiftsFollowTheCameraDepth) {
  ColorPipeline p{false, "colour camera"};
  p.SetCameraBitDepth(14);
  ASSERT_TRUE(ConcatenateColorTransformImpl(p, 2, 0));
  p.Commit();
  p.ApplyPendingChanges();
  EXPECT_EQ(p.m_Active.m_OutputShift, 6);
  p.SetCameraBitDepth(12);
  EXPECT_EQ(p.m_Pending.m_OutputShift, 4);
  EXPECT_EQ(p.m_Active.m_MaxValue, 16383);  // untouched until the post-processing thread hands over
  p.ApplyPendingChanges();
  EXPECT_EQ(p.m_Active.m_MaxValue, 4095);
  EXPECT_EQ(p.m_Active.m_InputBitDepth, 12);
  EXPECT_EQ(p.m_Active.m_OutputBitDepth, 8);
  EXPECT_EQ(p.m_Active.m_OutputShift, 4);
  EXPECT_EQ(p.m_Active.m_SrgbTable[4095], 4094);
  // A 48-bit output of the connection's full depth becomes the camera's depth, unshifted.
  ColorPipeline q{false, "colour camera"};
  q.SetCameraBitDepth(14);
  ASSERT_TRUE(ConcatenateColorTransformImpl(q, 0, 0));
  q.SetCameraBitDepth(12);
  EXPECT_EQ(q.m_Pending.m_OutputBitDepth, 12);
  EXPECT_EQ(q.m_Pending.m_OutputShift, 0);
}

// The application edits and commits while the post-processing thread hands over and transforms with the
// active matrix, and the camera's depth changes: no data race, and every frame sees a whole matrix.
TEST_F(PipelineTest, CommitsRaceHandOversAndTransforms) {
  std::atomic<bool> stop{false};
  std::thread application([&] {
    for (int i = 0; i < 2000; ++i) {
      ConcatenateColorTransformImpl(pipeline, i % 2 ? 2 : 10, 0);
      pipeline.Commit();
      if (i % 100 == 0) pipeline.SetCameraBitDepth(i % 200 ? 12 : 14);
    }
    stop = true;
  });
  std::vector<uint16_t> colour(6 * 64);
  const kov::plugin_sdk::ColorPlaneSet planes{};
  int frames = 0;
  while (!stop || frames < 10) {
    pipeline.ApplyPendingChanges();
    for (size_t i = 0; i < colour.size(); ++i) colour[i] = static_cast<uint16_t>(i * 37 % 4096);
    const auto fields = kov::plugin_sdk::detail::TransformFieldsOf(pipeline.m_Active);
    if (pipeline.m_Active.m_UseSrgbTable && pipeline.m_Active.m_SrgbTable)
      kov::plugin_sdk::detail::TransformWithLut(fields, colour.data(), planes, 64);
    else
      kov::plugin_sdk::detail::TransformWithClamp(fields, colour.data(), planes, 64);
    ++frames;
  }
  application.join();
}

}  // namespace
