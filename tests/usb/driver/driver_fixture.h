// The USB driver module as an application reaches it (loaded by name, exports bound by name), with the
// simulated bus behind the platform.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kov/camera_sim.h"
#include "kov/platform.h"
#include "kov/platform_device.h"
#include "kov/usb_driver.h"
#include "kov_test/eventually.h"
#include "kov_test/sim_devices.h"
#include "kov_test/symbols.h"

// Tests drive the driver through the function pointers held here, then read back what the
// simulated bus logged. One static instance serves every suite built on DriverTest: it is loaded
// before the first test and kept, so settings made in the module outlast a test. SetUp therefore
// empties the bus and its log and sets the device filter again, after which a test plugs devices,
// opens them and checks the requests that arrived.
struct UsbDriver {
  void* library = nullptr;
  kv_driver_config_fn config = nullptr;
  kv_driver_initialize_fn initialize = nullptr;
  kv_driver_uninitialize_fn uninitialize = nullptr;
  kv_driver_get_num_devices_fn get_num_devices = nullptr;
  kv_driver_device_vid_pid_fn device_vid_pid = nullptr;
  kv_driver_device_path_fn device_path = nullptr;
  kv_driver_device_create_fn device_create = nullptr;
  kv_driver_device_create_path_fn device_create_path = nullptr;
  kv_driver_device_destroy_fn device_destroy = nullptr;
  kv_mem_alloc_fn mem_alloc = nullptr;
  kv_mem_free_fn mem_free = nullptr;
  kv_log_fn log = nullptr;
  kv_dev_open_fn open = nullptr;
  kv_dev_close_fn close = nullptr;
  kv_dev_read_fn read = nullptr;
  kv_dev_read_poll_fn read_poll = nullptr;
  kv_dev_write_fn write = nullptr;
  kv_dev_ioctl_fn ioctl = nullptr;
  kv_dev_vendor_cmd_fn vendor_cmd = nullptr;
  kv_usb_send_buffer_fn send_buffer = nullptr;

  template <typename F>
  void bind(F& f, const char* name) {
    f = kov_test::symbol<F>(library, name);
    ASSERT_NE(f, nullptr) << name;
  }

  void load() {
    library = kp_lib_load("zuzuzuri_kov_usb_driver.dll");
    ASSERT_NE(library, nullptr);
    bind(config, "kv_driver_config");
    bind(initialize, "kv_driver_initialize");
    bind(uninitialize, "kv_driver_uninitialize");
    bind(get_num_devices, "kv_driver_get_num_devices");
    bind(device_vid_pid, "kv_driver_device_vid_pid");
    bind(device_path, "kv_driver_device_path");
    bind(device_create, "kv_driver_device_create");
    bind(device_create_path, "kv_driver_device_create_path");
    bind(device_destroy, "kv_driver_device_destroy");
    bind(mem_alloc, "kv_mem_alloc");
    bind(mem_free, "kv_mem_free");
    bind(log, "kv_log");
    bind(open, "kv_dev_open");
    bind(close, "kv_dev_close");
    bind(read, "kv_dev_read");
    bind(read_poll, "kv_dev_read_poll");
    bind(write, "kv_dev_write");
    bind(ioctl, "kv_dev_ioctl");
    bind(vendor_cmd, "kv_dev_vendor_cmd");
    bind(send_buffer, "kv_usb_send_buffer");
  }

  int get_int(kv_device* d, int channel, int code) {
    // A refused call that leaves this value untouched also fails the caller's own comparison.
    int value = -12345;
    EXPECT_EQ(ioctl(d, channel, code, nullptr, 0, &value, 4), 1) << "code " << code;
    return value;
  }
  // The answer is handed back unchecked, since many tests expect a refusal (0).
  int set_int(kv_device* d, int channel, int code, int value) { return ioctl(d, channel, code, &value, 4, nullptr, 0); }
};

// What the bus received, from the request log.
struct LoggedRequest {
  kov_sim_log_entry entry;
  std::vector<uint8_t> data;
};

// Entries come oldest first; a device or code of 0 means no filter on it.
inline std::vector<LoggedRequest> sim_requests(int device = 0, uint32_t code = 0) {
  std::vector<LoggedRequest> out;
  for (uint64_t s = kov_sim_log_first(); s < kov_sim_log_next(); ++s) {
    LoggedRequest r;
    std::vector<uint8_t> data(70000);
    if (kov_sim_log_get(s, &r.entry, data.data(), static_cast<uint32_t>(data.size())) != 0) continue;
    if (device && r.entry.device != device) continue;
    if (code && r.entry.code != code) continue;
    // Cut to the logged length so tests can compare sizes: a 1,024-byte transfer gives 1,024
    // bytes, and one above 70,000 stays at 70,000.
    data.resize(r.entry.data_length < data.size() ? r.entry.data_length : data.size());
    r.data = std::move(data);
    out.push_back(std::move(r));
  }
  return out;
}

inline int plug(uint16_t vid, uint16_t pid, const char* serial, uint32_t speed = 4, uint32_t flags = 0) {
  return kov_test::plug_sim_device(vid, pid, serial, speed, flags);
}

using kov_test::eventually;  // up to ten seconds by default
using kov_test::sim_path;

class DriverTest : public ::testing::Test {
 protected:
  static UsbDriver drv;
  static void SetUpTestSuite() {
    // Runs once per suite; the check keeps a single load, and a failed one is tried again by the
    // next suite.
    if (!drv.library) drv.load();
  }
  void SetUp() override {
    // A fatal failure here skips the test body, which would otherwise call null pointers.
    ASSERT_NE(drv.library, nullptr);
    kov_sim_reset();
    kov_sim_log_clear();
    const int vid = MAKER_USB_VENDOR_ID, pid = 0x4001;
    // Without this, a test that filtered on product 0x4002 would leave the next one finding the
    // wrong cameras.
    drv.config(KV_DRIVER_CONFIG_VENDOR_ID, 0, &vid);
    drv.config(KV_DRIVER_CONFIG_PRODUCT_ID, 0, &pid);
  }
  void TearDown() override {
    // A test stopped by a failed assertion may have left the test clock on.
    kp_test_clock_enable(0);
    kov_sim_reset();
  }

  // A plugged camera and an open record for it.
  kv_device* open_camera(int* device_id, const char* serial = "CAM1", uint16_t pid = 0x4001) {
    *device_id = plug(MAKER_USB_VENDOR_ID, pid, serial);
    // Going by path needs no enumeration first, and the product filter does not matter.
    kv_device* d = drv.device_create_path(sim_path(*device_id).c_str());
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(drv.open(d), 1);
    // The caller must pass the record to device_destroy, which also closes the device.
    return d;
  }
};
