// Loading libraries by file name and finding their functions, for the kernel's callers.
#include <inttypes.h>

#include "kernel_internal.h"

namespace kov::kernel {

void* load_module(const char* name) {
  log(2, __FILE__, __LINE__, "load_module", "Loading module: %s", printable(name));
  return load_module_os(name);
}

int unload_module(void* module) {
  log(2, __FILE__, __LINE__, "unload_module", "Unloading module!");
  return unload_module_os(module);
}

void* get_module_function(void* handle, const char* name) {
  log(2, __FILE__, __LINE__, "get_module_function", "Getting module function: %s for module %" PRIxPTR,
      printable(name), reinterpret_cast<uintptr_t>(handle));
  return get_module_function_os(handle, name);
}

}  // namespace kov::kernel
