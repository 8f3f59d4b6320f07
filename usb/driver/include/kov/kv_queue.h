// kv_queue: a queue of nonzero words (in practice addresses of transfer entries or frames), in two kinds.
//
//  - KV_QUEUE_RING: a fixed ring of `capacity` slots guarded by a spin lock; dequeue_timeout polls in
//    25 ms sleeps.
//  - KV_QUEUE_PORT: an unbounded FIFO carried by a platform completion port; a waiting reader wakes at
//    once.
//
// The word 0 means "no entry" everywhere. Callers never look at `type`: they call the three operations
// through the record, or through kv_queue_of<T>, which carries T* words without casts at the call sites.
// Queues are made by kv_queue_create and released by kv_queue_destroy (which, for a port queue, closes
// the port first, waking any waiter with 0). No operation allocates.
//
// Threads: the three operations may be called on one queue from any number of threads at once.
// kv_queue_close may overlap them; kv_queue_destroy may not (no thread may be inside an operation).
// Owns: the creator owns the record until it destroys it; a queue holds words, never what they point to
// (the entries and frames stay their owner's).
//
// The same code serves the USB driver's channels and the camera modules' frame queues, so it lives in a
// small static library (kov_usb_queue) that each of those libraries compiles in.
#pragma once

#include <stdint.h>

#include <atomic>

#include "kov/platform.h"

namespace kov {

enum : int32_t { KV_QUEUE_RING = 1, KV_QUEUE_PORT = 2 };

struct kv_queue;
using kv_enqueue_fn = int (*)(kv_queue* queue, uintptr_t word);
using kv_dequeue_fn = uintptr_t (*)(kv_queue* queue);
// timeout_ms: 0 polls once (a ring still sleeps 25 ms once), 0xFFFFFFFF (-1) waits without end.
using kv_dequeue_timeout_fn = uintptr_t (*)(kv_queue* queue, uint32_t timeout_ms);

struct kv_queue {
  int32_t type;
  uint32_t capacity;
  // Operations so far. They wrap at 2^32; only their difference (the words held) is used, which stays
  // right across the wrap. Ring slots follow head and tail below, never the counters.
  std::atomic<uint32_t> removed;
  std::atomic<uint32_t> added;
  kv_enqueue_fn enqueue;
  kv_dequeue_fn dequeue;
  kv_dequeue_timeout_fn dequeue_timeout;
  kp_port* port;
  std::atomic<uint32_t> lock;  // ring: 0 free, 1 held
  uint32_t head;               // ring, under the lock: slot of the oldest word, below capacity
  uint32_t tail;               // ring, under the lock: slot of the next word, below capacity
  uintptr_t slots[];           // ring storage, `capacity` words
};
// Every word a queue carries is an address: ring slots and port keys (uintptr_t) are pointer-sized.
static_assert(sizeof(uintptr_t) == sizeof(void*), "queue words hold addresses");
static_assert(sizeof(kv_queue::slots[0]) == sizeof(void*), "ring slots are pointer-sized");

// Type KV_QUEUE_PORT makes a completion-port queue (capacity ignored); any other type a ring.
// Null when the record or the port cannot be had.
kv_queue* kv_queue_create(uint32_t capacity, int32_t type);
// Closes the port of a port queue, then releases the record. Null is ignored. No other thread may still
// be inside an operation on the queue when the record is released; close it first with kv_queue_close
// to wake port waiters.
void kv_queue_destroy(kv_queue* queue);
// Port queue: closes the port, so every waiter (now and later) gets 0. Ring: nothing. Null is ignored.
void kv_queue_close(kv_queue* queue);
// Handing words over in runs. kv_queue_put_quiet adds a word as enqueue does, but a port queue's waiter
// is not woken for it (kp_port_post_quiet); kv_queue_wake wakes the waiters of what is queued. A ring
// polls and needs no wake: there the first is enqueue and the second does nothing. The producer wakes
// before it pauses, so that a waiter never sleeps on words it was not told of.
int kv_queue_put_quiet(kv_queue* queue, uintptr_t word);
void kv_queue_wake(kv_queue* queue);
// dequeue_timeout, where a port queue's waiter first looks for up to spin_us microseconds before it
// sleeps (kp_port_get_spin); a ring waits as dequeue_timeout does.
uintptr_t kv_queue_take_spin(kv_queue* queue, uint32_t spin_us, uint32_t timeout_ms);

// A queue of T* words: the record's operations, typed. A null queue (none made, or destroyed) holds
// nothing: take answers null and put refuses. A null T* put into a ring is a stored 0 (see
// dequeue_timeout); put answers false for a port queue that is closed. Copies share one record; the
// one that destroys it must be the last used.
template <typename T>
struct kv_queue_of {
  kv_queue* queue = nullptr;

  static kv_queue_of create(uint32_t capacity, int32_t type) { return kv_queue_of{kv_queue_create(capacity, type)}; }
  explicit operator bool() const { return queue != nullptr; }

  bool put(T* item) const { return queue && queue->enqueue(queue, reinterpret_cast<uintptr_t>(item)) == 1; }
  T* take() const { return queue ? reinterpret_cast<T*>(queue->dequeue(queue)) : nullptr; }
  // Waits up to timeout_ms (KP_INFINITE: without end) for a word.
  T* take(uint32_t timeout_ms) const {
    return queue ? reinterpret_cast<T*>(queue->dequeue_timeout(queue, timeout_ms)) : nullptr;
  }

  bool put_quiet(T* item) const { return queue && kv_queue_put_quiet(queue, reinterpret_cast<uintptr_t>(item)) == 1; }
  void wake() const { kv_queue_wake(queue); }
  T* take_spin(uint32_t spin_us, uint32_t timeout_ms) const {
    return queue ? reinterpret_cast<T*>(kv_queue_take_spin(queue, spin_us, timeout_ms)) : nullptr;
  }

  void close() const { kv_queue_close(queue); }
  void destroy() {
    kv_queue_destroy(queue);
    queue = nullptr;
  }
};

}  // namespace kov
