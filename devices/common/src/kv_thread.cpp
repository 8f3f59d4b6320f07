// The device modules' worker thread.
#include "kov/devices/kv_thread.h"

#include <string.h>

#include <new>

#include "kov/devices/page_buffer.h"
#include "kov/port_worker.h"

namespace kov::devices {
namespace {

// Runs jobs on one worker thread by posting them to a completion port that the thread serves. The
// job's function pointer is the packet key, while its argument waits in the record's single
// job_argument slot, so kv_thread_execute stores the argument before it posts. Key 0 is left to
// kv_thread_destroy, which posts it, joins the thread and then frees the record. Both calls read
// the flags word, shared with the worker loop, to learn whether the worker is already dead.
std::atomic<kv_thread_log_fn> g_log{nullptr};

void log_line(const char* function, int line, const char* text) {
  if (kv_thread_log_fn log = g_log.load()) log(function, line, text);
}

void worker_loop(void* arg) {
  auto* t = static_cast<kv_thread*>(arg);
  t->thread_id.store(kp_thread_id());
  kv_thread_set_name(kp_thread_id(), t->name);
  port_worker_run(t->port, t->flags, {KV_THREAD_STARTED, KV_THREAD_IDLE, KV_THREAD_BUSY, KV_THREAD_DEAD},
                  [](void* owner) { return static_cast<kv_thread*>(owner)->job_argument.load(); }, t);
}

// Callers join the thread first, because the worker uses the record until it returns. The pages go
// last, since the port and thread handles are read from them.
void release(kv_thread* t) {
  kp_port_destroy(t->port);
  kp_thread_close(t->thread);
  t->~kv_thread();
  page_buffer_release(t);
}

}  // namespace

void kv_thread_set_log(kv_thread_log_fn log) { g_log.store(log); }

kv_thread* kv_thread_create(const char* name) {
  void* memory = page_buffer_take(sizeof(kv_thread));
  if (!memory) return nullptr;
  auto* t = new (memory) kv_thread{};
  if (name) {
    strncpy(t->name, name, kThreadNameSize - 1);
    t->name[kThreadNameSize - 1] = '\0';
  }
  t->port = kp_port_create();
  // Started last: worker_loop reads the port and the name at once, so both must be in place.
  if (t->port) t->thread = kp_thread_start(worker_loop, t, t->name);
  if (!t->port || !t->thread) {
    if (t->port) kp_port_destroy(t->port);
    t->~kv_thread();
    page_buffer_release(memory);
    return nullptr;
  }
  return t;
}

int kv_thread_execute(kv_thread* t, kv_thread_job job, void* argument) {
  if (!t) {
    log_line("kv_thread_execute", __LINE__, "[camera_jub.dll] - kv_thread_execute() - ***ERROR*** t == 0\n");
    return 0;
  }
  if (t->flags.load() & KV_THREAD_DEAD) {
    log_line("kv_thread_execute", __LINE__,
             "[camera_jub.dll] - kv_thread_execute() - ***ERROR*** t->flags == DEAD\n");
    return 0;
  }
  t->job_argument.store(argument);
  // A null job would end the worker; only kv_thread_destroy posts one.
  if (!job || !kp_port_post(t->port, reinterpret_cast<uintptr_t>(job), 0, nullptr)) {
    log_line("kv_thread_execute", __LINE__, "[camera_jub.dll] - kv_thread_execute() - ***ERROR*** PostIO failed\n");
    return 0;
  }
  return 1;
}

int kv_thread_destroy(kv_thread* t, uint32_t timeout_ms) {
  if (!t) return 0;
  if (t->flags.load() & KV_THREAD_DEAD) {
    kp_thread_join(t->thread, KP_INFINITE);  // it has left its loop; only its return is left
    release(t);
    return 1;
  }
  if (!kp_port_post(t->port, 0, 0, nullptr)) return 0;
  if (!kp_thread_join(t->thread, timeout_ms)) return 0;
  release(t);
  return 1;
}

void kv_thread_set_name(uint64_t thread_id, const char* name) {
  if (name && *name && thread_id == kp_thread_id()) kp_thread_set_name(name);
}

}  // namespace kov::devices
