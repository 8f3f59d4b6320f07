// The sync table protocol module (type "PROTOCOL", name "SYNC_TABLE_PROTOCOL"): a camera's sync table by
// parameter name, over a data input/output object that the caller hands in. The module exports only the
// module interface; its eight functions are found through qm_get_function.
#include <inttypes.h>

#include <new>

#include "kov/export.h"
#include "kov/kernel_client.h"
#include "kov/library_exit.h"
#include "kov/module_interface.h"
#include "sync_table_object.h"

namespace {

using kov::KernelClient;
using kov::SYNC_TABLE_OBJECT;

// The module's client, built by the first initialise and destroyed by the last uninitialise.
KernelClient* module_client = nullptr;

// Log entries of the tables and objects go through the module's client. An object used after the
// module's last uninitialise (which callers must not do) then writes nothing instead of touching a
// client that is gone.
void write_through_client(void*, int level, const char* file, int line, const char* function,
                          const char* text) {
  KernelClient* client = module_client;
  if (!client || !client->logger) return;
  kov::kernel_log_fn log = level == 0   ? client->kernel_log_error
                           : level == 1 ? client->kernel_log_information
                                        : client->kernel_log_trace;
  log(client->logger, file, line, function, text);
}

SYNC_TABLE_OBJECT* object_of(void* handle) { return static_cast<SYNC_TABLE_OBJECT*>(handle); }

void log_null_handle(const char* function) {
  if (module_client)
    module_client->log_error(__FILE__, __LINE__, function, "Specified a NULL sync table object handle!");
}

void* get_sync_table_object(void* data_io) {
  KernelClient* client = module_client;
  if (!client) return nullptr;
  if (!data_io) {
    client->log_error(__FILE__, __LINE__, "get_sync_table_object", "The specified data IO interface was NULL!");
    return nullptr;
  }
  kov::SyncTableLog log;
  log.write = &write_through_client;
  log.context = client;
  SYNC_TABLE_OBJECT* object = new (std::nothrow)
      SYNC_TABLE_OBJECT(static_cast<kov::DataIO*>(data_io), log, client, client->container_memory());
  if (!object) return nullptr;
  try {
    object->build_parameters();
  } catch (const std::exception&) {
    delete object;
    return nullptr;
  }
  client->log_trace(__FILE__, __LINE__, "get_sync_table_object", "Creating a sync table object! Handle = %" PRIxPTR,
                    reinterpret_cast<uintptr_t>(object));
  return object;
}

int destroy_sync_table_object(void* handle) {
  if (!handle) {
    log_null_handle("destroy_sync_table_object");
    return 5;
  }
  if (KernelClient* client = module_client)
    client->log_trace(__FILE__, __LINE__, "destroy_sync_table_object",
                      "Destroying a sync table object! Handle = %" PRIxPTR, reinterpret_cast<uintptr_t>(handle));
  delete object_of(handle);
  return 0;
}

int get_parameter(void* handle, const char* param, void* value) {
  if (!handle) {
    log_null_handle("get_parameter");
    return 6;
  }
  return object_of(handle)->get_parameter(param, value);
}

int set_parameter(void* handle, const char* param, void* value) {
  if (!handle) {
    log_null_handle("set_parameter");
    return 7;
  }
  return object_of(handle)->set_parameter(param, value);
}

int do_calc(void* handle) {
  if (!handle) {
    log_null_handle("do_calc");
    return 7;
  }
  return object_of(handle)->do_calc();
}

int parameter_data_type(void* handle, char* param, int* data_type) {
  if (!handle) return 6;
  return object_of(handle)->parameter_data_type(param, data_type);
}

int is_parameter_protected(void* handle, char* param, int* protected_state) {
  if (!handle) return 6;
  return object_of(handle)->is_parameter_protected(param, protected_state);
}

int get_parameter_list(void* handle, char* parameter_list, int size) {
  if (!handle) return 16;
  return object_of(handle)->get_parameter_list(parameter_list, size);
}

void destroy_client() {
  delete module_client;
  module_client = nullptr;
}

int set_up(kov::ModuleTable& table) {
  destroy_client();
  module_client = new (std::nothrow) KernelClient("SYNC_TABLE_PROTOCOL");
  if (!module_client || module_client->failed()) return kov::module_code::failed_to_open_module;
  kov::ModuleDescriptor& d = table.create_descriptor(module_client->container_memory());
  d.reserve(8, 0);
  d.add_function("get_sync_table_object", "void* get_sync_table_object (void*);",
                 "This function will create and return a sync table object.", &get_sync_table_object);
  d.add_function("destroy_sync_table_object", "int destroy_sync_table_object (void* obj_handle);",
                 "This function will remove and destroy a sync table object.", &destroy_sync_table_object);
  d.add_function("get_parameter", "int get_parameter (void* handle, const char* param, void* value);",
                 "This function will get a sync table parameter.", &get_parameter);
  d.add_function("set_parameter", "int set_parameter (void* handle, const char* param, void* value);",
                 "This function will set a sync table parameter.", &set_parameter);
  d.add_function("do_calc", "int do_calc (void* handle);",
                 "This function will perform a calc operation on the specified sync table object.", &do_calc);
  d.add_function("parameter_data_type", "int parameter_data_type (void* handle, char* param, int* data_type);",
                 "This function will return the data type of a parameter.", &parameter_data_type);
  d.add_function("is_parameter_protected",
                 "int is_parameter_protected (void* handle, char* param, int* protected_state);",
                 "This function will return the protected state of a parameter.", &is_parameter_protected);
  d.add_function("get_parameter_list", "int get_parameter_list (void* handle, char* parameter_list, int size);",
                 "This function will return the list of supported sync table commands (space delimited).",
                 &get_parameter_list);
  return kov::module_code::ok;
}

void tear_down(kov::ModuleTable& table) {
  table.destroy_descriptor();
  destroy_client();
}

constinit kov::ModuleTable g_module("PROTOCOL", "SYNC_TABLE_PROTOCOL", "BUILD_VERSION",
                                    {.set_up = set_up, .tear_down = tear_down});

// When the library is unloaded, a descriptor and a client still present go with it; at the process's exit
// the kernel they came from may already be gone, so they are left to the operating system.
struct UnloadGuard {
  ~UnloadGuard() {
    if (kov::static_teardown_is_process_exit()) return;
    g_module.release_at_unload();
    destroy_client();
  }
} unload_guard;

}  // namespace

KOV_MODULE_INTERFACE_EXPORTS(g_module)
