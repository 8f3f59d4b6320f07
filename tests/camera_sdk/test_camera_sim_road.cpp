// The camera road against the simulated cameras: discovery by serial number, open, settings with the
// firmware's refusals, and frames by callback and by polling compared with the camera's own picture.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "camera_sim_fixture.h"

using namespace road_test;

namespace {

// Runs the camera library against simulated cameras, from discovery to the pixels of the frames.
// The library is opened once for the suite; a test plugs its cameras, finds them by serial number,
// opens them and then reads settings or arms them for frames. Expected pixels come from the
// simulator, asked with the device number from the plug and the frame count the library reported.
// Handles opened through the fixture are collected and closed after each test, before the
// simulator is reset under them.
class Road : public ::testing::Test {
 protected:
  // The simulator is reset before the library opens, and TearDownTestSuite goes the other way
  // round: library closed first, then the reset. An ASSERT that fails here returns at once, so a
  // library that did not load is never called.
  static void SetUpTestSuite() {
    kov_sim_reset();
    ASSERT_NE(sdk_library(), nullptr);
    ASSERT_EQ(SDK(qm_camera_open_sdk)(), 0);
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(SDK(qm_camera_close_sdk)(), 0);
    kov_sim_reset();
  }
  // Runs after each test, also after one that an ASSERT ended early, so the next test starts with
  // no open handle and no plugged camera. Closing must come first, while the simulated devices
  // behind the handles still exist.
  void TearDown() override {
    for (void* c : opened) EXPECT_EQ(SDK(qm_camera_close_camera)(c), 0);
    opened.clear();
    kov_sim_reset();
  }

  // The buffer starts as "x", so a call that answers 0 without writing anything gives "x" and not
  // the empty list a test may expect. The checks are EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  std::string discover() {
    char list[256] = "x";
    EXPECT_EQ(SDK(qm_camera_discover_available_cameras)(list, sizeof list), 0) << SDK(qm_camera_get_last_error)();
    return list;
  }
  // Answers null when the open failed, after noting the failure, so callers that go on to use the
  // camera must check it. Null is not recorded, as TearDown closes everything in `opened`.
  void* open(const char* serial) {
    void* camera = nullptr;
    EXPECT_EQ(SDK(qm_camera_open_camera)(serial, &camera), 0) << serial;
    if (camera) opened.push_back(camera);
    return camera;
  }
  // Plugs, discovers and opens one camera; VQ column balance off, so pixels equal the source.
  void* plug_and_open(const Sim& s, int* device) {
    *device = plug(s);
    // Searched for within the list, not compared with it: cameras from earlier rounds of a test's
    // loop stay plugged until TearDown, so the list may hold several serial numbers.
    EXPECT_NE(discover().find(s.serial), std::string::npos);
    void* camera = open(s.serial);
    if (camera && strcmp(s.model, "vq") == 0) {
      char reply[64];
      EXPECT_EQ(SDK(_internal_command)(camera, "ccoff", reply, sizeof reply), 0);
    }
    return camera;
  }
  // As a std::string the text is compared by content; EXPECT_EQ on two char pointers would compare
  // addresses.
  std::string last_error() { return SDK(qm_camera_get_last_error)(); }

  // Non-null handles that TearDown closes; a test that closes one itself must take it out of here.
  std::vector<void*> opened;
};

