// Scaffolding shared by the image libraries: the timer's entry and clock handling, the companion holder's
// binding order and release, and the reference counts that tie logger and companion to the module calls.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "kov/imaging/module_refs.h"
#include "kov/imaging/scope_timer.h"
#include "kov/imaging/vector_companion.h"
#include "kov/platform.h"
#include "kov_test/logger_readback.h"

namespace {

using kov::imaging::CompanionNames;
using kov::imaging::CompanionReference;
using kov::imaging::ModuleLoggerReference;
using kov::imaging::PerfClock;
using kov::imaging::ScopeTimer;
using kov::imaging::VectorCompanion;
using kov_test::LoggerReadBack;

// The tests build their loggers under this id and read back only its entries, so what other
// modules log does not disturb the counts.
constexpr const char kModule[] = "TEST_IMAGING_COMMON";

// GoogleTest builds a fresh fixture object for every test, so the logger library is loaded by the
// member initialiser and handed back by TearDown once per test.
class ImagingCommon : public ::testing::Test {
 protected:
  void SetUp() override {
    // These are fatal checks: when the library is not there, the test body is skipped instead of
    // running without a read-back.
    ASSERT_NE(logger_lib_, nullptr);
    ASSERT_TRUE(log_.ok());
    log_.start();
  }
  void TearDown() override { kp_lib_unload(logger_lib_); }

  // Must stay declared before log_, whose initialiser takes this handle; members are initialised
  // in declaration order.
  void* logger_lib_ = kp_lib_load("zuzuzuri_kov_logger.dll");
  LoggerReadBack log_{logger_lib_};
};

// ---- ScopeTimer --------------------------------------------------------------------------------------

struct FakeClock {
  // The state is static because PerfClock is built from two plain functions, which have no object
  // to keep it in. It carries over from one timer to the next, so every use starts with set().
  static inline bool frequency_ok = true;
  static inline bool counter_ok = true;
  static inline int64_t frequency = 0;
  static inline int64_t readings[2] = {0, 0};
  // Counts the counter readings, failed ones included, so a test can tell which readings a timer
  // took.
  static inline int reads = 0;

  static bool read_frequency(int64_t* out) {
    *out = frequency;
    return frequency_ok;
  }
  static bool read_counter(int64_t* out) {
    *out = readings[reads < 2 ? reads : 1];
    ++reads;
    return counter_ok;
  }
  static void set(bool f_ok, bool c_ok, int64_t f, int64_t start, int64_t stop) {
    frequency_ok = f_ok;
    counter_ok = c_ok;
    frequency = f;
    readings[0] = start;
    readings[1] = stop;
    // Without this reset the next timer would get the stop value as its start.
    reads = 0;
  }
  static constexpr PerfClock clock{read_frequency, read_counter};
};

// The timer writes its entry when it is destroyed, which is why it sits in a block of its own: the
// entries are read after that block. 1,500 counts divided by 10,000,000 per second are 150
// microseconds.
TEST_F(ImagingCommon, TimerWritesOneTraceEntryWithTheDuration) {
  kov::ModuleLogger logger(kModule, "");
  FakeClock::set(true, true, 10000000, 1000, 2500);  // 1,500 counts at 10 MHz
  { ScopeTimer timer("demosaic", logger, "/full/path/of/source.cpp", 123, "ns::fn", FakeClock::clock); }
  const auto entries = log_.entries_of(kModule, KOV_LOGGER_CALL_LOG);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, 2);
  EXPECT_EQ(entries[0].text, "demosaic takes 150.000000 microseconds.");
  EXPECT_EQ(entries[0].file, "/full/path/of/source.cpp");
  EXPECT_EQ(entries[0].line, 123);
  EXPECT_EQ(entries[0].function, "ns::fn");
  // One reading when the timer is built and one when it is destroyed.
  EXPECT_EQ(FakeClock::reads, 2);
}

