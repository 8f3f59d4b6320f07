// The SDK object and the bodies of the library's exports.
#include "KovSDK.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "KovCameraManager.h"
#include "KovUtil.h"
#include "kov/platform.h"

namespace kov::plugin_sdk {
namespace {

// Forwards the SDK's calls to one camera manager that exists only between Open and Close; outside
// that span the camera queries answer 0 or null. One SDK object is handed out at a time, and
// destroying it closes the manager first. The two global pointers are used without a lock, so
// creating, opening, closing and destroying must not overlap other calls. The version text needs
// neither object, since it loads the plug-ins itself.
constexpr const char* kFile = "KovSDK";

KovSDKImpl* g_sdk = nullptr;
KovCameraManager* g_manager = nullptr;  // _kov_camera_manager: set between Open and Close

#define SDK_LOG(level, function, ...) KOV_UNIT_LOG(SdkLogger(), level, kFile, function, __VA_ARGS__)

}  // namespace

// The logger is constructed on first use, so logging works before any SDK object exists.
internal::UnitLogger& SdkLogger() {
  static internal::UnitLogger logger("KOV_SDK");
  return logger;
}

bool KovSDKImpl::Open() {
  SDK_LOG(log_trace, "KovSDKImpl::Open", "Calling KovSDKImpl::Open");
  // A repeated Open keeps the running manager and its cameras. Opens are not counted, so a single
  // Close ends them all.
  if (g_manager) return true;
  g_manager = KovCameraManager::Create();
  if (!g_manager) {
    SDK_LOG(log_error, "KovSDKImpl::Open", "KovCameraManager::Create() failed");
    return false;
  }
  g_manager->Init();
  return true;
}

bool KovSDKImpl::Close() {
  SDK_LOG(log_trace, "KovSDKImpl::Close", "Calling KovSDKImpl::Close");
  if (!g_manager) return true;
  // The manager closes before it is destroyed, and clearing the pointer makes a second Close
  // harmless and lets Open create a new manager. Camera pointers obtained earlier are invalid from
  // here on.
  g_manager->Close();
  KovCameraManager::Destroy();
  g_manager = nullptr;
  return true;
}

int32_t KovSDKImpl::GetNumberOfCameras() {
  SDK_LOG(log_trace, "KovSDKImpl::GetNumberOfCameras", "Calling GetNumberOfCameras");
  return g_manager ? g_manager->GetNumberOfCameras(0, 0, 0) : 0;
}

KovCamera* KovSDKImpl::GetCamera(int32_t index) {
  SDK_LOG(log_trace, "KovSDKImpl::GetCamera", "KovSDK::GetCamera() - camera_number:%d\n", index);
  if (!g_manager) return nullptr;
  KovCamera* camera = g_manager->GetCamera(index);
  SDK_LOG(log_trace, "KovSDKImpl::GetCamera", "returning camera:0x%08" PRIxPTR, reinterpret_cast<uintptr_t>(camera));
  return camera;
}

const char* KovSDKImpl::GetCameraInterfaceTypeStr(int32_t index) {
  return g_manager ? g_manager->GetCameraInterfaceTypeStr(index) : nullptr;
}

const char* KovSDKImpl::GetCameraAddressStr(int32_t index, int32_t address_index) {
  return g_manager ? g_manager->GetCameraAddressStr(index, address_index) : nullptr;
}

const char* KovSDKImpl::GetCameraName(int32_t index) { return g_manager ? g_manager->GetCameraName(index) : nullptr; }

const char* KovSDKImpl::GetCameraSerialNumStr(int32_t index) {
  return g_manager ? g_manager->GetCameraSerialNumStr(index) : nullptr;
}

KovUtil* KovSDKImpl::GetUtil() { return &KovUtilImpl::Instance(); }

KovSDK* CreateSdk() {
  SDK_LOG(log_trace, "kov_create_sdk", "Creating Zuzuzuri SDK");
  // Later callers receive the same object without a reference count, so one DestroySdk ends it for
  // everyone.
  if (g_sdk) return g_sdk;
  g_sdk = new (std::nothrow) KovSDKImpl;
  if (!g_sdk) SDK_LOG(log_error, "kov_create_sdk", "KovSDKImpl::CreateKovSDK() failed");
  return g_sdk;
}

void DestroySdk(KovSDK* sdk) {
  SDK_LOG(log_trace, "kov_destroy_sdk", "Destroying Zuzuzuri SDK");
  if (sdk) {
    // Close is called explicitly because the manager hangs on a global pointer, not on this
    // object. It also logs, which is why the logger is released last, and that happens even for a
    // null sdk.
    sdk->Close();
    delete sdk;
    g_sdk = nullptr;
  }
  SdkLogger().release();
}

int32_t SetCameraConnectCallback(CameraConnectCallback callback, void* user) {
  // A callback passed before Open is not remembered; the caller gets 0 and has to set it again
  // once a manager exists.
  if (!g_manager) return 0;
  SDK_LOG(log_trace, "kov_set_camera_connect_callback",
          "kov_sdk.dll - calling _kov_camera_manager->SetCameraConnectCallback()");
  g_manager->SetCameraConnectCallback(callback, user);
  return 1;
}

// The buffer must hold at least kVersionTextSize bytes, as all of them are cleared first.
const char* BuildVersionText(char* out) {
  memset(out, 0, kVersionTextSize);
  int used = snprintf(out, kVersionTextSize, "%s         - %s", KOV_SDK_LIBRARY, "3.6.0.0.");
  for (int32_t slot = 0; slot < kPluginSlots && used < kVersionTextSize - 1; ++slot) {
    // One more load of a plug-in the manager holds gives its module; any other is loaded for this step.
    void* module = kp_lib_load(PluginFileName(slot));
    if (!module) continue;
    auto version = reinterpret_cast<plugin_get_version_str_fn>(kp_lib_symbol(module, "get_version_str"));
    const char* text = version ? version() : nullptr;
    if (text && text[0]) {
      const int n = snprintf(out + used, static_cast<size_t>(kVersionTextSize - used), "\n%s", text);
      // snprintf returns the length it wanted, not what it wrote. With 20 bytes left and 30
      // characters needed, it stores 19 and returns 30, which pushes used past the limit and ends
      // the loop before the remaining size could go negative.
      used = n < 0 ? used : used + n;
    }
    // The unload waits until the text is copied, since the string may live inside the module.
    kp_lib_unload(module);
  }
  out[kVersionTextSize - 1] = '\0';
  return out;
}

}  // namespace kov::plugin_sdk
