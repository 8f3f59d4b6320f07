// Hot-plug callbacks over the kit's hot-plug monitor, and libusb_handle_events.
//
// The monitor is loaded by name and bound once for the whole library while any context holds a
// registration (binding_mutex guards the binding and its count). Each registration subscribes its
// (vendor id, product id) pair with the context; the monitor calls usb_hotplug_callback on its own
// thread, which turns the report into a device record and the application's callback. A withdrawal
// subscribes the pair again with no callback: once that returns, the monitor is not inside the callback
// for this context any more, so the registration can go.
#include <new>
#include <thread>

#include "kov/function_binder.h"
#include "kov/usb_hotplug_monitor.h"
#include "kv_libusb_internal.h"

namespace kov::libusb {

struct HotplugRegistration {
  int events;
  int flags;
  int vendor_id;
  int product_id;
  libusb_hotplug_callback_fn callback;
  void* user_data;
  libusb_hotplug_callback_handle handle;
};

namespace {

constexpr const char* kMonitorLibrary = "zuzuzuri_kov_usb_hotplug_monitor.dll";

struct MonitorBinding {
  void* library = nullptr;
  hotplug_open_fn open = nullptr;
  hotplug_event_subscribe_fn subscribe = nullptr;
  hotplug_close_fn close = nullptr;
};

std::mutex binding_mutex;
int binding_count = 0;  // registrations that hold the binding
MonitorBinding binding;
std::atomic<libusb_hotplug_callback_handle> handle_counter{0};

// Takes one hold on the monitor, loading, binding and opening it at the first. False (nothing held,
// nothing kept) when the library or one of its three functions is missing, so a later registration tries
// again.
bool hold_monitor() {
  std::lock_guard<std::mutex> guard(binding_mutex);
  if (binding_count == 0) {
    MonitorBinding b;
    b.library = kp_lib_load(kMonitorLibrary);
    const Binding table[] = {
        required("open", b.open),
        required("hotplug_event_subscribe", b.subscribe),
        required("close", b.close),
    };
    if (!b.library || !bind_functions(SymbolSource::library(b.library), table).ok()) {
      if (b.library) kp_lib_unload(b.library);
      return false;
    }
    b.open();
    binding = b;
  }
  ++binding_count;
  return true;
}

// Drops one hold; the last closes and unloads the monitor. The close joins the monitor's thread, so it
// runs outside binding_mutex: a hot-plug callback still running there may register another context.
void release_monitor() {
  MonitorBinding ending;
  {
    std::lock_guard<std::mutex> guard(binding_mutex);
    if (binding_count == 0 || --binding_count > 0) return;
    ending = binding;
    binding = MonitorBinding{};
  }
  ending.close();
  kp_lib_unload(ending.library);
}

// Calls the monitor's subscribe under the binding (held by the caller's registration).
int subscribe(int vid, int pid, HotplugCallback callback, void* context) {
  hotplug_event_subscribe_fn fn;
  {
    std::lock_guard<std::mutex> guard(binding_mutex);
    fn = binding.subscribe;
  }
  return fn ? fn(vid, pid, callback, context) : 1;
}

// The monitor's callback, on the monitor's thread.
void usb_hotplug_callback(int event, const char* device_path, void* context) {
  static const char* const fn = "usb_hotplug_callback";
  auto* ctx = static_cast<libusb_context*>(context);
  HotplugRegistration* reg = ctx ? ctx->registration.load() : nullptr;
  if (!reg || !device_path) return;
  if (event == HOTPLUG_CONNECT) {
    TreeEntry entry{};
    if (!get_device_data(device_path, &entry)) return;
    if (entry.vendor_id != reg->vendor_id || entry.product_id != reg->product_id) return;
    libusb_device* dev = find_or_add_device(ctx, entry);
    if (dev) reg->callback(ctx, dev, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, reg->user_data);
  } else if (event == HOTPLUG_DISCONNECT) {
    libusb_device* dev = find_device(ctx, device_path);
    if (!dev) {
      KV_ERROR(fn, "Error: Did not find disconnected device!\n");
      return;
    }
    reg->callback(ctx, dev, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, reg->user_data);
    // The record stays until libusb_exit (the application may hold it); its opens fail from now on.
    dev->gone.store(true);
  }
}

}  // namespace

void withdraw_registration(libusb_context* ctx, const libusb_hotplug_callback_handle* only) {
  std::lock_guard<std::mutex> guard(ctx->registration_mutex);
  HotplugRegistration* reg = ctx->registration.load();
  if (!reg || (only && reg->handle != *only)) return;
  subscribe(reg->vendor_id, reg->product_id, nullptr, nullptr);  // waits for a running callback
  ctx->registration.store(nullptr);
  release_monitor();
  delete reg;
  if (kp_event* event = ctx->event.load()) kp_event_set(event);
}

}  // namespace kov::libusb

