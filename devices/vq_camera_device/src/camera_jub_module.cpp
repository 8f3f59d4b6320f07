// The VQ module's exports: the module interface, its bindings of the kernel (for logging), the USB
// driver module and the hot-plug monitor, the hot-plug callback and the module data keys.
//
// Hot-plug events are queued, one per "connect_disconnect" answer, so that two cameras plugged at once
// are both reported; a "connect_disconnect_release" with no event waiting answers the last event again
// (or nothing when there has been none).
#include <stdio.h>
#include <string.h>

#include <deque>
#include <mutex>
#include <string>

#include "camera_jub.h"
#include "kov/device_module.h"
#include "kov/export.h"
#include "kov/function_binder.h"
#include "kov/kernel_client.h"
#include "kov/platform.h"

namespace kov::vq {

// The driver's entry points, filled and cleared through the table in driver_table(). The pointers
// are usable only between a successful bind_driver() and unbind_driver().
Driver g_drv;
// Raised once the driver has been bound, configured and initialised, and lowered before its
// pointers go. The watchdog thread tests it before it calls g_drv.ioctl, and module_initialize()
// tests it to avoid binding twice.
std::atomic<bool> g_driver_bound{false};

namespace {

constexpr const char* kDriverLibrary = "zuzuzuri_kov_usb_driver.dll";
constexpr const char* kHotplugLibrary = "zuzuzuri_kov_usb_hotplug_monitor.dll";
constexpr int kProductId = 0x4001;
constexpr int kLogBytes = 1028;

// The reduced kernel binding: logging only.
std::mutex g_kernel_lock;
// Non-null means that the kernel is loaded and completely bound. bind_kernel() and unbind_kernel()
// change it and the plain pointers beside it, and their callers hold g_kernel_lock.
void* g_kernel = nullptr;
qm_module_uninitialize_fn g_kernel_uninitialize = nullptr;
kernel_get_logger_fn g_get_logger = nullptr;
kernel_free_logger_fn g_free_logger = nullptr;
// This pointer and g_logger are atomic because log_line() reads them on whatever thread logs,
// without taking g_kernel_lock.
std::atomic<kernel_log_fn> g_log_trace{nullptr};
std::atomic<void*> g_logger{nullptr};
// The logger key: the addresses of these two texts.
const char g_logger_module[] = "ZUZUZURI_KOV_VQ_CAMERA_DEVICE";
const char g_logger_group[] = "";

void* g_driver_library = nullptr;
void* g_hotplug_library = nullptr;
hotplug_open_fn g_hotplug_open = nullptr;
hotplug_close_fn g_hotplug_close = nullptr;
hotplug_event_subscribe_fn g_hotplug_subscribe = nullptr;

int hotplug_missing_open() { return 1; }
int hotplug_missing_close() { return 1; }
int hotplug_missing_subscribe(int, int, HotplugCallback, void*) { return 1; }

// Hot-plug events waiting for "connect_disconnect", and the last one answered.
struct Event {
  int kind;  // 1 connect, 2 disconnect
  std::string id;
};
// Both stay alive at process exit: the hot-plug monitor's thread may still queue an event then.
std::mutex g_event_lock;
std::deque<Event>& g_events = *new std::deque<Event>;
Event& g_last_event = *new Event{0, {}};
// Releases asked for and not yet used up. Counting them keeps a release that arrives while no
// request is waiting: the next request that finds the queue empty consumes it and returns without
// blocking.
int g_releases = 0;
kp_event* g_connect_event = nullptr;

// Binds the kernel completely or not at all, and does nothing when it is already bound. There is
// no result to check: after a failure the logging pointers stay null, log_line() drops its
// messages and the module works without a log.
void bind_kernel() {
  if (g_kernel) return;
  void* kernel = kp_lib_load(kKernelLibraryName);
  if (!kernel) return;
  auto initialize = reinterpret_cast<qm_module_initialize_fn>(kp_lib_symbol(kernel, "qm_module_initialize"));
  if (initialize) initialize();
  auto get_function = reinterpret_cast<qm_get_function_fn>(kp_lib_symbol(kernel, "qm_get_function"));
  kernel_log_fn trace = nullptr;
  // The trace function is bound into a local first, so that log_line() cannot see it before the
  // whole binding has succeeded and a logger exists.
  const Binding table[] = {required("get_logger", g_get_logger), required("free_logger", g_free_logger),
                           required("log_trace", trace)};
  if (!get_function || !bind_functions(SymbolSource::module(get_function), table).ok()) {
    // The kernel was already initialised above, so a failed binding has to undo that too. The
    // unload comes last because the uninitialise function lies in the library being unloaded.
    unbind_functions(table);
    auto uninitialize = reinterpret_cast<qm_module_uninitialize_fn>(kp_lib_symbol(kernel, "qm_module_uninitialize"));
    if (uninitialize) uninitialize();
    kp_lib_unload(kernel);
    return;
  }
  g_kernel = kernel;
  g_kernel_uninitialize =
      reinterpret_cast<qm_module_uninitialize_fn>(kp_lib_symbol(kernel, "qm_module_uninitialize"));
  // The logger is stored before the trace function. log_line() loads them in the opposite order,
  // so once it sees the new trace function the logger is already in place.
  g_logger.store(g_get_logger(g_logger_module, g_logger_group));
  g_log_trace.store(trace);
}

// Takes the binding apart in the reverse direction: logging is switched off first, the logger is
// freed while its free function is still bound, and the library is unloaded after its last
// function has run. Each step tests its pointer, so calling this without a bound kernel does
// nothing.
void unbind_kernel() {
  g_log_trace.store(nullptr);
  // The exchange clears the logger and tells whether there was one, so one logger is freed once
  // even when this function runs again.
  if (g_logger.exchange(nullptr) && g_free_logger) g_free_logger(g_logger_module, g_logger_group);
  if (g_kernel_uninitialize) g_kernel_uninitialize();
  if (g_kernel) kp_lib_unload(g_kernel);
  g_kernel = nullptr;
  g_kernel_uninitialize = nullptr;
  g_get_logger = nullptr;
  g_free_logger = nullptr;
}

// Pairs the driver's exported names with the fields of g_drv. Binding and unbinding both use this
// one table, so a function added here is covered in both directions. The table can be static
// because g_drv lives as long as the module; the memory functions are marked optional and the
// others required.
const Binding* driver_table(size_t* count) {
  static const Binding table[] = {
      required("kv_driver_config", g_drv.config),
      required("kv_driver_initialize", g_drv.initialize),
      required("kv_driver_uninitialize", g_drv.uninitialize),
      required("kv_driver_get_num_devices", g_drv.get_num_devices),
      required("kv_driver_device_path", g_drv.device_path),
      required("kv_driver_device_create", g_drv.device_create),
      required("kv_driver_device_create_path", g_drv.device_create_path),
      required("kv_driver_device_destroy", g_drv.device_destroy),
      required("kv_dev_open", g_drv.open),
      required("kv_dev_close", g_drv.close),
      required("kv_dev_read", g_drv.read),
      required("kv_dev_write", g_drv.write),
      required("kv_dev_ioctl", g_drv.ioctl),
      optional("kv_mem_alloc", g_drv.mem_alloc),
      optional("kv_mem_free", g_drv.mem_free),
      optional("kv_mem_alloc_dbg", g_drv.mem_alloc_dbg),
      optional("kv_mem_free_dbg", g_drv.mem_free_dbg),
      optional("kv_mem_report", g_drv.mem_report),
  };
  *count = sizeof table / sizeof table[0];
  return table;
}

// Loads the driver and fills g_drv, or leaves no library held and answers false. A library that is
// already loaded counts as success, and g_driver_library is set only after the whole table was
// bound. The driver is not initialised here; module_initialize() does that.
bool bind_driver() {
  if (g_driver_library) return true;
  void* library = kp_lib_load(kDriverLibrary);
  if (!library) return false;
  size_t n = 0;
  const Binding* table = driver_table(&n);
  if (!bind_functions(SymbolSource::library(library), std::span<const Binding>(table, n)).ok()) {
    unbind_functions(std::span<const Binding>(table, n));
    kp_lib_unload(library);
    return false;
  }
  g_driver_library = library;
  return true;
}

// Lowers the flag before clearing the pointers, since the flag is what other code tests before
// using them. It also serves the failure path of module_initialize(), where the library is loaded
// but the flag was never raised.
void unbind_driver() {
  g_driver_bound.store(false);
  size_t n = 0;
  unbind_functions(std::span<const Binding>(driver_table(&n), n));
  if (g_driver_library) kp_lib_unload(g_driver_library);
  g_driver_library = nullptr;
}

void bind_hotplug() {
  void* library = kp_lib_load(kHotplugLibrary);
  hotplug_open_fn open = nullptr;
  hotplug_close_fn close = nullptr;
  hotplug_event_subscribe_fn subscribe = nullptr;
  const Binding table[] = {required("open", open), required("close", close),
                           required("hotplug_event_subscribe", subscribe)};
  if (!library || !bind_functions(SymbolSource::library(library), table).ok()) {
    if (library) kp_lib_unload(library);
    library = nullptr;
    open = hotplug_missing_open;
    close = hotplug_missing_close;
    subscribe = hotplug_missing_subscribe;
  }
  // Each initialise loads the monitor once more; the earlier load is released here.
  if (g_hotplug_library) kp_lib_unload(g_hotplug_library);
  g_hotplug_library = library;
  g_hotplug_open = open;
  g_hotplug_close = close;
  g_hotplug_subscribe = subscribe;
}

// Appends one event and wakes a waiting request. The id is copied into a string, so the caller's
// buffer may go afterwards, but it must not be null. The entry is queued before the event is set,
// so a woken request finds it; without an event object the entry simply waits in the queue.
void queue_event(int kind, const char* id) {
  std::lock_guard<std::mutex> guard(g_event_lock);
  g_events.push_back(Event{kind, id});
  if (g_connect_event) kp_event_set(g_connect_event);
}

// Turns a bus path into a camera id and queues it as kind 1 or 2. The id is copied out while
// g_table_lock is held, because the slot may change once the lock is released; the queue's own
// lock is taken only afterwards, so the two are not nested. A path that is null or has no slot is
// logged and queues nothing.
void usb_hotplug_callback(int event, const char* path, void*) {
  char id[kIdChars] = {};
  if (event == HOTPLUG_CONNECT) {
    VQ_LOG("usb_hotplug_callback() - HOTPLUG_CONNECT path:%s \n", path ? path : "");
    // This runs before the table is searched and outside g_table_lock; the search below then
    // decides whether the camera can be reported.
    if (path) camera_connect(path);
    bool found = false;
    {
      std::lock_guard<std::mutex> guard(g_table_lock);
      if (Slot* s = path ? table_find_path(path) : nullptr) {
        memcpy(id, s->id, sizeof id);
        found = true;
      }
    }
    if (!found) {
      VQ_LOG("***ERROR***: usb_hotplug_callback(CONNECT) - camera_get_id() failed\n");
      return;
    }
    queue_event(1, id);
  } else if (event == HOTPLUG_DISCONNECT) {
    VQ_LOG("usb_hotplug_callback() - HOTPLUG_DISCONNECT path:%s\n", path ? path : "");
    bool found = false;
    {
      std::lock_guard<std::mutex> guard(g_table_lock);
      if (Slot* s = path ? table_find_path(path) : nullptr) {
        memcpy(id, s->id, sizeof id);
        // Only the connected bit is cleared. The slot keeps its id and its other flags, among them
        // SLOT_TABLES_VALID, by which column_balance_load() recognises tables it has cached.
        s->flags &= ~SLOT_CONNECTED;
        found = true;
      }
    }
    if (!found) {
      VQ_LOG("***ERROR***: usb_hotplug_callback(DISCONNECT) - camera_get_id() failed\n");
      return;
    }
    queue_event(2, id);
  } else {
    VQ_LOG("usb_hotplug_callback() - UNKNWON EVENT (0x%08x)\n", static_cast<unsigned>(event));
  }
}

// Answers 0 on success and 1 when the driver cannot be loaded, configured or initialised. A
// missing kernel or hot-plug monitor is no failure: the module then runs without logging or
// without hot-plug events.
int module_initialize() {
  {
    std::lock_guard<std::mutex> guard(g_kernel_lock);
    bind_kernel();
  }
  if (!g_driver_bound.load()) {
    if (!bind_driver()) return 1;
  }
  bind_hotplug();
  const int vendor = MAKER_USB_VENDOR_ID;
  const int product = kProductId;
  // The vendor and product ids are configured before the driver is initialised, and the short
  // circuit stops at the first call that answers 0. On failure the driver is unloaded again, so a
  // later initialise starts afresh.
  if (!g_drv.config(KV_DRIVER_CONFIG_VENDOR_ID, 1, &vendor) || !g_drv.config(KV_DRIVER_CONFIG_PRODUCT_ID, 1, &product) ||
      !g_drv.initialize()) {
    unbind_driver();
    return 1;
  }
  g_driver_bound.store(true);
  {
    std::lock_guard<std::mutex> guard(g_event_lock);
    // Created before the subscription below, so that the first callback already has an event to
    // set. An existing one is kept on a repeated initialise, because a waiting request may hold
    // the same pointer.
    if (!g_connect_event) g_connect_event = kp_event_create(0, 0);
  }
  if (g_hotplug_open != hotplug_missing_open) {
    g_hotplug_open();
    g_hotplug_subscribe(MAKER_USB_VENDOR_ID, kProductId, usb_hotplug_callback, nullptr);
  }
  return 0;
}

int module_uninitialize() {
  // The subscription is withdrawn first: the monitor may outlive this library (another module holds it
  // open), and a callback left behind would be called in unloaded code. The withdrawal waits for a
  // running callback, so none is probing a camera when the driver goes.
  if (g_hotplug_subscribe && g_hotplug_subscribe != hotplug_missing_subscribe)
    g_hotplug_subscribe(MAKER_USB_VENDOR_ID, kProductId, nullptr, nullptr);
  // The driver's own uninitialise needs its function pointers, so it runs well before
  // unbind_driver() clears them, and only when initialisation had succeeded.
  if (g_driver_bound.load()) g_drv.uninitialize();
  if (g_hotplug_close) g_hotplug_close();
  if (g_hotplug_library) kp_lib_unload(g_hotplug_library);
  g_hotplug_library = nullptr;
  g_hotplug_open = nullptr;
  g_hotplug_close = nullptr;
  g_hotplug_subscribe = nullptr;
  // Joins the watchdog thread before the driver is unbound, because its loop calls g_drv.ioctl.
  watchdog_shutdown();
  unbind_driver();
  // The kernel goes last, so that messages from the steps above can still be logged.
  std::lock_guard<std::mutex> guard(g_kernel_lock);
  unbind_kernel();
  return 0;
}

// Answers the module's data keys. The only non-zero result is 1, for a version request without a
// buffer; an unknown key answers 0 and leaves the buffer untouched. A "connect_disconnect" request
// blocks the calling thread until an event is queued or a release is made.
int32_t get_module_data(const char* key, void* value, int32_t size) {
  if (!key) return 0;
  char* text = static_cast<char*>(value);
  if (strcmp(key, module_key::kVersion) == 0) {
    if (!text) return 1;
    if (size > 0) snprintf(text, static_cast<size_t>(size), "%s", "1.0");
    return 0;
  }
  if (strcmp(key, module_key::kConnectDisconnect) == 0) {
    kp_event* event;
    {
      std::lock_guard<std::mutex> guard(g_event_lock);
      event = g_connect_event;
    }
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(g_event_lock);
        // Queued events come before releases. With one event for camera A queued and one release
        // pending, the first request answers A from the queue and the second uses up the release
        // and answers A again.
        if (!g_events.empty()) {
          g_last_event = g_events.front();
          g_events.pop_front();
          break;
        }
        if (g_releases > 0) {
          --g_releases;
          break;  // released: the last event is answered again
        }
      }
      // Before the first successful initialise there is no event to wait for, so the request falls
      // through to the last answer instead of blocking.
      if (!event) break;
      // Waits without g_event_lock, which queue_event() and set_module_data() need in order to
      // wake it. Waking proves nothing by itself: the loop goes back and checks the queue and the
      // release count under the lock.
      kp_event_wait(event, KP_INFINITE);
    }
    Event answer;
    {
      std::lock_guard<std::mutex> guard(g_event_lock);
      answer = g_last_event;
      // More events queued: the next request finds them without waiting for a new set.
      if ((!g_events.empty() || g_releases > 0) && g_connect_event) kp_event_set(g_connect_event);
    }
    // Kind 0 is the initial value, before the first event has been answered. The request then
    // still returns 0 but writes nothing, so a caller must prepare its buffer to recognise that
    // case.
    if (answer.kind == 1 || answer.kind == 2) {
      char line[kIdChars + 8];
      snprintf(line, sizeof line, answer.kind == 1 ? kConnectFormat : kDisconnectFormat, answer.id.c_str());
      if (text && size > 0) snprintf(text, static_cast<size_t>(size), "%s", line);
      VQ_LOG("qm_get_module_data(connect_disconnect) - %s\n", line);
    }
    return 0;
  }
  return 0;
}

