// A freshly loaded kernel per test, with the logging stand-in held and recording.
#pragma once

#include <gtest/gtest.h>

#include "kernel_api.h"
#include "kov/platform.h"

namespace kernel_test {

constexpr const char* kKernelId = "ZUZUZURI_UNIFIED_SDK_KERNEL";

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Held by the test, so its records outlive the kernel's own loads of it.
    logger_library_ = kp_lib_load("zuzuzuri_kov_logger.dll");
    ASSERT_NE(logger_library_, nullptr);
    ASSERT_TRUE(log.bind(logger_library_));
    log.start();
    kernel_library_ = kp_lib_load(kov::kKernelLibraryName);
    ASSERT_NE(kernel_library_, nullptr);
    ASSERT_TRUE(kernel.bind_exports(kernel_library_));
  }
  void TearDown() override {
    if (kernel_library_) kp_lib_unload(kernel_library_);  // the last load: the kernel goes with it
    if (logger_library_) kp_lib_unload(logger_library_);
  }
  // The first initialise and the table functions.
  void initialise() {
    ASSERT_EQ(kernel.initialize(), 0);
    ASSERT_TRUE(kernel.bind_table());
  }
  // Unloads the kernel now (TearDown then has nothing left to unload).
  void unload_kernel() {
    kp_lib_unload(kernel_library_);
    kernel_library_ = nullptr;
  }

  KernelApi kernel;
  LoggerReadBack log;
  void* kernel_library_ = nullptr;
  void* logger_library_ = nullptr;
};

}  // namespace kernel_test
