// Module-file discovery: the module library files of one folder.
#include <limits.h>
#include <string.h>

#include <exception>
#include <string>

#include "kernel_internal.h"
#include "kov/platform.h"

namespace kov::kernel {

namespace {

using WorkingText = std::basic_string<char, std::char_traits<char>, ContainerAllocator<char>>;

struct Walk {
  module_list_callback f;
  void* context;
};

// A module library file is named lib<name>.so: the text after the first full stop (the whole name when
// it has none) must be exactly "so".
bool is_module_file_name(const char* name) {
  const char* dot = strchr(name, '.');
  return strcmp(dot ? dot + 1 : name, "so") == 0;
}

void on_entry(void* context, const char* name, int kind) {
  // Only regular files count: folders, devices and other entries (sockets, pipes, dangling links)
  // are neither reported nor passed on.
  if (kind != KP_ENTRY_FILE) return;
  log(2, __FILE__, __LINE__, "get_module_list", "Found file %s", name);
  if (!is_module_file_name(name)) return;
  auto* walk = static_cast<Walk*>(context);
  walk->f(walk->context, name);
}

}  // namespace

void get_module_list(const char* directory, module_list_callback f, void* context) {
  if (!f) return;
  bool opened = false;
  if (directory && *directory && strnlen(directory, PATH_MAX) < PATH_MAX) {
    try {
      WorkingText folder(directory, ContainerAllocator<char>(container_memory()));
      Walk walk{f, context};
      opened = kp_dir_list(folder.c_str(), on_entry, &walk) == 0;
    } catch (const std::exception&) {
      opened = false;
    }
  }
  if (!opened) log(0, __FILE__, __LINE__, "get_module_list", "Failed to open the current directory!");
}

}  // namespace kov::kernel
