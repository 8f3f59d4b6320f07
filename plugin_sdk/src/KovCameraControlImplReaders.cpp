// The camera readers of the colour set-up: the camera's correction and default white-balance matrices
// and its colour filter phase, read from the sync table.
//
// A coefficient text that is not a finite decimal number is refused like a failed read, so the matrix
// falls back to the identity instead of taking 0 for it.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "KovCameraControlImpl.h"

namespace kov::plugin_sdk {
namespace {

constexpr const char* kFile = "KovCameraControlImpl";

}  // namespace

bool KovCameraControlImpl::GetColorMatrixCoefficient(int32_t index, double* out) {
  static constexpr const char* fn = "KovCameraControlImpl::GetColorMatrixCoefficient";
  char text[68] = {};
  bool ok = out && m_SyncTable.Get(index, text);
  if (ok) {
    text[SYNC_TABLE_TEXT_BYTES] = '\0';
    char* end = nullptr;
    const double v = strtod(text, &end);
    ok = end != text && isfinite(v);
    if (ok) *out = v;
  }
  if (!ok) m_ImplLogger.log(log_error, kFile, __LINE__, fn, "Failed to get a color matrix coefficient!");
  return ok;
}

ColorMatrix3 KovCameraControlImpl::ReadMatrix(int32_t first_index) {
  ColorMatrix3 m{};
  for (int i = 0; i < 9; ++i)
    if (!GetColorMatrixCoefficient(first_index + i, &m.m[i])) return ColorMatrix3::Identity();
  return m;
}

ColorMatrix3 KovCameraControlImpl::GetCameraCorrectionMatrix() { return ReadMatrix(CCM_1_1); }

ColorMatrix3 KovCameraControlImpl::GetDefaultWhiteBalanceMatrix() { return ReadMatrix(DWB_1_1); }

int32_t KovCameraControlImpl::GetCfaPhase() {
  int32_t phase = 0;
  if (!m_SyncTable.Get(CFA_PHASE, &phase)) return 0;
  return phase >= 1 && phase <= 4 ? phase : 0;
}

}  // namespace kov::plugin_sdk
