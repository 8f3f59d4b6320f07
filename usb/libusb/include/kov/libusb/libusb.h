/*
 * libzuzuzuri_kov_libusb.so: the libusb-1.0 programming interface over the cameras' USB kernel driver.
 *
 * A program written for libusb-1.0 includes this header as <libusb.h> (its folder is what
 * `pkg-config --cflags libusb-1.0` answers with the kit's pkg-config folder first on PKG_CONFIG_PATH)
 * and links libzuzuzuri_kov_libusb.so instead of libusb-1.0.so. Names, argument lists, codes and the
 * public structures are libusb-1.0's, with libusb-1.0's layouts for Linux x86-64 (checked below). Only
 * the functions declared here exist; all have plain C linkage.
 *
 * Where this library differs from libusb-1.0:
 *   - There is no default context: a null context is refused (libusb_init and libusb_get_device_list
 *     answer LIBUSB_ERROR_INVALID_PARAM, libusb_hotplug_register_callback LIBUSB_ERROR_OTHER).
 *   - Device records are not reference-counted: libusb_unref_device does nothing and a listed device
 *     lives until libusb_exit of its context, also after it was pulled out (it then fails opens with
 *     LIBUSB_ERROR_NO_DEVICE). A device that is open somewhere without sharing (by libusb_open, or by the
 *     kit's USB driver module) is missing from the list.
 *   - Descriptors are synthesised: bcdUSB 0x0300, 0x0200 or 0x0110 from the device's own bcdUSB,
 *     bMaxPacketSize0 64, no strings, one configuration (bConfigurationValue 0) with one interface and
 *     the four bulk endpoints 0x02, 0x82, 0x81, 0x83 (wMaxPacketSize 1,024).
 *   - Asynchronous transfers are bulk transfers on those four endpoints only; control transfers are
 *     synchronous only. The transfer's timeout and libusb_control_transfer's timeout are not used: a
 *     control transfer is given up after 5 s (LIBUSB_ERROR_TIMEOUT). libusb_alloc_transfer takes a
 *     payload capacity in bytes (0 is fine: a submit grows the transfer to its length). libusb_bulk_transfer
 *     runs over the asynchronous path and honours its timeout (0: no limit).
 *   - Transfer callbacks run on the library's own threads (per open device, one wait thread and one
 *     callback thread for each endpoint; the callbacks of one endpoint run one at a time, in submission
 *     order), never inside libusb_handle_events.
 *   - Hot-plug: one registration per context, for one vendor and product id (LIBUSB_HOTPLUG_MATCH_ANY
 *     matches nothing); events and flags are not consulted (arrivals and removals are both reported),
 *     LIBUSB_HOTPLUG_ENUMERATE is not honoured and the callback's return value is ignored. Callbacks run
 *     on the hot-plug monitor's thread. libusb_handle_events only blocks until the context's registration
 *     is withdrawn. The monitor has one subscriber per vendor and product id in the whole process:
 *     registering the VQ cameras' pair takes their hot-plug reports away from the VQ camera module.
 *   - libusb_get_device_speed answers LIBUSB_SPEED_FULL, _HIGH or _SUPER from the device's bcdUSB;
 *     libusb_has_capability knows LIBUSB_CAP_HAS_CAPABILITY and LIBUSB_CAP_HAS_HOTPLUG;
 *     libusb_claim_interface and libusb_release_interface do nothing (the open is exclusive already);
 *     libusb_event_handler_active answers 1.
 *
 * Threads: libusb_init and libusb_exit must not overlap each other or any other call on that context.
 * The other functions may be called from any thread. A transfer's fields belong to the library from
 * libusb_submit_transfer until its callback is called. A transfer callback must not call libusb_close
 * of its own handle, nor libusb_bulk_transfer on its own endpoint; a hot-plug callback must not
 * register or withdraw on its own context, nor withdraw the last registration of the process.
 * Owns: a context owns its device records (until libusb_exit); the caller owns the list array
 * (libusb_free_device_list), configuration descriptors (libusb_free_config_descriptor), handles
 * (libusb_close, before libusb_exit) and transfers (libusb_free_transfer, never while in flight).
 */
