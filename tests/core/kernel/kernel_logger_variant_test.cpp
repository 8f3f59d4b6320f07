// The kernel beside a logging library that is missing or broken in one way: everything keeps working,
// loggers stay handles, and the logging library sees exactly the calls its exports allow.
// Runs on its own, once per test folder (KOV_TEST_FOLDER names it); loads everything by path from there.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "kernel_api.h"

namespace kernel_test {
namespace {

// The three flags after logger_present say which calls the logging library should see in that
// folder; the test turns them into exact call counts.
struct Variant {
  const char* folder;
  bool logger_present;
  bool get_log_called;  // kov_get_log exists
  bool entries_reach_log;  // kov_log is called for entries
  bool free_log_called;    // kov_free_log exists
};

// Closing does not depend on a working log: the rows that get no entries through still expect the
// close wherever the library is present.
const Variant kVariants[] = {
    {"kernel_logger_missing", false, false, false, false},
    {"kernel_logger_no_get_log", true, false, false, true},
    {"kernel_logger_no_log", true, true, false, true},
    {"kernel_logger_no_free_log", true, true, true, false},
    {"kernel_logger_get_log_zero", true, true, false, true},
    {"kernel_logger_log_fails", true, true, true, true},
};

// Null when the variable is unset or names no row. The test asserts on that, so a run without the
// variable fails and is not skipped.
const Variant* current_variant() {
  const char* name = getenv("KOV_TEST_FOLDER");
  if (!name) return nullptr;
  for (const Variant& v : kVariants)
    if (std::string(v.folder) == name) return &v;
  return nullptr;
}

// Starting from a std::string makes each + a concatenation; the plain C strings could not be added
// to each other.
std::string in_folder(const Variant& v, const char* file) {
  return std::string(KIT_TEST_FOLDERS) + "/" + v.folder + "/" + file;
}

TEST(KernelWithLoggerVariant, EverythingWorksAndTheLibrarySeesOnlyWhatItOffers) {
  const Variant* v = current_variant();
  ASSERT_NE(v, nullptr) << "KOV_TEST_FOLDER names no known folder";
  SCOPED_TRACE(v->folder);

  LoggerReadBack log;
  void* logger_library = nullptr;
  if (v->logger_present) {
    // Loaded before the kernel, so recording is on before the kernel makes its first call, and
    // held to the end, so the records can still be read after uninitialize.
    logger_library = dlopen(in_folder(*v, "libzuzuzuri_kov_logger.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(logger_library, nullptr) << dlerror();
    ASSERT_TRUE(log.bind(logger_library));
    log.record(1);
  }
  void* library = dlopen(in_folder(*v, "libzuzuzuri_unified_sdk_kernel.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  KernelApi kernel;
  ASSERT_TRUE(kernel.bind_exports(library));

  ASSERT_EQ(kernel.initialize(), 0);
  ASSERT_TRUE(kernel.bind_table());
  EXPECT_EQ(kernel.num_functions(), 14);

  static const char kModule[] = "VARIANT_MODULE", kGroup[] = "";
  void* logger = kernel.get_logger(kModule, kGroup);
  EXPECT_NE(logger, nullptr) << "a handle even when the log could not open";
  kernel.log_error(logger, "/src/variant.cpp", 1, "variant", "variant message");
  kernel.log_information(logger, "/src/variant.cpp", 2, "variant", "50% done");

  // The kernel may hold memory of its own by now, so the checks use the difference: 100 bytes
  // asked for add 104, and the free takes the same 104 off.
  const int32_t before = kernel.total();
  void* block = kernel.mem_alloc(100);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(kernel.total(), before + 104);
  EXPECT_EQ(kernel.mem_free(block), 0);
  EXPECT_EQ(kernel.total(), before);

  EXPECT_EQ(reinterpret_cast<uintptr_t>(kernel.free_logger(kModule, kGroup)), 1u);
  EXPECT_EQ(kernel.uninitialize(), 0);

  if (v->logger_present) {
    EXPECT_EQ(log.calls(KOV_LOGGER_CALL_GET, kModule, kGroup), v->get_log_called ? 1 : 0);
    // Two entries were sent, one error and one information. Counting by kModule leaves out what
    // the kernel logs for itself.
    EXPECT_EQ(log.calls(KOV_LOGGER_CALL_LOG, kModule, kGroup), v->entries_reach_log ? 2 : 0);
    EXPECT_EQ(log.calls(KOV_LOGGER_CALL_FREE, kModule, kGroup), v->free_log_called ? 1 : 0)
        << "a logger that never became ready still closes its log";
    // How many entries the kernel writes of its own is not fixed here, only whether any arrived.
    const bool kernel_entries = log.calls(KOV_LOGGER_CALL_LOG, "ZUZUZURI_UNIFIED_SDK_KERNEL", "") > 0;
    EXPECT_EQ(kernel_entries, v->entries_reach_log);
    // A reference remains only where the log was opened and the library has no way to close it, as
    // in the kernel_logger_no_free_log row.
    EXPECT_EQ(log.refs(kModule, kGroup), v->get_log_called && !v->free_log_called ? 1 : 0);
    if (v->entries_reach_log) {
      auto written = log.entries_of(kModule);
      ASSERT_EQ(written.size(), 2u);
      EXPECT_EQ(written[1].text, "50% done");
    }
  } else {
    // RTLD_NOLOAD loads nothing and answers a handle only for a library already in the process, so
    // null shows that none was brought in.
    EXPECT_EQ(dlopen("libzuzuzuri_kov_logger.so", RTLD_NOW | RTLD_NOLOAD), nullptr) << "no logging library";
  }

  // The kernel goes first, while the logging library it may call is still held.
  dlclose(library);
  if (logger_library) dlclose(logger_library);
}

}  // namespace
}  // namespace kernel_test
