// The worker thread, thread naming, the page buffers and the log time stamp.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kov/devices/kv_thread.h"
#include "kov/devices/page_buffer.h"
#include "kov/devices/time_stamp.h"
#include "kov/platform.h"
#include "kov_test/eventually.h"

using namespace kov::devices;
using kov_test::eventually;

namespace {

// Runs jobs on a worker from the test thread and checks them through shared state: the counter and
// name in a Job record, and the flag bits in the worker's own record. The two threads run freely,
// so the checks first poll until the other side has caught up. An event can hold a job inside its
// run, and must be set before that worker can end. Tests that turn on the test clock turn it off
// at their end.
std::vector<std::string> g_lines;
void record_line(const char*, int, const char* text) { g_lines.push_back(text); }

// Lives on the test's stack while the worker holds its address, so the worker must be finished
// with it before the test returns.
struct Job {
  std::atomic<int> runs{0};
  std::atomic<int> last{0};
  std::string thread_name;
  kp_event* release = nullptr;  // when set, the job waits for it
};

void job(void* arg) {
  auto* j = static_cast<Job*>(arg);
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  j->thread_name = name;
  if (j->release) kp_event_wait(j->release, KP_INFINITE);
  // Counted last, so a test that has seen the count may read thread_name without a race; a held
  // job still counts 0.
  j->runs.fetch_add(1);
}

TEST(Worker, RunsJobsInOrderAndEnds) {
  kv_thread* w = kv_thread_create("ACQ_THREAD");
  ASSERT_NE(w, nullptr);
  Job j;
  ASSERT_EQ(kv_thread_execute(w, job, &j), 1);
  ASSERT_EQ(kv_thread_execute(w, job, &j), 1);
  EXPECT_TRUE(eventually([&] { return j.runs.load() == 2; }));
  EXPECT_EQ(j.thread_name, "ACQ_THREAD");
  // The count rises inside the job, before the worker is idle again, so the flags need a wait of
  // their own.
  EXPECT_TRUE(eventually([&] { return (w->flags.load() & (KV_THREAD_STARTED | KV_THREAD_IDLE)) ==
                                      (KV_THREAD_STARTED | KV_THREAD_IDLE); }));
  EXPECT_EQ(w->flags.load() & KV_THREAD_BUSY, 0u);
  EXPECT_EQ(kv_thread_destroy(w, KP_INFINITE), 1);
  EXPECT_EQ(kv_thread_destroy(nullptr, 0), 0);
}

TEST(Worker, DestroyOfAJobThatNeverReturnsKeepsTheRecord) {
  kp_test_clock_enable(1);
  kv_thread* w = kv_thread_create("STUCK");
  ASSERT_NE(w, nullptr);
  Job j;
  j.release = kp_event_create(1, 0);
  ASSERT_EQ(kv_thread_execute(w, job, &j), 1);
  // Waits until the job is under way, so that the destroy below surely meets a worker that cannot
  // end.
  EXPECT_TRUE(eventually([&] { return (w->flags.load() & KV_THREAD_BUSY) != 0; }));
  EXPECT_EQ(kv_thread_destroy(w, 5000), 0);  // five seconds of the test clock
  EXPECT_EQ(w->flags.load() & KV_THREAD_DEAD, 0u);
  kp_event_set(j.release);  // the job returns; the null job posted above then ends the worker
  EXPECT_TRUE(eventually([&] { return (w->flags.load() & KV_THREAD_DEAD) != 0; }));
  // A dead worker refuses jobs with its line, and is released by the next destroy.
  g_lines.clear();
  kv_thread_set_log(record_line);
  EXPECT_EQ(kv_thread_execute(w, job, &j), 0);
  EXPECT_EQ(kv_thread_execute(nullptr, job, &j), 0);
  kv_thread_set_log(nullptr);
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0], "[camera_jub.dll] - kv_thread_execute() - ***ERROR*** t->flags == DEAD\n");
  EXPECT_EQ(g_lines[1], "[camera_jub.dll] - kv_thread_execute() - ***ERROR*** t == 0\n");
  EXPECT_EQ(kv_thread_destroy(w, 0), 1);
  // Still 1: neither the refused call nor the null job counted as a run.
  EXPECT_EQ(j.runs.load(), 1);
  kp_event_destroy(j.release);
  kp_test_clock_enable(0);
}

