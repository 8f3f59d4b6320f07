// A transport plug-in lacking chosen exports, for the loading tests of kov_sdk: each WITHOUT_<export>
// definition leaves that export out of the build.
#include "kov/export.h"
#include "transport_plugin.h"

namespace t = kov_sim::transport;
namespace sdk = kov::plugin_sdk;

#ifndef WITHOUT_get_num_cameras
// Gives the transport plug-in its exported entry points, each a plain forward to the function of
// the same name in kov_sim::transport, with no state or checks here. A WITHOUT_ definition removes
// just that wrapper, so dlsym finds nothing under its name and the others stay as they are.
KOV_API int32_t get_num_cameras(void) { return t::get_num_cameras(); }
#endif
#ifndef WITHOUT_create_camera_interface
// dlsym returns an untyped address that the caller casts, so a parameter list that differs from
// the SDK's function type would still load and go wrong only when called.
KOV_API sdk::ICameraInterface* create_camera_interface(int32_t camera, char* name) {
  return t::create_camera_interface(camera, name);
}
#endif
#ifndef WITHOUT_destroy_camera_interface
KOV_API void destroy_camera_interface(sdk::ICameraInterface* camera) { t::destroy_camera_interface(camera); }
#endif
#ifndef WITHOUT_get_camera_interface_type_str
KOV_API const char* get_camera_interface_type_str(void) { return t::get_camera_interface_type_str(); }
#endif
#ifndef WITHOUT_get_camera_address_str
KOV_API const char* get_camera_address_str(int32_t camera, int32_t index) {
  return t::get_camera_address_str(camera, index);
}
#endif
#ifndef WITHOUT_get_camera_name
KOV_API const char* get_camera_name(int32_t camera) { return t::get_camera_name(camera); }
#endif
#ifndef WITHOUT_get_camera_serial_num_str
KOV_API const char* get_camera_serial_num_str(int32_t camera) { return t::get_camera_serial_num_str(camera); }
#endif
#ifndef WITHOUT_get_camera_port_type
KOV_API const char* get_camera_port_type(int32_t camera) { return t::get_camera_port_type(camera); }
#endif
#ifndef WITHOUT_lib_unload
// A variant lacking several exports needs one definition for each, as no_events_unload does for
// this one and the event callback setter.
KOV_API void lib_unload(void) { t::lib_unload(); }
#endif
#ifndef WITHOUT_set_camera_connection_event_callback
KOV_API void set_camera_connection_event_callback(sdk::CameraConnectionEventCallback callback, int32_t slot) {
  t::set_camera_connection_event_callback(callback, slot);
}
#endif
#ifndef WITHOUT_get_version_str
KOV_API const char* get_version_str(void) { return t::get_version_str(); }
#endif
