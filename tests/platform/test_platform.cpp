// The platform layer's own contract: events, ports, threads, clocks, pages, libraries, folders, files, CPU.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kov/platform.h"
#include "kov_test/temp_folder.h"

namespace {

// The test clock is switched for the whole process, so the destructor turns it off even when a
// failed ASSERT leaves the test early.
struct TestClock {
  TestClock() { kp_test_clock_enable(1); }
  ~TestClock() { kp_test_clock_enable(0); }
};

// The first argument of kp_event_create chooses manual reset and the second the initial state, so
// 0, 0 is an auto-reset event that starts unset.
TEST(Events, AutoResetIsConsumedAndKeptWhenSetBeforeWait) {
  kp_event* e = kp_event_create(0, 0);
  kp_event_set(e);
  EXPECT_EQ(kp_event_wait(e, 0), 0);                 // set before the wait is kept
  EXPECT_EQ(kp_event_wait(e, 0), KP_WAIT_TIMEOUT);   // and consumed by it
  kp_event_destroy(e);
}

TEST(Events, ManualResetStaysSetUntilReset) {
  kp_event* e = kp_event_create(1, 1);
  EXPECT_EQ(kp_event_wait(e, 0), 0);
  EXPECT_EQ(kp_event_wait(e, 0), 0);
  kp_event_reset(e);
  EXPECT_EQ(kp_event_wait(e, 0), KP_WAIT_TIMEOUT);
  kp_event_destroy(e);
}

// Three threads wait on one auto-reset event, and each set may let just one of them through.
TEST(Events, AutoResetReleasesOneWaiterPerSet) {
  kp_event* e = kp_event_create(0, 0);
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      if (kp_event_wait(e, 5000) == 0) ++woken;
    });
  for (int i = 0; i < 3; ++i) {
    // The next set must wait until the last one was taken. An event holds one signal, not a count,
    // so two quick sets could merge and leave a thread waiting.
    kp_event_set(e);
    while (woken.load() < i + 1) std::this_thread::yield();
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_EQ(kp_event_is_set(e), 0);
  kp_event_destroy(e);
}

// The result is the index in the list. b and c start set, so the first wait returns 1 and leaves c
// for the second, which returns 2; the third finds nothing.
TEST(Events, WaitAnyTakesLowestSignalledAndConsumesOnlyIt) {
  kp_event* a = kp_event_create(0, 0);
  kp_event* b = kp_event_create(0, 1);
  kp_event* c = kp_event_create(0, 1);
  kp_event* list[] = {a, b, c};
  EXPECT_EQ(kp_event_wait_any(list, 3, 0), 1);
  EXPECT_EQ(kp_event_is_set(c), 1);
  EXPECT_EQ(kp_event_wait_any(list, 3, 0), 2);
  EXPECT_EQ(kp_event_wait_any(list, 3, 0), KP_WAIT_TIMEOUT);
  std::thread setter([&] { kp_event_set(a); });
  EXPECT_EQ(kp_event_wait_any(list, 3, KP_INFINITE), 0);
  setter.join();
  for (kp_event* e : list) kp_event_destroy(e);
}

// A wait that times out moves the test clock on by its timeout, so code that measures elapsed time
// sees the 5000 ms.
TEST(Events, TimedWaitOnTestClockAdvancesTheClock) {
  TestClock clock;
  kp_event* e = kp_event_create(0, 0);
  uint64_t before = kp_steady_ms();
  EXPECT_EQ(kp_event_wait(e, 5000), KP_WAIT_TIMEOUT);
  EXPECT_GE(kp_steady_ms() - before, 5000u);
  kp_event_destroy(e);
}

