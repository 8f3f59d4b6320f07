// KovCameraControl: the application's tap-balance operations, forwarded to m_TapBalance unchanged.
#include "KovCameraControl.h"
#include "TapBalanceStartup.h"

namespace kov::plugin_sdk {

// Unlike the other operations here, this one goes through a free function, which gets m_TapBalance
// and the camera parameter block as arguments.
bool KovCameraControl::EnableTapBalance(int32_t selector, bool enable) {
  // The full qualification is needed: inside the class the bare name finds this two-argument
  // member, not the namespace function. Without m_Camera the block is passed as null, so the
  // callee can tell that no camera is bound.
  return kov::plugin_sdk::EnableTapBalance(m_TapBalance, m_Camera ? &m_CameraParameterBlock : nullptr, selector,
                                           enable);
}

bool KovCameraControl::TapBalanceSelectTable(int32_t select) { return m_TapBalance.SelectTable(select); }

bool KovCameraControl::TapBalanceGetTableConfig(int32_t* rows, int32_t* taps) {
  return m_TapBalance.GetTableConfig(rows, taps);
}

// The row is not range-checked here; the result is whatever m_TapBalance returns.
bool KovCameraControl::TapBalanceGetTableData(int32_t row, float* mv, float* tap1, float* tap2, float* tap3,
                                              float* tap4) {
  return m_TapBalance.GetTableData(row, mv, tap1, tap2, tap3, tap4);
}

// Two-tap variant: tap3 and tap4 are not passed on, so the caller gets no values for them.
bool KovCameraControl::TapBalanceGetTableDataRow(int32_t row, float* mv, float* tap1, float* tap2) {
  return m_TapBalance.GetTableData(row, mv, tap1, tap2);
}

bool KovCameraControl::TapBalanceSetTableConfig(int32_t rows, int32_t taps) {
  return m_TapBalance.SetTableConfig(rows, taps);
}

bool KovCameraControl::TapBalanceSetTableData(int32_t row, float mv, float tap1, float tap2, float tap3, float tap4) {
  return m_TapBalance.SetTableData(row, mv, tap1, tap2, tap3, tap4);
}

// Setting counterpart of the two-tap read, likewise without tap3 and tap4.
bool KovCameraControl::TapBalanceSetTableDataRow(int32_t row, float mv, float tap1, float tap2) {
  return m_TapBalance.SetTableData(row, mv, tap1, tap2);
}

// The name does not show it, but this calls WriteCurrentPageToFlash; the caller cannot choose the
// page here.
bool KovCameraControl::TapBalanceOperation17() { return m_TapBalance.WriteCurrentPageToFlash(); }

bool KovCameraControl::TapBalanceLoadDataFromMasterFile(const char* file_name) {
  return m_TapBalance.LoadDataFromMasterFile(file_name);
}

bool KovCameraControl::TapBalanceWriteDataToCamera() { return m_TapBalance.WriteDataToCamera(); }

}  // namespace kov::plugin_sdk
