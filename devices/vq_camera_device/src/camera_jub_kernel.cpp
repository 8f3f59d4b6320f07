// The command watchdog: the module's own reply time-outs (100 and 200 ms) against a driver whose
// direct reads wait up to 30 seconds. A command registers its device and deadline; once the deadline
// has passed the watchdog aborts the device's COMM read (DEV_IOCTL_IO_ABORT), retrying every few
// milliseconds until the read has begun and is reached, and the command then reports a failure.
#include <mutex>

#include "camera_jub.h"
#include "kov/platform.h"

namespace kov::vq {
namespace {

constexpr int kTickets = 32;
constexpr uint32_t kRetryMs = 2;

struct Watch {
  bool used;
  bool fired;
  kv_device* device;
  uint64_t deadline;
};

std::mutex g_lock;  // the watches; held while an abort runs, so unwatch waits for it
Watch g_watches[kTickets];
kp_event* g_wake = nullptr;
kp_thread* g_thread = nullptr;
bool g_quit = false;

void watchdog_loop(void*) {
  for (;;) {
    uint64_t next = UINT64_MAX;
    {
      std::lock_guard<std::mutex> guard(g_lock);
      if (g_quit) return;
      const uint64_t now = kp_steady_ms();
      for (Watch& w : g_watches) {
        if (!w.used || w.fired) continue;
        if (now >= w.deadline) {
          if (g_driver_bound.load() && g_drv.ioctl(w.device, DEV_CHANNEL_COMM, DEV_IOCTL_IO_ABORT, nullptr, 0,
                                                   nullptr, 0) == 1)
            w.fired = true;
          else
            w.deadline = now + kRetryMs;  // the read has not begun yet
        }
        if (!w.fired && w.deadline < next) next = w.deadline;
      }
    }
    const uint64_t now = kp_steady_ms();
    const uint32_t wait = next == UINT64_MAX ? KP_INFINITE : next > now ? static_cast<uint32_t>(next - now) : 0;
    kp_event_wait(g_wake, wait);
  }
}

}  // namespace

int watchdog_watch(kv_device* device, uint32_t timeout_ms) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_thread) {
    if (!g_wake) g_wake = kp_event_create(0, 0);
    g_quit = false;
    if (g_wake) g_thread = kp_thread_start(watchdog_loop, nullptr, "VQ_WATCHDOG");
    if (!g_thread) return -1;
  }
  for (int i = 0; i < kTickets; ++i) {
    if (g_watches[i].used) continue;
    g_watches[i] = Watch{true, false, device, kp_steady_ms() + timeout_ms};
    kp_event_set(g_wake);
    return i;
  }
  return -1;  // more commands at once than tickets: this one keeps the driver's own bound
}

bool watchdog_unwatch(int ticket) {
  if (ticket < 0 || ticket >= kTickets) return false;
  std::lock_guard<std::mutex> guard(g_lock);
  const bool fired = g_watches[ticket].fired;
  g_watches[ticket] = Watch{};
  return fired;
}

void watchdog_shutdown() {
  kp_thread* thread;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    thread = g_thread;
    g_thread = nullptr;
    g_quit = true;
    if (g_wake) kp_event_set(g_wake);
  }
  if (thread) {
    kp_thread_join(thread, KP_INFINITE);
    kp_thread_close(thread);
  }
}

}  // namespace kov::vq
