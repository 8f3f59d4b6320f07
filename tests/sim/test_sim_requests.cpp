// The driver's requests on the simulated bus: completion, pending, order, cancellation, close, removal,
// block bounds, descriptors, faults and the request log.
#include <atomic>
#include <thread>

#include "kov_test/eventually.h"
#include "sim_fixture.h"

using namespace simtest;

namespace {

constexpr uint8_t kIn = 0x83;
const char kPacket[] = "0123456789";  // 11 bytes with its zero

// Waits (really, up to five seconds) until the device has `count` pending requests on the endpoint.
bool wait_pending(int device, int endpoint, int count) {
  return kov_test::eventually([&] { return kov_sim_pending_count(device, endpoint) == count; }, 5000);
}

}  // namespace

// {data ready, not ready, forced pending} x {overlapped, synchronous}.
TEST_F(Sim, RequestSemanticsTable) {
  enum Data { Ready, NotReady, Forced };
  struct Case {
    Data data;
    bool overlapped;
    uint32_t result;      // what the call answers
    bool event_at_return; // overlapped: the event is set when the call returns
  };
  const Case cases[] = {
      {Ready, true, KP_ERROR_SUCCESS, true},   {NotReady, true, KP_ERROR_IO_PENDING, false},
      {Forced, true, KP_ERROR_IO_PENDING, false}, {Ready, false, KP_ERROR_SUCCESS, false},
      {NotReady, false, KP_ERROR_SUCCESS, false}, {Forced, false, KP_ERROR_SUCCESS, false},
  };
  const uint32_t expect_bytes = 38 + sizeof kPacket;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "data " << c.data << " overlapped " << c.overlapped);
    kov_sim_reset();
    const int dev = plug("TABLE");
    kp_device_file* f = open(dev);
    if (c.data != NotReady) {
      ASSERT_EQ(kov_sim_script_in(dev, kIn, kPacket, sizeof kPacket), 0);
    }
    if (c.data == Forced) {
      ASSERT_EQ(kov_sim_fault(dev, kIn, KOV_SIM_FAULT_PEND, 1, 0), 0);
    }
    Block b(kIn, 64);
    Ov ov;
    uint32_t bytes = 0;
    std::thread feeder;
    if (c.data == NotReady && !c.overlapped)  // the synchronous call waits until data arrive
      feeder = std::thread([&] {
        ASSERT_TRUE(wait_pending(dev, kIn, 1));
        kov_sim_script_in(dev, kIn, kPacket, sizeof kPacket);
      });
    const uint32_t rc = issue(f, b, c.overlapped ? &ov : nullptr, &bytes);
    if (feeder.joinable()) feeder.join();
    EXPECT_EQ(rc, c.result);
    if (c.overlapped) {
      if (c.event_at_return) {
        EXPECT_TRUE(ov.signalled());
      }
      if (rc == KP_ERROR_SUCCESS) {
        EXPECT_EQ(bytes, expect_bytes);
      }
      if (c.data == NotReady) {
        EXPECT_FALSE(ov.signalled());
        EXPECT_EQ(kp_device_result(f, &ov.ov, &bytes, 0), KP_ERROR_IO_INCOMPLETE);
        kov_sim_script_in(dev, kIn, kPacket, sizeof kPacket);
      }
      ASSERT_TRUE(ov.wait());
      EXPECT_EQ(ov.ov.status, KP_ERROR_SUCCESS);
      EXPECT_EQ(ov.ov.bytes, expect_bytes);
      EXPECT_EQ(ov.ov.internal, 0u);
      uint32_t result_bytes = 0;
      EXPECT_EQ(kp_device_result(f, &ov.ov, &result_bytes, 0), KP_ERROR_SUCCESS);
      EXPECT_EQ(result_bytes, expect_bytes);
    } else {
      EXPECT_EQ(bytes, expect_bytes);
    }
    EXPECT_EQ(b.text(), kPacket);
    EXPECT_EQ(b.status(), 0u);
    EXPECT_TRUE(b.guard_intact());
    close(f);
  }
}

