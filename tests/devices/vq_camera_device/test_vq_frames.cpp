// Acquisition end to end: frames compared with the camera's source picture.
#include <stdlib.h>

#include <thread>

#include "vq_fixture.h"

using namespace vq_test;

namespace {

// The copy through memcpy reads the word at whatever alignment the byte pointer has, in the host's
// byte order.
uint32_t word(const uint8_t* p) {
  uint32_t w;
  memcpy(&w, p, 4);
  return w;
}

// The tag list's length and frame count of a frame that carries one.
bool tag_list(const uint8_t* frame, uint32_t* length, uint32_t* frame_count) {
  // Both outputs stay unwritten when the first word is not the start marker.
  if (word(frame) != kov::kTagStartMarker) return false;
  // Each entry is a 4-byte tag followed by a 4-byte value, so the walk goes in steps of 8 and
  // stops before an entry would cross the metadata limit.
  for (uint32_t at = 0; at + 8 <= kov::kFrameMetadataBytes; at += 8) {
    if (word(frame + at) == kov::kTagFrameCount) *frame_count = word(frame + at + 4);
    // The length includes the end entry itself: an end tag at offset 48 gives 56.
    if (word(frame + at) == kov::kTagEnd) {
      *length = at + 8;
      return true;
    }
  }
  // Without an end tag the frame count may already have been written, so it counts only when the
  // result is true.
  return false;
}

// The caller's pixels must hold at least picture.size() 16-bit values; row padding is not allowed
// for.
bool pixels_equal(const uint8_t* pixels, const std::vector<uint16_t>& picture) {
  return memcmp(pixels, picture.data(), picture.size() * 2) == 0;
}

class VqFrames : public VqModule {
 protected:
  // The module writes frames straight into buffer, so it must stay allocated and unmoved until
  // "stop", close or a later "arm".
  struct Armed {
    void* handle = nullptr;
    int camera = 0;
    std::vector<uint8_t> buffer;
    size_t frame_bytes = 0;
  };

