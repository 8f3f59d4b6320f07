// A KernelClient in a folder without the kernel: built complete, failed, every function a harmless default.
// Runs on its own: it loads the client probe and the logging stand-in from its test folder by path.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "client_probe.h"
#include "kov_test/logger_readback.h"
#include "kov_test/symbols.h"

namespace {

std::string folder_file(const char* name) { return std::string(KIT_TEST_FOLDERS) + "/common_no_kernel/" + name; }

TEST(KernelClientWithoutKernel, IsCompleteAndFailedAndItsCallsDoNothing) {
  void* logger = dlopen(folder_file("libzuzuzuri_kov_logger.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(logger, nullptr) << dlerror();
  kov_test::LoggerReadBack log(logger);
  ASSERT_TRUE(log.ok());
  log.record(1);

  void* probe = dlopen(folder_file("libkov_client_probe.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(probe, nullptr) << dlerror();
  auto run = kov_test::symbol<client_probe_run_fn>(probe, "client_probe_run");
  ASSERT_NE(run, nullptr);
  ASSERT_EQ(dlopen("libzuzuzuri_unified_sdk_kernel.so", RTLD_NOW | RTLD_NOLOAD), nullptr);

  client_probe_result r;
  run("ZUZUZURI_UNIFIED_SDK_MAIN", &r);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.library_loaded, 0);
  EXPECT_EQ(r.logger_set, 0);
  EXPECT_EQ(r.mem_alloc_null, 1);
  EXPECT_EQ(r.aligned_alloc_null, 1);
  EXPECT_EQ(r.load_module_null, 1);
  EXPECT_EQ(r.path_answer, 0);
  EXPECT_EQ(r.path_buffer_kept, 1);
  EXPECT_EQ(r.list_calls, 0);
  EXPECT_EQ(r.module_id_kept, 1);
  EXPECT_EQ(log.count(), 0) << "nothing reached the logging library";

  run(nullptr, &r);
  EXPECT_EQ(r.module_id_kept, 1) << "a null module id is the empty text";
  dlclose(probe);
  dlclose(logger);
}

}  // namespace
