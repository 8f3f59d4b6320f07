// The libusb-style library as a libusb-1.0 program uses it (linked, through <libusb.h>), with the
// simulated bus behind the platform: the tests plug devices, script endpoints and read the bus's
// request log.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "kov_test/threads.h"
#include <vector>

#include "kov/camera_sim.h"
#include "kov/platform.h"
#include "kov/platform_device.h"
#include "kov_test/eventually.h"
#include "kov_test/sim_devices.h"

namespace libusb_test {

constexpr uint16_t kVendor = MAKER_USB_VENDOR_ID;

// Plugs a simulated device and returns its bus id, which the fault, count and unplug calls take. A
// refused plug only records a test failure, so the caller still gets the non-positive id and goes
// on.
inline int plug(uint16_t pid, const char* serial, uint32_t speed = 4, uint16_t bcd_usb = 0, uint32_t flags = 0,
                uint16_t vid = kVendor) {
  kov_sim_device_config c{};
  c.vendor_id = vid;
  c.product_id = pid;
  c.speed = speed;
  c.bcd_usb = bcd_usb;
  c.serial = serial;
  c.flags = flags;
  const int id = kov_sim_plug(&c);
  EXPECT_GT(id, 0) << serial;
  return id;
}

using kov_test::eventually;
using kov_test::sim_path;

// What the bus received, from its request log.
struct Request {
  kov_sim_log_entry entry;
  std::vector<uint8_t> data;
};

// Walks the log by sequence number and keeps the entries whose device and code both match, in log
// order. The end is read again on each pass, so entries logged during the walk are included.
inline std::vector<Request> requests(int device, uint32_t code) {
  std::vector<Request> out;
  for (uint64_t s = kov_sim_log_first(); s < kov_sim_log_next(); ++s) {
    Request r{};
    std::vector<uint8_t> data(70000);
    if (kov_sim_log_get(s, &r.entry, data.data(), static_cast<uint32_t>(data.size())) != 0) continue;
    if (r.entry.device != device || r.entry.code != code) continue;
    // Cuts the buffer to the logged length, bounded by the 70000 bytes offered: a length of 18
    // leaves 18 bytes, one of 100000 leaves 70000.
    data.resize(r.entry.data_length < data.size() ? r.entry.data_length : data.size());
    r.data = std::move(data);
    out.push_back(std::move(r));
  }
  return out;
}

inline std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

using kov_test::threads_named;  // threads of the process with this name

// True once the thread (kp_thread_id) has been asleep for a while: it then waits inside a blocking call.
inline bool asleep(uint64_t tid) {
  auto sleeping = [&] {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return false;
    char line[512] = {};
    const bool read = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    // The command name may itself contain ')', so the search runs from the end: in "7 (a) b) S" it
    // stops just before " S".
    const char* end = read ? strrchr(line, ')') : nullptr;  // the state follows the command name
    return end && end[1] == ' ' && end[2] == 'S';
  };
  // Asks for 20 sleeping samples in a row, about 1 ms apart. A waking thread sets the count back
  // to 0, so a short sleep on a lock does not pass. False means eventually() gave up waiting for a
  // sleep.
  for (int stable = 0; stable < 20;) {
    if (!eventually(sleeping)) return false;
    ++stable;
    struct timespec pause {0, 1000000};
    nanosleep(&pause, nullptr);
    if (!sleeping()) stable = 0;
  }
  return true;
}

// Transfer callbacks as they arrive.
struct Delivery {
  libusb_transfer* transfer;
  int status;
  int actual_length;
  uint64_t thread;
  std::string thread_name;
};

// A transfer's user_data must point to one of these, and it must outlive the callbacks. The
// callback thread appends under the lock; the test thread waits and reads copies.
struct Deliveries {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Delivery> list;

  static void LIBUSB_CALL callback(libusb_transfer* t) { static_cast<Deliveries*>(t->user_data)->record(t); }
  void record(libusb_transfer* t) {
    std::lock_guard<std::mutex> guard(lock);
    // Status and length are copied now because the transfer can be resubmitted or freed later; the
    // pointer serves to tell transfers apart.
    list.push_back({t, t->status, t->actual_length, kp_thread_id(), thread_name()});
    changed.notify_all();
  }
  // n counts deliveries since construction, not new ones, so an arrival before the call is not
  // missed. False after 10 s without reaching n.
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), [&] { return list.size() >= n; });
  }
  std::vector<Delivery> snapshot() {
    std::lock_guard<std::mutex> guard(lock);
    return list;
  }
};

// Hot-plug callbacks as they arrive.
struct HotplugCall {
  libusb_context* ctx;
  libusb_device* device;
  int event;
  libusb_device_descriptor descriptor;
};

struct HotplugCalls {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<HotplugCall> list;

  static int LIBUSB_CALL callback(libusb_context* ctx, libusb_device* device, libusb_hotplug_event event,
                                  void* user_data) {
    auto* calls = static_cast<HotplugCalls*>(user_data);
    libusb_device_descriptor d{};
    // Read inside the callback, so the test can compare the descriptor later, and before taking
    // the lock, so no library call runs under it.
    libusb_get_device_descriptor(device, &d);
    std::lock_guard<std::mutex> guard(calls->lock);
    calls->list.push_back({ctx, device, event, d});
    calls->changed.notify_all();
    // In libusb, 0 keeps the registration; 1 would withdraw it after this event.
    return 0;
  }
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), [&] { return list.size() >= n; });
  }
  std::vector<HotplugCall> snapshot() {
    std::lock_guard<std::mutex> guard(lock);
    return list;
  }
};

class LibusbTest : public ::testing::Test {
 protected:
  libusb_context* ctx = nullptr;

  void SetUp() override {
    kov_sim_reset();
    kov_sim_log_clear();
    ASSERT_EQ(libusb_init(&ctx), LIBUSB_SUCCESS);
  }
  void TearDown() override {
    // The context goes before the bus is reset. The clock is switched back here so that a test
    // which enabled it and stopped early does not affect the next one.
    libusb_exit(ctx);
    kp_test_clock_enable(0);
    kov_sim_reset();
  }

  // The listed device with this product id (null when it is not listed).
  libusb_device* listed(uint16_t pid) {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor d{};
      libusb_get_device_descriptor(list[i], &d);
      if (d.idProduct == pid) found = list[i];
    }
    // Drops the array and its references; the returned pointer is still usable because the context
    // keeps its records until libusb_exit.
    libusb_free_device_list(list, 1);
    return found;
  }

  // A plugged camera, listed and opened.
  libusb_device_handle* open_camera(int* device_id, uint16_t pid = 0x4001, const char* serial = "CAM") {
    *device_id = plug(pid, serial);
    libusb_device* dev = listed(pid);
    EXPECT_NE(dev, nullptr);
    libusb_device_handle* h = nullptr;
    EXPECT_EQ(libusb_open(dev, &h), LIBUSB_SUCCESS);
    return h;
  }
};

}  // namespace libusb_test
