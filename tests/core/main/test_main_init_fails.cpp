// Folder: kernel, main library, logger, the VQ-like test device module and one whose initialise fails.
#include "main_fixture.h"

using namespace main_test;

namespace {

TEST_F(MainLibrary, ModuleWhoseInitialiseFailsGivesThreeAndTheRestKeepWorking) {
  ASSERT_EQ(qm_open_sdk(), 3);
  EXPECT_TRUE(logged("Failed to initialize module TEST_FAILING_DEVICE", "Device_manager::Process_module", 0));
  EXPECT_TRUE(logged("Failed to initialize the device manager!", "qm_open_sdk", 0));
  // The failed module was initialised once and uninitialised once; it is not kept.
  const DeviceState failing = device_state("libtest_failing_device.so");
  EXPECT_EQ(failing.inits, 1);
  EXPECT_EQ(failing.uninits, 1);
  EXPECT_EQ(module_ids(), "ZUZUZURI_KOV_VQ_CAMERA_DEVICE");
  EXPECT_EQ(device_ids(), "ZUZUZURI_KOV_VQ_CAMERA_DEVICE:..");
  char value[64];
  EXPECT_EQ(qm_device_module_get_data("TEST_FAILING_DEVICE", "x", value, sizeof value), 6);
  void* handle = nullptr;
  EXPECT_EQ(qm_open_device("TEST_FAILING_DEVICE", "F1", &handle), 9);
  ASSERT_EQ(qm_open_device("ZUZUZURI_KOV_VQ_CAMERA_DEVICE", "VQ-1", &handle), 0);
  EXPECT_EQ(qm_get_data(handle, "exposure", value, sizeof value), 0);
  EXPECT_STREQ(value, "VQ-1/exposure");
  EXPECT_EQ(qm_close_device(handle), 0);
  // The SDK is open although the answer was 3: closing it uninitialises the working module.
  EXPECT_EQ(qm_close_sdk(), 0);
  const DeviceState vq = device_state("libtest_vq_device.so");
  EXPECT_EQ(vq.inits, 1);
  EXPECT_EQ(vq.uninits, 1);
  EXPECT_EQ(device_state("libtest_failing_device.so").uninits, 1);
  expect_closed_answers();
}

}  // namespace
