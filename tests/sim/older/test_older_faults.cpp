// Faults of the older-camera model arrive exactly as injected, on the platform's test clock: partial
// deliveries, delays, silence, failing receives and sends, wrong lengths, stale bytes, failing indexes and
// exceptions, lost flash replies, and unplugging in the middle of an exchange or of a frame.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "kov/camera_sim.h"
#include "kov/platform_device.h"
#include "older_codec.h"

namespace {

using namespace older_test;

class OlderFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    kp_test_clock_enable(1);
    cam = plug(KOV_OLDER_NETWELL, "FAULT1", "size=16x8/fps=0");
  }
  void TearDown() override {
    kov_older_reset();
    kov_sim_reset();
    kp_test_clock_enable(0);
  }
  int cam = 0;
};

TEST_F(OlderFaults, PartialDeliveryOneBytePerReceive) {
  Channel c(cam);
  kov_older_fault(cam, KOV_OLDER_FAULT_PARTIAL, 0, 1);
  c.send(get(40));
  uint8_t b[16];
  for (int i = 0; i < 13; ++i) ASSERT_EQ(kov_older_channel_recv(cam, b + i, 16, 500), 1) << i;
  EXPECT_EQ(le32(b + 6), 12);
  EXPECT_TRUE(c.drained());
}

TEST_F(OlderFaults, DelaysAndSilenceCostTestClockTimeOnly) {
  Channel c(cam);
  const auto real0 = std::chrono::steady_clock::now();
  // 500 ms: the first receive of 500 ms brings the reply at its end.
  kov_older_fault(cam, KOV_OLDER_FAULT_DELAY, 1, 500);
  c.send(get(40));
  uint64_t t0 = kp_steady_ms();
  uint8_t b[16];
  EXPECT_EQ(kov_older_channel_recv(cam, b, 13, 500), 13);
  EXPECT_EQ(kp_steady_ms() - t0, 500u);
  // 5,000 ms: ten receives of 500 ms come back empty, the eleventh brings it.
  kov_older_fault(cam, KOV_OLDER_FAULT_DELAY, 1, 5000);
  c.send(get(40));
  t0 = kp_steady_ms();
  int empty = 0;
  while (kov_older_channel_recv(cam, b, 13, 500) == 0) ++empty;
  EXPECT_EQ(empty, 9);
  EXPECT_EQ(kp_steady_ms() - t0, 5000u);
  // Silence: no reply at all; the next command is answered again.
  kov_older_fault(cam, KOV_OLDER_FAULT_SILENT, 1, 0);
  c.send(get(40));
  t0 = kp_steady_ms();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(kov_older_channel_recv(cam, b, 13, 500), 0);
  EXPECT_EQ(kp_steady_ms() - t0, 10000u);
  EXPECT_EQ(c.sync(get(40)).value(), 12);
  const double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - real0).count();
  EXPECT_LT(real, 1.0);  // 15.5 s of camera time
}

TEST_F(OlderFaults, FailingReceivesShortSendsAndWrongLengths) {
  Channel c(cam);
  kov_older_fault(cam, KOV_OLDER_FAULT_RECV_NEGATIVE, 2, 0);
  c.send(get(40));
  uint8_t b[300];
  EXPECT_EQ(kov_older_channel_recv(cam, b, 13, 500), -1);
  EXPECT_EQ(kov_older_channel_recv(cam, b, 13, 500), -1);
  EXPECT_EQ(kov_older_channel_recv(cam, b, 13, 500), 13);
  // A short send takes one byte less; the datagram is answered once its last byte follows.
  kov_older_fault(cam, KOV_OLDER_FAULT_SEND_SHORT, 1, 0);
  const Bytes g = get(40);
  EXPECT_EQ(c.send(g), static_cast<int32_t>(g.size()) - 1);
  EXPECT_TRUE(c.drained());
  kov_older_channel_send(cam, &g.back(), 1);
  EXPECT_EQ(c.sync_reply().value(), 12);
  // Length fields of replies as injected: 256 for a sync reply, 4,096 for a text reply.
  kov_older_fault(cam, KOV_OLDER_FAULT_LENGTH, 1, 256);
  c.send(get(40));
  ASSERT_TRUE(c.read(b, 3));
  EXPECT_EQ(be16(b + 1), 256);
  ASSERT_TRUE(c.read(b, 10));  // the rest of the 13 bytes as sent
  EXPECT_TRUE(c.drained());
  kov_older_fault(cam, KOV_OLDER_FAULT_LENGTH, 1, 4096);
  c.send(text("calc\r\n"));
  ASSERT_TRUE(c.read(b, 3));
  EXPECT_EQ(be16(b + 1), 4096);
  ASSERT_TRUE(c.read(b, 7));  // "calc" and the filler
  EXPECT_TRUE(c.drained());
  // Stale bytes come first.
  const uint8_t stale[3] = {0xAA, 0xBB, 0xCC};
  kov_older_inject(cam, stale, 3);
  c.send(get(40));
  ASSERT_TRUE(c.read(b, 3));
  EXPECT_EQ(Bytes(b, b + 3), Bytes(stale, stale + 3));
  EXPECT_EQ(c.sync_reply().value(), 12);
}

