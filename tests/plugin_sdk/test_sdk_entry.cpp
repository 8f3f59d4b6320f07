// The exports of libkov_sdk.so and the SDK object, in a folder without any transport plug-in.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "sdk_library.h"

namespace {

using sdk_test::SdkLibrary;
namespace sdk = kov::plugin_sdk;

TEST(SdkEntry, BothVersionNamesAndTheTextWithoutPlugins) {
  SdkLibrary lib(TEST_FOLDER);
  ASSERT_TRUE(lib.ok()) << dlerror();
  EXPECT_STREQ(lib.fixed_version(), "kov_sdk.dll version 0.000003");
  EXPECT_STREQ(lib.version(), "kov_sdk.dll         - 3.6.0.0.");
  EXPECT_EQ(strchr(lib.version(), '\n'), nullptr);
}

TEST(SdkEntry, SdkObjectWithoutManager) {
  SdkLibrary lib(TEST_FOLDER);
  ASSERT_TRUE(lib.ok());
  sdk::KovSDK* a = lib.create();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(lib.create(), a);
  // Before Open: no callback is stored and every getter answers nothing.
  EXPECT_EQ(lib.set_callback([](int32_t, int32_t, const char*, const char*, const char*, void*) {}, nullptr), 0);
  EXPECT_EQ(a->GetNumberOfCameras(), 0);
  EXPECT_EQ(a->GetCamera(0), nullptr);
  EXPECT_EQ(a->GetCameraName(0), nullptr);
  EXPECT_EQ(a->GetCameraSerialNumStr(0), nullptr);
  EXPECT_EQ(a->GetCameraInterfaceTypeStr(0), nullptr);
  EXPECT_EQ(a->GetCameraAddressStr(0, 0), nullptr);
  ASSERT_NE(a->GetUtil(), nullptr);  // the writers work with or without Open
  EXPECT_FALSE(a->GetUtil()->SavePng16(nullptr, nullptr));
  EXPECT_TRUE(a->Close());  // Close without Open
  EXPECT_TRUE(a->Open());
  EXPECT_TRUE(a->Open());
  EXPECT_EQ(lib.set_callback(nullptr, nullptr), 1);
  EXPECT_TRUE(a->Close());
  EXPECT_TRUE(a->Close());
  EXPECT_EQ(lib.set_callback(nullptr, nullptr), 0);
  sdk::KovUtil* a_util = a->GetUtil();
  lib.destroy(a);
  lib.destroy(nullptr);
  sdk::KovSDK* b = lib.create();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->GetUtil(), a_util);
  lib.destroy(b);
}

}  // namespace
