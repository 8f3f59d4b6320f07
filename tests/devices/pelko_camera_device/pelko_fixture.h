// The Pelko module as the camera interface library reaches it: through the SDK main library (loaded from
// the kit's output folder, where it finds the module), with simulated Pelko cameras on the simulated
// bus behind the platform's device files, the local application data folder in a fresh temporary
// folder and the platform's test clock running, so that seconds of waiting pass at once.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kov/camera_sim.h"
#include "kov/device_module.h"
#include "kov/platform.h"
#include "kov_test/eventually.h"
#include "kov_test/symbols.h"
#include "kov_test/temp_folder.h"

namespace pelko_test {

constexpr const char* kModule = "ZUZUZURI_KOV_PELKO_CAMERA_DEVICE";

struct Camera {
  const char* id = nullptr;
  uint32_t width = 0, height = 0, calibration_lines = 0;
  uint16_t product_id = 0;
  bool free_rate = true;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PelkoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kp_test_clock_enable(1);
    if (library) return;
    library = dlopen(KIT_OUTPUT_DIR "/libzuzuzuri_unified_sdk_main.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
#define KOV_BIND(name) name = kov_test::symbol<decltype(name)>(library, #name)
    KOV_BIND(qm_open_sdk);
    KOV_BIND(qm_close_sdk);
    KOV_BIND(qm_get_device_ids);
    KOV_BIND(qm_open_device);
    KOV_BIND(qm_close_device);
    KOV_BIND(qm_get_data);
    KOV_BIND(qm_set_data);
    KOV_BIND(qm_device_module_get_data);
    KOV_BIND(qm_device_module_set_data);
#undef KOV_BIND
  }

  void SetUp() override {
    kov_sim_reset();
    appdata = std::make_unique<kov_test::TempFolder>("kov_pelko");
    setenv("LOCALAPPDATA", appdata->path().c_str(), 1);
    appdata->folder("KOV");
  }
  void TearDown() override {
    for (void* h : handles) qm_close_device(h);
    handles.clear();
    if (open) qm_close_sdk();
    open = false;
    kov_sim_reset();
  }

  // Writes the configuration file (bytes as given), before the SDK is opened.
  void write_config(const std::string& bytes) {
    std::ofstream(appdata->at("KOV/pelko_cfg.ini"), std::ios::binary) << bytes;
  }
  std::string config() { return read_file(appdata->at("KOV/pelko_cfg.ini")); }

  void open_sdk() {
    ASSERT_EQ(qm_open_sdk(), 0);
    open = true;
    subscribed = true;  // the module's hot-plug subscription lasts for the process
  }

  // Plugs a Pelko camera and waits until the module's arrival probe has read its id and closed it, so
  // that the test's own commands meet no other traffic. Its command log starts empty.
  int plug(const Camera& c) {
    kov_sim_camera_config config{};
    config.model = "pelko";
    config.serial = c.id;
    config.id = c.id;
    config.width = c.width;
    config.height = c.height;
    config.calibration_lines = c.calibration_lines;
    config.product_id = c.product_id;
    config.free_rate = c.free_rate ? 1 : 0;
    const int device = kov_sim_camera_plug(&config);
    EXPECT_GT(device, 0) << c.id;
    if (device <= 0) return device;
    if (subscribed && (c.product_id == 0 || c.product_id == 0x4002)) {
      EXPECT_TRUE(kov_test::eventually([&] { return kov_sim_camera_log_count(device) >= 1 && kov_sim_open_count(device) == 0; }));
    }
    kov_sim_camera_log_clear(device);
    return device;
  }

  // The module's part of the device id list as it wrote it (empty when it wrote nothing).
  std::string ids() {
    char text[1024] = {};
    EXPECT_EQ(qm_get_device_ids(text, sizeof text), 0);
    const std::string all = text;
    const std::string name = std::string(kModule) + ":";
    const size_t at = all.find(name);
    if (at == std::string::npos) return "<missing>";
    const std::string rest = all.substr(at + name.size());
    const size_t dot = rest.find('.');
    if (dot == std::string::npos) return "<bad>";
    return dot + 1 < rest.size() && rest[dot + 1] == '.' ? rest.substr(0, dot + 1) : rest.substr(0, dot);
  }

  void* open_device(const char* id) {
    void* h = nullptr;
    if (qm_open_device(kModule, id, &h) != 0) return nullptr;
    handles.push_back(h);
    return h;
  }
  void close_device(void* h) {
    qm_close_device(h);
    for (auto it = handles.begin(); it != handles.end(); ++it)
      if (*it == h) {
        handles.erase(it);
        break;
      }
  }

  // A get: the result code and the text written (the buffer starts as "~").
  int get(void* h, const char* key, std::string* text, int size = 1024) {
    std::vector<char> buffer(static_cast<size_t>(size) + 1, '\0');
    buffer[0] = '~';
    const int r = qm_get_data(h, key, buffer.data(), size);
    if (text) *text = buffer.data();
    return r;
  }
  std::string get(void* h, const char* key) {
    std::string text;
    get(h, key, &text);
    return text;
  }
  // A set with a text value; the reply (what the module wrote into the value) in *reply.
  int set(void* h, const char* key, const char* value = "", std::string* reply = nullptr) {
    char buffer[1024] = {};
    strncpy(buffer, value, sizeof buffer - 1);
    const int r = qm_set_data(h, key, buffer, sizeof buffer);
    if (reply) *reply = buffer;
    return r;
  }

  // Commands the camera received since its log was cleared.
  static std::vector<std::string> commands(int device) {
    std::vector<std::string> out;
    for (int i = 0; i < kov_sim_camera_log_count(device); ++i) {
      char command[1024] = {}, reply[1024] = {};
      kov_sim_camera_log_get(device, i, command, sizeof command, reply, sizeof reply);
      out.push_back(command);
    }
    return out;
  }

  std::unique_ptr<kov_test::TempFolder> appdata;
  std::vector<void*> handles;
  bool open = false;

  static inline bool subscribed = false;
  static inline void* library = nullptr;
  static inline int (*qm_open_sdk)() = nullptr;
  static inline int (*qm_close_sdk)() = nullptr;
  static inline int (*qm_get_device_ids)(char*, unsigned int) = nullptr;
  static inline int (*qm_open_device)(const char*, const char*, void**) = nullptr;
  static inline int (*qm_close_device)(void*) = nullptr;
  static inline int (*qm_get_data)(void*, const char*, void*, int) = nullptr;
  static inline int (*qm_set_data)(void*, const char*, void*, int) = nullptr;
  static inline int (*qm_device_module_get_data)(const char*, const char*, void*, int) = nullptr;
  static inline int (*qm_device_module_set_data)(const char*, const char*, void*, int) = nullptr;
};

}  // namespace pelko_test
