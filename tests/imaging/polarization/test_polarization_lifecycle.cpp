// Module lifecycle of the polarization library and its companion binding, with one companion stand-in per
// test folder (companion_stub.cpp), each test in a process of its own that links nothing of the kit and
// loads the libraries from its folder by path.
//   COMPANION_FULL          all three functions
//   COMPANION_NO_TRANSFORM  the transform is missing (initialise found, never called; terminate not bound)
//   COMPANION_INIT_FAILS    its module initialise answers 1 (not used, yet its terminate is called once)
//   COMPANION_MISSING       no companion in the folder
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "companion_stub.h"
#include "kov_test/logger_readback.h"
#include "kov_test/test_folder.h"
#include "polar_binding.h"

namespace {

using kov::polarization::polar_transform_parameters;

// The log read-back is queried by this module name, while the two names below are library names
// handed to g_folder.
constexpr const char kModule[] = "ZUZUZURI_KOV_POLARIZATION_PROCESSOR";
constexpr const char kLibrary[] = "zuzuzuri_kov_polarization_processor";
constexpr const char kCompanion[] = "zuzuzuri_kov_polarization_processor_vector_avx2";

#if defined(COMPANION_FULL)
// kPresent says the companion stays loaded while the module is initialised, even if it is
// unusable. kInitialised and kTerminated say whether its counters move in each period, not whether
// the call succeeded. kUsable says whether transforms may go to it.
constexpr bool kPresent = true, kInitialised = true, kTerminated = true, kUsable = true;
#elif defined(COMPANION_NO_TRANSFORM)
constexpr bool kPresent = true, kInitialised = false, kTerminated = false, kUsable = false;
#elif defined(COMPANION_INIT_FAILS)
constexpr bool kPresent = true, kInitialised = true, kTerminated = true, kUsable = false;
#else
constexpr bool kPresent = false, kInitialised = false, kTerminated = false, kUsable = false;
#endif

const kov_test::FolderLibraries g_folder(TEST_FOLDER);
// Lives in the test program, not in the companion, so the counts can still be read after the
// companion is unloaded. They add up over the whole process.
kov_test_polar_companion_state g_stub;

// Kept for the whole process: the logging stand-in (its records outlive every logger) and the platform
// layer (the processor feature mask). The stand-in finds its counters through the environment.
const bool g_environment = [] {
  char address[32];
  // Passed as text because the companion is loaded by path and shares no symbol with this program.
  // The variable must be set before the first initialise loads the companion.
  snprintf(address, sizeof address, "%p", static_cast<void*>(&g_stub));
  return setenv("KOV_TEST_POLAR_COMPANION_STATE", address, 1) == 0;
}();
// Globals of one source file are built in order of definition, so g_folder exists before these
// calls and g_log gets a finished handle. A failed load shows up in SetUp.
void* const g_logger = g_folder.open("zuzuzuri_kov_logger");
void* const g_platform = g_folder.open("kov_platform");
kov_test::LoggerReadBack g_log(g_logger);

void cpu_set_disabled(uint32_t mask) {
  // Looked up by name because the program does not link the platform layer. SetUp has asserted
  // g_platform before a test gets here.
  reinterpret_cast<void (*)(uint32_t)>(dlsym(g_platform, "kp_cpu_set_disabled"))(mask);
}
uint32_t cpu_features() { return reinterpret_cast<uint32_t (*)()>(dlsym(g_platform, "kp_cpu_features"))(); }
constexpr uint32_t kCpuAvx2 = 1u << 3;  // KP_CPU_AVX2

// A 16x6 frame and its outputs (sentinel-filled before each run).
struct Frame {
  std::vector<uint16_t> input = std::vector<uint16_t>(96);
  // 16 x 6 gives 96 pixels. The normalized output takes two floats per pixel, hence 192.
  std::vector<uint16_t> s0 = std::vector<uint16_t>(96), dolp = std::vector<uint16_t>(96);
  std::vector<float> normalized = std::vector<float>(192);
  Frame() {
    // The largest value is 95 * 37 = 3515, so all samples differ and fit the 12 bits and the
    // maximum of 4095 that run() passes.
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint16_t>((i * 37) % 4096);
  }
  int32_t run(const kov_test::PolarLibrary& lib, qm_polarization_processor p) {
    // One Frame serves several steps. Without the refill, a mark left by an earlier run would make
    // marked() true for a run that wrote nothing.
    s0.assign(96, 0xA5A5), dolp.assign(96, 0xA5A5), normalized.assign(192, 0.0f);
    return lib.transform(p, 1, input.data(), 1, 0, 16, 6, 12, 4095, normalized.data(), s0.data(), nullptr, nullptr,
                         nullptr, dolp.data());
  }
  bool marked() const { return s0 == std::vector<uint16_t>(96, kov_test_companion_mark); }
  bool computed() const { return !marked() && s0 != std::vector<uint16_t>(96, 0xA5A5); }
};

// Loads the library afresh for each test and unloads it afterwards, so no initialise count carries
// over. The counters in g_stub do carry over, which is why later tests compare against a starting
// value.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_environment && g_logger && g_platform && g_log.ok()) << dlerror();
    g_log.start();
    lib_ = kov_test::PolarLibrary(g_folder.open(kLibrary));
    ASSERT_TRUE(lib_.ok()) << dlerror();
  }
  void TearDown() override {
    // The handle is null when the test has already closed the library itself.
    if (lib_.handle) dlclose(lib_.handle);
    // A leftover reference would keep the library loaded, and the next test would start with its
    // old module state.
    EXPECT_FALSE(g_folder.is_loaded(kLibrary));
    // Lifts the mask even when a failed assertion left a step before its own reset.
    cpu_set_disabled(0);
  }
  kov_test::PolarLibrary lib_{nullptr};
};

