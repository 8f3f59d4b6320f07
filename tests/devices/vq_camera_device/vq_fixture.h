// The VQ camera device module end to end, as the camera interface library reaches it: the SDK main
// library (loaded by name from the kit's folder) finds the module, which drives the USB driver module
// over the simulated bus to simulated VQ cameras. Tests plug and break cameras through the simulator's
// control API and read each camera's command log.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "kov/camera_sim.h"
#include "kov/device_module.h"
#include "kov/platform.h"
#include "kov_test/eventually.h"

namespace vq_test {

using kov_test::eventually;

// Entry points of the SDK main library, looked up at run time. They start null, so the suite's
// teardown can tell whether binding got as far as the close function.
struct Sdk {
  int (*qm_open_sdk)() = nullptr;
  int (*qm_close_sdk)() = nullptr;
  int (*qm_get_device_ids)(char*, unsigned int) = nullptr;
  int (*qm_open_device)(const char*, const char*, void**) = nullptr;
  int (*qm_close_device)(void*) = nullptr;
  int (*qm_get_data)(void*, const char*, void*, int) = nullptr;
  int (*qm_set_data)(void*, const char*, void*, int) = nullptr;
  int (*qm_device_module_get_data)(const char*, const char*, void*, int) = nullptr;
  int (*qm_device_module_set_data)(const char*, const char*, void*, int) = nullptr;

  bool bind(void* library) {
// The member's name doubles as the exported symbol's name, and decltype supplies its signature, so
// a new entry point needs a member, a line here and a term in the check below.
#define VQ_BIND(name) name = reinterpret_cast<decltype(name)>(kp_lib_symbol(library, #name))
    VQ_BIND(qm_open_sdk);
    VQ_BIND(qm_close_sdk);
    VQ_BIND(qm_get_device_ids);
    VQ_BIND(qm_open_device);
    VQ_BIND(qm_close_device);
    VQ_BIND(qm_get_data);
    VQ_BIND(qm_set_data);
    VQ_BIND(qm_device_module_get_data);
    VQ_BIND(qm_device_module_set_data);
#undef VQ_BIND
    return qm_open_sdk && qm_close_sdk && qm_get_device_ids && qm_open_device && qm_close_device && qm_get_data &&
           qm_set_data && qm_device_module_get_data && qm_device_module_set_data;
  }
};

// The camera's command log as (command, reply) pairs.
struct Command {
  std::string text, reply;
  // True only when the simulator's log call returns 1; an entry with another non-negative result
  // is kept as unanswered.
  bool answered;
};
// Copies the entries present at the time of the call. One the simulator refuses with a negative
// result is skipped, so positions here can differ from log indices.
inline std::vector<Command> commands(int device) {
  std::vector<Command> out;
  const int n = kov_sim_camera_log_count(device);
  for (int i = 0; i < n; ++i) {
    char c[1100] = {}, r[1100] = {};
    const int answered = kov_sim_camera_log_get(device, i, c, sizeof c, r, sizeof r);
    if (answered >= 0) out.push_back({c, r, answered == 1});
  }
  return out;
}
inline std::vector<std::string> command_texts(int device) {
  std::vector<std::string> out;
  for (const Command& c : commands(device)) out.push_back(c.text);
  return out;
}

// Tests initialise this by position, as in {"S-A", "VQA"}, so serial and id have to stay the first
// two fields.
struct Camera {
  std::string serial;
  std::string id;
  uint32_t width = 64, height = 32, bits = 12;
  int packed = 0;
  uint32_t speed = 0;
  int free_rate = 1;
};

class VqModule : public ::testing::Test {
 protected:
  // Runs once per suite: its tests share one open SDK, and whatever the module remembers carries
  // over from test to test.
  static void SetUpTestSuite() {
    kov_sim_reset();
    library = kp_lib_load("zuzuzuri_unified_sdk_main");
    ASSERT_NE(library, nullptr);
    ASSERT_TRUE(sdk.bind(library));
    ASSERT_EQ(sdk.qm_open_sdk(), 0);
  }
  static void TearDownTestSuite() {
    kov_sim_reset();
    if (sdk.qm_close_sdk) sdk.qm_close_sdk();
  }
  // Closes the handles a test left open while their cameras may still be plugged, then puts the
  // clock back and removes the cameras for the next test.
  void TearDown() override {
    for (void* d : opened) sdk.qm_close_device(d);
    opened.clear();
    if (kp_test_clock_enabled()) kp_test_clock_enable(0);
    kov_sim_reset();
  }

