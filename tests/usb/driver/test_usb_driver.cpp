// The USB driver module end to end: the module drives simulated devices; the tests read the bus's
// request log and the data the module hands back.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "driver_fixture.h"
#include "kov_test/stdout_capture.h"
#include "kov_test/threads.h"

UsbDriver DriverTest::drv;

namespace {

constexpr uint16_t kVendor = MAKER_USB_VENDOR_ID;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string path_of(UsbDriver& drv, int index) {
  char path[300] = {};
  EXPECT_EQ(drv.device_path(index, path, sizeof path), 1);
  return path;
}

// ---- Enumeration ----

using Enumeration = DriverTest;

TEST_F(Enumeration, FindsTheFilteredDevicesWithUpperCasePaths) {
  const int cam = plug(kVendor, 0x4001, "vqcam", 4, KOV_SIM_PATH_LOWERCASE);
  plug(kVendor, 0x4002, "pelko");
  plug(0x1234, 0x4001, "foreign");
  const int cam2 = plug(kVendor, 0x4001, "second");

  ASSERT_EQ(drv.get_num_devices(), 2);
  EXPECT_EQ(path_of(drv, 0), upper(sim_path(cam)));
  EXPECT_NE(sim_path(cam), upper(sim_path(cam)));  // the bus wrote it in lower case
  EXPECT_EQ(path_of(drv, 1), upper(sim_path(cam2)));
  int vid = 0, pid = 0;
  EXPECT_EQ(drv.device_vid_pid(1, &vid, &pid), 1);
  EXPECT_EQ(vid, kVendor);
  EXPECT_EQ(pid, 0x4001);
  EXPECT_EQ(drv.device_vid_pid(1, nullptr, &pid), 1);

  // Out of range, on both sides.
  EXPECT_EQ(drv.device_vid_pid(2, &vid, &pid), 0);
  EXPECT_EQ(drv.device_vid_pid(-1, &vid, &pid), 0);
  char path[16];
  EXPECT_EQ(drv.device_path(2, path, sizeof path), 0);
  EXPECT_EQ(drv.device_create(2), nullptr);
  EXPECT_EQ(drv.device_create(-1), nullptr);

  // The filter: product 0x4002 finds the other camera only; an unknown type changes nothing.
  const int product = 0x4002;
  EXPECT_EQ(drv.config(3, 0, &product), 0);
  EXPECT_EQ(drv.config(2, 0, nullptr), 0);
  EXPECT_EQ(drv.get_num_devices(), 2);
  EXPECT_EQ(drv.config(KV_DRIVER_CONFIG_PRODUCT_ID, 99, &product), 1);
  ASSERT_EQ(drv.get_num_devices(), 1);
  EXPECT_NE(path_of(drv, 0).find("PID_4002"), std::string::npos);
}

TEST_F(Enumeration, KeepsTheFirstEightMatches) {
  std::vector<int> ids;
  for (int i = 0; i < 9; ++i) ids.push_back(plug(kVendor, 0x4001, ("S" + std::to_string(i)).c_str()));
  ASSERT_EQ(drv.get_num_devices(), 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(path_of(drv, i), upper(sim_path(ids[i])));
  // A later enumeration rebuilds the table.
  kov_sim_reset();
  EXPECT_EQ(drv.get_num_devices(), 0);
  EXPECT_EQ(drv.device_create(0), nullptr);
}

TEST_F(Enumeration, PathCopiesAreCutInsideTheBuffer) {
  plug(kVendor, 0x4001, "CUT");
  ASSERT_EQ(drv.get_num_devices(), 1);
  const std::string full = path_of(drv, 0);
  char buf[12];
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(drv.device_path(0, buf, 8), 1);
  EXPECT_EQ(std::string(buf), full.substr(0, 7));
  EXPECT_EQ(buf[8], 'x');
  EXPECT_EQ(drv.device_path(0, buf, 1), 1);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(drv.device_path(0, nullptr, 8), 0);
  EXPECT_EQ(drv.device_path(0, buf, 0), 0);
}

TEST_F(Enumeration, ListFaults) {
  const int a = plug(kVendor, 0x4001, "A");
  const int b = plug(kVendor, 0x4001, "B");
  const int c = plug(kVendor, 0x4001, "C");

  // No list: nothing.
  ASSERT_EQ(kov_sim_fault_enumeration(KOV_SIM_ENUM_FAIL_LIST, 0, KP_ERROR_GEN_FAILURE, 1), 0);
  EXPECT_EQ(drv.get_num_devices(), 0);

  // An item that cannot be enumerated is passed over; the index moves on.
  ASSERT_EQ(kov_sim_fault_enumeration(KOV_SIM_ENUM_FAIL_ITEM, 1, KP_ERROR_GEN_FAILURE, 1), 0);
  ASSERT_EQ(drv.get_num_devices(), 2);
  EXPECT_EQ(path_of(drv, 0), upper(sim_path(a)));
  EXPECT_EQ(path_of(drv, 1), upper(sim_path(c)));

  // An item whose path cannot be read is passed over as well: the answer is the table's count.
  ASSERT_EQ(kov_sim_fault_enumeration(KOV_SIM_ENUM_FAIL_PATH, 1, KP_ERROR_GEN_FAILURE, 1), 0);
  ASSERT_EQ(drv.get_num_devices(), 2);
  EXPECT_EQ(path_of(drv, 0), upper(sim_path(a)));
  EXPECT_EQ(path_of(drv, 1), upper(sim_path(c)));
  char path[8];
  EXPECT_EQ(drv.device_path(2, path, sizeof path), 0);
  EXPECT_EQ(drv.device_create(2), nullptr);
  // The first item's path, for one list only.
  ASSERT_EQ(kov_sim_fault_enumeration(KOV_SIM_ENUM_FAIL_PATH, 0, KP_ERROR_GEN_FAILURE, 1), 0);
  ASSERT_EQ(drv.get_num_devices(), 2);
  EXPECT_EQ(path_of(drv, 0), upper(sim_path(b)));
  ASSERT_EQ(drv.get_num_devices(), 3);
}

// ---- Device records, open and close ----

using DeviceOpen = DriverTest;

TEST_F(DeviceOpen, OpensExclusivelyOnceAndClosesAgain) {
  const int id = plug(kVendor, 0x4001, "OPEN");
  ASSERT_EQ(drv.get_num_devices(), 1);
  kv_device* d = drv.device_create(0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(kov_sim_open_count(id), 0);
  EXPECT_EQ(drv.open(d), 1);
  EXPECT_EQ(kov_sim_open_count(id), 1);
  EXPECT_EQ(drv.open(d), 1);  // a second open changes nothing
  EXPECT_EQ(kov_sim_open_count(id), 1);

  // The device file is exclusive: another record of the same device cannot open it.
  kv_device* other = drv.device_create_path(sim_path(id).c_str());
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(drv.open(other), 0);
  EXPECT_EQ(drv.device_destroy(other), 1);

  EXPECT_EQ(drv.close(d), 1);
  EXPECT_EQ(kov_sim_open_count(id), 0);
  EXPECT_EQ(drv.close(d), 1);
  EXPECT_EQ(drv.open(d), 1);  // open again after a close
  EXPECT_EQ(kov_sim_open_count(id), 1);
  EXPECT_EQ(drv.device_destroy(d), 1);
  EXPECT_EQ(kov_sim_open_count(id), 0);
  EXPECT_EQ(drv.device_destroy(nullptr), 0);
  EXPECT_EQ(drv.close(nullptr), 0);
}

TEST_F(DeviceOpen, RefusedPaths) {
  EXPECT_EQ(drv.device_create_path(nullptr), nullptr);
  kv_device* d = drv.device_create_path("\\\\?\\USB#VID_1D6B&PID_4001#NOBODY#" USB_DRIVER_INTERFACE_GUID_TEXT);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(drv.open(d), 0);
  char buf[4];
  EXPECT_EQ(drv.read(d, DEV_CHANNEL_COMM, 4, buf, 10), 0);
  EXPECT_EQ(drv.write(d, DEV_CHANNEL_COMM, 4, buf, 10), 0);
  EXPECT_EQ(drv.device_destroy(d), 1);

  // A path longer than 255 characters is kept to its first 255.
  std::string long_path(400, 'p');
  d = drv.device_create_path(long_path.c_str());
  ASSERT_NE(d, nullptr);
  char out[400];
  EXPECT_EQ(drv.ioctl(d, DEV_CHANNEL_COMM, DEV_IOCTL_DEVICE_PATH, nullptr, 0, out, sizeof out), 1);
  EXPECT_EQ(std::string(out), long_path.substr(0, 255));
  EXPECT_EQ(drv.device_destroy(d), 1);

  // A failing open of the device file.
  const int id = plug(kVendor, 0x4001, "FAILOPEN");
  ASSERT_EQ(kov_sim_fault_open(id, KP_ERROR_GEN_FAILURE, 1), 0);
  d = drv.device_create_path(sim_path(id).c_str());
  EXPECT_EQ(drv.open(d), 0);
  EXPECT_EQ(drv.open(d), 1);
  EXPECT_EQ(drv.device_destroy(d), 1);
}

// ---- Writes and synchronous reads ----

using Transfers = DriverTest;

TEST_F(Transfers, AWriteSendsOneWholeTransfer) {
  int id = 0;
  kv_device* d = open_camera(&id);
  ASSERT_EQ(drv.write(d, DEV_CHANNEL_COMM, 10, "0123456789", 100), 1);
  ASSERT_EQ(drv.write(d, DEV_CHANNEL_COMM, 3, "abc", 100), 1);
  auto writes = sim_requests(id, USB_IOCTL_DATA_TRANSFER);
  ASSERT_EQ(writes.size(), 2u);
  for (const auto& w : writes) {
    EXPECT_EQ(w.entry.endpoint, 0x02);
    EXPECT_EQ(w.entry.buffer_length, 1024u);
    EXPECT_EQ(w.entry.in_length, 38u + 1024u);
    EXPECT_EQ(w.entry.overlapped, 1);
    ASSERT_EQ(w.data.size(), 1024u);
  }
  EXPECT_EQ(memcmp(writes[0].data.data(), "0123456789", 10), 0);
  EXPECT_EQ(writes[0].data[10], 0);
  EXPECT_EQ(writes[0].data[1023], 0);
  // With four transfers in the ring, the second write used a fresh one: its tail is zero as well.
  EXPECT_EQ(memcmp(writes[1].data.data(), "abc", 3), 0);
  EXPECT_EQ(writes[1].data[3], 0);

  // Once every transfer has been used, a write's tail is what the last write left: 0xEE.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(drv.write(d, DEV_CHANNEL_COMM, 1, "z", 100), 1);
  writes = sim_requests(id, USB_IOCTL_DATA_TRANSFER);
  ASSERT_EQ(writes.size(), 5u);
  EXPECT_EQ(writes[4].data[0], 'z');
  EXPECT_EQ(writes[4].data[1], 0xEE);
  EXPECT_EQ(writes[4].data[1023], 0xEE);

  // A write never carries more than one transfer; the refused write leaves the channel usable.
  std::vector<char> big(1025, 'b');
  EXPECT_EQ(drv.write(d, DEV_CHANNEL_COMM, 1025, big.data(), 100), 0);
  EXPECT_EQ(drv.write(d, DEV_CHANNEL_COMM, -1, big.data(), 100), 0);
  EXPECT_EQ(drv.write(d, DEV_CHANNEL_COMM, 4, nullptr, 100), 0);
  EXPECT_EQ(drv.write(d, DEV_CHANNEL_COMM, 1024, big.data(), 100), 1);
  EXPECT_EQ(drv.device_destroy(d), 1);
}

TEST_F(Transfers, CommandAndReplyOnTheCommandChannel) {
  int id = 0;
  kv_device* d = open_camera(&id);
  const char reply[] = "CAM-0042";
  ASSERT_GE(kov_sim_script_reply(id, 0x02, "id", 3, 0x82, reply, sizeof reply, 0), 0);
  ASSERT_EQ(drv.write(d, DEV_CHANNEL_COMM, 3, "id", 100), 1);
  std::vector<char> buf(1024, 'x');
  // The length argument does not bound a direct read: it hands out read length (1,024) bytes.
  ASSERT_EQ(drv.read(d, DEV_CHANNEL_COMM, 256, buf.data(), 100), 1);
  EXPECT_STREQ(buf.data(), reply);
  EXPECT_EQ(buf[1023], 0);
  auto reads = sim_requests(id, USB_IOCTL_DATA_TRANSFER);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[1].entry.endpoint, 0x82);
  EXPECT_EQ(reads[1].entry.buffer_length, 1024u);

  // Payload offset and read length select the part handed out.
  ASSERT_EQ(drv.set_int(d, DEV_CHANNEL_COMM, DEV_IOCTL_PAYLOAD_OFFSET, 4), 1);
  ASSERT_EQ(drv.set_int(d, DEV_CHANNEL_COMM, DEV_IOCTL_READ_LENGTH, 3), 1);
  ASSERT_GE(kov_sim_script_in(id, 0x82, "....XYZW", 8), 0);
  std::fill(buf.begin(), buf.end(), 'x');
  ASSERT_EQ(drv.read(d, DEV_CHANNEL_COMM, 1024, buf.data(), 100), 1);
  EXPECT_EQ(std::string(buf.data(), 4), "XYZx");
  EXPECT_EQ(drv.read(d, DEV_CHANNEL_COMM, 1024, nullptr, 100), 0);
  EXPECT_EQ(drv.device_destroy(d), 1);
}

TEST_F(Transfers, ChannelsUseTheirEndpointsAndSizes) {
  int id = 0;
  kv_device* d = open_camera(&id);
  struct Case {
    int channel;
    int in_endpoint;
    uint32_t size;
  } cases[] = {{DEV_CHANNEL_COMM, 0x82, 1024}, {DEV_CHANNEL_DATA, 0x83, 16384}, {DEV_CHANNEL_CTL, 0x84, 512},
               {DEV_CHANNEL_EVENT, 0x81, 128}};
  std::vector<uint8_t> buf(16384);
  for (const Case& c : cases) {
    kov_sim_log_clear();
    const std::string packet = "packet " + std::to_string(c.channel);
    ASSERT_GE(kov_sim_script_in(id, c.in_endpoint, packet.c_str(), static_cast<uint32_t>(packet.size() + 1)), 0);
    ASSERT_EQ(drv.read(d, c.channel, static_cast<int>(c.size), buf.data(), 100), 1) << c.channel;
    EXPECT_STREQ(reinterpret_cast<char*>(buf.data()), packet.c_str());
    ASSERT_EQ(drv.write(d, c.channel, 2, "w", 100), 1);
    auto log = sim_requests(id, USB_IOCTL_DATA_TRANSFER);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].entry.endpoint, c.in_endpoint);
    EXPECT_EQ(log[0].entry.buffer_length, c.size);
    EXPECT_EQ(log[1].entry.endpoint, c.in_endpoint & 0x7F);
    EXPECT_EQ(log[1].entry.buffer_length, c.size);
  }
  // A changed endpoint acts on the open device at once.
  const uint8_t endpoint = 5;
  ASSERT_EQ(drv.ioctl(d, DEV_CHANNEL_COMM, DEV_IOCTL_CHANNEL_ENDPT, &endpoint, 1, nullptr, 0), 1);
  kov_sim_log_clear();
  ASSERT_GE(kov_sim_script_in(id, 0x85, "e5", 3), 0);
  ASSERT_EQ(drv.write(d, DEV_CHANNEL_COMM, 2, "w", 100), 1);
  ASSERT_EQ(drv.read(d, DEV_CHANNEL_COMM, 1024, buf.data(), 100), 1);
  auto log = sim_requests(id, USB_IOCTL_DATA_TRANSFER);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].entry.endpoint, 0x05);
  EXPECT_EQ(log[1].entry.endpoint, 0x85);
  EXPECT_EQ(drv.device_destroy(d), 1);
}

