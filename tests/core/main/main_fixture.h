// The SDK main library as the camera interface library reaches it, loaded by absolute path from a test
// folder of its own (the folder holds exactly the libraries the test's layout needs), with helpers to
// look at the test modules and the logger in that folder.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kov_test/logger_readback.h"
#include "kov_test/symbols.h"

namespace main_test {

inline std::string folder_path() { return std::string(KIT_TEST_FOLDERS) + "/" + TEST_FOLDER_NAME; }
inline std::string library_path(const char* file) { return folder_path() + "/" + file; }

// True while the library file of the folder is loaded in the process.
inline bool is_loaded(const char* file) {
  void* handle = dlopen(library_path(file).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return false;
  dlclose(handle);
  return true;
}

// The files of the folder in the order the file system lists them (the order of discovery).
inline std::vector<std::string> folder_order() {
  std::vector<std::string> names;
  DIR* dir = opendir(folder_path().c_str());
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) names.push_back(entry->d_name);
  closedir(dir);
  return names;
}

struct DeviceState {
  int inits = -1, uninits = -1, live_devices = -1;
  std::string calls;
};

// What a test device module of the folder saw; all -1 when its library is not loaded.
inline DeviceState device_state(const char* file) {
  DeviceState state;
  void* handle = dlopen(library_path(file).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return state;
  auto get = kov_test::symbol<void (*)(int*, int*, int*)>(handle, "test_device_state");
  auto calls = kov_test::symbol<const char* (*)()>(handle, "test_device_calls");
  if (get) get(&state.inits, &state.uninits, &state.live_devices);
  if (calls) state.calls = calls();
  dlclose(handle);
  return state;
}

inline int env_count(const char* name) {
  const char* value = getenv(name);
  return value ? atoi(value) : 0;
}

class MainLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    library = dlopen(library_path("libzuzuzuri_unified_sdk_main.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // Held for the whole run, so that what it recorded outlives the kernel's own loads of it.
    logger_library = dlopen(library_path("libzuzuzuri_kov_logger.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (logger_library) {
      kov_test::LoggerReadBack log(logger_library);
      if (log.ok()) log.record(1);
    }
#define KOV_BIND(name) name = kov_test::symbol<decltype(name)>(library, #name)
    KOV_BIND(qm_open_sdk);
    KOV_BIND(qm_close_sdk);
    KOV_BIND(qm_get_device_ids);
    KOV_BIND(qm_open_device);
    KOV_BIND(qm_close_device);
    KOV_BIND(qm_get_data);
    KOV_BIND(qm_set_data);
    KOV_BIND(qm_get_device_module_ids);
    KOV_BIND(qm_device_module_get_data);
    KOV_BIND(qm_device_module_set_data);
    KOV_BIND(qm_module_get_version);
#undef KOV_BIND
  }
  void SetUp() override {
    ASSERT_TRUE(qm_open_sdk && qm_close_sdk && qm_get_device_ids && qm_open_device && qm_close_device &&
                qm_get_data && qm_set_data && qm_get_device_module_ids && qm_device_module_get_data &&
                qm_device_module_set_data && qm_module_get_version);
  }

  std::string device_ids(unsigned int length = 1024, int* result = nullptr) {
    std::string buffer(length + 1, '\x7f');
    int r = qm_get_device_ids(buffer.data(), length);
    if (result) *result = r;
    return std::string(buffer.c_str());
  }
  std::string module_ids(int length = 1024, int* result = nullptr) {
    std::string buffer(static_cast<size_t>(length > 0 ? length : 0) + 1, '\x7f');
    int r = qm_get_device_module_ids(buffer.data(), length);
    if (result) *result = r;
    return std::string(buffer.c_str());
  }

  // Entries the library wrote through the logger of the folder (recording is on through KOV_LOG_RECORD).
  static bool logged(const std::string& text, const char* function = nullptr, int level = -1) {
    void* logger = dlopen(library_path("libzuzuzuri_kov_logger.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!logger) return false;
    const kov_test::LoggerReadBack log(logger);
    const bool found = log.ok() && log.logged("ZUZUZURI_UNIFIED_SDK_MAIN", text, function, level);
    dlclose(logger);
    return found;
  }

  // Calls of every function while no SDK is open: each answers its failure code and writes no more than
  // an empty text.
  void expect_closed_answers() {
    char buffer[64];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(qm_get_device_ids(buffer, sizeof buffer), 8);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(qm_get_device_ids(nullptr, 10), 16);
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(qm_get_device_module_ids(buffer, sizeof buffer), 15);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(qm_get_device_module_ids(nullptr, 10), 16);
    void* handle = reinterpret_cast<void*>(1);
    EXPECT_EQ(qm_open_device("ZUZUZURI_KOV_VQ_CAMERA_DEVICE", "1", &handle), 9);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(qm_open_device("ZUZUZURI_KOV_VQ_CAMERA_DEVICE", "1", nullptr), 9);
    EXPECT_EQ(qm_close_device(nullptr), 10);
    int stale = 0;  // not a handle: never looked at while closed
    EXPECT_EQ(qm_close_device(&stale), 10);
    EXPECT_EQ(qm_get_data(nullptr, "k", buffer, sizeof buffer), 6);
    EXPECT_EQ(qm_set_data(nullptr, "k", buffer, sizeof buffer), 7);
    EXPECT_EQ(qm_device_module_get_data("ZUZUZURI_KOV_VQ_CAMERA_DEVICE", "k", buffer, sizeof buffer), 6);
    EXPECT_EQ(qm_device_module_set_data("ZUZUZURI_KOV_VQ_CAMERA_DEVICE", "k", buffer, sizeof buffer), 7);
    EXPECT_EQ(qm_close_sdk(), 0);
  }

  static inline void* library = nullptr;
  static inline void* logger_library = nullptr;
  static inline int (*qm_open_sdk)() = nullptr;
  static inline int (*qm_close_sdk)() = nullptr;
  static inline int (*qm_get_device_ids)(char*, unsigned int) = nullptr;
  static inline int (*qm_open_device)(const char*, const char*, void**) = nullptr;
  static inline int (*qm_close_device)(void*) = nullptr;
  static inline int (*qm_get_data)(void*, const char*, void*, int) = nullptr;
  static inline int (*qm_set_data)(void*, const char*, void*, int) = nullptr;
  static inline int (*qm_get_device_module_ids)(char*, int) = nullptr;
  static inline int (*qm_device_module_get_data)(const char*, const char*, void*, int) = nullptr;
  static inline int (*qm_device_module_set_data)(const char*, const char*, void*, int) = nullptr;
  static inline const char* (*qm_module_get_version)() = nullptr;
};

}  // namespace main_test