  // Plugs, opens (column balance off) and arms a camera with room for `frames` frames.
  void start(Armed& a, const Camera& c, bool metadata, double frames) {
    a.camera = plug(c);
    ASSERT_EQ(vq_ids(), c.id + ",.");
    a.handle = open(c.id.c_str());
    ASSERT_NE(a.handle, nullptr);
    // Column balance would alter pixel values, and the comparison with the source picture is
    // exact.
    ASSERT_EQ(get(a.handle, "ccoff"), "off");
    arm(a, metadata, frames);
  }
  void arm(Armed& a, bool metadata, double frames) {
    // This goes before the size query, whose answer grows by 16,384 bytes when metadata is on.
    ASSERT_EQ(set(a.handle, "image_metadata", metadata ? "on" : "off"), 0);
    a.frame_bytes = static_cast<size_t>(atoll(get(a.handle, "acquisition_bytes_per_frame").c_str()));
    // A fractional count leaves a tail too small for a frame: 64 x 32 with metadata is 20,480
    // bytes, so 3.5 frames give 71,680 bytes, three frames and 10,240 bytes over.
    a.buffer.assign(static_cast<size_t>(static_cast<double>(a.frame_bytes) * frames), 0);
    ASSERT_EQ(sdk.qm_set_data(a.handle, "arm", a.buffer.data(), static_cast<int>(a.buffer.size())), 0);
  }
  uint8_t* wait_frame(const Armed& a) {
    // A wait released by "stop" also returns 0 but writes nothing, so the null start value lets
    // callers tell that case from a frame.
    void* frame = nullptr;
    EXPECT_EQ(sdk.qm_get_data(a.handle, "image_wait_per_frame", &frame, sizeof frame), 0);
    return static_cast<uint8_t*>(frame);
  }
  std::vector<uint16_t> picture(const Armed& a, uint32_t frame_count) {
    // The first call, without a buffer, gives the number of pixels; the second fills them in.
    std::vector<uint16_t> p(static_cast<size_t>(kov_sim_camera_picture(a.camera, frame_count, 0, nullptr, 0)));
    kov_sim_camera_picture(a.camera, frame_count, 0, p.data(), p.size());
    return p;
  }
  // Checks a frame against the source picture; without a tag list any of the frames sent so far may match.
  void expect_source(const Armed& a, const uint8_t* frame, bool metadata) {
    ASSERT_NE(frame, nullptr);
    const size_t offset = static_cast<size_t>(frame - a.buffer.data());
    EXPECT_EQ(offset % a.frame_bytes, 0u);
    EXPECT_LT(offset, a.buffer.size());
    if (metadata) {
      uint32_t length = 0, count = 0;
      ASSERT_TRUE(tag_list(frame, &length, &count));
      EXPECT_EQ(length, 56u);
      // Pixels begin right after the 56-byte list (seven entries), not after the full 16,384 bytes
      // reserved for metadata.
      EXPECT_TRUE(pixels_equal(frame + length, picture(a, count))) << "frame " << count;
      return;
    }
    // With no frame count to go by, the search runs from 0 past all frames sent or dropped, with
    // two to spare because the camera may still be streaming.
    const int64_t sent = kov_sim_camera_frames_sent(a.camera) + kov_sim_camera_dropped(a.camera);
    bool found = false;
    for (int64_t fc = 0; fc <= sent + 2 && !found; ++fc) found = pixels_equal(frame, picture(a, static_cast<uint32_t>(fc)));
    EXPECT_TRUE(found) << "no source picture matches";
  }
};

TEST_F(VqFrames, FramesEqualTheSourceInEveryStreamFormat) {
  struct Row {
    uint32_t bits;
    int packed;
    bool metadata;
  };
  const Row rows[] = {{12, 0, true}, {12, 0, false}, {12, 1, true}, {12, 1, false},
                      {10, 1, true}, {10, 1, false}, {10, 0, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.bits << " bits, packed " << r.packed << ", metadata " << r.metadata);
    Camera c{"S-F", "VQF", 256, 96, r.bits, r.packed};
    Armed a;
    start(a, c, r.metadata, 4);
    // Pixels arrive as two bytes each whatever the bit depth or packing: 49,152 bytes, or 65,536
    // with metadata.
    EXPECT_EQ(a.frame_bytes, 256u * 96 * 2 + (r.metadata ? 16384 : 0));
    for (int i = 0; i < 3; ++i) expect_source(a, wait_frame(a), r.metadata);
    EXPECT_EQ(set(a.handle, "stop"), 0);
    close(a.handle);
    kov_sim_reset();
  }
}

TEST_F(VqFrames, AFrameOf513Packets) {
  Armed a;
  start(a, Camera{"S-F", "VQF", 2048, 2048, 12}, true, 2);
  // That is 8,404,992 bytes, or 513 times 16,384.
  EXPECT_EQ(a.frame_bytes, 2048u * 2048 * 2 + 16384);
  expect_source(a, wait_frame(a), true);
  expect_source(a, wait_frame(a), true);
  EXPECT_EQ(set(a.handle, "stop"), 0);
}

TEST_F(VqFrames, ABufferOfThreeAndAHalfFramesGivesThree) {
  Armed a;
  start(a, Camera{"S-F", "VQF", 64, 32, 12}, true, 3.5);
  std::vector<int> seen(4, 0);
  for (int i = 0; i < 12; ++i) {
    uint8_t* frame = wait_frame(a);
    ASSERT_NE(frame, nullptr);
    // Only slots 0 to 2 are whole; the test requires each to be used but assumes no order.
    const size_t slot = static_cast<size_t>(frame - a.buffer.data()) / a.frame_bytes;
    ASSERT_LT(slot, 3u);
    ++seen[slot];
    expect_source(a, frame, true);
  }
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1], 0);
  EXPECT_GT(seen[2], 0);
  EXPECT_EQ(set(a.handle, "stop"), 0);  // from here on the buffer is the test's again
}

