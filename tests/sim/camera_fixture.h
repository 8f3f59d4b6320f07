// A simulated camera reached as the camera modules reach it: commands on endpoint 0x02, replies on 0x82,
// image packets on 0x83, through the platform's device files.
#pragma once

#include <string>
#include <vector>

#include "sim_fixture.h"

namespace simtest {

constexpr uint32_t kPacket = 16384;

struct CameraSim : Sim {
  void TearDown() override {
    if (kp_test_clock_enabled()) kp_test_clock_enable(0);
    Sim::TearDown();
  }

  // Plugs a camera from an option text ("vq/kind=mono/size=64x32") and a serial.
  static int plug_camera(const std::string& options, const char* serial) {
    return kov_test::plug_sim_camera(options.c_str(), serial);
  }

  // One transfer; answers the data bytes moved, or -1 when it failed or did not end within wait_ms
  // (the request is then cancelled). *status receives the request's status.
  static int transfer(kp_device_file* f, uint8_t endpoint, std::vector<uint8_t>* data, uint32_t capacity,
                      uint32_t wait_ms = 5000, uint32_t* status = nullptr) {
    Block b(endpoint, capacity);
    if (!(endpoint & 0x80)) memcpy(b.data(), data->data(), std::min<size_t>(data->size(), capacity));
    Ov ov;
    uint32_t bytes = 0;
    uint32_t rc = issue(f, b, &ov, &bytes);
    if (rc == KP_ERROR_IO_PENDING) {
      if (!ov.wait(wait_ms)) {
        kp_device_cancel(f, &ov.ov);
        if (status) *status = KP_ERROR_IO_PENDING;
        return -1;
      }
      rc = kp_device_result(f, &ov.ov, &bytes, 1);
    }
    if (status) *status = rc;
    if (rc != KP_ERROR_SUCCESS) return -1;
    const uint32_t n = bytes - 38;
    if (endpoint & 0x80) data->assign(b.data(), b.data() + n);
    return static_cast<int>(n);
  }

  // Sends a command in a 1,024-byte transfer (the text and zeros) and reads its reply transfer.
  static std::string command(kp_device_file* f, const std::string& text, uint32_t wait_ms = 5000) {
    std::vector<uint8_t> out(1024, 0);
    memcpy(out.data(), text.data(), std::min<size_t>(text.size(), 1023));
    EXPECT_EQ(transfer(f, 0x02, &out, 1024), 1024) << text;
    std::vector<uint8_t> in;
    const int n = transfer(f, 0x82, &in, 1024, wait_ms);
    if (n < 0) return "<no reply>";
    EXPECT_EQ(n, 1024) << text;
    return std::string(reinterpret_cast<const char*>(in.data()), strnlen(reinterpret_cast<const char*>(in.data()), in.size()));
  }

  // The next image packet (one 16,384-byte read); empty when none came within wait_ms.
  static std::vector<uint8_t> packet(kp_device_file* f, uint32_t wait_ms = 5000) {
    std::vector<uint8_t> p;
    if (transfer(f, 0x83, &p, kPacket, wait_ms) < 0) p.clear();
    return p;
  }

  static std::string get(int device, const char* name) {
    char text[1024] = {};
    kov_sim_camera_get(device, name, text, sizeof text);
    return text;
  }

  static std::vector<uint16_t> picture(int device, uint32_t frame, uint32_t flags = 0) {
    std::vector<uint16_t> p(static_cast<size_t>(kov_sim_camera_picture(device, frame, flags, nullptr, 0)));
    kov_sim_camera_picture(device, frame, flags, p.data(), p.size());
    return p;
  }
};

}  // namespace simtest
