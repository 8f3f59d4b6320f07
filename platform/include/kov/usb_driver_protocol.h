// The cameras' USB kernel-mode driver protocol: its device interface class, the three I/O control
// requests, the answers of the speed request and the 38-byte transfer header that starts every control
// and data transfer block. Defined once for the kit's USB code and for the device hosts that stand in
// for the driver; kov/platform_device.h includes it together with the device files that carry it.
//
// Threads/Owns: constants and layouts only; nothing here is state.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kov/platform.h"

// Device interface class of the cameras' driver; device paths look like
//   \\?\USB#VID_vvvv&PID_pppp#<serial>#{AE18AA60-7F6A-11D4-97DD-00010229B959}
#define USB_DRIVER_INTERFACE_GUID_INIT \
  { 0xAE18AA60u, 0x7F6Au, 0x11D4u, { 0x97, 0xDD, 0x00, 0x01, 0x02, 0x29, 0xB9, 0x59 } }
#define USB_DRIVER_INTERFACE_GUID_TEXT "{AE18AA60-7F6A-11D4-97DD-00010229B959}"
#ifdef __cplusplus
inline constexpr kp_guid USB_DRIVER_INTERFACE_GUID = USB_DRIVER_INTERFACE_GUID_INIT;
#else
static const kp_guid USB_DRIVER_INTERFACE_GUID __attribute__((unused)) = USB_DRIVER_INTERFACE_GUID_INIT;
#endif

// The three requests. Control and data transfers take one block, header then data, as in and out.
#define USB_IOCTL_CONTROL_TRANSFER 0x220020u  // header + data, endpoint 0 (setup from the header)
#define USB_IOCTL_DATA_TRANSFER 0x220024u     // header + payload, bulk transfer on the header's endpoint
#define USB_IOCTL_GET_SPEED 0x22004Cu         // one zeroed 32-bit word in; the speed word out

// Answers of USB_IOCTL_GET_SPEED; other values mean no speed class.
enum { USB_SPEED_FULL = 1, USB_SPEED_HIGH = 2, USB_SPEED_SUPER = 4 };

// Transfer header: 38 bytes, little-endian, packed, always followed by the data. Access the fields as
// members, never through pointers or references to them (they are unaligned; note that std::min and
// std::max take references: copy the field first).
#pragma pack(push, 1)
typedef struct UsbTransferHeader {
  uint8_t request_type;        // control: bmRequestType
  uint8_t request;             // control: bRequest
  uint16_t value;              // control: wValue
  uint16_t index;              // control: wIndex
  uint16_t length;             // control: data length
  uint32_t timeout;            // callers: 1 vendor/control, 5 descriptor reads, 0 data transfers
  uint8_t reserved;            // 0
  uint8_t endpoint_address;    // control: 0; data: endpoint number, bit 7 set for IN
  uint32_t status;             // written by the driver: 0 on success
  uint32_t usb_status;         // written by the driver: 0 on success
  uint32_t iso_packet_offset;  // 0
  uint32_t iso_packet_length;  // 0
  uint32_t buffer_offset;      // 38: where the data start in the block
  uint32_t buffer_length;      // number of data bytes
} UsbTransferHeader;
#pragma pack(pop)

#define USB_TRANSFER_HEADER_SIZE 38u
KP_STATIC_ASSERT(sizeof(UsbTransferHeader) == 38, "UsbTransferHeader is 38 bytes");
KP_STATIC_ASSERT(offsetof(UsbTransferHeader, request) == 1, "request at 1");
KP_STATIC_ASSERT(offsetof(UsbTransferHeader, value) == 2, "value at 2");
KP_STATIC_ASSERT(offsetof(UsbTransferHeader, index) == 4, "index at 4");
KP_STATIC_ASSERT(offsetof(UsbTransferHeader, length) == 6, "length at 6");
KP_STATIC_ASSERT(offsetof(UsbTransferHeader, timeout) == 8, "timeout at 8");
KP_STATIC_ASSERT(offsetof(UsbTransferHeader, reserved) == 12, "reserved at 12");
KP_STATIC_ASSERT(offsetof(UsbTransferHeader, endpoint_address) == 13, "endpoint at 13");
KP_STATIC_ASSERT(offsetof(UsbTransferHeader, status) == 14, "status at 14");
KP_STATIC_ASSERT(offsetof(UsbTransferHeader, usb_status) == 18, "usb status at 18");
KP_STATIC_ASSERT(offsetof(UsbTransferHeader, iso_packet_offset) == 22, "iso offset at 22");
KP_STATIC_ASSERT(offsetof(UsbTransferHeader, iso_packet_length) == 26, "iso length at 26");
KP_STATIC_ASSERT(offsetof(UsbTransferHeader, buffer_offset) == 30, "buffer offset at 30");
KP_STATIC_ASSERT(offsetof(UsbTransferHeader, buffer_length) == 34, "buffer length at 34");
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__)
KP_STATIC_ASSERT(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the header is little-endian");
#endif

// Byte counts the driver reports: control and data transfers 38 + the data bytes moved; the speed
// request 4. The standard device descriptor is 18 bytes (bcdUSB at 2, idVendor at 8, idProduct at 10).
#define USB_DEVICE_DESCRIPTOR_SIZE 18u

