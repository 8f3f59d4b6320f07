// The driver's queues and worker thread, compiled in directly.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kov/kv_queue.h"
#include "kov/platform.h"
#include "kov_test/eventually.h"
#include "kv_worker.h"

using namespace kov;

namespace {

struct TestClock {
  TestClock() { kp_test_clock_enable(1); }
  ~TestClock() { kp_test_clock_enable(0); }
};

TEST(KvQueueRing, FullRingRefusesAndKeepsOrderAcrossTheWrap) {
  kv_queue* q = kv_queue_create(4, KV_QUEUE_RING);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->type, KV_QUEUE_RING);
  for (uintptr_t w = 1; w <= 4; ++w) EXPECT_EQ(q->enqueue(q, w), 1);
  EXPECT_EQ(q->enqueue(q, 5), 0);
  EXPECT_EQ(q->added.load(), 4u);
  EXPECT_EQ(q->dequeue(q), 1u);
  EXPECT_EQ(q->enqueue(q, 5), 1);
  // Several laps over the slots: first in, first out throughout.
  uintptr_t next_out = 2, next_in = 6;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(q->dequeue(q), next_out++);
    EXPECT_EQ(q->enqueue(q, next_in++), 1);
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(q->dequeue(q), next_out++);
  EXPECT_EQ(q->dequeue(q), 0u);
  EXPECT_EQ(q->added.load() - q->removed.load(), 0u);
  kv_queue_destroy(q);
}

TEST(KvQueueRing, CountersAcrossTheirWrapKeepEveryWordOnce) {
  // Capacities that do not divide 2^32: the slot positions must not follow the wrap of the counters.
  for (uint32_t capacity : {3u, 5u, 7u, 4u}) {
    SCOPED_TRACE(testing::Message() << "capacity " << capacity);
    kv_queue* q = kv_queue_create(capacity, KV_QUEUE_RING);
    ASSERT_NE(q, nullptr);
    // An empty ring after nearly 2^32 operations each way.
    q->added.store(UINT32_MAX - 2 * capacity);
    q->removed.store(UINT32_MAX - 2 * capacity);
    uintptr_t next_in = 1, next_out = 1;
    for (uint32_t c = 0; c < capacity; ++c) ASSERT_EQ(q->enqueue(q, next_in++), 1);
    EXPECT_EQ(q->enqueue(q, 999), 0);  // full
    for (uint32_t step = 0; step < 6 * capacity; ++step) {  // well past the wrap
      ASSERT_EQ(q->dequeue(q), next_out++) << step;
      ASSERT_EQ(q->enqueue(q, next_in++), 1) << step;
      ASSERT_EQ(q->enqueue(q, 999), 0) << step;
    }
    for (uint32_t c = 0; c < capacity; ++c) ASSERT_EQ(q->dequeue(q), next_out++);
    EXPECT_EQ(q->dequeue(q), 0u);
    EXPECT_EQ(q->added.load() - q->removed.load(), 0u);
    kv_queue_destroy(q);
  }
}

TEST(KvQueueOf, TypedWordsAndAQueueOfNone) {
  struct Frame {
    int number;
  } frames[3] = {{1}, {2}, {3}};
  for (int32_t type : {KV_QUEUE_RING, KV_QUEUE_PORT}) {
    auto q = kv_queue_of<Frame>::create(2, type);
    ASSERT_TRUE(q);
    EXPECT_TRUE(q.put(&frames[0]));
    EXPECT_TRUE(q.put(&frames[1]));
    EXPECT_EQ(q.put(&frames[2]), type == KV_QUEUE_PORT);  // a ring of two is full
    EXPECT_EQ(q.take(), &frames[0]);
    EXPECT_EQ(q.take(KP_INFINITE), &frames[1]);
    q.destroy();
    EXPECT_FALSE(q);
  }
  // No queue (a channel without transfers): nothing to take, every put refused.
  kv_queue_of<Frame> none;
  EXPECT_EQ(none.take(), nullptr);
  EXPECT_EQ(none.take(100), nullptr);
  EXPECT_FALSE(none.put(&frames[0]));
  none.close();
  none.destroy();
}

TEST(KvQueueRing, ARingOfNoSlotsHoldsNothing) {
  kv_queue* q = kv_queue_create(0, KV_QUEUE_RING);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->enqueue(q, 7), 0);
  EXPECT_EQ(q->dequeue(q), 0u);
  kv_queue_destroy(q);
}

