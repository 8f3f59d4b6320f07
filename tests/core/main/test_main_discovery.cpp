// Folder: kernel, main library, logger, sync table protocol module, a VQ-like and a Pelko-like test
// device module, a test PROTOCOL module and a library without a type.
#include "main_fixture.h"

using namespace main_test;

namespace {

constexpr const char* kVq = "ZUZUZURI_KOV_VQ_CAMERA_DEVICE";
constexpr const char* kPelko = "ZUZUZURI_KOV_PELKO_CAMERA_DEVICE";
constexpr const char* kVqFile = "libtest_vq_device.so";
constexpr const char* kPelkoFile = "libtest_pelko_device.so";

class Discovery : public MainLibrary {
 protected:
  // The two device modules in discovery order, with their parts of the device id list.
  std::string expected_list(const std::string& vq_part, const std::string& pelko_part) {
    std::string list;
    for (const std::string& file : folder_order()) {
      if (file == kVqFile) list += std::string(kVq) + ":" + vq_part + ".";
      if (file == kPelkoFile) list += std::string(kPelko) + ":" + pelko_part + ".";
    }
    return list;
  }
  std::string expected_names() {
    std::string names;
    for (const std::string& file : folder_order()) {
      if (file == kVqFile) names += std::string(names.empty() ? "" : ",") + kVq;
      if (file == kPelkoFile) names += std::string(names.empty() ? "" : ",") + kPelko;
    }
    return names;
  }
  void script(const char* module, const char* key, const char* value) {
    ASSERT_EQ(qm_device_module_set_data(module, key, const_cast<char*>(value), static_cast<int>(strlen(value) + 1)), 0);
  }
};

TEST_F(Discovery, KeepsDeviceModulesAndReleasesTheOthers) {
  EXPECT_STREQ(qm_module_get_version(), "1.1.0.0_CC_VERSION");
  expect_closed_answers();  // before the first open
  const int protocol_loads = env_count("TEST_PROTOCOL_LOADS");
  const int untyped_loads = env_count("TEST_UNTYPED_LOADS");
  const int vq_inits = device_state(kVqFile).inits;  // -1 before the first open: not loaded yet
  const int pelko_inits = device_state(kPelkoFile).inits;
  ASSERT_EQ(qm_open_sdk(), 0);
  EXPECT_TRUE(logged("Successfully opened the SDK!", "qm_open_sdk", 1));
  int result = -1;
  EXPECT_EQ(module_ids(1024, &result), expected_names());
  EXPECT_EQ(result, 0);
  // The device modules are initialised once each and stay loaded.
  EXPECT_EQ(device_state(kVqFile).inits, vq_inits < 0 ? 1 : vq_inits + 1);
  EXPECT_EQ(device_state(kPelkoFile).inits, pelko_inits < 0 ? 1 : pelko_inits + 1);
  // The other libraries were loaded, asked for their type and released, and never initialised.
  EXPECT_EQ(env_count("TEST_PROTOCOL_LOADS"), protocol_loads + 1);
  EXPECT_EQ(env_count("TEST_UNTYPED_LOADS"), untyped_loads + 1);
  EXPECT_EQ(getenv("TEST_PROTOCOL_INITIALISED"), nullptr);
  EXPECT_FALSE(is_loaded("libtest_protocol_module.so"));
  EXPECT_FALSE(is_loaded("libtest_untyped_library.so"));
  EXPECT_FALSE(is_loaded("libzuzuzuri_kov_sync_table_protocol.so"));
  EXPECT_EQ(qm_close_sdk(), 0);
}

TEST_F(Discovery, DeviceIdListWithAndWithoutDevices) {
  ASSERT_EQ(qm_open_sdk(), 0);
  int result = -1;
  // Without cameras the VQ-like module writes "." and the Pelko-like module nothing.
  EXPECT_EQ(device_ids(1024, &result), expected_list(".", ""));
  EXPECT_EQ(result, 0);
  script(kVq, "script_ids", "VQ-0001");
  script(kPelko, "script_ids", "P7,P8");
  const std::string full = expected_list("VQ-0001,.", "P7,P8,.");
  EXPECT_EQ(device_ids(1024, &result), full);
  EXPECT_EQ(result, 0);
  EXPECT_NE(full.find("ZUZUZURI_KOV_VQ_CAMERA_DEVICE:VQ-0001,.."), std::string::npos);
  EXPECT_NE(full.find("ZUZUZURI_KOV_PELKO_CAMERA_DEVICE:P7,P8,.."), std::string::npos);

  // Truncation: one byte short cuts one character; length 0 writes nothing.
  const unsigned int exact = static_cast<unsigned int>(full.size() + 1);
  EXPECT_EQ(device_ids(exact, &result), full);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(device_ids(exact - 1, &result), full.substr(0, full.size() - 1));
  EXPECT_EQ(result, 8);
  EXPECT_EQ(device_ids(1, &result), "");
  EXPECT_EQ(result, 8);
  char untouched[4] = "abc";
  EXPECT_EQ(qm_get_device_ids(untouched, 0), 8);
  EXPECT_STREQ(untouched, "abc");
  EXPECT_EQ(qm_get_device_ids(nullptr, 1024), 16);

  // A module's part is read up to 255 characters, whatever the module writes into its 256 bytes.
  const std::string long_part(300, 'L');
  script(kPelko, "script_raw_part", long_part.c_str());
  EXPECT_EQ(device_ids(2048, &result), expected_list("VQ-0001,.", std::string(255, 'L')));
  EXPECT_EQ(result, 0);
  script(kVq, "script_reset", "");
  script(kPelko, "script_reset", "");

  // The module name list and its truncation.
  const std::string names = expected_names();
  EXPECT_EQ(module_ids(static_cast<int>(names.size()), &result), names.substr(0, names.size() - 1));
  EXPECT_EQ(result, 15);
  EXPECT_EQ(module_ids(static_cast<int>(names.size() + 1), &result), names);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(qm_get_device_module_ids(untouched, 0), 15);
  EXPECT_EQ(qm_get_device_module_ids(untouched, -3), 15);
  EXPECT_STREQ(untouched, "abc");
  EXPECT_EQ(qm_get_device_module_ids(nullptr, 100), 16);
  EXPECT_EQ(qm_close_sdk(), 0);
}

TEST_F(Discovery, OpeningClosingAndForwarding) {
  ASSERT_EQ(qm_open_sdk(), 0);
  const int live = device_state(kVqFile).live_devices;
  void* handle = nullptr;
  ASSERT_EQ(qm_open_device(kVq, "VQ-0001", &handle), 0);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(device_state(kVqFile).live_devices, live + 1);
  EXPECT_TRUE(logged("in Device_manager::open_device!", "Device_manager::open_device", 2));

  char value[64] = {};
  EXPECT_EQ(qm_get_data(handle, "exposure", value, sizeof value), 0);
  EXPECT_STREQ(value, "VQ-0001/exposure");
  EXPECT_EQ(qm_set_data(handle, "gain", const_cast<char*>("5"), 2), 0);
  EXPECT_EQ(qm_get_data(handle, "last_set", value, sizeof value), 0);
  EXPECT_STREQ(value, "VQ-0001/gain=5");
  // The module's result codes pass unchanged.
  EXPECT_EQ(qm_get_data(handle, "code=11", value, sizeof value), 11);
  EXPECT_EQ(qm_set_data(handle, "code=12", value, sizeof value), 12);
  EXPECT_EQ(qm_device_module_get_data(kPelko, "version", value, sizeof value), 0);
  EXPECT_STREQ(value, "ZUZUZURI_KOV_PELKO_CAMERA_DEVICE/version");
  EXPECT_EQ(qm_device_module_get_data(kVq, "code=4", value, sizeof value), 4);
  EXPECT_EQ(qm_device_module_set_data(kVq, "code=13", value, sizeof value), 13);
  // Null keys never reach the module.
  EXPECT_EQ(qm_get_data(handle, nullptr, value, sizeof value), 6);
  EXPECT_EQ(qm_set_data(handle, nullptr, value, sizeof value), 7);
  EXPECT_EQ(qm_device_module_get_data(kVq, nullptr, value, sizeof value), 6);
  EXPECT_EQ(qm_device_module_set_data(kVq, nullptr, value, sizeof value), 7);

  // Module names are matched exactly: a name that differs only in case is not a kept module.
  struct Refusal {
    const char* module;
    const char* device;
  };
  const Refusal refusals[] = {{"zuzuzuri_kov_vq_camera_device", "VQ-0001"},
                              {"ZUZUZURI_KOV_VQ_CAMERA_DEVICe", "VQ-0001"},
                              {"ZUZUZURI_KOV_VQ_CAMERA_DEVICE ", "VQ-0001"},
                              {"", "VQ-0001"},
                              {nullptr, "VQ-0001"},
                              {kVq, nullptr}};
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.module ? r.module : "null");
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(qm_open_device(r.module, r.device, &other), 9);
    EXPECT_EQ(other, nullptr);
  }
  for (const char* name : {"zuzuzuri_kov_pelko_camera_device", "", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(qm_device_module_get_data(name, "version", value, sizeof value), 6);
    EXPECT_EQ(qm_device_module_set_data(name, "version", value, sizeof value), 7);
  }
  EXPECT_EQ(qm_open_device(kVq, "VQ-0001", nullptr), 9);
  // A create that fails hands out no handle.
  script(kPelko, "script_create", "1");
  void* refused = reinterpret_cast<void*>(1);
  EXPECT_EQ(qm_open_device(kPelko, "P7", &refused), 9);
  EXPECT_EQ(refused, nullptr);
  script(kPelko, "script_create", "0");

  EXPECT_EQ(qm_close_device(handle), 0);
  EXPECT_EQ(device_state(kVqFile).live_devices, live);
  EXPECT_EQ(qm_close_device(nullptr), 10);
  EXPECT_TRUE(logged("Failed to close device 0!", "qm_close_device", 0));
  EXPECT_EQ(qm_get_data(nullptr, "exposure", value, sizeof value), 6);
  EXPECT_EQ(qm_set_data(nullptr, "exposure", value, sizeof value), 7);
  EXPECT_EQ(qm_close_sdk(), 0);
}

