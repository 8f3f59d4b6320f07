// The colour transform matrix object: look-up tables, concatenation, the sRGB table and the output depth.
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "KovColorTransformMatrix.h"
#include "kov/platform.h"
#include "kov_test/logger_readback.h"

namespace {

using kov::plugin_sdk::ChannelLut;
using kov::plugin_sdk::KovColorTransformMatrix;
using kov::plugin_sdk::MatrixView;
using kov_test::LoggerReadBack;

// Module name the object's log calls carry; the construction and output-depth tests match on it.
constexpr const char kModule[] = "KovColorTransformMatrix";

// Each test gets its own recording of the logger library, so call counts and logged lines belong
// to that test alone.
class ColorMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.ok());
    log_.start();
  }
  void TearDown() override { kp_lib_unload(logger_lib_); }

  // Must stay declared before log_: members initialize in declaration order, and log_ is built
  // from this handle.
  void* logger_lib_ = kp_lib_load("zuzuzuri_kov_logger.dll");
  LoggerReadBack log_{logger_lib_};
};

// The product the object must form: each element ((m0 g0) + m1 g1) + m2 g2 in single precision.
std::vector<float> product(const float* m, const float* g) {
  std::vector<float> r(9);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // The volatile floats force each product and the first sum to be rounded to single
      // precision, which rules out fused multiply-add and wider intermediates. The tests compare
      // with exact equality, so one differently rounded step would fail them.
      volatile float p0 = m[i * 3] * g[j], p1 = m[i * 3 + 1] * g[3 + j], p2 = m[i * 3 + 2] * g[6 + j];
      volatile float s = p0 + p1;
      r[i * 3 + j] = s + p2;
    }
  return r;
}

// The braces pick the iterator-range constructor, since pointers cannot convert to float elements;
// the result holds all nine elements.
std::vector<float> matrix_of(const KovColorTransformMatrix& m) { return {m.m_Matrix, m.m_Matrix + 9}; }

TEST_F(ColorMatrix, ConstructionValues) {
  KovColorTransformMatrix m(true, "cam0");
  EXPECT_EQ(m.m_MatrixEmpty, 1);
  EXPECT_EQ(m.m_UseAvx2, 1);
  EXPECT_EQ(m.m_SrgbTable, nullptr);
  EXPECT_EQ(m.m_InputLut.m_Data, nullptr);
  EXPECT_EQ(m.m_OutputLut.m_NumEntries, 0);
  // An empty matrix is all zeros, not identity; m_MatrixEmpty is what tells the first
  // concatenation to copy instead of multiply.
  EXPECT_EQ(matrix_of(m), std::vector<float>(9, 0.0f));
  const std::vector<float> identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(std::vector<float>(m.m_CameraCorrectionMatrix, m.m_CameraCorrectionMatrix + 9), identity);
  EXPECT_EQ(std::vector<float>(m.m_WhiteBalanceMatrix, m.m_WhiteBalanceMatrix + 9), identity);
  EXPECT_EQ(log_.calls(KOV_LOGGER_CALL_GET, kModule, "cam0"), 1);
}

TEST_F(ColorMatrix, ConcatenationIntoEmptyAndAfterClear) {
  const float a[9] = {1.5f, -0.25f, 0.125f, 0.3f, 0.9f, -0.2f, 0.01f, 0.2f, 1.1f};
  const float b[9] = {0.7f, 0.1f, 0.2f, -0.4f, 1.3f, 0.1f, 0.05f, -0.15f, 0.95f};
  const float c[9] = {2.0f, 0, 0, 0, 3.0f, 0, 0, 0, 0.5f};
  KovColorTransformMatrix m(false, "");
  ASSERT_TRUE(m.ConcatenateMatrix({a, 3, 3}));
  EXPECT_EQ(matrix_of(m), std::vector<float>(a, a + 9));  // copied exactly
  EXPECT_EQ(m.m_MatrixEmpty, 0);
  ASSERT_TRUE(m.ConcatenateMatrix({b, 3, 3}));
  // First element: 1.5 * 0.7 + (-0.25) * (-0.4) + 0.125 * 0.05 = 1.05 + 0.1 + 0.00625 = 1.15625,
  // up to rounding.
  const std::vector<float> ab = product(a, b);
  EXPECT_EQ(matrix_of(m), ab);
  ASSERT_TRUE(m.ConcatenateMatrix({c, 3, 3}));
  // A diagonal matrix on the right scales columns, so the element in row 0, column 1 is tripled,
  // from about -0.194 to -0.581. On the left it would scale rows and only double it.
  EXPECT_EQ(matrix_of(m), product(ab.data(), c));  // later matrices multiply on the right
  EXPECT_EQ(m.m_MatrixChanged, 0);                  // the callers set it

  m.ClearColorTransform();
  // Unlike ConcatenateMatrix, clearing raises the change flag itself.
  EXPECT_EQ(m.m_MatrixChanged, 1);
  ASSERT_TRUE(m.ConcatenateMatrix({c, 3, 3}));
  EXPECT_EQ(matrix_of(m), std::vector<float>(c, c + 9));  // not the product with the old matrix

  // Views that are not 3 x 3 with data are refused and leave the matrix alone.
  for (MatrixView bad : {MatrixView{nullptr, 3, 3}, MatrixView{a, 2, 3}, MatrixView{a, 3, 4}}) {
    EXPECT_FALSE(m.ConcatenateMatrix(bad));
    EXPECT_EQ(matrix_of(m), std::vector<float>(c, c + 9));
  }
}

