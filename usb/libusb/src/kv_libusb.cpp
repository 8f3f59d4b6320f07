// Contexts, the device list, descriptors and the small functions of the libusb-1.0 interface.
#include <stdlib.h>
#include <string.h>

#include <new>
#include <thread>

#include "kv_libusb_internal.h"

using namespace kov::libusb;

namespace kov::libusb {

namespace {

// The logger lives from the first libusb_init to the libusb_exit that brings the count back to 0;
// libusb_init and libusb_exit must not race each other, so the count and the client need no lock.
std::atomic<int> init_count{0};
std::atomic<KernelClient*> kernel_client{nullptr};

void count_down() {
  // fetch_sub answers the count before the subtraction, so 1 means this call brought it to 0. The
  // exchange leaves null behind, which lets the next libusb_init create a new client.
  if (init_count.fetch_sub(1) == 1) delete kernel_client.exchange(nullptr);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Synthesised device descriptor of a record.
libusb_device_descriptor synthesise_descriptor(uint16_t vendor_id, uint16_t product_id, int max_packet_size) {
  // Zero-initialised, so the class codes, bcdDevice and the three string indexes stay 0; index 0
  // means that there is no such string.
  libusb_device_descriptor d{};
  d.bLength = LIBUSB_DT_DEVICE_SIZE;
  d.bDescriptorType = LIBUSB_DT_DEVICE;
  // Any size other than 1024 or 512 falls through to 0x0110, while libusb_get_device_speed answers
  // unknown for a size that is not 64, 512 or 1024.
  d.bcdUSB = max_packet_size == 1024 ? 0x0300 : max_packet_size == 512 ? 0x0200 : 0x0110;
  d.bMaxPacketSize0 = 64;
  d.idVendor = vendor_id;
  d.idProduct = product_id;
  d.bNumConfigurations = 1;
  return d;
}

libusb_device* make_record(const TreeEntry& entry) {
  auto* dev = new (std::nothrow) libusb_device;
  if (!dev) return nullptr;
  dev->vendor_id = entry.vendor_id;
  dev->product_id = entry.product_id;
  // Copies the whole array rather than up to a terminator, so entry.path must be at least as
  // large. The terminator forced on the next line gives same_path a place to stop even if the
  // source had none.
  memcpy(dev->path, entry.path, sizeof dev->path);
  dev->path[kPathChars - 1] = '\0';
  dev->num_endpoints = kNumEndpoints;
  dev->max_packet_size = entry.max_packet_size;
  dev->descriptor = synthesise_descriptor(entry.vendor_id, entry.product_id, entry.max_packet_size);
  return dev;
}

// Caller holds the context's list mutex.
libusb_device* find_locked(libusb_context* ctx, const char* path) {
  // Records marked gone are passed over but stay linked, so a device plugged in again at the same
  // path gets a fresh record while pointers to the old one remain valid.
  for (libusb_device* dev = ctx->devices; dev; dev = dev->next)
    if (!dev->gone.load() && same_path(dev->path, path)) return dev;
  return nullptr;
}

// The synthesised configuration, in one block that libusb_free_config_descriptor releases.
struct ConfigBlock {
  libusb_config_descriptor config;  // first: its address is the block's
  libusb_interface interface;
  libusb_interface_descriptor altsetting;
  libusb_endpoint_descriptor endpoints[kNumEndpoints];
};
// Bit 7 marks an IN endpoint: 0x02 is the only OUT address here, and 0x82 is the IN side of the
// same endpoint number.
constexpr uint8_t kEndpointAddresses[kNumEndpoints] = {0x02, 0x82, 0x81, 0x83};

}  // namespace

// The acquire load pairs with the release store in libusb_init, so a thread that sees the pointer
// also sees the constructed client. The answer is null before the first init, after the last exit,
// or when the client could not be allocated.
KernelClient* client() { return kernel_client.load(std::memory_order_acquire); }

// Compares without regard to ASCII case. A shorter path differs at its terminator, so "ab" and
// "abc" are unequal, and the end test needs to look at one side only. Neither pointer may be null.
bool same_path(const char* a, const char* b) {
  for (;; ++a, ++b) {
    if (ascii_lower(*a) != ascii_lower(*b)) return false;
    if (!*a) return true;
  }
}

libusb_device* find_or_add_device(libusb_context* ctx, const TreeEntry& entry) {
  // Lookup and append share one lock; otherwise two threads listing at once could each add a
  // record for the same path.
  std::lock_guard<std::mutex> guard(ctx->list_mutex);
  if (libusb_device* dev = find_locked(ctx, entry.path)) return dev;
  libusb_device* dev = make_record(entry);
  if (!dev) return nullptr;
  if (ctx->last)
    ctx->last->next = dev;
  else
    ctx->devices = dev;
  // The tail pointer makes appending constant-time and keeps records in the order in which they
  // were first seen.
  ctx->last = dev;
  return dev;
}

// The record may be used after the lock is released, because records are freed only with their
// context in libusb_exit. Null means no present device has this path.
libusb_device* find_device(libusb_context* ctx, const char* path) {
  std::lock_guard<std::mutex> guard(ctx->list_mutex);
  return find_locked(ctx, path);
}

}  // namespace kov::libusb

// ---- Context ----

KV_LIBUSB_EXPORT int libusb_init(libusb_context** ctx) {
  if (!ctx) return LIBUSB_ERROR_INVALID_PARAM;
  // Only the call that raises the count from 0 creates the client. A failed allocation stores null
  // and initialisation still goes on, so users of client() must expect null.
  if (init_count.fetch_add(1) == 0 && !kernel_client.load()) {
    kernel_client.store(new (std::nothrow) kov::KernelClient("KV_LIBUSB"), std::memory_order_release);
  }
  auto* context = new (std::nothrow) libusb_context;
  if (!context) {
    // Takes back the count added above; if this was the first init, that also deletes the client
    // just created. The caller's pointer is left unwritten.
    count_down();
    return LIBUSB_ERROR_NO_MEM;
  }
  *ctx = context;
  KV_TRACE("libusb_init", "*** QMLIBUSB ***: libusb_init(context:0x%08llx)", ptr_word(context));
  return LIBUSB_SUCCESS;
}

KV_LIBUSB_EXPORT void libusb_exit(libusb_context* ctx) {
  if (!ctx) return;
  {
    KV_TRACE("libusb_exit", "libusb_exit ctx = %llx", ptr_word(ctx));
    // The registration goes first: its withdrawal waits for a hot-plug callback still running on the
    // monitor's thread, which reads the registration and the device list.
    withdraw_registration(ctx);
    if (kp_event* event = ctx->event.load()) {
      // Wakes the threads blocked on the event, then waits until the last of them has left the
      // count, since destroying the event earlier would pull it from under a waiter.
      kp_event_set(event);
      while (ctx->event_waiters.load() > 0) std::this_thread::yield();
      kp_event_destroy(event);
    }
    // Frees every record, including those marked gone. The next pointer is read before the delete,
    // and no list mutex is taken because no other call may overlap libusb_exit.
    for (libusb_device* dev = ctx->devices; dev;) {
      libusb_device* next = dev->next;
      delete dev;
      dev = next;
    }
    delete ctx;
  }
  // Stays last because it may delete the logger.
  count_down();
}

// ---- Device list and descriptors ----

KV_LIBUSB_EXPORT ssize_t libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
  KV_TRACE("libusb_get_device_list", "get device list!");
  if (!ctx || !list) return LIBUSB_ERROR_INVALID_PARAM;
  const std::vector<TreeEntry> tree = kv_dev_get_usb_tree();
  // One slot more than the tree has entries, zeroed, so the array ends in null even when a record
  // could not be made: with 3 entries and one failure, n is 2 and slots 2 and 3 are null. An empty
  // tree still gives an array for the caller to free.
  auto** array = static_cast<libusb_device**>(calloc(tree.size() + 1, sizeof(libusb_device*)));
  if (!array) {
    *list = nullptr;
    return LIBUSB_ERROR_NO_MEM;
  }
  ssize_t n = 0;
  // A device that is still present keeps its record, so repeated listings answer the same pointer
  // for it.
  for (const TreeEntry& entry : tree)
    if (libusb_device* dev = find_or_add_device(ctx, entry)) array[n++] = dev;
  *list = array;
  return n;
}

