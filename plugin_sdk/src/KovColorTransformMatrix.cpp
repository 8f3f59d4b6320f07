// KovColorTransformMatrix and ChannelLut: tables, matrix concatenation, sRGB table and output depth.
// Compiled with the image flags (no contraction of products and sums): the matrix products and the sRGB
// curve are specified to the rounding of each single operation.
#include "KovColorTransformMatrix.h"

#include <math.h>
#include <string.h>

#include <new>
#include <utility>

namespace kov::plugin_sdk {

namespace {
// Builds and holds the data a colour transform pass reads: look-up tables copied from the caller,
// a 3 x 3 matrix accumulated by multiplication, and an sRGB encoding table with the bit depths
// around it. Each replacement table is completed before the present one is freed, so a refused
// argument or failed allocation leaves the earlier state usable. BuildSrgbTable sets the input
// depth that SetOutputBitDepth measures against, so it has to come first and the output depth must
// be set again after the input depth changes.
constexpr const char kFile[] = "KovColorTransformMatrix";
}  // namespace

// ---- ChannelLut --------------------------------------------------------------------------------------

ChannelLut::ChannelLut(const int32_t* data, int32_t channels, int32_t bits) {
  // A refused argument just returns, leaving the member defaults, which are the empty table that
  // ok() reports as false. The depth limits also keep the shift below within range.
  if (!data || channels < 1 || bits < KovColorTransformMatrix::kMinBits || bits > KovColorTransformMatrix::kMaxBits)
    return;
  const int32_t entries = 1 << bits;
  // Data must hold this many values, which cannot be checked here: 3 channels at 10 bits need 3 x
  // 1024 = 3072 values, or 12288 bytes.
  const size_t count = static_cast<size_t>(channels) * static_cast<size_t>(entries);
  m_Data = new (std::nothrow) int32_t[count];
  if (!m_Data) return;
  memcpy(m_Data, data, count * sizeof(int32_t));
  m_Channels = channels;
  m_NumEntries = entries;
}

// Taking the pointer and leaving null behind gives the entries one owner; the source's destructor
// then deletes nothing.
ChannelLut::ChannelLut(ChannelLut&& other) noexcept
    : m_Data(std::exchange(other.m_Data, nullptr)),
      m_Channels(std::exchange(other.m_Channels, 0)),
      m_NumEntries(std::exchange(other.m_NumEntries, 0)) {}

ChannelLut& ChannelLut::operator=(ChannelLut&& other) noexcept {
  // Without this test, a self-move would free the entries it is about to take.
  if (this != &other) {
    Release();
    m_Data = std::exchange(other.m_Data, nullptr);
    m_Channels = std::exchange(other.m_Channels, 0);
    m_NumEntries = std::exchange(other.m_NumEntries, 0);
  }
  return *this;
}

void ChannelLut::Release() {
  delete[] m_Data;
  m_Data = nullptr;
  m_Channels = 0;
  m_NumEntries = 0;
}

// ---- KovColorTransformMatrix -------------------------------------------------------------------------

KovColorTransformMatrix::KovColorTransformMatrix(bool use_avx2, const char* group_id)
    : m_UseAvx2(use_avx2 ? 1 : 0), m_Logger("KovColorTransformMatrix", group_id ? group_id : "") {}

// The sRGB table is a raw pointer and needs the explicit release. The output table's own
// destructor runs later and finds it already empty.
KovColorTransformMatrix::~KovColorTransformMatrix() {
  m_OutputLut.Release();
  ReleaseSrgbTable();
}  // then the logger and the input table

bool KovColorTransformMatrix::SetLut(ChannelLut& lut, uint8_t& changed, const int32_t* data, int32_t channels,
                                     int32_t bits, const char* function) {
  // The copy is made before the present table is touched, so a refusal keeps that table, and data
  // may even point into it.
  ChannelLut next(data, channels, bits);
  if (!next.ok()) {
    m_Logger.log(log_error, kFile, __LINE__, function,
                 "***ERROR***: table refused (data:%s channels:%d bits:%d)", data ? "set" : "null", channels, bits);
    return false;
  }
  lut = std::move(next);
  changed = 1;
  return true;
}

bool KovColorTransformMatrix::SetInputLut(const int32_t* data, int32_t channels, int32_t bits) {
  return SetLut(m_InputLut, m_InputLutChanged, data, channels, bits, "KovColorTransformMatrix::SetInputLut");
}

bool KovColorTransformMatrix::SetOutputLut(const int32_t* data, int32_t channels, int32_t bits) {
  return SetLut(m_OutputLut, m_OutputLutChanged, data, channels, bits, "KovColorTransformMatrix::SetOutputLut");
}

// The nine matrix values stay as they are; the empty flag alone makes the next concatenation
// overwrite them. The sRGB table and the depths also remain, so turning sRGB on again at the same
// depth needs no rebuild.
void KovColorTransformMatrix::ClearColorTransform() {
  m_MatrixEmpty = 1;
  m_InputLut.Release();
  m_OutputLut.Release();
  m_UseSrgbTable = 0;
  m_OutputFormat = 0;
  m_MatrixChanged = 1;
}

bool KovColorTransformMatrix::ConcatenateMatrix(const MatrixView& g) {
  if (!g.data || g.rows != 3 || g.columns != 3) {
    m_Logger.log(log_error, kFile, __LINE__, "KovColorTransformMatrix::ConcatenateMatrix",
                 "***ERROR***: matrix view refused (data:%s rows:%d columns:%d)", g.data ? "set" : "null", g.rows,
                 g.columns);
    return false;
  }
  if (m_MatrixEmpty) {
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) m_Matrix[i * 3 + j] = g.data[i * g.columns + j];
    m_MatrixEmpty = 0;
    return true;
  }
  // The product is collected apart because each element of a result row needs all three old values
  // of that row; writing in place would feed new values into the next column.
  float r[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const float* m = m_Matrix + i * 3;
      const float p0 = m[0] * g.data[0 * g.columns + j];
      const float p1 = m[1] * g.data[1 * g.columns + j];
      const float p2 = m[2] * g.data[2 * g.columns + j];
      // The grouping is part of the result: adding in another order can round differently in
      // single precision.
      r[i * 3 + j] = (p0 + p1) + p2;
    }
  memcpy(m_Matrix, r, sizeof r);
  return true;
}

