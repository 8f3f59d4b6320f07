/*
 * Binds a library's exports into function slots and keeps those slots in step with the library
 * handle. The methods here leave each slot on either a library function or a default, so callers
 * need no null test before a call. A move carries handle and slots over together and puts the
 * source back on its defaults.
 */
#include "kov/module_loader.h"

#include <utility>

#include "kov/platform.h"

namespace kov {

namespace {

template <class Fn>
void bind(void* library, const char* name, Fn& slot) {
  if (void* symbol = kp_lib_symbol(library, name)) slot = reinterpret_cast<Fn>(symbol);
}

}  // namespace

int ModuleLoader::default_initialize() { return 0; }
int ModuleLoader::default_uninitialize() { return 0; }
void* ModuleLoader::default_get_function(const char*) { return nullptr; }
int32_t ModuleLoader::default_get_attribute_value(const char*) { return 0; }
const char* ModuleLoader::default_get_name() { return nullptr; }

ModuleLoader::ModuleLoader(const char* file_name) {
  library = file_name ? kp_lib_load(file_name) : nullptr;
  if (!library) {
    failed = 1;
    return;
  }
  bind(library, "qm_module_initialize", initialize);
  bind(library, "qm_module_uninitialize", uninitialize);
  bind(library, "qm_get_function", get_function);
  bind(library, "qm_get_mod_attribute_value", get_attribute_value);
  bind(library, "qm_module_get_name", get_name);
  // A non-zero answer only sets the flag: the library stays loaded and the slots stay bound, so
  // that unload can still call the uninitialise.
  failed = has_initialize() && initialize() != 0 ? 1 : 0;
}

ModuleLoader::ModuleLoader(ModuleLoader&& other) noexcept
    : failed(other.failed),
      library(std::exchange(other.library, nullptr)),
      initialize(other.initialize),
      uninitialize(other.uninitialize),
      get_function(other.get_function),
      get_attribute_value(other.get_attribute_value),
      get_name(other.get_name) {
  other.reset_slots();
}

ModuleLoader& ModuleLoader::operator=(ModuleLoader&& other) noexcept {
  // Without this test a self-move would end in reset_slots on the object itself: the handle would
  // stay, but unload would then call the default uninitialise.
  if (this == &other) return *this;
  failed = other.failed;
  library = std::exchange(other.library, nullptr);
  initialize = other.initialize;
  uninitialize = other.uninitialize;
  get_function = other.get_function;
  get_attribute_value = other.get_attribute_value;
  get_name = other.get_name;
  other.reset_slots();
  return *this;
}

void ModuleLoader::reset_slots() {
  initialize = &default_initialize;
  uninitialize = &default_uninitialize;
  get_function = &default_get_function;
  get_attribute_value = &default_get_attribute_value;
  get_name = &default_get_name;
}

void ModuleLoader::unload() {
  // Must come first, while the slot still points at the library's function and the library is
  // still loaded.
  uninitialize();
  // The slots point into the library: back to the defaults before it goes.
  reset_slots();
  if (library) kp_lib_unload(library);
  library = nullptr;
}

}  // namespace kov