// Goes through three failures in a row. Nothing clears the log between them, so the single check
// at the end covers all three timers.
TEST_F(ImagingCommon, TimerWritesNothingWhenAReadingFails) {
  kov::ModuleLogger logger(kModule, "");
  FakeClock::set(true, false, 10000000, 1000, 2500);  // the counter fails
  { ScopeTimer timer("op", logger, "f.cpp", 1, "fn", FakeClock::clock); }
  FakeClock::set(false, true, 10000000, 1000, 2500);  // the frequency fails: no start reading either
  { ScopeTimer timer("op", logger, "f.cpp", 1, "fn", FakeClock::clock); }
  // This has to be checked before the next set(), which puts the count back to 0.
  EXPECT_EQ(FakeClock::reads, 1);                      // only the stop reading was taken
  FakeClock::set(true, true, 0, 1000, 2500);           // a zero frequency counts as failed
  { ScopeTimer timer("op", logger, "f.cpp", 1, "fn", FakeClock::clock); }
  EXPECT_TRUE(log_.entries_of(kModule, KOV_LOGGER_CALL_LOG).empty());
}

// Unwinding destroys the timer before the handler is entered, so the entry is already written when
// the log is read. 3 counts at 1,000 per second are 3 ms, or 3,000 microseconds.
TEST_F(ImagingCommon, TimerLogsWhenTheScopeIsLeftByAnException) {
  kov::ModuleLogger logger(kModule, "");
  FakeClock::set(true, true, 1000, 0, 3);
  try {
    ScopeTimer timer("thrown", logger, "f.cpp", 9, "fn", FakeClock::clock);
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  const auto entries = log_.entries_of(kModule, KOV_LOGGER_CALL_LOG);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "thrown takes 3000.000000 microseconds.");
}

// No clock is passed here, so the timer uses its default one. The test clock is switched on before
// the timer is built and off only after it is gone; otherwise the start and stop readings would
// come from different clocks.
TEST_F(ImagingCommon, TimerOnThePlatformClockFollowsTheTestClock) {
  kov::ModuleLogger logger(kModule, "");
  kp_test_clock_enable(1);
  {
    ScopeTimer timer("timed", logger, "f.cpp", 1, "fn");
    kp_test_clock_advance_ms(2);
  }
  kp_test_clock_enable(0);
  const auto entries = log_.entries_of(kModule, KOV_LOGGER_CALL_LOG);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "timed takes 2000.000000 microseconds.");
}

// ---- VectorCompanion ---------------------------------------------------------------------------------