// Reads of one endpoint end in issue order, across files and with any number pending; a head that is
// held back holds back the reads behind it.
TEST_F(Sim, ReadsCompleteInIssueOrder) {
  const int dev = plug("ORDER");
  kp_device_file* a = open(dev, KP_SHARE_READ_WRITE);
  kp_device_file* b = open(dev, KP_SHARE_READ_WRITE);
  constexpr int kReads = 1000;
  std::vector<Block> blocks;
  std::vector<Ov> ovs(kReads);
  blocks.reserve(kReads);
  for (int i = 0; i < kReads; ++i) {
    blocks.emplace_back(kIn, 16);
    ASSERT_EQ(issue(i % 2 ? b : a, blocks[i], &ovs[i]), KP_ERROR_IO_PENDING);
  }
  EXPECT_EQ(kov_sim_pending_count(dev, kIn), kReads);
  std::thread feeder([&] {
    for (int i = 0; i < kReads; ++i) {
      char text[16];
      snprintf(text, sizeof text, "packet %d", i);
      kov_sim_script_in(dev, kIn, text, static_cast<uint32_t>(strlen(text) + 1));
    }
  });
  for (int i = 0; i < kReads; ++i) {
    ASSERT_TRUE(ovs[i].wait());
    EXPECT_EQ(blocks[i].text(), "packet " + std::to_string(i));
  }
  feeder.join();

  // A held head: the reads behind it stay pending although data are there.
  Block first(kIn, 16), second(kIn, 16);
  Ov ov1, ov2;
  ASSERT_EQ(kov_sim_fault(dev, kIn, KOV_SIM_FAULT_NEVER, 1, 0), 0);
  ASSERT_EQ(issue(a, first, &ov1), KP_ERROR_IO_PENDING);
  ASSERT_EQ(issue(b, second, &ov2), KP_ERROR_IO_PENDING);
  kov_sim_script_in(dev, kIn, "x", 2);
  EXPECT_FALSE(ov2.signalled());
  EXPECT_EQ(kp_device_cancel(a, &ov1.ov), KP_ERROR_SUCCESS);  // the head goes: the next read takes the data
  EXPECT_TRUE(ov1.signalled());
  EXPECT_EQ(ov1.ov.status, KP_ERROR_OPERATION_ABORTED);
  ASSERT_TRUE(ov2.wait());
  EXPECT_EQ(second.text(), "x");
}

TEST_F(Sim, CancelOneAndAll) {
  const int dev = plug("CANCEL");
  kp_device_file* f = open(dev);
  Block b1(kIn, 16), b2(kIn, 16), b3(kIn, 16), other(0x82, 16);
  Ov o1, o2, o3, o4;
  ASSERT_EQ(issue(f, b1, &o1), KP_ERROR_IO_PENDING);
  ASSERT_EQ(issue(f, b2, &o2), KP_ERROR_IO_PENDING);
  ASSERT_EQ(issue(f, b3, &o3), KP_ERROR_IO_PENDING);
  ASSERT_EQ(issue(f, other, &o4), KP_ERROR_IO_PENDING);

  // One request out of the middle: ended and signalled by the time the call returns.
  EXPECT_EQ(kp_device_cancel(f, &o2.ov), KP_ERROR_SUCCESS);
  EXPECT_TRUE(o2.signalled());
  EXPECT_EQ(o2.ov.status, KP_ERROR_OPERATION_ABORTED);
  uint32_t bytes = 77;
  EXPECT_EQ(kp_device_result(f, &o2.ov, &bytes, 1), KP_ERROR_OPERATION_ABORTED);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(kp_device_cancel(f, &o2.ov), KP_ERROR_NOT_FOUND);  // nothing pends on it any more
  EXPECT_FALSE(o1.signalled());
  EXPECT_FALSE(o3.signalled());
  kov_sim_script_in(dev, kIn, "one", 4);
  ASSERT_TRUE(o1.wait());
  EXPECT_EQ(b1.text(), "one");

  // All of the file's requests, on every endpoint.
  EXPECT_EQ(kp_device_cancel(f, nullptr), KP_ERROR_SUCCESS);
  EXPECT_TRUE(o3.signalled());
  EXPECT_TRUE(o4.signalled());
  EXPECT_EQ(o3.ov.status, KP_ERROR_OPERATION_ABORTED);
  EXPECT_EQ(o4.ov.status, KP_ERROR_OPERATION_ABORTED);
  EXPECT_EQ(kov_sim_pending_count(dev, KOV_SIM_EP_ANY), 0);
  EXPECT_EQ(kp_device_cancel(f, nullptr), KP_ERROR_NOT_FOUND);

  // A synchronous request waiting in another thread is ended by cancel-all as well.
  Block sync_block(kIn, 16);
  uint32_t sync_rc = 0;
  std::thread waiter([&] { sync_rc = issue(f, sync_block, nullptr); });
  ASSERT_TRUE(wait_pending(dev, kIn, 1));
  EXPECT_EQ(kp_device_cancel(f, nullptr), KP_ERROR_SUCCESS);
  waiter.join();
  EXPECT_EQ(sync_rc, KP_ERROR_OPERATION_ABORTED);
}

