// The driver's worker thread.
#include "kv_worker.h"

#include <new>

#include "kov/port_worker.h"
#include "kv_log.h"

namespace kov {
namespace {

// Runs functions on a thread that waits at its own completion port. kv_thread_execute stores the
// argument and posts the function's address as the key; the worker loop fetches the argument
// through the lambda below. kv_thread_destroy sets the stop flag, posts a key of 0 and waits at
// most this long. The record is released only after the thread has been joined.
constexpr uint32_t kDestroyWaitMs = 1000;

void thread_routine(void* arg) {
  auto* t = static_cast<kv_thread*>(arg);
  t->thread_id.store(kp_thread_id());
  port_worker_run(t->port, t->flags, {KV_THREAD_STARTED, KV_THREAD_IDLE, KV_THREAD_BUSY, KV_THREAD_ENDED},
                  [](void* owner) {
                    return reinterpret_cast<void*>(static_cast<kv_thread*>(owner)->argument.load());
                  },
                  t);
}

void release(kv_thread* t) {
  kp_port_destroy(t->port);
  kp_thread_close(t->thread);
  t->~kv_thread();
  kp_pages_free(t);
}

}  // namespace

kv_thread* kv_thread_create() {
  void* memory = kp_pages_alloc(sizeof(kv_thread));
  if (!memory) {
    KV_LOG("kv_driver_usb", "kv_thread_create", "***ERROR***: M_ALLOC() failed\n");
    return nullptr;
  }
  auto* t = new (memory) kv_thread{};
  t->port = kp_port_create();
  if (!t->port) {
    KV_LOG("kv_driver_usb", "kv_thread_create", "***ERROR***: CreateIoCompletionPort() failed\n");
    t->~kv_thread();
    kp_pages_free(memory);
    return nullptr;
  }
  // The pump threads carry no name (an empty name leaves the thread as the system names it).
  t->thread = kp_thread_start(thread_routine, t, nullptr);
  if (!t->thread) {
    KV_LOG("kv_driver_usb", "kv_thread_create", "***ERROR***: CreateThread() failed\n");
    kp_port_destroy(t->port);
    t->~kv_thread();
    kp_pages_free(memory);
    return nullptr;
  }
  return t;
}

int kv_thread_execute(kv_thread* thread, kv_thread_fn fn, void* argument) {
  // A null function is refused because its key would be 0, the one kv_thread_destroy posts.
  if (!thread || !fn) return 0;
  // Stored before the post, so the thread finds it when the key arrives.
  thread->argument.store(reinterpret_cast<uintptr_t>(argument));
  return kp_port_post(thread->port, reinterpret_cast<uintptr_t>(fn), 0, nullptr) ? 1 : 0;
}

int kv_thread_destroy(kv_thread* t) {
  if (!t) return 0;
  // Set before the post, so the thread woken by it already sees the flag.
  t->flags.fetch_or(KV_THREAD_STOP);
  if (t->flags.load() & KV_THREAD_ENDED) {
    kp_thread_join(t->thread, KP_INFINITE);  // it has left its loop; reap it
    release(t);
    return 1;
  }
  if (!kp_port_post(t->port, 0, 0, nullptr)) {
    KV_LOG("kv_driver_usb", "kv_thread_destroy", "***ERROR***: PostQueuedCompletionStatus() failedY\n");
    return 0;
  }
  if (!kp_thread_join(t->thread, kDestroyWaitMs)) {
    KV_LOG("kv_driver_usb", "kv_thread_destroy", "***ERROR***: WaitForSingleObject() failed\n");
    // The record stays allocated, because the thread may still be using its port and flags.
    return 0;
  }
  release(t);
  return 1;
}

}  // namespace kov
