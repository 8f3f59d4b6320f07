// Module lifecycle of the demosaic library with one companion variant per test folder, each in a process
// of its own: the process links nothing of the kit and loads the libraries from its folder by path.
//   DEMOSAIC_COMPANION_COUNTS      the companion, counting the calls of its functions
//   DEMOSAIC_COMPANION_MISSING     no companion in the folder
//   DEMOSAIC_COMPANION_NO_WORK     a companion without its work function
//   DEMOSAIC_COMPANION_INIT_FAILS  a companion whose module initialise answers 1
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "demosaic_binding.h"
#include "kov_test/logger_readback.h"
#include "kov_test/test_folder.h"

namespace {

constexpr const char kModule[] = "ZUZUZURI_KOV_DEMOSAIC";
constexpr const char kCompanionModule[] = "ZUZUZURI_KOV_DEMOSAIC_VECTOR_AVX2";
constexpr const char kCompanion[] = "zuzuzuri_kov_demosaic_vector_avx2";

#if defined(DEMOSAIC_COMPANION_COUNTS)
constexpr bool kHasCompanion = true, kHasTerminate = true, kUsable = true, kInitialized = true;
#elif defined(DEMOSAIC_COMPANION_NO_WORK)
// initialise is found but never called: binding stopped at the work function, so terminate stays unbound
constexpr bool kHasCompanion = true, kHasTerminate = false, kUsable = false, kInitialized = false;
#elif defined(DEMOSAIC_COMPANION_INIT_FAILS)
constexpr bool kHasCompanion = true, kHasTerminate = true, kUsable = false, kInitialized = true;
#else
constexpr bool kHasCompanion = false, kHasTerminate = false, kUsable = false, kInitialized = false;
#endif

const kov_test::FolderLibraries g_folder(TEST_FOLDER);

// Kept for the whole process: the logging stand-in (so its records outlive every logger) and the
// platform layer (for the processor feature mask).
void* const g_logger = g_folder.open("zuzuzuri_kov_logger");
void* const g_platform = g_folder.open("kov_platform");
kov_test::LoggerReadBack g_log(g_logger);

uint32_t cpu_features() {
  auto fn = reinterpret_cast<uint32_t (*)()>(dlsym(g_platform, "kp_cpu_features"));
  return fn ? fn() : 0;
}
void cpu_set_disabled(uint32_t mask) {
  auto fn = reinterpret_cast<void (*)(uint32_t)>(dlsym(g_platform, "kp_cpu_set_disabled"));
  if (fn) fn(mask);
}
constexpr uint32_t kCpuAvx2 = 1u << 3;  // KP_CPU_AVX2

struct Counts {
  int32_t initialize = 0, terminate = 0, work = 0, module = 0;
  bool operator==(const Counts&) const = default;
};

// The counts of a companion variant that is loaded (by the library or held by the test).
std::optional<Counts> companion_counts() {
  void* h = dlopen(g_folder.path(kCompanion).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return std::nullopt;
  Counts c;
  auto fn = reinterpret_cast<void (*)(int32_t*, int32_t*, int32_t*, int32_t*)>(
      dlsym(h, "kov_test_demosaic_companion_counts"));
  if (fn) fn(&c.initialize, &c.terminate, &c.work, &c.module);
  dlclose(h);
  return c;
}

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(g_logger, nullptr) << dlerror();
    ASSERT_NE(g_platform, nullptr) << dlerror();
    ASSERT_TRUE(g_log.ok());
    g_log.start();
    load();
  }
  void TearDown() override {
    unload();
    if (held_) dlclose(held_);
    cpu_set_disabled(0);
  }
  void load() {
    lib_ = kov_test::DemosaicLibrary(g_folder.open("zuzuzuri_kov_demosaic"));
    ASSERT_TRUE(lib_.ok()) << dlerror();
  }
  void unload() {
    if (lib_.handle) dlclose(lib_.handle);
    lib_ = kov_test::DemosaicLibrary(nullptr);
    EXPECT_FALSE(g_folder.is_loaded("zuzuzuri_kov_demosaic"));
  }
  // Keeps the companion loaded so that its counts can be read after the library let it go.
  void hold_companion() {
    held_ = g_folder.open(kCompanion);
    ASSERT_EQ(held_ != nullptr, kHasCompanion);
  }
  Counts counts() { return companion_counts().value_or(Counts{-1, -1, -1, -1}); }