// Each release lets one "connect_disconnect" request return. The count is raised under the lock
// before the event is set, so the woken request sees it. Other keys are ignored, and the result is
// 0 in every case.
int32_t set_module_data(const char* key, void*, int32_t) {
  if (key && strcmp(key, module_key::kConnectDisconnectRelease) == 0) {
    std::lock_guard<std::mutex> guard(g_event_lock);
    ++g_releases;
    if (g_connect_event) kp_event_set(g_connect_event);
  }
  return 0;
}

}  // namespace

// Formats a message and hands it to the kernel's trace function. While no kernel is bound the
// message is dropped before any formatting is done; a text longer than 1,027 characters is cut to
// fit the buffer.
void log_line(const char* file, int line, const char* function, const char* format, ...) {
  kernel_log_fn trace = g_log_trace.load();
  void* logger = g_logger.load();
  if (!trace || !logger) return;
  char text[kLogBytes];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  trace(logger, file, line, function, text);
}

// The device functions (camera_jub.cpp).
int32_t get_devices();
int32_t get_device_ids(char* text, uint32_t size);
int32_t create(const char* id, void** device);
int32_t destroy(void* device);
int32_t close_device(void* device);
int32_t get_data(void* device, const char* key, void* value, int32_t size);
int32_t set_data(void* device, const char* key, void* value, int32_t size);

