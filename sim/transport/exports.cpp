// Every export of a transport plug-in (variants with fewer exports live under tests/).
#include "transport_plugin.h"

#include "kov/export.h"

namespace t = kov_sim::transport;
namespace sdk = kov::plugin_sdk;

// Exposes the plug-in's functions to a host: each export hands its arguments unchanged to the
// function of the same name in kov_sim::transport. Nothing is checked or stored here, so the rules
// for indexes, null pointers and lifetimes are those of the functions behind. Returned texts
// belong to the plug-in and must not be freed.
KOV_API int32_t get_num_cameras(void) { return t::get_num_cameras(); }
KOV_API sdk::ICameraInterface* create_camera_interface(int32_t camera, char* name) {
  return t::create_camera_interface(camera, name);
}
KOV_API void destroy_camera_interface(sdk::ICameraInterface* camera) { t::destroy_camera_interface(camera); }
KOV_API const char* get_camera_interface_type_str(void) { return t::get_camera_interface_type_str(); }
KOV_API const char* get_camera_address_str(int32_t camera, int32_t index) {
  return t::get_camera_address_str(camera, index);
}
KOV_API const char* get_camera_name(int32_t camera) { return t::get_camera_name(camera); }
KOV_API const char* get_camera_serial_num_str(int32_t camera) { return t::get_camera_serial_num_str(camera); }
KOV_API const char* get_camera_port_type(int32_t camera) { return t::get_camera_port_type(camera); }
// Deletes the transport objects still alive, so pointers from create_camera_interface are dead
// afterwards.
KOV_API void lib_unload(void) { t::lib_unload(); }
KOV_API void set_camera_connection_event_callback(sdk::CameraConnectionEventCallback callback, int32_t slot) {
  t::set_camera_connection_event_callback(callback, slot);
}
KOV_API const char* get_version_str(void) { return t::get_version_str(); }
