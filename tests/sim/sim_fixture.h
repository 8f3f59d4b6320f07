// The simulated bus reached through the platform's device interface, as the USB code reaches it.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "kov/camera_sim.h"
#include "kov/platform.h"
#include "kov/platform_device.h"
#include "kov_test/sim_devices.h"

namespace simtest {

// A transfer block: header then data, with guard bytes behind it that nothing may touch.
struct Block {
  static constexpr size_t kGuard = 64;
  std::vector<uint8_t> bytes;
  uint32_t size;

  Block(uint8_t endpoint, uint32_t payload, uint32_t buffer_length) : bytes(38 + payload + kGuard, 0xA5), size(38 + payload) {
    memset(bytes.data(), 0, size);
    UsbTransferHeader h{};
    h.endpoint_address = endpoint;
    h.buffer_offset = 38;
    h.buffer_length = buffer_length;
    memcpy(bytes.data(), &h, sizeof h);
  }
  Block(uint8_t endpoint, uint32_t payload) : Block(endpoint, payload, payload) {}

  static Block control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    Block b(0, length);
    UsbTransferHeader h = b.header();
    h.request_type = request_type;
    h.request = request;
    h.value = value;
    h.index = index;
    h.length = length;
    h.timeout = 1;
    memcpy(b.bytes.data(), &h, sizeof h);
    return b;
  }

  UsbTransferHeader header() const {
    UsbTransferHeader h;
    memcpy(&h, bytes.data(), sizeof h);
    return h;
  }
  // The two status words the driver writes (copied out: the header's fields are unaligned).
  uint32_t status() const { return header().status; }
  uint32_t usb_status() const { return header().usb_status; }
  uint8_t* data() { return bytes.data() + 38; }
  std::string text() const { return std::string(reinterpret_cast<const char*>(bytes.data() + 38)); }
  bool guard_intact() const {
    for (size_t i = size; i < bytes.size(); ++i)
      if (bytes[i] != 0xA5) return false;
    return true;
  }
  void fill_payload(const char* text) { memcpy(data(), text, strlen(text) + 1); }
};

// An overlapped record with a manual-reset event, so that looking at it does not consume it.
struct Ov {
  kp_overlapped ov{};
  Ov() { ov.event = kp_event_create(1, 0); }
  ~Ov() { kp_event_destroy(ov.event); }
  Ov(const Ov&) = delete;
  Ov& operator=(const Ov&) = delete;
  bool signalled() { return kp_event_is_set(ov.event) != 0; }
  bool wait(uint32_t ms = 5000) { return kp_event_wait(ov.event, ms) == 0; }
};

inline uint32_t issue(kp_device_file* f, Block& b, Ov* ov, uint32_t* bytes = nullptr, uint32_t code = USB_IOCTL_DATA_TRANSFER) {
  return kp_device_ioctl(f, code, b.bytes.data(), b.size, b.bytes.data(), b.size, bytes, ov ? &ov->ov : nullptr);
}

struct Sim : ::testing::Test {
  std::vector<kp_device_file*> files;

  void SetUp() override {
    kov_sim_reset();
    // Any device call makes the platform load its host: the simulator this test is linked with.
    uint32_t error = 0;
    kp_device_list_destroy(kp_device_list_create(&USB_DRIVER_INTERFACE_GUID, &error));
  }
  void TearDown() override {
    for (kp_device_file* f : files) kp_device_close(f);
    kov_sim_reset();
  }

  int plug(const char* serial, uint16_t pid = 0x4001, uint32_t speed = USB_SPEED_SUPER, uint32_t flags = 0) {
    return kov_test::plug_sim_device(MAKER_USB_VENDOR_ID, pid, serial, speed, flags);
  }
  static std::string path(int id) { return kov_test::sim_path(id); }
  kp_device_file* open(int id, uint32_t share = KP_SHARE_NONE) {
    kp_device_file* f = nullptr;
    EXPECT_EQ(kp_device_open(path(id).c_str(), share, &f), KP_ERROR_SUCCESS);
    if (f) files.push_back(f);
    return f;
  }
  void close(kp_device_file* f) {
    for (auto& g : files)
      if (g == f) g = nullptr;
    kp_device_close(f);
  }
  static std::vector<std::string> list_paths() {
    std::vector<std::string> out;
    kp_device_list* list = kp_device_list_create(&USB_DRIVER_INTERFACE_GUID, nullptr);
    EXPECT_NE(list, nullptr);
    for (uint32_t i = 0;; ++i) {
      kp_device_interface_data item{};
      item.cb_size = sizeof item;
      if (kp_device_list_interface(list, i, &item) != KP_ERROR_SUCCESS) break;
      char p[300];
      if (kp_device_list_path(list, &item, p, sizeof p, nullptr) == KP_ERROR_SUCCESS) out.push_back(p);
    }
    kp_device_list_destroy(list);
    return out;
  }
};

}  // namespace simtest