TEST(Ports, FifoTimeoutsAndCloseWakesEveryWaiter) {
  kp_port* port = kp_port_create();
  // Packet k carries key k, k * 10 bytes and the address of port, so a mix-up of fields or of
  // packets shows when they are read back.
  for (uintptr_t k = 1; k <= 3; ++k) ASSERT_EQ(kp_port_post(port, k, static_cast<uint32_t>(k * 10), &port), 1);
  uintptr_t key = 0;
  uint32_t bytes = 0;
  void* p = nullptr;
  for (uintptr_t k = 1; k <= 3; ++k) {
    ASSERT_EQ(kp_port_get(port, 0, &key, &bytes, &p), 1);
    EXPECT_EQ(key, k);
    EXPECT_EQ(bytes, k * 10);
    EXPECT_EQ(p, &port);
  }
  EXPECT_EQ(kp_port_get(port, 0, &key, &bytes, &p), 0);  // poll
  {
    TestClock clock;
    uint64_t before = kp_steady_ms();
    EXPECT_EQ(kp_port_get(port, 3000, &key, &bytes, &p), 0);
    EXPECT_GE(kp_steady_ms() - before, 3000u);
  }
  // Pointer-sized keys survive whole.
  uintptr_t big = static_cast<uintptr_t>(0xFEDCBA9876543210ull);
  kp_port_post(port, big, 0, nullptr);
  ASSERT_EQ(kp_port_get(port, KP_INFINITE, &key, &bytes, &p), 1);
  EXPECT_EQ(key, big);

  std::atomic<int> failed{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      uintptr_t k;
      uint32_t b;
      void* q;
      if (kp_port_get(port, KP_INFINITE, &k, &b, &q) == -1) ++failed;
    });
  // Gives the four threads time to block in the get. One that arrives after the close gets -1 as
  // well, so the result doesn't depend on this delay.
  kp_sleep_ms(20);
  kp_port_close(port);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(failed.load(), 4);
  EXPECT_EQ(kp_port_post(port, 1, 1, nullptr), 0);
  // Close and destroy are separate steps: the port may be destroyed only after every waiter has
  // returned, hence the joins before it.
  kp_port_destroy(port);
}

// Runs of packets: quiet posts are found by any get, a wake releases every waiter for them, and a
// spinning get takes what a producer posts meanwhile, polls with timeout 0 and fails on a closed port.
TEST(Ports, QuietPostsWakeAndSpinningGets) {
  kp_port* port = kp_port_create();
  uintptr_t key = 0;
  ASSERT_EQ(kp_port_post_quiet(port, 7, 0, nullptr), 1);
  // Outputs the caller doesn't need may be null.
  ASSERT_EQ(kp_port_get(port, 0, &key, nullptr, nullptr), 1);
  EXPECT_EQ(key, 7u);
  kp_port_wake(port);  // nothing queued: nothing to wake for
  EXPECT_EQ(kp_port_get_spin(port, 1000, 0, &key, nullptr, nullptr), 0);

  std::atomic<int> got{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&] {
      uintptr_t k = 0;
      // Either thread may get either packet, so both keys are accepted; the count of 2 shows that
      // neither thread was left waiting.
      if (kp_port_get(port, KP_INFINITE, &k, nullptr, nullptr) == 1 && (k == 1 || k == 2)) ++got;
    });
  kp_sleep_ms(20);
  // Both packets are queued before a single wake, which must then release two waiters, not one.
  ASSERT_EQ(kp_port_post_quiet(port, 1, 0, nullptr), 1);
  ASSERT_EQ(kp_port_post_quiet(port, 2, 0, nullptr), 1);
  kp_port_wake(port);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(got.load(), 2);

  // A producer that posts while the consumer spins, quietly or not: every packet arrives, in order.
  std::thread producer([&] {
    for (uintptr_t k = 1; k <= 2000; ++k) {
      // Odd keys are posted quietly and even ones normally, so the consumer meets both kinds in
      // turn. The wakes after every 500 packets, and the last one after the loop, cover quiet
      // posts that found it asleep.
      if (k % 2) kp_port_post_quiet(port, k, 0, nullptr);
      else kp_port_post(port, k, 0, nullptr);
      if (k % 500 == 0) kp_port_wake(port);
    }
    kp_port_wake(port);
  });
  bool in_order = true;
  for (uintptr_t k = 1; k <= 2000; ++k) {
    // The result goes into a flag because a failed ASSERT would return while the producer is still
    // joinable, and destroying such a std::thread ends the program.
    if (kp_port_get_spin(port, 200, KP_INFINITE, &key, nullptr, nullptr) != 1 || key != k) in_order = false;
  }
  producer.join();
  EXPECT_TRUE(in_order);

  kp_port_close(port);
  EXPECT_EQ(kp_port_get_spin(port, 1000, KP_INFINITE, &key, nullptr, nullptr), -1);
  EXPECT_EQ(kp_port_post_quiet(port, 1, 0, nullptr), 0);
  kp_port_destroy(port);
  EXPECT_EQ(kp_port_get_spin(nullptr, 10, 10, &key, nullptr, nullptr), -1);
}

