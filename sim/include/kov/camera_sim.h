// libkov_camera_sim.so: the simulated USB bus, and the process's device host (kov/platform_device.h).
//
// The bus holds simulated devices. Each has a vendor id, a product id, a speed word (the answer to
// USB_IOCTL_GET_SPEED), an 18-byte standard device descriptor, a serial and the device path
//   \\?\USB#VID_vvvv&PID_pppp#<serial>#{AE18AA60-7F6A-11D4-97DD-00010229B959}
// (vvvv, pppp: four upper-case hexadecimal digits), and exposes the interface class
// USB_DRIVER_INTERFACE_GUID. Devices honour the three driver requests byte for byte:
//   - USB_IOCTL_CONTROL_TRANSFER: the setup comes from the header; the standard device-descriptor read
//     (0x80, 6, 0x0100) is answered from the device's descriptor, every other control request goes to
//     the model of endpoint 0x00.
//   - USB_IOCTL_DATA_TRANSFER: bulk transfer on the header's endpoint (bit 7 set: IN), served by the
//     model attached to that endpoint.
//   - USB_IOCTL_GET_SPEED: the speed word.
// Data start at the header's buffer offset (at least 38) and run for the header's buffer length, cut to
// the block: nothing is read or written past the block the caller passed. The time-out field is not
// honoured: a request ends when its model serves it, a fault ends it, it is cancelled, its file is
// closed or its device is removed. The status word is 0 on success, the error code on failure; the
// USB status word is 0, or 0xC0000004 (stall) when the model refused the transfer. Byte counts are 38 +
// the data bytes moved (4 for the speed request).
//
// Requests of one endpoint of one device end strictly in issue order (across all its open files); any
// number of them may pend. A request that finds its endpoint idle and its model ready completes at
// once; otherwise it pends until the model has data (kov_sim_endpoint_ready), a fault releases it, or
// it is cancelled.
//
// Plugging puts a device on the bus, so that it is openable, and then announces its arrival. Unplugging
// takes it off the bus, fails its pending requests with KP_ERROR_DEVICE_NOT_CONNECTED (new requests on
// its open files fail the same way), and then announces its removal; open files stay valid until
// closed. A serial can be plugged again after its unplug: that is a new device with the old path.
//
// Configuration from the environment: KOV_SIM_DEVICES lists devices to plug when the bus is first used,
//   entry[;entry...] with entry = VID:PID:SERIAL[:SPEED[:MODEL]]   (',' also separates entries)
// VID and PID hexadecimal (with or without 0x; an empty VID is the maker's, MAKER_USB_VENDOR_ID), SPEED 1, 2 or 4 (or "full", "high", "super"; default 4),
// MODEL the name of a registered model (default "scripted"). Malformed entries are skipped.
//
// Threads: every function may be called from any thread. Model functions are called with the bus lock
// held (it is recursive): they may call the functions of this header that do not wait, and must return
// promptly; they must not call kp_device_* functions.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kov/export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KOV_SIM_LIBRARY "kov_camera_sim"   // libkov_camera_sim.so
#define KOV_SIM_DEVICES_ENV "KOV_SIM_DEVICES"

// Results of the control functions: 0 or a positive id/count on success, negative on failure.
enum {
  KOV_SIM_OK = 0,
  KOV_SIM_E_ARGUMENT = -1,   // null or malformed argument
  KOV_SIM_E_NO_DEVICE = -2,  // no device with this id (or it has been unplugged, where that matters)
  KOV_SIM_E_EXISTS = -3,     // a device with the same path is plugged
};

// ---- Devices ---------------------------------------------------------------------------------------
enum { KOV_SIM_PATH_LOWERCASE = 1 };  // flag: the device's path is all lower-case (as some hosts write it)

typedef struct kov_sim_device_config {
  uint16_t vendor_id;      // 0: the maker's vendor id (MAKER_USB_VENDOR_ID of the build)
  uint16_t product_id;
  uint32_t speed;          // USB_IOCTL_GET_SPEED answer; 0 means USB_SPEED_SUPER
  uint16_t bcd_usb;        // 0: from the speed (1 -> 0x0110, 2 -> 0x0200, 4 -> 0x0300, other 0x0100)
  uint16_t bcd_device;
  const char* serial;      // 1 to 64 printable ASCII characters, no '#', '\' or blank
  uint32_t flags;          // KOV_SIM_PATH_LOWERCASE
  const uint8_t* descriptor;  // null, or 18 bytes used as the device descriptor as they are
  const char* model;       // null or "scripted": the scripted model; else a registered model's name
} kov_sim_device_config;

