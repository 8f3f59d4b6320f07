// KovSDKImpl: the SDK object, a thin facade over the camera manager; the exports of libkov_sdk.so.
//
// Threads: kov_create_sdk, kov_destroy_sdk, Open and Close are meant for one application thread.
// Owns: the SDK singleton owns nothing but the camera manager it opened (until Close).
#pragma once

#include <stdint.h>

#include "UnitLogger.h"

#include "kov/plugin_sdk/kov_sdk.h"

namespace kov::plugin_sdk {

class KovSDKImpl final : public KovSDK {
 public:
  bool Open() override;
  bool Close() override;
  int32_t GetNumberOfCameras() override;
  KovCamera* GetCamera(int32_t index) override;
  const char* GetCameraInterfaceTypeStr(int32_t index) override;
  const char* GetCameraAddressStr(int32_t index, int32_t address_index) override;
  const char* GetCameraName(int32_t index) override;
  const char* GetCameraSerialNumStr(int32_t index) override;
  KovUtil* GetUtil() override;
  ~KovSDKImpl() override = default;
};

// The unit's logger ("KOV_SDK"), released by kov_destroy_sdk.
internal::UnitLogger& SdkLogger();

// The exports' bodies.
KovSDK* CreateSdk();
void DestroySdk(KovSDK* sdk);
int32_t SetCameraConnectCallback(CameraConnectCallback callback, void* user);

// The version texts.
inline constexpr int kVersionTextSize = 1024;
inline constexpr const char* kFixedVersionText = "kov_sdk.dll version 0.000003";
// Builds the text of kov_sdk and of every installed plug-in into `out` (kVersionTextSize bytes), cut at
// the buffer's end.
const char* BuildVersionText(char* out);

}  // namespace kov::plugin_sdk