// The stand-in companions count their calls; the test keeps each loaded itself so the counts outlive the
// holder's unload.
struct CompanionLibrary {
  // The handle's initialiser uses base, so base must stay declared first. RTLD_LOCAL matters
  // because the variants export functions of the same names, which must not be bound across
  // libraries.
  explicit CompanionLibrary(const std::string& variant)
      : base("kov_test_companion_" + variant),
        handle(dlopen((std::string(TEST_COMPANION_DIR) + "/lib" + base + ".so").c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~CompanionLibrary() {
    if (handle) dlclose(handle);
  }
  // Answers -1 for both when the counting function cannot be found, which no real count can equal.
  std::pair<int32_t, int32_t> counts() const {
    auto fn = reinterpret_cast<void (*)(int32_t*, int32_t*)>(dlsym(handle, "kov_test_companion_counts"));
    int32_t i = -1, t = -1;
    if (fn) fn(&i, &t);
    return {i, t};
  }
  // The library is named without folder, "lib" prefix or ".so" ending, unlike the path opened in
  // the constructor.
  CompanionNames names() const {
    return {base.c_str(), "kov_test_companion_initialize", {"kov_test_companion_work"}, "kov_test_companion_terminate"};
  }
  std::string base;
  void* handle;
};

// RTLD_NOLOAD answers a handle only when the library is already in the process, so asking does not
// load it. A successful answer still adds a reference, which has to be closed again or the library
// could never be unloaded.
bool loaded(const std::string& base) {
  void* h = dlopen((std::string(TEST_COMPANION_DIR) + "/lib" + base + ".so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// Each row is a companion variant with the functions expected to be bound, the expected number of
// initialise calls and whether the holder counts as available. Binding goes initialise, work,
// terminate, and the first gap ends it.
TEST(VectorCompanionHolder, BindsInOrderAndStopsAtTheFirstMissingFunction) {
  struct Case {
    const char* variant;
    bool initialize, work, terminate;  // bound
    int32_t initialize_calls;
    bool available;
  };
  const Case cases[] = {
      {"full", true, true, true, 1, true},
      {"init_fails", true, true, true, 1, false},        // initialise answered non-zero
      {"no_initialize", false, false, false, 0, false},  // nothing after it is bound
      {"no_work", true, false, false, 0, false},         // terminate stays null
      {"no_terminate", true, true, false, 0, false},     // initialise is not called
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    // Opened before the holder is created and closed after it is released, so the counters can
    // still be read at the end of the round.
    CompanionLibrary lib(c.variant);
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    VectorCompanion* holder = kov::imaging::vector_companion_create(lib.names());
    ASSERT_NE(holder, nullptr);
    // The library is held even when one of its functions is missing; only the unavailable flag
    // tells that it cannot be used.
    EXPECT_NE(holder->library, nullptr);
    EXPECT_EQ(holder->initialize != nullptr, c.initialize);
    EXPECT_EQ(holder->work[0] != nullptr, c.work);
    EXPECT_EQ(holder->terminate != nullptr, c.terminate);
    EXPECT_EQ(holder->unavailable, c.available ? 0 : 1);
    // Initialise is called only once all three functions are bound, so the variants with a missing
    // function show 0 calls.
    EXPECT_EQ(lib.counts().first, c.initialize_calls);
    // Also done for init_fails: its work function is bound and answers x + 1, though the holder is
    // unavailable.
    if (c.work) {
      EXPECT_EQ(holder->work_as<int32_t (*)(int32_t)>()(41), 42);
    }
    kov::imaging::vector_companion_release(holder);
    // terminate is called whenever it was bound, also after a failed initialise
    EXPECT_EQ(lib.counts().second, c.terminate ? 1 : 0);
  }
}

// Creating a holder for an absent library still gives an object, marked unavailable, which has to
// be released like any other. Releasing null is accepted.
TEST(VectorCompanionHolder, MissingLibraryIsUnavailableAndReleaseUnloads) {
  VectorCompanion* missing =
      kov::imaging::vector_companion_create({"kov_test_companion_absent", "a", {"b"}, "c"});
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->library, nullptr);
  EXPECT_EQ(missing->unavailable, 1);
  kov::imaging::vector_companion_release(missing);
  kov::imaging::vector_companion_release(nullptr);

  // A holder whose companion is unavailable keeps it loaded until it is released.
  const CompanionNames names{"kov_test_companion_no_work", "kov_test_companion_initialize",
                             {"kov_test_companion_work"}, "kov_test_companion_terminate"};
  // No CompanionLibrary is used here, since its own handle would keep the library loaded and the
  // last check would fail.
  VectorCompanion* holder = kov::imaging::vector_companion_create(names);
  EXPECT_TRUE(loaded("kov_test_companion_no_work"));
  kov::imaging::vector_companion_release(holder);
  EXPECT_FALSE(loaded("kov_test_companion_no_work"));
}

// ---- References --------------------------------------------------------------------------------------

TEST_F(ImagingCommon, ModuleReferenceCreatesTheLoggerFirstAndDestroysItLast) {
  // Follows the count through 0, 1, 2, 1, 0 and up again. The logger appears with the first
  // acquire, stays the same object while the count is above 0, and goes with the last release.
  ModuleLoggerReference module(kModule, kov::imaging::ExitTeardown::none);
  module.release();  // at count 0: nothing
  EXPECT_EQ(module.count(), 0);
  EXPECT_EQ(module.logger(), nullptr);

  module.acquire();
  kov::ModuleLogger* first = module.logger();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->module_id(), kModule);
  EXPECT_EQ(first->group_id(), "");
  module.acquire();
  EXPECT_EQ(module.logger(), first);
  // Two acquires take a single reference in the logger library; the further counting happens in
  // the module reference.
  EXPECT_EQ(log_.refs(kModule), 1);
  module.release();
  EXPECT_EQ(module.logger(), first);
  module.release();
  EXPECT_EQ(module.logger(), nullptr);
  EXPECT_EQ(log_.refs(kModule), 0);
  module.release();
  EXPECT_EQ(module.count(), 0);

  module.acquire();  // after the count returned to 0: a new logger
  EXPECT_NE(module.logger(), nullptr);
  // One get call for each logger created: the first acquire and the one after the count had
  // returned to 0.
  EXPECT_EQ(log_.entries_of(kModule, KOV_LOGGER_CALL_GET).size(), 2u);
  module.release();
}

// Both objects are destroyed without a release, at count 1. Their destructors must do the work of
// the last release. They live on the heap so that the test can pick the moment and the order.
TEST_F(ImagingCommon, TeardownDestroysWhatIsStillHeld) {
  CompanionLibrary lib("full");
  auto module = std::make_unique<ModuleLoggerReference>(kModule, kov::imaging::ExitTeardown::none);
  auto companion = std::make_unique<CompanionReference>(lib.names(), kov::imaging::ExitTeardown::none);
  module->acquire();
  companion->acquire();
  EXPECT_EQ(log_.refs(kModule), 1);
  ASSERT_NE(companion->usable(), nullptr);
  // Reverse order of construction, as at unloading.
  companion.reset();
  // The pair is initialise calls, then terminate calls.
  EXPECT_EQ(lib.counts(), std::make_pair(1, 1));
  module.reset();
  EXPECT_EQ(log_.refs(kModule), 0);
}

TEST(CompanionReferenceCounts, LoadsOnFirstAcquireAndReleasesOnLast) {
  CompanionLibrary lib("full");
  CompanionReference companion(lib.names(), kov::imaging::ExitTeardown::none);
  companion.release();  // at count 0: nothing
  EXPECT_EQ(companion.companion(), nullptr);

  companion.acquire();
  companion.acquire();
  VectorCompanion* holder = companion.usable();
  ASSERT_NE(holder, nullptr);
  // The second acquire only raised the count; it did not initialise the companion again.
  EXPECT_EQ(lib.counts(), std::make_pair(1, 0));
  companion.release();
  EXPECT_EQ(companion.companion(), holder);
  companion.release();
  EXPECT_EQ(companion.companion(), nullptr);
  EXPECT_EQ(lib.counts(), std::make_pair(1, 1));
  companion.release();
  EXPECT_EQ(companion.count(), 0);

  companion.acquire();  // loaded again
  EXPECT_NE(companion.usable(), nullptr);
  // The totals go on from the first round because lib keeps the library loaded; a real unload
  // would start its counters from 0 again.
  EXPECT_EQ(lib.counts(), std::make_pair(2, 1));
  companion.release();
  EXPECT_EQ(lib.counts(), std::make_pair(2, 2));
}

// companion() answers the holder whatever its state, while usable() answers null for one that is
// unavailable. Callers that want to run the work function should go by usable().
TEST(CompanionReferenceCounts, UnavailableCompanionIsInstalledButNotUsable) {
  CompanionLibrary lib("init_fails");
  CompanionReference companion(lib.names(), kov::imaging::ExitTeardown::none);
  companion.acquire();
  ASSERT_NE(companion.companion(), nullptr);
  EXPECT_EQ(companion.usable(), nullptr);
  companion.release();
  EXPECT_EQ(lib.counts(), std::make_pair(1, 1));  // its terminate still runs
}

}  // namespace

// ---- Companion module functions ----------------------------------------------------------------------

KOV_IMAGING_COMPANION_MODULE("TEST_IMAGING_COMPANION_MODULE", test_companion_module_initialize,
                             test_companion_module_terminate)

namespace {

// The two functions come from the macro above and share one counted logger: two initialises take
// one logger reference, and only the second terminate gives it back. Surplus terminates, before or
// after, answer 0 and change nothing.
TEST_F(ImagingCommon, CompanionModuleFunctionsCountTheirLogger) {
  EXPECT_EQ(test_companion_module_terminate(), 0);  // nothing initialised: no change
  EXPECT_EQ(test_companion_module_initialize(), 0);
  EXPECT_EQ(test_companion_module_initialize(), 0);
  EXPECT_EQ(log_.refs("TEST_IMAGING_COMPANION_MODULE"), 1);
  EXPECT_EQ(test_companion_module_terminate(), 0);
  EXPECT_EQ(log_.refs("TEST_IMAGING_COMPANION_MODULE"), 1);
  EXPECT_EQ(test_companion_module_terminate(), 0);
  EXPECT_EQ(log_.refs("TEST_IMAGING_COMPANION_MODULE"), 0);
  EXPECT_EQ(test_companion_module_terminate(), 0);
  // A companion writes no entries of its own.
  EXPECT_TRUE(log_.entries_of("TEST_IMAGING_COMPANION_MODULE", KOV_LOGGER_CALL_LOG).empty());
}

}  // namespace
