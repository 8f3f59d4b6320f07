// Arm, frame delivery by callback and by polling, and disarm, against the scripted device module, whose
// frames carry counts 1, 2, ... and a tag list.
#include <string.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "camera_sdk_fixture.h"
#include "kov_test/eventually.h"

using namespace camera_test;

namespace {

constexpr int kFrameBytes = 1024;

class Acquisition : public CameraSdk {
 protected:
  void SetUp() override {
    CameraSdk::SetUp();
    vq.reply("*", "acquisition_bytes_per_frame", 0, "1024");
    open_camera("gain");
  }
  void frames(int n, int kind = 0) {
    kov_test::symbol<void (*)(int, int, int)>(vq.library, "test_frames")(n, kFrameBytes, kind);
  }
  void* arm_area() { return kov_test::symbol<void* (*)()>(vq.library, "test_arm_area")(); }
};

struct Seen {
  std::mutex mutex;
  std::vector<int> counts;
  bool layout_ok = true;
};

void on_frame(void* camera, unsigned short* image, int count, unsigned char* metadata, int bytes, void* context) {
  Seen* seen = static_cast<Seen*>(context);
  std::lock_guard<std::mutex> lock(seen->mutex);
  seen->counts.push_back(count);
  if (!camera || !metadata || bytes != 32 || reinterpret_cast<unsigned char*>(image) != metadata + 32)
    seen->layout_ok = false;
}

TEST_F(Acquisition, ArmSizesTheAreaAndReusesIt) {
  vq.reply("1", "acquisition_bytes_per_frame", 0, "2000000");
  ASSERT_EQ(CAM(qm_camera_arm)(camera, 10), 0);
  EXPECT_EQ(vq.sent(), "1 set image_metadata\n1 get acquisition_bytes_per_frame\n1 set arm 20000000\n");
  void* area = arm_area();
  int armed = 0;
  EXPECT_EQ(CAM(qm_camera_get_is_armed)(camera, &armed), 0);
  EXPECT_EQ(armed, 1);
  EXPECT_EQ(CAM(qm_camera_arm)(camera, 10), 1004);
  EXPECT_EQ(vq.sent(), "");
  EXPECT_EQ(CAM(qm_camera_disarm)(camera), 0);
  EXPECT_EQ(vq.sent(), "1 set stop\n");
  ASSERT_EQ(CAM(qm_camera_arm)(camera, 10), 0);
  EXPECT_EQ(arm_area(), area);
  EXPECT_EQ(CAM(qm_camera_disarm)(camera), 0);
  vq.sent();

  // Sizes the 32-bit "arm" cannot carry, and replies that are no size, arm nothing.
  struct Size {
    const char* bytes_per_frame;
    int count;
    int result;
  };
  for (const Size& c : {Size{"3000000000", 2, 1003}, Size{"2147483648", 2, 1003}, Size{"0", 1, 1003},
                        Size{"-5", 1, 1003}, Size{"lots", 1, 1005}}) {
    SCOPED_TRACE(c.bytes_per_frame);
    vq.reply("1", "acquisition_bytes_per_frame", 0, c.bytes_per_frame);
    EXPECT_EQ(CAM(qm_camera_arm)(camera, c.count), c.result);
    EXPECT_EQ(vq.sent(), "1 set image_metadata\n1 get acquisition_bytes_per_frame\n");
  }
  EXPECT_EQ(CAM(qm_camera_arm)(camera, 0), 1003);
  EXPECT_EQ(CAM(qm_camera_arm)(nullptr, 1), 1003);

  // The area "arm" passes is frame memory, not a reply: pixels that spell a firmware phrase fail nothing.
  vq.reply("1", "acquisition_bytes_per_frame", 0, "1024");
  vq.reply("1", "arm", 0, "Camera Running");
  EXPECT_EQ(CAM(qm_camera_arm)(camera, 2), 0);
  EXPECT_EQ(CAM(qm_camera_disarm)(camera), 0);
}

TEST_F(Acquisition, CallbackFramesArriveInOrder) {
  Seen seen;
  ASSERT_EQ(CAM(qm_camera_set_frame_available_callback)(camera, on_frame, &seen), 0);
  ASSERT_EQ(CAM(qm_camera_arm)(camera, 4), 0);
  EXPECT_EQ(CAM(qm_camera_set_frame_available_callback)(camera, nullptr, nullptr), 1004);
  EXPECT_EQ(last_error(), "Error: Invalid operation");
  unsigned short* image;
  unsigned char* metadata;
  int count, bytes;
  EXPECT_EQ(CAM(qm_camera_get_pending_frame_or_null)(camera, &image, &count, &metadata, &bytes), 1004);
  double rate = -1;
  EXPECT_EQ(CAM(qm_camera_get_measured_frame_rate)(camera, &rate), 0);
  EXPECT_EQ(rate, 0.0);
  frames(20);
  EXPECT_TRUE(kov_test::eventually([&] {
    std::lock_guard<std::mutex> lock(seen.mutex);
    return seen.counts.size() == 20;
  }));
  vq.sent();
  // Closing while armed disarms first: "stop", then the thread is joined.
  EXPECT_EQ(CAM(qm_camera_close_camera)(camera), 0);
  camera = nullptr;
  EXPECT_EQ(vq.sent(), "1 set stop\n");
  std::lock_guard<std::mutex> lock(seen.mutex);
  for (size_t i = 0; i < seen.counts.size(); ++i) EXPECT_EQ(seen.counts[i], static_cast<int>(i + 1));
  EXPECT_TRUE(seen.layout_ok);
}

TEST_F(Acquisition, PollingHandsOutFramesAndRefusesBrokenOnes) {
  unsigned short* image = reinterpret_cast<unsigned short*>(1);
  unsigned char* metadata = reinterpret_cast<unsigned char*>(1);
  int count = -1, bytes = -1;
  auto poll = [&] { return CAM(qm_camera_get_pending_frame_or_null)(camera, &image, &count, &metadata, &bytes); };
  ASSERT_EQ(CAM(qm_camera_arm)(camera, 2), 0);
  EXPECT_EQ(poll(), 0);
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(metadata, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(bytes, 0);
  frames(3);
  for (int expected = 1; expected <= 3; ++expected) {
    ASSERT_EQ(poll(), 0);
    EXPECT_EQ(count, expected);
    EXPECT_EQ(bytes, 32);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(image), metadata + 32);
  }
  frames(1, 1);  // no tag list: the image is the frame's first byte
  EXPECT_EQ(poll(), 1004);
  EXPECT_NE(image, nullptr);
  EXPECT_EQ(metadata, nullptr);
  EXPECT_EQ(count, 0);
  frames(1, 2);  // a pixel offset past the frame: no image
  EXPECT_EQ(poll(), 1004);
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(CAM(qm_camera_get_pending_frame_or_null)(camera, nullptr, &count, &metadata, &bytes), 1003);
  EXPECT_EQ(CAM(qm_camera_disarm)(camera), 0);
  vq.sent();
  // A camera that is not armed still receives "stop".
  EXPECT_EQ(CAM(qm_camera_disarm)(camera), 0);
  EXPECT_EQ(vq.sent(), "1 set stop\n");
  EXPECT_EQ(CAM(qm_camera_set_image_poll_timeout)(camera, 250), 0);
  EXPECT_EQ(vq.sent(), "1 set image_poll_timeout_ms\n");
}

// The tag-list reader's bounds: a list without "ENDT" is read for 2,048 pairs and no further, and a frame
// without the start tag reaches the callback whole, as pixels without metadata.
TEST_F(Acquisition, TagListsAreReadWithinTheirBounds) {
  constexpr int kLarge = 20000;  // room for 2,500 pairs
  vq.reply("1", "acquisition_bytes_per_frame", 0, "20000");
  ASSERT_EQ(CAM(qm_camera_arm)(camera, 2), 0);
  kov_test::symbol<void (*)(int, int, int)>(vq.library, "test_frames")(1, kLarge, 3);
  unsigned short* image = nullptr;
  unsigned char* metadata = nullptr;
  int count = -1, bytes = -1;
  ASSERT_EQ(CAM(qm_camera_get_pending_frame_or_null)(camera, &image, &count, &metadata, &bytes), 0);
  EXPECT_EQ(count, 1);  // pair 2,047; the pairs behind it are not read
  EXPECT_EQ(bytes, 32);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(image), metadata + 32);
  ASSERT_EQ(CAM(qm_camera_disarm)(camera), 0);

  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<bool> whole{false};
  } seen;
  auto callback = [](void*, unsigned short* image, int count, unsigned char* metadata, int bytes, void* context) {
    Seen* s = static_cast<Seen*>(context);
    s->whole = image != nullptr && count == 0 && metadata == nullptr && bytes == 0;
    ++s->calls;
  };
  ASSERT_EQ(CAM(qm_camera_set_frame_available_callback)(camera, callback, &seen), 0);
  ASSERT_EQ(CAM(qm_camera_arm)(camera, 2), 0);
  kov_test::symbol<void (*)(int, int, int)>(vq.library, "test_frames")(1, kLarge, 1);
  EXPECT_TRUE(kov_test::eventually([&] { return seen.calls.load() == 1; }));
  EXPECT_TRUE(seen.whole.load());
  EXPECT_EQ(CAM(qm_camera_disarm)(camera), 0);
}

}  // namespace