TEST_F(Transfers, SettingsBeforeOpenShapeTheChannels) {
  const int id = plug(kVendor, 0x4001, "SHAPE");
  kv_device* d = drv.device_create_path(sim_path(id).c_str());
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(drv.ioctl(d, DEV_CHANNEL_CTL, DEV_IOCTL_CHANNEL_DISABLE, nullptr, 0, nullptr, 0), 1);
  ASSERT_EQ(drv.set_int(d, DEV_CHANNEL_EVENT, DEV_IOCTL_TRANSFER_SIZE, 64), 1);
  ASSERT_EQ(drv.set_int(d, DEV_CHANNEL_COMM, DEV_IOCTL_TRANSFER_COUNT, 1), 1);
  EXPECT_EQ(drv.get_int(d, DEV_CHANNEL_EVENT, DEV_IOCTL_READ_LENGTH), 64);  // kept within the size
  ASSERT_EQ(drv.open(d), 1);

  char buf[1024];
  EXPECT_EQ(drv.read(d, DEV_CHANNEL_CTL, 512, buf, 10), 0);  // disabled at open: no transfers
  EXPECT_EQ(drv.write(d, DEV_CHANNEL_CTL, 1, "c", 10), 0);
  ASSERT_EQ(drv.write(d, DEV_CHANNEL_EVENT, 1, "e", 10), 1);
  auto log = sim_requests(id, USB_IOCTL_DATA_TRANSFER);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].entry.buffer_length, 64u);

  // One COMM transfer: a read that waits holds it, so a write meanwhile finds the pool empty.
  std::atomic<int> read_result{-1};
  std::thread reader([&] { read_result = drv.read(d, DEV_CHANNEL_COMM, 1024, buf, 20); });
  ASSERT_TRUE(eventually([&] { return kov_sim_pending_count(id, 0x82) == 1; }));
  EXPECT_EQ(drv.write(d, DEV_CHANNEL_COMM, 1, "x", 10), 0);
  ASSERT_GE(kov_sim_script_in(id, 0x82, "r", 2), 0);
  reader.join();
  EXPECT_EQ(read_result.load(), 1);
  EXPECT_EQ(drv.write(d, DEV_CHANNEL_COMM, 1, "x", 10), 1);

  // Enabled, queued and size settings stay for the next open.
  ASSERT_EQ(drv.close(d), 1);
  EXPECT_EQ(drv.get_int(d, DEV_CHANNEL_EVENT, DEV_IOCTL_TRANSFER_SIZE), 64);
  ASSERT_EQ(drv.open(d), 1);
  EXPECT_EQ(drv.read(d, DEV_CHANNEL_CTL, 512, buf, 10), 0);
  EXPECT_EQ(drv.device_destroy(d), 1);
}

