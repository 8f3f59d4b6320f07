// A folder without the device-setup library: the module finds no camera (its part of the list is
// empty) though one is plugged, and opening it fails.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "kov_test/symbols.h"
#include "kov_test/temp_folder.h"

namespace {

TEST(PelkoWithoutSetupLibrary, FindsNoCamera) {
  kov_test::TempFolder appdata("kov_pelko_nosetup");
  setenv("LOCALAPPDATA", appdata.path().c_str(), 1);
  setenv("KOV_SIM_DEVICES", "::PN1:4:pelko", 1);
  void* main = dlopen(TEST_FOLDER "/libzuzuzuri_unified_sdk_main.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(main, nullptr) << dlerror();
  auto open_sdk = kov_test::symbol<int (*)()>(main, "qm_open_sdk");
  auto close_sdk = kov_test::symbol<int (*)()>(main, "qm_close_sdk");
  auto device_ids = kov_test::symbol<int (*)(char*, unsigned)>(main, "qm_get_device_ids");
  auto open_device = kov_test::symbol<int (*)(const char*, const char*, void**)>(main, "qm_open_device");
  ASSERT_TRUE(open_sdk && close_sdk && device_ids && open_device);
  ASSERT_EQ(open_sdk(), 0);
  char text[1024] = {};
  EXPECT_EQ(device_ids(text, sizeof text), 0);
  EXPECT_EQ(std::string(text), "ZUZUZURI_KOV_PELKO_CAMERA_DEVICE:.");
  void* handle = nullptr;
  EXPECT_EQ(open_device("ZUZUZURI_KOV_PELKO_CAMERA_DEVICE", "PK-PN1", &handle), 9);
  EXPECT_EQ(close_sdk(), 0);
}

}  // namespace
