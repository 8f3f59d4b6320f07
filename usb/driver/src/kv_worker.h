// The driver's worker thread: a thread with a completion port of its own that runs posted functions
// one after another. Each queued channel has one as its read pump.
#pragma once

#include <stdint.h>

#include <atomic>

#include "kov/platform.h"

namespace kov {

enum : uint32_t {
  KV_THREAD_STARTED = 0x1,
  KV_THREAD_IDLE = 0x2,
  KV_THREAD_BUSY = 0x4,
  KV_THREAD_STOP = 0x8,
  KV_THREAD_ENDED = 0x10,
};

using kv_thread_fn = void (*)(void* argument);

struct kv_thread {
  std::atomic<uint32_t> flags;
  kp_thread* thread;
  kp_port* port;
  std::atomic<uint64_t> thread_id;
  std::atomic<uintptr_t> argument;  // the one word the next posted function receives
};
// The argument and the posted keys (the functions) are addresses.
static_assert(sizeof(kv_thread::argument) == sizeof(void*), "the worker's argument is pointer-sized");
static_assert(sizeof(uintptr_t) == sizeof(kv_thread_fn), "a posted key holds a function address");

// Null on failure (each failure is logged through kv_log).
kv_thread* kv_thread_create();
// Stores argument, then posts fn. The owner posts a second function only after the first has started.
// 1 when posted.
int kv_thread_execute(kv_thread* thread, kv_thread_fn fn, void* argument);
// Asks the thread to end and waits up to 1,000 ms. 1 when the thread ended and the record was released;
// 0 when it was left (still running, or the stop could not be posted). The owner drops its reference
// either way.
int kv_thread_destroy(kv_thread* thread);

}  // namespace kov
