// The camera object against a transport object of the test's own: creation, open and close with the
// transport's results, the plug-in's face.
#include <gtest/gtest.h>

#include <string>

#include "KovCameraControl.h"
#include "fake_transport.h"
#include "kov/platform.h"
#include "kov_test/logger_readback.h"

namespace {

namespace sdk = kov::plugin_sdk;
using sdk::KovCameraControl;
using sdk_test::FakeTransport;

struct Camera {
  explicit Camera(FakeTransport& t, const char* name = "Cam A") : object(KovCameraControl::Create(&t, name)) {}
  ~Camera() { KovCameraControl::Destroy(object); }
  KovCameraControl* object;
};

kov_test::LoggerReadBack& log() {
  static kov_test::LoggerReadBack readback(kp_lib_load("zuzuzuri_kov_logger"));
  return readback;
}

TEST(CameraControl, CreateBindsTheTransportAndNothingForNull) {
  log().start();
  EXPECT_EQ(KovCameraControl::Create(nullptr, "none"), nullptr);
  EXPECT_TRUE(log().logged("KovCameraControl", "ICameraInterface is NULL!", "KovCameraControl::Create", 0));
  EXPECT_TRUE(log().logged("KovCameraControl", "Creating a KovCameraControl object!", "kov_camera_control_create", 2));

  FakeTransport t;
  Camera c(t);
  ASSERT_NE(c.object, nullptr);
  EXPECT_EQ(t.set_common, 1);
  EXPECT_EQ(t.common, static_cast<sdk::IKovCameraCommon*>(c.object));
  EXPECT_EQ(c.object->GetCameraInterface(), &t);
  EXPECT_EQ(c.object->GetCameraParameterBlock()->m_NumImageBuffers, 8);
  EXPECT_EQ(c.object->LastError(), 0);
  EXPECT_EQ(c.object->GetImageAverageFrameCount(), 0);
  EXPECT_FALSE(c.object->IsOpen(nullptr));
  // The object's loggers carry its name as their group.
  EXPECT_TRUE(log().logged("KovCameraControl", "m_ParameterAttrTranslateTable[6]  :10", "KovCameraControl::KovCameraControl"));
  EXPECT_EQ(log().refs("KovCameraControl", "Cam A"), 2);
}

TEST(CameraControl, OpenAndCloseFollowTheTransportsResults) {
  struct Case {
    const char* what;
    int32_t connect, stop, disconnect;
    bool opened;        // Open's result
    int32_t open_error;  // the last error after Open
    bool closed;         // Close's result
    int32_t is_open;     // IsOpen after Close
  };
  const Case cases[] = {
      {"all succeed", 0, 0, 0, true, 0, true, 0},
      {"connect fails", 9, 0, 0, false, 9, true, 0},
      {"stop fails: connected, not open", 0, 12, 0, false, 12, true, 0},
      {"disconnect fails: stays open", 0, 0, 17, true, 0, false, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FakeTransport t;
    t.connect_code = k.connect;
    t.stop_code = k.stop;
    t.disconnect_code = k.disconnect;
    Camera c(t);
    EXPECT_EQ(c.object->Open(), k.opened);
    EXPECT_EQ(c.object->LastError(), k.open_error);
    EXPECT_EQ(t.stops, k.connect == 0 ? 1 : 0);
    int32_t open = -1;
    EXPECT_TRUE(c.object->IsOpen(&open));
    EXPECT_EQ(open, k.opened ? 1 : 0);
    // A second Open of an open camera calls nothing.
    EXPECT_EQ(c.object->Open(), k.opened);  // a failed one tries again
    EXPECT_EQ(t.connects, k.opened ? 1 : 2);
    EXPECT_EQ(c.object->Close(), k.closed);
    EXPECT_EQ(c.object->LastError(), k.disconnect);
    EXPECT_TRUE(c.object->IsOpen(&open));
    EXPECT_EQ(open, k.is_open);
  }
}

TEST(CameraControl, CloseOfANeverOpenedCameraStillDisconnects) {
  FakeTransport t;
  Camera c(t);
  EXPECT_TRUE(c.object->Close());
  EXPECT_EQ(t.disconnects, 1);
  EXPECT_EQ(t.connects, 0);
}

}  // namespace
