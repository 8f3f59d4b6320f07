// The variant plug-ins for kov_sdk's loading tests: each folder holds a plug-in with exactly the named
// exports missing, and what it still exports works.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kov/older_camera_sim.h"
#include "kov/plugin_sdk/plugin.h"

namespace {

// Loads the library of each variant folder and compares the symbols it exports with the set of
// missing names in its table row. Only names in this list are looked up, so a name in a row but
// not here would go unnoticed. Where the count and unload exports exist, they are also called.
const char* const kExports[] = {"get_num_cameras", "create_camera_interface", "destroy_camera_interface",
                                "get_camera_interface_type_str", "get_camera_address_str", "get_camera_name",
                                "get_camera_serial_num_str", "get_camera_port_type", "lib_unload",
                                "set_camera_connection_event_callback", "get_version_str"};

TEST(PluginVariants, EachFolderLacksExactlyItsExports) {
  struct Case {
    const char* variant;
    const char* plugin;
    std::set<std::string> missing;
  } cases[] = {
      {"required_only", "grabwell",
       {"get_camera_interface_type_str", "get_camera_address_str", "get_camera_name", "get_camera_serial_num_str",
        "get_camera_port_type", "lib_unload", "set_camera_connection_event_callback", "get_version_str"}},
      {"no_num_cameras", "grabwell", {"get_num_cameras"}},
      {"no_create", "grabwell", {"create_camera_interface"}},
      {"no_destroy", "grabwell", {"destroy_camera_interface"}},
      {"no_type_texts", "grabwell", {"get_camera_interface_type_str", "get_camera_port_type"}},
      {"no_events_unload", "netwell", {"lib_unload", "set_camera_connection_event_callback"}},
      {"no_version", "kov_usb", {"get_version_str"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.variant);
    const std::string file = std::string(KIT_TEST_FOLDERS) + "/plugin_" + k.variant + "/lib" + k.plugin + ".so";
    // RTLD_NOW resolves the functions a variant needs at load, so an unresolved one fails here and
    // not at a later call.
    void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    // Checks both ways: in no_create, create_camera_interface must be null and the other ten must
    // be found.
    for (const char* e : kExports) EXPECT_EQ(dlsym(h, e) == nullptr, k.missing.count(e) == 1) << e;
    // No camera is plugged in this test, hence 0; no_num_cameras skips the call.
    if (auto num = reinterpret_cast<kov::plugin_sdk::get_num_cameras_fn>(dlsym(h, "get_num_cameras"))) {
      EXPECT_EQ(num(), 0);
    }
    // Must precede dlclose, which may unmap the function's code.
    if (auto unload = reinterpret_cast<kov::plugin_sdk::lib_unload_fn>(dlsym(h, "lib_unload"))) unload();
    dlclose(h);
  }
}

}  // namespace
