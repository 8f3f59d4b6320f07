// The Pelko module's exports: the module interface, its function table, the configuration read at each
// initialise, the console, and the hot-plug subscription with the module data keys it feeds.
//
// Repeated initialises read the configuration again (and ask for the console again), but the connect
// event and the hot-plug subscription are made once: a second subscription of the same pair would only
// replace the first, and a second event would strand a waiter on the first.
#include <string.h>

#include <atomic>
#include <mutex>

#include "kov/device_module.h"
#include "kov/function_binder.h"
#include "kov/platform.h"
#include "kov/usb_hotplug_monitor.h"
#include "pelko_config.h"
#include "pelko_device.h"
#include "pelko_log.h"
#include "pelko_usb.h"

namespace kov::pelko {

namespace {

constexpr uint16_t kProductId = 0x4002;
constexpr const char* kMonitorLibrary = "zuzuzuri_kov_usb_hotplug_monitor.dll";

std::mutex g_init_lock;  // initialise; the configuration in force
Config g_config;
std::atomic<bool> g_table_filled{false};
hotplug_event_subscribe_fn g_subscribe = nullptr;  // set while subscribed

// Hot-plug state: the last event (0 none, 1 connect, 2 disconnect) and its device id.
std::mutex g_event_lock;
std::atomic<kp_event*> g_connect_event{nullptr};
int g_last_event = 0;
char g_event_id[kPathChars] = {};

void report(int event, const char* id) {
  {
    std::lock_guard<std::mutex> guard(g_event_lock);
    g_last_event = event;
    strncpy(g_event_id, id, kPathChars - 1);
  }
  if (kp_event* e = g_connect_event.load()) kp_event_set(e);
}

// The arrival's id: an open camera's recorded one, or the camera's answer to "id" a second after it
// arrived.
bool arrival_id(const char* path, char* id) {
  kp_sleep_ms(1000);
  UsbRecord* r = kv_usb_create_with_path(path, MAKER_USB_VENDOR_ID, kProductId);
  if (!r) {
    console_line("camera_connect() kv_usb_create_with_path() failed\n");
    return false;
  }
  bool have = false;
  if (!kov_usb_packet_create(&r->command))
    console_line("camera_connect() kv_usb_channel_create() failed\n");
  else
    have = get_id(r, id);
  kv_usb_close(r);
  return have;
}

// The hot-plug callback, on the monitor's thread. An event is reported only with its camera's id.
void camera_disconnect(int event, const char* path, void*) {
  char id[kPathChars] = {};
  if (event == HOTPLUG_CONNECT) {
    if (!path) return;
    if (!open_camera_id(path, id, sizeof id)) {
      if (!arrival_id(path, id)) return;
      remember_id(path, id);
    }
    report(1, id);
  } else if (event == HOTPLUG_DISCONNECT) {
    console_line("camera_disconnect() - ENTRY\n");
    if (!path) return;
    const bool known = known_id(path, id, sizeof id);
    if (!close_removed(path)) console_line("camera_disconnect() - did not find camera in list.\n");
    if (known) report(2, id);
  }
}

void subscribe_hotplug() {
  void* monitor = kp_lib_load(kMonitorLibrary);
  if (!monitor) {
    console_line("***ERROR***: failed load \"%s\"\n", kMonitorLibrary);
    return;
  }
  hotplug_open_fn open = nullptr;
  hotplug_close_fn close = nullptr;
  hotplug_event_subscribe_fn subscribe = nullptr;
  const Binding table[] = {required("open", open), optional("close", close),
                           required("hotplug_event_subscribe", subscribe)};
  if (!bind_functions(SymbolSource::library(monitor), table).ok()) {
    console_line("***ERROR***: failed to find hotplug functions\n");
    kp_lib_unload(monitor);
    return;
  }
  open();
  subscribe(MAKER_USB_VENDOR_ID, kProductId, camera_disconnect, nullptr);
  g_subscribe = subscribe;  // the monitor stays loaded and open for the process
}

// Withdraws the subscription (waiting for a running callback): the SDK main library unloads this module
// after uninitialise while the monitor lives on, and must not call into it then. The next initialise
// subscribes again.
void withdraw_hotplug() {
  std::lock_guard<std::mutex> guard(g_init_lock);
  if (!g_subscribe) return;
  g_subscribe(MAKER_USB_VENDOR_ID, kProductId, nullptr, nullptr);
  g_subscribe = nullptr;
}

int32_t answer_devices() { return 0; }
int32_t answer_close(void*) { return 0; }

int32_t get_module_data(const char* key, void* value, int32_t size) {
  if (!key || strcmp(key, module_key::kConnectDisconnect) != 0) return 0;
  kp_event* e = g_connect_event.load();
  if (!e) return 0;
  kp_event_wait(e, KP_INFINITE);
  std::lock_guard<std::mutex> guard(g_event_lock);
  if ((g_last_event == 1 || g_last_event == 2) && value && size > 0) {
    char* text = static_cast<char*>(value);
    snprintf(text, static_cast<size_t>(size), g_last_event == 1 ? kConnectFormat : kDisconnectFormat, g_event_id);
  }
  return 0;
}

int32_t set_module_data(const char* key, void*, int32_t) {
  if (!key || strcmp(key, module_key::kConnectDisconnectRelease) != 0) return 0;
  {
    std::lock_guard<std::mutex> guard(g_event_lock);
    g_last_event = 0;
  }
  if (kp_event* e = g_connect_event.load()) kp_event_set(e);
  return 0;
}

struct NamedFunction {
  const char* name;
  void* function;
};
const NamedFunction kFunctions[] = {
    {device_function::kGetDevices, reinterpret_cast<void*>(&answer_devices)},
    {device_function::kCloseDevice, reinterpret_cast<void*>(&answer_close)},
    {device_function::kGetDeviceIds, reinterpret_cast<void*>(&pelko_get_device_ids)},
    {device_function::kCreate, reinterpret_cast<void*>(&pelko_create)},
    {device_function::kDestroy, reinterpret_cast<void*>(&pelko_destroy)},
    {device_function::kGetData, reinterpret_cast<void*>(&pelko_get_data)},
    {device_function::kSetData, reinterpret_cast<void*>(&pelko_set_data)},
    {device_function::kGetModuleData, reinterpret_cast<void*>(&get_module_data)},
    {device_function::kSetModuleData, reinterpret_cast<void*>(&set_module_data)},
};

int initialize() {
  std::lock_guard<std::mutex> guard(g_init_lock);
  if (!config_read(&g_config)) config_write(g_config);
  set_console(g_config.console != 0);
  set_logging(g_config.logging != 0);
  if (g_config.console) {
    kp_console_open(9999);
    console_line("console_created\n");
  }
  g_table_filled.store(true);
  if (!g_connect_event.load()) g_connect_event.store(kp_event_create(0, 0));
  if (!g_subscribe) subscribe_hotplug();
  return 0;
}

}  // namespace

}  // namespace kov::pelko

