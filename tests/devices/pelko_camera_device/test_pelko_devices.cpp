// Discovery, open and close, forwarded commands and the keys the module answers itself.
#include "pelko_fixture.h"

using namespace pelko_test;

namespace {

// Checks calls from both ends: the text and code the caller gets, and the commands the simulated
// camera logged. That log is what separates a key sent on to the camera from one answered in the
// host, so tests that inspect it clear it after the open, or leave it alone when the open's own
// traffic is the subject. Camera state can also be set or read directly, past the module, to
// prepare a case or to confirm what was stored. Handles opened through the fixture are closed by
// its teardown.
class Devices : public PelkoTest {};

TEST_F(Devices, IdListHoldsTheFirstEightPelkoCameras) {
  open_sdk();
  EXPECT_EQ(ids(), "");  // no device: the module writes nothing
  plug({.id = "OTHER1", .product_id = 0x4001});
  // ids() tells this from the empty case by a doubled full stop: one is the list's own separator,
  // a second means the module wrote its end mark although it found no camera to name.
  EXPECT_EQ(ids(), ".");  // a device of another product is skipped
  kov_sim_reset();
  const char* names[] = {"P0", "P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8", "P9"};
  for (const char* n : names) plug({.id = n});
  EXPECT_EQ(ids(), "P0,P1,P2,P3,P4,P5,P6,P7,.");
}

TEST_F(Devices, AnIdThatBeginsWithIdIsRefused) {
  open_sdk();
  const int bad = plug({.id = "PA"});
  plug({.id = "PB"});
  // Changed after the arrival probe has read the old id, so the list and the open must both go by
  // what the camera answers now.
  ASSERT_EQ(kov_sim_camera_set(bad, "id", "id_PA", nullptr, 0), 0);
  EXPECT_EQ(ids(), "PB,.");
  EXPECT_EQ(open_device("PA"), nullptr);
}

TEST_F(Devices, OpenForwardsCommandsAndAnswersItsOwnKeys) {
  open_sdk();
  const int cam = plug({.id = "P42", .width = 1440, .height = 1080});
  EXPECT_EQ(open_device("P4"), nullptr);  // the id must match exactly
  void* h = open_device("P42");
  ASSERT_NE(h, nullptr);
  // Drops the commands sent by the open itself, which the check of forwarded keys below would
  // otherwise reject.
  kov_sim_camera_log_clear(cam);
  EXPECT_EQ(get(h, "exp"), "10000");
  std::string reply;
  EXPECT_EQ(set(h, "exp 20000", "", &reply), 0);
  EXPECT_EQ(reply, "20000");
  EXPECT_EQ(get(h, "usb_speed"), "USB 3.0");
  EXPECT_EQ(get(h, "image_width"), "1440");
  EXPECT_EQ(get(h, "image_height"), "1080");
  EXPECT_EQ(get(h, "image_width.max"), "1440");  // by its first word
  EXPECT_EQ(get(h, "image_metadata"), "off");
  EXPECT_EQ(get(h, "acquisition_bytes_per_frame"), std::to_string(1440 * 1080 * 2));
  EXPECT_EQ(set(h, "image_metadata", "on"), 0);
  EXPECT_EQ(get(h, "image_metadata"), "on");
  // Two bytes per pixel give 3110400; metadata adds a fixed 16384, making 3126784.
  EXPECT_EQ(get(h, "acquisition_bytes_per_frame"), std::to_string(1440 * 1080 * 2 + 16384));
  EXPECT_EQ(get(h, "image_poll_timeout_ms"), "100");
  EXPECT_EQ(set(h, "image_poll_timeout_ms", "250"), 0);
  EXPECT_EQ(get(h, "image_poll_timeout_ms"), "250");
  EXPECT_EQ(set(h, "image_poll_timeout_ms", "soon"), 7);
  std::string text;
  EXPECT_EQ(get(h, "hot_pixel_correction", &text), 0);
  EXPECT_EQ(text, "~");  // ignored: nothing written
  EXPECT_EQ(get(h, ".exp", &text), 0);  // not a name: nothing done
  EXPECT_EQ(text, "~");
  // This is the camera's own error text passed back as the value: the key was forwarded like any
  // other unknown one.
  EXPECT_EQ(get(h, "nonsense"), "error: Command not found");
  EXPECT_EQ(qm_get_data(h, "image_poll", nullptr, 8), 6);
  EXPECT_EQ(qm_get_data(h, "image_wait_per_frame", nullptr, 8), 6);
  // Only the forwarded keys reached the camera (and the region for the size keys).
  for (const std::string& c : commands(cam)) EXPECT_TRUE(c == "exp" || c == "exp 20000" || c == "roi" || c == "nonsense") << c;
  // A long reply is cut to the caller's buffer.
  EXPECT_EQ(get(h, "exp", &text, 3), 0);
  // Size 3 holds two characters of "20000" and the terminating zero.
  EXPECT_EQ(text, "20");
}

TEST_F(Devices, DiscoverAppendsTheHostParameters) {
  open_sdk();
  const int cam = plug({.id = "PD"});
  void* h = open_device("PD");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(kov_sim_camera_set(cam, "discover", "gain exp roi", nullptr, 0), 0);
  EXPECT_EQ(get(h, "discover"), "gain exp roi hbin vbin");
  // Names the camera already lists are not added again, and its order is kept.
  ASSERT_EQ(kov_sim_camera_set(cam, "discover", "hbin gain vbin", nullptr, 0), 0);
  EXPECT_EQ(get(h, "discover"), "hbin gain vbin");
}

// Every value, set and sub-query of the host-side parameters, with the text and the result code.
TEST_F(Devices, HostSideParameters) {
  open_sdk();
  const int cam = plug({.id = "PH"});
  void* h = open_device("PH");
  ASSERT_NE(h, nullptr);
  kov_sim_camera_log_clear(cam);
  const std::string disc_v =
      "{\"vbin\": {\"desc\": \"vertical bin factor\",\"syntax\": \"vbin [factor]\",\"options\": [{\"factor\": "
      "\"integer\"}],\"default\": 1,\"flags\": \"ws\",\"min\": 1,\"max\": 16,\"response\": \"integer\"}},";
  const std::string disc_h =
      "{\"hbin\": {\"desc\": \"horizontal bin factor\",\"syntax\": \"hbin [factor]\",\"options\": [{\"factor\": "
      "\"integer\"}],\"default\": 1,\"flags\": \"ws\",\"min\": 1,\"max\": 16,\"response\": \"integer\"}},";
  // The rows run in order on one open device, so later ones see earlier sets. Refused values must
  // leave the stored factor alone: after "hbin 17" and "vbin x" the factors are still 3 and 16,
  // which the size checks at the end rely on.
  struct Case {
    bool is_set;
    const char* key;
    const char* text;
    int result;
  } const cases[] = {
      {false, "hbin", "1", 0},
      {true, "hbin 3", "3", 0},
      {false, "hbin", "3", 0},
      {true, "hbin 17", "error: value out of range", 7},
      {true, "hbin 0", "error: value out of range", 7},
      {true, "vbin 16", "16", 0},
      {true, "vbin x", "error: invalid argument", 7},
      {true, "vbin -2", "error: invalid argument", 7},
      {false, "vbin.max", "16", 0},
      {false, "vbin.min", "1", 0},
      {false, "vbin.unit", "not applicable", 0},
      {false, "hbin.def", "not applicable", 0},
      {false, "hbin.height_end", "not applicable", 0},
      {false, "vbin.desc", "vertical bin factor", 0},
      {false, "hbin.desc", "horizontal bin factor", 0},
      {false, "hbin.options", "[{\"factor\": \"integer\"}]", 0},
      {false, "vbin.flags", "ws", 0},
      {false, "vbin.disc", disc_v.c_str(), 0},
      {false, "hbin.disc", disc_h.c_str(), 0},
      {false, "vbin.colour", "error: unknown parameter", 0},
      {true, "vbin.colour", "error: unknown parameter", 7},
      {true, "vbin.", "", 7},  // nothing after the full stop: no reply
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::string text;
    const int r = c.is_set ? set(h, c.key, "", &text) : get(h, c.key, &text);
    EXPECT_EQ(r, c.result);
    // An untouched buffer looks different in the two calls: a set starts from the empty value
    // passed in, a get from "~". An empty expected text therefore stands for "~" in a get.
    EXPECT_EQ(text, c.is_set || std::string(c.text).size() ? c.text : "~");
  }
  // hbin 3 wrote slot 1; vbin 16 slot 0; the camera itself was never asked to bin.
  char value[64] = {};
  ASSERT_GT(kov_sim_camera_get(cam, "vstor 1", value, sizeof value), 0);
  EXPECT_STREQ(value, "hbin 3");
  ASSERT_GT(kov_sim_camera_get(cam, "vstor 0", value, sizeof value), 0);
  EXPECT_STREQ(value, "vbin 16");
  // rfind with position 0 matches only at the start, so this demands that each command begins with
  // "vstor ".
  for (const std::string& c : commands(cam)) EXPECT_EQ(c.rfind("vstor ", 0), 0u) << c;
  // Sizes follow the host binning (1440 / 3 columns, 1080 / 16 rows).
  EXPECT_EQ(get(h, "image_width"), "480");
  // 16 goes into 1080 67 times with 8 rows over; the incomplete row is dropped.
  EXPECT_EQ(get(h, "image_height"), "67");
}

TEST_F(Devices, BinningIsRestoredFromTheStoreAtOpen) {
  open_sdk();
  const int cam = plug({.id = "PS"});
  ASSERT_EQ(kov_sim_camera_set(cam, "vstor", "0 vbin 40", nullptr, 0), 0);
  ASSERT_EQ(kov_sim_camera_set(cam, "vstor", "1 hbin 4", nullptr, 0), 0);
  void* h = open_device("PS");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(get(h, "vbin"), "1");  // 40 is out of range: the slot is rewritten
  EXPECT_EQ(get(h, "hbin"), "4");
  char value[64] = {};
  ASSERT_GT(kov_sim_camera_get(cam, "vstor 0", value, sizeof value), 0);
  EXPECT_STREQ(value, "vbin 1");
  // The log was last cleared by plug(), so it covers the open. The direct sets above leave no
  // entry in it, or the last check would trip over the test's own "vstor 1 hbin 4". A valid slot
  // is only read, never written back.
  const std::vector<std::string> sent = commands(cam);
  EXPECT_NE(std::find(sent.begin(), sent.end(), "vstor 0 vbin 1"), sent.end());
  EXPECT_EQ(std::find(sent.begin(), sent.end(), "vstor 1 hbin 4"), sent.end());
}

TEST_F(Devices, BadArgumentsGetClearCodes) {
  open_sdk();
  plug({.id = "PX"});
  void* h = open_device("PX");
  ASSERT_NE(h, nullptr);
  // A null buffer of size 0 is accepted for a forwarded key, while "arm" needs real memory and
  // refuses it with 7.
  EXPECT_EQ(qm_get_data(h, "exp", nullptr, 0), 0);  // forwarded, reply dropped
  EXPECT_EQ(qm_set_data(h, "arm", nullptr, 0), 7);
  char one[8];
  EXPECT_EQ(qm_set_data(h, "arm", one, sizeof one), 7);  // holds no frame
  void* none = reinterpret_cast<void*>(1);
  EXPECT_NE(qm_open_device(kModule, nullptr, &none), 0);
  EXPECT_NE(qm_open_device(kModule, "NOPE", &none), 0);
}

}  // namespace
