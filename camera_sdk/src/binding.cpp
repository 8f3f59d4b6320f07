// The binding of the kernel and the SDK main library, result codes and last-error texts, and the two
// request functions through which every camera command passes.
#include <string.h>

#include <new>

#include "camera_sdk_internal.h"
#include "hotplug.h"

namespace kov::camera {
namespace {

SdkBinding* sdk = nullptr;
thread_local ThreadBlock block{};

struct CodeText {
  int code;
  const char* text;
};
constexpr CodeText kCodeTexts[] = {
    {0, "No error"},
    {1, "Error: Memory deallocate error"},
    {2, "Error: Too many internal functions requested"},
    {3, "Error: Failed to open module"},
    {4, "Error: Failed to map function"},
    {5, "Error: Object not found"},
    {6, "Error: Get data failed"},
    {7, "Error: Set data failed"},
    {8, "Error: Initialization failure"},
    {9, "Error: Failed to open device"},
    {10, "Error: Failed to close device"},
    {11, "Error: Failed to start device"},
    {12, "Error: Failed to stop device"},
    {13, "Error: Communication failure"},
    {14, "Error: Device disconnected"},
    {15, "Error: Insufficient buffer size"},
    {16, "Error: Invalid pointer"},
    {1000, "No error"},
    {1001, "Error: Insufficient buffer size"},
    {1002, "Error: Unsupported"},
    {1003, "Error: Invalid parameter"},
    {1004, "Error: Invalid operation"},
    {1005, "Error: Firmware command"},
};

// Index 0 ("Success") and 16 ("Image data sync failure") are never searched.
constexpr const char* kFirmwarePhrases[17] = {
    "Success", "Command not found", "Too many arguments", "Not enough arguments", "Invalid command",
    "Duplicate command", "Command missing in JSON structure", "Initializing", "Command option not supported",
    "FPGA not programmed", "Width must start even, end odd and be multiple of 4",
    "Height and/or width out of range", "Parameter out of range", "Command locked", "Camera Running",
    "Roi and bin combination invalid", "Image data sync failure"};

// First occurrence of phrase within text[0, length).
const char* find_in(const char* text, size_t length, const char* phrase) {
  const size_t n = strlen(phrase);
  if (n == 0 || n > length) return nullptr;
  for (size_t i = 0; i + n <= length; ++i)
    if (memcmp(text + i, phrase, n) == 0) return text + i;
  return nullptr;
}

int answer(int (*entry)(void*, const char*, void*, int), void* device, const char* key, void* value, int size) {
  return entry ? entry(device, key, value, size) : 1;
}

// Phases shared by get and set: the reply scan wins over the code, then the code.
int finish_request(const char* key, void* value, int size, int code) {
  const char* text = static_cast<const char*>(value);
  // The value is text only up to its size.
  const int shown = text && size > 0 ? static_cast<int>(strnlen(text, static_cast<size_t>(size))) : 0;
  LOG_TRACE("Sending command '%s' returns response '%.*s'", key, shown, text ? text : "");
  const char* at = nullptr;
  if (scan_reply(text, size, &at) > 0) {
    // The phrase's rest is bounded by size: the value need not end in a zero byte.
    const std::string rest(at, strnlen(at, static_cast<size_t>(size) - static_cast<size_t>(at - text)));
    LOG_ERROR("Sending command '%s' failed with error message '%s'", key, rest.c_str());
    set_last_error(("Error: " + rest).c_str());
    return 1005;
  }
  if (code != 0) {
    LOG_ERROR("Sending command '%s' failed with error code '%d'", key, code);
    return fail(code);
  }
  return 0;
}

}  // namespace

ThreadBlock& thread_block() { return block; }

void reset_thread() {
  snprintf(block.last_error, sizeof block.last_error, "no error");
  block.reply[0] = ' ';
  block.reply[1] = '\0';
}

void set_last_error(const char* text) {
  if (!text || strncmp(text, "Error", 5) != 0) return;
  snprintf(block.last_error, sizeof block.last_error, "%s", text);
}

const char* error_text(int code) {
  for (const CodeText& entry : kCodeTexts)
    if (entry.code == code) return entry.text;
  return "";
}

int fail(int code) {
  set_last_error(error_text(code));
  return code;
}
int invalid_parameter() { return fail(1003); }
int unsupported() { return fail(1002); }
int firmware_command() { return fail(1005); }

SdkBinding* binding() { return sdk; }

int scan_reply(const char* value, int size, const char** at) {
  if (!value || size <= 0) return -1;
  const size_t length = strnlen(value, static_cast<size_t>(size));
  for (int i = 1; i <= 15; ++i) {
    if (const char* found = find_in(value, length, kFirmwarePhrases[i])) {
      *at = found;
      return i;
    }
  }
  return -1;
}

int send_get_command_internal(void* device, const char* key, void* value, int size) {
  reset_thread();
  LOG_TRACE("Enter send_get_command_internal()with command '%s'", key);
  const int code = answer(sdk ? sdk->qm_get_data : nullptr, device, key, value, size);
  return finish_request(key, value, size, code);
}

int send_set_command_internal(void* device, const char* key, void* value, int size) {
  reset_thread();
  const int code = answer(sdk ? sdk->qm_set_data : nullptr, device, key, value, size);
  // The value of "arm" is the frame area, which the module's reader fills from now on: no reply to read
  // there (a scan would race with the frames, and pixels could spell a phrase).
  if (key && strcmp(key, "arm") == 0) return finish_request(key, nullptr, 0, code);
  return finish_request(key, value, size, code);
}

int main_get_device_ids(char* text, unsigned int size) {
  return sdk && sdk->qm_get_device_ids ? sdk->qm_get_device_ids(text, size) : 1;
}
int main_open_device(const char* module, const char* id, void** handle) {
  return sdk && sdk->qm_open_device ? sdk->qm_open_device(module, id, handle) : 1;
}
int main_close_device(void* handle) { return sdk && sdk->qm_close_device ? sdk->qm_close_device(handle) : 1; }

}  // namespace kov::camera

