// The cameras' image streams in time, on the platform's test clock: pacing by "exp", "frametime" and
// "sfr", the trigger modes, "stop" in the middle of a frame, frames dropped for a host that falls behind,
// and the pictures of the three sensor kinds.
#include <math.h>

#include "camera_fixture.h"
#include "decoders.h"

using namespace simtest;

namespace {

// One data read that waits without limit (no timed wait of this thread moves the test clock).
std::vector<uint8_t> read_now(kp_device_file* f, uint32_t capacity = kPacket) {
  Block b(0x83, capacity);
  uint32_t bytes = 0;
  if (issue(f, b, nullptr, &bytes) != KP_ERROR_SUCCESS) return {};
  return std::vector<uint8_t>(b.data(), b.data() + (bytes - 38));
}

// An overlapped data read, cancelled when it goes out of scope still pending.
struct Read {
  kp_device_file* f;
  Block b{0x83, kPacket};
  Ov ov;
  explicit Read(kp_device_file* file) : f(file) {}
  ~Read() {
    if (ov.ov.internal) kp_device_cancel(f, &ov.ov);
  }
  // Issues it, and lets the clock run far ahead: true when nothing came.
  bool nothing_comes(int id) {
    if (issue(f, b, &ov) != KP_ERROR_IO_PENDING) return false;
    kp_test_clock_advance_ms(60000);
    kov_sim_endpoint_ready(id, KOV_SIM_EP_ANY);
    return still_pending(id);
  }
  bool still_pending(int id) {
    kov_sim_endpoint_ready(id, KOV_SIM_EP_ANY);
    return kp_device_result(f, &ov.ov, nullptr, 0) == KP_ERROR_IO_INCOMPLETE;
  }
  // Waits without limit for its end; true when it succeeded.
  bool done() { return kp_device_result(f, &ov.ov, nullptr, 1) == KP_ERROR_SUCCESS; }
  uint32_t word(size_t offset) { return le32(b.data() + offset); }
};

uint32_t pelko_count(const std::vector<uint8_t>& p) { return le32(&p[4]); }
uint64_t pelko_stamp(const std::vector<uint8_t>& p) { return le32(&p[8]) | static_cast<uint64_t>(le32(&p[12])) << 32; }

struct ClockSim : CameraSim {
  void SetUp() override {
    CameraSim::SetUp();
    kp_test_clock_enable(1);
  }
};

}  // namespace

TEST_F(ClockSim, PacingFollowsExposureFrameTimeAndFrameRateControl) {
  struct Case {
    const char* settings[2];
    uint64_t period_us;
  };
  const Case cases[] = {
      {{"exp 50000", nullptr}, 50000},          // longer than 1/30 s
      {{"frametime 80000", nullptr}, 80000},    // the least frame time asked for
      {{"sfr 4000", "sfr on"}, 250000},         // 4 frames per second
      {{"fps 50", "exp 100"}, 20000},           // the frame rate limit
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings[0]);
    const std::string serial = "PACE" + std::to_string(n++);
    const int id = plug_camera("pelko/size=64x32", serial.c_str());  // one packet a frame
    kp_device_file* f = open(id, KP_SHARE_READ_WRITE);
    for (const char* s : c.settings)
      if (s) {
        EXPECT_FALSE(command(f, s).empty());
      }
    EXPECT_EQ(command(f, "frametime"), std::to_string(c.period_us));
    const uint64_t t0 = kp_steady_ms();
    ASSERT_EQ(command(f, "arm"), "ok");
    for (uint32_t k = 0; k < 4; ++k) {
      const std::vector<uint8_t> p = read_now(f);
      ASSERT_EQ(p.size(), kPacket);
      const uint64_t due = t0 + (k + 1) * c.period_us / 1000;
      EXPECT_EQ(pelko_count(p), k);
      EXPECT_EQ(pelko_stamp(p), (k + 1) * c.period_us);  // microseconds since "arm"
      EXPECT_GE(kp_steady_ms(), due);
      EXPECT_LE(kp_steady_ms(), due + 2);
    }
    EXPECT_EQ(command(f, "stop"), "ok");
    close(f);
  }
  // Values set directly past their ranges keep the pacing sane.
  const int id = plug_camera("pelko/size=64x32", "PACE-DIRECT");
  ASSERT_EQ(kov_sim_camera_set(id, "exp", "-5", nullptr, 0), KOV_SIM_OK);
  ASSERT_EQ(kov_sim_camera_set(id, "fps", "0", nullptr, 0), KOV_SIM_OK);
  EXPECT_EQ(get(id, "frametime"), "1000000");
  ASSERT_EQ(kov_sim_camera_set(id, "frametime", "999999999999999", nullptr, 0), KOV_SIM_OK);
  EXPECT_EQ(get(id, "frametime"), std::to_string(1ull << 40));
}

