// Threads, events and completion-port queues.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "clock_internal.h"
#include "kov/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

// Events share one lock; each waiter has its own condition variable, registered with every event it
// waits on, so a set wakes only the waiters of that event.
std::mutex& event_lock() {
  static std::mutex* lock = new std::mutex;  // outlives static destruction: events may be set during exit
  return *lock;
}

// Lives on the waiting thread's stack, so it must be off every event's list before the wait
// returns.
struct Waiter {
  std::condition_variable cv;
};

}  // namespace

// The flag and the waiter list are guarded by event_lock. A manual event stays set until it is
// reset; otherwise one successful wait clears it.
struct kp_event {
  bool manual;
  bool set;
  std::vector<Waiter*> waiters;
};

KP_API kp_event* kp_event_create(int manual_reset, int initially_set) {
  return new (std::nothrow) kp_event{manual_reset != 0, initially_set != 0, {}};
}

KP_API void kp_event_destroy(kp_event* event) { delete event; }

KP_API void kp_event_set(kp_event* event) {
  if (!event) return;
  std::lock_guard<std::mutex> guard(event_lock());
  event->set = true;
  // All waiters wake, but for an event that is not manual the first to get the lock takes the
  // signal and the others wait again.
  for (Waiter* w : event->waiters) w->cv.notify_one();
}

KP_API void kp_event_reset(kp_event* event) {
  if (!event) return;
  std::lock_guard<std::mutex> guard(event_lock());
  event->set = false;
}

KP_API int kp_event_is_set(kp_event* event) {
  if (!event) return 0;
  std::lock_guard<std::mutex> guard(event_lock());
  return event->set ? 1 : 0;
}

// Returns the index of the lowest set event and consumes only that one. With events 1 and 2 set
// out of three, it returns 1 and leaves event 2 set. Null entries are skipped.
KP_API int kp_event_wait_any(kp_event* const* events, int count, uint32_t timeout_ms) {
  if (!events || count <= 0) return KP_WAIT_TIMEOUT;
  std::unique_lock<std::mutex> lock(event_lock());
  auto take = [&]() -> int {
    for (int i = 0; i < count; ++i) {
      kp_event* e = events[i];
      if (e && e->set) {
        if (!e->manual) e->set = false;
        return i;
      }
    }
    return -1;
  };
  int index = take();
  if (index >= 0) return index;
  if (timeout_ms == 0) return KP_WAIT_TIMEOUT;
  // The lock has been held since the failed take, so no set can slip in before the waiter is
  // registered.
  Waiter waiter;
  for (int i = 0; i < count; ++i)
    if (events[i]) events[i]->waiters.push_back(&waiter);
  const bool infinite = timeout_ms == KP_INFINITE;
  // Fixed once, so that wakeups which find nothing to take do not lengthen the wait. An infinite
  // wait never uses it.
  const Clock::time_point deadline = Clock::now() + kp_internal::real_wait(infinite ? 0 : timeout_ms);
  bool timed_out = false;
  while ((index = take()) < 0) {
    if (infinite) {
      waiter.cv.wait(lock);
    } else if (waiter.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      // An event may have been set between the timeout and getting the lock back, so one last look
      // decides.
      index = take();
      timed_out = index < 0;
      break;
    }
  }
  for (int i = 0; i < count; ++i) {
    if (!events[i]) continue;
    auto& list = events[i]->waiters;
    // Removes every entry of this waiter, which also covers an event passed twice in the array.
    list.erase(std::remove(list.begin(), list.end(), &waiter), list.end());
  }
  // on_timeout runs without the lock, so it does not hold up other users of events.
  lock.unlock();
  if (timed_out) {
    kp_internal::on_timeout(timeout_ms);
    return KP_WAIT_TIMEOUT;
  }
  return index;
}

KP_API int kp_event_wait(kp_event* event, uint32_t timeout_ms) {
  // The only index is 0, so 0 means that the event was set.
  return kp_event_wait_any(&event, 1, timeout_ms);
}

// ---- Threads ----