// Small inputs take the linear branch, the rest the power curve. With maximum 1023, index 3 gives
// about 0.00293, so 3 x 12.92 = 38.76 is stored as 38. With maximum 255, index 1 gives about
// 0.00392, which is above the limit; the curve yields about 12.7, stored as 12.
int32_t SrgbEntry(int32_t i, int32_t max_value) {
  const float a = static_cast<float>(i) / static_cast<float>(max_value);
  double e;
  if (static_cast<double>(a) <= 0.0031308) {
    const float linear = a * 12.92f;
    e = static_cast<double>(linear);
  } else {
    e = 1.055 * pow(static_cast<double>(a), 1.0 / 2.4) - 0.055;
  }
  const double v = static_cast<double>(static_cast<float>(max_value)) * e;
  // Truncated toward zero, kept to its low 16 bits (v lies within 0 .. max_value here).
  return static_cast<int32_t>(static_cast<uint16_t>(static_cast<int32_t>(v)));
}

bool KovColorTransformMatrix::BuildSrgbTable(int32_t bits) {
  if (bits == 0) return true;
  if (bits < kMinBits || bits > kMaxBits) {
    m_Logger.log(log_error, kFile, __LINE__, "KovColorTransformMatrix::BuildSrgbTable",
                 "***ERROR***: bit depth %d refused, keeping %d", bits, m_InputBitDepth);
    return false;
  }
  // The pointer is tested too, because ReleaseSrgbTable drops the table but leaves the depth, and
  // an equal depth alone would not prove that a table exists.
  if (bits == m_InputBitDepth && m_SrgbTable) return true;  // the same table again
  const int32_t entries = 1 << bits;
  int32_t* table = new (std::nothrow) int32_t[static_cast<size_t>(entries)];
  if (!table) {
    m_Logger.log(log_error, kFile, __LINE__, "KovColorTransformMatrix::BuildSrgbTable",
                 "***ERROR***: no memory for %d entries", entries);
    return false;
  }
  const int32_t max_value = entries - 1;
  for (int32_t i = 0; i < entries; ++i) table[i] = SrgbEntry(i, max_value);
  // From here nothing can fail, so table, depth, maximum and size change together. For 12 bits
  // they become 4096 entries, maximum 4095 and size 4096.0.
  ReleaseSrgbTable();
  m_SrgbTable = table;
  m_InputBitDepth = bits;
  m_MaxValue = max_value;
  m_TableSize = static_cast<float>(entries);
  return true;
}

bool KovColorTransformMatrix::SetOutputBitDepth(uint32_t bits) {
  if (bits == 0) {
    m_OutputBitDepth = m_InputBitDepth;
    m_OutputShift = 0;
    return true;
  }
  // Before a successful BuildSrgbTable the input depth is 0, so every non-zero request is refused
  // here. The test also keeps the shift from going negative.
  if (bits > static_cast<uint32_t>(m_InputBitDepth)) {
    m_Logger.log(log_error, kFile, __LINE__, "KovColorTransformMatrix::SetOutputBitDepth",
                 "Invalid bit depth specified!");
    return false;
  }
  m_OutputBitDepth = static_cast<int32_t>(bits);
  // The shift is the number of low bits to drop: input depth 12 and output depth 8 give 4.
  m_OutputShift = m_InputBitDepth - m_OutputBitDepth;
  return true;
}

void KovColorTransformMatrix::ReleaseSrgbTable() {
  delete[] m_SrgbTable;
  m_SrgbTable = nullptr;
}

}  // namespace kov::plugin_sdk
