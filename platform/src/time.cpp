// Clocks, sleeps and the replaceable test clock.
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "clock_internal.h"
#include "kov/platform.h"

namespace {

// Serves steady and calendar time from the system clocks, or, while the test clock is on, from the
// readings taken at enabling plus one shared advance. That advance moves both clocks together, and
// grows by explicit calls, sleeps and reported timeouts instead of by real time passing. Readers
// check the flag first and touch the base readings only when it is set.
std::atomic<bool> g_test_clock{false};
std::atomic<uint64_t> g_test_advance_ns{0};
// Real readings taken when the test clock was enabled.
std::atomic<uint64_t> g_test_base_steady_ns{0};
std::atomic<int64_t> g_test_base_utc_ns{0};

uint64_t real_steady_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

int64_t real_utc_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000ll + ts.tv_nsec;
}

uint64_t steady_ns() {
  if (!g_test_clock.load(std::memory_order_acquire)) return real_steady_ns();
  return g_test_base_steady_ns.load() + g_test_advance_ns.load();
}

void fill_time(int64_t ns, bool local, kp_utc_time* out) {
  time_t secs = static_cast<time_t>(ns / 1000000000ll);
  struct tm parts;
  if (local)
    localtime_r(&secs, &parts);
  else
    gmtime_r(&secs, &parts);
  out->year = parts.tm_year + 1900;
  out->month = parts.tm_mon + 1;
  out->day = parts.tm_mday;
  out->hour = parts.tm_hour;
  out->minute = parts.tm_min;
  out->second = parts.tm_sec;
  // The whole milliseconds within the second: 1234567890 ns gives second 1 and millisecond 234.
  out->millisecond = static_cast<int>((ns / 1000000ll) % 1000);
}

int64_t utc_ns() {
  if (!g_test_clock.load(std::memory_order_acquire)) return real_utc_ns();
  return g_test_base_utc_ns.load() + static_cast<int64_t>(g_test_advance_ns.load());
}

}  // namespace

namespace kp_internal {

// Under the test clock each millisecond shrinks to a microsecond, capped at 20 ms: 500 ms waits
// 500 us, 60000 ms waits 20 ms. Simulated time does not move here; on_timeout adds the full
// timeout.
std::chrono::steady_clock::duration real_wait(uint32_t timeout_ms) {
  if (!g_test_clock.load(std::memory_order_acquire)) return std::chrono::milliseconds(timeout_ms);
  uint32_t us = timeout_ms < 20000 ? timeout_ms : 20000;
  return std::chrono::microseconds(us);
}

void on_timeout(uint32_t timeout_ms) {
  if (g_test_clock.load(std::memory_order_acquire))
    g_test_advance_ns.fetch_add(static_cast<uint64_t>(timeout_ms) * 1000000ull);
}

}  // namespace kp_internal

KP_API uint64_t kp_steady_ms(void) { return steady_ns() / 1000000ull; }
KP_API uint64_t kp_perf_counter(void) { return steady_ns(); }
KP_API uint64_t kp_perf_frequency(void) { return 1000000000ull; }
KP_API void kp_utc_now(kp_utc_time* out) {
  if (out) fill_time(utc_ns(), false, out);
}
KP_API void kp_local_now(kp_utc_time* out) {
  if (out) fill_time(utc_ns(), true, out);
}

KP_API void kp_sleep_ms(uint32_t ms) {
  if (g_test_clock.load(std::memory_order_acquire)) {
    g_test_advance_ns.fetch_add(static_cast<uint64_t>(ms) * 1000000ull);
    // Simulated sleep returns at once, so yielding lets other threads run when a caller polls in a
    // loop.
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

KP_API void kp_test_clock_enable(int enable) {
  if (enable) {
    // Enabling twice keeps the first base readings and the accumulated advance.
    if (g_test_clock.load()) return;
    g_test_base_steady_ns.store(real_steady_ns());
    g_test_base_utc_ns.store(real_utc_ns());
    g_test_advance_ns.store(0);
    // Set last with release order, so a reader whose acquire load sees true also sees the bases
    // and the zeroed advance.
    g_test_clock.store(true, std::memory_order_release);
  } else {
    g_test_clock.store(false, std::memory_order_release);
  }
}

KP_API void kp_test_clock_advance_ms(uint64_t ms) { g_test_advance_ns.fetch_add(ms * 1000000ull); }
KP_API int kp_test_clock_enabled(void) { return g_test_clock.load() ? 1 : 0; }