// Keeps its thread alive until the test sets the event, so the test decides when a join can
// succeed.
void sleeper(void* arg) {
  auto* release = static_cast<kp_event*>(arg);
  kp_event_wait(release, KP_INFINITE);
}

TEST(Threads, TimedJoinAndName) {
  kp_event* release = kp_event_create(1, 0);
  // The name has 25 characters while Linux keeps at most 15 for a thread, so starting must cope
  // with a name that is too long.
  kp_thread* t = kp_thread_start(sleeper, release, "a-rather-long-thread-name");
  ASSERT_NE(t, nullptr);
  // The thread is still waiting, so the join times out with 0 and the handle stays usable for the
  // joins below.
  EXPECT_EQ(kp_thread_join(t, 10), 0);
  kp_event_set(release);
  EXPECT_EQ(kp_thread_join(t, KP_INFINITE), 1);
  // Joining a finished thread again still returns 1; the handle is given up by the close, not by a
  // join.
  EXPECT_EQ(kp_thread_join(t, 0), 1);
  kp_thread_close(t);
  kp_event_destroy(release);
}

// One sleep of 60000 ms has to move the steady clock, the performance counter and the UTC time
// together.
TEST(Clocks, SleepOnTestClockIsInstantAndUtcMoves) {
  TestClock clock;
  kp_utc_time a, b;
  kp_utc_now(&a);
  uint64_t s = kp_steady_ms();
  uint64_t p = kp_perf_counter();
  kp_sleep_ms(60000);
  kp_utc_now(&b);
  EXPECT_EQ(kp_steady_ms() - s, 60000u);
  // The frequency is in ticks per second, so a thousandth of it is the ticks per millisecond.
  EXPECT_EQ((kp_perf_counter() - p) / (kp_perf_frequency() / 1000), 60000u);
  EXPECT_TRUE(a.minute != b.minute || a.hour != b.hour);
  kp_test_clock_advance_ms(5);
  EXPECT_EQ(kp_steady_ms() - s, 60005u);
}

