// The exports of libkov_sdk.so (exports.map keeps every other symbol local). get_version_str exists twice:
// the plain C name builds the version text, the C++ name (_Z15get_version_strv) answers the fixed text.
#include "KovSDK.h"
#include "kov/export.h"

namespace sdk = kov::plugin_sdk;

KOV_API sdk::KovSDK* kov_create_sdk(void) { return sdk::CreateSdk(); }

KOV_API void kov_destroy_sdk(sdk::KovSDK* object) { sdk::DestroySdk(object); }

KOV_API int32_t kov_set_camera_connect_callback(sdk::CameraConnectCallback callback, void* user) {
  return sdk::SetCameraConnectCallback(callback, user);
}

// The plain get_version_str, named through its symbol since C++ cannot declare both forms of one name.
KOV_API const char* kov_sdk_plain_version_str(void) __asm__("get_version_str");
KOV_API const char* kov_sdk_plain_version_str(void) {
  static char text[sdk::kVersionTextSize];
  return sdk::BuildVersionText(text);
}

KOV_EXPORT const char* get_version_str() { return sdk::kFixedVersionText; }