TEST(KvQueueRing, DequeueTimeoutSleepsInQuarterTenthSteps) {
  kv_queue* q = kv_queue_create(2, KV_QUEUE_RING);
  ASSERT_NE(q, nullptr);
  TestClock clock;
  struct Case {
    uint32_t timeout;
    uint64_t slept;
  } cases[] = {{100, 100}, {0, 25}, {30, 50}};
  for (const Case& c : cases) {
    const uint64_t start = kp_steady_ms();
    EXPECT_EQ(q->dequeue_timeout(q, c.timeout), 0u);
    EXPECT_EQ(kp_steady_ms() - start, c.slept) << "timeout " << c.timeout;
  }
  // A stored zero is consumed and the wait goes on to the next word.
  ASSERT_EQ(q->enqueue(q, 0), 1);
  ASSERT_EQ(q->enqueue(q, 9), 1);
  EXPECT_EQ(q->dequeue_timeout(q, 100), 9u);
  kv_queue_destroy(q);
}

TEST(KvQueuePort, EmptyPortAnswersZeroAtOnceOrAfterItsTimeout) {
  kv_queue* q = kv_queue_create(123, KV_QUEUE_PORT);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->type, KV_QUEUE_PORT);
  EXPECT_EQ(q->dequeue(q), 0u);
  {
    TestClock clock;
    const uint64_t start = kp_steady_ms();
    EXPECT_EQ(q->dequeue_timeout(q, 100), 0u);
    EXPECT_GE(kp_steady_ms() - start, 100u);
  }
  for (uintptr_t w = 1; w <= 1000; ++w) ASSERT_EQ(q->enqueue(q, w), 1);  // unbounded
  for (uintptr_t w = 1; w <= 1000; ++w) ASSERT_EQ(q->dequeue(q), w);
  EXPECT_EQ(q->added.load(), 1000u);
  EXPECT_EQ(q->removed.load(), 1000u);
  kv_queue_destroy(q);
}

TEST(KvQueuePort, AWaitingReaderWakesForAWordOrAClose) {
  kv_queue* q = kv_queue_create(0, KV_QUEUE_PORT);
  ASSERT_NE(q, nullptr);
  std::atomic<uintptr_t> got{1};
  std::thread reader([&] { got = q->dequeue_timeout(q, KP_INFINITE); });
  ASSERT_EQ(q->enqueue(q, 42), 1);
  reader.join();
  EXPECT_EQ(got.load(), 42u);

  std::thread waiter([&] { got = q->dequeue_timeout(q, KP_INFINITE); });
  kv_queue_close(q);
  waiter.join();
  EXPECT_EQ(got.load(), 0u);
  EXPECT_EQ(q->enqueue(q, 1), 0);  // closed
  kv_queue_destroy(q);
}

// Words handed over in runs: quiet words count as added and come out in order; a reader asleep on the
// port is released by the wake; on a ring the quiet put is a plain enqueue and a spinning take waits
// as dequeue_timeout does.
TEST(KvQueue, QuietPutsWakesAndSpinningTakes) {
  kv_queue_of<int> port = kv_queue_of<int>::create(0, KV_QUEUE_PORT);
  ASSERT_TRUE(port);
  int words[4] = {};
  std::atomic<int*> got{nullptr};
  std::thread reader([&] { got = port.take_spin(100, KP_INFINITE); });
  kp_sleep_ms(20);
  ASSERT_TRUE(port.put_quiet(&words[0]));
  ASSERT_TRUE(port.put_quiet(&words[1]));
  port.wake();
  reader.join();
  EXPECT_EQ(got.load(), &words[0]);
  EXPECT_EQ(port.take(), &words[1]);
  EXPECT_EQ(port.queue->added.load(), 2u);
  EXPECT_EQ(port.queue->removed.load(), 2u);
  EXPECT_EQ(port.take_spin(100, 0), nullptr);  // timeout 0: a poll
  port.close();
  EXPECT_FALSE(port.put_quiet(&words[2]));
  port.destroy();
  EXPECT_FALSE(port.put_quiet(&words[2]));  // a queue of none
  EXPECT_EQ(port.take_spin(100, 100), nullptr);

  kv_queue_of<int> ring = kv_queue_of<int>::create(2, KV_QUEUE_RING);
  ASSERT_TRUE(ring);
  EXPECT_TRUE(ring.put_quiet(&words[2]));
  EXPECT_TRUE(ring.put_quiet(&words[3]));
  EXPECT_FALSE(ring.put_quiet(&words[0]));  // full
  ring.wake();
  EXPECT_EQ(ring.take_spin(100, 100), &words[2]);
  EXPECT_EQ(ring.take_spin(100, 100), &words[3]);
  {
    TestClock clock;
    const uint64_t start = kp_steady_ms();
    EXPECT_EQ(ring.take_spin(100, 50), nullptr);
    EXPECT_GE(kp_steady_ms() - start, 50u);
  }
  ring.destroy();
}