  // Plugs a camera and waits until the module's arrival probe (an "id" on the monitor's thread) is done.
  int plug(const Camera& c) {
    kov_sim_camera_config k{};
    k.model = "vq";
    k.serial = c.serial.c_str();
    k.speed = c.speed;
    k.width = c.width;
    k.height = c.height;
    k.bits = c.bits;
    k.packed = c.packed;
    k.id = c.id.empty() ? nullptr : c.id.c_str();
    k.free_rate = c.free_rate;
    const int device = kov_sim_camera_plug(&k);
    EXPECT_GT(device, 0) << c.serial;
    // Both conditions are needed: the open count is also 0 before the probe starts, and the logged
    // command alone does not show that the camera was closed again.
    EXPECT_TRUE(eventually([&] { return kov_sim_camera_log_count(device) >= 1 && kov_sim_open_count(device) == 0; }))
        << "the arrival probe of " << c.serial;
    // Leaves only the test's own commands in the log.
    kov_sim_camera_log_clear(device);
    return device;
  }

  // The VQ module's part of the device id list.
  std::string vq_ids() {
    // The non-zero fill means the terminator of the string read below has to come from the call.
    std::vector<char> buffer(1024, '\x7f');
    EXPECT_EQ(sdk.qm_get_device_ids(buffer.data(), 1024), 0);
    const std::string all(buffer.data());
    const std::string head = std::string(kov::kVqDeviceModuleName) + ":";
    const size_t at = all.find(head);
    if (at == std::string::npos) return "<no VQ part in " + all + ">";
    // Keeps the first dot and drops what follows: a part "VQN,.." comes back as "VQN,.", and one
    // without cameras as ".".
    const size_t dot = all.find('.', at + head.size());
    return dot == std::string::npos ? all.substr(at + head.size()) : all.substr(at + head.size(), dot + 1 - at - head.size());
  }

  // A refusal becomes nullptr, which tests compare against directly; a handle that was opened is
  // recorded so that TearDown closes it.
  void* open(const char* id) {
    void* handle = nullptr;
    if (sdk.qm_open_device(kov::kVqDeviceModuleName, id, &handle) != 0) return nullptr;
    opened.push_back(handle);
    return handle;
  }
  void close(void* handle) {
    // Forgotten before closing, or TearDown would close the same handle a second time.
    for (size_t i = 0; i < opened.size(); ++i)
      if (opened[i] == handle) opened.erase(opened.begin() + static_cast<long>(i));
    EXPECT_EQ(sdk.qm_close_device(handle), 0);
  }

  std::string get(void* h, const char* key, int* result = nullptr, int size = 1024) {
    // One zero byte beyond the size passed on keeps the value terminated even when the call fills
    // the whole buffer.
    std::vector<char> value(static_cast<size_t>(size) + 1, '\0');
    const int r = sdk.qm_get_data(h, key, value.data(), size);
    if (result) *result = r;
    return value.data();
  }
  int set(void* h, const char* key, const char* value = nullptr) {
    // The call gets the full 1024 bytes, not the text's length. A null value is sent as an empty
    // string, and text beyond 1023 characters is cut.
    char buffer[1024] = {};
    if (value) snprintf(buffer, sizeof buffer, "%s", value);
    return sdk.qm_set_data(h, key, buffer, sizeof buffer);
  }

  // Static because the suite's setup fills them before a test object exists; the list of open
  // handles belongs to each test.
  static inline void* library = nullptr;
  static inline Sdk sdk;
  std::vector<void*> opened;
};

}  // namespace vq_test
