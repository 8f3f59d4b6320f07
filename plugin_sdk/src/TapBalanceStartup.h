// The tap-balance start-up sequence: the last steps of KovCameraControl::ConnectCommon.
//
// Call it at the end of ConnectCommon, after SetBitsPerPixel, Enable(false), SetCameraModel and
// SetCameraSerial and the FPGA version read, on the connecting thread:
//   RunTapBalanceStartup(m_TapBalance, m_ParameterBlock, m_Camera->GetInterfaceType(), &m_ProgressWindow);
// progress_window is the camera control's m_ProgressWindow field: it holds the display while tables are
// downloaded and is null again on return; its address is the registered progress callback's context, so
// the field must live as long as the TapBalance object (both are members of the camera control).
// Threads/Owns: runs on the caller's thread; a progress display it opens is closed (its thread joined)
// before it returns.
#pragma once

#include <stdint.h>

#include "DownloadProgress.h"
#include "TapBalance.h"
#include "kov/plugin_sdk/plugin.h"

namespace kov::plugin_sdk {

inline constexpr const char* kMasterFile20MHz = "CameraTable_20MHz.txt";
inline constexpr const char* kMasterFile40MHz = "CameraTable_40MHz.txt";

// Tables from the master files, else from the per-user files that agree with the camera, else downloaded
// behind the progress display and kept in the per-user files; then the correction is switched on unless
// the camera's flash could not be read. Cameras of interface types 3 and 5 whose model begins "vemorq" or
// whose FPGA version lies in 1 .. 4095 get no tap balance: block->m_ConnectResult becomes 2.
void RunTapBalanceStartup(TapBalance& tap, CameraParameterBlock* block, int32_t interface_type,
                          DownloadProgress** progress_window);

// KovCameraControl::EnableTapBalance (selector, enable), as the member calls it:
//   return EnableTapBalance(m_TapBalance, m_Camera ? GetCameraParameterBlock() : nullptr, selector, enable);
// False for a selector other than 0 or without a camera (null block); otherwise the block's
// m_TapBalanceEnable takes enable, the correction is switched as TapBalance::Enable does (on only while the
// data are valid and not faulted), and the answer is true even when it could not be switched on.
bool EnableTapBalance(TapBalance& tap, CameraParameterBlock* block, int32_t selector, bool enable);

}  // namespace kov::plugin_sdk