KV_LIBUSB_EXPORT void libusb_free_device_list(libusb_device** list, int unref_devices) {
  (void)unref_devices;  // the records stay with their context
  free(list);
}

KV_LIBUSB_EXPORT void libusb_unref_device(libusb_device* dev) { (void)dev; }

KV_LIBUSB_EXPORT int libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
  if (!dev || !desc) return LIBUSB_ERROR_INVALID_PARAM;
  *desc = dev->descriptor;
  return LIBUSB_SUCCESS;
}

KV_LIBUSB_EXPORT int libusb_get_config_descriptor(libusb_device* dev, uint8_t config_index,
                                                  libusb_config_descriptor** config) {
  (void)config_index;  // every index gives the one configuration
  if (!dev || !config) return LIBUSB_ERROR_INVALID_PARAM;
  // The pointers set below all lead into this one block, so a single free releases everything.
  // Zeroing supplies the fields not set here, among them bConfigurationValue 0 and the empty extra
  // data.
  auto* block = static_cast<ConfigBlock*>(calloc(1, sizeof(ConfigBlock)));
  if (!block) return LIBUSB_ERROR_NO_MEM;
  for (int i = 0; i < kNumEndpoints; ++i) {
    libusb_endpoint_descriptor& ep = block->endpoints[i];
    ep.bLength = LIBUSB_DT_ENDPOINT_SIZE;
    ep.bDescriptorType = LIBUSB_DT_ENDPOINT;
    ep.bEndpointAddress = kEndpointAddresses[i];
    ep.bmAttributes = LIBUSB_ENDPOINT_TRANSFER_TYPE_BULK;
    ep.wMaxPacketSize = 1024;
  }
  libusb_interface_descriptor& alt = block->altsetting;
  alt.bLength = LIBUSB_DT_INTERFACE_SIZE;
  alt.bDescriptorType = LIBUSB_DT_INTERFACE;
  alt.bNumEndpoints = kNumEndpoints;
  alt.endpoint = block->endpoints;
  block->interface.altsetting = &block->altsetting;
  block->interface.num_altsetting = 1;
  libusb_config_descriptor& c = block->config;
  c.bLength = LIBUSB_DT_CONFIG_SIZE;
  c.bDescriptorType = LIBUSB_DT_CONFIG;
  // Counts descriptor sizes as sent on the bus, not the C structures: 9 + 9 + 4 * 7 = 46 bytes.
  c.wTotalLength = LIBUSB_DT_CONFIG_SIZE + LIBUSB_DT_INTERFACE_SIZE + kNumEndpoints * LIBUSB_DT_ENDPOINT_SIZE;
  c.bNumInterfaces = 1;
  c.interface = &block->interface;
  *config = &block->config;
  return LIBUSB_SUCCESS;
}