TEST(Worker, AWaitingJobRunsWithTheLatestArgument) {
  kv_thread* w = kv_thread_create("ARGS");
  ASSERT_NE(w, nullptr);
  Job first, second;
  first.release = kp_event_create(1, 0);
  ASSERT_EQ(kv_thread_execute(w, job, &first), 1);
  // Without this wait the first job might still be pending when the second is posted and run with
  // the later argument, leaving first.runs at 0.
  EXPECT_TRUE(eventually([&] { return (w->flags.load() & KV_THREAD_BUSY) != 0; }));
  ASSERT_EQ(kv_thread_execute(w, job, &second), 1);
  ASSERT_EQ(kv_thread_execute(w, job, &second), 1);
  kp_event_set(first.release);
  EXPECT_TRUE(eventually([&] { return second.runs.load() == 2; }));
  EXPECT_EQ(first.runs.load(), 1);
  EXPECT_EQ(kv_thread_destroy(w, KP_INFINITE), 1);
  kp_event_destroy(first.release);
}

TEST(ThreadName, NamesTheCallingThreadOnly) {
  std::thread t([] {
    // An id that is not the caller's must leave the caller's name alone, whether or not a thread
    // has it.
    kv_thread_set_name(kp_thread_id() + 1, "OTHER");
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    EXPECT_STRNE(name, "OTHER");
    kv_thread_set_name(kp_thread_id(), "A_LONG_THREAD_NAME");
    pthread_getname_np(pthread_self(), name, sizeof name);
    EXPECT_STREQ(name, "A_LONG_THREAD_N");  // the system keeps 15 characters
  });
  t.join();
}

TEST(PageBuffer, TakesZeroFilledPagesAndReleasesByAddress) {
  auto* p = static_cast<unsigned char*>(page_buffer_take(19200000));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[19199999], 0);
  p[19199999] = 1;
  EXPECT_EQ(page_buffer_release(p), 1);
  EXPECT_EQ(page_buffer_release(nullptr), 0);
  int not_pages = 0;
  EXPECT_EQ(page_buffer_release(&not_pages), 0);
}

// Advances the test clock to the next time of day h:m:s.ms UTC.
void advance_to(int h, int m, int s, int ms) {
  kp_utc_time now{};
  kp_utc_now(&now);
  const int64_t day = 86400000;
  const int64_t at = ((now.hour * 60 + now.minute) * 60 + now.second) * 1000LL + now.millisecond;
  const int64_t target = ((h * 60 + m) * 60 + s) * 1000LL + ms;
  // The clock takes an unsigned step, so a target earlier in the day wraps to tomorrow: from
  // 10:00:00.000 to 09:05:03.007 is -3296993 ms, plus a day 83103007. An equal time gives 0.
  kp_test_clock_advance_ms(static_cast<uint64_t>(((target - at) % day + day) % day));
}

TEST(TimeStamp, FollowsTheTestClockPerThread) {
  kp_test_clock_enable(1);
  advance_to(23, 59, 59, 999);
  EXPECT_STREQ(GetLogTimeStamp(), "23:59:59:999");
  kp_test_clock_advance_ms(2);
  EXPECT_STREQ(GetLogTimeStamp(), "00:00:00:001");
  // Each thread's text stays as it was when another thread stamps.
  const char* mine = GetLogTimeStamp();
  advance_to(9, 5, 3, 7);
  std::string other;
  // Copied inside the thread, because a per-thread text need not outlive its thread.
  std::thread t([&] { other = GetLogTimeStamp(); });
  t.join();
  EXPECT_EQ(other, "09:05:03:007");
  EXPECT_STREQ(mine, "00:00:00:001");
  kp_test_clock_enable(0);
}

}  // namespace