// Every export but the module functions answers 2 and touches none of its arguments.
void expect_not_initialised(const kov_test::PolarLibrary& lib, qm_polarization_processor existing) {
  unsigned char garbage[256];
  memset(garbage, 0xCC, sizeof garbage);
  void* fake = garbage;
  // Preset to a known address, so that a create that writes its output despite refusing is
  // noticed.
  qm_polarization_processor out = fake;
  float matrix[16];
  memset(matrix, 0x5A, sizeof matrix);
  std::vector<uint16_t> in(16, 3), image(16, 0xA5A5);
  const size_t entries = g_log.entries_of(kModule).size();
  EXPECT_EQ(lib.create(&out), 2);
  EXPECT_EQ(out, fake);
  // A real processor is passed when there is one: the refusal must leave it intact, because a
  // later period still uses it.
  EXPECT_EQ(lib.destroy(existing ? existing : fake), 2);
  EXPECT_EQ(lib.set(fake, matrix, matrix, matrix, matrix), 2);
  EXPECT_EQ(lib.get(existing ? existing : fake, matrix, matrix, matrix, matrix), 2);
  EXPECT_EQ(lib.transform(existing ? existing : fake, 0, in.data(), 0, 0, 4, 4, 12, 4095, nullptr, image.data(),
                          nullptr, nullptr, nullptr, nullptr),
            2);
  for (unsigned char b : garbage) EXPECT_EQ(b, 0xCC);
  // Compared byte by byte, so a change to any bit of the matrices shows.
  for (unsigned char b : std::vector<unsigned char>(reinterpret_cast<unsigned char*>(matrix),
                                                    reinterpret_cast<unsigned char*>(matrix) + sizeof matrix))
    EXPECT_EQ(b, 0x5A);
  EXPECT_EQ(image, std::vector<uint16_t>(16, 0xA5A5));
  EXPECT_EQ(g_log.entries_of(kModule).size(), entries) << "nothing logged, not even a timing entry";
}

