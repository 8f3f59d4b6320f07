// The SDK main library: the one entry point to the camera device modules. qm_open_sdk binds the kernel and
// finds the device modules in this library's own folder; the other functions list device ids, open and
// close devices and pass data requests to the module that owns a device.
//
// qm_open_sdk and qm_close_sdk replace the client and the manager without a lock: callers make them while
// no other call into this library runs. The data requests run unguarded on the callers' threads.
#include <inttypes.h>
#include <string.h>

#include <exception>
#include <mutex>
#include <new>

#include "device_manager.h"
#include "kov/export.h"
#include "kov/kernel_client.h"
#include "kov/library_exit.h"
#include "kov/platform.h"

namespace {

using kov::Device_manager;
using kov::DeviceHandle;
using kov::KernelClient;

void* own_module_handle = nullptr;
KernelClient* sdk_client = nullptr;
Device_manager* sdk_manager = nullptr;
std::mutex device_mutex;

// The handle of this library. The extra load that finding it takes is released at once: the library is
// loaded as long as code in it runs, and the handle names it as long as it is loaded.
void* find_own_module_handle() {
  static const int anchor = 0;
  if (!own_module_handle) {
    own_module_handle = kp_lib_containing(&anchor);
    if (own_module_handle) kp_lib_unload(own_module_handle);
  }
  return own_module_handle;
}

void close_sdk(KernelClient* replaced_client) {
  if (sdk_client) sdk_client->log_information(__FILE__, __LINE__, "qm_close_sdk", "About to close the SDK!");
  delete sdk_manager;
  sdk_manager = nullptr;
  delete sdk_client;
  sdk_client = nullptr;
  delete replaced_client;
}

// Copies text into a caller's buffer of length bytes; cut to length - 1 characters and a zero byte when
// it does not fit (nothing written for a length below 1). True when it fitted.
bool copy_out(const kov::Text& text, char* buffer, long long length) {
  if (static_cast<long long>(text.size()) + 1 <= length) {
    memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
  }
  if (length >= 1) {
    memcpy(buffer, text.data(), static_cast<size_t>(length - 1));
    buffer[length - 1] = '\0';
  }
  return false;
}

// At unloading, a manager and a client still present are torn down (the mutex goes with the library).
// At the process's exit the kernel and the device modules may already be finalised: they are left alone.
struct UnloadGuard {
  ~UnloadGuard() {
    if (kov::static_teardown_is_process_exit()) return;
    delete sdk_manager;
    sdk_manager = nullptr;
    delete sdk_client;
    sdk_client = nullptr;
  }
} unload_guard;

}  // namespace

KOV_API int qm_open_sdk(void) {
  KernelClient* client = new (std::nothrow) KernelClient("ZUZUZURI_UNIFIED_SDK_MAIN");
  if (!client) return 3;
  // The client replaced is kept until the manager built on it is gone.
  KernelClient* replaced_client = sdk_client;
  sdk_client = client;
  if (client->failed()) {
    client->log_error(__FILE__, __LINE__, "qm_open_sdk",
                      "Failed to open the SDK because we failed to load the kernel module!");
    close_sdk(replaced_client);
    return 3;
  }
  Device_manager* manager = new (std::nothrow) Device_manager(client, client->container_memory());
  if (!manager) {
    close_sdk(replaced_client);
    return 3;
  }
  manager->Discover_device_modules(find_own_module_handle());
  Device_manager* replaced_manager = sdk_manager;
  sdk_manager = manager;
  delete replaced_manager;
  delete replaced_client;
  if (manager->failed) {
    client->log_error(__FILE__, __LINE__, "qm_open_sdk", "Failed to initialize the device manager!");
    return 3;
  }
  client->log_information(__FILE__, __LINE__, "qm_open_sdk", "Successfully opened the SDK!");
  return 0;
}

KOV_API int qm_close_sdk(void) {
  close_sdk(nullptr);
  return 0;
}

KOV_API int qm_get_device_ids(char* buffer, unsigned int length) {
  if (!buffer) return 16;
  Device_manager* manager = sdk_manager;
  if (!manager) {
    // Closed: nothing to list.
    if (length >= 1) buffer[0] = '\0';
    return 8;
  }
  kov::Text list{kov::ContainerAllocator<char>(sdk_client->container_memory())};
  if (!manager->device_id_list(list)) {
    if (length >= 1) buffer[0] = '\0';
    return 8;
  }
  return copy_out(list, buffer, length) ? 0 : 8;
}

KOV_API int qm_open_device(const char* module_name, const char* device_id, void** handle) {
  if (!handle) return 9;
  *handle = nullptr;
  Device_manager* manager = sdk_manager;
  if (!manager || !module_name || !device_id) return 9;
  DeviceHandle* opened = nullptr;
  const int result = manager->open_device(module_name, device_id, &opened, device_mutex);
  *handle = opened;
  if (result == 0)
    sdk_client->log_information(__FILE__, __LINE__, "qm_open_device", "Successfully opened device %" PRIxPTR "!",
                                reinterpret_cast<uintptr_t>(opened));
  return result;
}

KOV_API int qm_close_device(void* handle) {
  KernelClient* client = sdk_client;
  if (client)
    client->log_trace(__FILE__, __LINE__, "qm_close_device", "Closing device for handle %" PRIxPTR,
                      reinterpret_cast<uintptr_t>(handle));
  std::unique_lock<std::mutex> guard(device_mutex);
  // Without a manager no handle can be valid: its module record went with the manager.
  if (!handle || !sdk_manager) {
    guard.unlock();
    if (client) client->log_error(__FILE__, __LINE__, "qm_close_device", "Failed to close device %x!", 0);
    return 10;
  }
  const uintptr_t address = reinterpret_cast<uintptr_t>(handle);
  DeviceHandle* device = static_cast<DeviceHandle*>(handle);
  device->module->destroy(device->device);
  delete device;
  guard.unlock();
  client->log_information(__FILE__, __LINE__, "qm_close_device", "Successfully closed device %" PRIxPTR "!",
                          address);
  return 0;
}

KOV_API int qm_get_data(void* handle, const char* key, void* value, int size) {
  DeviceHandle* device = static_cast<DeviceHandle*>(handle);
  if (!device || !device->device || !key || !sdk_manager) return 6;
  return device->module->get_data(device->device, key, value, size);
}

KOV_API int qm_set_data(void* handle, const char* key, void* value, int size) {
  DeviceHandle* device = static_cast<DeviceHandle*>(handle);
  if (!device || !device->device || !key || !sdk_manager) return 7;
  return device->module->set_data(device->device, key, value, size);
}

KOV_API int qm_get_device_module_ids(char* buffer, int length) {
  if (!buffer) return 16;
  Device_manager* manager = sdk_manager;
  if (!manager) {
    if (length >= 1) buffer[0] = '\0';
    return 15;
  }
  return copy_out(manager->module_names, buffer, length) ? 0 : 15;
}

KOV_API int qm_device_module_get_data(const char* module_name, const char* key, void* value, int size) {
  Device_manager* manager = sdk_manager;
  kov::DeviceModuleRecord* record = manager && key ? manager->find(module_name) : nullptr;
  if (!record) return 6;
  return record->get_module_data(key, value, size);
}

KOV_API int qm_device_module_set_data(const char* module_name, const char* key, void* value, int size) {
  Device_manager* manager = sdk_manager;
  kov::DeviceModuleRecord* record = manager && key ? manager->find(module_name) : nullptr;
  if (!record) return 7;
  return record->set_module_data(key, value, size);
}

KOV_API const char* qm_module_get_version(void) { return "1.1.0.0_CC_VERSION"; }
