// The kernel and the logging stand-in as a test reaches them: exports and table functions found by name.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "kov/kernel_client.h"
#include "kov_test/logger_readback.h"
#include "kov_test/symbols.h"

namespace kernel_test {

using kov_test::LogEntry;
using kov_test::LoggerReadBack;
using kov_test::symbol;

// The 17 exports and the 14 table functions of one loaded kernel.
struct KernelApi {
  // Borrowed: nothing here unloads the library, so whoever loaded it must keep it loaded while the
  // pointers are in use.
  void* handle = nullptr;
  const char* (*get_type)() = nullptr;
  const char* (*get_name)() = nullptr;
  const char* (*get_version)() = nullptr;
  int (*initialize)() = nullptr;
  int (*uninitialize)() = nullptr;
  int (*num_attributes)() = nullptr;
  // The attribute accessors take an unsigned index, the function accessors below a signed one.
  const char* (*attribute_type)(unsigned int) = nullptr;
  const char* (*attribute_name)(unsigned int) = nullptr;
  const char* (*attribute_desc)(unsigned int) = nullptr;
  // Looks an attribute up by its name, unlike the three accessors above, which go by index.
  int32_t (*attribute_value)(const char*) = nullptr;
  int (*num_functions)() = nullptr;
  const char* (*function_name)(int) = nullptr;
  const char* (*function_prototype)(int) = nullptr;
  const char* (*function_description)(int) = nullptr;
  void* (*get_function)(const char*) = nullptr;
  int (*set_function)() = nullptr;
  // Takes the number of entries wanted and an array of the caller's with room for at least that
  // many.
  int (*get_function_table)(unsigned int, void**) = nullptr;

  // From here on the pointers are null until bind_table has run; bind_exports does not touch them.
  kov::kernel_load_module_fn load_module = nullptr;
  kov::kernel_unload_module_fn unload_module = nullptr;
  kov::kernel_get_module_function_fn get_module_function = nullptr;
  kov::kernel_mem_alloc_fn mem_alloc = nullptr;
  kov::kernel_aligned_mem_alloc_fn aligned_mem_alloc = nullptr;
  kov::kernel_mem_free_fn mem_free = nullptr;
  // Has the same type as mem_free, so the compiler will not notice if the two are exchanged.
  kov::kernel_mem_free_fn aligned_mem_free = nullptr;
  kov::kernel_get_logger_fn get_logger = nullptr;
  kov::kernel_free_logger_fn free_logger = nullptr;
  // The three log functions share one type as well; only the name each is fetched by ties a
  // pointer to its level.
  kov::kernel_log_fn log_trace = nullptr;
  kov::kernel_log_fn log_information = nullptr;
  kov::kernel_log_fn log_error = nullptr;
  kov::kernel_get_module_list_fn get_module_list = nullptr;
  kov::kernel_get_shared_library_path_fn get_shared_library_path = nullptr;

