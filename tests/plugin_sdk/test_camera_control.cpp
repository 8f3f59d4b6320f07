// The camera object against a transport object of the test's own: creation, open and close with the
// transport's results, the plug-in's face.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "KovCameraControl.h"
#include "fake_transport.h"
#include "kov/older_camera_sim.h"
#include "kov/platform.h"
#include "kov_test/logger_readback.h"
#include "sim_channel.h"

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

// The name commands against replies of the test's choosing.
TEST(CameraControl, NameRepliesAndNameCommands) {
  kp_test_clock_enable(1);
  struct Case {
    const char* what;
    std::string reply;  // null text: no reply at all
    bool answered;
    const char* name;
  };
  const std::string longer(200, 'x');
  const Case cases[] = {
      {"quoted", "name \"Cam A\"", true, "Cam A"},
      {"only the first two quotes count", "name \"A\" \"B\"", true, "A"},
      {"no quotes", "name Cam A", true, ""},
      {"an unclosed quote runs to the end", "name \"Cam", true, "Cam"},
      {"a long reply is cut to the buffer", "name \"" + longer + "\"", true, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
      {"no reply", "", false, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FakeTransport t;
    Camera c(t);
    if (k.answered) t.queue_text_reply(k.reply + "\r\n>");
    const char* name = c.object->GetCameraName();
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, k.name);
    EXPECT_EQ(name, c.object->GetCameraParameterBlock()->m_CameraName);
    EXPECT_EQ(t.sent(), std::string("\x09\x00\x06name\r\n", 9));
  }

  FakeTransport t;
  Camera c(t);
  t.queue_text_reply("name \"Cam B\"\r\n>");
  EXPECT_TRUE(c.object->SetCameraName("Cam B"));
  EXPECT_EQ(t.sent(), std::string("\x09\x00\x0cname Cam B\r\n", 15));
  const std::string longest(56, 'n');
  t.queue_text_reply("ok\r\n>");
  EXPECT_TRUE(c.object->SetCameraName(longest.c_str()));
  const size_t before = t.sent().size();
  EXPECT_FALSE(c.object->SetCameraName((longest + "n").c_str()));
  EXPECT_FALSE(c.object->SetCameraName("a\r\nreset"));
  EXPECT_FALSE(c.object->SetCameraName(nullptr));
  EXPECT_EQ(t.sent().size(), before);  // refused names send nothing
  kp_test_clock_enable(0);
}

// The plug-in's text command and stop through a simulated camera, on the test clock.
class CameraOnSim : public testing::Test {
 protected:
  void SetUp() override {
    kp_test_clock_enable(1);
    id_ = kov_sdk_test::plug_older("GW-CAM1");
    ASSERT_GT(id_, 0);
    channel_ = std::make_unique<kov_sdk_test::SimChannel>(id_);
    camera_ = KovCameraControl::Create(channel_.get(), "GW-CAM1");
    ASSERT_NE(camera_, nullptr);
    kov_older_log_clear(id_);
  }
  void TearDown() override {
    KovCameraControl::Destroy(camera_);
    kov_older_reset();
    kp_test_clock_enable(0);
  }
  int sets_of_camera_state() {
    int n = 0;
    for (const kov_older_log_entry& e : kov_sdk_test::older_log(id_))
      n += e.kind == KOV_OLDER_LOG_SET && e.index == sdk::CAMERA_STATE && e.value == 0;
    return n;
  }

  int id_ = 0;
  std::unique_ptr<kov_sdk_test::SimChannel> channel_;
  KovCameraControl* camera_ = nullptr;
};

TEST_F(CameraOnSim, StopCommonTriesTwice) {
  struct Case {
    const char* what;
    int silent;  // commands left without a reply
    int32_t result;
  };
  for (const Case k : {Case{"first write succeeds", 0, 0}, Case{"first fails, second succeeds", 1, 0},
                       Case{"both fail", 2, 1}}) {
    SCOPED_TRACE(k.what);
    kov_older_log_clear(id_);
    kov_older_fault_clear(id_);
    if (k.silent) kov_older_fault(id_, KOV_OLDER_FAULT_SILENT, k.silent, 0);
    EXPECT_EQ(camera_->StopCommon(), k.result);
    EXPECT_EQ(sets_of_camera_state(), k.silent == 0 ? 1 : 2);
    kov_sdk_test::drain(id_);
  }
}

TEST_F(CameraOnSim, SendTextCommandCommon) {
  EXPECT_EQ(camera_->SendTextCommandCommon("info\r\n", true), 0);
  EXPECT_EQ(camera_->SendTextCommandCommon("info\r\n", false), 0);
  EXPECT_FALSE(kov_sdk_test::drain(id_).empty());  // the reply nobody waited for
  EXPECT_EQ(camera_->SendTextCommandCommon(nullptr, false), 1);
  kov_older_fault_text(id_, "info", 1);
  EXPECT_EQ(camera_->SendTextCommandCommon("info\r\n", true), 1);  // no reply
  EXPECT_EQ(kov_sdk_test::older_log_count(id_, KOV_OLDER_LOG_TEXT), 3);
}

// The plug-in's image face after a start: a free image, the settings filled in, posted, handed to the
// application with its stamps, given back; Close destroys the image set, and a camera object
// releases it too when it goes without one.
TEST_F(CameraOnSim, ImagesThroughBothFacesAndClose) {
  const size_t pages = kp_pages_live();
  camera_->GetCameraParameterBlock()->m_NumImageBuffers = 3;
  ASSERT_EQ(camera_->GetCameraParameter(), 0);
  ASSERT_EQ(camera_->StartCommon(), 0);
  EXPECT_GT(kp_pages_live(), pages);
  const sdk::CameraParameterBlock& b = *camera_->GetCameraParameterBlock();

  sdk::IKovCameraCommon* plugin = camera_;
  sdk::KovImageInternal* image = plugin->GetFreeImage();
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->m_Width, b.m_FrameWidth);
  EXPECT_EQ(image->m_PixelBufferSize, b.m_FrameBytes);
  plugin->FillImageInfo(image);
  EXPECT_EQ(image->m_XBin, b.m_XBin);
  EXPECT_EQ(image->m_RoiHeight, b.m_RoiYPixels);
  EXPECT_EQ(image->m_ExposureTimeMs, b.m_ExposureTime / 1000);
  image->m_TimeStampMs = static_cast<uint32_t>(kp_steady_ms());
  kp_test_clock_advance_ms(7);
  EXPECT_TRUE(plugin->SetPendingImage(image));

  sdk::KovCamera* app = camera_;
  sdk::KovImage* taken = app->GetPendingImage();
  ASSERT_EQ(taken, static_cast<sdk::KovImage*>(image));
  EXPECT_EQ(image->m_LatencyMs, 7u);
  EXPECT_EQ(image->m_TimerDeltaMs, 0u);
  EXPECT_EQ(app->GetPendingImage(), nullptr);
  EXPECT_TRUE(app->FreeImage(taken));
  EXPECT_FALSE(app->FreeImage(taken));
  EXPECT_FALSE(app->FreeImage(nullptr));
  // Three posted: the newest is taken, the two older go back to the free list.
  sdk::KovImageInternal* posted[3];
  for (auto& p : posted) {
    ASSERT_NE(p = plugin->GetFreeImage(), nullptr);
    EXPECT_TRUE(plugin->SetPendingImage(p));
  }
  EXPECT_EQ(app->GetLastPendingImage(), static_cast<sdk::KovImage*>(posted[2]));
  EXPECT_EQ(app->GetPendingImage(), nullptr);
  EXPECT_TRUE(app->FreeImage(posted[2]));
  EXPECT_NE(plugin->GetFreeImage(), nullptr);  // lent to the plug-in when the camera closes

  EXPECT_TRUE(camera_->Close());
  EXPECT_EQ(kp_pages_live(), pages);
  EXPECT_EQ(plugin->GetFreeImage(), nullptr);

  ASSERT_EQ(camera_->StartCommon(), 0);  // a new set; the object goes without a (successful) Close
  EXPECT_GT(kp_pages_live(), pages);
  KovCameraControl::Destroy(camera_);
  camera_ = nullptr;
  EXPECT_EQ(kp_pages_live(), pages);
}

// The camera object gives its text protocol and its sync table one channel lock: the plug-in's stop
// (a sync transfer) never lands inside the application's name exchange.
TEST_F(CameraOnSim, NameExchangeAndStopNeverCross) {
  std::atomic<bool> other_started{false};
  std::atomic<bool> armed{true};
  std::thread::id first;
  channel_->before_recv = [&] {
    if (std::this_thread::get_id() != first || !armed.exchange(false)) return;
    while (!other_started.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the stop would send now without the lock
  };
  channel_->clear();
  std::string name;
  std::thread a([&] {
    first = std::this_thread::get_id();
    name = camera_->GetCameraName();
  });
  while (armed.load()) std::this_thread::yield();
  std::thread b([&] {
    other_started = true;
    EXPECT_EQ(camera_->StopCommon(), 0);
  });
  a.join();
  b.join();
  channel_->before_recv = nullptr;
  EXPECT_EQ(name, "older camera");
  const auto uses = channel_->uses();
  ASSERT_FALSE(uses.empty());
  size_t switches = 0;
  for (size_t i = 1; i < uses.size(); ++i) switches += uses[i].thread != uses[i - 1].thread;
  EXPECT_EQ(switches, 1u) << "the two exchanges interleaved on the channel";
}

}  // namespace