TEST_F(Discovery, CloseKeepsDeviceLibrariesAndAnotherOpenInitialisesAgain) {
  ASSERT_EQ(qm_open_sdk(), 0);
  ASSERT_EQ(qm_close_sdk(), 0);
  const DeviceState before = device_state(kVqFile);
  ASSERT_EQ(qm_open_sdk(), 0);
  EXPECT_EQ(qm_close_sdk(), 0);
  EXPECT_TRUE(logged("About to close the SDK!", "qm_close_sdk", 1));
  // Still loaded, and uninitialised once more than before.
  for (const char* file : {kVqFile, kPelkoFile}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(is_loaded(file));
  }
  DeviceState after = device_state(kVqFile);
  EXPECT_EQ(after.inits, before.inits + 1);
  EXPECT_EQ(after.uninits, before.uninits + 1);
  EXPECT_EQ(device_state(kPelkoFile).inits, device_state(kPelkoFile).uninits);
  expect_closed_answers();

  // A second open initialises them again.
  ASSERT_EQ(qm_open_sdk(), 0);
  EXPECT_EQ(device_state(kVqFile).inits, before.inits + 2);
  EXPECT_EQ(module_ids(), expected_names());
  // An open on an open SDK: the new discovery initialises before the old records uninitialise.
  const std::string calls_before = device_state(kVqFile).calls;
  ASSERT_EQ(qm_open_sdk(), 0);
  EXPECT_EQ(device_state(kVqFile).calls.substr(calls_before.size()), "IU");
  EXPECT_EQ(device_state(kVqFile).inits - device_state(kVqFile).uninits, 1);
  void* handle = nullptr;
  ASSERT_EQ(qm_open_device(kVq, "VQ-9", &handle), 0);
  EXPECT_EQ(qm_close_device(handle), 0);
  EXPECT_EQ(qm_close_sdk(), 0);
  EXPECT_EQ(qm_close_sdk(), 0);
  EXPECT_EQ(device_state(kVqFile).inits, device_state(kVqFile).uninits);
}

}  // namespace
