// The subscribers of the hot-plug monitor: one (callback, context) per (vendor id, product id).
//
// The repository also knows which subscriber's callback is running (callbacks run one at a time, on the
// monitor thread), so that a withdrawal or replacement made on another thread can wait for it: once
// hotplug_event_subscribe has returned, the earlier subscriber of the pair is not called again, nor is
// it still running. A subscription made from inside the running callback itself does not wait.
#pragma once

#include <stdint.h>

#include <condition_variable>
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

  usb_hotplug_callback_repository() = default;
  // Waits until no subscribing thread is still waiting inside the repository.
  ~usb_hotplug_callback_repository();
  usb_hotplug_callback_repository(const usb_hotplug_callback_repository&) = delete;
  usb_hotplug_callback_repository& operator=(const usb_hotplug_callback_repository&) = delete;

  // Stores the subscriber of the pair, replacing an earlier one. Answers 0, or, when the earlier
  // subscriber's callback is running on another thread, a nonzero ticket: the caller then hands it to
  // wait_call_ended (the repository stays alive until it has).
  uint64_t subscribe(int vid, int pid, HotplugCallback callback, void* context);
  // Waits until the call that was running when the ticket was given has returned.
  void wait_call_ended(uint64_t ticket);

  // The monitor thread's side. begin_call answers the subscriber of exactly this pair (a null callback
  // when there is none); a subscriber with a callback counts as running until end_call.
  subscriber begin_call(int vid, int pid);
  void end_call();

 private:
  std::mutex lock_;
  std::condition_variable call_ended_;
  std::map<std::pair<int, int>, subscriber> subscribers_;  // vendor id first
  // The running call: its pair, its number (counted from 1) and the thread it runs on.
  bool running_ = false;
  std::pair<int, int> running_key_{0, 0};
  uint64_t running_call_ = 0;
  uint64_t running_thread_ = 0;
  uint64_t calls_ = 0;
  int waiters_ = 0;
};

}  // namespace kov
