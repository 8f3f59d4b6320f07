// The kernel module: its module interface, function table, set-up and tear-down.
#include "kernel_internal.h"
#include "kov/library_exit.h"

namespace kov::kernel {

namespace {

// Counts whole blocks, headers included: mem_alloc(100) adds 104 and aligned_mem_alloc(100, 16)
// adds 100 + 16 + 8 = 124. The total is a signed 32-bit value and turns negative past 2147483647.
int32_t dynamic_memory_allocated() { return allocated_total(); }

int set_up(ModuleTable& table) {
  // Must come before container_memory(), which answers with the ordinary heap until this switch is
  // set; in the other order the descriptor's memory would be missing from the total. tear_down
  // does not set it back.
  use_kernel_memory_for_containers();
  ModuleDescriptor& d = table.create_descriptor(container_memory());
  // Fourteen add_function calls and one add_attribute call follow; keep these counts in step with
  // them.
  d.reserve(14, 1);
  d.add_function("load_module", "void* load_module (const char* name);",
                 "This function will load the specified module.", &load_module);
  d.add_function("unload_module", "int unload_module (void* module);",
                 "This function will unload the specified module.", &unload_module);
  d.add_function("get_module_function", "void* get_module_function (void* handle, const char* name);",
                 "This function will get a pointer to the specified internal module function.",
                 &get_module_function);
  d.add_function("mem_alloc", "void* mem_alloc (unsigned int buffer_size);",
                 "This function will dynamically allocate a memory buffer of the specified size.", &mem_alloc);
  // The alignment must be 0 or a power of two: 24 answers null because 24 & 23 is 16. Values below
  // 5 are raised to 4.
  d.add_function("aligned_mem_alloc",
                 "void* aligned_mem_alloc (unsigned int buffer_size, unsigned int alignment);",
                 "This function will dynamically allocate an aligned memory buffer of the specified size and "
                 "alignment.",
                 &aligned_mem_alloc);
  // Answers 0 once the block is released. Null, or an address that is not 16 bytes past a
  // 4096-byte boundary, answers 1 and leaves the total unchanged.
  d.add_function("mem_free", "int mem_free (void* buffer);",
                 "This function will deallocate the specified memory buffer.", &mem_free);
  d.add_function("aligned_mem_free", "int aligned_mem_free (void* buffer);",
                 "This function will deallocate the specified aligned memory buffer.", &aligned_mem_free);
  d.add_function("get_logger", "void* get_logger (const char* module_id, const char* group_id);",
                 "This function will return a logger handle identified using the supplied arguments.",
                 &get_logger);
  // The pointer returned is a count, not an address: 1 when a logger was erased, 0 when none was
  // found. The lookup compares the addresses of both texts, so an equal string stored elsewhere
  // does not match.
  d.add_function("free_logger", "void* free_logger (const char* module_id, const char* group_id);",
                 "This function will release the logger resources for the logger identified by the supplied "
                 "arguments.",
                 &free_logger);
  d.add_function("log_trace",
                 "void log_trace (void* logger, const char* file_name, int line, const char* function_name, "
                 "const char* msg);",
                 "This function will log the supplied string to the logger at the TRACE logging level.",
                 &log_trace);
  d.add_function("log_information",
                 "void log_information (void* logger, const char* file_name, int line, const char* "
                 "function_name, const char* msg);",
                 "This function will log the supplied string to the logger at the INFORMATION logging level.",
                 &log_information);
  d.add_function("log_error",
                 "void log_error (void* logger, const char* file_name, int line, const char* function_name, "
                 "const char* msg);",
                 "This function will log the supplied string to the logger at the ERROR logging level.",
                 &log_error);
  d.add_function("get_module_list", "void get_module_list (const char* directory, void* f, void* context);",
                 "This function will execute the supplied function for every module that is found.",
                 &get_module_list);
  // Writes only the folder, without the last separator: a library at /opt/app/libx.so gives
  // /opt/app. A folder that is too long is cut to path_length - 1 characters and still answers
  // true.
  d.add_function("get_shared_library_path",
                 "bool get_shared_library_path (void* library_handle, char* shared_library_path, int "
                 "path_length);",
                 "This function will return the full path to where the specified shared library resides on the "
                 "file system.",
                 &get_shared_library_path);
  d.add_attribute("dynamic memory allocated", "int", "The total dynamically allocated memory size in bytes.",
                  &dynamic_memory_allocated);
  log(2, __FILE__, __LINE__, "module_specific_init", "Successfully initialized the kernel module!");
  return 0;
}

void tear_down(ModuleTable& table) {
  log(2, __FILE__, __LINE__, "module_specific_uninit", "Uninitializing the kernel module!");
  // The descriptor goes before the logger because freeing its blocks writes entries; with the
  // logger freed first, log() would open a new one and leave it in the registry.
  table.destroy_descriptor();
  free_kernel_logger();
}

void trace_attribute_value(const char* name) {
  log(2, __FILE__, __LINE__, "get_mod_attr_value", "Getting attribute value for %s", printable(name));
}

void trace_function(const char* name) {
  log(2, __FILE__, __LINE__, "get_mod_func", "Getting module function: %s", printable(name));
}

void trace_function_table() {
  log(2, __FILE__, __LINE__, "get_mod_func_list_from_top", "Successively returned the function table!");
}

// When the library is unloaded, a descriptor still installed is destroyed (its blocks are uncounted and
// logged through the kernel's logger) and then every logger of the registry is released. At the process's
// exit the logging library may already be finalised, so nothing is released then.
struct Unload {
  ~Unload();
};

}  // namespace

// constinit makes the compiler reject a run-time initialiser, so the table is ready before any
// dynamic initialisation starts.
constinit ModuleTable g_module("CORE", kModuleName, "BUILD_VERSION",
                               ModuleTable::Hooks{.set_up = set_up,
                                                  .tear_down = tear_down,
                                                  .trace_attribute_value = trace_attribute_value,
                                                  .trace_function = trace_function,
                                                  .trace_function_table = trace_function_table});

namespace {

Unload::~Unload() {
  if (static_teardown_is_process_exit()) return;
  // The table goes first: release_registry() sets g_registry to null, after which log() returns at
  // once and the entries for the freed blocks would be lost.
  g_module.release_at_unload();
  release_registry();
}

// Exists only for its destructor, and is defined after g_module so that it is destroyed first.
Unload g_unload;

}  // namespace

}  // namespace kov::kernel

KOV_MODULE_INTERFACE_EXPORTS(kov::kernel::g_module)
