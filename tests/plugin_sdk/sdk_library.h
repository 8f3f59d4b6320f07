// libkov_sdk.so loaded by path from a test folder (kit_test_folder), with its exports bound by name, as an
// application binds them. The folder decides which plug-ins and which logging library the process sees.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "kov/plugin_sdk/kov_sdk.h"
#include "kov_test/symbols.h"

namespace sdk_test {

namespace sdk = kov::plugin_sdk;

struct SdkLibrary {
  explicit SdkLibrary(const std::string& folder) {
    handle = dlopen((folder + "/libkov_sdk.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    create = kov_test::symbol<sdk::kov_create_sdk_fn>(handle, "kov_create_sdk");
    destroy = kov_test::symbol<sdk::kov_destroy_sdk_fn>(handle, "kov_destroy_sdk");
    set_callback = kov_test::symbol<sdk::kov_set_camera_connect_callback_fn>(handle, "kov_set_camera_connect_callback");
    version = kov_test::symbol<sdk::kov_get_version_str_fn>(handle, "get_version_str");
    fixed_version = kov_test::symbol<sdk::kov_get_version_str_fn>(handle, KOV_SDK_DECORATED_VERSION_SYMBOL);
  }
  bool ok() const { return create && destroy && set_callback && version && fixed_version; }

  void* handle = nullptr;
  sdk::kov_create_sdk_fn create = nullptr;
  sdk::kov_destroy_sdk_fn destroy = nullptr;
  sdk::kov_set_camera_connect_callback_fn set_callback = nullptr;
  sdk::kov_get_version_str_fn version = nullptr;
  sdk::kov_get_version_str_fn fixed_version = nullptr;
};

}  // namespace sdk_test
