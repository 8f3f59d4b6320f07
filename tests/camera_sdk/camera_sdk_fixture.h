// The camera interface library loaded by path from its test folder, with the scripted device modules of
// that folder (the very copies the SDK main library loads) and a camera opened on them.
#pragma once

#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "kov/camera/camera_sdk.h"
#include "kov_test/symbols.h"
#include "kov_test/test_folder.h"

namespace camera_test {

// One scripted module: what its devices answer and what they were sent.
struct ScriptedModule {
  void* library = nullptr;
  void reset() const { kov_test::symbol<void (*)()>(library, "test_reset")(); }
  void devices(const char* ids) const { kov_test::symbol<void (*)(const char*)>(library, "test_devices")(ids); }
  void reply(const char* id, const char* key, int code, const char* text) const {
    kov_test::symbol<void (*)(const char*, const char*, int, const char*)>(library, "test_reply")(id, key, code, text);
  }
  // The commands since the last call, one "id get key" or "id set key" per line.
  std::string sent() const { return kov_test::symbol<const char* (*)()>(library, "test_sent")(); }
};

class CameraSdk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const kov_test::FolderLibraries folder(TEST_FOLDER);
    sdk = folder.open("zuzuzuri_kov_camera_sdk");
    ASSERT_NE(sdk, nullptr) << dlerror();
    vq.library = folder.open("scripted_vq_camera");
    pelko.library = folder.open("scripted_pelko_camera");
    ASSERT_TRUE(vq.library && pelko.library);
  }
  void SetUp() override {
    vq.reset();
    pelko.reset();
    ASSERT_EQ(fn<decltype(&qm_camera_open_sdk)>("qm_camera_open_sdk")(), 0);
  }
  void TearDown() override {
    if (camera) {
      EXPECT_EQ(fn<decltype(&qm_camera_close_camera)>("qm_camera_close_camera")(camera), 0);
    }
    camera = nullptr;
    EXPECT_EQ(fn<decltype(&qm_camera_close_sdk)>("qm_camera_close_sdk")(), 0);
  }

  template <class F>
  static F fn(const char* name) {
    F f = kov_test::symbol<F>(sdk, name);
    EXPECT_NE(f, nullptr) << name;
    return f;
  }

  // Discovers the VQ device "1" with the serial number and opens it with the "discover" words; the
  // command log is empty afterwards.
  void open_camera(const char* discover, const char* serial = "S1") {
    vq.devices("1");
    vq.reply("1", "sernum", 0, serial);
    vq.reply("1", "discover", 0, discover);
    char list[64];
    ASSERT_EQ(fn<decltype(&qm_camera_discover_available_cameras)>("qm_camera_discover_available_cameras")(
                  list, sizeof list), 0);
    ASSERT_EQ(fn<decltype(&qm_camera_open_camera)>("qm_camera_open_camera")(serial, &camera), 0);
    vq.sent();
  }

  std::string last_error() { return fn<decltype(&qm_camera_get_last_error)>("qm_camera_get_last_error")(); }

  static inline void* sdk = nullptr;
  static inline ScriptedModule vq, pelko;
  void* camera = nullptr;
};

}  // namespace camera_test

// A function of the library by its own name and type.
#define CAM(name) (camera_test::CameraSdk::fn<decltype(&::name)>(#name))
