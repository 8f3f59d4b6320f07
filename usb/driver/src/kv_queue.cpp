// kv_queue: ring and completion-port queues of nonzero words.
//
// The ring keeps its slot positions (head, tail) modulo its capacity and takes fullness from the
// difference of its two counters, so neither depends on where the 32-bit counters wrap.
#include "kov/kv_queue.h"

#include <new>

namespace kov {
namespace {

// Offers two kinds of queue behind the same function pointers, which kv_queue_create sets by type:
// a fixed ring guarded by a spin lock, and a completion port that carries each word as its key.
// Taking answers 0 when nothing was obtained, so a stored 0 looks like an empty queue. The quiet
// put and the spinning take address the port directly and fall back to the ordinary calls for a
// ring. Both kinds count words in and out, but only the ring decides by those counts.
constexpr uint32_t kRingSleepMs = 25;

void ring_lock(kv_queue* q) {
  // A failed exchange writes the value it found into expected. Without the reset to 0, the next
  // try would swap 1 for 1 and enter a lock another thread holds.
  uint32_t expected = 0;
  // Held only across a few stores: spin without pausing.
  while (!q->lock.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
    expected = 0;
}

void ring_unlock(kv_queue* q) { q->lock.store(0, std::memory_order_release); }

int ring_enqueue(kv_queue* q, uintptr_t word) {
  ring_lock(q);
  const uint32_t added = q->added.load(std::memory_order_relaxed);
  const uint32_t removed = q->removed.load(std::memory_order_relaxed);
  // The unsigned difference survives a wrap: added 2 and removed 4294967294 still give 4 words
  // held.
  if (added - removed >= q->capacity) {  // full (also a ring of no slots)
    ring_unlock(q);
    return 0;
  }
  q->slots[q->tail] = word;
  q->tail = q->tail + 1 == q->capacity ? 0 : q->tail + 1;
  q->added.store(added + 1, std::memory_order_relaxed);
  ring_unlock(q);
  return 1;
}

// Takes the oldest word; false when the ring is empty.
bool ring_take(kv_queue* q, uintptr_t* word) {
  ring_lock(q);
  const uint32_t added = q->added.load(std::memory_order_relaxed);
  const uint32_t removed = q->removed.load(std::memory_order_relaxed);
  if (added == removed) {
    ring_unlock(q);
    return false;
  }
  *word = q->slots[q->head];
  q->head = q->head + 1 == q->capacity ? 0 : q->head + 1;
  q->removed.store(removed + 1, std::memory_order_relaxed);
  ring_unlock(q);
  return true;
}

uintptr_t ring_dequeue(kv_queue* q) {
  uintptr_t word = 0;
  ring_take(q, &word);
  return word;
}

uintptr_t ring_dequeue_timeout(kv_queue* q, uint32_t timeout_ms) {
  uint32_t waited = 0;
  for (;;) {
    uintptr_t word = 0;
    if (ring_take(q, &word)) {
      if (word != 0) return word;
      continue;  // a stored 0 is consumed; the wait goes on without starting afresh
    }
    kp_sleep_ms(kRingSleepMs);
    // Time is counted in whole sleeps: a 60 ms timeout ends after the third (75 ms), and 0 ms
    // still sleeps once on an empty ring.
    waited += kRingSleepMs;
    if (waited >= timeout_ms) return 0;
  }
}

int port_enqueue(kv_queue* q, uintptr_t word) {
  if (!kp_port_post(q->port, word, 0, nullptr)) return 0;
  // Counted after the post, so a fast taker may raise removed before added catches up.
  q->added.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

uintptr_t port_dequeue_timeout(kv_queue* q, uint32_t timeout_ms) {
  uintptr_t key = 0;
  if (kp_port_get(q->port, timeout_ms, &key, nullptr, nullptr) != 1) return 0;
  q->removed.fetch_add(1, std::memory_order_relaxed);
  return key;
}

uintptr_t port_dequeue(kv_queue* q) { return port_dequeue_timeout(q, 0); }

}  // namespace

kv_queue* kv_queue_create(uint32_t capacity, int32_t type) {
  const bool port = type == KV_QUEUE_PORT;
  // The ring's slots lie in the same block behind the record, so one free releases both.
  const size_t size = sizeof(kv_queue) + (port ? 0 : static_cast<size_t>(capacity) * sizeof(uintptr_t));
  void* memory = kp_pages_alloc(size);
  if (!memory) return nullptr;
  auto* q = new (memory) kv_queue{};
  q->removed.store(0);
  q->added.store(0);
  q->lock.store(0);
  if (port) {
    q->type = KV_QUEUE_PORT;
    q->port = kp_port_create();
    if (!q->port) {
      kp_stdout_write("**ERROR***: kv_queue_create() - CreateIoCompletionPort() failed\n");
      // The record was built in place on pages, so its destructor is called by hand before they go
      // back.
      q->~kv_queue();
      kp_pages_free(memory);
      return nullptr;
    }
    q->enqueue = port_enqueue;
    q->dequeue = port_dequeue;
    q->dequeue_timeout = port_dequeue_timeout;
  } else {
    q->type = KV_QUEUE_RING;
    q->capacity = capacity;
    q->enqueue = ring_enqueue;
    q->dequeue = ring_dequeue;
    q->dequeue_timeout = ring_dequeue_timeout;
  }
  return q;
}

// Closes the port but keeps the record, so kv_queue_destroy must still follow. A ring has no port
// and is left as it is.
void kv_queue_close(kv_queue* queue) {
  if (queue && queue->port) kp_port_close(queue->port);
}

// Lets a run of puts share one kv_queue_wake. Ring waiters poll, so there the ordinary enqueue
// serves.
int kv_queue_put_quiet(kv_queue* queue, uintptr_t word) {
  if (!queue) return 0;
  if (queue->type != KV_QUEUE_PORT) return queue->enqueue(queue, word);
  if (!kp_port_post_quiet(queue->port, word, 0, nullptr)) return 0;
  queue->added.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

void kv_queue_wake(kv_queue* queue) {
  if (queue && queue->type == KV_QUEUE_PORT) kp_port_wake(queue->port);
}

// spin_us matters only for a port; a ring ignores it.
uintptr_t kv_queue_take_spin(kv_queue* queue, uint32_t spin_us, uint32_t timeout_ms) {
  if (!queue) return 0;
  if (queue->type != KV_QUEUE_PORT) return queue->dequeue_timeout(queue, timeout_ms);
  uintptr_t key = 0;
  if (kp_port_get_spin(queue->port, spin_us, timeout_ms, &key, nullptr, nullptr) != 1) return 0;
  queue->removed.fetch_add(1, std::memory_order_relaxed);
  return key;
}

void kv_queue_destroy(kv_queue* queue) {
  if (!queue) return;
  if (queue->port) kp_port_destroy(queue->port);  // closes it as well
  queue->~kv_queue();
  kp_pages_free(queue);
}

}  // namespace kov