#ifndef KOV_LIBUSB_LIBUSB_H
#define KOV_LIBUSB_LIBUSB_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LIBUSB_CALL
#define LIBUSB_KOV_API __attribute__((visibility("default")))

/* ---- Codes ---------------------------------------------------------------------------------------- */
enum libusb_error {
  LIBUSB_SUCCESS = 0,
  LIBUSB_ERROR_IO = -1,
  LIBUSB_ERROR_INVALID_PARAM = -2,
  LIBUSB_ERROR_ACCESS = -3,
  LIBUSB_ERROR_NO_DEVICE = -4,
  LIBUSB_ERROR_NOT_FOUND = -5,
  LIBUSB_ERROR_BUSY = -6,
  LIBUSB_ERROR_TIMEOUT = -7,
  LIBUSB_ERROR_OVERFLOW = -8,
  LIBUSB_ERROR_PIPE = -9,
  LIBUSB_ERROR_INTERRUPTED = -10,
  LIBUSB_ERROR_NO_MEM = -11,
  LIBUSB_ERROR_NOT_SUPPORTED = -12,
  LIBUSB_ERROR_OTHER = -99
};

enum libusb_speed {
  LIBUSB_SPEED_UNKNOWN = 0,
  LIBUSB_SPEED_LOW = 1,
  LIBUSB_SPEED_FULL = 2,
  LIBUSB_SPEED_HIGH = 3,
  LIBUSB_SPEED_SUPER = 4,
  LIBUSB_SPEED_SUPER_PLUS = 5
};

enum libusb_transfer_status {
  LIBUSB_TRANSFER_COMPLETED = 0,
  LIBUSB_TRANSFER_ERROR = 1,
  LIBUSB_TRANSFER_TIMED_OUT = 2,
  LIBUSB_TRANSFER_CANCELLED = 3,
  LIBUSB_TRANSFER_STALL = 4,
  LIBUSB_TRANSFER_NO_DEVICE = 5,
  LIBUSB_TRANSFER_OVERFLOW = 6
};

enum libusb_transfer_type {
  LIBUSB_TRANSFER_TYPE_CONTROL = 0,
  LIBUSB_TRANSFER_TYPE_ISOCHRONOUS = 1,
  LIBUSB_TRANSFER_TYPE_BULK = 2,
  LIBUSB_TRANSFER_TYPE_INTERRUPT = 3,
  LIBUSB_TRANSFER_TYPE_BULK_STREAM = 4
};

enum libusb_transfer_flags {
  LIBUSB_TRANSFER_SHORT_NOT_OK = 1U << 0,
  LIBUSB_TRANSFER_FREE_BUFFER = 1U << 1,
  LIBUSB_TRANSFER_FREE_TRANSFER = 1U << 2,
  LIBUSB_TRANSFER_ADD_ZERO_PACKET = 1U << 3
};

enum libusb_descriptor_type {
  LIBUSB_DT_DEVICE = 0x01,
  LIBUSB_DT_CONFIG = 0x02,
  LIBUSB_DT_STRING = 0x03,
  LIBUSB_DT_INTERFACE = 0x04,
  LIBUSB_DT_ENDPOINT = 0x05,
  LIBUSB_DT_BOS = 0x0f,
  LIBUSB_DT_DEVICE_CAPABILITY = 0x10,
  LIBUSB_DT_HID = 0x21,
  LIBUSB_DT_REPORT = 0x22,
  LIBUSB_DT_PHYSICAL = 0x23,
  LIBUSB_DT_HUB = 0x29,
  LIBUSB_DT_SUPERSPEED_HUB = 0x2a,
  LIBUSB_DT_SS_ENDPOINT_COMPANION = 0x30
};

#define LIBUSB_DT_DEVICE_SIZE 18
#define LIBUSB_DT_CONFIG_SIZE 9
#define LIBUSB_DT_INTERFACE_SIZE 9
#define LIBUSB_DT_ENDPOINT_SIZE 7

