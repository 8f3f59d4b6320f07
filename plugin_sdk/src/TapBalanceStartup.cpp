// The tap-balance start-up sequence, in its phases: early end, master files, per-user files, downloads
// behind the progress display, the final switch.
#include "TapBalanceStartup.h"

#include <string.h>

#include <string>

namespace kov::plugin_sdk {

void RunTapBalanceStartup(TapBalance& tap, CameraParameterBlock* block, int32_t interface_type,
                          DownloadProgress** progress_window) {
  ModuleLogger& log = tap.Logger();
  auto trace = [&](const char* text) { log.log(2, "TapBalance", __LINE__, "KovCameraControl::ConnectCommon", "%s", text); };

  // Early end: cameras without tap balance.
  if (block && (interface_type == CAMERA_INTERFACE_USB || interface_type == CAMERA_INTERFACE_CAMERA_LINK) &&
      (strncmp(block->m_ModelName, "vemorq", 6) == 0 || (block->m_FpgaVersion >= 1 && block->m_FpgaVersion <= 4095))) {
    block->m_ConnectResult = 2;
    return;
  }

  // Master files, then the per-user files checked against the camera.
  bool have20 = tap.LoadDataFromMasterFile(kMasterFile20MHz);
  bool have40 = tap.LoadDataFromMasterFile(kMasterFile40MHz);
  if (!have20 && !tap.IsDataFault()) have20 = tap.LoadDataFromFile(tap.PerUserFileName(0).c_str(), true);
  if (!have40 && !tap.IsDataFault()) have40 = tap.LoadDataFromFile(tap.PerUserFileName(1).c_str(), true);

  // Downloads behind the progress display.
  if (!(have20 && have40) && !tap.IsDataFault()) {
    DownloadProgress* progress = OpenDownloadProgress();
    if (progress_window) *progress_window = progress;
    if (progress) SetProgressText(progress, 0, "Stopping camera...");
    tap.SetPercentCompleteCallback(ReportDownloadProgress, reinterpret_cast<uintptr_t>(progress_window));
    bool failed20 = false;
    if (!have20 && !tap.IsDataFault()) {
      SetProgressText(progress, 0, "Loading primary data...");
      if (tap.LoadDataTableFromCamera(TAP_BALANCE_SELECT_20MHZ, 1)) {
        tap.SelectTable(TAP_BALANCE_SELECT_20MHZ);
        tap.WriteDataToFile(0);
      } else {
        failed20 = true;
        trace("20 MHz table download failed");
      }
    }
    if (!have40 && !failed20 && !tap.IsDataFault()) {
      SetProgressText(progress, 1, "Loading secondary data...");
      if (tap.LoadDataTableFromCamera(TAP_BALANCE_SELECT_40MHZ, 1)) {
        tap.SelectTable(TAP_BALANCE_SELECT_40MHZ);
        tap.WriteDataToFile(0);
      }
    }
    if (progress_window) *progress_window = nullptr;
    CloseDownloadProgress(progress);
  }

  tap.Enable(!tap.IsDataFault());
}

bool EnableTapBalance(TapBalance& tap, CameraParameterBlock* block, int32_t selector, bool enable) {
  if (selector != 0 || !block) return false;
  block->m_TapBalanceEnable = enable ? 1 : 0;
  tap.Enable(enable);  // logs "enable:%d  m_DataValid:%d m_DataFault:%d" as "TapBalance::Enable"
  return true;
}

}  // namespace kov::plugin_sdk