  std::vector<uint16_t> transform(bool regular, int use_vector) {
    std::vector<uint16_t> out(3 * input_.size(), 0xBEEF);
    const int32_t code = regular ? lib_.transform(40, 20, 0, 0, 1, 1, 0, 12, input_.data(), out.data())
                                 : lib_.transform_test(40, 20, 0, 0, 1, 1, 0, 12, input_.data(), out.data(),
                                                       use_vector);
    EXPECT_EQ(code, 0);
    return out;
  }

  kov_test::DemosaicLibrary lib_{nullptr};
  void* held_ = nullptr;
  std::vector<uint16_t> input_ = [] {
    std::vector<uint16_t> v(800);
    std::mt19937 rng(7);
    for (auto& s : v) s = static_cast<uint16_t>(rng() & 0xFFF);
    return v;
  }();
};

TEST_F(Lifecycle, NestedInitialiseKeepsLoggerAndCompanionUntilTheLastTerminate) {
  EXPECT_EQ(lib_.terminate(), 0);  // nothing initialised: nothing happens
  EXPECT_FALSE(g_folder.is_loaded(kCompanion));
  EXPECT_EQ(g_log.refs(kModule), 0);

  ASSERT_EQ(lib_.initialize(), 0);
  EXPECT_EQ(g_log.refs(kModule), 1);
  EXPECT_EQ(g_folder.is_loaded(kCompanion), kHasCompanion);  // loaded whatever the processor; kept when unavailable
  if (kHasCompanion) {
    EXPECT_EQ(counts().initialize, kInitialized ? 1 : 0);
  }
  EXPECT_EQ(g_log.refs(kCompanionModule), kUsable ? 1 : 0);

  ASSERT_EQ(lib_.initialize(), 0);  // only counts
  if (kHasCompanion) {
    EXPECT_EQ(counts().initialize, kInitialized ? 1 : 0);
  }
  EXPECT_EQ(g_log.entries_of(kModule, KOV_LOGGER_CALL_GET).size(), 1u);

  ASSERT_EQ(lib_.terminate(), 0);
  EXPECT_EQ(g_log.refs(kModule), 1);
  EXPECT_EQ(g_folder.is_loaded(kCompanion), kHasCompanion);
  transform(false, 1);

  ASSERT_EQ(lib_.terminate(), 0);  // the last one: logger destroyed, companion released and unloaded
  EXPECT_EQ(g_log.refs(kModule), 0);
  EXPECT_EQ(g_log.refs(kCompanionModule), 0);
  EXPECT_FALSE(g_folder.is_loaded(kCompanion));
  std::vector<uint16_t> out(2400);
  EXPECT_EQ(lib_.transform(40, 20, 0, 0, 1, 1, 0, 12, input_.data(), out.data()), 1);
  EXPECT_EQ(lib_.terminate(), 0);

  ASSERT_EQ(lib_.initialize(), 0);  // a new logger, the companion loaded again
  EXPECT_EQ(g_log.entries_of(kModule, KOV_LOGGER_CALL_GET).size(), 2u);
  EXPECT_EQ(g_folder.is_loaded(kCompanion), kHasCompanion);
  ASSERT_EQ(lib_.terminate(), 0);
}

