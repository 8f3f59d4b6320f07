// Records of the libusb-style library: library state, contexts, device records, handles, transfers.
#pragma once

// libusb-1.0's own header (Debian's libusb-1.0-0-dev): the prototypes, structures and codes the exports
// are defined with.
#include <libusb.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "kov/kernel_client.h"
#include "kov/platform.h"
#include "kov/platform_device.h"

// Marks the definition of an export. With C linkage, a definition whose arguments or result differ from
// the header's prototype conflicts with it and does not compile.
#define KV_LIBUSB_EXPORT extern "C" __attribute__((visibility("default")))

namespace kov::libusb {

constexpr int kPathChars = 256;  // 255 characters and the terminating zero
constexpr int kNumEndpoints = 4;

// The library's logger: the KernelClient of the first libusb_init, until the libusb_exit that brings
// the init count back to 0. Null outside that time: the log macros then write nothing.
KernelClient* client();

inline unsigned long long ptr_word(const void* p) {
  return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p));
}

// ASCII case-insensitive equality of two device paths.
bool same_path(const char* a, const char* b);

// ---- kv_platform: devices of the cameras' driver class ----

// One enumerated device, as read from its own descriptor.
struct TreeEntry {
  uint16_t vendor_id;
  uint16_t product_id;
  int max_packet_size;  // 64, 512 or 1,024 from the descriptor's bcdUSB
  char path[kPathChars];
};

// Every present device of the class that can be opened with sharing and answers its descriptor.
std::vector<TreeEntry> kv_dev_get_usb_tree();
// The same for one device path (a hot-plug arrival); false when it cannot be read.
bool get_device_data(const char* path, TreeEntry* out);
// The system's message text for an error code.
const char* error_text(uint32_t error);

}  // namespace kov::libusb

// A device record of a context (what a libusb_device pointer points to).
struct libusb_device {
  uint16_t vendor_id;
  uint16_t product_id;
  char path[kov::libusb::kPathChars];
  int num_endpoints;
  int max_packet_size;
  libusb_device_descriptor descriptor;
  std::atomic<bool> gone{false};  // removed (hot-plug): kept until libusb_exit, opens fail
  libusb_device* next = nullptr;
};

namespace kov::libusb {
struct HotplugRegistration;
}

struct libusb_context {
  // Hot-plug: a manual-reset event made at the first registration, reset by each registration and set
  // by its withdrawal; libusb_handle_events waits on it.
  std::atomic<kp_event*> event{nullptr};
  std::atomic<int> event_waiters{0};
  // The device records, guarded by list_mutex (the hot-plug callback adds and marks records on the
  // monitor's thread).
  std::mutex list_mutex;
  libusb_device* devices = nullptr;
  libusb_device* last = nullptr;
  // Registration and withdrawal serialise on registration_mutex; the hot-plug callback reads the
  // registration without it (a withdrawal waits for a running callback before it releases it).
  std::mutex registration_mutex;
  std::atomic<kov::libusb::HotplugRegistration*> registration{nullptr};
};

namespace kov::libusb {

// Looks for the record of this path (ASCII case ignored; removed records never match) or appends a new
// one made from the entry. Null when memory runs out. Takes the context's list mutex.
libusb_device* find_or_add_device(libusb_context* ctx, const TreeEntry& entry);
// The live record of this path, or null. Takes the context's list mutex.
libusb_device* find_device(libusb_context* ctx, const char* path);

// Withdraws the context's hot-plug registration, if it has one (and, when only is given, if it carries
// that handle), and wakes libusb_handle_events.
void withdraw_registration(libusb_context* ctx, const libusb_hotplug_callback_handle* only = nullptr);

}  // namespace kov::libusb

#define KV_TRACE(function, ...)                                                           \
  do {                                                                                    \
    if (::kov::KernelClient* kv_client_ = ::kov::libusb::client())                        \
      kv_client_->log_trace(__FILE__, __LINE__, function, __VA_ARGS__);                   \
  } while (0)
#define KV_ERROR(function, ...)                                                           \
  do {                                                                                    \
    if (::kov::KernelClient* kv_client_ = ::kov::libusb::client())                        \
      kv_client_->log_error(__FILE__, __LINE__, function, __VA_ARGS__);                   \
  } while (0)