TEST_F(OlderFaults, ChosenIndexesFailAndExceptionsFollowReplies) {
  Channel c(cam);
  kov_older_fault(cam, KOV_OLDER_FAULT_BAD_INDEX, 2, 9);
  EXPECT_EQ(c.sync(get(9)).code, 20);
  EXPECT_EQ(c.sync(get(40)).code, 0);  // other indexes unaffected
  EXPECT_EQ(c.sync(set(9, 50)).code, 20);
  EXPECT_EQ(c.sync(get(9)).code, 0);
  kov_older_fault(cam, KOV_OLDER_FAULT_EXCEPTION, 1, 18);
  SyncReply r = c.sync(get(40));
  EXPECT_EQ(r.value(), 12);
  EXPECT_EQ(r.code, 18);
  EXPECT_EQ(c.sync(get(40)).code, 0);
  const auto log = log_of(cam);
  EXPECT_EQ(log[0].exception, 20);
  EXPECT_EQ(log[4].exception, 18);
}

TEST_F(OlderFaults, FlashRepliesLostOneToThreeTimes) {
  for (int lost = 1; lost <= 3; ++lost) {
    SCOPED_TRACE(lost);
    Channel c(cam);
    kov_older_log_clear(cam);
    kov_older_fault_text(cam, "tb r", lost);
    for (int i = 0; i < lost; ++i) {
      c.send(text("tb r 0 8"));
      TextReply r = c.text_reply();  // times out on the test clock
      EXPECT_FALSE(r.complete);
    }
    EXPECT_TRUE(c.text_command("tb r 0 8").complete);
    EXPECT_TRUE(c.text_command("tb p s").complete);
    const auto log = log_of(cam);
    ASSERT_EQ(log.size(), static_cast<size_t>(lost + 2));
    EXPECT_EQ(log[0].exception, -1);
    EXPECT_EQ(log[static_cast<size_t>(lost)].exception, 0);
  }
}

TEST_F(OlderFaults, OversizedFramesAndUnplugMidExchange) {
  Channel c(cam);
  kov_older_set_value(cam, 6, 2);
  kov_older_fault(cam, KOV_OLDER_FAULT_FRAME_OVERSIZE, 1, 10);
  std::vector<uint8_t> buf(4096);
  kov_older_frame_info info{};
  EXPECT_EQ(kov_older_frame_take(cam, buf.data(), 4096, 0, &info), 16 * 8 * 2 + 10);
  EXPECT_EQ(info.bytes, 16u * 8 * 2 + 10);
  EXPECT_EQ(kov_older_frame_take(cam, buf.data(), 4096, 0, &info), 16 * 8 * 2);
  // A command sent, then the camera pulled before the reply is read.
  kov_older_fault(cam, KOV_OLDER_FAULT_DELAY, 1, 1000);
  c.send(get(40));
  kov_older_unplug(cam);
  uint8_t b[16];
  EXPECT_EQ(kov_older_channel_recv(cam, b, 13, 500), KOV_OLDER_E_GONE);
  EXPECT_EQ(c.send(get(40)), KOV_OLDER_E_GONE);
}

TEST_F(OlderFaults, UsbUnplugMidFrameAndReplug) {
  kov_older_config cfg{};
  cfg.transport = KOV_OLDER_USB;
  cfg.serial = "USBF1";
  cfg.options = "size=64x32/fps=0";
  const int usb = kov_older_plug(&cfg);
  ASSERT_GT(usb, 0);
  char path[256];
  kov_sim_device_path(kov_older_usb_device(usb), path, sizeof path);
  kp_device_file* file = nullptr;
  ASSERT_EQ(kp_device_open(path, KP_SHARE_READ_WRITE, &file), KP_ERROR_SUCCESS);
  auto read = [&](uint32_t length, uint32_t* status) {
    std::vector<uint8_t> block(USB_TRANSFER_HEADER_SIZE + length);
    UsbTransferHeader h{};
    h.endpoint_address = KOV_OLDER_EP_FRAMES;
    h.buffer_offset = USB_TRANSFER_HEADER_SIZE;
    h.buffer_length = length;
    memcpy(block.data(), &h, sizeof h);
    uint32_t n = 0;
    *status = kp_device_ioctl(file, USB_IOCTL_DATA_TRANSFER, block.data(), static_cast<uint32_t>(block.size()),
                              block.data(), static_cast<uint32_t>(block.size()), &n, nullptr);
    return n > USB_TRANSFER_HEADER_SIZE ? n - USB_TRANSFER_HEADER_SIZE : 0;
  };
  kov_older_set_value(usb, 6, 2);
  uint32_t status = 0;
  EXPECT_EQ(read(64, &status), 32u);  // the header
  EXPECT_EQ(read(100, &status), 100u);  // a part of the 4,096 data bytes
  kov_older_unplug(usb);
  read(100, &status);
  EXPECT_EQ(status, KP_ERROR_DEVICE_NOT_CONNECTED);
  kp_device_close(file);
  // Plugged again: a new camera whose stream starts with a header.
  const int again = kov_older_replug(usb);
  ASSERT_GT(again, 0);
  EXPECT_NE(again, usb);
  kov_sim_device_path(kov_older_usb_device(again), path, sizeof path);
  ASSERT_EQ(kp_device_open(path, KP_SHARE_READ_WRITE, &file), KP_ERROR_SUCCESS);
  kov_older_set_value(again, 6, 2);
  EXPECT_EQ(read(64, &status), 32u);
  EXPECT_EQ(status, KP_ERROR_SUCCESS);
  kp_device_close(file);
  // The bus's own faults apply to the older camera too: its request log holds the frame reads.
  EXPECT_GT(kov_sim_log_next(), 0u);
}

}  // namespace
