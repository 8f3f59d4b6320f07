// The USB driver module (libzuzuzuri_kov_usb_driver.so) as its callers see it: the channel numbers, the
// kv_dev_ioctl codes and the types of its exports, for binding them by name at run time.
//
// Results: 1 success, 0 failure (null for the creators). A kv_device is opaque to callers.
//
// Threads: the driver functions (kv_driver_*) may be called from any thread; they share the filter and
// the device table under one lock, and an index refers to the last enumeration. On one device, one
// thread at a time reads or writes a channel; DEV_IOCTL_IO_ABORT (which ends the read waiting on that
// channel), the other kv_dev_ioctl codes, kv_dev_vendor_cmd and kv_usb_send_buffer may come from any
// thread meanwhile, also while another thread runs kv_dev_close: close waits for such a call (ending
// its request) or the call refuses and answers 0, so none touches what the close frees. kv_dev_open and
// kv_dev_close run one at a time; a close that meets another finds the device closed and answers 1. A
// read ended by kv_dev_close answers 0 (nothing was read); one ended by DEV_IOCTL_IO_ABORT answers 1
// with what the transfer's payload held. kv_driver_device_destroy must come after every other call on
// the device has returned. kv_log may be called from any thread.
// Owns: a kv_device is the caller's from kv_driver_device_create(_path) to kv_driver_device_destroy; its
// device file, transfers, queues and pump thread are the device's from kv_dev_open to kv_dev_close.
// Buffers passed to a call stay the caller's and are not used after it returns. A kv_mem_alloc block is
// the caller's until kv_mem_free.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kv_device kv_device;

enum {
  DEV_CHANNEL_COMM = 0,
  DEV_CHANNEL_DATA = 1,
  DEV_CHANNEL_CTL = 2,
  DEV_CHANNEL_EVENT = 3,
};

enum {
  DEV_IOCTL_CHANNEL_ENABLE = 1,
  DEV_IOCTL_CHANNEL_DISABLE = 2,
  DEV_IOCTL_TRANSFER_COUNT = 3,
  DEV_IOCTL_TRANSFER_SIZE = 4,
  DEV_IOCTL_QUEUED_MODE = 5,
  DEV_IOCTL_READ_LENGTH = 6,
  DEV_IOCTL_PAYLOAD_OFFSET = 7,
  DEV_IOCTL_SIZE_CHECK = 9,
  DEV_IOCTL_USB_SPEED = 10,
  DEV_IOCTL_DEVICE_PATH = 11,
  DEV_IOCTL_IO_ABORT = 12,
  DEV_IOCTL_VENDOR_AA = 13,
  DEV_IOCTL_CHANNEL_ENDPT = 14,
};

enum { KV_DRIVER_CONFIG_VENDOR_ID = 1, KV_DRIVER_CONFIG_PRODUCT_ID = 2 };

// Driver side.
typedef int (*kv_driver_config_fn)(int type, int reserved, const int* value);
typedef int (*kv_driver_initialize_fn)(void);
typedef int (*kv_driver_uninitialize_fn)(void);
typedef int (*kv_driver_get_num_devices_fn)(void);
typedef int (*kv_driver_device_vid_pid_fn)(int index, int* vid, int* pid);
typedef int (*kv_driver_device_path_fn)(int index, char* path, int path_len);
typedef kv_device* (*kv_driver_device_create_fn)(int index);
typedef kv_device* (*kv_driver_device_create_path_fn)(const char* path);
typedef int (*kv_driver_device_destroy_fn)(kv_device* device);
typedef void* (*kv_mem_alloc_fn)(unsigned size);
typedef void (*kv_mem_free_fn)(void* block);
typedef int (*kv_log_fn)(const char* file, const char* function, int line, const char* format, ...);
typedef const char* (*kv_get_error_str_fn)(void);
typedef int (*kv_driver_get_version_fn)(void);
typedef int (*kv_driver_get_type_fn)(void);
typedef const char* (*kv_driver_get_version_str_fn)(void);
typedef const char* (*kv_driver_get_type_str_fn)(void);
typedef const char* (*qm_module_get_version_fn)(void);

// Device side. timeout_ms -1 means without limit. A direct (not queued) read, and any write, waits
// past its time-out for its request to end, but gives up at the later of its time-out and 30 seconds:
// the request is cancelled, its end awaited, and the call answers 0. A request the driver refuses at
// once leaves its transfer in the channel's pool; a queued channel's pump issues a refused read again
// on a later round.
typedef int (*kv_dev_open_fn)(kv_device* device);
typedef int (*kv_dev_close_fn)(kv_device* device);
typedef int (*kv_dev_read_fn)(kv_device* device, int channel, int len, void* buf, int timeout_ms);
typedef int (*kv_dev_read_poll_fn)(kv_device* device, int channel, int len, void* buf, int timeout_ms);
typedef int (*kv_dev_write_fn)(kv_device* device, int channel, int len, const void* buf, int timeout_ms);
typedef int (*kv_dev_ioctl_fn)(kv_device* device, int channel, int code, const void* in, int in_len, void* out,
                               int out_len);
typedef int (*kv_dev_vendor_cmd_fn)(kv_device* device, int recipient, int direction, int request, int value,
                                    int index, int reserved1, int reserved2, void* data, int length,
                                    int* transferred);
typedef int (*kv_usb_send_buffer_fn)(kv_device* device, int request, int address, const void* data, int len);

#ifdef __cplusplus
}  // extern "C"
#endif