// The rows run in order on shared state and expect running totals, so a row added in the middle
// shifts those after it. The counts start from zero because this test is the first in the process
// to initialise the library.
TEST_F(Lifecycle, PeriodsOfInitialisationAsOneTable) {
  const bool avx2 = (cpu_features() & kCpuAvx2) != 0;
  const bool companion_runs = kUsable && avx2;
  Frame frame;
  qm_polarization_processor earlier = nullptr, masked = nullptr;
  // Kept outside Expect because the table is filled before any action runs; a copy stored there
  // would stay at 0.
  int32_t transforms = 0;  // expected calls of the stand-in's transform

  struct Expect {
    bool initialised;
    // Falls back to 0 when a period ends, while logger_opens keeps growing: after the first period
    // the pair is 0 and 1, during the second it is 1 and 2.
    int logger_refs;   // live logs of the module
    int logger_opens;  // kov_get_log calls so far
    bool companion_loaded;
    int32_t initialize_calls, terminate_calls;
  };
  struct Step {
    const char* what;
    std::function<void()> action;
    Expect expect;
  };
  // Totals after the first and second period. They stay 0 for a companion whose function is not
  // called.
  const int32_t i1 = kInitialised ? 1 : 0, i2 = kInitialised ? 2 : 0;
  const int32_t t1 = kTerminated ? 1 : 0, t2 = kTerminated ? 2 : 0;
  const Step steps[] = {
      {"before any initialise", [&] { EXPECT_EQ(lib_.terminate(), 0); }, {false, 0, 0, false, 0, 0}},
      {"first initialise: logger and binding", [&] { EXPECT_EQ(lib_.initialize(), 0); },
       {true, 1, 1, kPresent, i1, 0}},
      {"second initialise only counts", [&] { EXPECT_EQ(lib_.initialize(), 0); }, {true, 1, 1, kPresent, i1, 0}},
      {"a processor transforms on the companion when it is usable",
       [&] {
         // A failed ASSERT here leaves only the lambda; the loop still checks the row's counts.
         ASSERT_EQ(lib_.create(&earlier), 0);
         EXPECT_EQ(frame.run(lib_, earlier), 0);
         transforms += companion_runs ? 1 : 0;
         EXPECT_EQ(frame.marked(), companion_runs);
         EXPECT_EQ(frame.computed(), !companion_runs);
       },
       {true, 1, 1, kPresent, i1, 0}},
      {"one of two terminates keeps everything",
       [&] {
         // The count goes from 2 to 1, so the companion must still be bound for the transform
         // below.
         EXPECT_EQ(lib_.terminate(), 0);
         EXPECT_EQ(frame.run(lib_, earlier), 0);
         transforms += companion_runs ? 1 : 0;
         EXPECT_EQ(frame.marked(), companion_runs);
       },
       {true, 1, 1, kPresent, i1, 0}},
      {"the last terminate frees the logger and the binding", [&] { EXPECT_EQ(lib_.terminate(), 0); },
       {false, 0, 1, false, i1, t1}},
      {"destroy after the last terminate frees nothing",
       [&] {
         // The answer 2 means the processor was not freed, so the handle remains valid for the
         // next period.
         EXPECT_EQ(lib_.destroy(earlier), 2);
         expect_not_initialised(lib_, earlier);
       },
       {false, 0, 1, false, i1, t1}},
      {"an extra terminate changes nothing", [&] { EXPECT_EQ(lib_.terminate(), 0); }, {false, 0, 1, false, i1, t1}},
      {"a new period binds again; the earlier processor works in it",
       [&] {
         EXPECT_EQ(lib_.initialize(), 0);
         // The companion was unloaded in between, so a processor from the first period must reach
         // the newly bound one and not rely on an old address.
         EXPECT_EQ(frame.run(lib_, earlier), 0);
         transforms += companion_runs ? 1 : 0;
         EXPECT_EQ(frame.marked(), companion_runs);
         EXPECT_EQ(frame.computed(), !companion_runs);
       },
       {true, 1, 2, kPresent, i2, t1}},
      {"a processor made while AVX2 is masked keeps the SSE path",
       [&] {
         cpu_set_disabled(kCpuAvx2);
         ASSERT_EQ(lib_.create(&masked), 0);
         // The mask is lifted before the run, which shows that the path is chosen at creation.
         // Hence transforms does not grow here, even where the companion is usable.
         cpu_set_disabled(0);
         EXPECT_EQ(frame.run(lib_, masked), 0);
         EXPECT_TRUE(frame.computed());
       },
       {true, 1, 2, kPresent, i2, t1}},
      {"the period ends",
       [&] {
         // Both must go before the terminate, since destroy is refused afterwards.
         EXPECT_EQ(lib_.destroy(masked), 0);
         EXPECT_EQ(lib_.destroy(earlier), 0);
         EXPECT_EQ(lib_.terminate(), 0);
       },
       {false, 0, 2, false, i2, t2}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.action();
    const Expect& e = step.expect;
    EXPECT_EQ(g_log.refs(kModule), e.logger_refs);
    EXPECT_EQ(static_cast<int>(g_log.entries_of(kModule, KOV_LOGGER_CALL_GET).size()), e.logger_opens);
    EXPECT_EQ(g_folder.is_loaded(kCompanion), e.companion_loaded);
    EXPECT_EQ(g_stub.initialize_calls.load(), e.initialize_calls);
    EXPECT_EQ(g_stub.terminate_calls.load(), e.terminate_calls);
    // Checked after every row, so a call to the companion from a step that should make none is
    // caught too.
    EXPECT_EQ(g_stub.transform_calls.load(), transforms);
    if (!e.initialised) expect_not_initialised(lib_, nullptr);
  }
}

#if defined(COMPANION_FULL)
// Width and height differ, and so do 1000 and the 10-bit maximum, so swapped fields cannot pass
// unnoticed.
TEST_F(Lifecycle, TheCompanionReceivesTheRecordAndTheMatricesOfTheRemappedPhase) {
  if ((cpu_features() & kCpuAvx2) == 0) GTEST_SKIP() << "no AVX2: the companion is never called";
  ASSERT_EQ(lib_.initialize(), 0);
  qm_polarization_processor p = nullptr;
  ASSERT_EQ(lib_.create(&p), 0);
  float matrices[4][16];
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 16; ++i) matrices[k][i] = static_cast<float>(100 * k + i);
  ASSERT_EQ(lib_.set(p, matrices[0], matrices[1], matrices[2], matrices[3]), 0);
  std::vector<uint16_t> in(7 * 5, 1), s2(35), azimuth(35);
  std::vector<float> normalized(70);
  // Phase 1 at origin (1, -1) is phase 3 at the first pixel.
  const int32_t calls = g_stub.transform_calls.load();
  ASSERT_EQ(lib_.transform(p, 1, in.data(), 1, -1, 7, 5, 10, 1000, normalized.data(), nullptr, nullptr, s2.data(),
                           azimuth.data(), nullptr),
            0);
  ASSERT_EQ(g_stub.transform_calls.load(), calls + 1);
  // Copies the bytes at an offset into a value of the sample's type; the sample's own value is
  // overwritten. The offsets assume 8-byte pointers.
  auto field = [&](size_t offset, auto sample) {
    memcpy(&sample, g_stub.last_record + offset, sizeof sample);
    return sample;
  };
  // The record holds height before width, the reverse of the call.
  EXPECT_EQ(field(0, int32_t{}), 5);
  EXPECT_EQ(field(4, int32_t{}), 7);
  EXPECT_EQ(field(8, int32_t{}), 3);
  EXPECT_EQ(field(16, static_cast<const void*>(nullptr)), in.data());
  EXPECT_EQ(field(24, int32_t{}), 10);
  // Derived from the bit depth: 2^10 - 1 = 1023. The maximum of 1000 from the call follows as a
  // float and again as an integer.
  EXPECT_EQ(field(28, float{}), 1023.0f);
  EXPECT_EQ(field(32, float{}), 1000.0f);
  EXPECT_EQ(field(36, int32_t{}), 1000);
  EXPECT_EQ(field(40, static_cast<void*>(nullptr)), normalized.data());
  // Outputs that were not requested keep their slot as null, so the six pointers stay in call
  // order from offset 40 to 80.
  EXPECT_EQ(field(48, static_cast<void*>(nullptr)), nullptr);
  EXPECT_EQ(field(56, static_cast<void*>(nullptr)), nullptr);
  EXPECT_EQ(field(64, static_cast<void*>(nullptr)), s2.data());
  EXPECT_EQ(field(72, static_cast<void*>(nullptr)), azimuth.data());
  EXPECT_EQ(field(80, static_cast<void*>(nullptr)), nullptr);
  // Phase 3: top-left 135, top-right 0, bottom-left 90, bottom-right 45 degrees.
  const int expected[4] = {3, 0, 2, 1};
  // Slot k belongs to a pixel position and expected[k] to an argument of set, so slot 0 must hold
  // the fourth matrix. 64 bytes are 16 floats.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(memcmp(g_stub.last_matrices[k], matrices[expected[k]], 64), 0) << k;
  EXPECT_EQ(s2, std::vector<uint16_t>(35, kov_test_companion_mark));
  EXPECT_EQ(lib_.destroy(p), 0);
  EXPECT_EQ(lib_.terminate(), 0);
}
#endif

