// Folder: kernel, main library, a DEVICE module that offers none of its functions and a DEVICE library
// without qm_module_get_name.
#include "main_fixture.h"

using namespace main_test;

namespace {

TEST_F(MainLibrary, MissingFunctionsAnswerZeroAndANamelessModuleIsSkipped) {
  ASSERT_EQ(qm_open_sdk(), 0);
  // The nameless module is not kept, never initialised, and its probe load is released.
  EXPECT_FALSE(is_loaded("libtest_nameless_device.so"));
  EXPECT_EQ(module_ids(), "TEST_INCOMPLETE_DEVICE");
  // No get_device_ids: the module's part is empty.
  EXPECT_EQ(device_ids(), "TEST_INCOMPLETE_DEVICE:.");
  // No create: it answers 0 with no device, so the handle's requests answer 6 and 7.
  void* handle = nullptr;
  ASSERT_EQ(qm_open_device("TEST_INCOMPLETE_DEVICE", "X", &handle), 0);
  ASSERT_NE(handle, nullptr);
  char value[16] = "untouched";
  EXPECT_EQ(qm_get_data(handle, "exposure", value, sizeof value), 6);
  EXPECT_EQ(qm_set_data(handle, "exposure", value, sizeof value), 7);
  EXPECT_EQ(qm_device_module_get_data("TEST_INCOMPLETE_DEVICE", "version", value, sizeof value), 0);
  EXPECT_EQ(qm_device_module_set_data("TEST_INCOMPLETE_DEVICE", "version", value, sizeof value), 0);
  EXPECT_STREQ(value, "untouched");
  EXPECT_EQ(qm_close_device(handle), 0);
  EXPECT_EQ(qm_close_sdk(), 0);
  const DeviceState incomplete = device_state("libtest_incomplete_device.so");
  EXPECT_EQ(incomplete.inits, 1);
  EXPECT_EQ(incomplete.uninits, 1);
}

}  // namespace
