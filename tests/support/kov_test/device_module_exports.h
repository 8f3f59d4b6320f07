// The exports a scripted device module shares with every other: its type, name and version, and its
// function table. Included once, at the end of the module's source, after the source's anonymous
// namespace has defined the seven table functions (get_device_ids, create, destroy, get_data, set_data,
// get_module_data, set_module_data). The source exports qm_module_initialize and qm_module_uninitialize
// itself. Build switches:
//   DEVICE_NAME   the module name (with NO_NAME the library exports no qm_module_get_name)
//   NO_FUNCTIONS  qm_get_function answers null for every name
#pragma once

#include <string.h>

#include "kov/device_module.h"
#include "kov/export.h"

KOV_API const char* qm_module_get_type(void) { return kov::kDeviceModuleType; }
#ifndef NO_NAME
KOV_API const char* qm_module_get_name(void) { return DEVICE_NAME; }
#endif
KOV_API const char* qm_module_get_version(void) { return "test"; }
KOV_API void* qm_get_function(const char* name) {
#ifdef NO_FUNCTIONS
  (void)name;
  return nullptr;
#else
  struct Entry {
    const char* name;
    void* function;
  };
  static const Entry table[] = {
      {kov::device_function::kGetDeviceIds, reinterpret_cast<void*>(&get_device_ids)},
      {kov::device_function::kCreate, reinterpret_cast<void*>(&create)},
      {kov::device_function::kDestroy, reinterpret_cast<void*>(&destroy)},
      {kov::device_function::kGetData, reinterpret_cast<void*>(&get_data)},
      {kov::device_function::kSetData, reinterpret_cast<void*>(&set_data)},
      {kov::device_function::kGetModuleData, reinterpret_cast<void*>(&get_module_data)},
      {kov::device_function::kSetModuleData, reinterpret_cast<void*>(&set_module_data)},
  };
  for (const Entry& e : table)
    if (strcmp(e.name, name) == 0) return e.function;
  return nullptr;
#endif
}