namespace {
// Keeps the exported initialise and uninitialise calls from overlapping. It is held for their
// whole run, whereas g_kernel_lock covers just the kernel binding.
std::mutex g_module_lock;

// Passes the finished text as an argument to "%s", so a percent sign in it is not taken for a
// format.
void thread_log(const char* function, int line, const char* text) { log_line(__FILE__, line, function, "%s", text); }
}  // namespace

}  // namespace kov::vq

using namespace kov::vq;

KOV_API const char* qm_module_get_type(void) { return kov::kDeviceModuleType; }
KOV_API const char* qm_module_get_name(void) { return kModuleName; }
KOV_API const char* qm_module_get_version(void) { return "BUILD_VERSION"; }
KOV_API int qm_module_initialize(void) {
  std::lock_guard<std::mutex> guard(g_module_lock);
  // Installed before the module is initialised, so thread messages during start-up already have a
  // route; log_line() drops them until the kernel is bound.
  kov::devices::kv_thread_set_log(thread_log);
  return module_initialize();
}
KOV_API int qm_module_uninitialize(void) {
  std::lock_guard<std::mutex> guard(g_module_lock);
  return module_uninitialize();
}
// Looks the device functions up by name and answers null for a null or unknown name. The pointer
// comes back without its type, so the caller must cast it to the exact signature of the function
// before calling it.
KOV_API void* qm_get_function(const char* name) {
  namespace f = kov::device_function;
  if (!name) return nullptr;
  struct Entry {
    const char* name;
    void* function;
  };
  const Entry table[] = {
      {f::kGetDevices, reinterpret_cast<void*>(&get_devices)},
      {f::kGetDeviceIds, reinterpret_cast<void*>(&get_device_ids)},
      {f::kCloseDevice, reinterpret_cast<void*>(&close_device)},
      {f::kCreate, reinterpret_cast<void*>(&create)},
      {f::kDestroy, reinterpret_cast<void*>(&destroy)},
      {f::kGetData, reinterpret_cast<void*>(&get_data)},
      {f::kSetData, reinterpret_cast<void*>(&set_data)},
      {f::kGetModuleData, reinterpret_cast<void*>(&get_module_data)},
      {f::kSetModuleData, reinterpret_cast<void*>(&set_module_data)},
  };
  for (const Entry& e : table)
    if (strcmp(e.name, name) == 0) return e.function;
  return nullptr;
}
KOV_API int32_t qm_get_module_data(const char* key, void* value, int32_t size) { return get_module_data(key, value, size); }
KOV_API int32_t qm_set_module_data(const char* key, void* value, int32_t size) { return set_module_data(key, value, size); }

// The rest of the module interface does nothing.
KOV_API int qm_set_function(void) { return 0; }
KOV_API int qm_get_num_mod_attributes(void) { return 0; }
KOV_API const char* qm_get_mod_attribute_type(unsigned int) { return nullptr; }
KOV_API const char* qm_get_mod_attribute_name(unsigned int) { return nullptr; }
KOV_API const char* qm_get_mod_attribute_desc(unsigned int) { return nullptr; }
KOV_API int32_t qm_get_mod_attribute_value(const char*) { return 0; }
KOV_API int qm_get_mod_functions(void) { return 0; }
KOV_API const char* qm_get_function_name(int) { return nullptr; }
KOV_API const char* qm_get_function_prototype(int) { return nullptr; }
KOV_API const char* qm_get_function_description(int) { return nullptr; }
KOV_API int qm_get_function_table(unsigned int, void**) { return 0; }
