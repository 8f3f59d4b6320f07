// The transport plug-in stand-in: the functions behind the exports of libgrabwell.so (interface type 5),
// libnetwell.so (4) and libkov_usb.so (3), one source built once per type (KOV_PLUGIN_TYPE). grabwell and
// netwell reach their cameras through the simulator's in-process channel; kov_usb through the platform's
// device interface over the simulated USB bus.
//
// Lock rule: the plug-in lock guards its camera list and objects; each transport object has its own lock
// for its threads and handlers. Neither is held while kov_sdk is called (IKovCameraCommon, handlers, the
// connection event callback), since kov_sdk may call straight back in.
//
// Scenario words in KOV_SIM_PLUGIN_SCENARIO ("plugin:word,..." with plugin grabwell, netwell or kov_usb),
// read at each get_num_cameras: "skip" (answer -1), "connect_thread" (Connect runs ConnectCommon on the
// plug-in's own thread).
#pragma once

#include <stdint.h>

#include "kov/plugin_sdk/plugin.h"

namespace kov_sim::transport {

namespace sdk = kov::plugin_sdk;

int32_t get_num_cameras();
sdk::ICameraInterface* create_camera_interface(int32_t camera, char* name);
void destroy_camera_interface(sdk::ICameraInterface* camera);
const char* get_camera_interface_type_str();
const char* get_camera_address_str(int32_t camera, int32_t address_index);
const char* get_camera_name(int32_t camera);
const char* get_camera_serial_num_str(int32_t camera);
const char* get_camera_port_type(int32_t camera);
void lib_unload();
void set_camera_connection_event_callback(sdk::CameraConnectionEventCallback callback, int32_t slot);
const char* get_version_str();

}  // namespace kov_sim::transport