TEST_F(Road, DiscoveryFindsEveryCameraBySerialAndOpensIt) {
  EXPECT_EQ(discover(), "");
  struct Case {
    Sim sim;
    const char* model;
    const char* firmware;
    int bit_depth, sensor_type, phase_result, phase;  // phase: colour filter or polarizer, as the kind has
  } const cases[] = {
      {{"vq", "RB1", KOV_SIM_KIND_BAYER, 3, 256, 192, 12, 1}, "VQ-C256", "3.2.1", 12, 1, 0, 3},
      {{"vq", "RM1", KOV_SIM_KIND_MONO, 0, 128, 64, 10}, "VQ-M128", "3.2.1", 10, 0, 1002, -1},
      {{"pelko", "RP1", KOV_SIM_KIND_POLAR, 2, 320, 64, 10}, "PK-P320", "2.7.0", 10, 2, 0, 2},
  };
  for (const Case& c : cases) plug(c.sim);
  // The VQ module's cameras first, then the Pelko module's; the serial numbers as the cameras answer them.
  EXPECT_EQ(discover(), "RB1 RM1 RP1");
  char small[11];  // exactly the text's length: cut by one and refused
  // Three serial numbers of 3 characters and two spaces make 11, and the terminator needs a
  // twelfth byte. The call still fills the buffer, with 10 characters and the terminator, and
  // answers 1001.
  EXPECT_EQ(SDK(qm_camera_discover_available_cameras)(small, sizeof small), 1001);
  EXPECT_STREQ(small, "RB1 RM1 RP");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.sim.serial);
    // Cameras from earlier rounds stay open, so by the third round three cameras of two modules
    // are open together.
    void* camera = open(c.sim.serial);
    ASSERT_NE(camera, nullptr);
    char text[64];
    EXPECT_EQ(SDK(qm_camera_get_model)(camera, text, sizeof text), 0);
    EXPECT_STREQ(text, c.model);
    EXPECT_EQ(SDK(qm_camera_get_firmware_version)(camera, text, sizeof text), 0);
    EXPECT_STREQ(text, c.firmware);
    EXPECT_EQ(SDK(qm_camera_get_serial_number)(camera, text, sizeof text), 0);
    EXPECT_STREQ(text, c.sim.serial);
    int width = 0, height = 0, bits = 0, port = -1, type = -1, phase = -1;
    EXPECT_EQ(SDK(qm_camera_get_sensor_width)(camera, &width), 0);
    EXPECT_EQ(SDK(qm_camera_get_sensor_height)(camera, &height), 0);
    EXPECT_EQ(width, static_cast<int>(c.sim.width));
    EXPECT_EQ(height, static_cast<int>(c.sim.height));
    EXPECT_EQ(SDK(qm_camera_get_bit_depth)(camera, &bits), 0);
    EXPECT_EQ(bits, c.bit_depth);
    EXPECT_EQ(SDK(qm_camera_get_usb_port_type)(camera, &port), 0);
    EXPECT_EQ(port, KOV_CAMERA_USB_3_0);
    EXPECT_EQ(SDK(qm_camera_get_camera_sensor_type)(camera, &type), 0);
    EXPECT_EQ(type, c.sensor_type);
    // Only the polarized kind is asked for its polarizer phase. The monochrome camera is asked for
    // a colour filter phase it does not have, which gives the 1002 in its row.
    const int phase_result = c.sensor_type == KOV_CAMERA_MONOCHROME_POLARIZED
                                 ? SDK(qm_camera_get_polar_phase)(camera, &phase)
                                 : SDK(qm_camera_get_color_filter_array_phase)(camera, &phase);
    EXPECT_EQ(phase_result, c.phase_result);
    // After a refusal the phase is not looked at, so the -1 in the monochrome row is a filler.
    if (c.phase_result == 0) {
      EXPECT_EQ(phase, c.phase);
    }
  }
  // Called directly because the fixture's open() expects success. An unknown serial number must
  // also leave the handle null, or a caller could go on with a camera that was not opened.
  void* none = nullptr;
  EXPECT_EQ(SDK(qm_camera_open_camera)("NOPE", &none), 1002);
  EXPECT_EQ(none, nullptr);
}