TEST_F(ColorMatrix, SrgbTable) {
  KovColorTransformMatrix m(false, "");
  ASSERT_TRUE(m.BuildSrgbTable(14));
  EXPECT_EQ(m.m_InputBitDepth, 14);
  EXPECT_EQ(m.m_MaxValue, 16383);
  // The entry count, 2^14, is one more than the largest sample and is held as a float.
  EXPECT_EQ(m.m_TableSize, 16384.0f);
  EXPECT_EQ(m.m_SrgbTable[0], 0);
  // 1 / 16383 lies on the linear segment, so the value is 12.92 truncated to 12.
  EXPECT_EQ(m.m_SrgbTable[1], 12);
  // Near the top the curve rises by less than half a count per input, so neighbours share a value,
  // and the last entry stops one short of full scale.
  for (int i : {16381, 16382, 16383}) EXPECT_EQ(m.m_SrgbTable[i], 16382) << i;
  // Monotonic and within one count of the sRGB curve (truncation, single-precision input) everywhere.
  for (int i = 1; i < 16384; ++i) {
    ASSERT_GE(m.m_SrgbTable[i], m.m_SrgbTable[i - 1]) << i;
    const double a = i / 16383.0;
    const double e = a <= 0.0031308 ? a * 12.92 : 1.055 * pow(a, 1 / 2.4) - 0.055;
    ASSERT_NEAR(m.m_SrgbTable[i], 16383 * e, 1.01) << i;
  }

  ASSERT_TRUE(m.BuildSrgbTable(8));
  EXPECT_EQ(m.m_MaxValue, 255);
  // Also 12, but from the power segment: 1 / 255 is about 0.0039, above 0.0031308, and gives about
  // 12.7 before truncation.
  EXPECT_EQ(m.m_SrgbTable[1], 12);
  EXPECT_EQ(m.m_SrgbTable[255], 254);

  // 0 changes nothing; depths outside 1 to 16 are logged and keep the table of 8 bits.
  const int32_t* table = m.m_SrgbTable;
  EXPECT_TRUE(m.BuildSrgbTable(0));
  for (int bits : {-1, 17, 32, 40}) {
    EXPECT_FALSE(m.BuildSrgbTable(bits));
    EXPECT_EQ(m.m_InputBitDepth, 8);
    // The same pointer as before shows that a refused depth does not replace the table.
    EXPECT_EQ(m.m_SrgbTable, table);
  }
  EXPECT_EQ(m.m_SrgbTable[255], 254);
  ASSERT_TRUE(m.BuildSrgbTable(16));
  EXPECT_EQ(m.m_SrgbTable[65535], 65534);
}