// Plugs a device: answers its id (> 0) or an error. Every endpoint starts with the scripted model
// (or the named model's factory attaches its own).
KOV_API int kov_sim_plug(const kov_sim_device_config* config);
// Unplugs a device (see the top of this header). KOV_SIM_E_NO_DEVICE when it is not plugged.
KOV_API int kov_sim_unplug(int device);
// Unplugs every device, clears faults, scripts and the request log. For tests between cases.
KOV_API void kov_sim_reset(void);
// The device's path into out (cut to out_len - 1 and zero-terminated); answers the full length, or an
// error. Works for unplugged devices too, as long as their id is known.
KOV_API int kov_sim_device_path(int device, char* out, size_t out_len);
// Id of the plugged device with this serial (first match in plug order), or KOV_SIM_E_NO_DEVICE.
KOV_API int kov_sim_find(const char* serial);
KOV_API int kov_sim_open_count(int device);  // open files of the device (also after its unplug)
// Requests pending on the device's endpoint (KOV_SIM_EP_ANY: on all its endpoints).
KOV_API int kov_sim_pending_count(int device, int endpoint);

// Endpoint selectors used below besides endpoint addresses (0x00 is the control endpoint).
#define KOV_SIM_EP_ANY (-1)
#define KOV_SIM_EP_CONTROL 0x00
#define KOV_SIM_EP_SPEED 0x100  // the speed request

// ---- Endpoint models -------------------------------------------------------------------------------
// A model serves endpoints of a device. Results: bytes moved (>= 0), KOV_SIM_NOT_READY (the request
// stays pending; the model calls kov_sim_endpoint_ready when it can go on) or KOV_SIM_STALL (the
// request fails with KP_ERROR_GEN_FAILURE). Called only for the request at the head of its endpoint.
enum { KOV_SIM_NOT_READY = -1, KOV_SIM_STALL = -2 };

typedef struct kov_sim_setup {
  uint8_t request_type;
  uint8_t request;
  uint16_t value;
  uint16_t index;
  uint16_t length;
} kov_sim_setup;

typedef struct kov_sim_model_ops {
  // OUT data transfer on the endpoint: the host's bytes; answer the bytes taken.
  int32_t (*out)(void* context, int device, int endpoint, const uint8_t* data, uint32_t length);
  // IN data transfer: write at most capacity bytes into data; answer the bytes written.
  int32_t (*in)(void* context, int device, int endpoint, uint8_t* data, uint32_t capacity);
  // Control transfer other than the device-descriptor read. data holds capacity bytes (the setup's
  // length cut to the block): OUT requests read them, IN requests write their answer there.
  int32_t (*control)(void* context, int device, const kov_sim_setup* setup, uint8_t* data, uint32_t capacity);
  // The model no longer serves the endpoint (replaced, or the device was unplugged). May be null.
  void (*detach)(void* context, int device, int endpoint);
} kov_sim_model_ops;

// Attaches a model to an endpoint address of a device (0x00: control requests); ops must stay valid
// while attached. Null ops puts the scripted model back.
KOV_API int kov_sim_attach_model(int device, int endpoint, const kov_sim_model_ops* ops, void* context);
// Tells the bus that the endpoint's model may serve its pending requests now (KOV_SIM_EP_ANY: all
// endpoints of the device). Safe from model functions and from any thread.
KOV_API int kov_sim_endpoint_ready(int device, int endpoint);

// Models named in device configurations: the factory attaches the model's endpoints to a freshly
// plugged device (before its arrival is announced) and answers 0, or fails the plug with a negative
// result. Registering a name again replaces the factory.
typedef int (*kov_sim_model_factory)(int device, const kov_sim_device_config* config);
KOV_API int kov_sim_register_model(const char* name, kov_sim_model_factory factory);

