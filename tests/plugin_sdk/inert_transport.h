// A transport object that does nothing and answers success: the test transports derive from it and
// override only what their tests look at.
#pragma once

#include "kov/plugin_sdk/plugin.h"

namespace kov_sdk_test {

namespace sdk = kov::plugin_sdk;

// Gives every camera interface operation a fixed answer and keeps no state, so calls may come in
// any order and none affects a later one. Setters and callback registrations drop their arguments;
// a derived class that needs the camera, the common object or a handler must store it itself.
class InertTransport : public sdk::ICameraInterface {
 public:
  void SetCameraCommon(sdk::IKovCameraCommon*) override {}
  int32_t Connect() override { return 0; }
  int32_t Disconnect() override { return 0; }
  // Claims the whole length as sent without reading the data: 12 bytes offered gives 12, and a
  // negative length comes back unchanged.
  int32_t SendData(int32_t length, const void*) override { return length; }
  // Answers -1 at once, without waiting out the time-out or touching the buffer.
  int32_t RecvData(int32_t, void*, int32_t) override { return -1; }
  int32_t Start() override { return 0; }
  int32_t Stop() override { return 0; }
  int32_t GetInterfaceType() override { return sdk::CAMERA_INTERFACE_CAMERA_LINK; }
  int32_t PrepareAcquisition(sdk::CameraParameterBlock*) override { return 0; }
  int32_t SetupImageBuffers(int32_t, sdk::CameraParameterBlock*) override { return 0; }
  int32_t SetupImageFormat(sdk::CameraParameterBlock*) override { return 0; }
  void SetFrameCount(int32_t) override {}
  // The handler is accepted but dropped, so no image callback ever follows.
  bool SetImageCallback(sdk::kov_image_handler_fn, void*) override { return true; }
  bool SetEventCallback(sdk::kov_event_handler_fn, void*) override { return true; }
  bool EnableEvents(int32_t) override { return true; }
  int32_t InterfaceOperation22() override { return 0; }
  int32_t GetDroppedFrames() override { return 0; }
  double InterfaceValue24() override { return 0; }
  double InterfaceValue25() override { return 0; }
  double InterfaceValue26() override { return 0; }
  double InterfaceValue27() override { return 0; }
  int32_t StartTriggerAcquisition() override { return 0; }
  // Success is true here, but 0 in the matching start call.
  bool StopTriggerAcquisition() override { return true; }
  bool InterfaceOperation31(int32_t) override { return true; }
  // Leaves the output byte unwritten despite answering true.
  bool GetLedEnable(uint8_t*) override { return true; }
  bool SetLedEnable(bool) override { return true; }
  void SetCamera(sdk::KovCameraInternal*) override {}
  // Stays null even after SetCamera, so override the two together.
  sdk::KovCameraInternal* GetCamera() override { return nullptr; }
};

}  // namespace kov_sdk_test
