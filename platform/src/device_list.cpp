// Device-setup enumeration: snapshots of the present interfaces of a class.
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "device_internal.h"

// Copies a class's interfaces from the device host when a list is created and answers later
// queries from that copy, so an index keeps its meaning for the list's lifetime. The host reports
// interfaces through a callback, which appends them with separate error codes for the item and for
// its path. A caller counts indexes up from 0 until the no-more-items code, and hands each filled
// record back to get the path. The caller owns the list until it destroys it.
struct kp_device_list {
  struct Item {
    std::string path;
    uint32_t item_error;
    uint32_t path_error;
  };
  kp_guid class_guid;
  std::vector<Item> items;
  bool out_of_memory = false;
};

namespace {

// Runs inside the host's enumerate call, so an exception is held back here and recorded in the
// list instead.
void add_item(void* context, const char* path, uint32_t item_error, uint32_t path_error) {
  auto* list = static_cast<kp_device_list*>(context);
  try {
    list->items.push_back(kp_device_list::Item{path ? path : "", item_error, path_error});
  } catch (...) {
    list->out_of_memory = true;
  }
}

}  // namespace

KP_API kp_device_list* kp_device_list_create(const kp_guid* class_guid, uint32_t* error) {
  if (error) *error = KP_ERROR_SUCCESS;
  if (!class_guid) {
    if (error) *error = KP_ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  auto* list = new (std::nothrow) kp_device_list;
  if (!list) {
    if (error) *error = KP_ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  list->class_guid = *class_guid;
  kp_device_internal::Host host = kp_device_internal::host();
  // The empty list is a success: the first query, at index 0, already answers
  // KP_ERROR_NO_MORE_ITEMS.
  if (!host.ops) return list;  // no host: no devices
  uint32_t rc = host.ops->enumerate(host.context, class_guid, add_item, list);
  // The host cannot know that an append failed, so the flag turns its success into an error; a
  // host error takes precedence.
  if (rc == KP_ERROR_SUCCESS && list->out_of_memory) rc = KP_ERROR_NOT_ENOUGH_MEMORY;
  if (rc != KP_ERROR_SUCCESS) {
    delete list;
    if (error) *error = rc;
    return nullptr;
  }
  return list;
}

KP_API int kp_device_list_destroy(kp_device_list* list) {
  if (!list) return 0;
  delete list;
  return 1;
}

KP_API uint32_t kp_device_list_interface(kp_device_list* list, uint32_t index, kp_device_interface_data* out) {
  if (!list) return KP_ERROR_INVALID_HANDLE;
  if (!out || out->cb_size != sizeof(kp_device_interface_data)) return KP_ERROR_INVALID_PARAMETER;
  if (index >= list->items.size()) return KP_ERROR_NO_MORE_ITEMS;
  const kp_device_list::Item& item = list->items[index];
  // Concerns this index alone: out stays untouched and the caller can go on to the next one.
  if (item.item_error != KP_ERROR_SUCCESS) return item.item_error;
  out->interface_class_guid = list->class_guid;
  out->flags = KP_INTERFACE_ACTIVE;
  // Carries the index over to kp_device_list_path, which finds the item by it.
  out->reserved = index;
  return KP_ERROR_SUCCESS;
}

KP_API uint32_t kp_device_list_path(kp_device_list* list, const kp_device_interface_data* item, char* path,
                                    uint32_t path_len, uint32_t* required) {
  if (!list) return KP_ERROR_INVALID_HANDLE;
  if (!item || item->cb_size != sizeof(kp_device_interface_data) || item->reserved >= list->items.size())
    return KP_ERROR_INVALID_PARAMETER;
  if (!path && path_len != 0) return KP_ERROR_INVALID_PARAMETER;
  const kp_device_list::Item& entry = list->items[item->reserved];
  if (entry.path_error != KP_ERROR_SUCCESS) return entry.path_error;
  const size_t need = entry.path.size() + 1;
  // Set before the size check, so a call with a null path and length 0 learns the size: a path of
  // 10 characters needs 11.
  if (required) *required = static_cast<uint32_t>(need);
  if (path_len < need) return KP_ERROR_INSUFFICIENT_BUFFER;
  memcpy(path, entry.path.c_str(), need);
  return KP_ERROR_SUCCESS;
}