enum libusb_class_code {
  LIBUSB_CLASS_PER_INTERFACE = 0x00,
  LIBUSB_CLASS_VENDOR_SPEC = 0xff
};

#define LIBUSB_ENDPOINT_ADDRESS_MASK 0x0f
#define LIBUSB_ENDPOINT_DIR_MASK 0x80
#define LIBUSB_TRANSFER_TYPE_MASK 0x03

enum libusb_endpoint_direction {
  LIBUSB_ENDPOINT_OUT = 0x00,
  LIBUSB_ENDPOINT_IN = 0x80
};

enum libusb_endpoint_transfer_type {
  LIBUSB_ENDPOINT_TRANSFER_TYPE_CONTROL = 0x0,
  LIBUSB_ENDPOINT_TRANSFER_TYPE_ISOCHRONOUS = 0x1,
  LIBUSB_ENDPOINT_TRANSFER_TYPE_BULK = 0x2,
  LIBUSB_ENDPOINT_TRANSFER_TYPE_INTERRUPT = 0x3
};

enum libusb_request_type {
  LIBUSB_REQUEST_TYPE_STANDARD = (0x00 << 5),
  LIBUSB_REQUEST_TYPE_CLASS = (0x01 << 5),
  LIBUSB_REQUEST_TYPE_VENDOR = (0x02 << 5),
  LIBUSB_REQUEST_TYPE_RESERVED = (0x03 << 5)
};

enum libusb_request_recipient {
  LIBUSB_RECIPIENT_DEVICE = 0x00,
  LIBUSB_RECIPIENT_INTERFACE = 0x01,
  LIBUSB_RECIPIENT_ENDPOINT = 0x02,
  LIBUSB_RECIPIENT_OTHER = 0x03
};

enum libusb_standard_request {
  LIBUSB_REQUEST_GET_STATUS = 0x00,
  LIBUSB_REQUEST_CLEAR_FEATURE = 0x01,
  LIBUSB_REQUEST_SET_FEATURE = 0x03,
  LIBUSB_REQUEST_SET_ADDRESS = 0x05,
  LIBUSB_REQUEST_GET_DESCRIPTOR = 0x06,
  LIBUSB_REQUEST_SET_DESCRIPTOR = 0x07,
  LIBUSB_REQUEST_GET_CONFIGURATION = 0x08,
  LIBUSB_REQUEST_SET_CONFIGURATION = 0x09,
  LIBUSB_REQUEST_GET_INTERFACE = 0x0a,
  LIBUSB_REQUEST_SET_INTERFACE = 0x0b,
  LIBUSB_REQUEST_SYNCH_FRAME = 0x0c,
  LIBUSB_REQUEST_SET_SEL = 0x30,
  LIBUSB_SET_ISOCH_DELAY = 0x31
};

enum libusb_capability {
  LIBUSB_CAP_HAS_CAPABILITY = 0x0000,
  LIBUSB_CAP_HAS_HOTPLUG = 0x0001,
  LIBUSB_CAP_HAS_HID_ACCESS = 0x0100,
  LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER = 0x0101
};

typedef enum {
  LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED = (1 << 0),
  LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT = (1 << 1)
} libusb_hotplug_event;

typedef enum {
  LIBUSB_HOTPLUG_ENUMERATE = (1 << 0)
} libusb_hotplug_flag;

#define LIBUSB_HOTPLUG_NO_FLAGS 0
#define LIBUSB_HOTPLUG_MATCH_ANY -1

/* ---- Structures ----------------------------------------------------------------------------------- */
typedef struct libusb_context libusb_context;
typedef struct libusb_device libusb_device;
typedef struct libusb_device_handle libusb_device_handle;

struct libusb_device_descriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint16_t bcdUSB;
  uint8_t bDeviceClass;
  uint8_t bDeviceSubClass;
  uint8_t bDeviceProtocol;
  uint8_t bMaxPacketSize0;
  uint16_t idVendor;
  uint16_t idProduct;
  uint16_t bcdDevice;
  uint8_t iManufacturer;
  uint8_t iProduct;
  uint8_t iSerialNumber;
  uint8_t bNumConfigurations;
};

