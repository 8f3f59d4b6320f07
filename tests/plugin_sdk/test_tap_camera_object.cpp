// Tap balance through the camera object: ConnectCommon ends with the start-up sequence, the parameter and
// the application's switch reach the correction, and a reconnect takes the tables from the per-user files.
#include "KovCameraControl.h"
#include "kov_test/eventually.h"
#include "tap_camera.h"

using namespace tap_test;
using sdk::KovCameraControl;

namespace {

struct Connected {
  Connected(int id, int type) : channel(id, type), camera(KovCameraControl::Create(&channel, "cam")) {
    EXPECT_NE(camera, nullptr);
    camera->GetCameraParameterBlock()->m_TapBalanceEnable = 1;
    logs().clear();
    EXPECT_EQ(camera->ConnectCommon(), 0);
  }
  ~Connected() { KovCameraControl::Destroy(camera); }
  ChannelCamera channel;
  KovCameraControl* camera;
};

TEST(TapCameraObject, ConnectDownloadsOnceAndTheSwitchesReachTheCorrection) {
  ASSERT_TRUE(logs().ok());
  logs().start();
  AppData app;
  kov_older_config config{};
  config.transport = KOV_OLDER_GRABWELL;
  config.serial = "CO01";
  config.options = "taps=2/tapgain=1.0+1.05";
  const int id = kov_older_plug(&config);
  ASSERT_GT(id, 0);
  {
    Connected c(id, sdk::CAMERA_INTERFACE_CAMERA_LINK);
    EXPECT_EQ(tap_count_prefix(" ENTER"), 2);
    EXPECT_EQ(c.camera->GetIntParameter(sdk::KOV_PARAM_TAP_BALANCE_ENABLE), 1);
    EXPECT_FALSE(c.camera->EnableTapBalance(1, true));
    EXPECT_TRUE(c.camera->SetIntParameter(sdk::KOV_PARAM_TAP_BALANCE_ENABLE, 0));
    EXPECT_EQ(c.camera->GetIntParameter(sdk::KOV_PARAM_TAP_BALANCE_ENABLE), 0);
    EXPECT_TRUE(c.camera->EnableTapBalance(0, true));
    EXPECT_EQ(c.camera->GetIntParameter(sdk::KOV_PARAM_TAP_BALANCE_ENABLE), 1);
    int32_t rows = 0, taps = 0;
    ASSERT_TRUE(c.camera->TapBalanceSelectTable(0));
    ASSERT_TRUE(c.camera->TapBalanceGetTableConfig(&rows, &taps));
    EXPECT_EQ(rows, 16);
    EXPECT_EQ(taps, 2);
    float mv = 0, g1 = 0, g2 = 0;
    ASSERT_TRUE(c.camera->TapBalanceGetTableDataRow(0, &mv, &g1, &g2));
    EXPECT_EQ(g2, 1.05f);
  }
  {
    Connected again(id, sdk::CAMERA_INTERFACE_CAMERA_LINK);  // reconnect: from the per-user files
    EXPECT_EQ(tap_count_prefix(" ENTER"), 0);
    EXPECT_EQ(again.camera->GetIntParameter(sdk::KOV_PARAM_TAP_BALANCE_ENABLE), 1);
  }
  // A camera whose flash geometry cannot be read: the correction stays off while the request says on.
  kp_test_clock_enable(1);
  kov_older_fault_text(id, "tb p s", 0);
  remove(app.path("kov_kovcam_CO01_20MHz.txt").c_str());
  {
    Connected faulted(id, sdk::CAMERA_INTERFACE_CAMERA_LINK);
    EXPECT_TRUE(faulted.camera->EnableTapBalance(0, true));
    EXPECT_EQ(faulted.camera->GetCameraParameterBlock()->m_TapBalanceEnable, 1);
    EXPECT_EQ(faulted.camera->GetIntParameter(sdk::KOV_PARAM_TAP_BALANCE_ENABLE), 0);
  }
  kp_test_clock_enable(0);
  kov_older_unplug(id);
}

}  // namespace
