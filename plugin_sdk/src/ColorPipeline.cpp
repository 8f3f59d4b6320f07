// ColorPipeline: the hand-over from the pending to the active matrix, the transform types, and the
// camera depth both matrices follow.
#include "ColorPipeline.h"

#include <utility>

namespace kov::plugin_sdk {
namespace {

// Colour edits gather in the pending matrix and reach the active one in a single hand-over.
// ConcatenateColorTransformImpl multiplies steps into the pending matrix and raises its change
// flag, Commit releases the edits, and ApplyPendingChanges then transfers just the groups flagged
// as changed. A new camera depth takes its own route: it alters the pending matrix at once and is
// noted for the active one, which takes it even without a commit. All of these work under the
// pipeline's lock.
constexpr const char kMatrixSource[] = "KovColorTransformMatrix";

void Concatenate(KovColorTransformMatrix& m, const float* g) { m.ConcatenateMatrix(MatrixView{g, 3, 3}); }

// The XYZ step: only for a camera that reports its output in XYZ.
void XyzStep(ColorPipeline& p) {
  if (!p.m_XyzOutput) return;
  Concatenate(p.m_Pending, kXyzForwardMatrix);
  Concatenate(p.m_Pending, kXyzToSrgbMatrix);
}

// The 8-bit output of the packed formats.
void EightBitOutput(KovColorTransformMatrix& m) {
  // A 12-bit input gives shift 4, so the largest value 4095 becomes 255. Below 8 bits the shift
  // would be negative, so the previous output depth and shift stay and only a log line is written.
  if (m.m_InputBitDepth >= 8) {
    m.m_OutputBitDepth = 8;
    m.m_OutputShift = m.m_InputBitDepth - 8;
  } else {
    m.m_Logger.log(log_error, kMatrixSource, __LINE__, "KovColorTransformMatrix::SetOutputBitDepth",
                   "Invalid bit depth specified!");
  }
}

}  // namespace

ColorPipeline::ColorPipeline(bool use_avx2, const char* group_id)
    : m_Pending(use_avx2, group_id), m_Active(use_avx2, group_id) {}

void ColorPipeline::Commit() {
  std::lock_guard<std::recursive_mutex> lock(m_Lock);
  m_ChangesPending = 1;
}

void ColorPipeline::ApplyPendingChanges() {
  std::lock_guard<std::recursive_mutex> lock(m_Lock);
  // The camera's depth first, so that the maximum handed over below never exceeds the active table.
  if (m_ActiveDepthPending != 0) {
    FollowCameraBitDepth(m_Active, m_ActiveDepthPending);
    m_ActiveDepthPending = 0;
  }
  if (!m_ChangesPending) return;
  if (m_Pending.m_InputLutChanged) {
    // Clearing the flag along with the move keeps a later hand-over from moving the given-up table
    // over the active one.
    m_Active.m_InputLut = std::move(m_Pending.m_InputLut);
    m_Pending.m_InputLutChanged = 0;
  }
  if (m_Pending.m_MatrixChanged) {
    // The sRGB table is not among the copied fields: the active matrix keeps its own, rebuilt
    // above.
    m_Active.m_MatrixEmpty = m_Pending.m_MatrixEmpty;
    m_Active.m_TableSize = m_Pending.m_TableSize;
    m_Active.m_MaxValue = m_Pending.m_MaxValue;
    m_Active.m_InputBitDepth = m_Pending.m_InputBitDepth;
    m_Active.m_OutputBitDepth = m_Pending.m_OutputBitDepth;
    m_Active.m_OutputShift = m_Pending.m_OutputShift;
    m_Active.m_UseSrgbTable = m_Pending.m_UseSrgbTable;
    m_Active.m_OutputFormat = m_Pending.m_OutputFormat;
    m_Active.m_UseAvx2 = m_Pending.m_UseAvx2;
    for (int i = 0; i < 9; ++i) {
      m_Active.m_Matrix[i] = m_Pending.m_Matrix[i];
      // Coefficients already handed over must not carry into the next round of edits; depth, shift
      // and format stay.
      m_Pending.m_Matrix[i] = 0.0f;
    }
    m_Pending.m_MatrixEmpty = 1;
    m_Pending.m_MatrixChanged = 0;
  }
  if (m_Pending.m_OutputLutChanged) {
    m_Active.m_OutputLut = std::move(m_Pending.m_OutputLut);
    m_Pending.m_OutputLutChanged = 0;
  }
  m_ChangesPending = 0;
}

void ColorPipeline::SetCameraBitDepth(int32_t bits) {
  if (bits == 0) return;
  std::lock_guard<std::recursive_mutex> lock(m_Lock);
  FollowCameraBitDepth(m_Pending, bits);
  // A second change before the hand-over replaces the first. Zero means nothing is waiting, hence
  // the early return above.
  m_ActiveDepthPending = bits;
}

void FollowCameraBitDepth(KovColorTransformMatrix& matrix, int32_t bits) {
  const int32_t output = matrix.m_OutputBitDepth;
  // A failed build, or an output depth not yet set, leaves depth and shift alone. With output 8, a
  // 16-bit input gives shift 8; output 14 on a 12-bit input becomes 12 and does not grow back
  // later.
  if (!matrix.BuildSrgbTable(bits) || output <= 0) return;
  if (output > matrix.m_InputBitDepth) {
    matrix.m_OutputBitDepth = matrix.m_InputBitDepth;
    matrix.m_OutputShift = 0;
  } else {
    matrix.m_OutputShift = matrix.m_InputBitDepth - output;
  }
}

bool ConcatenateColorTransformImpl(ColorPipeline& pipeline, int32_t type, int32_t bits) {
  std::lock_guard<std::recursive_mutex> lock(pipeline.m_Lock);
  KovColorTransformMatrix& m = pipeline.m_Pending;
  switch (type) {
    case COLOR_TRANSFORM_CAMERA_SRGB_48:
      Concatenate(m, m.m_WhiteBalanceMatrix);
      Concatenate(m, m.m_CameraCorrectionMatrix);
      [[fallthrough]];
    case COLOR_TRANSFORM_SRGB_48:
    case COLOR_TRANSFORM_LINEAR_48:
      XyzStep(pipeline);
      m.SetOutputBitDepth(static_cast<uint32_t>(bits));
      m.m_OutputFormat = 0;
      // Type 10 also arrives here through the fallthrough and so uses the sRGB table.
      m.m_UseSrgbTable = type == COLOR_TRANSFORM_LINEAR_48 ? 0 : 1;
      break;
    case COLOR_TRANSFORM_SRGB_24:
    case COLOR_TRANSFORM_SRGB_32:
      XyzStep(pipeline);
      EightBitOutput(m);
      m.m_OutputFormat = type == COLOR_TRANSFORM_SRGB_24 ? 1 : 2;
      m.m_UseSrgbTable = 1;
      break;
    case COLOR_TRANSFORM_CAMERA_CORRECTION:
      Concatenate(m, m.m_CameraCorrectionMatrix);
      break;
    case COLOR_TRANSFORM_WHITE_BALANCE:
      Concatenate(m, m.m_WhiteBalanceMatrix);
      break;
    default:
      return false;
  }
  m.m_MatrixChanged = 1;
  return true;
}

}  // namespace kov::plugin_sdk