TEST_F(Sim, CloseEndsEveryPendingRequest) {
  const int dev = plug("CLOSE");
  kp_device_file* f = open(dev);
  kp_device_file* g = open(plug("OTHER"));
  std::vector<Block> blocks;
  std::vector<Ov> ovs(8);
  for (int i = 0; i < 8; ++i) blocks.emplace_back(i < 6 ? kIn : 0x81, 16);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(issue(f, blocks[i], &ovs[i]), KP_ERROR_IO_PENDING);
  ASSERT_EQ(kov_sim_fault(dev, 0x02, KOV_SIM_FAULT_NEVER, 1, 0), 0);
  Block write(0x02, 16);
  Ov wov;
  ASSERT_EQ(issue(f, write, &wov), KP_ERROR_IO_PENDING);
  Block kept(kIn, 16);
  Ov kept_ov;
  ASSERT_EQ(issue(g, kept, &kept_ov), KP_ERROR_IO_PENDING);  // another device's read is not touched

  Block sync_block(kIn, 16);
  uint32_t sync_rc = 0;
  std::thread waiter([&] { sync_rc = issue(f, sync_block, nullptr); });
  ASSERT_TRUE(wait_pending(dev, kIn, 7));

  close(f);
  waiter.join();
  EXPECT_EQ(sync_rc, KP_ERROR_OPERATION_ABORTED);
  for (auto& o : ovs) {
    EXPECT_TRUE(o.signalled());
    EXPECT_EQ(o.ov.status, KP_ERROR_OPERATION_ABORTED);
  }
  EXPECT_TRUE(wov.signalled());
  EXPECT_EQ(kov_sim_pending_count(dev, KOV_SIM_EP_ANY), 0);
  EXPECT_EQ(kov_sim_open_count(dev), 0);
  EXPECT_FALSE(kept_ov.signalled());
  close(g);  // before the record goes out of scope
  EXPECT_EQ(kept_ov.ov.status, KP_ERROR_OPERATION_ABORTED);
}

TEST_F(Sim, SharingMatrix) {
  struct Case {
    uint32_t first, second, expect;
  };
  const Case cases[] = {
      {KP_SHARE_NONE, KP_SHARE_NONE, KP_ERROR_SHARING_VIOLATION},
      {KP_SHARE_NONE, KP_SHARE_READ_WRITE, KP_ERROR_SHARING_VIOLATION},
      {KP_SHARE_READ_WRITE, KP_SHARE_NONE, KP_ERROR_SHARING_VIOLATION},
      {KP_SHARE_READ_WRITE, KP_SHARE_READ_WRITE, KP_ERROR_SUCCESS},
      {KP_SHARE_READ_WRITE, KP_SHARE_READ, KP_ERROR_SHARING_VIOLATION},  // read sharing alone excludes a writer
  };
  const int dev = plug("Share-Me");
  std::string lower = path(dev);
  for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
    kp_device_file* a = nullptr;
    kp_device_file* b = nullptr;
    ASSERT_EQ(kp_device_open(path(dev).c_str(), c.first, &a), KP_ERROR_SUCCESS);
    EXPECT_EQ(kp_device_open(lower.c_str(), c.second, &b), c.expect);  // paths match without regard to case
    EXPECT_EQ(b != nullptr, c.expect == KP_ERROR_SUCCESS);
    if (b) kp_device_close(b);
    kp_device_close(a);
    EXPECT_EQ(kov_sim_open_count(dev), 0);
  }
  kp_device_file* f = nullptr;
  EXPECT_EQ(kp_device_open("\\\\?\\USB#VID_0000&PID_0000#NONE#{AE18AA60-7F6A-11D4-97DD-00010229B959}", 0, &f),
            KP_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(kov_sim_fault_open(dev, KP_ERROR_GEN_FAILURE, 1), 0);
  EXPECT_EQ(kp_device_open(path(dev).c_str(), 0, &f), KP_ERROR_GEN_FAILURE);
  EXPECT_EQ(kp_device_open(path(dev).c_str(), 0, &f), KP_ERROR_SUCCESS);
  kp_device_close(f);
}

