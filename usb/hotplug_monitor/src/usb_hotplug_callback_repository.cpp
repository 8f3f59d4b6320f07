#include "usb_hotplug_callback_repository.h"

namespace kov {

void usb_hotplug_callback_repository::subscribe(int vid, int pid, HotplugCallback callback, void* context) {
  std::lock_guard<std::mutex> guard(lock_);
  subscribers_[{vid, pid}] = subscriber{callback, context};
}

usb_hotplug_callback_repository::subscriber usb_hotplug_callback_repository::find(int vid, int pid) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = subscribers_.find({vid, pid});
  return it == subscribers_.end() ? subscriber{} : it->second;
}

}  // namespace kov
