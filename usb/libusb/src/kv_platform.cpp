// The devices of the cameras' driver class as the library sees them: enumeration, and reading one
// device's ids and speed class from its standard device descriptor.
#include <string.h>

#include "kv_libusb_internal.h"

namespace kov::libusb {

namespace {

// A device that does not answer its descriptor read within this time is passed over (the read runs on
// the application's thread for a list and on the monitor's thread for an arrival, which must not hang).
constexpr uint32_t kDescriptorWaitMs = 5000;

// Max packet size from the major version byte of bcdUSB.
int max_packet_size_of(uint16_t bcd_usb) {
  switch (bcd_usb >> 8) {
    case 2:
      return 512;
    case 3:
      return 1024;
    default:
      return 64;
  }
}

// Reads ids and max packet size of an open device into entry; false when the descriptor cannot be read.
bool read_entry(kp_device_file* file, const char* function, TreeEntry* entry) {
  uint8_t d[USB_DEVICE_DESCRIPTOR_SIZE];
  if (kp_usb_read_device_descriptor(file, kDescriptorWaitMs, d) != KP_ERROR_SUCCESS) return false;
  const uint16_t bcd_usb = static_cast<uint16_t>(d[2] | d[3] << 8);
  KV_TRACE(function, "bcdUSB:0x%04x", bcd_usb);
  entry->vendor_id = static_cast<uint16_t>(d[8] | d[9] << 8);
  entry->product_id = static_cast<uint16_t>(d[10] | d[11] << 8);
  entry->max_packet_size = max_packet_size_of(bcd_usb);
  return true;
}

}  // namespace

std::vector<TreeEntry> kv_dev_get_usb_tree() {
  static const char* const fn = "kv_dev_get_usb_tree";
  std::vector<TreeEntry> tree;
  uint32_t error = 0;
  kp_device_list* list = kp_device_list_create(&USB_DRIVER_INTERFACE_GUID, &error);
  if (!list) {
    KV_ERROR(fn, "SetupDiGetClassDevs() failed - %s", error_text(error));
    return tree;
  }
  // An item that cannot be enumerated, or whose path cannot be read or does not fit a record, is passed
  // over; the index moves on until the list ends (and in any case after a bounded number of items).
  constexpr uint32_t kMaxItems = 1u << 16;
  for (uint32_t index = 0; index < kMaxItems; ++index) {
    kp_device_interface_data item{};
    item.cb_size = sizeof item;
    const uint32_t status = kp_device_list_interface(list, index, &item);
    if (status == KP_ERROR_NO_MORE_ITEMS) {
      KV_TRACE(fn, "no more items!");
      break;
    }
    if (status != KP_ERROR_SUCCESS) continue;
    TreeEntry entry{};
    if (kp_device_list_path(list, &item, entry.path, sizeof entry.path, nullptr) != KP_ERROR_SUCCESS) continue;
    entry.path[kPathChars - 1] = '\0';
    kp_device_file* file = nullptr;
    if (kp_device_open(entry.path, KP_SHARE_READ_WRITE, &file) != KP_ERROR_SUCCESS || !file) {
      KV_ERROR(fn, "%2d: CreateFile(%s) failed", 4, entry.path);
      continue;
    }
    const bool read = read_entry(file, fn, &entry);
    kp_device_close(file);
    if (!read) continue;
    KV_TRACE(fn, "d->max_packet_size:%d", entry.max_packet_size);
    tree.push_back(entry);
  }
  kp_device_list_destroy(list);
  return tree;
}

bool get_device_data(const char* path, TreeEntry* out) {
  static const char* const fn = "get_device_data";
  if (!path || strlen(path) >= sizeof out->path) return false;
  kp_device_file* file = nullptr;
  if (kp_device_open(path, KP_SHARE_READ_WRITE, &file) != KP_ERROR_SUCCESS || !file) {
    KV_ERROR(fn, "CreateFile(%s) failed", path);
    return false;
  }
  TreeEntry entry{};
  const bool read = read_entry(file, fn, &entry);
  kp_device_close(file);
  if (!read) return false;
  KV_TRACE(fn, "max_packet_size:%d", entry.max_packet_size);
  strcpy(entry.path, path);
  *out = entry;
  return true;
}

const char* error_text(uint32_t error) {
  switch (error) {
    case KP_ERROR_SUCCESS:
      return "The operation completed successfully.";
    case KP_ERROR_INVALID_FUNCTION:
      return "Incorrect function.";
    case KP_ERROR_FILE_NOT_FOUND:
      return "The system cannot find the file specified.";
    case KP_ERROR_INVALID_HANDLE:
      return "The handle is invalid.";
    case KP_ERROR_NOT_ENOUGH_MEMORY:
      return "Not enough memory resources are available to process this command.";
    case KP_ERROR_INVALID_DATA:
      return "The data is invalid.";
    case KP_ERROR_GEN_FAILURE:
      return "A device attached to the system is not functioning.";
    case KP_ERROR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used by another process.";
    case KP_ERROR_INVALID_PARAMETER:
      return "The parameter is incorrect.";
    case KP_ERROR_INSUFFICIENT_BUFFER:
      return "The data area passed to a system call is too small.";
    case KP_ERROR_NO_MORE_ITEMS:
      return "No more data is available.";
    case KP_ERROR_OPERATION_ABORTED:
      return "The I/O operation has been aborted because of either a thread exit or an application request.";
    case KP_ERROR_DEVICE_NOT_CONNECTED:
      return "The device is not connected.";
    case KP_ERROR_NOT_FOUND:
      return "Element not found.";
    default:
      return "Unknown error.";
  }
}

}  // namespace kov::libusb
