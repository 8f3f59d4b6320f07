// Acquisition: frames against the camera's own source picture, line pads, calibration lines, host
// binning, the tag list, lending, and the packet faults each of which drops one frame alone.
#include "pelko_fixture.h"

using namespace pelko_test;

namespace {

uint32_t word(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

class Frames : public PelkoTest {
 protected:
  void* start(const Camera& c) {
    open_sdk();
    cam = plug(c);
    void* h = open_device(c.id);
    EXPECT_NE(h, nullptr);
    return h;
  }
  // Arms with room for `frames` frames; the frame size as the module answers it.
  size_t arm(void* h, size_t frames) {
    frame_bytes = std::stoul(get(h, "acquisition_bytes_per_frame"));
    buffer.assign(frame_bytes * frames, 0xCD);
    EXPECT_EQ(qm_set_data(h, "arm", buffer.data(), static_cast<int>(buffer.size())), 0);
    return frame_bytes;
  }
  const uint8_t* wait(void* h) {
    void* frame = nullptr;
    EXPECT_EQ(qm_get_data(h, "image_wait_per_frame", &frame, sizeof frame), 0);
    return static_cast<const uint8_t*>(frame);
  }
  // The camera's picture of a frame count, binned on the host as the module must do it.
  std::vector<uint16_t> expected(uint32_t frame_count, uint32_t columns, uint32_t rows, uint32_t hbin, uint32_t vbin) {
    std::vector<uint16_t> source(static_cast<size_t>(columns) * rows);
    EXPECT_EQ(kov_sim_camera_picture(cam, frame_count, 0, source.data(), source.size()), static_cast<int>(source.size()));
    const uint32_t bw = columns / hbin, bh = rows / vbin;
    std::vector<uint16_t> out(static_cast<size_t>(bw) * bh, 0);
    for (uint32_t r = 0; r < bh * vbin; ++r)
      for (uint32_t c = 0; c < bw * hbin; ++c) {
        uint16_t& o = out[(r / vbin) * bw + c / hbin];
        o = static_cast<uint16_t>(std::min<uint32_t>(1023, o + source[static_cast<size_t>(r) * columns + c]));
      }
    return out;
  }
  static std::vector<uint16_t> pixels(const uint8_t* frame, size_t offset, size_t count) {
    std::vector<uint16_t> out(count);
    memcpy(out.data(), frame + offset, count * 2);
    return out;
  }

  int cam = 0;
  size_t frame_bytes = 0;
  std::vector<uint8_t> buffer;
};

// The three line-pad cases (none, 1 and 2 bytes), with and without calibration lines and host binning.
TEST_F(Frames, EqualTheCamerasSource) {
  struct Case {
    uint32_t columns, calibration, hbin, vbin;
  } const cases[] = {{1440, 0, 1, 1}, {1444, 0, 1, 1}, {1448, 0, 1, 1}, {1444, 3, 1, 1},
                     {1448, 2, 2, 2}, {1440, 1, 3, 5}, {1444, 0, 16, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.columns << " columns, " << c.calibration << " calibration lines, " << c.hbin
                                    << "x" << c.vbin);
    const uint32_t rows = 40;
    void* h = start({.id = "PF", .width = c.columns, .height = rows, .calibration_lines = c.calibration});
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(set(h, ("hbin " + std::to_string(c.hbin)).c_str()), 0);
    EXPECT_EQ(set(h, ("vbin " + std::to_string(c.vbin)).c_str()), 0);
    EXPECT_EQ(set(h, "image_metadata", "on"), 0);
    const uint32_t bw = c.columns / c.hbin, bh = rows / c.vbin;
    EXPECT_EQ(get(h, "image_width"), std::to_string(bw));
    EXPECT_EQ(get(h, "image_height"), std::to_string(bh));
    EXPECT_EQ(arm(h, 3), static_cast<size_t>(bw) * bh * 2 + 16384);
    for (int n = 0; n < 4; ++n) {
      const uint8_t* f = wait(h);
      ASSERT_NE(f, nullptr);
      // The tag list: start tag, frame count, the two header words, "IOFF" 6, "ENDT".
      EXPECT_EQ(word(f), kov::kTagStartMarker);
      EXPECT_EQ(word(f + 8), kov::kTagFrameCount);
      EXPECT_EQ(word(f + 16), kov::kTagPacketLow);
      EXPECT_EQ(word(f + 24), kov::kTagPacketHigh);
      EXPECT_EQ(word(f + 32), kov::kTagPixelOffset);
      EXPECT_EQ(word(f + 36), 6u);
      EXPECT_EQ(word(f + 40), kov::kTagEnd);
      EXPECT_EQ(pixels(f, 48, static_cast<size_t>(bw) * bh), expected(word(f + 12), c.columns, rows, c.hbin, c.vbin));
    }
    EXPECT_EQ(set(h, "stop"), 0);
    TearDown();
    SetUp();
  }
}

TEST_F(Frames, WithoutMetadataThePixelsStartTheFrame) {
  void* h = start({.id = "PM", .width = 1440, .height = 32});
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(arm(h, 2), 1440u * 32 * 2);
  const uint8_t* f = wait(h);
  ASSERT_NE(f, nullptr);
  // The first frame after "arm" has frame count 0.
  EXPECT_EQ(pixels(f, 0, 1440 * 32), expected(0, 1440, 32, 1, 1));
  // "image_poll" returns the lent frame before it waits: with two frames both come round again.
  for (int n = 0; n < 6; ++n) {
    void* frame = nullptr;
    ASSERT_TRUE(kov_test::eventually([&] { return qm_get_data(h, "image_poll", &frame, sizeof frame) == 0 && frame; }));
    EXPECT_TRUE(frame == buffer.data() || frame == buffer.data() + frame_bytes);
  }
}

// Each packet fault costs the frame it hits, and the frames after it arrive whole.
TEST_F(Frames, APacketFaultDropsOneFrame) {
  struct Case {
    const char* name;
    int kind;
    uint32_t where;
  } const cases[] = {
      {"sequence gap", KOV_SIM_CAM_PACKET_LOST, 2},        {"wrong number", KOV_SIM_CAM_PACKET_SEQUENCE, 1},
      {"early packet 0", KOV_SIM_CAM_PACKET_EARLY, 3},     {"bad marker", KOV_SIM_CAM_PACKET_MARKER, 4},
      {"no last-packet bit", KOV_SIM_CAM_PACKET_NO_LAST, 0}, {"short packet", KOV_SIM_CAM_PACKET_SHORT, 2},
      {"swapped packets", KOV_SIM_CAM_PACKET_ORDER, 1},    {"duplicate", KOV_SIM_CAM_PACKET_DUPLICATE, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* h = start({.id = "PQ", .width = 1440, .height = 64});
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(set(h, "image_metadata", "on"), 0);
    ASSERT_EQ(kov_sim_camera_fault(cam, c.kind, 1, c.where, 0, nullptr), 0);
    arm(h, 4);
    std::vector<uint32_t> counts;
    for (int n = 0; n < 3; ++n) {
      const uint8_t* f = wait(h);
      ASSERT_NE(f, nullptr);
      counts.push_back(word(f + 12));
      EXPECT_EQ(pixels(f, 48, 1440 * 64), expected(word(f + 12), 1440, 64, 1, 1)) << "frame " << word(f + 12);
    }
    // Frame 0, which the fault hit, is missing (a skipped bad-marker packet breaks the sequence too);
    // frame 1 follows whole, also after an early packet 0 preempted frame 0.
    EXPECT_EQ(counts[0], 1u);
    EXPECT_EQ(counts[1], 2u);
    EXPECT_EQ(set(h, "stop"), 0);
    TearDown();
    SetUp();
  }
}

TEST_F(Frames, MissingFreeFramesDropPacketsUntilOneIsFree) {
  void* h = start({.id = "PN", .width = 1440, .height = 64, .free_rate = false});
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(set(h, "image_metadata", "on"), 0);
  // Each rising edge of the trigger line sends three frames.
  ASSERT_EQ(kov_sim_camera_set(cam, "nframes", "3", nullptr, 0), 0);
  ASSERT_EQ(kov_sim_camera_set(cam, "hwtrig", "std hi", nullptr, 0), 0);
  arm(h, 1);
  ASSERT_EQ(kov_sim_camera_trigger(cam, 1), 0);
  const uint8_t* first = wait(h);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(word(first + 12), 0u);
  // While the only frame is lent, frames 1 and 2 have nowhere to go: once the reader has taken all their
  // packets (every read is posted again), they are gone.
  ASSERT_TRUE(kov_test::eventually([&] {
    return kov_sim_camera_frames_sent(cam) >= 3 && kov_sim_pending_count(cam, 0x83) == 1000;
  }));
  ASSERT_EQ(kov_sim_camera_trigger(cam, 0), 0);
  ASSERT_EQ(kov_sim_camera_trigger(cam, 1), 0);
  const uint8_t* next = wait(h);  // returns the lent frame first, so frame 3 finds it free
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(word(next + 12), 3u);
  EXPECT_EQ(pixels(next, 48, 1440 * 64), expected(3, 1440, 64, 1, 1));
}

TEST_F(Frames, StopReleasesAWaiter) {
  void* h = start({.id = "PW", .width = 1440, .height = 64, .free_rate = false});
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(kov_sim_camera_set(cam, "hwtrig", "std hi", nullptr, 0), 0);  // no frame without a trigger
  arm(h, 2);
  std::atomic<int> result{-1};
  void* frame = nullptr;
  std::thread waiter([&] { result = qm_get_data(h, "image_wait_per_frame", &frame, sizeof frame); });
  EXPECT_EQ(set(h, "stop"), 0);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(frame, nullptr);  // ended without a frame: the value is not written
}

TEST_F(Frames, ArmRefusesWhatCannotBeAssembled) {
  void* h = start({.id = "PR", .width = 4096, .height = 1024});  // 5 MiB of packed data per frame
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> big(4096u * 1024 * 2 * 2);
  EXPECT_EQ(qm_set_data(h, "arm", big.data(), static_cast<int>(big.size())), 7);
  EXPECT_EQ(set(h, "hbin 2"), 0);  // the binning buffer would not hold 1440 x 1100 pixels either
  EXPECT_EQ(qm_set_data(h, "arm", big.data(), static_cast<int>(big.size())), 7);
}

}  // namespace
