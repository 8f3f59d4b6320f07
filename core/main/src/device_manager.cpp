// Discovery of the device modules, the device id list and the opening of devices.
#include "device_manager.h"

#include <inttypes.h>
#include <string.h>

#include <exception>
#include <new>
#include <utility>

#include "kov/function_binder.h"

namespace kov {

namespace {

using module_text_fn = const char* (*)();

constexpr size_t kPathBufferSize = 1024;

}  // namespace

DeviceModuleRecord::DeviceModuleRecord(const char* file_name, KernelClient* kernel_, Text&& name)
    : loader(file_name), kernel(kernel_), module_name(std::move(name)) {
  // A function that the module does not offer does nothing and answers 0.
  namespace f = device_function;
  const Binding table[] = {
      optional(f::kGetDeviceIds, get_device_ids, do_nothing<device_get_device_ids_fn>),
      optional(f::kCreate, create, do_nothing<device_create_fn>),
      optional(f::kDestroy, destroy, do_nothing<device_destroy_fn>),
      optional(f::kGetData, get_data, do_nothing<device_get_data_fn>),
      optional(f::kSetData, set_data, do_nothing<device_set_data_fn>),
      optional(f::kGetModuleData, get_module_data, do_nothing<device_get_module_data_fn>),
      optional(f::kSetModuleData, set_module_data, do_nothing<device_set_module_data_fn>),
  };
  bind_functions(SymbolSource::module(loader.get_function), table);
}

Device_manager::Device_manager(KernelClient* kernel_, ContainerMemory memory)
    : kernel(kernel_),
      modules(ContainerAllocator<DeviceModuleRecord>(memory)),
      module_names(ContainerAllocator<char>(memory)),
      memory_(memory) {}

Device_manager::~Device_manager() {
  while (!modules.empty()) {
    DeviceModuleRecord& record = modules.front();
    record.module_name.clear();
    record.module_name.shrink_to_fit();
    record.loader.unload();
    modules.pop_front();
  }
}

void Device_manager::Discover_device_modules(void* own_module_handle) {
  char folder[kPathBufferSize] = {};
  // Without its own handle the library would be asking for the program's folder instead of its own.
  if (!own_module_handle ||
      !kernel->get_shared_library_path(own_module_handle, folder, static_cast<int>(sizeof folder))) {
    kernel->log_error(__FILE__, __LINE__, "Device_manager::Discover_device_modules",
                      "Failed to get the full path to the main module DLL!");
    return;
  }
  kernel->get_module_list(folder, &Device_manager::Process_module, this);
  // Drop the comma after the last name; with no module kept there is nothing to drop.
  if (!module_names.empty()) module_names.pop_back();
}

void Device_manager::Process_module(void* manager, const char* file_name) {
  Device_manager* self = static_cast<Device_manager*>(manager);
  // The kernel's walk is no place for an exception: a failed allocation fails the discovery instead.
  try {
    self->process(file_name);
  } catch (const std::exception&) {
    self->failed = 1;
  }
}

void Device_manager::process(const char* file_name) {
  static constexpr const char* fn = "Device_manager::Process_module";
  void* library = kernel->load_module(file_name);
  if (!library) return;
  auto get_type = reinterpret_cast<module_text_fn>(kernel->get_module_function(library, "qm_module_get_type"));
  const char* type = get_type ? get_type() : nullptr;
  if (!type || strcmp(type, kDeviceModuleType) != 0) {
    kernel->unload_module(library);
    return;
  }
  // A device module without a name cannot be addressed by name: it is skipped like a library of
  // another type.
  auto get_name = reinterpret_cast<module_text_fn>(kernel->get_module_function(library, "qm_module_get_name"));
  const char* name = get_name ? get_name() : nullptr;
  if (!name) {
    kernel->unload_module(library);
    return;
  }
  kernel->log_trace(__FILE__, __LINE__, fn, "module file name = %s, module_name = %s, handle = %" PRIxPTR,
                    file_name, name, reinterpret_cast<uintptr_t>(library));
  // Every allocation comes before the module is initialised, so that a failed one leaves nothing half
  // done. The load above stays with the process: a device module library is never unloaded.
  Text record_name(name, ContainerAllocator<char>(memory_));
  module_names.reserve(module_names.size() + record_name.size() + 1);
  modules.emplace_back(file_name, kernel, std::move(record_name));
  DeviceModuleRecord& record = modules.back();
  if (record.loader.failed) {
    kernel->log_error(__FILE__, __LINE__, fn, "Failed to initialize module %s", name);
    record.loader.unload();
    modules.pop_back();
    failed = 1;
    return;
  }
  module_names.append(record.module_name);
  module_names.push_back(',');
}

DeviceModuleRecord* Device_manager::find(const char* name) {
  if (!name) return nullptr;
  for (DeviceModuleRecord& record : modules)
    if (strcmp(record.module_name.c_str(), name) == 0) return &record;
  return nullptr;
}

bool Device_manager::device_id_list(Text& out) {
  try {
    for (DeviceModuleRecord& record : modules) {
      out.append(record.module_name);
      out.push_back(':');
      char part[kModuleIdPartSize];
      memset(part, 0, sizeof part);
      record.get_device_ids(part, kModuleIdPartSize);
      out.append(part, strnlen(part, kModuleIdPartSize - 1));
      out.push_back('.');
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

int Device_manager::open_device(const char* module_name, const char* device_id, DeviceHandle** handle,
                                std::mutex& lock) {
  static constexpr const char* fn = "Device_manager::open_device";
  kernel->log_trace(__FILE__, __LINE__, fn, "in Device_manager::open_device!");
  std::unique_lock<std::mutex> guard(lock);
  DeviceModuleRecord* record = find(module_name);
  if (!record) {
    *handle = nullptr;
    return 9;
  }
  kernel->log_trace(__FILE__, __LINE__, fn, "returned module = %" PRIxPTR, reinterpret_cast<uintptr_t>(record));
  void* device = nullptr;
  if (record->create(device_id, &device) != 0) {
    *handle = nullptr;
    return 9;
  }
  DeviceHandle* opened = new (std::nothrow) DeviceHandle{device, record};
  if (!opened) {
    // The device exists but cannot be handed out: close it again.
    record->destroy(device);
    *handle = nullptr;
    return 9;
  }
  *handle = opened;
  return 0;
}

}  // namespace kov
