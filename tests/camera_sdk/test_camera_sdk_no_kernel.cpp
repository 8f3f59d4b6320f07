// The camera interface library alone in its folder: without the kernel every open answers 1 until close.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "kov/camera/camera_sdk.h"
#include "kov_test/symbols.h"
#include "kov_test/test_folder.h"

// Loads the library on its own and takes it through close, open, discover and close again: both
// opens and both discoveries answer 1, while close answers 0 with or without an open before it.
TEST(CameraSdkNoKernel, OpenFailsUntilClose) {
  const kov_test::FolderLibraries folder(TEST_FOLDER);
  void* sdk = folder.open("zuzuzuri_kov_camera_sdk");
  ASSERT_NE(sdk, nullptr) << dlerror();
  // decltype takes each pointer type from the header without referring to the function itself, so
  // the test needs no link to the library.
  auto open = kov_test::symbol<decltype(&qm_camera_open_sdk)>(sdk, "qm_camera_open_sdk");
  auto close = kov_test::symbol<decltype(&qm_camera_close_sdk)>(sdk, "qm_camera_close_sdk");
  auto error = kov_test::symbol<decltype(&qm_camera_get_last_error)>(sdk, "qm_camera_get_last_error");
  auto discover = kov_test::symbol<decltype(&qm_camera_discover_available_cameras)>(
      sdk, "qm_camera_discover_available_cameras");
  EXPECT_EQ(close(), 0);  // without an open
  EXPECT_EQ(open(), 1);
  EXPECT_STREQ(error(), "Error: Memory deallocate error");
  EXPECT_EQ(open(), 1);
  char list[8];
  EXPECT_EQ(discover(list, sizeof list), 1);
  EXPECT_EQ(close(), 0);
  EXPECT_EQ(discover(list, sizeof list), 1);
}