// Settings go to the camera as commands and come back as it holds them; its refusals become 1005 with
// the firmware's phrase as the last error.
TEST_F(Road, SettingsRoundTripAndRefusalsThroughBothModules) {
  // The VQ camera has a gain table of 6 dB steps; the Pelko camera answers "not applicable", so a gain
  // index is tenths of a decibel.
  struct Case {
    Sim sim;
    // Gain index 3 in decibels: three 6 dB steps are 18.0 on the VQ camera, three tenths are 0.3
    // on the Pelko camera.
    double decibels_of_3;
    // The way back for 13 dB: the nearest 6 dB step is 12 dB, index 2, while in tenths it is
    // exactly 130.
    int gain_of_13_decibels;
  } const cases[] = {{{"vq", "SV1", KOV_SIM_KIND_BAYER, 0, 256, 128}, 18.0, 2},
                     {{"pelko", "SP1", KOV_SIM_KIND_MONO, 0, 256, 128}, 0.3, 130}};
  for (const Case& c : cases) {
    const Sim& s = c.sim;
    SCOPED_TRACE(s.serial);
    int device = 0;
    void* camera = plug_and_open(s, &device);
    ASSERT_NE(camera, nullptr);

    EXPECT_EQ(SDK(qm_camera_set_exposure_time)(camera, 25000), 0);
    long long exposure = 0;
    EXPECT_EQ(SDK(qm_camera_get_exposure_time)(camera, &exposure), 0);
    EXPECT_EQ(exposure, 25000);

    // The corners are inclusive, so the image is 191 - 64 + 1 = 128 wide and 95 - 32 + 1 = 64
    // high, as checked below.
    EXPECT_EQ(SDK(qm_camera_set_roi)(camera, 64, 32, 191, 95), 0);
    int x0 = -1, y0 = -1, x1 = -1, y1 = -1, width = 0, height = 0;
    EXPECT_EQ(SDK(qm_camera_get_roi)(camera, &x0, &y0, &x1, &y1), 0);
    EXPECT_EQ(std::vector<int>({x0, y0, x1, y1}), std::vector<int>({64, 32, 191, 95}));
    EXPECT_EQ(SDK(qm_camera_get_image_width)(camera, &width), 0);
    EXPECT_EQ(SDK(qm_camera_get_image_height)(camera, &height), 0);
    EXPECT_EQ(width, 128);
    EXPECT_EQ(height, 64);

    int gain_min = -1, gain_max = -1, gain = -1;
    EXPECT_EQ(SDK(qm_camera_get_gain_range)(camera, &gain_min, &gain_max), 0);
    EXPECT_EQ(gain_min, 0);
    // The steps after this set and convert index 3, so the range has to reach it.
    EXPECT_GE(gain_max, 3);
    EXPECT_EQ(SDK(qm_camera_set_gain)(camera, 3), 0);
    EXPECT_EQ(SDK(qm_camera_get_gain)(camera, &gain), 0);
    EXPECT_EQ(gain, 3);
    double decibels = 0;
    EXPECT_EQ(SDK(qm_camera_convert_gain_to_decibels)(camera, 3, &decibels), 0);
    EXPECT_DOUBLE_EQ(decibels, c.decibels_of_3);
    EXPECT_EQ(SDK(qm_camera_convert_decibels_to_gain)(camera, 13.0, &gain), 0);
    EXPECT_EQ(gain, c.gain_of_13_decibels);

    EXPECT_EQ(SDK(qm_camera_set_name)(camera, "bench-left"), 0) << last_error();
    char name[32];
    EXPECT_EQ(SDK(qm_camera_get_name)(camera, name, sizeof name), 0);
    EXPECT_STREQ(name, "bench-left");

    // The rate is cut to three decimals, not rounded: 29.9999 comes back as 29.999, where rounding
    // would give 30.
    EXPECT_EQ(SDK(qm_camera_set_frame_rate_control_value)(camera, 29.9999), 0);
    double rate = 0;
    EXPECT_EQ(SDK(qm_camera_get_frame_rate_control_value)(camera, &rate), 0);
    EXPECT_DOUBLE_EQ(rate, 29.999);

    // Refusals of the camera, which keeps what it had.
    EXPECT_EQ(SDK(qm_camera_set_exposure_time)(camera, 10000000000LL), 1005);
    EXPECT_EQ(last_error(), "Error: Parameter out of range");
    // The width is 128 - 1 + 1 = 128, a multiple of 4, so it is the odd start and the even end
    // that are refused.
    EXPECT_EQ(SDK(qm_camera_set_roi)(camera, 1, 0, 128, 63), 1005);
    EXPECT_EQ(last_error(), "Error: Width must start even, end odd and be multiple of 4");
    EXPECT_EQ(SDK(qm_camera_get_exposure_time)(camera, &exposure), 0);
    EXPECT_EQ(exposure, 25000);
    // Refused by the library before any command.
    const int sent = kov_sim_camera_log_count(device);
    EXPECT_EQ(SDK(qm_camera_set_exposure_time)(camera, -1), 1003);
    EXPECT_EQ(SDK(qm_camera_set_taps)(camera, 3), 1002);
    EXPECT_EQ(kov_sim_camera_log_count(device), sent);
  }
}

