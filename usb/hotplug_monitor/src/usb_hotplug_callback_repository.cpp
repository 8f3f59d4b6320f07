/*
 * Keeps one callback per device pair under a single mutex and numbers the calls made to them. The
 * monitor thread brackets a callback with begin_call and end_call, so the callback itself runs
 * without the lock. A subscriber that replaces a running callback gets that call's number and must
 * pass it to wait_call_ended, or the destructor waits forever.
 */
#include "usb_hotplug_callback_repository.h"

#include "kov/platform.h"

namespace kov {

usb_hotplug_callback_repository::~usb_hotplug_callback_repository() {
  std::unique_lock<std::mutex> guard(lock_);
  call_ended_.wait(guard, [&] { return waiters_ == 0; });
}

uint64_t usb_hotplug_callback_repository::subscribe(int vid, int pid, HotplugCallback callback, void* context) {
  std::lock_guard<std::mutex> guard(lock_);
  const std::pair<int, int> key{vid, pid};
  subscribers_[key] = subscriber{callback, context};
  // Waiting on the callback's own thread would deadlock, because end_call comes only after the
  // callback returns.
  if (!running_ || running_key_ != key || running_thread_ == kp_thread_id()) return 0;
  ++waiters_;
  return running_call_;
}

void usb_hotplug_callback_repository::wait_call_ended(uint64_t ticket) {
  std::unique_lock<std::mutex> guard(lock_);
  // The number is compared too, since another call may begin before this thread wakes: ticket 3 is
  // done once call 4 runs.
  call_ended_.wait(guard, [&] { return !running_ || running_call_ != ticket; });
  --waiters_;
  call_ended_.notify_all();  // the destructor may be waiting for the last waiter
}

usb_hotplug_callback_repository::subscriber usb_hotplug_callback_repository::begin_call(int vid, int pid) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = subscribers_.find({vid, pid});
  if (it == subscribers_.end() || !it->second.callback) return subscriber{};
  running_ = true;
  running_key_ = it->first;
  running_call_ = ++calls_;
  running_thread_ = kp_thread_id();
  return it->second;
}

void usb_hotplug_callback_repository::end_call() {
  std::lock_guard<std::mutex> guard(lock_);
  running_ = false;
  call_ended_.notify_all();
}

}  // namespace kov