TEST_F(Lifecycle, CompanionTerminateRunsOnceAtTheLastTerminateWhenItWasFound) {
  if (!kHasCompanion) GTEST_SKIP() << "no companion in this folder";
  hold_companion();
  ASSERT_EQ(lib_.initialize(), 0);
  ASSERT_EQ(lib_.initialize(), 0);
  ASSERT_EQ(lib_.terminate(), 0);
  EXPECT_EQ(counts().terminate, 0);
  ASSERT_EQ(lib_.terminate(), 0);
  EXPECT_EQ(counts().terminate, kHasTerminate ? 1 : 0);
  EXPECT_EQ(counts().module, 0);  // the companion's own logger reference is back at 0
  ASSERT_EQ(lib_.terminate(), 0);
  EXPECT_EQ(counts().terminate, kHasTerminate ? 1 : 0);

  ASSERT_EQ(lib_.initialize(), 0);
  EXPECT_EQ(counts().initialize, kInitialized ? 2 : 0);
  ASSERT_EQ(lib_.terminate(), 0);
  EXPECT_EQ(counts().terminate, kHasTerminate ? 2 : 0);
}

TEST_F(Lifecycle, VectorPathIsTakenOnlyWhenAllowedAvailableAndRunnable) {
  hold_companion();
  const bool avx2 = (cpu_features() & kCpuAvx2) != 0;
  ASSERT_EQ(lib_.initialize(), 0);
  const auto scalar = transform(false, 0);
  EXPECT_EQ(transform(false, 1), scalar);
  EXPECT_EQ(transform(true, 0), scalar);
  if (kHasCompanion) {
    // work calls: the test export asked for it, then the export that follows the processor
    EXPECT_EQ(counts().work, kUsable && avx2 ? 2 : 0);
  }

  // A processor without AVX2 (as far as the feature test is told): the test export stays scalar.
  cpu_set_disabled(kCpuAvx2);
  const int32_t before = kHasCompanion ? counts().work : 0;
  EXPECT_EQ(transform(false, 1), scalar);
  if (kHasCompanion) {
    EXPECT_EQ(counts().work, before);
  }
  ASSERT_EQ(lib_.terminate(), 0);

  // Loaded while AVX2 is refused, the library's own export stays scalar; the test export can still ask for
  // the companion once the processor may run it.
  unload();
  load();
  ASSERT_EQ(lib_.initialize(), 0);
  const int32_t reloaded = kHasCompanion ? counts().work : 0;
  EXPECT_EQ(transform(true, 0), scalar);
  cpu_set_disabled(0);
  EXPECT_EQ(transform(true, 0), scalar);  // the flag was fixed at loading
  if (kHasCompanion) {
    EXPECT_EQ(counts().work, reloaded);
  }
  EXPECT_EQ(transform(false, 1), scalar);
  if (kHasCompanion) {
    EXPECT_EQ(counts().work, reloaded + (kUsable && avx2 ? 1 : 0));
  }
  ASSERT_EQ(lib_.terminate(), 0);
}

TEST_F(Lifecycle, UnloadingWithoutTerminateReleasesWhatIsHeld) {
  hold_companion();
  ASSERT_EQ(lib_.initialize(), 0);
  ASSERT_EQ(lib_.initialize(), 0);
  EXPECT_EQ(g_log.refs(kModule), 1);
  unload();
  EXPECT_EQ(g_log.refs(kModule), 0);
  EXPECT_EQ(g_log.refs(kCompanionModule), 0);
  if (kHasCompanion) {
    EXPECT_EQ(counts().terminate, kHasTerminate ? 1 : 0);
    dlclose(held_);
    held_ = nullptr;
    EXPECT_FALSE(g_folder.is_loaded(kCompanion));
  }
}

// Runs last: the process ends with the library initialised and its companion loaded; the exit-time
// teardown must release them without fault.
TEST(LifecycleAtExit, ProcessEndsWithTheLibraryStillInitialised) {
  kov_test::DemosaicLibrary lib(g_folder.open("zuzuzuri_kov_demosaic"));
  ASSERT_TRUE(lib.ok());
  ASSERT_EQ(lib.initialize(), 0);
  std::vector<uint16_t> in(64, 1), out(192);
  EXPECT_EQ(lib.transform_test(8, 8, 0, 0, 0, 0, 0, 12, in.data(), out.data(), 1), 0);
}

}  // namespace
