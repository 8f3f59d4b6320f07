// KovColorTransformMatrix: what one pass of the colour transform needs (input table, 3 x 3 matrix built
// by concatenation, output depth and shift, output format, the sRGB table of the camera's depth, the two
// matrices read from the camera, output table), and ChannelLut, the look-up table type of the input and
// output tables.
//
// Threads: the object locks nothing. The ColorPipeline that owns it decides who calls what: the pending
// object is edited on the application's threads, the active object is read by the thread that
// post-processes images, and nothing may rebuild a table while a transform reads it.
// Owns: each ChannelLut owns its entries and each matrix object its sRGB table; tables are moved, never
// shared. Pointers read from the fields stay valid until the next operation that replaces that table.
#pragma once

#include <stdint.h>

#include "kov/module_logger.h"

namespace kov::plugin_sdk {

// Entries of channel c for input value v at m_Data[v * m_Channels + c]; only the low 16 bits are used.
// An empty table has no data and zero channels and entries.
class ChannelLut {
 public:
  ChannelLut() = default;
  // Copies channels x 2^bits entries from data. Null data, channels below 1 or a depth outside 1 to 16
  // give an empty table (ok() false); so does a failed allocation.
  ChannelLut(const int32_t* data, int32_t channels, int32_t bits);
  ~ChannelLut() { Release(); }
  ChannelLut(ChannelLut&& other) noexcept;
  ChannelLut& operator=(ChannelLut&& other) noexcept;
  ChannelLut(const ChannelLut&) = delete;
  ChannelLut& operator=(const ChannelLut&) = delete;

  bool ok() const { return m_Data != nullptr; }
  void Release();  // empties the table

  int32_t* m_Data = nullptr;
  int32_t m_Channels = 0;
  int32_t m_NumEntries = 0;
};

// The argument of a concatenation: element (i, j) at data[i * columns + j].
struct MatrixView {
  const float* data;
  int32_t rows;
  int32_t columns;
};

class KovColorTransformMatrix {
 public:
  // Depths the sRGB table and the look-up tables accept.
  static constexpr int32_t kMinBits = 1, kMaxBits = 16;

  KovColorTransformMatrix(bool use_avx2, const char* group_id);
  ~KovColorTransformMatrix();
  KovColorTransformMatrix(const KovColorTransformMatrix&) = delete;
  KovColorTransformMatrix& operator=(const KovColorTransformMatrix&) = delete;

  // Replace the input (output) table with one built from the arguments and set its change flag. Arguments
  // a ChannelLut refuses are logged and change nothing (false).
  bool SetInputLut(const int32_t* data, int32_t channels, int32_t bits);
  bool SetOutputLut(const int32_t* data, int32_t channels, int32_t bits);
  // Next concatenation copies; both tables emptied (their change flags untouched); sRGB off; format 0;
  // m_MatrixChanged set.
  void ClearColorTransform();
  // M = G into an empty matrix, else M = M x G in single precision. Only 3 x 3 views with data (false
  // otherwise, matrix unchanged). Sets no change flag: the callers do.
  bool ConcatenateMatrix(const MatrixView& g);
  // Input depth, maximum, table size and the sRGB table for `bits`. 0 changes nothing (true); depths
  // outside 1 to 16 are logged and keep the previous depth and table (false), as does a failed allocation.
  bool BuildSrgbTable(int32_t bits);
  // 0: output depth = input depth, shift 0. Above the input depth: logged, nothing changes (false).
  bool SetOutputBitDepth(uint32_t bits);
  void ReleaseSrgbTable();

  ChannelLut m_InputLut;
  float m_Matrix[9] = {};
  uint8_t m_MatrixEmpty = 1;
  float m_TableSize = 0.0f;
  int32_t m_MaxValue = 0;
  int32_t m_InputBitDepth = 0;
  int32_t m_OutputBitDepth = 0;
  int32_t m_OutputShift = 0;
  uint8_t m_UseSrgbTable = 0;
  int32_t* m_SrgbTable = nullptr;  // m_TableSize entries, each a 16-bit value zero-extended
  float m_CameraCorrectionMatrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  float m_WhiteBalanceMatrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  int32_t m_OutputFormat = 0;  // 0: 48-bit, 1: 24-bit, 2: 32-bit
  uint8_t m_UseAvx2 = 0;
  ModuleLogger m_Logger;
  ChannelLut m_OutputLut;
  uint8_t m_InputLutChanged = 0;
  uint8_t m_MatrixChanged = 0;
  uint8_t m_OutputLutChanged = 0;

 private:
  bool SetLut(ChannelLut& lut, uint8_t& changed, const int32_t* data, int32_t channels, int32_t bits,
              const char* function);
};

// One sRGB encoding entry for index i of a table whose maximum is max_value (2^bits - 1).
int32_t SrgbEntry(int32_t i, int32_t max_value);

}  // namespace kov::plugin_sdk
