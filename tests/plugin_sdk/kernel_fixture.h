// The fixture of the colour kernel tests that read their log lines back: the logging stand-in's
// read-back started for each test, a camera control's logger to pass to the kernels, and the processor
// features switched on again after each test.
#pragma once

#include <gtest/gtest.h>

#include "kov/module_logger.h"
#include "kov/platform.h"
#include "kov_test/logger_readback.h"

namespace color_test {

struct KernelFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(log.ok());
    log.start();
  }
  void TearDown() override { kp_cpu_set_disabled(0); }
  void* logger_library = kp_lib_load("zuzuzuri_kov_logger.dll");
  kov_test::LoggerReadBack log{logger_library};
  kov::ModuleLogger logger{"KovCameraControl", "colour camera"};
};

}  // namespace color_test