TEST_F(ColorMatrix, OutputBitDepth) {
  KovColorTransformMatrix m(false, "grp");
  ASSERT_TRUE(m.BuildSrgbTable(12));
  // The shift is input depth minus output depth, so 12-bit input gives 12 - 8 = 4 and 12 - 1 = 11.
  // Zero selects the full input depth, and anything above 12 is refused.
  struct Case {
    uint32_t bits;
    bool ok;
    int32_t depth, shift;
  } cases[] = {{0, true, 12, 0}, {8, true, 8, 4}, {16, false, 8, 4}, {12, true, 12, 0}, {13, false, 12, 0},
               {0xFFFFFFFFu, false, 12, 0}, {1, true, 1, 11}};
  // The rows share one object and their order matters: a refused row expects the depth and shift
  // left by the row before it, as 16 does after 8.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    log_.clear();
    EXPECT_EQ(m.SetOutputBitDepth(c.bits), c.ok);
    EXPECT_EQ(m.m_OutputBitDepth, c.depth);
    EXPECT_EQ(m.m_OutputShift, c.shift);
    // Comparing with !c.ok also requires that accepted depths log nothing.
    EXPECT_EQ(log_.logged(kModule, "Invalid bit depth specified!", "KovColorTransformMatrix::SetOutputBitDepth", 0),
              !c.ok);
  }
  // Building the table again leaves the output depth and shift alone.
  ASSERT_TRUE(m.BuildSrgbTable(14));
  EXPECT_EQ(m.m_OutputBitDepth, 1);
  // Recomputing for 14-bit input would have given 14 - 1 = 13.
  EXPECT_EQ(m.m_OutputShift, 11);
}

TEST_F(ColorMatrix, LookUpTables) {
  std::vector<int32_t> data(3 * 4096);
  // Distinct values make a misplaced or skipped entry show up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<int32_t>(i * 7);
  ChannelLut lut(data.data(), 3, 12);
  // The last constructor argument is a bit depth: 2^12 entries per channel, 12288 values over
  // three channels.
  EXPECT_EQ(lut.m_NumEntries, 4096);
  EXPECT_EQ(lut.m_Channels, 3);
  EXPECT_EQ(std::vector<int32_t>(lut.m_Data, lut.m_Data + 12288), data);

  KovColorTransformMatrix m(false, "");
  ASSERT_TRUE(m.SetInputLut(data.data(), 3, 12));
  EXPECT_EQ(m.m_InputLutChanged, 1);
  EXPECT_EQ(m.m_OutputLutChanged, 0);
  // The source order is kept, so index 3 * 100 + 2 = 302 holds 302 * 7 = 2114.
  EXPECT_EQ(m.m_InputLut.m_Data[3 * 100 + 2], data[302]);
  ASSERT_TRUE(m.SetOutputLut(data.data(), 1, 8));
  EXPECT_EQ(m.m_OutputLutChanged, 1);
  EXPECT_EQ(m.m_OutputLut.m_NumEntries, 256);

  // A replacement takes over the new entries.
  std::vector<int32_t> other(3 * 256, 5);
  ASSERT_TRUE(m.SetInputLut(other.data(), 3, 8));
  EXPECT_EQ(m.m_InputLut.m_NumEntries, 256);
  EXPECT_EQ(m.m_InputLut.m_Data[0], 5);

  // Refused arguments keep the table in force.
  m.m_InputLutChanged = 0;
  // Each row breaks a single argument: null data, no channels, or a depth outside 1 to 16. The
  // flag was reset beforehand so that a refused call raising it would be noticed.
  struct Bad {
    const int32_t* data;
    int32_t channels, bits;
  } bad[] = {{nullptr, 3, 8}, {other.data(), 0, 8}, {other.data(), 3, 0}, {other.data(), 3, 17}, {other.data(), 3, -2}};
  for (const Bad& b : bad) {
    EXPECT_FALSE(m.SetInputLut(b.data, b.channels, b.bits));
    EXPECT_EQ(m.m_InputLut.m_NumEntries, 256);
    EXPECT_EQ(m.m_InputLutChanged, 0);
  }

  // Clearing empties both tables without touching their change flags.
  m.ClearColorTransform();
  EXPECT_EQ(m.m_InputLut.m_Data, nullptr);
  EXPECT_EQ(m.m_InputLut.m_Channels, 0);
  EXPECT_EQ(m.m_OutputLut.m_NumEntries, 0);
  // Still 1 from SetOutputLut, while the input flag is still 0 from the manual reset; the
  // differing values show that clearing neither raises nor lowers them.
  EXPECT_EQ(m.m_OutputLutChanged, 1);
  EXPECT_EQ(m.m_InputLutChanged, 0);
  EXPECT_EQ(m.m_UseSrgbTable, 0);
  EXPECT_EQ(m.m_OutputFormat, 0);
}

}  // namespace
