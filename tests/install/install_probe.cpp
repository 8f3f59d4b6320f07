// Built against the installed tree alone (pkg-config --cflags --libs kov-camera-kit): loads the installed
// kernel by name, allocates through it, loads the SDK main library through it, and checks that both came
// from the installed library folder.
//
//   install_probe <installed library folder>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kov/color_processing.h"
#include "kov/demosaic/demosaic_api.h"
#include "kov/device_module.h"
#include "kov/kernel_client.h"
#include "kov/module_interface.h"
#include "kov/platform.h"
#include "kov/usb_driver.h"

namespace {

// Failed checks are counted rather than ending the run, so one run can report several problems;
// main turns the count into the exit code.
int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "install_probe: %s\n", what);
    ++failures;
  }
}

// Resolves links and relative parts. A path that cannot be resolved gives an empty string, which
// lies_in answers with false.
std::string real(const char* path) {
  char out[PATH_MAX];
  return realpath(path, out) ? std::string(out) : std::string();
}

bool lies_in(void* library, const std::string& folder) {
  char path[PATH_MAX];
  if (kp_lib_path(library, path, sizeof path) == 0) return false;
  const std::string file = real(path);
  // Both sides are resolved, so a linked folder still matches. The added slash stops a mere name
  // prefix from passing: /opt/lib does not contain /opt/lib64/a.so.
  return !folder.empty() && file.rfind(folder + "/", 0) == 0;
}

// The cast is not checked against the library, so F must match the real signature of the named
// function.
template <class F>
F symbol(void* library, const char* name) {
  return reinterpret_cast<F>(kp_lib_symbol(library, name));
}

}  // namespace

// Returns 2 for wrong usage, 1 for any failure and 0 when all checks pass. Missing functions end
// the run at once, since the later steps call through them.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string folder = real(argv[1]);
  void* kernel = kp_lib_load(kov::kKernelLibraryName);
  if (!kernel) {
    fprintf(stderr, "install_probe: the kernel cannot be loaded by name\n");
    return 1;
  }
  check(lies_in(kernel, folder), "the kernel is not the installed one");
  auto initialize = symbol<kov::qm_module_initialize_fn>(kernel, "qm_module_initialize");
  auto uninitialize = symbol<kov::qm_module_uninitialize_fn>(kernel, "qm_module_uninitialize");
  auto get_name = symbol<kov::qm_module_get_text_fn>(kernel, "qm_module_get_name");
  auto get_function = symbol<kov::qm_get_function_fn>(kernel, "qm_get_function");
  if (!initialize || !uninitialize || !get_name || !get_function) {
    fprintf(stderr, "install_probe: the kernel lacks its module interface\n");
    return 1;
  }
  check(initialize() == 0, "the kernel's initialise failed");
  // The null test comes first because strcmp needs a valid string.
  check(get_name() && strcmp(get_name(), "ZUZUZURI_UNIFIED_SDK_KERNEL") == 0, "the kernel's name");

  // The table is addressed by name and its results are cast, so each name must be paired with its
  // own function type.
  auto mem_alloc = reinterpret_cast<kov::kernel_mem_alloc_fn>(get_function("mem_alloc"));
  auto mem_free = reinterpret_cast<kov::kernel_mem_free_fn>(get_function("mem_free"));
  auto load_module = reinterpret_cast<kov::kernel_load_module_fn>(get_function("load_module"));
  auto unload_module = reinterpret_cast<kov::kernel_unload_module_fn>(get_function("unload_module"));
  auto module_function = reinterpret_cast<kov::kernel_get_module_function_fn>(get_function("get_module_function"));
  if (!mem_alloc || !mem_free || !load_module || !unload_module || !module_function) {
    fprintf(stderr, "install_probe: the kernel's function table is incomplete\n");
    return 1;
  }
  void* block = mem_alloc(64);
  check(block != nullptr, "the kernel's mem_alloc");
  if (block) {
    // Writes all 64 bytes, so the block is really used before it goes back to the kernel that
    // allocated it.
    memset(block, 0x5A, 64);
    mem_free(block);
  }

  // The kernel finds the other libraries by name in the same folder.
  void* main_library = load_module("zuzuzuri_unified_sdk_main.dll");
  check(main_library != nullptr, "the SDK main library cannot be loaded through the kernel");
  if (main_library) {
    check(lies_in(main_library, folder), "the SDK main library is not the installed one");
    auto version = reinterpret_cast<kov::qm_module_get_text_fn>(module_function(main_library, "qm_module_get_version"));
    // An exact match, so this text must change together with the library's version.
    check(version && strcmp(version(), "1.1.0.0_CC_VERSION") == 0, "the SDK main library's version");
    // Released while the kernel is still initialised, because the unload goes through the kernel's
    // own function.
    unload_module(main_library);
  }
  // The contract header's names are usable from the installed headers.
  check(strcmp(kov::device_key::kImagePoll, "image_poll") == 0, "device_module.h");
  // Must come before the unload below, as the function's code lies in the kernel library.
  check(uninitialize() == 0, "the kernel's uninitialise");
  kp_lib_unload(kernel);
  if (failures == 0) printf("install_probe: ok\n");
  return failures == 0 ? 0 : 1;
}
