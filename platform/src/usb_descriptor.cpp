// The device-descriptor read of the cameras' USB driver, shared by every caller that lists the devices.
#include <string.h>

#include "kov/platform_device.h"

uint32_t kp_usb_read_device_descriptor(kp_device_file* file, uint32_t wait_ms, uint8_t* out) {
  if (!out) return KP_ERROR_INVALID_PARAMETER;
  struct {
    UsbTransferHeader header;
    uint8_t data[USB_DEVICE_DESCRIPTOR_SIZE];
  } block{};
  static_assert(sizeof block == USB_TRANSFER_HEADER_SIZE + USB_DEVICE_DESCRIPTOR_SIZE, "packed block");
  block.header.request_type = 0x80;  // device to host, standard, device
  block.header.request = 6;          // GET_DESCRIPTOR
  block.header.value = 0x0100;       // the device descriptor, index 0
  block.header.index = 0;
  block.header.length = USB_DEVICE_DESCRIPTOR_SIZE;
  block.header.timeout = 5;
  block.header.endpoint_address = 0;
  block.header.buffer_offset = USB_TRANSFER_HEADER_SIZE;
  block.header.buffer_length = USB_DEVICE_DESCRIPTOR_SIZE;

  kp_overlapped ov{};
  ov.event = kp_event_create(0, 0);
  if (!ov.event) return KP_ERROR_NOT_ENOUGH_MEMORY;
  uint32_t bytes = 0;
  uint32_t status = kp_device_ioctl(file, USB_IOCTL_CONTROL_TRANSFER, &block, sizeof block, &block, sizeof block,
                                    &bytes, &ov);
  if (status == KP_ERROR_IO_PENDING) {
    if (kp_event_wait(ov.event, wait_ms) != 0) {
      kp_device_cancel(file, &ov);
      kp_event_wait(ov.event, KP_INFINITE);  // ended by the cancellation when it returned
    }
    status = ov.status;
    bytes = ov.bytes;
  }
  kp_event_destroy(ov.event);
  if (status != KP_ERROR_SUCCESS) return status;
  if (bytes < sizeof block) return KP_ERROR_INVALID_DATA;
  memcpy(out, block.data, USB_DEVICE_DESCRIPTOR_SIZE);
  return KP_ERROR_SUCCESS;
}