TEST(KvQueueRing, ConcurrentProducersAndConsumersLoseNothing) {
  kv_queue* q = kv_queue_create(16, KV_QUEUE_RING);
  ASSERT_NE(q, nullptr);
  constexpr int kPerProducer = 5000;
  std::atomic<uint64_t> sum{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 2; ++p)
    threads.emplace_back([&, p] {
      for (int i = 1; i <= kPerProducer; ++i)
        while (!q->enqueue(q, static_cast<uintptr_t>(p * kPerProducer + i))) std::this_thread::yield();
    });
  for (int c = 0; c < 2; ++c)
    threads.emplace_back([&] {
      while (taken.load() < 2 * kPerProducer) {
        if (uintptr_t w = q->dequeue(q)) {
          sum += w;
          ++taken;
        } else {
          std::this_thread::yield();
        }
      }
    });
  for (auto& t : threads) t.join();
  const uint64_t n = 2 * kPerProducer;
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
  kv_queue_destroy(q);
}

// ---- Worker thread ----

struct Job {
  std::atomic<int> runs{0};
  kp_event* done = kp_event_create(0, 0);
  ~Job() { kp_event_destroy(done); }
};

void count_job(void* argument) {
  auto* job = static_cast<Job*>(argument);
  ++job->runs;
  kp_event_set(job->done);
}

TEST(KvWorker, RunsPostedFunctionsAndEndsOnAZeroKey) {
  kv_thread* t = kv_thread_create();
  ASSERT_NE(t, nullptr);
  Job job;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(kv_thread_execute(t, count_job, &job), 1);
    ASSERT_EQ(kp_event_wait(job.done, 10000), 0);
  }
  EXPECT_EQ(job.runs.load(), 3);
  EXPECT_TRUE(t->flags.load() & KV_THREAD_STARTED);

  // A zero key ends the thread with the ended flag; destroy then only releases it.
  ASSERT_EQ(kp_port_post(t->port, 0, 0, nullptr), 1);
  kov_test::eventually([&] { return (t->flags.load() & KV_THREAD_ENDED) != 0; });
  EXPECT_TRUE(t->flags.load() & KV_THREAD_ENDED);
  EXPECT_FALSE(t->flags.load() & KV_THREAD_BUSY);
  EXPECT_EQ(kv_thread_destroy(t), 1);
}

TEST(KvWorker, DestroyEndsAnIdleThread) {
  kv_thread* t = kv_thread_create();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(kv_thread_destroy(t), 1);
  EXPECT_EQ(kv_thread_destroy(nullptr), 0);
}

struct Blocker {
  kp_event* started = kp_event_create(1, 0);
  kp_event* release = kp_event_create(1, 0);
  ~Blocker() {
    kp_event_destroy(started);
    kp_event_destroy(release);
  }
};

void blocking_job(void* argument) {
  auto* b = static_cast<Blocker*>(argument);
  kp_event_set(b->started);
  kp_event_wait(b->release, KP_INFINITE);
}

TEST(KvWorker, DestroyLeavesAThreadThatDoesNotEnd) {
  kv_thread* t = kv_thread_create();
  ASSERT_NE(t, nullptr);
  Blocker b;
  ASSERT_EQ(kv_thread_execute(t, blocking_job, &b), 1);
  ASSERT_EQ(kp_event_wait(b.started, 10000), 0);
  {
    TestClock clock;  // the 1,000 ms wait passes at once
    EXPECT_EQ(kv_thread_destroy(t), 0);
  }
  EXPECT_TRUE(t->flags.load() & KV_THREAD_STOP);
  EXPECT_TRUE(t->flags.load() & KV_THREAD_BUSY);
  kp_event_set(b.release);
  // The stop key is still queued: the thread ends after its job, and a second destroy releases it.
  kov_test::eventually([&] { return (t->flags.load() & KV_THREAD_ENDED) != 0; });
  EXPECT_EQ(kv_thread_destroy(t), 1);
}

}  // namespace