struct libusb_endpoint_descriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bEndpointAddress;
  uint8_t bmAttributes;
  uint16_t wMaxPacketSize;
  uint8_t bInterval;
  uint8_t bRefresh;
  uint8_t bSynchAddress;
  const unsigned char* extra;
  int extra_length;
};

struct libusb_interface_descriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bInterfaceNumber;
  uint8_t bAlternateSetting;
  uint8_t bNumEndpoints;
  uint8_t bInterfaceClass;
  uint8_t bInterfaceSubClass;
  uint8_t bInterfaceProtocol;
  uint8_t iInterface;
  const struct libusb_endpoint_descriptor* endpoint;
  const unsigned char* extra;
  int extra_length;
};

struct libusb_interface {
  const struct libusb_interface_descriptor* altsetting;
  int num_altsetting;
};

struct libusb_config_descriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint16_t wTotalLength;
  uint8_t bNumInterfaces;
  uint8_t bConfigurationValue;
  uint8_t iConfiguration;
  uint8_t bmAttributes;
  uint8_t MaxPower;
  const struct libusb_interface* interface;
  const unsigned char* extra;
  int extra_length;
};

struct libusb_iso_packet_descriptor {
  unsigned int length;
  unsigned int actual_length;
  enum libusb_transfer_status status;
};

struct libusb_transfer;
typedef void(LIBUSB_CALL* libusb_transfer_cb_fn)(struct libusb_transfer* transfer);

struct libusb_transfer {
  libusb_device_handle* dev_handle;
  uint8_t flags;
  unsigned char endpoint;
  unsigned char type;
  unsigned int timeout;
  enum libusb_transfer_status status;
  int length;
  int actual_length;
  libusb_transfer_cb_fn callback;
  void* user_data;
  unsigned char* buffer;
  int num_iso_packets;
  struct libusb_iso_packet_descriptor iso_packet_desc[];
};

typedef int libusb_hotplug_callback_handle;
typedef int(LIBUSB_CALL* libusb_hotplug_callback_fn)(libusb_context* ctx, libusb_device* device,
                                                      libusb_hotplug_event event, void* user_data);