// ---- The scripted model ----------------------------------------------------------------------------
// OUT transfers are taken whole. IN transfers hand out the queued packets in order (a packet longer
// than the transfer is cut; the rest is dropped); with none queued the request pends. Control OUT
// requests are taken; control IN requests answer the reply set for their request number, else stall.
// Queues one IN packet on the endpoint (and serves a pending read at once).
KOV_API int kov_sim_script_in(int device, int endpoint, const void* data, uint32_t length);
// Reply rule: an OUT transfer on out_endpoint whose data begin with the match bytes queues the reply
// on in_endpoint. Rules are tried in the order they were added; times > 0 retires a rule after that
// many uses, 0 keeps it. The first matching rule wins.
KOV_API int kov_sim_script_reply(int device, int out_endpoint, const void* match, uint32_t match_length,
                                 int in_endpoint, const void* reply, uint32_t reply_length, int times);
// Answer of control IN requests with this request number (length 0 answers no data).
KOV_API int kov_sim_script_control_in(int device, uint8_t request, const void* data, uint32_t length);
// Makes the scripted endpoint stall every transfer (stall 1) or serve again (0).
KOV_API int kov_sim_script_stall(int device, int endpoint, int stall);
KOV_API int kov_sim_script_queued(int device, int endpoint);  // IN packets still queued

// ---- Request log -----------------------------------------------------------------------------------
// Every request the bus receives, in arrival order (kept up to a capacity, oldest dropped first).
typedef struct kov_sim_log_entry {
  uint64_t sequence;       // 0, 1, 2 ... since the last clear (not reused when entries are dropped)
  int device;              // device id
  uint32_t code;           // the I/O control code as issued
  int endpoint;            // data: header endpoint address; control: 0x00; speed: KOV_SIM_EP_SPEED
  kov_sim_setup setup;     // control transfers: the setup fields
  uint32_t in_length;      // block sizes as passed
  uint32_t out_length;
  uint32_t buffer_length;  // header's buffer length (0 for the speed request)
  uint32_t data_length;    // OUT data bytes kept with the entry (cut to the block)
  int overlapped;          // 1 when issued with an overlapped record
  uint32_t result;         // at issue: 0 completed at once, 997 pending, else the failure
} kov_sim_log_entry;

KOV_API uint64_t kov_sim_log_first(void);  // sequence of the oldest entry held
KOV_API uint64_t kov_sim_log_next(void);   // sequence the next entry will get
// Entry with this sequence: 0 and *entry filled, the OUT data copied into data (at most data_capacity
// bytes); KOV_SIM_E_ARGUMENT when it is not held.
KOV_API int kov_sim_log_get(uint64_t sequence, kov_sim_log_entry* entry, void* data, uint32_t data_capacity);
KOV_API void kov_sim_log_clear(void);
KOV_API void kov_sim_log_set_capacity(uint32_t entries);  // default 65,536

// ---- Fault injection -------------------------------------------------------------------------------
// A fault applies to the next `count` requests (count >= 1) that reach the endpoint selector of the
// device (an endpoint address, KOV_SIM_EP_CONTROL, KOV_SIM_EP_SPEED or KOV_SIM_EP_ANY); the newest
// fault set on a selector is used first. Kinds:
enum {
  KOV_SIM_FAULT_FAIL = 1,   // fail at once with the error in param (0: KP_ERROR_GEN_FAILURE)
  KOV_SIM_FAULT_PEND = 2,   // pend even when it could complete at once; served right after (another thread)
  KOV_SIM_FAULT_DELAY = 3,  // pend; served no earlier than param milliseconds later (kp_steady_ms)
  KOV_SIM_FAULT_NEVER = 4,  // pend and never be served: only cancellation, close or unplug end it
};
KOV_API int kov_sim_fault(int device, int endpoint, int kind, int count, uint32_t param);
KOV_API int kov_sim_fault_open(int device, uint32_t error, int count);  // the next opens fail
KOV_API void kov_sim_fault_clear(int device);  // 0: every device's and the enumeration faults

// Enumeration faults, for the next `count` lists:
enum {
  KOV_SIM_ENUM_FAIL_LIST = 1,  // the list cannot be made (error)
  KOV_SIM_ENUM_FAIL_ITEM = 2,  // item `index` cannot be enumerated (error); the later items can
  KOV_SIM_ENUM_FAIL_PATH = 3,  // the path of item `index` cannot be read (error)
};
KOV_API int kov_sim_fault_enumeration(int kind, uint32_t index, uint32_t error, int count);

#ifdef __cplusplus
}  // extern "C"
#endif