TEST_F(ClockSim, SoftwareAndHardwareTriggers) {
  const int id = plug_camera("vq/size=64x32", "TRIG");  // one packet a frame
  kp_device_file* f = open(id);
  auto frame_count = [&] {
    const std::vector<uint8_t> p = read_now(f);
    EXPECT_EQ(le32(p.data()), 0x00009090u);
    return le32(&p[4 + 12]);  // the value of "FCNT", the second pair
  };
  // "hwtrig none": "arm", then each "start", sends "nframes" frames.
  EXPECT_EQ(command(f, "nframes 3"), "3");
  ASSERT_EQ(command(f, "arm"), "ok");
  for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(frame_count(), k);
  {
    Read r(f);
    EXPECT_TRUE(r.nothing_comes(id));
    EXPECT_EQ(command(f, "start"), "ok");
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.word(16), 3u);
  }
  EXPECT_EQ(frame_count(), 4u);
  EXPECT_EQ(frame_count(), 5u);
  EXPECT_EQ(kov_sim_camera_frames_sent(id), 6);
  EXPECT_EQ(command(f, "stop"), "ok");

  // "std lo": each falling edge sends "nframes" frames.
  EXPECT_EQ(command(f, "hwtrig std lo"), "std lo");
  EXPECT_EQ(command(f, "nframes 2"), "2");
  ASSERT_EQ(command(f, "arm"), "ok");
  {
    Read r(f);
    EXPECT_TRUE(r.nothing_comes(id));
    kov_sim_camera_trigger(id, 1);  // rising: not the active edge
    kp_test_clock_advance_ms(60000);
    EXPECT_TRUE(r.still_pending(id));
    kov_sim_camera_trigger(id, 0);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.word(16), 0u);
  }
  EXPECT_EQ(frame_count(), 1u);
  {
    Read r(f);
    EXPECT_TRUE(r.nothing_comes(id));
    kov_sim_camera_trigger(id, 1);
    kov_sim_camera_trigger(id, 0);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.word(16), 2u);
  }
  EXPECT_EQ(command(f, "stop"), "ok");

  // "bulb hi": one frame when the line falls again.
  EXPECT_EQ(command(f, "hwtrig bulb hi"), "bulb hi");
  ASSERT_EQ(command(f, "arm"), "ok");
  {
    Read r(f);
    kov_sim_camera_trigger(id, 1);
    EXPECT_TRUE(r.nothing_comes(id));
    kov_sim_camera_trigger(id, 0);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.word(16), 0u);
    Read next(f);
    EXPECT_TRUE(next.nothing_comes(id));
    EXPECT_EQ(command(f, "stop"), "ok");
  }
}