// ---- kv_dev_ioctl ----

using Ioctl = DriverTest;

TEST_F(Ioctl, SizeSettingsKeepTheirRules) {
  const int id = plug(kVendor, 0x4001, "IOCTL");
  kv_device* d = drv.device_create_path(sim_path(id).c_str());
  ASSERT_NE(d, nullptr);
  // Defaults of a new record.
  struct Default {
    int channel, count, size;
    uint8_t endpoint;
  } defaults[] = {{0, 4, 1024, 2}, {1, 4, 16384, 3}, {2, 2, 512, 4}, {3, 2, 128, 1}};
  for (const Default& c : defaults) {
    EXPECT_EQ(drv.get_int(d, c.channel, DEV_IOCTL_TRANSFER_COUNT), c.count);
    EXPECT_EQ(drv.get_int(d, c.channel, DEV_IOCTL_TRANSFER_SIZE), c.size);
    EXPECT_EQ(drv.get_int(d, c.channel, DEV_IOCTL_READ_LENGTH), c.size);
    uint8_t ep = 0;
    EXPECT_EQ(drv.ioctl(d, c.channel, DEV_IOCTL_CHANNEL_ENDPT, nullptr, 0, &ep, 1), 1);
    EXPECT_EQ(ep, c.endpoint);
  }

  // Offset 100 of 1,024 shortens the read length to 924; a read length beyond that is refused.
  EXPECT_EQ(drv.set_int(d, 0, DEV_IOCTL_PAYLOAD_OFFSET, 100), 1);
  EXPECT_EQ(drv.get_int(d, 0, DEV_IOCTL_READ_LENGTH), 924);
  EXPECT_EQ(drv.set_int(d, 0, DEV_IOCTL_READ_LENGTH, 1000), 0);
  EXPECT_EQ(drv.get_int(d, 0, DEV_IOCTL_READ_LENGTH), 924);
  EXPECT_EQ(drv.set_int(d, 0, DEV_IOCTL_READ_LENGTH, 924), 1);
  EXPECT_EQ(drv.set_int(d, 0, DEV_IOCTL_READ_LENGTH, -1), 0);
  EXPECT_EQ(drv.set_int(d, 0, DEV_IOCTL_PAYLOAD_OFFSET, 1025), 0);
  EXPECT_EQ(drv.set_int(d, 0, DEV_IOCTL_PAYLOAD_OFFSET, -1), 0);
  EXPECT_EQ(drv.set_int(d, 0, DEV_IOCTL_PAYLOAD_OFFSET, 1024), 1);
  EXPECT_EQ(drv.get_int(d, 0, DEV_IOCTL_READ_LENGTH), 0);
  EXPECT_EQ(drv.ioctl(d, 0, DEV_IOCTL_PAYLOAD_OFFSET, nullptr, 4, nullptr, 0), 0);

  // Size check against the transfer size.
  EXPECT_EQ(drv.set_int(d, 1, DEV_IOCTL_SIZE_CHECK, 16384), 1);
  EXPECT_EQ(drv.set_int(d, 1, DEV_IOCTL_SIZE_CHECK, 16385), 0);
  EXPECT_EQ(drv.ioctl(d, 1, DEV_IOCTL_SIZE_CHECK, nullptr, 4, nullptr, 0), 0);

  // Count and size: read with out_len 4, set with in_len 4, both refused while open.
  EXPECT_EQ(drv.set_int(d, 1, DEV_IOCTL_TRANSFER_COUNT, 8), 1);
  EXPECT_EQ(drv.set_int(d, 1, DEV_IOCTL_TRANSFER_COUNT, 0), 0);
  int value = 0;
  EXPECT_EQ(drv.ioctl(d, 1, DEV_IOCTL_TRANSFER_COUNT, &value, 2, nullptr, 0), 0);
  EXPECT_EQ(drv.ioctl(d, 1, DEV_IOCTL_TRANSFER_COUNT, nullptr, 4, nullptr, 0), 0);
  EXPECT_EQ(drv.ioctl(d, 1, DEV_IOCTL_TRANSFER_COUNT, nullptr, 0, &value, 8), 0);
  EXPECT_EQ(drv.set_int(d, 1, DEV_IOCTL_TRANSFER_SIZE, 4096), 1);
  EXPECT_EQ(drv.get_int(d, 1, DEV_IOCTL_READ_LENGTH), 4096);
  ASSERT_EQ(drv.open(d), 1);
  EXPECT_EQ(drv.set_int(d, 1, DEV_IOCTL_TRANSFER_COUNT, 2), 0);
  EXPECT_EQ(drv.ioctl(d, 1, DEV_IOCTL_TRANSFER_COUNT, nullptr, 0, &value, 4), 0);
  EXPECT_EQ(drv.set_int(d, 1, DEV_IOCTL_TRANSFER_SIZE, 1024), 0);
  EXPECT_EQ(drv.ioctl(d, 1, DEV_IOCTL_QUEUED_MODE, nullptr, 0, nullptr, 0), 0);
  ASSERT_EQ(drv.close(d), 1);
  EXPECT_EQ(drv.get_int(d, 1, DEV_IOCTL_TRANSFER_COUNT), 8);

  // Unknown codes, channels and devices.
  for (int code : {0, 8, 15, -1}) EXPECT_EQ(drv.ioctl(d, 0, code, &value, 4, &value, 4), 0) << code;
  EXPECT_EQ(drv.ioctl(d, 4, DEV_IOCTL_CHANNEL_ENABLE, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(drv.ioctl(d, -1, DEV_IOCTL_CHANNEL_ENABLE, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(drv.ioctl(nullptr, 0, DEV_IOCTL_CHANNEL_ENABLE, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(drv.device_destroy(d), 1);
}

TEST_F(Ioctl, PayloadOffsetNearTheLargestSizes) {
  kv_device* d = drv.device_create_path(sim_path(plug(kVendor, 0x4001, "HUGE")).c_str());
  ASSERT_NE(d, nullptr);
  // Transfer size and read length near INT_MAX (settings of a closed device): offset + read length is
  // reckoned without overflow, and the read length shrinks to what is left behind the offset.
  struct Case {
    int size, length, offset;
    int answer, length_after;
  } cases[] = {{INT_MAX, INT_MAX, 100, 1, INT_MAX - 100},
               {INT_MAX, INT_MAX, INT_MAX, 1, 0},
               {INT_MAX, INT_MAX - 1, 1, 1, INT_MAX - 1},
               {INT_MAX - 1, INT_MAX - 1, INT_MAX, 0, INT_MAX - 1}};  // past the transfer: refused
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " length " << c.length << " offset " << c.offset);
    ASSERT_EQ(drv.set_int(d, 0, DEV_IOCTL_PAYLOAD_OFFSET, 0), 1);
    ASSERT_EQ(drv.set_int(d, 0, DEV_IOCTL_TRANSFER_SIZE, c.size), 1);
    ASSERT_EQ(drv.set_int(d, 0, DEV_IOCTL_READ_LENGTH, c.length), 1);
    EXPECT_EQ(drv.set_int(d, 0, DEV_IOCTL_PAYLOAD_OFFSET, c.offset), c.answer);
    EXPECT_EQ(drv.get_int(d, 0, DEV_IOCTL_READ_LENGTH), c.length_after);
  }
  EXPECT_EQ(drv.device_destroy(d), 1);
}

TEST_F(Ioctl, BadArgumentsAreRefusedAndWriteNothing) {
  const int id = plug(kVendor, 0x4001, "ARGS");
  kv_device* d = drv.device_create_path(sim_path(id).c_str());
  ASSERT_NE(d, nullptr);
  constexpr int kNoIn = INT32_MIN;  // in is null
  struct Case {
    int code;
    int in;  // the integer *in holds, or kNoIn
    int in_len;
    bool out;  // out points to a guarded buffer (else null)
    int out_len;
  } cases[] = {
      // Counts and sizes: null in or out, other lengths than 4, values of 0 or below.
      {DEV_IOCTL_TRANSFER_COUNT, kNoIn, 4, false, 0},  {DEV_IOCTL_TRANSFER_COUNT, 0, 4, false, 0},
      {DEV_IOCTL_TRANSFER_COUNT, -3, 4, false, 0},     {DEV_IOCTL_TRANSFER_COUNT, 8, 2, false, 0},
      {DEV_IOCTL_TRANSFER_COUNT, kNoIn, 0, false, 4},  {DEV_IOCTL_TRANSFER_COUNT, kNoIn, 0, true, 2},
      {DEV_IOCTL_TRANSFER_COUNT, kNoIn, 0, true, 8},   {DEV_IOCTL_TRANSFER_SIZE, 0, 4, false, 0},
      {DEV_IOCTL_TRANSFER_SIZE, -1, 4, false, 0},      {DEV_IOCTL_TRANSFER_SIZE, kNoIn, 4, true, 3},
      {DEV_IOCTL_TRANSFER_SIZE, INT32_MIN + 1, 4, false, 0},
      // Read length and payload offset: outside 0..transfer size, null in or out.
      {DEV_IOCTL_READ_LENGTH, -1, 4, false, 0},        {DEV_IOCTL_READ_LENGTH, 1025, 4, false, 0},
      {DEV_IOCTL_READ_LENGTH, kNoIn, 4, false, 0},     {DEV_IOCTL_READ_LENGTH, kNoIn, 0, false, 4},
      {DEV_IOCTL_READ_LENGTH, kNoIn, 0, true, 1},      {DEV_IOCTL_PAYLOAD_OFFSET, kNoIn, 4, false, 0},
      {DEV_IOCTL_PAYLOAD_OFFSET, 10, 2, false, 0},     {DEV_IOCTL_PAYLOAD_OFFSET, -1, 4, false, 0},
      {DEV_IOCTL_PAYLOAD_OFFSET, 1025, 4, false, 0},   {DEV_IOCTL_SIZE_CHECK, kNoIn, 4, false, 0},
      {DEV_IOCTL_SIZE_CHECK, 10, 0, false, 0},         {DEV_IOCTL_SIZE_CHECK, 1025, 4, false, 0},
      // Texts: no buffer, or one of no bytes; no file to ask while closed.
      {DEV_IOCTL_DEVICE_PATH, kNoIn, 0, false, 16},    {DEV_IOCTL_DEVICE_PATH, kNoIn, 0, true, 0},
      {DEV_IOCTL_DEVICE_PATH, kNoIn, 0, true, -5},     {DEV_IOCTL_USB_SPEED, kNoIn, 0, true, 16},
      // Endpoint: no pointer, or widths other than 1, 2, 4 and 8.
      {DEV_IOCTL_CHANNEL_ENDPT, kNoIn, 1, false, 0},   {DEV_IOCTL_CHANNEL_ENDPT, kNoIn, 0, false, 4},
      {DEV_IOCTL_CHANNEL_ENDPT, 9, 3, true, 16},       {DEV_IOCTL_CHANNEL_ENDPT, 9, -1, true, -8},
      // Nothing to abort, no file for the vendor request, unknown codes.
      {DEV_IOCTL_IO_ABORT, kNoIn, 0, false, 0},        {DEV_IOCTL_VENDOR_AA, kNoIn, 0, false, 0},
      {0, 1, 4, true, 4},                              {8, 1, 4, true, 4},
      {15, 1, 4, true, 4},
  };
  for (const Case& c : cases) {
    const int in = c.in;
    unsigned char out[24];
    memset(out, 0x5A, sizeof out);
    EXPECT_EQ(drv.ioctl(d, DEV_CHANNEL_COMM, c.code, c.in == kNoIn ? nullptr : &in, c.in_len, c.out ? out + 4 : nullptr,
                        c.out_len),
              0)
        << "code " << c.code << " in " << c.in << "/" << c.in_len << " out_len " << c.out_len;
    for (unsigned char b : out) ASSERT_EQ(b, 0x5A) << "code " << c.code << " wrote its output";
  }
  // Nothing changed.
  EXPECT_EQ(drv.get_int(d, DEV_CHANNEL_COMM, DEV_IOCTL_TRANSFER_COUNT), 4);
  EXPECT_EQ(drv.get_int(d, DEV_CHANNEL_COMM, DEV_IOCTL_TRANSFER_SIZE), 1024);
  EXPECT_EQ(drv.get_int(d, DEV_CHANNEL_COMM, DEV_IOCTL_READ_LENGTH), 1024);
  uint8_t endpoint = 0;
  EXPECT_EQ(drv.ioctl(d, DEV_CHANNEL_COMM, DEV_IOCTL_CHANNEL_ENDPT, nullptr, 0, &endpoint, 1), 1);
  EXPECT_EQ(endpoint, 2);
  // The offset is still 0: the whole payload of a read is handed out.
  ASSERT_EQ(drv.open(d), 1);
  ASSERT_GE(kov_sim_script_in(id, 0x82, "head", 5), 0);
  std::vector<char> buf(1024, 'x');
  ASSERT_EQ(drv.read(d, DEV_CHANNEL_COMM, 1024, buf.data(), 100), 1);
  EXPECT_STREQ(buf.data(), "head");
  EXPECT_EQ(sim_requests(id, USB_IOCTL_CONTROL_TRANSFER).size(), 0u);
  EXPECT_EQ(drv.device_destroy(d), 1);
}

TEST_F(Ioctl, EndpointWidths) {
  kv_device* d = drv.device_create_path("X");
  ASSERT_NE(d, nullptr);
  const uint64_t in = 0xFFFFFFFFFFFFFF07ull;  // only the first byte counts
  struct Case {
    int in_len, out_len, answer;
    uint8_t endpoint_after;
  } cases[] = {
      {3, 0, 0, 4}, {0, 3, 0, 4}, {0, 1, 1, 4}, {1, 0, 1, 7}, {0, 2, 1, 7}, {0, 4, 1, 7}, {0, 8, 1, 7}, {8, 1, 1, 7},
  };
  for (const Case& c : cases) {
    uint64_t out = ~0ull;
    EXPECT_EQ(drv.ioctl(d, DEV_CHANNEL_CTL, DEV_IOCTL_CHANNEL_ENDPT, c.in_len ? &in : nullptr, c.in_len,
                        c.out_len ? &out : nullptr, c.out_len),
              c.answer)
        << c.in_len << "/" << c.out_len;
    // Written: the endpoint zero-extended to out_len bytes, nothing behind them.
    uint64_t expected = ~0ull;
    if (c.answer && c.out_len > 0) {
      expected = c.out_len == 8 ? 0 : (~0ull << (8 * c.out_len));
      expected |= c.endpoint_after;
    }
    EXPECT_EQ(out, expected) << c.in_len << "/" << c.out_len;
    uint8_t now = 0;
    ASSERT_EQ(drv.ioctl(d, DEV_CHANNEL_CTL, DEV_IOCTL_CHANNEL_ENDPT, nullptr, 0, &now, 1), 1);
    EXPECT_EQ(now, c.endpoint_after) << c.in_len << "/" << c.out_len;
  }
  EXPECT_EQ(drv.ioctl(d, DEV_CHANNEL_CTL, DEV_IOCTL_CHANNEL_ENDPT, nullptr, 1, nullptr, 0), 0);
  uint16_t ep = 0;
  EXPECT_EQ(drv.ioctl(d, DEV_CHANNEL_EVENT, DEV_IOCTL_CHANNEL_ENDPT, nullptr, 0, &ep, 2), 1);
  EXPECT_EQ(ep, 1);  // the other channels keep theirs
  EXPECT_EQ(drv.device_destroy(d), 1);
}

TEST_F(Ioctl, SpeedAndPath) {
  struct Case {
    uint32_t speed;
    const char* text;
  } cases[] = {{1, "USB 1.0"}, {2, "USB 2.0"}, {4, "USB 3.0"}, {3, "UNKNOWN"}};
  for (const Case& c : cases) {
    const int id = plug(kVendor, 0x4001, ("SPEED" + std::to_string(c.speed)).c_str(), c.speed);
    kv_device* d = drv.device_create_path(sim_path(id).c_str());
    ASSERT_NE(d, nullptr);
    char out[16];
    EXPECT_EQ(drv.ioctl(d, 0, DEV_IOCTL_USB_SPEED, nullptr, 0, out, sizeof out), 0);  // not open: no file
    ASSERT_EQ(drv.open(d), 1);
    memset(out, 'x', sizeof out);
    EXPECT_EQ(drv.ioctl(d, 0, DEV_IOCTL_USB_SPEED, nullptr, 0, out, sizeof out), 1);
    EXPECT_STREQ(out, c.text);
    EXPECT_EQ(out[8], 'x');
    EXPECT_EQ(drv.ioctl(d, 0, DEV_IOCTL_USB_SPEED, nullptr, 0, nullptr, 0), 1);
    memset(out, 'x', sizeof out);
    EXPECT_EQ(drv.ioctl(d, 0, DEV_IOCTL_USB_SPEED, nullptr, 0, out, 4), 1);  // cut, terminated
    EXPECT_EQ(std::string(out, 4), std::string(c.text, 3) + '\0');
    EXPECT_EQ(out[4], 'x');
    ASSERT_EQ(kov_sim_fault(id, KOV_SIM_EP_SPEED, KOV_SIM_FAULT_FAIL, 1, 0), 0);
    memset(out, 'x', sizeof out);
    EXPECT_EQ(drv.ioctl(d, 0, DEV_IOCTL_USB_SPEED, nullptr, 0, out, sizeof out), 0);
    EXPECT_EQ(out[0], 'x');
    auto speed = sim_requests(id, USB_IOCTL_GET_SPEED);
    ASSERT_FALSE(speed.empty());
    EXPECT_EQ(speed[0].entry.overlapped, 0);
    EXPECT_EQ(speed[0].entry.in_length, 4u);

    char path[300];
    EXPECT_EQ(drv.ioctl(d, 0, DEV_IOCTL_DEVICE_PATH, nullptr, 0, path, sizeof path), 1);
    EXPECT_EQ(std::string(path), sim_path(id));
    EXPECT_EQ(drv.ioctl(d, 0, DEV_IOCTL_DEVICE_PATH, nullptr, 0, path, 5), 1);
    EXPECT_EQ(std::string(path), sim_path(id).substr(0, 4));
    EXPECT_EQ(drv.ioctl(d, 0, DEV_IOCTL_DEVICE_PATH, nullptr, 0, nullptr, 5), 0);
    EXPECT_EQ(drv.device_destroy(d), 1);
  }
}

TEST_F(Ioctl, AbortEndsABlockingRead) {
  int id = 0;
  kv_device* d = open_camera(&id);
  EXPECT_EQ(drv.ioctl(d, 0, DEV_IOCTL_IO_ABORT, nullptr, 0, nullptr, 0), 0);  // nothing under way
  std::vector<char> buf(1024, 'x');
  std::atomic<int> result{-1};
  // A direct read does not end at its time-out: it waits in slices until its request ends.
  std::thread reader([&] { result = drv.read(d, DEV_CHANNEL_COMM, 1024, buf.data(), 5); });
  ASSERT_TRUE(eventually([&] { return kov_sim_pending_count(id, 0x82) == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(drv.ioctl(d, 0, DEV_IOCTL_IO_ABORT, nullptr, 0, nullptr, 0), 1);
  reader.join();
  EXPECT_EQ(result.load(), 1);  // the payload as it was: zeros
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1023], 0);
  EXPECT_EQ(kov_sim_pending_count(id, 0x82), 0);
  // The transfer went back to the pool: the channel goes on.
  ASSERT_GE(kov_sim_script_in(id, 0x82, "after", 6), 0);
  ASSERT_EQ(drv.read(d, DEV_CHANNEL_COMM, 1024, buf.data(), 5), 1);
  EXPECT_STREQ(buf.data(), "after");
  EXPECT_EQ(drv.device_destroy(d), 1);
}

// ---- Errors ----

using Errors = DriverTest;

TEST_F(Errors, FailedRequestsAreReported) {
  int id = 0;
  kv_device* d = open_camera(&id);
  std::vector<char> buf(1024);
  // Refused at once.
  ASSERT_EQ(kov_sim_fault(id, 0x02, KOV_SIM_FAULT_FAIL, 1, 0), 0);
  EXPECT_EQ(drv.write(d, DEV_CHANNEL_COMM, 2, "w", 10), 0);
  ASSERT_EQ(kov_sim_fault(id, 0x82, KOV_SIM_FAULT_FAIL, 1, 0), 0);
  EXPECT_EQ(drv.read(d, DEV_CHANNEL_COMM, 1024, buf.data(), 10), 0);
  // Ended in failure after pending: a stalled endpoint.
  ASSERT_EQ(kov_sim_script_stall(id, 0x82, 1), 0);
  ASSERT_EQ(kov_sim_fault(id, 0x82, KOV_SIM_FAULT_PEND, 1, 0), 0);
  EXPECT_EQ(drv.read(d, DEV_CHANNEL_COMM, 1024, buf.data(), 10), 0);
  ASSERT_EQ(kov_sim_script_stall(id, 0x82, 0), 0);
  ASSERT_EQ(kov_sim_script_stall(id, 0x02, 1), 0);
  ASSERT_EQ(kov_sim_fault(id, 0x02, KOV_SIM_FAULT_PEND, 1, 0), 0);
  EXPECT_EQ(drv.write(d, DEV_CHANNEL_COMM, 2, "w", 10), 0);
  ASSERT_EQ(kov_sim_script_stall(id, 0x02, 0), 0);
  // A refused request leaves its transfer in the pool: more refusals than the channel has transfers
  // (four), of writes and of reads, and the channel still serves both.
  ASSERT_EQ(kov_sim_fault(id, 0x02, KOV_SIM_FAULT_FAIL, 6, 0), 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(drv.write(d, DEV_CHANNEL_COMM, 2, "w", 10), 0) << i;
  ASSERT_EQ(kov_sim_fault(id, 0x82, KOV_SIM_FAULT_FAIL, 6, 0), 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(drv.read(d, DEV_CHANNEL_COMM, 1024, buf.data(), 10), 0) << i;
  ASSERT_EQ(kov_sim_fault(id, 0x82, KOV_SIM_FAULT_FAIL, 6, 0), 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(drv.read_poll(d, DEV_CHANNEL_COMM, 1024, buf.data(), 10), 0) << i;
  EXPECT_EQ(drv.write(d, DEV_CHANNEL_COMM, 2, "w", 10), 1);
  ASSERT_GE(kov_sim_script_in(id, 0x82, "ok", 3), 0);
  EXPECT_EQ(drv.read(d, DEV_CHANNEL_COMM, 1024, buf.data(), 10), 1);
  EXPECT_STREQ(buf.data(), "ok");
  EXPECT_EQ(kov_sim_pending_count(id, KOV_SIM_EP_ANY), 0);
  // Bad channels and devices.
  EXPECT_EQ(drv.read(d, 4, 1024, buf.data(), 10), 0);
  EXPECT_EQ(drv.write(d, -1, 1, "w", 10), 0);
  EXPECT_EQ(drv.read(nullptr, 0, 1024, buf.data(), 10), 0);
  EXPECT_EQ(drv.write(nullptr, 0, 1, "w", 10), 0);
  EXPECT_EQ(drv.device_destroy(d), 1);
}

TEST_F(Errors, ARequestThatNeverEndsIsGivenUpAfterAGenerousBound) {
  int id = 0;
  kv_device* d = open_camera(&id);
  std::vector<char> buf(1024, 'x');
  kp_test_clock_enable(1);
  // A read waits past its time-out, a write ignores its own; neither waits for ever. Twice each, eight
  // in all, more than the channel's four transfers: each given-up request returns its transfer.
  struct Case {
    const char* what;
    int endpoint;
    int timeout_ms;
    uint64_t at_least_ms;
  } cases[] = {{"read", 0x82, 100, 30000}, {"write", 0x02, 10, 30000}, {"write without a time-out", 0x02, 0, 30000},
               {"read waiting longer than the bound", 0x82, 45000, 45000}};
  for (const Case& c : cases) {
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(kov_sim_fault(id, c.endpoint, KOV_SIM_FAULT_NEVER, 1, 0), 0);
      const uint64_t start = kp_steady_ms();
      const int answer = c.endpoint & 0x80 ? drv.read(d, DEV_CHANNEL_COMM, 1024, buf.data(), c.timeout_ms)
                                           : drv.write(d, DEV_CHANNEL_COMM, 2, "w", c.timeout_ms);
      const uint64_t waited = kp_steady_ms() - start;
      EXPECT_EQ(answer, 0) << c.what;
      EXPECT_GE(waited, c.at_least_ms) << c.what;
      EXPECT_LT(waited, c.at_least_ms + 60000) << c.what;
      EXPECT_EQ(kov_sim_pending_count(id, KOV_SIM_EP_ANY), 0) << c.what;  // cancelled and ended
    }
  }
  EXPECT_EQ(buf[0], 'x');  // a given-up read hands nothing out
  kp_test_clock_enable(0);
  ASSERT_EQ(drv.write(d, DEV_CHANNEL_COMM, 3, "id", 100), 1);
  ASSERT_GE(kov_sim_script_in(id, 0x82, "still here", 11), 0);
  ASSERT_EQ(drv.read(d, DEV_CHANNEL_COMM, 1024, buf.data(), 100), 1);
  EXPECT_STREQ(buf.data(), "still here");
  EXPECT_EQ(drv.device_destroy(d), 1);
}

// ---- Queued reads ----

class Queued : public DriverTest {
 protected:
  kv_device* d = nullptr;
  int id = 0;
  void open_queued(int count = 4) {
    id = plug(kVendor, 0x4001, "QUEUED");
    d = drv.device_create_path(sim_path(id).c_str());
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(drv.set_int(d, DEV_CHANNEL_DATA, DEV_IOCTL_TRANSFER_COUNT, count), 1);
    ASSERT_EQ(drv.ioctl(d, DEV_CHANNEL_DATA, DEV_IOCTL_QUEUED_MODE, nullptr, 0, nullptr, 0), 1);
    ASSERT_EQ(drv.open(d), 1);
    // The pump keeps every idle transfer posted.
    ASSERT_TRUE(eventually([&] { return kov_sim_pending_count(id, 0x83) == count; }));
  }
  void TearDown() override {
    if (d) {
      EXPECT_EQ(drv.device_destroy(d), 1);
    }
    DriverTest::TearDown();
  }
  static std::vector<uint8_t> packet(int n, size_t size = 16384) {
    std::vector<uint8_t> p(size);
    for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(n + i);
    return p;
  }
};

TEST_F(Queued, ReadsTakePostedTransfersInIssueOrder) {
  open_queued(8);  // eight reads pending on the device
  for (int n = 0; n < 20; ++n) {
    auto p = packet(n);
    ASSERT_GE(kov_sim_script_in(id, 0x83, p.data(), static_cast<uint32_t>(p.size())), 0);
  }
  std::vector<uint8_t> buf(16384);
  for (int n = 0; n < 20; ++n) {
    ASSERT_EQ(drv.read(d, DEV_CHANNEL_DATA, 16384, buf.data(), 5000), 1) << n;
    EXPECT_EQ(buf, packet(n)) << n;
  }
  // Every read request the pump issued carried a cleared payload on the IN endpoint.
  for (const auto& r : sim_requests(id, USB_IOCTL_DATA_TRANSFER)) {
    EXPECT_EQ(r.entry.endpoint, 0x83);
    EXPECT_EQ(r.entry.buffer_length, 16384u);
    EXPECT_EQ(r.entry.overlapped, 1);
  }
  ASSERT_TRUE(eventually([&] { return kov_sim_pending_count(id, 0x83) == 8; }));

  // A short packet: the rest of the read length is zeros, the pump cleared the payload.
  ASSERT_GE(kov_sim_script_in(id, 0x83, "short", 5), 0);
  std::fill(buf.begin(), buf.end(), 0xAB);
  ASSERT_EQ(drv.read(d, DEV_CHANNEL_DATA, 16384, buf.data(), 5000), 1);
  EXPECT_EQ(memcmp(buf.data(), "short", 5), 0);
  EXPECT_EQ(buf[5], 0);
  EXPECT_EQ(buf[16383], 0);
}

TEST_F(Queued, ATimedOutReadKeepsItsTransferForTheNext) {
  open_queued();
  std::vector<uint8_t> buf(16384, 0xAB);
  kp_test_clock_enable(1);
  const uint64_t start = kp_steady_ms();
  EXPECT_EQ(drv.read(d, DEV_CHANNEL_DATA, 16384, buf.data(), 2000), 0);
  EXPECT_GE(kp_steady_ms() - start, 2000u);
  EXPECT_EQ(buf[0], 0xAB);
  kp_test_clock_enable(0);
  EXPECT_EQ(kov_sim_pending_count(id, 0x83), 4);  // nothing issued twice

  auto first = packet(1), second = packet(2);
  ASSERT_GE(kov_sim_script_in(id, 0x83, first.data(), 16384), 0);
  ASSERT_GE(kov_sim_script_in(id, 0x83, second.data(), 16384), 0);
  ASSERT_EQ(drv.read(d, DEV_CHANNEL_DATA, 16384, buf.data(), 5000), 1);
  EXPECT_EQ(buf, first);
  ASSERT_EQ(drv.read(d, DEV_CHANNEL_DATA, 16384, buf.data(), 5000), 1);
  EXPECT_EQ(buf, second);
}

TEST_F(Queued, ALongReadTakesSeveralTransfersAndKeepsTheLast) {
  open_queued();
  for (int n = 0; n < 3; ++n) {
    auto p = packet(n);
    ASSERT_GE(kov_sim_script_in(id, 0x83, p.data(), 16384), 0);
  }
  std::vector<uint8_t> buf(16384);
  ASSERT_EQ(drv.read(d, DEV_CHANNEL_DATA, 2 * 16384 + 100, buf.data(), 5000), 1);
  EXPECT_EQ(buf, packet(1));
  ASSERT_EQ(drv.read(d, DEV_CHANNEL_DATA, 10, buf.data(), 5000), 1);  // below one transfer: one
  EXPECT_EQ(buf, packet(2));
  EXPECT_EQ(drv.read(d, DEV_CHANNEL_DATA, -1, buf.data(), 5000), 0);
}

TEST_F(Queued, PollKeepsItsTransferUntilItCompletes) {
  open_queued();
  std::vector<uint8_t> buf(16384, 0xAB);
  EXPECT_EQ(drv.read_poll(d, DEV_CHANNEL_DATA, 0, buf.data(), 0), 0);
  EXPECT_EQ(drv.read_poll(d, DEV_CHANNEL_DATA, 0, buf.data(), 0), 0);
  auto p = packet(7);
  ASSERT_GE(kov_sim_script_in(id, 0x83, p.data(), 16384), 0);
  ASSERT_EQ(drv.read_poll(d, DEV_CHANNEL_DATA, 0, buf.data(), 5000), 1);
  EXPECT_EQ(buf, p);
  // A direct channel: poll issues one read and waits on it across calls.
  int comm_pending = kov_sim_pending_count(id, 0x82);
  EXPECT_EQ(drv.read_poll(d, DEV_CHANNEL_COMM, 0, buf.data(), 0), 0);
  EXPECT_EQ(drv.read_poll(d, DEV_CHANNEL_COMM, 0, buf.data(), 0), 0);
  EXPECT_EQ(kov_sim_pending_count(id, 0x82), comm_pending + 1);
  ASSERT_GE(kov_sim_script_in(id, 0x82, "polled", 7), 0);
  ASSERT_EQ(drv.read_poll(d, DEV_CHANNEL_COMM, 0, buf.data(), 5000), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(buf.data()), "polled");
}

TEST_F(Queued, CloseEndsAReaderThatWaitsWithoutLimit) {
  open_queued();
  std::vector<uint8_t> buf(16384);
  std::atomic<int> result{-1};
  std::thread reader([&] { result = drv.read(d, DEV_CHANNEL_DATA, 16384, buf.data(), -1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(drv.close(d), 1);
  reader.join();
  EXPECT_NE(result.load(), -1);
  EXPECT_EQ(kov_sim_pending_count(id, KOV_SIM_EP_ANY), 0);
  EXPECT_EQ(kov_sim_open_count(id), 0);
  // A read on the closed device fails at once.
  EXPECT_EQ(drv.read(d, DEV_CHANNEL_DATA, 16384, buf.data(), -1), 0);
  // And the device opens again with its queued channel.
  ASSERT_EQ(drv.open(d), 1);
  ASSERT_TRUE(eventually([&] { return kov_sim_pending_count(id, 0x83) == 4; }));
  auto p = packet(3);
  ASSERT_GE(kov_sim_script_in(id, 0x83, p.data(), 16384), 0);
  ASSERT_EQ(drv.read(d, DEV_CHANNEL_DATA, 16384, buf.data(), -1), 1);
  EXPECT_EQ(buf, p);
}

TEST_F(Queued, RemovalEndsPendingReads) {
  open_queued();
  std::vector<uint8_t> data_buf(16384), comm_buf(1024);
  std::atomic<int> data_result{-1}, comm_result{-1};
  std::thread data_reader([&] { data_result = drv.read(d, DEV_CHANNEL_DATA, 16384, data_buf.data(), -1); });
  std::thread comm_reader([&] { comm_result = drv.read(d, DEV_CHANNEL_COMM, 1024, comm_buf.data(), 50); });
  ASSERT_TRUE(eventually([&] { return kov_sim_pending_count(id, 0x82) == 1; }));
  ASSERT_EQ(kov_sim_unplug(id), 0);
  data_reader.join();
  comm_reader.join();
  // The requests failed with the device gone: neither read reports data.
  EXPECT_EQ(data_result.load(), 0);
  EXPECT_EQ(comm_result.load(), 0);
  EXPECT_EQ(drv.write(d, DEV_CHANNEL_COMM, 1, "w", 10), 0);
  // The device is gone: the pump's requests are refused, and queued reads time out.
  kp_test_clock_enable(1);
  EXPECT_EQ(drv.read(d, DEV_CHANNEL_DATA, 16384, data_buf.data(), 1000), 0);
  kp_test_clock_enable(0);
  EXPECT_EQ(drv.close(d), 1);
  EXPECT_EQ(kov_sim_open_count(id), 0);
}

TEST_F(Queued, ARefusedReadDoesNotStopThePump) {
  id = plug(kVendor, 0x4001, "REFUSED");
  d = drv.device_create_path(sim_path(id).c_str());
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(drv.ioctl(d, DEV_CHANNEL_DATA, DEV_IOCTL_QUEUED_MODE, nullptr, 0, nullptr, 0), 1);
  // The driver refuses the pump's first two reads: the pump keeps those transfers and issues them on a
  // later round, so all four end up posted.
  ASSERT_EQ(kov_sim_fault(id, 0x83, KOV_SIM_FAULT_FAIL, 2, 0), 0);
  ASSERT_EQ(drv.open(d), 1);
  ASSERT_TRUE(eventually([&] { return kov_sim_pending_count(id, 0x83) == 4; }));
  std::vector<uint8_t> buf(16384);
  int next = 0;
  auto stream = [&](int packets) {
    for (int n = 0; n < packets; ++n) {
      auto p = packet(next + n);
      ASSERT_GE(kov_sim_script_in(id, 0x83, p.data(), 16384), 0);
    }
    for (int n = 0; n < packets; ++n, ++next) {
      ASSERT_EQ(drv.read(d, DEV_CHANNEL_DATA, 16384, buf.data(), 5000), 1) << next;
      EXPECT_EQ(buf, packet(next)) << next;
    }
  };
  stream(6);
  // Refusals in mid-stream: streaming goes on, in order.
  ASSERT_EQ(kov_sim_fault(id, 0x83, KOV_SIM_FAULT_FAIL, 3, 0), 0);
  stream(6);
  ASSERT_TRUE(eventually([&] { return kov_sim_pending_count(id, 0x83) == 4; }));
  const auto refused = sim_requests(id, USB_IOCTL_DATA_TRANSFER);
  const auto failed = [](const LoggedRequest& r) { return r.entry.result == KP_ERROR_GEN_FAILURE; };
  EXPECT_EQ(std::count_if(refused.begin(), refused.end(), failed), 5);
}

TEST_F(Queued, ConcurrentAbortsAndSettingsDuringStreaming) {
  open_queued(8);
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    for (int n = 0; n < 400 && !stop; ++n) {
      auto p = packet(n, 1000);
      kov_sim_script_in(id, 0x83, p.data(), static_cast<uint32_t>(p.size()));
      if (n % 8 == 0) std::this_thread::yield();
    }
  });
  std::thread meddler([&] {
    while (!stop) {
      drv.ioctl(d, DEV_CHANNEL_DATA, DEV_IOCTL_IO_ABORT, nullptr, 0, nullptr, 0);
      drv.set_int(d, DEV_CHANNEL_DATA, DEV_IOCTL_PAYLOAD_OFFSET, 16000);
      drv.set_int(d, DEV_CHANNEL_DATA, DEV_IOCTL_PAYLOAD_OFFSET, 0);
      drv.set_int(d, DEV_CHANNEL_DATA, DEV_IOCTL_READ_LENGTH, 16384);
      std::this_thread::yield();
    }
  });
  // The reader's buffer is exactly one transfer; ASan sees any copy that runs past it.
  std::vector<uint8_t> buf(16384);
  for (int i = 0; i < 200; ++i) drv.read(d, DEV_CHANNEL_DATA, 16384, buf.data(), 50);
  stop = true;
  feeder.join();
  meddler.join();
}

TEST_F(Queued, AReadEndedByCloseReadsNothingWhereAnAbortHandsOutThePayload) {
  open_queued();
  std::vector<uint8_t> data_buf(16384, 0xAB), comm_buf(1024, 'x');
  // An abort ends a waiting read, which hands out what the payload held (cleared by the pump).
  std::atomic<int> result{-1};
  std::thread aborted([&] { result = drv.read(d, DEV_CHANNEL_DATA, 16384, data_buf.data(), -1); });
  ASSERT_TRUE(eventually([&] {
    drv.ioctl(d, DEV_CHANNEL_DATA, DEV_IOCTL_IO_ABORT, nullptr, 0, nullptr, 0);
    return result.load() != -1;
  }));
  aborted.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(data_buf[0], 0);
  // A close ends the waiting reads of both kinds: nothing was read, and their buffers stay as they were.
  std::fill(data_buf.begin(), data_buf.end(), 0xAB);
  std::atomic<int> data_result{-1}, comm_result{-1};
  std::thread data_reader([&] { data_result = drv.read(d, DEV_CHANNEL_DATA, 16384, data_buf.data(), -1); });
  std::thread comm_reader([&] { comm_result = drv.read(d, DEV_CHANNEL_COMM, 1024, comm_buf.data(), -1); });
  ASSERT_TRUE(eventually([&] { return kov_sim_pending_count(id, 0x82) == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the queued reader waits on its transfer
  EXPECT_EQ(drv.close(d), 1);
  data_reader.join();
  comm_reader.join();
  EXPECT_EQ(data_result.load(), 0);
  EXPECT_EQ(comm_result.load(), 0);
  EXPECT_EQ(data_buf[0], 0xAB);
  EXPECT_EQ(comm_buf[0], 'x');
}

// ---- Calls from other threads while the device closes ----

class CloseRaces : public DriverTest {
 protected:
  // The owner opens the device, lets a reader wait on COMM (an active transfer through the close) and
  // closes it, `rounds` times, while a watchdog thread calls `poke` every few microseconds.
  template <typename Poke>
  void race(int rounds, Poke poke) {
    int id = 0;
    kv_device* d = open_camera(&id);
    ASSERT_EQ(drv.close(d), 1);
    std::atomic<bool> stop{false};
    std::thread watchdog([&] {
      while (!stop) {
        poke(d);
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
    for (int round = 0; round < rounds; ++round) {
      ASSERT_EQ(drv.open(d), 1) << round;
      std::thread reader([&] {
        std::vector<char> buf(1024);
        while (drv.read(d, DEV_CHANNEL_COMM, 1024, buf.data(), -1) == 1) {
        }
      });
      if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
      EXPECT_EQ(drv.close(d), 1) << round;
      reader.join();
    }
    stop = true;
    watchdog.join();
    EXPECT_EQ(kov_sim_open_count(id), 0);
    EXPECT_EQ(kov_sim_pending_count(id, KOV_SIM_EP_ANY), 0);
    EXPECT_EQ(drv.device_destroy(d), 1);
  }
};

TEST_F(CloseRaces, AbortAndSpeedQueriesTouchNothingThatCloseFreed) {
  race(300, [](kv_device* d) {
    drv.ioctl(d, DEV_CHANNEL_COMM, DEV_IOCTL_IO_ABORT, nullptr, 0, nullptr, 0);
    char speed[8];
    drv.ioctl(d, DEV_CHANNEL_COMM, DEV_IOCTL_USB_SPEED, nullptr, 0, speed, sizeof speed);
  });
}

TEST_F(CloseRaces, VendorRequestsTouchNothingThatCloseFreed) {
  race(300, [](kv_device* d) {
    uint8_t data[16] = {1, 2, 3};
    drv.vendor_cmd(d, 0, 0, 0x10, 0, 0, 0, 0, data, sizeof data, nullptr);
    drv.ioctl(d, DEV_CHANNEL_COMM, DEV_IOCTL_VENDOR_AA, nullptr, 0, nullptr, 0);
    drv.send_buffer(d, 0x33, 0x1000, data, sizeof data);
  });
}

TEST_F(CloseRaces, TwoClosesAtOnceCloseOnce) {
  int id = plug(kVendor, 0x4001, "TWICE");
  kv_device* d = drv.device_create_path(sim_path(id).c_str());
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(drv.ioctl(d, DEV_CHANNEL_DATA, DEV_IOCTL_QUEUED_MODE, nullptr, 0, nullptr, 0), 1);  // with a pump
  for (int round = 0; round < 100; ++round) {
    ASSERT_EQ(drv.open(d), 1) << round;
    std::atomic<int> answers{0};
    kov_test::run_together(2, [&](int) { answers += drv.close(d); });
    EXPECT_EQ(answers.load(), 2) << round;  // the later one finds a closed device, which answers 1
    ASSERT_EQ(kov_sim_open_count(id), 0) << round;
  }
  EXPECT_EQ(drv.device_destroy(d), 1);
}

// ---- Vendor requests ----

using Vendor = DriverTest;

TEST_F(Vendor, InAndOutRequestsOnEndpointZero) {
  int id = 0;
  kv_device* d = open_camera(&id);
  const uint8_t answer[4] = {9, 8, 7, 6};
  ASSERT_GE(kov_sim_script_control_in(id, 0x51, answer, 4), 0);
  uint8_t data[4] = {1, 2, 3, 4};
  int transferred = -1;
  ASSERT_EQ(drv.vendor_cmd(d, 2, 1, 0x51, 0x1234, 0x5678, 77, 88, data, 4, &transferred), 1);
  EXPECT_EQ(memcmp(data, answer, 4), 0);
  EXPECT_EQ(transferred, 38 + 4);
  ASSERT_EQ(drv.vendor_cmd(d, 1, 0, 0x52, 0xABCD, 0x0081, 0, 0, data, 4, nullptr), 1);
  ASSERT_EQ(drv.ioctl(d, 0, DEV_IOCTL_VENDOR_AA, nullptr, 0, nullptr, 0), 1);

  auto control = sim_requests(id, USB_IOCTL_CONTROL_TRANSFER);
  ASSERT_EQ(control.size(), 3u);
  struct Expect {
    uint8_t type, request;
    uint16_t value, index, length;
  } expect[] = {{0xC2, 0x51, 0x1234, 0x5678, 4}, {0x41, 0x52, 0xABCD, 0x0081, 4}, {0x41, 0xAA, 1, 0x81, 0}};
  for (size_t i = 0; i < 3; ++i) {
    const auto& e = control[i].entry;
    EXPECT_EQ(e.endpoint, 0);
    EXPECT_EQ(e.setup.request_type, expect[i].type) << i;
    EXPECT_EQ(e.setup.request, expect[i].request) << i;
    EXPECT_EQ(e.setup.value, expect[i].value) << i;
    EXPECT_EQ(e.setup.index, expect[i].index) << i;
    EXPECT_EQ(e.setup.length, expect[i].length) << i;
    EXPECT_EQ(e.in_length, 38u + expect[i].length) << i;
    EXPECT_EQ(e.buffer_length, expect[i].length) << i;
    EXPECT_EQ(e.overlapped, 1);
  }
  EXPECT_EQ(control[1].data, std::vector<uint8_t>(answer, answer + 4));  // the OUT data sent

  // A request that pends and completes reports no byte count; one the device stalls fails.
  ASSERT_EQ(kov_sim_fault(id, KOV_SIM_EP_CONTROL, KOV_SIM_FAULT_PEND, 1, 0), 0);
  transferred = -1;
  ASSERT_EQ(drv.vendor_cmd(d, 2, 1, 0x51, 0, 0, 0, 0, data, 4, &transferred), 1);
  EXPECT_EQ(transferred, 0);
  EXPECT_EQ(drv.vendor_cmd(d, 2, 1, 0x60, 0, 0, 0, 0, data, 4, &transferred), 0);  // no reply: stall

  // Limits and arguments.
  std::vector<uint8_t> big(8155);
  kov_sim_log_clear();
  EXPECT_EQ(drv.vendor_cmd(d, 0, 0, 1, 0, 0, 0, 0, big.data(), 8155, nullptr), 0);
  EXPECT_EQ(drv.vendor_cmd(d, 0, 0, 1, 0, 0, 0, 0, nullptr, 4, nullptr), 0);
  EXPECT_EQ(drv.vendor_cmd(d, 0, 0, 1, 0, 0, 0, 0, data, -1, nullptr), 0);
  EXPECT_TRUE(sim_requests(id).empty());
  EXPECT_EQ(drv.vendor_cmd(d, 0, 0, 1, 0, 0, 0, 0, big.data(), 8154, nullptr), 1);
  EXPECT_EQ(drv.vendor_cmd(nullptr, 0, 0, 1, 0, 0, 0, 0, data, 4, nullptr), 0);
  EXPECT_EQ(drv.device_destroy(d), 1);
}

TEST_F(Vendor, ARequestThatNeverEndsIsCancelledAfterFiveSeconds) {
  int id = 0;
  kv_device* d = open_camera(&id);
  ASSERT_EQ(kov_sim_fault(id, KOV_SIM_EP_CONTROL, KOV_SIM_FAULT_NEVER, 1, 0), 0);
  kp_test_clock_enable(1);
  const uint64_t start = kp_steady_ms();
  uint8_t data[2] = {1, 2};
  EXPECT_EQ(drv.vendor_cmd(d, 0, 0, 0x10, 0, 0, 0, 0, data, 2, nullptr), 0);
  EXPECT_GE(kp_steady_ms() - start, 5000u);
  EXPECT_EQ(kov_sim_pending_count(id, KOV_SIM_EP_CONTROL), 0);
  kp_test_clock_enable(0);
  EXPECT_EQ(drv.ioctl(d, 0, DEV_IOCTL_VENDOR_AA, nullptr, 0, nullptr, 0), 1);  // the device goes on
  EXPECT_EQ(drv.device_destroy(d), 1);
}

TEST_F(Vendor, SendBufferSplitsIntoChunks) {
  int id = 0;
  kv_device* d = open_camera(&id);
  std::vector<uint8_t> data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  struct Case {
    int len;
    int address;
    std::vector<std::tuple<uint8_t, uint16_t, uint16_t, uint16_t>> requests;  // request, value, index, length
  } cases[] = {
      {5000, 0x1000, {{0x33, 0x1000, 0, 2048}, {0x33, 0x1800, 0, 2048}, {0xA0, 0x2000, 0, 904}}},
      {4096, 0x1000, {{0x33, 0x1000, 0, 2048}, {0x33, 0x1800, 0, 2048}}},
      {100, 0x1234FFF0, {{0xA0, 0xFFF0, 0x1234, 100}}},
      {2148, 0x0001F800, {{0x33, 0xF800, 0x0001, 2048}, {0xA0, 0x0000, 0x0002, 100}}},
      {0, 0x1000, {}},
  };
  for (const Case& c : cases) {
    kov_sim_log_clear();
    ASSERT_EQ(drv.send_buffer(d, 0x33, c.address, data.data(), c.len), 1) << c.len;
    auto control = sim_requests(id, USB_IOCTL_CONTROL_TRANSFER);
    ASSERT_EQ(control.size(), c.requests.size()) << c.len;
    size_t offset = 0;
    for (size_t i = 0; i < control.size(); ++i) {
      const auto& [request, value, index, length] = c.requests[i];
      const auto& e = control[i].entry;
      EXPECT_EQ(e.setup.request_type, 0x40);
      EXPECT_EQ(e.setup.request, request) << c.len << " #" << i;
      EXPECT_EQ(e.setup.value, value) << c.len << " #" << i;
      EXPECT_EQ(e.setup.index, index) << c.len << " #" << i;
      EXPECT_EQ(e.setup.length, length) << c.len << " #" << i;
      EXPECT_EQ(control[i].data, std::vector<uint8_t>(data.begin() + offset, data.begin() + offset + length));
      offset += length;
    }
  }
  EXPECT_EQ(drv.send_buffer(nullptr, 0x33, 0, data.data(), 10), 0);
  EXPECT_EQ(drv.send_buffer(d, 0x33, 0, nullptr, 10), 0);
  // A failing chunk stops the run.
  kov_sim_log_clear();
  ASSERT_EQ(kov_sim_fault(id, KOV_SIM_EP_CONTROL, KOV_SIM_FAULT_FAIL, 1, 0), 0);
  EXPECT_EQ(drv.send_buffer(d, 0x33, 0, data.data(), 5000), 0);
  EXPECT_EQ(sim_requests(id, USB_IOCTL_CONTROL_TRANSFER).size(), 1u);
  EXPECT_EQ(drv.device_destroy(d), 1);
}

// ---- Memory, log line, texts ----

using Module = DriverTest;

TEST_F(Module, MemoryBlocksHaveAPageOfSlack) {
  for (unsigned size : {0u, 1u, 4096u, 10000u}) {
    auto* p = static_cast<unsigned char*>(drv.mem_alloc(size));
    ASSERT_NE(p, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
    const size_t usable = (size + 4095) / 4096 * 4096 + 4096;
    for (size_t i = 0; i < usable; i += 512) EXPECT_EQ(p[i], 0);
    p[usable - 1] = 1;  // the whole slack page is there
    drv.mem_free(p);
  }
  drv.mem_free(nullptr);
}

TEST_F(Module, LogLinesAndTexts) {
  kov_test::StdoutCapture capture;
  drv.log("kv_device_usb", "some_function", 42, "value:%d %s\n", 7, "end");
  std::string long_text(3000, 'L');
  drv.log("kv_driver_usb", "f", 1, "%s\n", long_text.c_str());
  const std::string out = capture.text();
  const size_t first_end = out.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  const std::string first = out.substr(0, first_end + 1);
  EXPECT_TRUE(std::regex_match(first,
      std::regex("\\[[0-9]+\\.[0-9]+\\]\\[tid: *[0-9]+\\]: kv_device_usb some_function:42 value:7 end\n")))
      << first;
  const std::string second = out.substr(first_end + 1);
  EXPECT_EQ(second.size(), 1023u);  // cut to the line's 1,024 bytes, its line end kept
  EXPECT_EQ(second.back(), '\n');

  struct Text {
    const char* name;
    const char* text;
  } texts[] = {{"kv_get_error_str", "no error"}, {"kv_driver_get_version_str", "0.01"},
               {"kv_driver_get_type_str", "DEVICE"}, {"qm_module_get_version", "BUILD_VERSION"}};
  for (const Text& t : texts) {
    auto f = reinterpret_cast<const char* (*)()>(kp_lib_symbol(drv.library, t.name));
    ASSERT_NE(f, nullptr) << t.name;
    EXPECT_STREQ(f(), t.text);
  }
  for (const char* name : {"kv_driver_get_version", "kv_driver_get_type"}) {
    auto f = reinterpret_cast<int (*)()>(kp_lib_symbol(drv.library, name));
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f(), 1);
  }
  EXPECT_EQ(drv.initialize(), 1);
  EXPECT_EQ(drv.uninitialize(), 1);
  auto alloc_dbg = reinterpret_cast<void* (*)(unsigned, const char*, int)>(kp_lib_symbol(drv.library, "kv_mem_alloc_dbg"));
  ASSERT_NE(alloc_dbg, nullptr);
  EXPECT_EQ(alloc_dbg(100, "f", 1), nullptr);
  for (const char* name : {"kv_mem_free_dbg", "kv_mem_report", "kv_log_config"})
    EXPECT_NE(kp_lib_symbol(drv.library, name), nullptr) << name;
}

}  // namespace
