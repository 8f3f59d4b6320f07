// The camera object's events, application callbacks, free-form text command, raw channel and error
// names, against a transport object of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KovCameraControl.h"
#include "fake_transport.h"
#include "kov/platform.h"
#include "kov_test/logger_readback.h"

namespace {

namespace sdk = kov::plugin_sdk;
using sdk::KovCameraControl;
using sdk_test::FakeTransport;

// The logger is loaded on the first call and this one reader serves every test, so each test has
// to restart or clear it before it counts lines.
kov_test::LoggerReadBack& log() {
  static kov_test::LoggerReadBack readback(kp_lib_load("zuzuzuri_kov_logger"));
  return readback;
}

// What the application's callbacks saw, in order: "<callback> <code> <context>" and the event data.
std::vector<std::string> g_calls;
// Appended to by the extended callback alone. The table loop clears g_calls for each case but not
// this, so data from earlier cases stays readable after the loop.
std::vector<sdk::CameraEventData> g_data;

void control(int32_t event, void* context) {
  g_calls.push_back("control " + std::to_string(event) + " " + static_cast<const char*>(context));
}
// Copies the event data, so the test can still read it after the callback has returned.
void control_ex(int32_t event, const sdk::CameraEventData* data, void* context) {
  g_calls.push_back("ex " + std::to_string(event) + " " + static_cast<const char*>(context));
  g_data.push_back(*data);
}
void notify(int32_t kind, void* context) {
  g_calls.push_back("notify " + std::to_string(kind) + " " + static_cast<const char*>(context));
}
void image(int32_t kind, void* context) {
  g_calls.push_back("image " + std::to_string(kind) + " " + static_cast<const char*>(context));
}
void reply(const char* text, void* context) {
  g_calls.push_back(std::string("reply ") + text + " " + static_cast<const char*>(context));
}

// Logging starts before the camera is created, so that lines from its creation can be read too.
// The camera holds a pointer to the transport; TearDown destroys it while the member t still
// exists.
struct Fixture : testing::Test {
  void SetUp() override {
    g_calls.clear();
    g_data.clear();
    log().start();
    camera = KovCameraControl::Create(&t, "Cam E");
    ASSERT_NE(camera, nullptr);
  }
  void TearDown() override { KovCameraControl::Destroy(camera); }
  bool logged(const char* text) { return log().logged("KovCameraControl", text); }
  // Counts log entries, not occurrences: an entry that holds the part twice adds one.
  int lines_with(const std::string& part) {
    int n = 0;
    for (const auto& e : log().entries_of("KovCameraControl")) n += e.text.find(part) != std::string::npos;
    return n;
  }