// What a frame callback saw: the frame counts, and the pixels of the first frames.
struct Frames {
  // Held by on_frame while it writes and by the test while it reads, as frames keep arriving
  // during the test's wait.
  std::mutex mutex;
  std::vector<int> counts;
  std::vector<std::vector<uint16_t>> pixels;
  // Pixels in one image. Must be set before arming, since on_frame copies this many from the image
  // pointer without another check.
  size_t pixel_count = 0;
  // How many images to copy at most; 0 records only the counts.
  size_t keep = 0;
  // -1 until a frame with metadata arrives, and again if a later frame comes without it, so a
  // missing block fails the size check.
  int metadata_bytes = -1;
};

// Copies what the test needs and returns, leaving the comparing until after the disarm. The
// context must point to a Frames that lives as long as frames can arrive.
void on_frame(void*, unsigned short* image, int count, unsigned char* metadata, int bytes, void* context) {
  Frames* f = static_cast<Frames*>(context);
  std::lock_guard<std::mutex> lock(f->mutex);
  f->counts.push_back(count);
  f->metadata_bytes = metadata ? bytes : -1;
  if (image && f->pixels.size() < f->keep) f->pixels.emplace_back(image, image + f->pixel_count);
}

// Consecutive counts from the first one.
void expect_consecutive(const std::vector<int>& counts) {
  // Each count is compared with the first, not with its neighbour: 0, 1, 3, 4 fails at index 2 and
  // at index 3. An empty or single-entry list passes, so callers check the size themselves.
  for (size_t i = 1; i < counts.size(); ++i) EXPECT_EQ(counts[i], counts[0] + static_cast<int>(i)) << "frame " << i;
}