TEST(Pages, ZeroFilledAlignedAndReleasedByAddress) {
  // One byte, exactly 4096 bytes, and a size that is no multiple of 4096.
  for (size_t size : {size_t{1}, size_t{4096}, size_t{100000}}) {
    auto* p = static_cast<unsigned char*>(kp_pages_alloc(size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0);
    // Writes the last requested byte to show that the whole range is writable.
    p[size - 1] = 1;
    EXPECT_EQ(kp_pages_free(p), 1);
  }
  int local;
  // An address that kp_pages_alloc didn't return is refused with 0, not unmapped.
  EXPECT_EQ(kp_pages_free(&local), 0);
  EXPECT_EQ(kp_pages_free(nullptr), 0);
  EXPECT_GT(kp_free_physical_memory(), 0u);
  const size_t page = kp_page_size();
  EXPECT_GE(page, 4096u);
  // A power of two has a single bit set, so it shares none with the number below it: 4096 & 4095
  // is 0.
  EXPECT_EQ(page & (page - 1), 0u);
}

TEST(Pages, TestHooksSetFreeMemoryAndFailOneAllocation) {
  kp_test_free_physical_memory(1, 12345);
  EXPECT_EQ(kp_free_physical_memory(), 12345u);
  // 0 is a valid forced amount, which is why the hook takes a separate switch as its first
  // argument.
  kp_test_free_physical_memory(1, 0);
  EXPECT_EQ(kp_free_physical_memory(), 0u);
  kp_test_free_physical_memory(0, 0);
  EXPECT_GT(kp_free_physical_memory(), 0u);

  // Counts are compared with this starting value, since other code in the process may hold pages
  // already.
  const size_t live = kp_pages_live();
  // The argument counts allocations from here on: the third of the five fails and the hook is then
  // used up, leaving four live blocks.
  kp_test_fail_page_alloc(3);
  void* got[5];
  for (void*& p : got) p = kp_pages_alloc(100);
  EXPECT_EQ(kp_pages_live(), live + 4);
  EXPECT_NE(got[0], nullptr);
  EXPECT_NE(got[1], nullptr);
  EXPECT_EQ(got[2], nullptr);  // the third only
  EXPECT_NE(got[3], nullptr);
  EXPECT_NE(got[4], nullptr);
  for (void* p : got) {
    if (p) {
      EXPECT_EQ(kp_pages_free(p), 1);
    }
  }
  EXPECT_EQ(kp_pages_live(), live);
  kp_test_fail_page_alloc(2);
  // Without this the second of the two allocations below would fail.
  kp_test_fail_page_alloc(0);  // withdrawn before it was reached
  void* p = kp_pages_alloc(1);
  void* q = kp_pages_alloc(1);
  EXPECT_NE(p, nullptr);
  EXPECT_NE(q, nullptr);
  kp_pages_free(p);
  kp_pages_free(q);
}

// A bare name gets the prefix "lib" and the ending ".so", replacing ".dll" in either case. The
// name already in that form and the absolute path come back unchanged.
TEST(Libraries, NameMapping) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"zuzuzuri_kov_logger.dll", "libzuzuzuri_kov_logger.so"},
      {"KERNEL.DLL", "libKERNEL.so"},
      {"plain", "libplain.so"},
      {"libready.so", "libready.so"},
      {"/abs/path/x.dll", "/abs/path/x.dll"},
  };
  for (const Case& c : cases) {
    char buffer[256];
    EXPECT_GT(kp_lib_file_name(c.in, buffer, sizeof buffer), 0u) << c.in;
    EXPECT_STREQ(buffer, c.out);
  }
  // Room for five characters and the terminator. The cut name is still terminated, and the 0
  // returned tells the caller that it isn't whole.
  char small[6];
  EXPECT_EQ(kp_lib_file_name("zuzuzuri", small, sizeof small), 0u);
  EXPECT_STREQ(small, "libzu");
  EXPECT_EQ(kp_lib_file_name(nullptr, small, sizeof small), 0u);
}

TEST(Libraries, LoadTwiceSymbolPathAndNullSafety) {
  void* a = kp_lib_load("kov_platform.dll");
  void* b = kp_lib_load("kov_platform");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);  // one copy per process
  // The handle leads to the copy this program is linked with, so the address found by name equals
  // the one taken directly.
  EXPECT_EQ(kp_lib_symbol(a, "kp_lib_load"), reinterpret_cast<void*>(&kp_lib_load));
  EXPECT_EQ(kp_lib_symbol(a, "no_such_symbol"), nullptr);
  char path[4096];
  ASSERT_GT(kp_lib_path(a, path, sizeof path), 0u);
  EXPECT_EQ(std::string(path), std::string(KIT_OUTPUT_DIR) + "/libkov_platform.so");
  // Each load is matched by one unload, and 0 means success, as with dlclose.
  EXPECT_EQ(kp_lib_unload(b), 0);
  EXPECT_EQ(kp_lib_unload(a), 0);

  // A handle found from an address inside the library has to be unloaded like one from
  // kp_lib_load.
  void* self = kp_lib_containing(reinterpret_cast<const void*>(&kp_event_create));
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(kp_lib_unload(self), 0);
  ASSERT_GT(kp_lib_path(nullptr, path, sizeof path), 0u);  // the program file
  EXPECT_NE(std::string(path).find("platform_test"), std::string::npos);

  EXPECT_EQ(kp_lib_load(nullptr), nullptr);
  EXPECT_EQ(kp_lib_load("no_such_library.dll"), nullptr);
  EXPECT_EQ(kp_lib_symbol(nullptr, "kp_lib_load"), nullptr);
  EXPECT_EQ(kp_lib_unload(nullptr), 1);
  EXPECT_EQ(kp_lib_containing(nullptr), nullptr);
}