// Removal fails what pends and what comes later; the files stay usable until closed; the serial can
// come back as a new device that opens beside the old file.
TEST_F(Sim, RemovalFailsRequestsAndKeepsFiles) {
  const int dev = plug("GONE");
  const std::string p = path(dev);
  kp_device_file* f = open(dev);
  Block b(kIn, 16);
  Ov ov;
  ASSERT_EQ(issue(f, b, &ov), KP_ERROR_IO_PENDING);
  EXPECT_EQ(kov_sim_unplug(dev), 0);
  EXPECT_TRUE(ov.signalled());
  EXPECT_EQ(ov.ov.status, KP_ERROR_DEVICE_NOT_CONNECTED);
  Block again(kIn, 16);
  EXPECT_EQ(issue(f, again, nullptr), KP_ERROR_DEVICE_NOT_CONNECTED);
  uint32_t word = 0;
  EXPECT_EQ(kp_device_ioctl(f, USB_IOCTL_GET_SPEED, &word, 4, &word, 4, nullptr, nullptr), KP_ERROR_DEVICE_NOT_CONNECTED);
  kp_device_file* g = nullptr;
  EXPECT_EQ(kp_device_open(p.c_str(), KP_SHARE_READ_WRITE, &g), KP_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(kov_sim_unplug(dev), KOV_SIM_E_NO_DEVICE);

  const int back = plug("GONE");
  EXPECT_NE(back, dev);
  EXPECT_EQ(path(back), p);
  kp_device_file* h = open(back);  // exclusive, while the old file is still open
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(kp_device_ioctl(h, USB_IOCTL_GET_SPEED, &word, 4, &word, 4, nullptr, nullptr), KP_ERROR_SUCCESS);
  EXPECT_EQ(issue(f, again, nullptr), KP_ERROR_DEVICE_NOT_CONNECTED);  // the old file still sees the old device
  EXPECT_EQ(kov_sim_open_count(dev), 1);
}

// The header may announce more data than the block holds: nothing is read or written past the block.
TEST_F(Sim, BufferLengthBeyondTheBlockStaysInside) {
  const int dev = plug("BOUNDS");
  kp_device_file* f = open(dev);
  std::vector<uint8_t> big(1000, 'z');
  ASSERT_EQ(kov_sim_script_in(dev, kIn, big.data(), 1000), 0);
  Block in(kIn, 16, /*buffer_length=*/1000);
  uint32_t bytes = 0;
  EXPECT_EQ(issue(f, in, nullptr, &bytes), KP_ERROR_SUCCESS);
  EXPECT_EQ(bytes, 38u + 16u);
  EXPECT_TRUE(in.guard_intact());

  // The same for a device-descriptor read into a block shorter than the descriptor.
  Block desc(0, 8, 18);
  UsbTransferHeader h = desc.header();
  h.request_type = 0x80;
  h.request = 6;
  h.value = 0x0100;
  h.length = 18;
  memcpy(desc.bytes.data(), &h, sizeof h);
  EXPECT_EQ(issue(f, desc, nullptr, &bytes, USB_IOCTL_CONTROL_TRANSFER), KP_ERROR_SUCCESS);
  EXPECT_EQ(bytes, 38u + 8u);
  EXPECT_EQ(desc.data()[0], 18);
  EXPECT_TRUE(desc.guard_intact());

  // OUT: only the block's bytes are taken (the log shows what reached the device).
  kov_sim_log_clear();
  Block out(0x02, 10, 5000);
  EXPECT_EQ(issue(f, out, nullptr, &bytes), KP_ERROR_SUCCESS);
  EXPECT_EQ(bytes, 38u + 10u);
  kov_sim_log_entry e;
  ASSERT_EQ(kov_sim_log_get(0, &e, nullptr, 0), 0);
  EXPECT_EQ(e.buffer_length, 5000u);
  EXPECT_EQ(e.data_length, 10u);

  // Blocks that cannot hold their header, or data that would start inside it.
  Block tiny(kIn, 0);
  EXPECT_EQ(kp_device_ioctl(f, USB_IOCTL_DATA_TRANSFER, tiny.bytes.data(), 37, tiny.bytes.data(), 37, nullptr, nullptr),
            KP_ERROR_INVALID_PARAMETER);
  Block early(kIn, 16);
  h = early.header();
  h.buffer_offset = 30;
  memcpy(early.bytes.data(), &h, sizeof h);
  EXPECT_EQ(issue(f, early, nullptr), KP_ERROR_INVALID_PARAMETER);
  Block control_ep(0x80, 16);
  EXPECT_EQ(issue(f, control_ep, nullptr), KP_ERROR_INVALID_PARAMETER);  // no bulk transfer on endpoint 0
  uint32_t word = 0;
  EXPECT_EQ(kp_device_ioctl(f, 0x220000, &word, 4, &word, 4, nullptr, nullptr), KP_ERROR_INVALID_FUNCTION);
  EXPECT_EQ(kp_device_ioctl(f, USB_IOCTL_GET_SPEED, &word, 4, &word, 2, nullptr, nullptr), KP_ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(Sim, DescriptorSpeedAndControlRequests) {
  struct Case {
    uint32_t speed;
    uint16_t bcd;
  };
  const Case cases[] = {{USB_SPEED_FULL, 0x0110}, {USB_SPEED_HIGH, 0x0200}, {USB_SPEED_SUPER, 0x0300}, {3, 0x0100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speed);
    const int dev = plug(("SPD" + std::to_string(c.speed)).c_str(), 0x4002, c.speed);
    kp_device_file* f = open(dev);
    uint32_t word = 0, bytes = 0;
    EXPECT_EQ(kp_device_ioctl(f, USB_IOCTL_GET_SPEED, &word, 4, &word, 4, &bytes, nullptr), KP_ERROR_SUCCESS);
    EXPECT_EQ(word, c.speed);
    EXPECT_EQ(bytes, 4u);
    Block d = Block::control(0x80, 6, 0x0100, 0, 18);
    d.bytes.resize(38 + 18);  // exactly the 56-byte request the callers send
    d.size = 56;
    EXPECT_EQ(issue(f, d, nullptr, &bytes, USB_IOCTL_CONTROL_TRANSFER), KP_ERROR_SUCCESS);
    EXPECT_EQ(bytes, 56u);
    const uint8_t* desc = d.data();
    EXPECT_EQ(desc[0], 18);
    EXPECT_EQ(desc[1], 1);
    EXPECT_EQ(desc[2] | desc[3] << 8, c.bcd);
    EXPECT_EQ(desc[8] | desc[9] << 8, MAKER_USB_VENDOR_ID);
    EXPECT_EQ(desc[10] | desc[11] << 8, 0x4002);
  }

  const int dev = plug("VENDOR");
  kp_device_file* f = open(dev);
  uint32_t bytes = 0;
  Block out = Block::control(0x40, 0xAA, 1, 0x81, 3);
  memcpy(out.data(), "abc", 3);
  EXPECT_EQ(issue(f, out, nullptr, &bytes, USB_IOCTL_CONTROL_TRANSFER), KP_ERROR_SUCCESS);
  EXPECT_EQ(bytes, 41u);
  Block in = Block::control(0xC0, 0x10, 0, 0, 8);
  EXPECT_EQ(issue(f, in, nullptr, &bytes, USB_IOCTL_CONTROL_TRANSFER), KP_ERROR_GEN_FAILURE);  // not scripted: stall
  ASSERT_EQ(kov_sim_script_control_in(dev, 0x10, "reply", 5), 0);
  EXPECT_EQ(issue(f, in, nullptr, &bytes, USB_IOCTL_CONTROL_TRANSFER), KP_ERROR_SUCCESS);
  EXPECT_EQ(bytes, 43u);
  EXPECT_EQ(memcmp(in.data(), "reply", 5), 0);
}

// The log holds every request as issued, with the OUT data, and the answer at issue.
TEST_F(Sim, LogAndScriptedReplies) {
  const int dev = plug("LOG");
  kp_device_file* f = open(dev);
  ASSERT_EQ(kov_sim_script_reply(dev, 0x02, "id", 3, 0x82, "VQ-CAM-1", 9, 1), 0);
  kov_sim_log_clear();
  Block cmd(0x02, 1024);
  cmd.fill_payload("id");
  Block reply(0x82, 1024);
  Ov rov;
  ASSERT_EQ(issue(f, reply, &rov), KP_ERROR_IO_PENDING);
  uint32_t bytes = 0;
  EXPECT_EQ(issue(f, cmd, nullptr, &bytes), KP_ERROR_SUCCESS);
  EXPECT_EQ(bytes, 38u + 1024u);
  ASSERT_TRUE(rov.wait());
  EXPECT_EQ(reply.text(), "VQ-CAM-1");
  EXPECT_EQ(rov.ov.bytes, 38u + 9u);
  // The rule was for one use: the second "id" gets no reply.
  EXPECT_EQ(issue(f, cmd, nullptr), KP_ERROR_SUCCESS);
  EXPECT_EQ(kov_sim_script_queued(dev, 0x82), 0);

  ASSERT_EQ(kov_sim_log_next(), 3u);
  kov_sim_log_entry e;
  std::vector<uint8_t> data(2048);
  ASSERT_EQ(kov_sim_log_get(0, &e, data.data(), 2048), 0);
  EXPECT_EQ(e.endpoint, 0x82);
  EXPECT_EQ(e.result, KP_ERROR_IO_PENDING);
  EXPECT_EQ(e.overlapped, 1);
  EXPECT_EQ(e.data_length, 0u);
  ASSERT_EQ(kov_sim_log_get(1, &e, data.data(), 2048), 0);
  EXPECT_EQ(e.device, dev);
  EXPECT_EQ(e.code, USB_IOCTL_DATA_TRANSFER);
  EXPECT_EQ(e.endpoint, 0x02);
  EXPECT_EQ(e.result, KP_ERROR_SUCCESS);
  EXPECT_EQ(e.overlapped, 0);
  EXPECT_EQ(e.data_length, 1024u);
  EXPECT_STREQ(reinterpret_cast<const char*>(data.data()), "id");
  EXPECT_EQ(kov_sim_log_get(3, &e, nullptr, 0), KOV_SIM_E_ARGUMENT);

  kov_sim_log_set_capacity(2);  // oldest dropped first, sequences kept
  EXPECT_EQ(kov_sim_log_first(), 1u);
  EXPECT_EQ(kov_sim_log_get(0, &e, nullptr, 0), KOV_SIM_E_ARGUMENT);
  kov_sim_log_set_capacity(65536);
}

TEST_F(Sim, FaultsFailDelayAndStall) {
  const int dev = plug("FAULT");
  kp_device_file* f = open(dev);
  Block b(kIn, 16);
  Ov ov;
  // Fail the next request at once: no event, nothing pends, the one after is served.
  ASSERT_EQ(kov_sim_fault(dev, KOV_SIM_EP_ANY, KOV_SIM_FAULT_FAIL, 1, 1234), 0);
  kov_sim_script_in(dev, kIn, "ok", 3);
  EXPECT_EQ(issue(f, b, &ov), 1234u);
  EXPECT_FALSE(ov.signalled());
  EXPECT_EQ(kov_sim_pending_count(dev, kIn), 0);
  EXPECT_EQ(issue(f, b, &ov), KP_ERROR_SUCCESS);
  // The speed request has its own selector.
  ASSERT_EQ(kov_sim_fault(dev, KOV_SIM_EP_SPEED, KOV_SIM_FAULT_FAIL, 2, 0), 0);
  uint32_t word = 0;
  EXPECT_EQ(kp_device_ioctl(f, USB_IOCTL_GET_SPEED, &word, 4, &word, 4, nullptr, nullptr), KP_ERROR_GEN_FAILURE);
  EXPECT_EQ(issue(f, b, &ov), KP_ERROR_IO_PENDING);  // a read is not affected (and waits for data)
  EXPECT_EQ(kp_device_ioctl(f, USB_IOCTL_GET_SPEED, &word, 4, &word, 4, nullptr, nullptr), KP_ERROR_GEN_FAILURE);
  EXPECT_EQ(kp_device_ioctl(f, USB_IOCTL_GET_SPEED, &word, 4, &word, 4, nullptr, nullptr), KP_ERROR_SUCCESS);
  ASSERT_EQ(kp_device_cancel(f, nullptr), KP_ERROR_SUCCESS);

  // A stalled endpoint fails its pending read and every new one, with the stall in the header.
  Block s(kIn, 16);
  Ov sov;
  ASSERT_EQ(issue(f, s, &sov), KP_ERROR_IO_PENDING);
  ASSERT_EQ(kov_sim_script_stall(dev, kIn, 1), 0);
  ASSERT_TRUE(sov.wait());
  EXPECT_EQ(sov.ov.status, KP_ERROR_GEN_FAILURE);
  EXPECT_EQ(s.usb_status(), 0xC0000004u);
  EXPECT_EQ(issue(f, s, &sov), KP_ERROR_GEN_FAILURE);
  kov_sim_script_stall(dev, kIn, 0);

  // A delay of seconds runs on the test clock.
  kp_test_clock_enable(1);
  const uint64_t start = kp_steady_ms();
  ASSERT_EQ(kov_sim_fault(dev, kIn, KOV_SIM_FAULT_DELAY, 1, 5000), 0);
  kov_sim_script_in(dev, kIn, "late", 5);
  Block d(kIn, 16);
  Ov dov;
  ASSERT_EQ(issue(f, d, &dov), KP_ERROR_IO_PENDING);
  uint32_t bytes = 0;
  EXPECT_EQ(kp_device_result(f, &dov.ov, &bytes, 1), KP_ERROR_SUCCESS);
  EXPECT_GE(kp_steady_ms() - start, 5000u);
  EXPECT_EQ(d.text(), "late");
  kp_test_clock_enable(0);
}

namespace {

// A model that counts: every IN transfer gets the next number while `budget` lasts.
struct CountingModel {
  std::atomic<int> budget{0};
  int next = 0;
  int detached = 0;
  static int32_t in(void* c, int, int, uint8_t* data, uint32_t capacity) {
    auto* m = static_cast<CountingModel*>(c);
    if (m->budget.load() <= 0) return KOV_SIM_NOT_READY;
    --m->budget;
    const int n = snprintf(reinterpret_cast<char*>(data), capacity, "n%d", m->next++);
    return n + 1;
  }
  static void detach(void* c, int, int) { ++static_cast<CountingModel*>(c)->detached; }
};
const kov_sim_model_ops kCountingOps = {nullptr, CountingModel::in, nullptr, CountingModel::detach};

CountingModel* g_factory_model = nullptr;
int counting_factory(int device, const kov_sim_device_config*) {
  return kov_sim_attach_model(device, kIn, &kCountingOps, g_factory_model);
}

}  // namespace

// Endpoint models plug in per endpoint, directly or by name through a factory, and say when they are
// ready from their own threads.
TEST_F(Sim, ModelsServeEndpoints) {
  CountingModel model;
  g_factory_model = &model;
  ASSERT_EQ(kov_sim_register_model("counting", counting_factory), 0);
  kov_sim_device_config c{};
  c.vendor_id = MAKER_USB_VENDOR_ID;
  c.product_id = 0x4001;
  c.serial = "MODEL";
  c.model = "counting";
  const int dev = kov_sim_plug(&c);
  ASSERT_GT(dev, 0);
  kp_device_file* f = open(dev);
  Block b1(kIn, 16), b2(kIn, 16);
  Ov o1, o2;
  ASSERT_EQ(issue(f, b1, &o1), KP_ERROR_IO_PENDING);
  ASSERT_EQ(issue(f, b2, &o2), KP_ERROR_IO_PENDING);
  std::thread producer([&] {
    model.budget = 2;
    kov_sim_endpoint_ready(dev, kIn);
  });
  producer.join();
  ASSERT_TRUE(o1.wait());
  ASSERT_TRUE(o2.wait());
  EXPECT_EQ(b1.text(), "n0");
  EXPECT_EQ(b2.text(), "n1");
  // Other endpoints keep the scripted model.
  kov_sim_script_in(dev, 0x82, "s", 2);
  Block s(0x82, 16);
  EXPECT_EQ(issue(f, s, nullptr), KP_ERROR_SUCCESS);
  EXPECT_EQ(s.text(), "s");
  EXPECT_EQ(kov_sim_unplug(dev), 0);
  EXPECT_EQ(model.detached, 1);
  c.model = "no such model";
  EXPECT_EQ(kov_sim_plug(&c), KOV_SIM_E_ARGUMENT);
  c.model = nullptr;
  c.serial = "bad#serial";
  EXPECT_EQ(kov_sim_plug(&c), KOV_SIM_E_ARGUMENT);
}