namespace {

// Shared by the handle and the running thread; whichever lets go last frees it and the done event
// with it.
struct ThreadState {
  kp_thread_fn fn;
  void* arg;
  char name[16];
  kp_event* done;
  ~ThreadState() { kp_event_destroy(done); }
};

// Copies at most 15 characters and the terminator: the system's limit for thread names.
void copy_name(char (&out)[16], const char* name) {
  size_t n = name ? strnlen(name, sizeof out - 1) : 0;
  memcpy(out, name ? name : "", n);
  out[n] = '\0';
}

void name_thread(const char* name) {
  if (!name || !*name) return;
  char cut[16];
  // pthread_setname_np refuses a longer name instead of cutting it.
  copy_name(cut, name);
  pthread_setname_np(pthread_self(), cut);
}

}  // namespace

struct kp_thread {
  std::thread thread;
  std::shared_ptr<ThreadState> state;
  bool joined = false;
};

KP_API kp_thread* kp_thread_start(kp_thread_fn fn, void* arg, const char* name) {
  if (!fn) return nullptr;
  try {
    auto state = std::make_shared<ThreadState>();
    state->fn = fn;
    state->arg = arg;
    copy_name(state->name, name);
    // Manual, so the end of the thread stays visible to a join that comes late or is repeated
    // after a timeout.
    state->done = kp_event_create(1, 0);
    if (!state->done) return nullptr;
    auto* t = new kp_thread;
    t->state = state;
    // The lambda holds its own reference to the state, so the thread can run on after
    // kp_thread_close has deleted the handle.
    t->thread = std::thread([state]() {
      name_thread(state->name);
      state->fn(state->arg);
      kp_event_set(state->done);
    });
    return t;
  } catch (...) {
    return nullptr;
  }
}

KP_API int kp_thread_join(kp_thread* thread, uint32_t timeout_ms) {
  if (!thread) return 0;
  if (thread->joined) return 1;
  // A thread waiting for its own end would never see it.
  if (thread->thread.get_id() == std::this_thread::get_id()) return 0;
  // std::thread has no join with a timeout, so the wait is on the done event; the join that
  // follows only has to wait for the last steps of the thread.
  if (kp_event_wait(thread->state->done, timeout_ms) != 0) return 0;
  thread->thread.join();
  thread->joined = true;
  return 1;
}

KP_API void kp_thread_close(kp_thread* thread) {
  if (!thread) return;
  // Destroying a std::thread that is still joinable ends the process, so a running thread is
  // detached first.
  if (!thread->joined && thread->thread.joinable()) thread->thread.detach();
  delete thread;
}

KP_API void kp_thread_set_name(const char* name) { name_thread(name); }

KP_API uint64_t kp_thread_id(void) { return static_cast<uint64_t>(syscall(SYS_gettid)); }

// ---- Completion ports ----

namespace {
struct Packet {
  uintptr_t key;
  uint32_t bytes;
  void* pointer;
};
}  // namespace

// The lock guards the queue and the closed flag. Closing is final: nothing sets the flag back.
struct kp_port {
  std::mutex lock;
  std::condition_variable cv;
  std::deque<Packet> queue;
  bool closed = false;
  std::atomic<size_t> queued{0};  // queue.size(), for a spinning waiter that looks without the lock
};

KP_API kp_port* kp_port_create(void) { return new (std::nothrow) kp_port; }

namespace {

// Returns 1 when the packet is queued, 0 when the port is null or closed or memory runs out.
// Without wake the packet is queued but no sleeping waiter is told.
int port_post(kp_port* port, uintptr_t key, uint32_t bytes, void* pointer, bool wake) {
  if (!port) return 0;
  std::lock_guard<std::mutex> guard(port->lock);
  if (port->closed) return 0;
  try {
    port->queue.push_back(Packet{key, bytes, pointer});
  } catch (...) {
    return 0;
  }
  // Updated after the push, under the lock; a spinning waiter that sees it still takes the packet
  // through the lock.
  port->queued.store(port->queue.size(), std::memory_order_release);
  if (wake) port->cv.notify_one();
  return 1;
}

}  // namespace