TEST_F(VqFrames, StopReleasesAWaiterWithItsValueUnwritten) {
  Armed a;
  start(a, Camera{"S-F", "VQF", 64, 32, 12}, true, 0.5);  // no whole frame: nothing is ever pending
  // Its own address serves as a non-null mark, so an untouched value differs from one set to null.
  void* value = &value;
  int result = -1;
  std::thread waiter([&] { result = sdk.qm_get_data(a.handle, "image_wait_per_frame", &value, sizeof value); });
  // The pause gives the waiter time to block before "stop"; if "stop" did not release it, the join
  // would hang.
  kp_sleep_ms(50);
  EXPECT_EQ(set(a.handle, "stop"), 0);
  waiter.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(value, &value);
  // A poll without a frame answers null.
  void* polled = &polled;
  EXPECT_EQ(sdk.qm_get_data(a.handle, "image_poll", &polled, sizeof polled), 0);
  EXPECT_EQ(polled, nullptr);
}

TEST_F(VqFrames, ALostPacketDropsOnlyItsFrame) {
  Armed a;
  start(a, Camera{"S-F", "VQF", 256, 96, 12}, true, 4);
  expect_source(a, wait_frame(a), true);
  kov_sim_camera_fault(a.camera, KOV_SIM_CAM_PACKET_LOST, 2, 1, 0, nullptr);
  kov_sim_camera_fault(a.camera, KOV_SIM_CAM_LIST_NO_ENDT, 1, 0, 0, nullptr);
  kov_sim_camera_fault(a.camera, KOV_SIM_CAM_PACKET_SHORT, 1, 2, 100, nullptr);
  // Damaged frames may leave gaps in the counts, but each frame handed out must match the picture
  // of its own count.
  for (int i = 0; i < 6; ++i) expect_source(a, wait_frame(a), true);
  EXPECT_EQ(set(a.handle, "stop"), 0);
}

TEST_F(VqFrames, ReArmWithAnotherSize) {
  Armed a;
  start(a, Camera{"S-F", "VQF", 128, 64, 12}, true, 3);
  expect_source(a, wait_frame(a), true);
  EXPECT_EQ(set(a.handle, "stop"), 0);
  // Frames already on their way when the camera stopped still arrive: take them before the new size.
  for (int empty = 0; empty < 3;) {
    void* frame = nullptr;
    sdk.qm_get_data(a.handle, "image_poll", &frame, sizeof frame);
    // Three empty polls in a row end the drain; a frame in between starts the count again.
    empty = frame ? 0 : empty + 1;
  }
  char reply[64] = {};
  ASSERT_EQ(sdk.qm_set_data(a.handle, "hbin 2", reply, sizeof reply), 0);
  // A separate Armed keeps the first buffer allocated, where assigning to it again could free or
  // move it.
  Armed b;
  b.handle = a.handle;
  b.camera = a.camera;
  arm(b, true, 2);
  // Binning by 2 halves the 128 columns to 64, so a frame shrinks from 32,768 to 24,576 bytes.
  EXPECT_EQ(b.frame_bytes, 64u * 64 * 2 + 16384);
  for (int i = 0; i < 3; ++i) expect_source(b, wait_frame(b), true);
  // Re-armed while streaming, into a third buffer; the second is released after it.
  Armed c;
  c.handle = a.handle;
  c.camera = a.camera;
  arm(c, false, 2);
  // Memory is given back while the camera streams, so "arm" must have let go of the old buffer by
  // the time it returns.
  b.buffer.clear();
  b.buffer.shrink_to_fit();
  for (int i = 0; i < 3; ++i) expect_source(c, wait_frame(c), false);
  EXPECT_EQ(set(c.handle, "stop"), 0);
}

TEST_F(VqFrames, DestroyWhileStreaming) {
  for (int round = 0; round < 3; ++round) {
    Armed a;
    start(a, Camera{"S-F", "VQF", 256, 96, 12}, true, 3);
    wait_frame(a);
    // The buffer is freed at the end of each round, so closing must end all writes to it first.
    close(a.handle);  // no "stop": the job is still reading packets
    EXPECT_EQ(kov_sim_open_count(a.camera), 0);
    kov_sim_reset();
  }
}

}  // namespace