using namespace kov::pelko;

KOV_API const char* qm_module_get_type(void) { return kov::kDeviceModuleType; }
KOV_API const char* qm_module_get_name(void) { return kov::kPelkoDeviceModuleName; }
KOV_API const char* qm_module_get_version(void) { return "BUILD_VERSION"; }
KOV_API int qm_module_initialize(void) { return initialize(); }
KOV_API void* qm_get_function(const char* name) {
  if (!name || !g_table_filled.load()) return nullptr;
  for (const NamedFunction& f : kFunctions)
    if (strcmp(f.name, name) == 0) return f.function;
  return nullptr;
}
KOV_API int32_t qm_get_module_data(const char* key, void* value, int32_t size) { return get_module_data(key, value, size); }
KOV_API int32_t qm_set_module_data(const char* key, void* value, int32_t size) { return set_module_data(key, value, size); }

// Uninitialise withdraws the hot-plug subscription and closes nothing else; the rest of the module
// interface does nothing, texts answer "".
KOV_API int qm_module_uninitialize(void) {
  withdraw_hotplug();
  return 0;
}
KOV_API int qm_get_num_mod_attributes(void) { return 0; }
KOV_API const char* qm_get_mod_attribute_type(unsigned int) { return ""; }
KOV_API const char* qm_get_mod_attribute_name(unsigned int) { return ""; }
KOV_API const char* qm_get_mod_attribute_desc(unsigned int) { return ""; }
KOV_API int32_t qm_get_mod_attribute_value(const char*) { return 0; }
KOV_API int qm_get_mod_functions(void) { return 0; }
KOV_API const char* qm_get_function_name(int) { return ""; }
KOV_API const char* qm_get_function_prototype(int) { return ""; }
KOV_API const char* qm_get_function_description(int) { return ""; }
KOV_API int qm_set_function(void) { return 0; }
KOV_API int qm_get_function_table(unsigned int, void**) { return 0; }