/* The layouts a program compiled against libusb-1.0's own header relies on (Linux x86-64). */
#if defined(__x86_64__)
#ifdef __cplusplus
#define KOV_LIBUSB_LAYOUT(cond, text) static_assert(cond, text)
#else
#define KOV_LIBUSB_LAYOUT(cond, text) _Static_assert(cond, text)
#endif
KOV_LIBUSB_LAYOUT(sizeof(struct libusb_device_descriptor) == 18, "device descriptor: 18 bytes");
KOV_LIBUSB_LAYOUT(offsetof(struct libusb_device_descriptor, idVendor) == 8, "idVendor at 8");
KOV_LIBUSB_LAYOUT(offsetof(struct libusb_device_descriptor, bNumConfigurations) == 17, "bNumConfigurations at 17");
KOV_LIBUSB_LAYOUT(sizeof(struct libusb_endpoint_descriptor) == 32, "endpoint descriptor: 32 bytes");
KOV_LIBUSB_LAYOUT(offsetof(struct libusb_endpoint_descriptor, wMaxPacketSize) == 4, "wMaxPacketSize at 4");
KOV_LIBUSB_LAYOUT(offsetof(struct libusb_endpoint_descriptor, extra) == 16, "endpoint extra at 16");
KOV_LIBUSB_LAYOUT(offsetof(struct libusb_endpoint_descriptor, extra_length) == 24, "endpoint extra_length at 24");
KOV_LIBUSB_LAYOUT(sizeof(struct libusb_interface_descriptor) == 40, "interface descriptor: 40 bytes");
KOV_LIBUSB_LAYOUT(offsetof(struct libusb_interface_descriptor, endpoint) == 16, "endpoint array at 16");
KOV_LIBUSB_LAYOUT(offsetof(struct libusb_interface_descriptor, extra_length) == 32, "interface extra_length at 32");
KOV_LIBUSB_LAYOUT(sizeof(struct libusb_interface) == 16, "interface: 16 bytes");
KOV_LIBUSB_LAYOUT(offsetof(struct libusb_interface, num_altsetting) == 8, "num_altsetting at 8");
KOV_LIBUSB_LAYOUT(sizeof(struct libusb_config_descriptor) == 40, "configuration descriptor: 40 bytes");
KOV_LIBUSB_LAYOUT(offsetof(struct libusb_config_descriptor, MaxPower) == 8, "MaxPower at 8");
KOV_LIBUSB_LAYOUT(offsetof(struct libusb_config_descriptor, interface) == 16, "interface array at 16");
KOV_LIBUSB_LAYOUT(offsetof(struct libusb_config_descriptor, extra_length) == 32, "config extra_length at 32");
KOV_LIBUSB_LAYOUT(sizeof(struct libusb_iso_packet_descriptor) == 12, "iso packet descriptor: 12 bytes");
KOV_LIBUSB_LAYOUT(offsetof(struct libusb_transfer, flags) == 8, "flags at 8");
KOV_LIBUSB_LAYOUT(offsetof(struct libusb_transfer, timeout) == 12, "timeout at 12");
KOV_LIBUSB_LAYOUT(offsetof(struct libusb_transfer, status) == 16, "status at 16");
KOV_LIBUSB_LAYOUT(offsetof(struct libusb_transfer, length) == 20, "length at 20");
KOV_LIBUSB_LAYOUT(offsetof(struct libusb_transfer, actual_length) == 24, "actual_length at 24");
KOV_LIBUSB_LAYOUT(offsetof(struct libusb_transfer, callback) == 32, "callback at 32");
KOV_LIBUSB_LAYOUT(offsetof(struct libusb_transfer, user_data) == 40, "user_data at 40");
KOV_LIBUSB_LAYOUT(offsetof(struct libusb_transfer, buffer) == 48, "buffer at 48");
KOV_LIBUSB_LAYOUT(offsetof(struct libusb_transfer, num_iso_packets) == 56, "num_iso_packets at 56");
KOV_LIBUSB_LAYOUT(offsetof(struct libusb_transfer, iso_packet_desc) == 60, "iso_packet_desc at 60");
KOV_LIBUSB_LAYOUT(sizeof(struct libusb_transfer) == 64, "transfer: 64 bytes");
#undef KOV_LIBUSB_LAYOUT
#endif

/* ---- Context, device list and descriptors ---------------------------------------------------------- */
LIBUSB_KOV_API int LIBUSB_CALL libusb_init(libusb_context** ctx);
LIBUSB_KOV_API void LIBUSB_CALL libusb_exit(libusb_context* ctx);
LIBUSB_KOV_API ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* ctx, libusb_device*** list);
LIBUSB_KOV_API void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices);
LIBUSB_KOV_API void LIBUSB_CALL libusb_unref_device(libusb_device* dev);
LIBUSB_KOV_API int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev,
                                                            struct libusb_device_descriptor* desc);
LIBUSB_KOV_API int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* dev, uint8_t config_index,
                                                            struct libusb_config_descriptor** config);
LIBUSB_KOV_API int LIBUSB_CALL libusb_get_config_descriptor_by_value(libusb_device* dev,
                                                                     uint8_t bConfigurationValue,
                                                                     struct libusb_config_descriptor** config);
LIBUSB_KOV_API void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* config);
LIBUSB_KOV_API int LIBUSB_CALL libusb_get_device_speed(libusb_device* dev);
LIBUSB_KOV_API libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* dev_handle);
LIBUSB_KOV_API int LIBUSB_CALL libusb_has_capability(uint32_t capability);
LIBUSB_KOV_API int LIBUSB_CALL libusb_event_handler_active(libusb_context* ctx);

