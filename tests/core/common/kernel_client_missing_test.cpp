// A KernelClient in a folder without the kernel: built complete, failed, every function a harmless default.
// Runs on its own: it loads the client probe and the logging stand-in from its test folder by path.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "client_probe.h"
#include "logger.h"

namespace {

std::string folder_file(const char* name) { return std::string(KIT_TEST_FOLDERS) + "/common_no_kernel/" + name; }

TEST(KernelClientWithoutKernel, IsCompleteAndFailedAndItsCallsDoNothing) {
  void* logger = dlopen(folder_file("libzuzuzuri_kov_logger.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(logger, nullptr) << dlerror();
  reinterpret_cast<kov_logger_test_record_fn>(dlsym(logger, "kov_logger_test_record"))(1);
  auto count = reinterpret_cast<kov_logger_test_count_fn>(dlsym(logger, "kov_logger_test_count"));

  void* probe = dlopen(folder_file("libkov_client_probe.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(probe, nullptr) << dlerror();
  auto run = reinterpret_cast<client_probe_run_fn>(dlsym(probe, "client_probe_run"));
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
  EXPECT_EQ(count(), 0) << "nothing reached the logging library";

  run(nullptr, &r);
  EXPECT_EQ(r.module_id_kept, 1) << "a null module id is the empty text";
  dlclose(probe);
  dlclose(logger);
}

}  // namespace
