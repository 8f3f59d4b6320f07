// KernelClient: how a library binds the kernel module (zuzuzuri_unified_sdk_kernel) at run time.
//
// The client loads and initialises the kernel with a ModuleLoader, fetches the fourteen kernel functions
// by name through the kernel's qm_get_function, and asks the kernel for a logger under the library's
// module id. Owners call the bound functions through the public fields (client->mem_alloc(n)) and log with
// log_trace / log_information / log_error, which printf-format the text and hand the finished text to the
// kernel.
//
// A missing kernel never stops a client from being built: every function that cannot be bound keeps a
// default that does nothing (memory and load functions answer null, get_shared_library_path false), the
// logger stays null and loader.failed is 1, which the owner checks.
//
// The logger is requested with the addresses of the client's own copies of the module id and the empty
// group id, so every client has a registry entry of its own, also when two clients carry one module id.
// A client is built and destroyed by its owner on one thread; its log calls may come from any thread.
// Destruction frees the logger, uninitialises and unloads the kernel.
//
// Owners hold their client in one process-wide pointer. When that pointer is released by a static
// object's destructor, ask kov::static_teardown_is_process_exit() (kov/library_exit.h) first: at exit the
// kernel may already be finalised, and the client must then be left alone rather than destroyed.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <string>

#include "kov/module_interface.h"
#include "kov/module_loader.h"

namespace kov {

// The kernel library's file name, as the modules load it.
inline constexpr const char* kKernelLibraryName = "zuzuzuri_unified_sdk_kernel.dll";

// The kernel's function types (its function table; shared by the kernel and its clients).
using module_list_callback = void (*)(void* context, const char* file_name);
using kernel_load_module_fn = void* (*)(const char* name);
using kernel_unload_module_fn = int (*)(void* module);
using kernel_get_module_function_fn = void* (*)(void* handle, const char* name);
using kernel_mem_alloc_fn = void* (*)(unsigned int buffer_size);
using kernel_aligned_mem_alloc_fn = void* (*)(unsigned int buffer_size, unsigned int alignment);
using kernel_mem_free_fn = int (*)(void* buffer);
using kernel_get_logger_fn = void* (*)(const char* module_id, const char* group_id);
using kernel_free_logger_fn = void* (*)(const char* module_id, const char* group_id);
using kernel_log_fn = void (*)(void* logger, const char* file_name, int line, const char* function_name,
                               const char* msg);
using kernel_get_module_list_fn = void (*)(const char* directory, module_list_callback f, void* context);
using kernel_get_shared_library_path_fn = bool (*)(void* library_handle, char* shared_library_path,
                                                   int path_length);

class KernelClient {
 public:
  // A null module id is taken as the empty text.
  explicit KernelClient(const char* module_id);
  ~KernelClient();
  KernelClient(const KernelClient&) = delete;
  KernelClient& operator=(const KernelClient&) = delete;

  // printf-style entries through the kernel; nothing is written for a format that formatting rejects,
  // or when there is no logger. The file is the caller's source file path.
  void log_trace(const char* file, int line, const char* function, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void log_information(const char* file, int line, const char* function, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void log_error(const char* file, int line, const char* function, const char* format, ...)
      __attribute__((format(printf, 5, 6)));

  // True when the kernel could not be loaded or initialised.
  bool failed() const { return loader.failed != 0; }
  // The kernel's mem_alloc and mem_free, as the allocator of an owner's containers.
  ContainerMemory container_memory() const { return ContainerMemory{mem_alloc, mem_free}; }

  ModuleLoader loader;
  kernel_load_module_fn load_module;
  kernel_unload_module_fn unload_module;
  kernel_get_module_function_fn get_module_function;
  kernel_get_logger_fn get_logger;
  kernel_free_logger_fn free_logger;
  kernel_mem_alloc_fn mem_alloc;
  kernel_mem_free_fn mem_free;
  kernel_aligned_mem_alloc_fn aligned_mem_alloc;
  kernel_mem_free_fn aligned_mem_free;
  kernel_get_module_list_fn get_module_list;
  kernel_get_shared_library_path_fn get_shared_library_path;
  void* logger = nullptr;
  const std::string module_id;
  const std::string group_id;
  kernel_log_fn kernel_log_trace;
  kernel_log_fn kernel_log_information;
  kernel_log_fn kernel_log_error;

 private:
  void write(kernel_log_fn log, const char* file, int line, const char* function, const char* format,
             va_list args);
};

}  // namespace kov
