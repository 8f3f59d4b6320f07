// The subscribers of the hot-plug monitor: one (callback, context) per (vendor id, product id).
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "kov/usb_hotplug_monitor.h"

namespace kov {

class usb_hotplug_callback_repository {
 public:
  struct subscriber {
    HotplugCallback callback = nullptr;
    void* context = nullptr;
  };

  // Stores the subscriber of the pair, replacing an earlier one.
  void subscribe(int vid, int pid, HotplugCallback callback, void* context);
  // The subscriber of exactly this pair; a null callback when there is none.
  subscriber find(int vid, int pid) const;

 private:
  mutable std::mutex lock_;
  std::map<std::pair<int, int>, subscriber> subscribers_;  // vendor id first
};

}  // namespace kov