KV_LIBUSB_EXPORT int libusb_get_config_descriptor_by_value(libusb_device* dev, uint8_t bConfigurationValue,
                                                           libusb_config_descriptor** config) {
  // With bad arguments nothing is written; after this check the caller's pointer is null on every
  // failure, whether the value is unknown or memory runs out.
  if (!dev || !config) return LIBUSB_ERROR_INVALID_PARAM;
  *config = nullptr;
  // The one configuration carries the value 0.
  if (bConfigurationValue != 0) return LIBUSB_ERROR_NOT_FOUND;
  return libusb_get_config_descriptor(dev, 0, config);
}

KV_LIBUSB_EXPORT void libusb_free_config_descriptor(libusb_config_descriptor* config) {
  free(config);  // the whole block (the configuration is its first member)
}

KV_LIBUSB_EXPORT int libusb_get_device_speed(libusb_device* dev) {
  if (!dev) return LIBUSB_ERROR_INVALID_PARAM;
  // These sizes must stay in step with the bcdUSB choice in synthesise_descriptor, or speed and
  // descriptor would disagree.
  switch (dev->max_packet_size) {
    case 64:
      return LIBUSB_SPEED_FULL;
    case 512:
      return LIBUSB_SPEED_HIGH;
    case 1024:
      return LIBUSB_SPEED_SUPER;
    default:
      return LIBUSB_SPEED_UNKNOWN;
  }
}

KV_LIBUSB_EXPORT int libusb_has_capability(uint32_t capability) {
  return capability == LIBUSB_CAP_HAS_CAPABILITY || capability == LIBUSB_CAP_HAS_HOTPLUG ? 1 : 0;
}

KV_LIBUSB_EXPORT int libusb_event_handler_active(libusb_context* ctx) {
  (void)ctx;
  return 1;
}

KV_LIBUSB_EXPORT libusb_device_handle* libusb_open_device_with_vid_pid(libusb_context* ctx, uint16_t vendor_id,
                                                                       uint16_t product_id) {
  (void)ctx;
  (void)vendor_id;
  (void)product_id;
  return nullptr;  // list the devices and libusb_open the one wanted
}

KV_LIBUSB_EXPORT int libusb_claim_interface(libusb_device_handle* dev_handle, int interface_number) {
  (void)interface_number;
  return dev_handle ? LIBUSB_SUCCESS : LIBUSB_ERROR_INVALID_PARAM;  // the open is exclusive already
}

KV_LIBUSB_EXPORT int libusb_release_interface(libusb_device_handle* dev_handle, int interface_number) {
  (void)interface_number;
  // No claim is recorded anywhere, so a release without an earlier claim succeeds too, and only a
  // null handle is refused.
  return dev_handle ? LIBUSB_SUCCESS : LIBUSB_ERROR_INVALID_PARAM;
}
