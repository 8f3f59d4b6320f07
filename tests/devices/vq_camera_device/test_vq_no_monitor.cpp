// The VQ module without the hot-plug monitor beside it (a folder of its own, loaded by path): it still
// initialises and lists cameras, no camera is reported, and "connect_disconnect" waits until released.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <future>
#include <string>

#include "kov/camera_sim.h"
#include "kov_test/symbols.h"
#include "kov_test/test_folder.h"

namespace {

using kov_test::symbol;

// Binds the entry points by hand from the folder's own copies instead of using the shared fixture,
// and runs one SDK session from open to close.
TEST(VqWithoutMonitor, InitialisesAndWaitsOnlyForReleases) {
  const kov_test::FolderLibraries folder(TEST_FOLDER);
  // A monitor already in the process could report the camera plugged below, and the wait would
  // then end without a release.
  ASSERT_FALSE(folder.is_loaded("zuzuzuri_kov_usb_hotplug_monitor"));
  void* sim = folder.open("kov_camera_sim");
  void* main = folder.open("zuzuzuri_unified_sdk_main");
  ASSERT_NE(sim, nullptr) << dlerror();
  ASSERT_NE(main, nullptr) << dlerror();
  auto camera_plug = symbol<int (*)(const kov_sim_camera_config*)>(sim, "kov_sim_camera_plug");
  auto open_count = symbol<int (*)(int)>(sim, "kov_sim_open_count");
  auto reset = symbol<void (*)()>(sim, "kov_sim_reset");
  auto open_sdk = symbol<int (*)()>(main, "qm_open_sdk");
  auto close_sdk = symbol<int (*)()>(main, "qm_close_sdk");
  auto device_ids = symbol<int (*)(char*, unsigned)>(main, "qm_get_device_ids");
  auto module_get = symbol<int (*)(const char*, const char*, void*, int)>(main, "qm_device_module_get_data");
  auto module_set = symbol<int (*)(const char*, const char*, void*, int)>(main, "qm_device_module_set_data");
  ASSERT_TRUE(camera_plug && open_count && reset && open_sdk && close_sdk && device_ids && module_get && module_set);

  ASSERT_EQ(open_sdk(), 0);
  char ids[1024] = {};
  ASSERT_EQ(device_ids(ids, sizeof ids), 0);
  EXPECT_STREQ(ids, "ZUZUZURI_KOV_VQ_CAMERA_DEVICE:..");  // the module initialised and was kept
  // Asked again because opening the SDK has now initialised the module, which must not have
  // brought a monitor in.
  EXPECT_FALSE(folder.is_loaded("zuzuzuri_kov_usb_hotplug_monitor"));

  // The request blocks until the release further down, so it needs a thread of its own; the future
  // tells whether it has returned.
  auto wait = std::async(std::launch::async, [&] {
    char text[64];
    // The fill tells an untouched buffer from one that received an empty string: 63 'x' characters
    // before the terminator mean nothing was written.
    memset(text, 'x', sizeof text);
    text[63] = '\0';
    EXPECT_EQ(module_get("ZUZUZURI_KOV_VQ_CAMERA_DEVICE", "connect_disconnect", text, sizeof text), 0);
    return std::string(text);
  });
  kov_sim_camera_config c{};
  c.model = "vq";
  c.serial = "S-N";
  c.id = "VQN";
  const int device = camera_plug(&c);
  ASSERT_GT(device, 0);
  // Here the timeout is the pass: the camera is plugged, yet the request is still waiting after
  // 300 ms.
  EXPECT_EQ(wait.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);  // no report
  EXPECT_EQ(open_count(device), 0);
  ASSERT_EQ(device_ids(ids, sizeof ids), 0);
  // Listing finds the camera by itself, with no arrival reported: the part grows from ":.." to
  // ":VQN,..".
  EXPECT_STREQ(ids, "ZUZUZURI_KOV_VQ_CAMERA_DEVICE:VQN,..");
  EXPECT_EQ(module_set("ZUZUZURI_KOV_VQ_CAMERA_DEVICE", "connect_disconnect_release", nullptr, 0), 0);
  ASSERT_EQ(wait.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(wait.get(), std::string(63, 'x'));  // nothing written
  EXPECT_EQ(close_sdk(), 0);
  reset();
}

}  // namespace
