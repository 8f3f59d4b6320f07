#include "kov_usb_hotplug_notification_window.h"

#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "hotplug_log.h"
#include "usb_hotplug_monitor_obj.h"

namespace kov {

namespace {

constexpr const char* kClassName = "kov_usb_hotplug_event_window";
constexpr const char* kCreateFunction = "kov_usb_hotplug_notification_window::create_usb_hotplug_notification_window";
constexpr const char* kCallbackFunction = "kov_usb_hotplug_notification_window::kov_usb_windows_device_callback";

unsigned long long handle_word(const void* p) {
  return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p));
}

// The standard base-16 text-to-long conversion (leading blanks, a sign, an optional 0x, the leading
// hexadecimal digits; 0 without digits), saturating at the 32-bit range as the conversion of a 32-bit
// long does.
int hex_to_long(const std::string& field) {
  long long value = strtoll(field.c_str(), nullptr, 16);
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  return static_cast<int>(value);
}

// The field of `key`: from four characters after the key's start up to `end` or the end of the text.
bool read_field(const std::string& text, const char* key, char end, int* value) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return false;
  const size_t start = at + 4;
  if (start > text.size()) return false;
  size_t stop = text.find(end, start);
  if (stop == std::string::npos) stop = text.size();
  *value = hex_to_long(text.substr(start, stop - start));
  return true;
}

void process_usb_hotplug_event(usb_hotplug_monitor_obj* monitor, int event, char* path, const char* text) {
  HOTPLUG_LOG(log_trace, "`anonymous-namespace'::process_usb_hotplug_event", "%s", text);
  int vid = 0, pid = 0;
  get_vid_pid(path, &vid, &pid);
  if (vid == 0 || pid == 0) return;
  // Every notification the platform hands over is a device-interface notification of the driver's class.
  // From begin_call to end_call the subscriber counts as running: a withdrawal on another thread waits.
  usb_hotplug_callback_repository& repository = monitor->repository();
  const usb_hotplug_callback_repository::subscriber s = repository.begin_call(vid, pid);
  if (!s.callback) return;
  for (char* c = path; *c; ++c)
    if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
  s.callback(event, path, s.context);
  repository.end_call();
}

}  // namespace

void get_vid_pid(const char* device_path, int* vid, int* pid) {
  *vid = 0;
  *pid = 0;
  if (!device_path) return;
  HOTPLUG_LOG(log_trace, "`anonymous-namespace'::get_vid_pid", "device path = %s", device_path);
  std::string text(device_path);
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  int v = 0, p = 0;
  if (!read_field(text, "vid", '&', &v) || !read_field(text, "pid", '#', &p)) return;
  *vid = v;
  *pid = p;
}

kov_usb_hotplug_notification_window::kov_usb_hotplug_notification_window(usb_hotplug_monitor_obj* monitor)
    : monitor_(monitor) {
  created_ = kp_event_create(1, 0);
  stop_ = kp_event_create(1, 0);
  run_.store(true);
  thread_ = kp_thread_start(thread_main, this, "hotplug_window");
  // Subscribers expect the arrivals that follow open: wait until the registration stands.
  if (thread_) kp_event_wait(created_, KP_INFINITE);
}

kov_usb_hotplug_notification_window::~kov_usb_hotplug_notification_window() {
  run_.store(false);
  if (thread_) {
    kp_event_wait(created_, KP_INFINITE);  // the registration exists (or failed) before it is closed
    kp_event_set(stop_);
    if (notify_) kp_device_notify_wake(notify_);
    kp_thread_join(thread_, KP_INFINITE);
    kp_thread_close(thread_);
  }
  if (notify_) kp_device_notify_unregister(notify_);
  kp_event_destroy(created_);
  kp_event_destroy(stop_);
}

void kov_usb_hotplug_notification_window::thread_main(void* self) {
  static_cast<kov_usb_hotplug_notification_window*>(self)->create_usb_hotplug_notification_window();
}

void kov_usb_hotplug_notification_window::create_usb_hotplug_notification_window() {
  HOTPLUG_LOG(log_trace, kCreateFunction, "Registered Window Call - %s", kClassName);
  notify_ = kp_device_notify_register(&USB_DRIVER_INTERFACE_GUID, on_notification, this);
  HOTPLUG_LOG(log_trace, kCreateFunction, "CreateWindow() - handle:0x%08llx\n", handle_word(notify_));
  if (notify_) HOTPLUG_LOG(log_trace, kCallbackFunction, "WM_CREATE - hWnd:0x%08llx\n", handle_word(notify_));
  kp_event_set(created_);

  if (!notify_) {
    // Without a registration no notification arrives: wait for the teardown.
    kp_event_wait(stop_, KP_INFINITE);
  } else {
    for (;;) {
      // Handles queued notifications; -1 is a wake, and the teardown's wake finds the run flag clear.
      if (kp_device_notify_dispatch(notify_, KP_INFINITE) == -1 && !run_.load()) break;
    }
    // The registration itself is released by the teardown once this thread has ended.
    HOTPLUG_LOG(log_trace, kCallbackFunction, "WM_CLOSE\n");
    HOTPLUG_LOG(log_trace, kCallbackFunction, "WM_DESTROY");
  }
  HOTPLUG_LOG(log_trace, kCreateFunction, "The monitor thread has terminated!");
}

void kov_usb_hotplug_notification_window::on_notification(void* self, int kind, const kp_guid* class_guid,
                                                          char* path) {
  auto* window = static_cast<kov_usb_hotplug_notification_window*>(self);
  HOTPLUG_LOG(log_trace, kCallbackFunction, "WM_DEVICECHANGE");
  if (!path) return;
  if (kind == KP_DEVICE_ARRIVAL)
    process_usb_hotplug_event(window->monitor_, 1, path, ">>>> Device connected! <<<<");
  else if (kind == KP_DEVICE_REMOVAL)
    process_usb_hotplug_event(window->monitor_, 2, path, "<<<< Device removed! >>>>");
}

}  // namespace kov
