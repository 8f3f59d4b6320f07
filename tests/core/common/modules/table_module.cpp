// A module library that keeps its table in a kov::ModuleTable and exports the module interface with
// KOV_MODULE_INTERFACE_EXPORTS, as the kit's protocol modules do.
#include "kov/library_exit.h"
#include "kov/module_interface.h"

namespace {

int add(int a, int b) { return a + b; }
int32_t answer() { return 42; }

int set_up(kov::ModuleTable& table) {
  kov::ModuleDescriptor& d = table.create_descriptor(kov::ContainerMemory{});
  d.add_function("add", "int add (int a, int b);", "This function will add two numbers.", &add);
  d.add_attribute("answer", "int", "The answer.", &answer);
  return 0;
}

constinit kov::ModuleTable g_module("PROTOCOL", "TEST_TABLE_MODULE", "BUILD_VERSION", {.set_up = set_up});

struct Unload {
  ~Unload() {
    if (!kov::static_teardown_is_process_exit()) g_module.release_at_unload();
  }
} g_unload;

}  // namespace

KOV_MODULE_INTERFACE_EXPORTS(g_module)

KOV_API int test_table_module_init_count(void) { return g_module.init_count(); }
