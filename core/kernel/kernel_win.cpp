// The kernel's operating-system layer: libraries, pages and library paths through the platform layer.
#include <limits.h>
#include <string.h>

#include "kernel_internal.h"
#include "kov/platform.h"

namespace kov::kernel {

void* load_module_os(const char* name) {
  log(2, __FILE__, __LINE__, "load_module_win", "called load_modulewin!");
  return name ? kp_lib_load(name) : nullptr;
}

int unload_module_os(void* module) {
  log(2, __FILE__, __LINE__, "unload_module_win", "called unload_module_win!");
  return module ? kp_lib_unload(module) : 1;
}

void* get_module_function_os(void* handle, const char* name) {
  log(2, __FILE__, __LINE__, "get_module_function_win", "called get_module_function_win!");
  return handle && name ? kp_lib_symbol(handle, name) : nullptr;
}

void* mem_alloc_os(size_t size) {
  log(2, __FILE__, __LINE__, "mem_alloc_win", "called mem_alloc_win!");
  return kp_pages_alloc(size);
}

bool mem_free_os(void* start) {
  log(2, __FILE__, __LINE__, "mem_free_win", "called mem_free_win!");
  return kp_pages_free(start) == 1;
}

bool get_shared_library_path(void* library_handle, char* shared_library_path, int path_length) {
  log(2, __FILE__, __LINE__, "get_shared_library_path_win", "called get_shared_library_path_win!");
  if (!shared_library_path || path_length <= 0) return false;
  char path[PATH_MAX] = {};
  size_t length = kp_lib_path(library_handle, path, sizeof path);
  if (length == 0 || length >= sizeof path) return false;  // no path, or one that did not fit whole
  // The folder is the text before the last separator; a path without one is taken whole.
  const char* separator = strrchr(path, '/');
  size_t folder = separator ? static_cast<size_t>(separator - path) : length;
  size_t copied = folder < static_cast<size_t>(path_length) - 1 ? folder : static_cast<size_t>(path_length) - 1;
  memcpy(shared_library_path, path, copied);
  shared_library_path[copied] = '\0';
  return true;
}

}  // namespace kov::kernel
