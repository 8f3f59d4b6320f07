// The driver side of the USB driver module: vendor/product filter, enumeration into the device table,
// device record creation, page-granular memory and the version texts.
#include <string.h>

#include <mutex>
#include <vector>

#include "kov/export.h"
#include "kv_internal.h"
#include "kv_log.h"

using namespace kov;

namespace {

constexpr int kMaxDevices = 8;

struct DeviceSlot {
  int vendor_id;
  int product_id;
  char path[KV_PATH_CHARS];
};

// Filter and device table, shared by every thread of the process; `table_lock` guards both.
std::mutex table_lock;
int filter_vendor_id = MAKER_USB_VENDOR_ID;
int filter_product_id = 0x4001;
int device_count = 0;
DeviceSlot slots[kMaxDevices];

void upper_case(char* text) {
  for (; *text; ++text)
    if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The id after the first `key` ("VID_" or "PID_") in an upper-case path: up to four hexadecimal digits,
// ended early by any other character. False when the key is missing.
bool read_id(const char* path, const char* key, int* id) {
  const char* at = strstr(path, key);
  if (!at) return false;
  at += strlen(key);
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit(at[i]);
    if (digit < 0) break;  // the terminating zero ends it too
    value = value * 16 + digit;
  }
  *id = value;
  return true;
}

// Records one enumerated path when it passes the filter (table_lock held).
void consider_path(char* path) {
  upper_case(path);
  int vid = 0, pid = 0;
  if (!read_id(path, "VID_", &vid) || !read_id(path, "PID_", &pid)) return;
  if (vid != filter_vendor_id || pid != filter_product_id) return;
  if (device_count >= kMaxDevices) return;  // a ninth and later match is ignored
  DeviceSlot& slot = slots[device_count];
  slot.vendor_id = vid;
  slot.product_id = pid;
  strncpy(slot.path, path, KV_PATH_CHARS - 1);
  slot.path[KV_PATH_CHARS - 1] = '\0';
  ++device_count;
}

}  // namespace

KOV_API int kv_driver_config(int type, int reserved, const int* value) {
  (void)reserved;
  if (!value) return 0;
  std::lock_guard<std::mutex> guard(table_lock);
  switch (type) {
    case KV_DRIVER_CONFIG_VENDOR_ID:
      filter_vendor_id = *value;
      return 1;
    case KV_DRIVER_CONFIG_PRODUCT_ID:
      filter_product_id = *value;
      return 1;
    default:
      return 0;
  }
}

KOV_API int kv_driver_initialize(void) { return 1; }
KOV_API int kv_driver_uninitialize(void) { return 1; }

KOV_API int kv_driver_get_num_devices(void) {
  std::lock_guard<std::mutex> guard(table_lock);
  device_count = 0;
  memset(slots, 0, sizeof slots);

  kp_device_list* list = kp_device_list_create(&USB_DRIVER_INTERFACE_GUID, nullptr);
  if (!list) return 0;
  std::vector<char> path;
  // An item that cannot be enumerated, or whose path cannot be read, is passed over, so the answer is
  // always the number of slots filled. The index always moves on: the loop ends at the list's end (and,
  // whatever a host answers, after a bounded number of items).
  constexpr uint32_t kMaxItems = 1u << 16;
  for (uint32_t index = 0; index < kMaxItems; ++index) {
    kp_device_interface_data item{};
    item.cb_size = sizeof item;
    const uint32_t status = kp_device_list_interface(list, index, &item);
    if (status == KP_ERROR_NO_MORE_ITEMS) break;
    if (status != KP_ERROR_SUCCESS) continue;
    uint32_t required = 0;
    const uint32_t size_status = kp_device_list_path(list, &item, nullptr, 0, &required);
    // A path that claims more than any device path holds is passed over like an unreadable one.
    constexpr uint32_t kMaxPathBytes = 32768;
    bool ok = size_status == KP_ERROR_INSUFFICIENT_BUFFER && required > 0 && required <= kMaxPathBytes;
    if (ok) {
      path.assign(required, '\0');
      ok = kp_device_list_path(list, &item, path.data(), required, nullptr) == KP_ERROR_SUCCESS;
    }
    if (!ok) continue;
    path.back() = '\0';
    consider_path(path.data());
  }
  kp_device_list_destroy(list);
  return device_count;
}

KOV_API int kv_driver_device_vid_pid(int index, int* vid, int* pid) {
  std::lock_guard<std::mutex> guard(table_lock);
  if (index < 0 || index >= device_count) {
    kv_print("***ERROR*** - kv_driver_device_vid_pid() - index:%d is out of range %d\n", index, device_count);
    return 0;
  }
  if (vid) *vid = slots[index].vendor_id;
  if (pid) *pid = slots[index].product_id;
  return 1;
}

KOV_API int kv_driver_device_path(int index, char* path, int path_len) {
  kv_print("[USB.DLL] - kv_driver_device_path() index:%d  path:0x%08llx path_len:%d\n", index,
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(path)), path_len);
  std::lock_guard<std::mutex> guard(table_lock);
  if (index < 0 || index >= device_count) {
    kv_print("[USB.DLL] index:%d is out of range (%d)\n", index, device_count);
    return 0;
  }
  if (!path || path_len < 1) return 0;
  const size_t room = static_cast<size_t>(path_len) - 1;
  const size_t n = strnlen(slots[index].path, KV_PATH_CHARS - 1);
  const size_t copy = n < room ? n : room;
  memcpy(path, slots[index].path, copy);
  path[copy] = '\0';
  return 1;
}

KOV_API kv_device* kv_driver_device_create(int index) {
  char path[KV_PATH_CHARS];
  {
    std::lock_guard<std::mutex> guard(table_lock);
    if (index < 0 || index >= device_count) return nullptr;
    memcpy(path, slots[index].path, sizeof path);
  }
  return pub(kv_device_record_create(path));
}

KOV_API kv_device* kv_driver_device_create_path(const char* path) {
  if (!path) return nullptr;
  return pub(kv_device_record_create(path));
}

KOV_API int kv_driver_device_destroy(kv_device* device) {
  if (!device) return 0;
  kv_dev_close(device);
  kv_device_record_release(rec(device));
  return 1;
}

// Blocks of whole pages plus one page of slack behind the size asked for.
KOV_API void* kv_mem_alloc(unsigned size) {
  const size_t page = kp_page_size();
  const size_t pages = (static_cast<size_t>(size) + page - 1) / page + 1;
  return kp_pages_alloc(pages * page);
}

KOV_API void kv_mem_free(void* block) {
  if (block) kp_pages_free(block);
}

// Debugging variants and reports: kept for binders, they do nothing.
KOV_API void* kv_mem_alloc_dbg(unsigned size, const char* file, int line) { return nullptr; }
KOV_API void kv_mem_free_dbg(void* block, const char* file, int line) {}
KOV_API void kv_mem_report(void) {}
KOV_API void kv_log_config(int type, int value) {}

KOV_API const char* kv_get_error_str(void) { return "no error"; }
KOV_API int kv_driver_get_version(void) { return 1; }
KOV_API int kv_driver_get_type(void) { return 1; }
KOV_API const char* kv_driver_get_version_str(void) { return "0.01"; }
KOV_API const char* kv_driver_get_type_str(void) { return "DEVICE"; }
KOV_API const char* qm_module_get_version(void) { return "BUILD_VERSION"; }
