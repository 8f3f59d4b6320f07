// The start-up sequence over each transport plug-in stand-in (Camera Link and GigE in process, USB over
// the simulated bus): a camera with per-tap gains gets both tables downloaded and a correction that makes
// its taps match; a reconnect takes both tables from the per-user files without a download.
#include <dlfcn.h>

#include "TapBalanceStartup.h"
#include "kov_test/eventually.h"
#include "tap_camera.h"

using namespace tap_test;

namespace {

struct Plugin {
  void* handle = nullptr;
  sdk::ICameraInterface* camera = nullptr;
  sdk::destroy_camera_interface_fn destroy = nullptr;
  explicit Plugin(const char* name) {
    handle = dlopen((std::string(KIT_PLUGIN_DIR) + "/lib" + name + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    auto num = reinterpret_cast<sdk::get_num_cameras_fn>(dlsym(handle, "get_num_cameras"));
    auto create = reinterpret_cast<sdk::create_camera_interface_fn>(dlsym(handle, "create_camera_interface"));
    destroy = reinterpret_cast<sdk::destroy_camera_interface_fn>(dlsym(handle, "destroy_camera_interface"));
    char camera_name[64] = {};
    if (num && create && num() > 0) camera = create(0, camera_name);
    if (camera && camera->Connect() != sdk::KOV_NO_ERROR) {
      destroy(camera);
      camera = nullptr;
    }
  }
  ~Plugin() {
    if (camera) {
      camera->Disconnect();
      destroy(camera);
    }
    if (handle) {
      if (auto unload = reinterpret_cast<sdk::lib_unload_fn>(dlsym(handle, "lib_unload"))) unload();
      dlclose(handle);
    }
  }
};

// One connection: the sequence as ConnectCommon runs it; the number of table downloads.
int connect_once(sdk::ICameraInterface* camera, TapBalance& tap) {
  sdk::ChannelLock lock;
  sdk::TextProtocol text("cam", lock);
  text.SetCamera(camera);
  tap.SetTextProtocol(&text);
  tap.SetBitsPerPixel(12);
  tap.Enable(false);
  tap.SetCameraModel("kovcam");
  tap.SetCameraSerial("TT01");
  sdk::CameraParameterBlock block{};
  snprintf(block.m_ModelName, sizeof block.m_ModelName, "kovcam");
  snprintf(block.m_SerialNumber, sizeof block.m_SerialNumber, "TT01");
  logs().clear();
  sdk::DownloadProgress* window = nullptr;
  sdk::RunTapBalanceStartup(tap, &block, camera->GetInterfaceType(), &window);
  tap.SetTextProtocol(nullptr);
  return tap_count_prefix(" ENTER");
}

TEST(TapTransports, TablesDownloadedOnceThenTakenFromTheFiles) {
  ASSERT_TRUE(logs().ok());
  logs().start();
  struct Case {
    const char* plugin;
    int transport;
  };
  for (const Case& c : {Case{"grabwell", KOV_OLDER_GRABWELL}, Case{"netwell", KOV_OLDER_NETWELL},
                        Case{"kov_usb", KOV_OLDER_USB}}) {
    SCOPED_TRACE(c.plugin);
    AppData app;
    kov_older_reset();
    kov_older_config config{};
    config.transport = c.transport;
    config.serial = "TT01";
    config.options = "taps=2/tapgain=1.0+1.05";
    ASSERT_GT(kov_older_plug(&config), 0);
    {
      Plugin p(c.plugin);
      ASSERT_NE(p.camera, nullptr);
      TapBalance tap("cam");
      EXPECT_EQ(connect_once(p.camera, tap), 2);
      ASSERT_TRUE(tap.IsEnabled());
      // A frame whose right half reads 5% high comes out flat.
      std::vector<uint16_t> frame(64 * 4);
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 64; ++x) frame[static_cast<size_t>(y * 64 + x)] = x < 32 ? 2000 : 2100;
      ASSERT_TRUE(tap.TranslatePixels(64, 4, 2, 0, frame.data()));
      EXPECT_EQ(frame[0], 2000);
      EXPECT_NEAR(frame[63], 2000, 1);
    }
    {
      Plugin p(c.plugin);  // reconnect
      ASSERT_NE(p.camera, nullptr);
      TapBalance tap("cam");
      EXPECT_EQ(connect_once(p.camera, tap), 0);
      EXPECT_TRUE(tap.IsEnabled());
      EXPECT_EQ(luts_of(tap, 1).size(), 2u);
    }
    kov_older_reset();
  }
}

}  // namespace