  // Binds the exports; true when all 17 are there.
  bool bind_exports(void* h) {
    // Stored before any look-up, so the handle is set even when the answer is false.
    handle = h;
    // decltype takes the pointer type from the member, so a signature is written once, in the
    // declaration above. The look-up goes by name alone: a member declared with the wrong
    // signature still binds and goes wrong only when called.
    get_type = symbol<decltype(get_type)>(h, "qm_module_get_type");
    get_name = symbol<decltype(get_name)>(h, "qm_module_get_name");
    get_version = symbol<decltype(get_version)>(h, "qm_module_get_version");
    initialize = symbol<decltype(initialize)>(h, "qm_module_initialize");
    uninitialize = symbol<decltype(uninitialize)>(h, "qm_module_uninitialize");
    num_attributes = symbol<decltype(num_attributes)>(h, "qm_get_num_mod_attributes");
    attribute_type = symbol<decltype(attribute_type)>(h, "qm_get_mod_attribute_type");
    attribute_name = symbol<decltype(attribute_name)>(h, "qm_get_mod_attribute_name");
    attribute_desc = symbol<decltype(attribute_desc)>(h, "qm_get_mod_attribute_desc");
    attribute_value = symbol<decltype(attribute_value)>(h, "qm_get_mod_attribute_value");
    num_functions = symbol<decltype(num_functions)>(h, "qm_get_mod_functions");
    function_name = symbol<decltype(function_name)>(h, "qm_get_function_name");
    function_prototype = symbol<decltype(function_prototype)>(h, "qm_get_function_prototype");
    function_description = symbol<decltype(function_description)>(h, "qm_get_function_description");
    get_function = symbol<decltype(get_function)>(h, "qm_get_function");
    set_function = symbol<decltype(set_function)>(h, "qm_set_function");
    get_function_table = symbol<decltype(get_function_table)>(h, "qm_get_function_table");
    // Checked after all the look-ups, so one absent export does not keep the others from being
    // bound. A new export needs a member, a look-up and a term here; without the term its absence
    // goes unnoticed.
    return get_type && get_name && get_version && initialize && uninitialize && num_attributes &&
           attribute_type && attribute_name && attribute_desc && attribute_value && num_functions &&
           function_name && function_prototype && function_description && get_function && set_function &&
           get_function_table;
  }
  // Fetches the 14 functions through qm_get_function (the kernel must be initialised).
  bool bind_table() {
    // Calls through get_function, so bind_exports must have succeeded first. The table hands out
    // untyped pointers and the cast is taken on trust: the name and the function type on each line
    // have to belong together.
    load_module = reinterpret_cast<kov::kernel_load_module_fn>(get_function("load_module"));
    unload_module = reinterpret_cast<kov::kernel_unload_module_fn>(get_function("unload_module"));
    get_module_function = reinterpret_cast<kov::kernel_get_module_function_fn>(get_function("get_module_function"));
    mem_alloc = reinterpret_cast<kov::kernel_mem_alloc_fn>(get_function("mem_alloc"));
    aligned_mem_alloc = reinterpret_cast<kov::kernel_aligned_mem_alloc_fn>(get_function("aligned_mem_alloc"));
    mem_free = reinterpret_cast<kov::kernel_mem_free_fn>(get_function("mem_free"));
    aligned_mem_free = reinterpret_cast<kov::kernel_mem_free_fn>(get_function("aligned_mem_free"));
    get_logger = reinterpret_cast<kov::kernel_get_logger_fn>(get_function("get_logger"));
    free_logger = reinterpret_cast<kov::kernel_free_logger_fn>(get_function("free_logger"));
    log_trace = reinterpret_cast<kov::kernel_log_fn>(get_function("log_trace"));
    log_information = reinterpret_cast<kov::kernel_log_fn>(get_function("log_information"));
    log_error = reinterpret_cast<kov::kernel_log_fn>(get_function("log_error"));
    get_module_list = reinterpret_cast<kov::kernel_get_module_list_fn>(get_function("get_module_list"));
    get_shared_library_path =
        reinterpret_cast<kov::kernel_get_shared_library_path_fn>(get_function("get_shared_library_path"));
    // One null pointer among the 14 makes the answer false, while the pointers that were found
    // stay set.
    return load_module && unload_module && get_module_function && mem_alloc && aligned_mem_alloc && mem_free &&
           aligned_mem_free && get_logger && free_logger && log_trace && log_information && log_error &&
           get_module_list && get_shared_library_path;
  }
  // Needs bind_exports only, not bind_table. Compare two readings instead of expecting a fixed
  // number: in the variant test a mem_alloc(100) raises the value by 104, and freeing the block
  // brings it back.
  int32_t total() { return attribute_value("dynamic memory allocated"); }
};

// "/a/b/c.so" gives "c.so", a path without a slash comes back whole, and one that ends in a slash
// gives an empty string. A backslash does not count as a separator.
inline std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace kernel_test
