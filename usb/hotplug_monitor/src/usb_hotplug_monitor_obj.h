// The monitor object: the subscriber repository and the notification thread.
#pragma once

#include <memory>

#include "kov_usb_hotplug_notification_window.h"
#include "usb_hotplug_callback_repository.h"

namespace kov {

class usb_hotplug_monitor_obj {
 public:
  usb_hotplug_monitor_obj() : window_(std::make_unique<kov_usb_hotplug_notification_window>(this)) {}
  // Members end in reverse order: the window (its thread) first, then the repository.

  usb_hotplug_callback_repository& repository() { return repository_; }

 private:
  usb_hotplug_callback_repository repository_;
  std::unique_ptr<kov_usb_hotplug_notification_window> window_;
};

}  // namespace kov
