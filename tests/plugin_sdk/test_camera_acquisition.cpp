// The camera object's acquisition control against simulated older cameras, on the test clock: camera
// commands, the readiness wait of the plug-in's starts, the parameter cache, trigger set-ups by interface
// type, and the application's start, stop and trigger operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KovCameraControl.h"
#include "kov/older_camera_sim.h"
#include "kov/platform.h"
#include "kov_test/logger_readback.h"
#include "sim_channel.h"

namespace {

namespace sdk = kov::plugin_sdk;
using sdk::KovCameraControl;

// A simulated camera's channel under a chosen interface type, counting the plug-in operations.
class TypedChannel final : public sdk::ICameraInterface {
 public:
  // The type is fixed for the object's life while the bytes go through the same simulated camera,
  // so a test can change which interface branch the camera object takes and nothing else.
  TypedChannel(int camera, int32_t type) : sim_(camera), type_(type) {}
  // The counters record that an operation was called; the operations themselves report success, so
  // a failed start in these tests comes from the exchange with the camera.
  int starts = 0, stops = 0, trigger_starts = 0, trigger_stops = 0, formats = 0, buffers = 0;
  // Stays -1 until SetupImageBuffers is called, which keeps "not called" apart from a call with 0.
  int32_t buffers_allocated = -1;

  void SetCameraCommon(sdk::IKovCameraCommon*) override {}
  int32_t Connect() override { return 0; }
  int32_t Disconnect() override { return 0; }
  int32_t SendData(int32_t length, const void* data) override { return sim_.SendData(length, data); }
  int32_t RecvData(int32_t length, void* buffer, int32_t timeout_ms) override {
    return sim_.RecvData(length, buffer, timeout_ms);
  }
  // The comma operator counts the call and then returns 0, the success code; the other counting
  // operations use the same form.
  int32_t Start() override { return ++starts, 0; }
  int32_t Stop() override { return ++stops, 0; }
  int32_t GetInterfaceType() override { return type_; }
  int32_t PrepareAcquisition(sdk::CameraParameterBlock*) override { return 0; }
  int32_t SetupImageBuffers(int32_t allocated, sdk::CameraParameterBlock*) override {
    ++buffers;
    buffers_allocated = allocated;
    return 0;
  }
  int32_t SetupImageFormat(sdk::CameraParameterBlock*) override { return ++formats, 0; }
  void SetFrameCount(int32_t) override {}
  bool SetImageCallback(sdk::kov_image_handler_fn, void*) override { return true; }
  bool SetEventCallback(sdk::kov_event_handler_fn, void*) override { return true; }
  bool EnableEvents(int32_t) override { return true; }
  // Each of these pass-through operations returns a value of its own, so a call forwarded to the
  // wrong slot shows: reaching InterfaceValue25 instead of 26 would give 25.5, not 26.5.
  int32_t InterfaceOperation22() override { return 22; }
  int32_t GetDroppedFrames() override { return 0; }
  double InterfaceValue24() override { return 24.5; }
  double InterfaceValue25() override { return 25.5; }
  double InterfaceValue26() override { return 26.5; }
  double InterfaceValue27() override { return 27.5; }
  int32_t StartTriggerAcquisition() override { return ++trigger_starts, 0; }
  bool StopTriggerAcquisition() override { return ++trigger_stops, true; }
  // True for 31 alone, which lets a test see both that the argument arrives unchanged and that
  // this result is handed back.
  bool InterfaceOperation31(int32_t value) override { return value == 31; }
  bool GetLedEnable(uint8_t*) override { return true; }
  bool SetLedEnable(bool) override { return true; }
  void SetCamera(sdk::KovCameraInternal*) override {}
  sdk::KovCameraInternal* GetCamera() override { return nullptr; }

