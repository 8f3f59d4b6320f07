// Device_manager: the device modules found among the library files of the SDK main library's folder,
// their device ids, and the devices opened on them.
#pragma once

#include <stdint.h>

#include <list>
#include <mutex>
#include <string>

#include "kov/device_module.h"
#include "kov/kernel_client.h"
#include "kov/module_interface.h"
#include "kov/module_loader.h"

namespace kov {

using Text = std::basic_string<char, std::char_traits<char>, ContainerAllocator<char>>;

// One kept device module: a second load of its library (initialised once) and seven of its functions.
struct DeviceModuleRecord {
  // Loads and initialises the module (the loader); binds the seven functions. Does not throw.
  DeviceModuleRecord(const char* file_name, KernelClient* kernel, Text&& name);

  ModuleLoader loader;
  device_get_device_ids_fn get_device_ids;
  device_create_fn create;
  device_destroy_fn destroy;
  device_get_data_fn get_data;
  device_set_data_fn set_data;
  device_get_module_data_fn get_module_data;
  device_set_module_data_fn set_module_data;
  KernelClient* kernel;
  Text module_name;
};

// What qm_open_device hands out: the module's device (may be null) and the record of its module.
struct DeviceHandle {
  void* device;
  DeviceModuleRecord* module;
};

class Device_manager {
 public:
  Device_manager(KernelClient* kernel, ContainerMemory memory);
  // Tear-down: every record's module is uninitialised and the record's load released, in list order.
  ~Device_manager();
  Device_manager(const Device_manager&) = delete;
  Device_manager& operator=(const Device_manager&) = delete;

  void Discover_device_modules(void* own_module_handle);
  static void Process_module(void* manager, const char* file_name);

  // The first record whose module name equals name exactly; null when none (or name is null).
  DeviceModuleRecord* find(const char* name);
  // The DeviceIdList; false when its memory cannot be had.
  bool device_id_list(Text& out);
  // 0 and the new handle, or 9 (module not kept, create failed, no memory).
  int open_device(const char* module_name, const char* device_id, DeviceHandle** handle, std::mutex& lock);

  KernelClient* kernel;
  std::list<DeviceModuleRecord, ContainerAllocator<DeviceModuleRecord>> modules;
  Text module_names;
  uint8_t failed = 0;

 private:
  void process(const char* file_name);
  ContainerMemory memory_;
};

}  // namespace kov
