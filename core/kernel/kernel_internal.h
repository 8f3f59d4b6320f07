// The kernel module's internal interface between its source files.
#pragma once

#include <stdint.h>

#include "kov/kernel_client.h"
#include "kov/module_interface.h"

namespace kov::kernel {

// The kernel's own module name and empty group id: their addresses are the registry key of the logger
// through which the kernel writes its entries.
extern const char kModuleName[];
extern const char kGroupId[];

// Writes one kernel entry (printf format) through the kernel's logger, creating it on first use.
void log(int level, const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// Frees the kernel's own logger (tear-down); a later entry creates a new one.
void free_kernel_logger();
// Empties the registry, destroying every logger, and deletes it (library unload).
void release_registry();

// The fourteen functions of the kernel's function table.
void* load_module(const char* name);
int unload_module(void* module);
void* get_module_function(void* handle, const char* name);
void* mem_alloc(unsigned int buffer_size);
void* aligned_mem_alloc(unsigned int buffer_size, unsigned int alignment);
int mem_free(void* buffer);
int aligned_mem_free(void* buffer);
void* get_logger(const char* module_id, const char* group_id);
void* free_logger(const char* module_id, const char* group_id);
void log_trace(void* logger, const char* file_name, int line, const char* function_name, const char* msg);
void log_information(void* logger, const char* file_name, int line, const char* function_name,
                     const char* msg);
void log_error(void* logger, const char* file_name, int line, const char* function_name, const char* msg);
void get_module_list(const char* directory, module_list_callback f, void* context);
bool get_shared_library_path(void* library_handle, char* shared_library_path, int path_length);

// The operating-system layer.
void* load_module_os(const char* name);
int unload_module_os(void* module);
void* get_module_function_os(void* handle, const char* name);
void* mem_alloc_os(size_t size);
bool mem_free_os(void* start);

// The running allocation total ("dynamic memory allocated").
int32_t allocated_total();

// The memory of the kernel's own containers: the kernel's mem_alloc / mem_free once the kernel has been
// initialised, the ordinary heap before.
ContainerMemory container_memory();
void use_kernel_memory_for_containers();

// A printable text for a %s argument that may be null.
inline const char* printable(const char* text) { return text ? text : "(null)"; }

}  // namespace kov::kernel