 private:
  kov_sdk_test::SimChannel sim_;
  const int32_t type_;
};

class Acquisition : public testing::Test {
 protected:
  // The clock must be switched before a camera exists, so that its waits and the kp_steady_ms
  // readings in the tests run on the same test clock.
  void SetUp() override { kp_test_clock_enable(1); }
  // The camera goes first, while its channel and the simulated camera still exist; channel_ itself
  // is released later with the fixture. Tests that destroy the camera themselves must null
  // camera_, or it would be destroyed twice here.
  void TearDown() override {
    if (camera_) KovCameraControl::Destroy(camera_);
    kov_older_reset();
    kp_test_clock_enable(0);
  }
  // A camera of the given interface type over a grabwell simulated camera with the given options.
  KovCameraControl* make(int32_t type, const char* options = nullptr) {
    id_ = kov_sdk_test::plug_older("ACQ1", options);
    EXPECT_GT(id_, 0);
    // This frees the previous channel, to which an earlier camera was given a raw pointer. A test
    // that calls make again therefore destroys its old camera first.
    channel_ = std::make_unique<TypedChannel>(id_, type);
    camera_ = KovCameraControl::Create(channel_.get(), "ACQ1");
    // Drops whatever creation sent, so that texts() and sets() count from the test's own first
    // call.
    kov_older_log_clear(id_);
    return camera_;
  }
  // The text commands the camera received, without their line ends.
  std::vector<std::string> texts() {
    // Only the line end is stripped, and a trailing blank is kept on purpose: the application
    // operations send "trig sw on " with one, the plug-in's set-ups send "trig sw on" without.
    std::vector<std::string> out;
    for (const kov_older_log_entry& e : kov_sdk_test::older_log(id_)) {
      if (e.kind != KOV_OLDER_LOG_TEXT) continue;
      std::string t = e.text;
      while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
      out.push_back(t);
    }
    return out;
  }
  // Counts writes since the last log clear that match both index and value; a write of another
  // value to the same index does not count.
  int sets(int32_t index, int32_t value) {
    int n = 0;
    for (const kov_older_log_entry& e : kov_sdk_test::older_log(id_))
      n += e.kind == KOV_OLDER_LOG_SET && e.index == index && e.value == value;
    return n;
  }