  FakeTransport t;
  KovCameraControl* camera = nullptr;
  // Callback contexts: writable because they are passed as void*, and sized to hold the
  // terminating zero that the callbacks rely on when they read them as text.
  char first[6] = "first", second[7] = "second", other[6] = "other";
};

using CameraEvents = Fixture;

TEST_F(CameraEvents, EachIdReachesItsCallbacks) {
  struct Case {
    const char* what;
    bool control, ex, notify;  // which callbacks are set
    uint32_t id;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"0..5: control, then extended", true, true, false, 3, {"control 3 second", "ex 3 second"}},
      {"only the extended callback", false, true, false, 5, {"ex 5 second"}},
      {"6 without a notification callback", true, true, false, 6, {}},
      {"6", false, false, true, 6, {"notify 0 other"}},
      {"7", false, false, true, 7, {"notify 1 other"}},
      {"8: disconnect code 6", true, false, false, 8, {"control 6 second"}},
      {"9: reconnect code 7", true, true, false, 9, {"control 7 second"}},
      {"8 without a control callback", false, true, true, 8, {}},
      {"10: an error line only", true, true, true, 10, {}},
      {"11: nothing at all", true, true, true, 11, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    g_calls.clear();
    // Both control registrations share one context: the later one's.
    EXPECT_TRUE(camera->SetCameraControlCallback(k.control ? control : nullptr, first));
    // This call comes second on purpose, and replaces the context even when its callback is null.
    // In the case for id 8 only the plain callback is set, with "first", yet the expected call is
    // "control 6 second".
    EXPECT_TRUE(camera->SetCameraControlCallbackEx(k.ex ? control_ex : nullptr, second));
    EXPECT_TRUE(camera->SetImageNotificationCallback(k.notify ? notify : nullptr, other));
    EXPECT_EQ(t.events_mask, 11);
    // Drops the lines logged by the registrations, so the counts below belong to the one event
    // raised next.
    log().clear();
    t.raise(k.id, -2, {-1, 2, -32768, 4, 5, 6, 7, 32767});
    EXPECT_EQ(g_calls, k.calls);
    EXPECT_EQ(lines_with("pending image callback execution time takes"), k.id == 6 && k.notify ? 1 : 0);
    EXPECT_EQ(lines_with("***ERROR***: invalid event id"), k.id == 10 ? 1 : 0);
    EXPECT_EQ(lines_with("CAMERA_EVENT_DISCONNECT - camera_control_callback:0x"), k.id == 8 ? 1 : 0);
    // With id 8 and no control callback the disconnect line above is still expected, but this one
    // is not.
    EXPECT_EQ(lines_with("calling back into the app"), (k.id == 8 || k.id == 9) && k.control ? 1 : 0);
    EXPECT_EQ(lines_with("Handling an event callback!"), 1);
  }
  // Ids 3 and 5 alone reach the extended callback, so the last entry comes from the id 5 case.
  // Every case raises the same value and words, so its position in the table does not matter.
  ASSERT_FALSE(g_data.empty());
  const sdk::CameraEventData d = g_data.back();  // sign-extended words
  EXPECT_EQ(d.m_Value, -2);
  EXPECT_EQ(d.m_Words[0], -1);
  EXPECT_EQ(d.m_Words[2], -32768);
  EXPECT_EQ(d.m_Words[7], 32767);
}

TEST_F(CameraEvents, ImageCallbackSkipsKindZero) {
  EXPECT_TRUE(camera->SetImageCallback(image, other));
  t.image(0);
  t.image(2);
  EXPECT_EQ(g_calls, std::vector<std::string>{"image 2 other"});
  EXPECT_TRUE(logged("Handling an image callback!"));
}

using TextCommand = Fixture;

TEST_F(TextCommand, RepliesOfEveryShape) {
  kp_test_clock_enable(1);
  EXPECT_TRUE(camera->SetTextCommandResponseCallback(reply, first));
  struct Case {
    const char* what;
    std::string queued;  // bytes the camera answers
    bool result;
    std::vector<std::string> calls;
  };
  const std::string big(400, 'b');
  // A reply is the byte 0x0a, a signed 16-bit length with the high byte first, then the body. So
  // 00 02 is 2, ff fe is -2 and 01 90 is 400, of which the callback gets 252. The last case
  // announces 9 bytes and brings 3. Explicit string sizes keep the embedded zeros, and the split
  // literal stops "abc" from being read as part of the hex escape.
  const Case cases[] = {
      {"a reply", std::string("\x0a\x00\x02OK", 5), true, {"reply OK first"}},
      {"length 0", std::string("\x0a\x00\x00", 3), true, {"reply  first"}},
      {"a negative length counts as empty", std::string("\x0a\xff\xfe", 3), true, {"reply  first"}},
      {"a body beyond the buffer is read whole, what fits kept",
       std::string("\x0a\x01\x90", 3) + big, true, {"reply " + std::string(252, 'b') + " first"}},
      {"no header", "", false, {}},
      {"a body that stops half-way", std::string("\x0a\x00\x09" "abc", 6), false, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    g_calls.clear();
    // A new transport and camera for each case, so unread bytes or state from one reply cannot
    // affect the next.
    FakeTransport u;
    KovCameraControl* c = KovCameraControl::Create(&u, "Cam T");
    ASSERT_NE(c, nullptr);
    c->SetTextCommandResponseCallback(reply, first);
    u.queue(k.queued);
    EXPECT_EQ(c->SetTextCommand("test"), k.result);
    EXPECT_EQ(u.sent(), std::string("\x09\x00\x04test", 7));  // no line end of its own
    EXPECT_EQ(g_calls, k.calls);
    char rest[8];
    // Holds for the failing shapes too: the three bytes of the unfinished body are consumed, as
    // are the 148 bytes of the long one that did not fit.
    EXPECT_EQ(u.RecvData(sizeof rest, rest, 0), 0);  // nothing of the reply left on the channel
    KovCameraControl::Destroy(c);
  }
  // Both refusals happen before anything is written, which the empty sent() below confirms.
  EXPECT_FALSE(camera->SetTextCommand(std::string(251, 'x').c_str()));
  EXPECT_FALSE(camera->SetTextCommand(nullptr));
  EXPECT_EQ(t.sent(), "");
  kp_test_clock_enable(0);
}

TEST_F(TextCommand, RawChannelAndErrorNames) {
  EXPECT_EQ(camera->SendData("abc", 3), 3);
  EXPECT_EQ(t.sent(), "abc");
  t.queue("xy");
  // Zero-filled, so the two bytes received are already terminated for the string comparison. Four
  // were asked for: a short read returns the count that was there.
  char buffer[4] = {};
  EXPECT_EQ(camera->RecvData(buffer, 4, 0), 2);
  EXPECT_STREQ(buffer, "xy");

  struct Case {
    int32_t code;
    const char* name;
  };
  // Codes 17, 19 and -5 have no name of their own and share one text, while GetLastErrorCode still
  // returns the number unchanged.
  for (const Case k : {Case{0, "KOV_NO_ERROR"}, Case{9, "KOV_ERROR_CAMERA_COMM_FAILURE"},
                       Case{16, "KOV_ERROR_INVALID_BINNING_SELECTION"}, Case{17, "KOV_ERROR_UNKNOWN"},
                       Case{19, "KOV_ERROR_UNKNOWN"}, Case{-5, "KOV_ERROR_UNKNOWN"}}) {
    FakeTransport u;
    // Set before Open, which takes its connection result from the transport. Code and name are
    // read before ClearError, which resets the code to 0.
    u.connect_code = k.code;
    KovCameraControl* c = KovCameraControl::Create(&u, "Cam R");
    c->Open();
    EXPECT_EQ(c->GetLastErrorCode(), k.code);
    EXPECT_STREQ(c->GetErrorStr(), k.name) << k.code;
    EXPECT_TRUE(c->ClearError());
    EXPECT_EQ(c->GetLastErrorCode(), 0);
    KovCameraControl::Destroy(c);
  }
}

}  // namespace
