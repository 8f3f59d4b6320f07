// The camera device modules' worker thread: a thread fed through a completion port of its own. A job
// is a function of one pointer; it travels as the key of a posted packet, its argument in the record
// (so a job waiting behind a running one runs with the argument of the latest kv_thread_execute). A
// null job ends the worker.
//
// Threads: kv_thread_execute may be called from any thread; kv_thread_destroy by the owner alone, never
// from the worker's own job. Owns: the record is the owner's from kv_thread_create until a
// kv_thread_destroy answers 1 (a destroy that answers 0 keeps it, for a later call).
#pragma once

#include <stdint.h>

#include <atomic>

#include "kov/platform.h"

namespace kov::devices {

enum : uint32_t {
  KV_THREAD_STARTED = 0x1,
  KV_THREAD_IDLE = 0x2,
  KV_THREAD_BUSY = 0x4,
  KV_THREAD_DEAD = 0x8,
};

using kv_thread_job = void (*)(void* argument);

inline constexpr size_t kThreadNameSize = 16;  // the system keeps 15 characters of a thread name

struct kv_thread {
  std::atomic<uint32_t> flags;
  kp_thread* thread;
  std::atomic<uint64_t> thread_id;
  kp_port* port;                       // no file attached: only posted jobs
  std::atomic<void*> job_argument;     // the argument of the job last given to kv_thread_execute
  char name[kThreadNameSize];
};

// Where the worker's error lines go (each module sends them to its own log); null: nowhere.
using kv_thread_log_fn = void (*)(const char* function, int line, const char* text);
void kv_thread_set_log(kv_thread_log_fn log);

// Null when the record, the port or the thread cannot be had. The worker names its thread `name`.
kv_thread* kv_thread_create(const char* name);
// 1 when the job was posted; 0 for a null or dead worker, or a post that failed (each logged).
int kv_thread_execute(kv_thread* worker, kv_thread_job job, void* argument);
// Asks the worker to end and waits up to timeout_ms for its thread (KP_INFINITE: without limit). 1 when
// it ended and the record was released; 0 for null, or when the thread is still running (the record is
// kept: call again once the job has returned).
int kv_thread_destroy(kv_thread* worker, uint32_t timeout_ms);

// Names the thread for debuggers and the system's thread list. The platform names the calling thread
// only: another thread's id leaves it as it is (the worker names itself as it starts).
void kv_thread_set_name(uint64_t thread_id, const char* name);

}  // namespace kov::devices