  int id_ = 0;
  std::unique_ptr<TypedChannel> channel_;
  // Owned by the fixture through Create and Destroy, not by a smart pointer; null means there is
  // nothing left to destroy.
  KovCameraControl* camera_ = nullptr;
};

TEST_F(Acquisition, CameraCommandsByPrefix) {
  ASSERT_NE(make(sdk::CAMERA_INTERFACE_CAMERA_LINK), nullptr);
  struct Case {
    const char* text;
    const char* result;  // null: none
    const char* sent;    // null: nothing sent
  };
  // What follows "cam." may be an abbreviation of a command: "st" sends "stop ", and the empty
  // text matches "calc ". It does not work the other way round, so "calcx" sends nothing, yet the
  // text after the prefix is still returned. Without the prefix, or for null, the result is null.
  const Case cases[] = {
      {"cam.c", "c", "calc "},          {"cam.", "", "calc "},       {"cam.arm", "arm", "arm "},
      {"cam.st", "st", "stop "},        {"cam.trig", "trig", "trig sw on "},
      {"cam.xyz", "xyz", nullptr},      {"cam.calcx", "calcx", nullptr},
      {"calc", nullptr, nullptr},       {nullptr, nullptr, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text ? k.text : "null");
    kov_older_log_clear(id_);
    const char* result = camera_->CameraCommand(k.text);
    if (k.result)
      EXPECT_STREQ(result, k.result);
    else
      EXPECT_EQ(result, nullptr);
    // Comparing whole lists also catches a second command sent by mistake.
    EXPECT_EQ(texts(), k.sent ? std::vector<std::string>{k.sent} : std::vector<std::string>{});
  }
  EXPECT_TRUE(kov_sdk_test::drain(id_).empty());  // every reply was read
}

TEST_F(Acquisition, PluginStartsWaitForTheCamera) {
  struct Case {
    const char* what;
    bool triggered;
    const char* options;
    int32_t result;
    uint64_t at_least_ms, below_ms;
  };
  // A ready free-running start takes 100 + 20 = 120 ms, a triggered one only the 20, and the upper
  // bounds keep the two apart. A camera that never gets ready gives result 1 after about five
  // seconds.
  const Case cases[] = {
      {"ready at the first read: 100 and 20 ms", false, "calc=0", 0, 120, 200},
      {"ready at the first read, triggered: 20 ms", true, "calc=0", 0, 20, 100},
      {"never ready", false, "calc=-1", 1, 5000, 5400},
      {"never ready, triggered", true, "calc=-1", 1, 5000, 5400},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_NE(make(sdk::CAMERA_INTERFACE_CAMERA_LINK, k.options), nullptr);
    const uint64_t start = kp_steady_ms();
    EXPECT_EQ(k.triggered ? camera_->StartTriggerCommon() : camera_->StartCommon(), k.result);
    const uint64_t took = kp_steady_ms() - start;
    EXPECT_GE(took, k.at_least_ms);
    EXPECT_LT(took, k.below_ms);
    EXPECT_EQ(channel_->formats, k.result == 0 ? 1 : 0);  // the set-up runs only once the camera is ready
    // Destroying, nulling and resetting in this order leaves the next round a fresh simulator and
    // log.
    KovCameraControl::Destroy(camera_);
    camera_ = nullptr;
    kov_older_reset();
  }
}

TEST_F(Acquisition, ParameterCacheOfAFourTapCamera) {
  ASSERT_NE(make(sdk::CAMERA_INTERFACE_CAMERA_LINK, "taps=4/size=64x48/bits=12"), nullptr);
  EXPECT_EQ(camera_->GetCameraParameter(), 0);
  // A reference into the camera's own block, valid only while the camera lives; GetCameraParameter
  // has to run before the fields are read.
  const sdk::CameraParameterBlock& b = *camera_->GetCameraParameterBlock();
  EXPECT_EQ(b.m_HSize, 64);
  EXPECT_EQ(b.m_VSize, 48);
  EXPECT_EQ(b.m_NumTaps, 4);
  EXPECT_EQ(b.m_BitsPerPixel, 12);
  EXPECT_EQ(b.m_ImageWidth, 64);
  // The line count is only required to be positive; the height and the bottom row below are then
  // checked against it rather than against 48.
  EXPECT_GT(b.m_VReadoutLines, 0);
  EXPECT_EQ(b.m_ImageHeight, b.m_VReadoutLines);  // read from the middle outward
  EXPECT_EQ(b.m_SubImageTop, 0);                   // the whole sensor: rows 0 .. L
  EXPECT_EQ(b.m_SubImageBottom, b.m_VReadoutLines);
  EXPECT_EQ(b.m_SubImageRight, 64);
  EXPECT_EQ(b.m_HostXBin, 1);
  EXPECT_EQ(b.m_HostYBin, 1);
  EXPECT_EQ(b.m_ClockSpeedMHz == 20 || b.m_ClockSpeedMHz == 40, true);
}

TEST_F(Acquisition, TriggerSetUpsByInterfaceType) {
  struct Case {
    const char* what;
    int32_t type;
    bool triggered, hw;
    std::vector<std::string> texts;
  };
  // The lists are compared in order, so the sequence of commands is part of the expectation: on
  // GigE with the hardware trigger, "arm" comes after the line has been configured. The readiness
  // wait adds no text command to any list.
  const Case cases[] = {
      {"Camera Link, free running", 5, false, false, {"trig sw on", "trig cl off", "trig a off"}},
      {"Camera Link, free running, hardware trigger (old revision: line A)", 5, false, true,
       {"trig sw off", "trig a on", "trig a hi"}},
      {"GigE, free running, hardware trigger, then armed", 4, false, true, {"trig sw off", "trig a on", "trig a hi", "arm"}},
      {"GigE, triggered, no hardware trigger (old revision)", 4, true, false, {"trig a off", "trig sw on"}},
      {"GigE, triggered, hardware trigger", 4, true, true, {"trig sw off", "trig a on", "trig a hi", "arm"}},
      {"Camera Link, triggered, no hardware trigger", 5, true, false, {"trig sw on", "trig cl off"}},
      {"Camera Link, triggered, hardware trigger", 5, true, true, {"trig sw off", "trig cl on", "trig a on", "trig cl hi", "trig a hi"}},
      {"USB, triggered, hardware trigger", 3, true, true, {"trig cl on", "trig cl hi"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_NE(make(k.type, "calc=0"), nullptr);
    // Has to be set between make and the start, because the start chooses its trigger commands
    // from this flag.
    camera_->GetCameraParameterBlock()->m_HWTriggerEnabled = k.hw ? 1 : 0;
    EXPECT_EQ(k.triggered ? camera_->StartTriggerCommon() : camera_->StartCommon(), 0);
    EXPECT_EQ(texts(), k.texts);
    EXPECT_TRUE(kov_sdk_test::drain(id_).empty());
    KovCameraControl::Destroy(camera_);
    camera_ = nullptr;
    kov_older_reset();
  }
}

TEST_F(Acquisition, ApplicationOperations) {
  ASSERT_NE(make(sdk::CAMERA_INTERFACE_CAMERA_LINK), nullptr);
  EXPECT_TRUE(camera_->Start());
  EXPECT_EQ(channel_->starts, 1);
  // Checked before the next Start, which could add further state writes to the same log.
  EXPECT_EQ(sets(sdk::CAMERA_STATE, 2), 1);
  EXPECT_TRUE(camera_->Start(31));   // then InterfaceOperation31 with the value
  EXPECT_FALSE(camera_->Start(30));
  EXPECT_TRUE(camera_->Stop());
  EXPECT_EQ(channel_->stops, 1);

  kov_older_log_clear(id_);
  EXPECT_TRUE(camera_->StopTriggerAcquisition(true));  // re-armed without the transport
  EXPECT_EQ(channel_->trigger_stops, 0);
  // The order matters: the camera is stopped before it is set up again, and armed last.
  EXPECT_EQ(texts(), (std::vector<std::string>{"stop ", "calc ", "trig sw on ", "arm "}));
  EXPECT_TRUE(camera_->StopTriggerAcquisition(false));
  EXPECT_EQ(channel_->trigger_stops, 1);

  // Clears the earlier writes so that the counts below belong to the trigger and the reset alone.
  kov_older_log_clear(id_);
  EXPECT_TRUE(camera_->IssueSoftwareTrigger());
  EXPECT_EQ(sets(sdk::SW_TRIG, 1), 1);
  EXPECT_TRUE(camera_->ResetCamera());
  // The reset also writes 1 to both binning indexes: one write each for the reset, H_BIN and V_BIN
  // makes 3.
  EXPECT_EQ(sets(sdk::CAMERA_RESET, 1) + sets(sdk::H_BIN, 1) + sets(sdk::V_BIN, 1), 3);

  EXPECT_EQ(camera_->InterfaceOperation22(), 22);
  EXPECT_EQ(camera_->InterfaceValue26(), 26.5);
  EXPECT_EQ(camera_->GetCameraInterfaceType(), 2);
}

TEST_F(Acquisition, TriggerStartWithAFailedTriggerStateWrite) {
  ASSERT_NE(make(sdk::CAMERA_INTERFACE_USB), nullptr);
  // The camera stops answering, so the trigger state write gets no reply and counts as failed.
  kov_older_fault(id_, KOV_OLDER_FAULT_SILENT, 0, 0);
  EXPECT_FALSE(camera_->StartTriggerAcquisition());
  // The transport's triggered start is called even though the whole operation returns false, but
  // the calc, trigger and arm commands are not sent.
  EXPECT_EQ(channel_->trigger_starts, 1);
  EXPECT_TRUE(texts().empty());
}

// A triggered start switches the camera over and arms it with the software trigger on; a start whose state
// writes all fail is a failed start on every interface type.
TEST_F(Acquisition, TriggerStartCommandsAndFailedStateWrites) {
  ASSERT_NE(make(sdk::CAMERA_INTERFACE_USB), nullptr);
  kov_older_log_clear(id_);
  EXPECT_TRUE(camera_->StartTriggerAcquisition());
  EXPECT_EQ(sets(sdk::TRIGGER_STATE, 1), 1);
  // The software trigger is switched on before the camera is armed, the same tail as the re-arming
  // stop sends.
  EXPECT_EQ(texts(), (std::vector<std::string>{"calc ", "trig sw on ", "arm "}));
  KovCameraControl::Destroy(camera_);
  camera_ = nullptr;
  kov_older_reset();
  for (int32_t type : {sdk::CAMERA_INTERFACE_USB, sdk::CAMERA_INTERFACE_GIGE, sdk::CAMERA_INTERFACE_CAMERA_LINK}) {
    SCOPED_TRACE(type);
    ASSERT_NE(make(type), nullptr);
    kov_older_fault(id_, KOV_OLDER_FAULT_SILENT, 0, 0);
    EXPECT_FALSE(camera_->Start());
    // The false result comes from the state writes, since the transport's own start was called
    // once and returned 0.
    EXPECT_EQ(channel_->starts, 1);
    KovCameraControl::Destroy(camera_);
    camera_ = nullptr;
    kov_older_reset();
  }
}

TEST_F(Acquisition, InterfaceTypeCodes) {
  // The codes do not follow the order of the types: USB (3) gives 1, GigE (4) gives 0 and Camera
  // Link (5) gives 2. Type 7, which is none of these, gets 0 as GigE does.
  for (const auto& [type, code] : std::vector<std::pair<int32_t, int32_t>>{{3, 1}, {4, 0}, {5, 2}, {7, 0}}) {
    ASSERT_NE(make(type), nullptr);
    EXPECT_EQ(camera_->GetCameraInterfaceType(), code) << type;
    KovCameraControl::Destroy(camera_);
    camera_ = nullptr;
    kov_older_reset();
  }
}

}  // namespace