TEST_F(Lifecycle, UnloadingWhileInitialisedReleasesTheCompanionBeforeTheLogger) {
  const int32_t terminated = g_stub.terminate_calls.load();
  ASSERT_EQ(lib_.initialize(), 0);
  // Two initialises without a terminate: unloading must release everything whatever the count, yet
  // call the companion's terminate only once.
  ASSERT_EQ(lib_.initialize(), 0);
  EXPECT_EQ(g_folder.is_loaded(kCompanion), kPresent);
  dlclose(lib_.handle);
  // Keeps TearDown from closing the same handle twice.
  lib_.handle = nullptr;
  EXPECT_FALSE(g_folder.is_loaded(kLibrary));
  EXPECT_FALSE(g_folder.is_loaded(kCompanion));
  EXPECT_EQ(g_log.refs(kModule), 0);
  EXPECT_EQ(g_stub.terminate_calls.load(), terminated + (kTerminated ? 1 : 0));
}

// Runs last: the process ends with the library initialised and its companion bound; the exit-time teardown
// must release them without fault.
TEST(LifecycleAtExit, ProcessEndsWithTheLibraryStillInitialised) {
  // Uses no fixture, because Lifecycle's TearDown would close the library and require it to be
  // gone.
  kov_test::PolarLibrary lib(g_folder.open(kLibrary));
  ASSERT_TRUE(lib.ok());
  ASSERT_EQ(lib.initialize(), 0);
  qm_polarization_processor p = nullptr;
  ASSERT_EQ(lib.create(&p), 0);
  Frame frame;
  EXPECT_EQ(frame.run(lib, p), 0);
  EXPECT_EQ(lib.destroy(p), 0);  // the processor is the test's; the module stays initialised
}

}  // namespace