KP_API int kp_port_post(kp_port* port, uintptr_t key, uint32_t bytes, void* pointer) {
  return port_post(port, key, bytes, pointer, true);
}

// Lets a caller queue several packets and then wake the waiters once with kp_port_wake.
KP_API int kp_port_post_quiet(kp_port* port, uintptr_t key, uint32_t bytes, void* pointer) {
  return port_post(port, key, bytes, pointer, false);
}

KP_API void kp_port_wake(kp_port* port) {
  if (!port) return;
  std::lock_guard<std::mutex> guard(port->lock);
  // Quiet posts may have left several packets for several waiters.
  if (!port->queue.empty()) port->cv.notify_all();
}

// Returns 1 with a packet, 0 when the time is up, and -1 for a null or closed port. The outputs
// are written only with a packet, and each may be null.
KP_API int kp_port_get(kp_port* port, uint32_t timeout_ms, uintptr_t* key, uint32_t* bytes, void** pointer) {
  if (!port) return -1;
  std::unique_lock<std::mutex> lock(port->lock);
  auto ready = [&] { return port->closed || !port->queue.empty(); };
  if (!ready()) {
    if (timeout_ms == 0) return 0;
    if (timeout_ms == KP_INFINITE) {
      port->cv.wait(lock, ready);
    } else if (!port->cv.wait_for(lock, kp_internal::real_wait(timeout_ms), ready)) {
      lock.unlock();
      kp_internal::on_timeout(timeout_ms);
      return 0;
    }
  }
  if (port->closed) return -1;
  Packet p = port->queue.front();
  port->queue.pop_front();
  // Relaxed is enough: the count is only a hint, and the queue itself is checked under the lock.
  port->queued.store(port->queue.size(), std::memory_order_relaxed);
  if (key) *key = p.key;
  if (bytes) *bytes = p.bytes;
  if (pointer) *pointer = p.pointer;
  return 1;
}

// Polls the queue for up to spin_us of real time (the test clock does not shorten it), pausing between
// looks and yielding the processor now and then; answers when a packet is there or the time is up.
static void port_spin(kp_port* port, uint32_t spin_us) {
  const Clock::time_point until = Clock::now() + std::chrono::microseconds(spin_us);
  for (unsigned i = 1;; ++i) {
    if (port->queued.load(std::memory_order_acquire) != 0) return;
    // Reading the clock costs more than a look at the count, so it happens on every 64th look;
    // even a spin of 1 microsecond may look 64 times.
    if (i % 64 == 0) {
      if (Clock::now() >= until) return;
      // On a machine with more runnable threads than processors the thread that would post may be
      // waiting for this very processor: let it run.
      std::this_thread::yield();
    } else {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
}

KP_API int kp_port_get_spin(kp_port* port, uint32_t spin_us, uint32_t timeout_ms, uintptr_t* key, uint32_t* bytes,
                            void** pointer) {
  if (!port) return -1;
  // A timeout of 0 asks for a single look, so it skips the spin. Otherwise the spin comes on top
  // of the timeout, which starts only afterwards.
  if (spin_us && timeout_ms != 0) port_spin(port, spin_us);
  return kp_port_get(port, timeout_ms, key, bytes, pointer);
}

KP_API void kp_port_close(kp_port* port) {
  if (!port) return;
  std::lock_guard<std::mutex> guard(port->lock);
  port->closed = true;
  // Packets still queued are dropped without reaching a waiter; whatever their pointers refer to
  // stays with the poster.
  port->queue.clear();
  port->queued.store(0, std::memory_order_relaxed);
  // Every sleeping waiter has to wake to return -1, not just one.
  port->cv.notify_all();
}

KP_API void kp_port_destroy(kp_port* port) {
  if (!port) return;
  // Wakes the waiters but does not wait for them to leave, so no thread may still be using the
  // port when it is destroyed.
  kp_port_close(port);
  delete port;
}