// After "stop" no packet follows, also in the middle of a frame; the next "arm" starts with a header
// (VQ) or packet 0 (Pelko).
TEST_F(ClockSim, StopInTheMiddleOfAFrame) {
  for (const char* options : {"vq/size=256x128/rate=free", "pelko/size=1440x64/rate=free"}) {
    SCOPED_TRACE(options);
    const bool vq = options[0] == 'v';
    const int id = plug_camera(options, vq ? "STOP-VQ" : "STOP-PK");
    kp_device_file* f = open(id, KP_SHARE_READ_WRITE);
    ASSERT_EQ(command(f, "arm"), "ok");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(read_now(f).size(), kPacket);
    EXPECT_EQ(command(f, "stop"), "ok");
    Read r(f);
    EXPECT_TRUE(r.nothing_comes(id));
    ASSERT_EQ(command(f, "arm"), "ok");
    ASSERT_TRUE(r.done());  // the read that waited gets the new frame's first packet
    if (vq) {
      EXPECT_EQ(r.word(0), 0x00009090u);
      EXPECT_EQ(r.word(16), 0u);
    } else {
      EXPECT_EQ(le16(r.b.data() + 2), 0u);
      EXPECT_EQ(r.word(4), 0u);
    }
    EXPECT_EQ(command(f, "stop"), "ok");
    close(f);
  }
}

TEST_F(ClockSim, FramesDroppedForAHostThatFallsBehind) {
  const int id = plug_camera("vq/size=64x32/fps=100", "DROP");  // a frame each 10 ms, one packet each
  const int other = plug_camera("vq/size=64x32/fps=100", "KEEP");
  kp_device_file* f = open(id);
  kp_device_file* g = open(other);
  EXPECT_EQ(command(f, "exp 100"), "100");
  EXPECT_EQ(command(g, "exp 100"), "100");
  EXPECT_EQ(command(f, "frametime"), "10000");
  ASSERT_EQ(command(f, "arm"), "ok");
  ASSERT_EQ(command(g, "arm"), "ok");
  // A host that keeps its reads posted loses nothing.
  for (uint32_t k = 0; k < 20; ++k) EXPECT_EQ(le32(read_now(g).data() + 16), k);
  EXPECT_EQ(command(g, "stop"), "ok");
  EXPECT_EQ(kov_sim_camera_dropped(other), 0);
  // The other camera's host read nothing meanwhile: its queue kept 4 frames and dropped the rest.
  const int64_t due = 20;
  EXPECT_EQ(kov_sim_camera_dropped(id), due - 4);
  for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(le32(read_now(f).data() + 16), k);
  const std::vector<uint8_t> after = read_now(f);
  EXPECT_EQ(le32(after.data() + 16), static_cast<uint32_t>(due));  // the frame count went on
  std::vector<uint16_t> pixels(64 * 32);
  memcpy(pixels.data(), after.data() + 4 + 56, pixels.size() * 2);  // one unpacked frame in one packet
  EXPECT_TRUE(pixels == picture(id, static_cast<uint32_t>(due)));   // rebuilt exactly after the gap
  EXPECT_EQ(kov_sim_camera_frames_sent(id), 5);
  // A queue of one frame.
  EXPECT_EQ(kov_sim_camera_set(id, "sim.queue_frames", "1", nullptr, 0), KOV_SIM_OK);
  kp_test_clock_advance_ms(100);
  EXPECT_EQ(kov_sim_camera_dropped(id), due - 4 + 9);
  EXPECT_EQ(kov_sim_camera_dropped(other), 0);
}

namespace {

// Colour (0 red, 1 green, 2 blue) of each position of the 2 x 2 filter cell, by the phase word.
int cell_colour(const std::string& phase, int x, int y) {
  const char* cells[4] = {"RGGB", "BGGR", "GRBG", "GBRG"};
  const char* words[4] = {"red", "blue", "green_left_of_red", "green_left_of_blue"};
  for (int i = 0; i < 4; ++i)
    if (phase == words[i]) return std::string("RGB").find(cells[i][(y & 1) * 2 + (x & 1)]);
  return -1;
}

// Polarizer angle of each position of the 2 x 2 cell, by the phase word: the phase-0 cell holds 0 at
// the top left, 135 right of it, 45 below it and 90 on the diagonal, and the phase is the origin's angle.
int cell_angle(const std::string& phase, int x, int y) {
  const int cell[2][2] = {{0, 135}, {45, 90}};
  const int origin = atoi(phase.c_str());
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c)
      if (cell[r][c] == origin) return cell[(y + r) & 1][(x + c) & 1];
  return -1;
}

}  // namespace