/* ---- Device handles and transfers ------------------------------------------------------------------ */
LIBUSB_KOV_API int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** dev_handle);
LIBUSB_KOV_API void LIBUSB_CALL libusb_close(libusb_device_handle* dev_handle);
LIBUSB_KOV_API libusb_device_handle* LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context* ctx,
                                                                                uint16_t vendor_id,
                                                                                uint16_t product_id);
LIBUSB_KOV_API int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* dev_handle, int interface_number);
LIBUSB_KOV_API int LIBUSB_CALL libusb_release_interface(libusb_device_handle* dev_handle, int interface_number);
LIBUSB_KOV_API struct libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int iso_packets);
LIBUSB_KOV_API int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer* transfer);
LIBUSB_KOV_API int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer* transfer);
LIBUSB_KOV_API void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer* transfer);
LIBUSB_KOV_API int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* dev_handle, uint8_t request_type,
                                                       uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                                       unsigned char* data, uint16_t wLength, unsigned int timeout);
LIBUSB_KOV_API int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* dev_handle, unsigned char endpoint,
                                                    unsigned char* data, int length, int* actual_length,
                                                    unsigned int timeout);

/* ---- Hot-plug and events --------------------------------------------------------------------------- */
LIBUSB_KOV_API int LIBUSB_CALL libusb_hotplug_register_callback(libusb_context* ctx, int events, int flags,
                                                                int vendor_id, int product_id, int dev_class,
                                                                libusb_hotplug_callback_fn cb_fn, void* user_data,
                                                                libusb_hotplug_callback_handle* callback_handle);
LIBUSB_KOV_API void LIBUSB_CALL libusb_hotplug_deregister_callback(libusb_context* ctx,
                                                                   libusb_hotplug_callback_handle callback_handle);
LIBUSB_KOV_API int LIBUSB_CALL libusb_handle_events(libusb_context* ctx);

/* ---- Inline helpers (over the functions above) ----------------------------------------------------- */
static inline uint16_t libusb_cpu_to_le16(const uint16_t x) {
  union {
    uint8_t b8[2];
    uint16_t b16;
  } u;
  u.b8[1] = (uint8_t)(x >> 8);
  u.b8[0] = (uint8_t)(x & 0xff);
  return u.b16;
}
#define libusb_le16_to_cpu libusb_cpu_to_le16

static inline void libusb_fill_bulk_transfer(struct libusb_transfer* transfer, libusb_device_handle* dev_handle,
                                             unsigned char endpoint, unsigned char* buffer, int length,
                                             libusb_transfer_cb_fn callback, void* user_data,
                                             unsigned int timeout) {
  transfer->dev_handle = dev_handle;
  transfer->endpoint = endpoint;
  transfer->type = LIBUSB_TRANSFER_TYPE_BULK;
  transfer->timeout = timeout;
  transfer->buffer = buffer;
  transfer->length = length;
  transfer->user_data = user_data;
  transfer->callback = callback;
}

static inline void libusb_fill_interrupt_transfer(struct libusb_transfer* transfer, libusb_device_handle* dev_handle,
                                                  unsigned char endpoint, unsigned char* buffer, int length,
                                                  libusb_transfer_cb_fn callback, void* user_data,
                                                  unsigned int timeout) {
  transfer->dev_handle = dev_handle;
  transfer->endpoint = endpoint;
  transfer->type = LIBUSB_TRANSFER_TYPE_INTERRUPT;
  transfer->timeout = timeout;
  transfer->buffer = buffer;
  transfer->length = length;
  transfer->user_data = user_data;
  transfer->callback = callback;
}

static inline int libusb_get_descriptor(libusb_device_handle* dev_handle, uint8_t desc_type, uint8_t desc_index,
                                        unsigned char* data, int length) {
  return libusb_control_transfer(dev_handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                 (uint16_t)((desc_type << 8) | desc_index), 0, data, (uint16_t)length, 1000);
}

#ifdef __cplusplus
}
#endif

#endif /* KOV_LIBUSB_LIBUSB_H */