using namespace kov::libusb;

KV_LIBUSB_EXPORT int libusb_hotplug_register_callback(libusb_context* ctx, int events, int flags, int vendor_id,
                                                      int product_id, int dev_class, libusb_hotplug_callback_fn cb_fn,
                                                      void* user_data,
                                                      libusb_hotplug_callback_handle* callback_handle) {
  static const char* const fn = "libusb_hotplug_register_callback";
  (void)dev_class;
  KV_TRACE(fn, "*** QMLIBUSB ***: libusb_hotplug_register_callback() - ENTRY");
  if (!ctx) return LIBUSB_ERROR_OTHER;
  if (!cb_fn) return LIBUSB_ERROR_INVALID_PARAM;
  std::lock_guard<std::mutex> guard(ctx->registration_mutex);
  if (HotplugRegistration* existing = ctx->registration.load()) {
    if (callback_handle) *callback_handle = existing->handle;
    return LIBUSB_SUCCESS;  // one registration per context: this one changes nothing
  }
  auto* reg = new (std::nothrow)
      HotplugRegistration{events, flags, vendor_id, product_id, cb_fn, user_data, handle_counter.fetch_add(1) + 1};
  if (!reg) {
    KV_ERROR(fn, "*** QMLIBUSB ***: libusb_hotplug_register_callback() - kv_mem_alloc() failed\n");
    return LIBUSB_ERROR_NO_MEM;
  }
  kp_event* event = ctx->event.load();
  if (!event) event = kp_event_create(1, 0);
  if (!event || !hold_monitor()) {
    if (event && !ctx->event.load()) kp_event_destroy(event);
    delete reg;
    return !event ? LIBUSB_ERROR_NO_MEM : LIBUSB_ERROR_OTHER;
  }
  kp_event_reset(event);
  ctx->event.store(event);
  ctx->registration.store(reg);
  if (subscribe(vendor_id, product_id, usb_hotplug_callback, ctx) != 0) {
    ctx->registration.store(nullptr);
    release_monitor();
    delete reg;
    return LIBUSB_ERROR_OTHER;
  }
  if (callback_handle) *callback_handle = reg->handle;
  return LIBUSB_SUCCESS;
}

KV_LIBUSB_EXPORT void libusb_hotplug_deregister_callback(libusb_context* ctx,
                                                         libusb_hotplug_callback_handle callback_handle) {
  if (!ctx) return;
  withdraw_registration(ctx, &callback_handle);  // a handle of an earlier registration withdraws nothing
}

KV_LIBUSB_EXPORT int libusb_handle_events(libusb_context* ctx) {
  static const char* const fn = "libusb_handle_events";
  KV_TRACE(fn, "*** QMLIBUSB ***: libusb_handle_events(context:0x%08llx)", ptr_word(ctx));
  if (!ctx) return LIBUSB_ERROR_INVALID_PARAM;
  ctx->event_waiters.fetch_add(1);
  kp_event* event = ctx->event.load();
  if (!event) {
    ctx->event_waiters.fetch_sub(1);
    KV_ERROR(fn, "*** QMLIBUSB ***: libusb_handle_events() - ctx->event:0x%08llx\n", ptr_word(event));
    return LIBUSB_ERROR_OTHER;
  }
  kp_event_wait(event, KP_INFINITE);  // set when the registration is withdrawn
  ctx->event_waiters.fetch_sub(1);
  return LIBUSB_SUCCESS;
}