using namespace kov::camera;

namespace {

// Binds the kernel and the SDK main library once; a failure is remembered in the binding.
void create_binding() {
  sdk = new (std::nothrow) SdkBinding;
  if (!sdk) return;
  sdk->client = new (std::nothrow) kov::KernelClient("ZUZUZURI_KOV_CAMERA_SDK");
  if (!sdk->client || sdk->client->failed()) {
    sdk->failed = true;
    return;
  }
  sdk->main_library = sdk->client->load_module("zuzuzuri_unified_sdk_main.dll");
  if (!sdk->main_library) {
    sdk->failed = true;
    return;
  }
  auto fetch = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
        sdk->client->get_module_function(sdk->main_library, name));
  };
  fetch(sdk->qm_open_sdk, "qm_open_sdk");
  fetch(sdk->qm_close_sdk, "qm_close_sdk");
  fetch(sdk->qm_get_device_ids, "qm_get_device_ids");
  fetch(sdk->qm_open_device, "qm_open_device");
  fetch(sdk->qm_close_device, "qm_close_device");
  fetch(sdk->qm_get_data, "qm_get_data");
  fetch(sdk->qm_set_data, "qm_set_data");
  fetch(sdk->qm_get_device_module_ids, "qm_get_device_module_ids");
  fetch(sdk->qm_device_module_get_data, "qm_device_module_get_data");
  fetch(sdk->qm_device_module_set_data, "qm_device_module_set_data");
}

}  // namespace

KOV_API int qm_camera_open_sdk(void) {
  if (!sdk) create_binding();
  reset_thread();
  // Waiting threads of an earlier open are released and joined before the modules are rebuilt.
  stop_waiting_threads();
  int result = 1;
  if (sdk && sdk->qm_open_sdk) result = sdk->qm_open_sdk() == 0 ? 0 : 1;
  if (result != 0) {
    LOG_ERROR("sdk_open command failed with error %d", 1);
    set_last_error("Error: Memory deallocate error");
  }
  LOG_INFO("Leaving qm_camera_open_sdk");
  return result;
}

KOV_API int qm_camera_close_sdk(void) {
  reset_thread();
  if (!sdk) return 0;
  int result = 0;
  stop_waiting_threads();
  if (sdk->qm_close_sdk && sdk->qm_close_sdk() != 0) result = 1;
  if (waiting_thread_still_runs()) {
    // A thread still waits inside a module whose release failed: the libraries stay loaded under it.
    set_last_error("Error: Memory deallocate error");
    return 1;
  }
  if (sdk->main_library) sdk->client->unload_module(sdk->main_library);
  delete sdk->client;
  delete sdk;
  sdk = nullptr;
  if (result != 0) set_last_error("Error: Memory deallocate error");
  return result;
}

KOV_API const char* qm_camera_get_last_error(void) {
  LOG_TRACE("get_last_error returns %s", block.last_error);
  return block.last_error;
}