TEST(Folders, ListingTellsFilesFoldersAndDevices) {
  kov_test::TempFolder folder("kp_dir");
  ASSERT_FALSE(folder.path().empty());
  const std::string& dir = folder.path();
  folder.file("a.so");
  folder.folder("sub");
  // The entry is a link, but it is reported by what it points to: a device.
  folder.link("dev", "/dev/null");
  std::map<std::string, int> seen;
  // The lambda captures nothing, so it converts to the plain function pointer kp_dir_list takes;
  // the map travels through the context pointer.
  auto fn = [](void* ctx, const char* name, int kind) {
    (*static_cast<std::map<std::string, int>*>(ctx))[name] = kind;
  };
  ASSERT_EQ(kp_dir_list(dir.c_str(), fn, &seen), 0);
  EXPECT_EQ(seen["a.so"], KP_ENTRY_FILE);
  EXPECT_EQ(seen["sub"], KP_ENTRY_DIRECTORY);
  // The folder itself and its parent are listed too, so a caller that walks a tree has to skip
  // them.
  EXPECT_EQ(seen["."], KP_ENTRY_DIRECTORY);
  EXPECT_EQ(seen[".."], KP_ENTRY_DIRECTORY);
  EXPECT_EQ(seen["dev"], KP_ENTRY_DEVICE);
  EXPECT_EQ(kp_dir_list((dir + "/missing").c_str(), fn, &seen), -1);
  EXPECT_EQ(kp_dir_list("", fn, &seen), -1);
  EXPECT_EQ(kp_dir_list(nullptr, fn, &seen), -1);
}

