// The hot-plug monitor's exports and its process-wide state: the logger and the monitor object, each
// with a reference count under a mutex of its own.
#include <atomic>
#include <mutex>
#include <new>

#include "hotplug_log.h"
#include "kov/export.h"
#include "usb_hotplug_monitor_obj.h"

namespace kov {
namespace {

std::mutex logger_mutex;
int logger_count = 0;
std::atomic<ModuleLogger*> logger{nullptr};  // read by the monitor thread while it runs

std::mutex monitor_mutex;
int monitor_count = 0;
usb_hotplug_monitor_obj* monitor = nullptr;  // under monitor_mutex

}  // namespace

ModuleLogger* hotplug_logger() { return logger.load(std::memory_order_acquire); }

}  // namespace kov

using namespace kov;

// The exports are named "open" and "close", as their binders look them up. Inside the library they
// carry other names, so they never meet the C library's functions of the same names.
KOV_EXTERN_C KOV_EXPORT int hotplug_monitor_open(void) __asm__("open");
KOV_EXTERN_C KOV_EXPORT int hotplug_monitor_close(void) __asm__("close");
KOV_EXTERN_C KOV_EXPORT int hotplug_event_subscribe(int vid, int pid, HotplugCallback callback, void* context);

int hotplug_monitor_open(void) {
  {
    std::lock_guard<std::mutex> guard(logger_mutex);
    if (logger_count == 0 && !logger.load())
      logger.store(new (std::nothrow) ModuleLogger("USB_HOTPLUG_MONITOR", ""), std::memory_order_release);
    ++logger_count;
  }
  {
    std::lock_guard<std::mutex> guard(monitor_mutex);
    if (monitor_count == 0 && !monitor) monitor = new (std::nothrow) usb_hotplug_monitor_obj;
    ++monitor_count;
  }
  return 0;
}

int hotplug_monitor_close(void) {
  usb_hotplug_monitor_obj* ending = nullptr;
  {
    std::lock_guard<std::mutex> guard(monitor_mutex);
    if (monitor_count > 0 && --monitor_count == 0) {
      ending = monitor;
      monitor = nullptr;
    }
  }
  // Torn down outside the mutex: a callback still running on the monitor thread may subscribe (it is
  // refused) without blocking the join.
  delete ending;
  {
    std::lock_guard<std::mutex> guard(logger_mutex);
    if (logger_count > 0 && --logger_count == 0) {
      delete logger.exchange(nullptr);
    }
  }
  return 0;
}

int hotplug_event_subscribe(int vid, int pid, HotplugCallback callback, void* context) {
  usb_hotplug_callback_repository* repository = nullptr;
  uint64_t running = 0;
  {
    std::lock_guard<std::mutex> guard(monitor_mutex);
    if (!monitor) return 1;
    repository = &monitor->repository();
    running = repository->subscribe(vid, pid, callback, context);
  }
  // The earlier subscriber of the pair is being called on the monitor thread: return once that call
  // has returned, so the caller may release what its context points to. Waited outside the monitor
  // mutex, so that the callback may still call the exports; the repository outlives the wait (a
  // teardown meanwhile waits for it).
  if (running) repository->wait_call_ended(running);
  return 0;
}
