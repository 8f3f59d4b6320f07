// Device-interface arrival and removal notifications.
//
// The host announces on whatever thread changes its bus; each subscription of the class gets a copy in
// its own queue (one lock orders the announcements, so every subscriber sees the same order), and the
// subscriber's thread runs the handlers in kp_device_notify_dispatch with no lock held.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "clock_internal.h"
#include "device_internal.h"

struct kp_device_notify {
  struct Note {
    int kind;
    std::string path;
  };
  kp_guid class_guid;
  kp_device_notify_fn fn;
  void* context;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Note> queue;
  bool wake = false;
};

namespace {

std::mutex& subscribers_lock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::vector<kp_device_notify*>& subscribers() {
  static auto* list = new std::vector<kp_device_notify*>;
  return *list;
}

}  // namespace

KP_API kp_device_notify* kp_device_notify_register(const kp_guid* class_guid, kp_device_notify_fn fn,
                                                   void* context) {
  if (!class_guid || !fn) return nullptr;
  kp_device_internal::host();  // the host announces only once it is loaded
  auto* notify = new (std::nothrow) kp_device_notify;
  if (!notify) return nullptr;
  notify->class_guid = *class_guid;
  notify->fn = fn;
  notify->context = context;
  std::lock_guard<std::mutex> guard(subscribers_lock());
  try {
    subscribers().push_back(notify);
  } catch (...) {
    delete notify;
    return nullptr;
  }
  return notify;
}

KP_API void kp_device_notify_unregister(kp_device_notify* notify) {
  if (!notify) return;
  {
    std::lock_guard<std::mutex> guard(subscribers_lock());
    auto& list = subscribers();
    list.erase(std::remove(list.begin(), list.end(), notify), list.end());
  }
  delete notify;
}

KP_API void kp_device_notify_wake(kp_device_notify* notify) {
  if (!notify) return;
  std::lock_guard<std::mutex> guard(notify->lock);
  notify->wake = true;
  notify->changed.notify_all();
}

KP_API int kp_device_notify_dispatch(kp_device_notify* notify, uint32_t timeout_ms) {
  if (!notify) return -1;
  std::deque<kp_device_notify::Note> batch;
  bool woken;
  {
    std::unique_lock<std::mutex> lock(notify->lock);
    auto ready = [&] { return notify->wake || !notify->queue.empty(); };
    if (!ready()) {
      if (timeout_ms == 0) return 0;
      if (timeout_ms == KP_INFINITE) {
        notify->changed.wait(lock, ready);
      } else if (!notify->changed.wait_for(lock, kp_internal::real_wait(timeout_ms), ready)) {
        lock.unlock();
        kp_internal::on_timeout(timeout_ms);
        return 0;
      }
    }
    batch.swap(notify->queue);
    woken = notify->wake;
    notify->wake = false;
  }
  int handled = 0;
  for (auto& note : batch) {
    notify->fn(notify->context, note.kind, &notify->class_guid, note.path.data());
    ++handled;
  }
  return woken ? -1 : handled;
}

KP_API void kp_device_host_notify(int kind, const kp_guid* class_guid, const char* path) {
  if (!class_guid || !path || (kind != KP_DEVICE_ARRIVAL && kind != KP_DEVICE_REMOVAL)) return;
  std::lock_guard<std::mutex> guard(subscribers_lock());
  for (kp_device_notify* notify : subscribers()) {
    if (!kp_guid_equal(&notify->class_guid, class_guid)) continue;
    std::lock_guard<std::mutex> inner(notify->lock);
    try {
      notify->queue.push_back(kp_device_notify::Note{kind, path});
    } catch (...) {
      continue;  // out of memory: this subscriber misses the notification
    }
    notify->changed.notify_all();
  }
}