// What a writer may do to a path: create and keep, truncate in place, undo only what it created.
TEST(Files, WrittenInPlaceAndUndoneOnlyWhenCreatedHere) {
  kov_test::TempFolder folder("kp_file");
  ASSERT_FALSE(folder.path().empty());
  // Every write to /dev/full fails as if the disk had no space left.
  folder.link("full", "/dev/full");
  {
    FILE* f = fopen(folder.at("old").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Longer than the five bytes written later, so a final size of 5 proves that the old contents
    // were cut off.
    fputs("previous contents, longer than what replaces them", f);
    fclose(f);
  }
  auto size_of = [](const std::string& path) {
    struct stat st;
    // lstat looks at the path itself without following a link, and -1 stands for a path that
    // doesn't exist.
    return lstat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1L;
  };
  folder.file("old_kept");
  struct stat before;
  ASSERT_EQ(stat(folder.at("old").c_str(), &before), 0);

  struct Case {
    const char* name;
    int keep;
    int finished;  // kp_file_finish
    long size;     // afterwards; -1: the path is gone
  } cases[] = {
      {"new", 1, 1, 5},
      {"new_undone", 0, 0, -1},   // created here: removed again
      {"old", 1, 1, 5},           // truncated and written in place
      {"old_kept", 0, 0, 5},      // there before: a failed finish does not remove it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kp_file* file = kp_file_create(folder.at(c.name).c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(kp_file_write(file, "12345", 5), 1);
    // With keep at 0 the finish returns 0. That removes "new_undone", which this file object
    // created, but leaves "old_kept" in place with its five new bytes.
    EXPECT_EQ(kp_file_finish(file, c.keep), c.finished);
    EXPECT_EQ(size_of(folder.at(c.name)), c.size);
  }
  struct stat after;
  ASSERT_EQ(stat(folder.at("old").c_str(), &after), 0);
  // The same inode means that the existing file was written, not replaced by a new one under the
  // same name.
  EXPECT_EQ(after.st_ino, before.st_ino);

  // A link to a full device: the write fails, and neither the link nor the device is touched.
  kp_file* full = kp_file_create(folder.at("full").c_str());
  ASSERT_NE(full, nullptr);
  std::vector<char> block(1 << 16, 'x');
  EXPECT_EQ(kp_file_write(full, block.data(), block.size()), 0);
  EXPECT_EQ(kp_file_write(full, "x", 1), 0);  // a failed file stays failed
  EXPECT_EQ(kp_file_finish(full, 1), 0);
  struct stat st;
  // lstat checks that the link is still a link, and stat below checks that the device behind it is
  // still a character device.
  ASSERT_EQ(lstat(folder.at("full").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  EXPECT_EQ(kp_file_create(folder.at("missing/x").c_str()), nullptr);
  EXPECT_EQ(kp_file_create(folder.path().c_str()), nullptr);  // a folder
  EXPECT_EQ(kp_file_create(nullptr), nullptr);
  EXPECT_EQ(kp_file_write(nullptr, "x", 1), 0);
  EXPECT_EQ(kp_file_finish(nullptr, 1), 0);
}

TEST(Folders, LocalAppDataOrder) {
  // The environment belongs to the whole process, so the value is copied before setenv can
  // invalidate the pointer. A missing variable becomes an empty string, because a std::string
  // cannot be built from null.
  std::string saved_local = getenv("LOCALAPPDATA") ? getenv("LOCALAPPDATA") : "";
  char buffer[512];
  setenv("LOCALAPPDATA", "/data/local", 1);
  // The result is the length without the terminator: "/data/local" has 11 characters.
  EXPECT_EQ(kp_local_appdata(buffer, sizeof buffer), 11u);
  EXPECT_STREQ(buffer, "/data/local");
  EXPECT_EQ(kp_local_appdata(buffer, 5), 0u);  // does not fit
  // Each variable is removed in turn to reach the next choice: LOCALAPPDATA, then XDG_DATA_HOME,
  // then HOME with "/.local/share" added.
  unsetenv("LOCALAPPDATA");
  setenv("XDG_DATA_HOME", "/xdg", 1);
  kp_local_appdata(buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "/xdg");
  unsetenv("XDG_DATA_HOME");
  std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", "/home/u", 1);
  kp_local_appdata(buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "/home/u/.local/share");
  if (!saved_local.empty()) setenv("LOCALAPPDATA", saved_local.c_str(), 1);
  setenv("HOME", saved_home.c_str(), 1);
  EXPECT_GT(kp_user_name(buffer, sizeof buffer), 0u);
}

TEST(Cpu, UsableIsSubsetOfRawAndMaskForcesOff) {
  uint32_t raw = kp_cpu_raw_features();
  uint32_t usable = kp_cpu_features();
  // A bit that is usable but not raw would claim a feature the processor doesn't report. The
  // reverse is allowed, since AVX, for one, also needs support from the operating system.
  EXPECT_EQ(usable & ~raw, 0u);
  kp_cpu_set_disabled(KP_CPU_AVX2 | KP_CPU_FMA);
  EXPECT_EQ(kp_cpu_features() & (KP_CPU_AVX2 | KP_CPU_FMA), 0u);
  // The mask replaces the earlier one and doesn't add to it, so 0 brings back every usable
  // feature.
  kp_cpu_set_disabled(0);
  EXPECT_EQ(kp_cpu_features(), usable);
}

}  // namespace