TEST_F(CameraSim, PicturesOfTheThreeKinds) {
  // Mono: a ramp along the diagonal, and a bar that moves with the frame count.
  const int mono = plug_camera("vq/kind=mono/size=256x64/bits=12", "PIC-M");
  const std::vector<uint16_t> m0 = picture(mono, 0), m5 = picture(mono, 5);
  int changed = 0;
  for (size_t i = 0; i < m0.size(); ++i) changed += m0[i] != m5[i];
  EXPECT_GT(changed, 0);
  EXPECT_LT(changed, static_cast<int>(m0.size() / 4));
  const size_t row = 32 * 256;
  EXPECT_LT(m0[row + 100], m0[row + 200]);
  EXPECT_LE(*std::max_element(m0.begin(), m0.end()), 4095);

  // Bayer: red, green, blue and grey patches at the top left, top right, bottom left and bottom right,
  // under every filter phase.
  for (const char* phase : {"red", "blue", "green_left_of_red", "green_left_of_blue"}) {
    SCOPED_TRACE(phase);
    const int id = plug_camera(std::string("vq/kind=bayer/size=128x128/phase=") + phase, (std::string("PIC-B-") + phase).c_str());
    EXPECT_EQ(get(id, "color_filter_phase"), phase);
    const std::vector<uint16_t> p = picture(id, 0);
    const int centres[4][2] = {{32, 32}, {96, 32}, {32, 80}, {96, 80}};
    for (int q = 0; q < 4; ++q) {
      double rgb[3] = {0, 0, 0}, n[3] = {0, 0, 0};
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) {
          const int c = cell_colour(phase, centres[q][0] + x, centres[q][1] + y);
          rgb[c] += p[static_cast<size_t>(centres[q][1] + y) * 128 + centres[q][0] + x];
          n[c] += 1;
        }
      for (int c = 0; c < 3; ++c) rgb[c] /= n[c];
      if (q < 3) {
        for (int c = 0; c < 3; ++c)
          if (c != q) {
            EXPECT_GT(rgb[q], 3 * rgb[c]) << "patch " << q;
          }
      } else {
        EXPECT_NEAR(rgb[0], rgb[1], 1);
        EXPECT_NEAR(rgb[1], rgb[2], 1);
        EXPECT_GT(rgb[0], 1000);
      }
    }
  }

  // Polar: the angle of polarization from each region's 2 x 2 cell is 0, 45, 90 and 135 degrees.
  for (const char* phase : {"0", "45", "90", "135"}) {
    SCOPED_TRACE(phase);
    const int id = plug_camera(std::string("pelko/kind=polar/size=128x128/phase=") + phase, (std::string("PIC-P-") + phase).c_str());
    EXPECT_EQ(get(id, "polar_phase"), phase);
    const std::vector<uint16_t> p = picture(id, 0);
    const int corners[4][2] = {{32, 32}, {96, 32}, {32, 80}, {96, 80}};
    for (int q = 0; q < 4; ++q) {
      double at[4] = {};  // by angle / 45
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
          at[cell_angle(phase, corners[q][0] + x, corners[q][1] + y) / 45] =
              p[static_cast<size_t>(corners[q][1] + y) * 128 + corners[q][0] + x];
      const double s1 = at[0] - at[2], s2 = at[1] - at[3];
      double aop = atan2(s2, s1) / 2 * 180 / M_PI;
      if (aop < 0) aop += 180;
      EXPECT_NEAR(aop, 45.0 * q, 1.0) << "region " << q;
    }
  }
}
