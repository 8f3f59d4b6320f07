// The monitor's notification thread. It stands where a hidden window registered for device-interface
// notifications would: it subscribes to the platform's arrival and removal notifications of the
// cameras' driver class and turns each into a call of the one subscriber of the device's
// (vendor id, product id).
#pragma once

#include <atomic>

#include "kov/platform.h"
#include "kov/platform_device.h"

namespace kov {

class usb_hotplug_monitor_obj;

class kov_usb_hotplug_notification_window {
 public:
  // Starts the thread and returns once it has registered for notifications (or given up).
  explicit kov_usb_hotplug_notification_window(usb_hotplug_monitor_obj* monitor);
  // Ends the registration and joins the thread. Must not run on the thread itself.
  ~kov_usb_hotplug_notification_window();

  kov_usb_hotplug_notification_window(const kov_usb_hotplug_notification_window&) = delete;
  kov_usb_hotplug_notification_window& operator=(const kov_usb_hotplug_notification_window&) = delete;

 private:
  static void thread_main(void* self);
  static void on_notification(void* self, int kind, const kp_guid* class_guid, char* path);
  void create_usb_hotplug_notification_window();

  usb_hotplug_monitor_obj* monitor_;
  kp_device_notify* notify_ = nullptr;  // the registration: the window's handle and notification handle
  std::atomic<bool> run_{false};
  kp_event* created_ = nullptr;  // manual-reset: registration done (or failed)
  kp_event* stop_ = nullptr;     // manual-reset: wakes a thread that has no registration
  kp_thread* thread_ = nullptr;
};

// Vendor and product id read from a device path: the hexadecimal fields after the first "vid" (up to
// the next '&') and the first "pid" (up to the next '#'), in any case. (0, 0) when a key is missing or
// its field would start past the end of the text.
void get_vid_pid(const char* device_path, int* vid, int* pid);

}  // namespace kov
