// Folder: kernel, main library and a PROTOCOL module: no device module is kept.
#include "main_fixture.h"

using namespace main_test;

namespace {

TEST_F(MainLibrary, NoDeviceModuleGivesEmptyLists) {
  ASSERT_EQ(qm_open_sdk(), 0);
  int result = -1;
  EXPECT_EQ(device_ids(1024, &result), "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(device_ids(1, &result), "");
  EXPECT_EQ(result, 0);
  // The name list stays empty: there is no comma to drop.
  EXPECT_EQ(module_ids(1024, &result), "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(module_ids(1, &result), "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(module_ids(0, &result), "\x7f");  // nothing written
  EXPECT_EQ(result, 15);
  EXPECT_FALSE(is_loaded("libtest_protocol_module.so"));
  EXPECT_EQ(getenv("TEST_PROTOCOL_INITIALISED"), nullptr);
  EXPECT_EQ(env_count("TEST_PROTOCOL_LOADS"), 1);
  void* handle = reinterpret_cast<void*>(1);
  EXPECT_EQ(qm_open_device("TEST_PROTOCOL", "1", &handle), 9);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(qm_close_sdk(), 0);
}

}  // namespace