TEST_F(Road, CallbackFramesAreTheCamerasPictureInOrder) {
  struct Case {
    const char* name;
    Sim sim;
    int metadata_bytes;  // the VQ camera's own tag list, the Pelko module's
  } const cases[] = {
      {"VQ 12-bit unpacked", {"vq", "CU1", KOV_SIM_KIND_BAYER, 0, 128, 64, 12, 0}, 56},
      {"VQ 12-bit packed", {"vq", "CP1", KOV_SIM_KIND_BAYER, 1, 128, 64, 12, 1}, 56},
      {"VQ 10-bit packed", {"vq", "CT1", KOV_SIM_KIND_MONO, 0, 128, 64, 10, 1}, 56},
      {"Pelko 10-bit", {"pelko", "CK1", KOV_SIM_KIND_POLAR, 0, 160, 64}, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int device = 0;
    void* camera = plug_and_open(c.sim, &device);
    ASSERT_NE(camera, nullptr);
    int width = 0, height = 0;
    ASSERT_EQ(SDK(qm_camera_get_image_width)(camera, &width), 0);
    ASSERT_EQ(SDK(qm_camera_get_image_height)(camera, &height), 0);
    Frames frames;
    frames.pixel_count = static_cast<size_t>(width) * height;
    frames.keep = 6;
    // Set before arming, so the frame with count 0 is not missed.
    ASSERT_EQ(SDK(qm_camera_set_frame_available_callback)(camera, on_frame, &frames), 0);
    ASSERT_EQ(SDK(qm_camera_arm)(camera, 16), 0) << last_error();
    // EXPECT and not ASSERT, so a timeout still goes on to the disarm. The lock is taken anew for
    // each look, which lets on_frame in between.
    EXPECT_TRUE(kov_test::eventually([&] {
      std::lock_guard<std::mutex> lock(frames.mutex);
      return frames.counts.size() >= 10;
    }));
    // The mutex is not held here, so a callback still in progress can take it and finish.
    EXPECT_EQ(SDK(qm_camera_disarm)(camera), 0);
    int armed = 1;
    EXPECT_EQ(SDK(qm_camera_get_is_armed)(camera, &armed), 0);
    EXPECT_EQ(armed, 0);

    std::lock_guard<std::mutex> lock(frames.mutex);
    ASSERT_GE(frames.counts.size(), 10u);
    EXPECT_EQ(frames.counts[0], 0);  // the count starts at 0 at each arm
    expect_consecutive(frames.counts);
    EXPECT_EQ(frames.metadata_bytes, c.metadata_bytes);
    // pixels[i] belongs to counts[i], because on_frame appends to both for the first `keep`
    // frames. The reported count then picks the picture that frame should show.
    for (size_t i = 0; i < frames.pixels.size(); ++i)
      EXPECT_TRUE(frames.pixels[i] == source_picture(device, static_cast<uint32_t>(frames.counts[i]))) << "frame " << i;
    EXPECT_EQ(kov_sim_camera_dropped(device), 0);
  }
}

TEST_F(Road, PolledFramesAreTheCamerasPictureInOrder) {
  int device = 0;
  void* camera = plug_and_open({"vq", "PL1", KOV_SIM_KIND_MONO, 0, 128, 64, 12, 1}, &device);
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(SDK(qm_camera_set_image_poll_timeout)(camera, 50), 0);
  int timeout = 0;
  EXPECT_EQ(SDK(qm_camera_get_image_poll_timeout)(camera, &timeout), 0);
  EXPECT_EQ(timeout, 50);
  ASSERT_EQ(SDK(qm_camera_arm)(camera, 16), 0) << last_error();
  std::vector<int> counts;
  // The limit ends the loop when a camera sends too little; the size check after the disarm then
  // reports it.
  for (int attempt = 0; attempt < 500 && counts.size() < 8; ++attempt) {
    unsigned short* image = nullptr;
    unsigned char* metadata = nullptr;
    int count = -1, bytes = -1;
    ASSERT_EQ(SDK(qm_camera_get_pending_frame_or_null)(camera, &image, &count, &metadata, &bytes), 0);
    // A poll without a frame also answers 0, with a null image, and uses up an attempt.
    if (!image) continue;
    counts.push_back(count);
    EXPECT_EQ(bytes, 56);
    // Metadata and pixels lie in one block, the image starting right behind the 56 bytes of
    // metadata.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(image), metadata + 56);
    // The frame stays lent until the next poll: its pixels can be read here.
    const std::vector<uint16_t> source = source_picture(device, static_cast<uint32_t>(count));
    EXPECT_TRUE(std::equal(source.begin(), source.end(), image)) << "frame " << count;
  }
  EXPECT_EQ(SDK(qm_camera_disarm)(camera), 0);
  ASSERT_EQ(counts.size(), 8u);
  EXPECT_EQ(counts[0], 0);
  expect_consecutive(counts);
  // Polling while a callback is set is refused.
  ASSERT_EQ(SDK(qm_camera_set_frame_available_callback)(camera, on_frame, nullptr), 0);
  unsigned short* image;
  unsigned char* metadata;
  int count, bytes;
  // The camera is disarmed, so on_frame is not run with the null context it was given; having the
  // callback set is enough for the 1004.
  EXPECT_EQ(SDK(qm_camera_get_pending_frame_or_null)(camera, &image, &count, &metadata, &bytes), 1004);
  EXPECT_EQ(SDK(qm_camera_set_frame_available_callback)(camera, nullptr, nullptr), 0);
}

}  // namespace
