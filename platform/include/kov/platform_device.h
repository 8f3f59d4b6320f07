// libkov_platform.so, device part: what the cameras' USB kernel driver and the operating system's
// device services give the kit's USB code.
//
//   1. Device-setup enumeration: a snapshot of the present interfaces of one interface class.
//   2. Device files: open a device path, issue I/O control requests synchronously or overlapped,
//      query, cancel, close.
//   3. Device-interface arrival and removal notifications, handed to a subscriber on its own thread.
//   4. The cameras' USB driver interface: the interface class, the three requests and the 38-byte
//      transfer header, in kov/usb_driver_protocol.h (included here), for every caller and the device
//      hosts; code that needs only the protocol includes that header alone.
//   5. The device host interface: the platform holds no devices itself. A "device host" registered
//      with it owns the devices. On first use of anything above, the platform loads the host library
//      named by the environment variable KOV_DEVICE_HOST (default "kov_camera_sim", i.e.
//      libkov_camera_sim.so, the simulated USB bus) and calls its entry function. When the library is
//      missing (or KOV_DEVICE_HOST is "none") there is no host: enumeration answers empty lists,
//      opens answer KP_ERROR_FILE_NOT_FOUND and no notification ever arrives.
//
// A separate platform library, libkov_setupapi.so (load it by the name KP_SETUPAPI_LIBRARY), offers the
// same enumeration under the four device-setup names (section 6) for code that binds them at run time
// and must cope with their absence.
//
// Error codes are the operating system's numbers (KP_ERROR_*), so callers can print them as they are.
// Thread safety: every function may be called from any thread unless its comment says otherwise.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kov/platform.h"
#include "kov/usb_driver_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Error codes -----------------------------------------------------------------------------------
// Unsigned, as the kp_device_* functions answer them.
#define KP_ERROR_SUCCESS 0u
#define KP_ERROR_INVALID_FUNCTION 1u      // request code the device does not know
#define KP_ERROR_FILE_NOT_FOUND 2u        // no present device has this path (also: no device host)
#define KP_ERROR_INVALID_HANDLE 6u        // null or closing file, null list
#define KP_ERROR_NOT_ENOUGH_MEMORY 8u
#define KP_ERROR_INVALID_DATA 13u
#define KP_ERROR_GEN_FAILURE 31u          // the device refused the request (for example an endpoint stall)
#define KP_ERROR_SHARING_VIOLATION 32u    // the open conflicts with the sharing of the opens in force
#define KP_ERROR_INVALID_PARAMETER 87u    // bad arguments, block too short for its header
#define KP_ERROR_INSUFFICIENT_BUFFER 122u  // the buffer is too small; the required size is reported
#define KP_ERROR_NO_MORE_ITEMS 259u       // enumeration index past the last interface
#define KP_ERROR_OPERATION_ABORTED 995u   // request ended by cancellation or by closing its file
#define KP_ERROR_IO_INCOMPLETE 996u       // kp_device_result without waiting: the request has not ended
#define KP_ERROR_IO_PENDING 997u          // the request pends; its event is signalled when it ends
#define KP_ERROR_DEVICE_NOT_CONNECTED 1167u  // the device was removed; its open files fail every request
#define KP_ERROR_NOT_FOUND 1168u          // kp_device_cancel found no request to cancel
#define KP_ERROR_INVALID_USER_BUFFER 1784u  // a detail record whose cb_size is wrong

// Thread-local last error, as the device-setup functions of libkov_setupapi.so report their failures.
// The kp_device_* functions below answer their codes directly and do not touch it.
KP_API uint32_t kp_last_error(void);
KP_API void kp_set_last_error(uint32_t error);

// ---- 1. Enumeration (device-setup list) ------------------------------------------------------------
// kp_device_list_create takes a snapshot of the present interfaces of the class: later arrivals and
// removals do not change it. Items are numbered from 0 in the host's order (the simulator: plug order).
typedef struct kp_device_list kp_device_list;

// What kp_device_list_interface fills; the layout of the device-setup interface record.
typedef struct kp_device_interface_data {
  uint32_t cb_size;               // the caller sets sizeof(kp_device_interface_data)
  kp_guid interface_class_guid;   // the class of the list
  uint32_t flags;                 // KP_INTERFACE_ACTIVE
  uintptr_t reserved;             // the item's index in its list
} kp_device_interface_data;
enum { KP_INTERFACE_ACTIVE = 1 };

// Null on failure, with the reason in *error when error is not null (KP_ERROR_INVALID_PARAMETER for a
// null class; a host's enumeration failure). Without a device host: an empty list, not a failure.
KP_API kp_device_list* kp_device_list_create(const kp_guid* class_guid, uint32_t* error);
KP_API int kp_device_list_destroy(kp_device_list* list);  // 1, 0 for null
// Item at index: KP_ERROR_SUCCESS and *out filled; KP_ERROR_NO_MORE_ITEMS past the last item; an item
// the host could not enumerate answers its own error (the next index goes on normally);
// KP_ERROR_INVALID_PARAMETER for null arguments or a wrong out->cb_size; KP_ERROR_INVALID_HANDLE for a
// null list.
KP_API uint32_t kp_device_list_interface(kp_device_list* list, uint32_t index, kp_device_interface_data* out);
// Device path of an item, zero-terminated. *required (when not null) receives the size the path needs,
// its zero included. path null with path_len 0 asks for the size: KP_ERROR_INSUFFICIENT_BUFFER, as for
// any path_len below the required size (nothing written then). The item's own path failure, if the host
// reports one, is answered instead (also to a size query).
KP_API uint32_t kp_device_list_path(kp_device_list* list, const kp_device_interface_data* item, char* path,
                                    uint32_t path_len, uint32_t* required);

// ---- 2. Device files -------------------------------------------------------------------------------
// A device file is opened for reading and writing, existing devices only; the path is compared without
// regard to ASCII case. Sharing: an open with KP_SHARE_READ_WRITE coexists with other such opens; any
// other share value (KP_SHARE_NONE: exclusive) is refused while the device has another open file, and
// while an exclusive file is open every further open is refused (KP_ERROR_SHARING_VIOLATION).
// A file stays valid until kp_device_close, also after its device was removed (then every request on
// it fails with KP_ERROR_DEVICE_NOT_CONNECTED).
typedef struct kp_device_file kp_device_file;
enum { KP_SHARE_NONE = 0, KP_SHARE_READ = 1, KP_SHARE_WRITE = 2, KP_SHARE_READ_WRITE = 3 };

// Overlapped record, owned by the caller and untouched by it while its request pends.
typedef struct kp_overlapped {
  kp_event* event;     // caller's event (may be null); reset when a request starts, set when it ends
  uint32_t status;     // written when the request ends: KP_ERROR_SUCCESS or the failure
  uint32_t bytes;      // written when the request ends: the byte count
  uintptr_t internal;  // the platform's; nonzero exactly while the request pends
} kp_overlapped;

// 0 and *out on success; KP_ERROR_FILE_NOT_FOUND, KP_ERROR_SHARING_VIOLATION, KP_ERROR_INVALID_PARAMETER
// (null path or out) or a host failure otherwise (*out null then).
KP_API uint32_t kp_device_open(const char* path, uint32_t share, kp_device_file** out);
// Ends every request still pending on the file (each with KP_ERROR_OPERATION_ABORTED, its event set)
// before it returns, then releases the file. 1, 0 for null. No other thread may still be inside a call
// on the file, and the file must not be used afterwards.
KP_API int kp_device_close(kp_device_file* file);

// I/O control request. in and out may be the same block (the driver's requests use one block for both).
// With an overlapped record (ov not null):
//   - KP_ERROR_SUCCESS: the request completed at once; *bytes (when bytes is not null) holds the byte
//     count, ov->status and ov->bytes are written and ov->event is also set.
//   - KP_ERROR_IO_PENDING: the request pends. When it ends (completion, cancellation, close of the file,
//     removal of the device), ov->status and ov->bytes are written, ov->internal is cleared and then
//     ov->event is set. Requests of one endpoint end in issue order.
//   - any other code: the request failed at once; the event is not set and nothing pends.
// Without an overlapped record (ov null) the call waits until the request ends and answers its final
// status, *bytes holding its byte count; it never answers KP_ERROR_IO_PENDING. A request that never
// ends blocks the caller until the file is closed from another thread or the device is removed.
KP_API uint32_t kp_device_ioctl(kp_device_file* file, uint32_t code, const void* in, uint32_t in_len, void* out,
                                uint32_t out_len, uint32_t* bytes, kp_overlapped* ov);
// Result of an overlapped request issued on this file: KP_ERROR_SUCCESS or the request's failure, with
// the byte count in *bytes (when not null); KP_ERROR_IO_INCOMPLETE while it pends and wait is 0; wait
// non-zero waits (without limit) for its end. ov must be a record used in a request on this file.
KP_API uint32_t kp_device_result(kp_device_file* file, kp_overlapped* ov, uint32_t* bytes, int wait);
// Cancels the pending request of ov, or every pending request of the file when ov is null. Answers
// KP_ERROR_SUCCESS when there was something to cancel; by the time it returns those requests have
// ended (with KP_ERROR_OPERATION_ABORTED unless they completed first) and their events are set.
// KP_ERROR_NOT_FOUND when nothing pended; KP_ERROR_INVALID_HANDLE for a null file.
KP_API uint32_t kp_device_cancel(kp_device_file* file, kp_overlapped* ov);

// ---- 3. Notifications ------------------------------------------------------------------------------
// A subscriber registers for one interface class and receives every arrival and removal of an
// interface of that class announced after its registration, in announcement order, on the thread that
// calls kp_device_notify_dispatch. Handlers run without any platform or bus lock held, so they may open
// the device and do I/O. A device is already openable when its arrival is announced; its removal is
// announced after its pending requests have failed.
enum { KP_DEVICE_ARRIVAL = 1, KP_DEVICE_REMOVAL = 2 };
typedef struct kp_device_notify kp_device_notify;
// path: the interface's device path, a writable copy valid during the call (a handler may change it).
typedef void (*kp_device_notify_fn)(void* context, int kind, const kp_guid* class_guid, char* path);

// Null for a null class or handler. Loads the device host if that has not happened yet.
KP_API kp_device_notify* kp_device_notify_register(const kp_guid* class_guid, kp_device_notify_fn fn,
                                                   void* context);
// Waits up to timeout_ms (0: poll, KP_INFINITE: no limit) until a notification is queued or a wake is
// pending, then calls the handler for each queued notification in order. Answers the number handled,
// or -1 when a wake was pending (the wake is consumed; the notifications queued before it have been
// handled first), 0 on time-out. One thread at a time may dispatch a subscription.
KP_API int kp_device_notify_dispatch(kp_device_notify* notify, uint32_t timeout_ms);
// Makes the current or the next dispatch return -1 (wakes are not counted: several make one).
KP_API void kp_device_notify_wake(kp_device_notify* notify);
// Stops the deliveries and releases the subscription (queued notifications are dropped). No thread may
// be inside kp_device_notify_dispatch of it, and no handler may unregister its own subscription.
KP_API void kp_device_notify_unregister(kp_device_notify* notify);

// ---- 4. The cameras' USB driver interface ----------------------------------------------------------
// Defined in kov/usb_driver_protocol.h, included above: USB_DRIVER_INTERFACE_GUID, the three requests
// (USB_IOCTL_*), the speed answers and the 38-byte UsbTransferHeader.

// The standard device-descriptor read (GET_DESCRIPTOR of the device, USB_DEVICE_DESCRIPTOR_SIZE bytes) on
// an open driver file, into out. Bounded: a request that has not ended after wait_ms is cancelled, and
// its end awaited, before this returns. KP_ERROR_SUCCESS with the descriptor in out; otherwise the
// request's failure, KP_ERROR_INVALID_DATA for a short answer or KP_ERROR_INVALID_PARAMETER for a null
// out (out untouched then).
KP_API uint32_t kp_usb_read_device_descriptor(kp_device_file* file, uint32_t wait_ms, uint8_t* out);

// ---- 5. Device hosts -------------------------------------------------------------------------------
#define KP_DEVICE_HOST_ENV "KOV_DEVICE_HOST"          // library name of the host; "none": no host
#define KP_DEVICE_HOST_DEFAULT "kov_camera_sim"       // libkov_camera_sim.so
#define KP_DEVICE_HOST_ENTRY "kp_device_host_entry"   // int kp_device_host_entry(void), exported by the host
typedef int (*kp_device_host_entry_fn)(void);         // registers the host (kp_device_host_register); 1 ok

// A request as the host sees it. The platform owns it; the host may use it from submit until it ends
// the request (answering 0 or an error from submit, or calling kp_device_host_complete once).
typedef struct kp_device_request {
  uint32_t code;
  uint32_t in_len;
  const void* in;
  void* out;          // may equal in
  uint32_t out_len;
  int overlapped;     // 1: the caller passed an overlapped record; 0: the caller waits
  void* host_link[2]; // free for the host while it holds the request
} kp_device_request;

// Called once per present interface of the class, in the order of the list. item_error and path_error
// are 0 normally; non-zero makes kp_device_list_interface / kp_device_list_path fail with that code
// for this item (a host uses it to report devices it cannot describe).
typedef void (*kp_device_host_enum_fn)(void* context, const char* path, uint32_t item_error, uint32_t path_error);

typedef struct kp_device_host_ops {
  uint32_t struct_size;  // sizeof(kp_device_host_ops)
  // Reports the present interfaces of the class through fn; 0, or an error that fails the list.
  uint32_t (*enumerate)(void* host, const kp_guid* class_guid, kp_device_host_enum_fn fn, void* context);
  // Opens the device with this path (ASCII case ignored) under the sharing rules above; 0 and *file.
  uint32_t (*open)(void* host, const char* path, uint32_t share, void** file);
  // 0: completed now (*bytes set; no kp_device_host_complete for it); KP_ERROR_IO_PENDING: the host
  // calls kp_device_host_complete exactly once later, possibly on another thread and even before submit
  // returns; any other code: failed now.
  uint32_t (*submit)(void* host, void* file, kp_device_request* request, uint32_t* bytes);
  // Ends the given pending request (null: every pending request of the file) with
  // KP_ERROR_OPERATION_ABORTED through kp_device_host_complete, before returning or soon after. The
  // request may have ended already (its memory stays valid during the call): then nothing happens.
  void (*cancel)(void* host, void* file, kp_device_request* request);
  // Ends every pending request of the file as cancel does, then releases the file.
  void (*close)(void* host, void* file);
} kp_device_host_ops;

// Registers the process's device host; ops must stay valid for the life of the process. Answers 1, or 0
// when a host is registered already (or for null ops). Normally called by the host's entry function,
// which the platform calls when it loads the host library; a test may register a host of its own
// before the first device call.
KP_API int kp_device_host_register(const kp_device_host_ops* ops, void* host);
// Ends a request that submit left pending: writes the caller's status and byte count, sets its event
// and wakes its waiters. The platform calls none of the host's functions from inside it, so the host may
// hold its own locks while calling it.
KP_API void kp_device_host_complete(kp_device_request* request, uint32_t status, uint32_t bytes);
// Announces an arrival or removal to the subscribers of the class (queued; handlers run later on their
// own threads). Safe to call with the host's locks held.
KP_API void kp_device_host_notify(int kind, const kp_guid* class_guid, const char* path);

// ---- 6. The device-setup library: libkov_setupapi.so -----------------------------------------------
// The Linux stand-in for "setupapi.dll". Load it with kp_lib_load(KP_SETUPAPI_LIBRARY) and bind the four
// functions by these names; each sets the last error (kp_last_error) on failure and answers 1 / 0:
//   SetupDiGetClassDevsA(class, enumerator, parent, flags) -> list or null   == kp_device_list_create
//       (enumerator, parent and flags are not looked at: the list holds the present interfaces of the
//       class, which is what KP_DIGCF_PRESENT | KP_DIGCF_DEVICEINTERFACE ask for)
//   SetupDiEnumDeviceInterfaces(list, device_info, class, index, data)        == kp_device_list_interface
//       (device_info ignored; class must equal the list's class, else KP_ERROR_NO_MORE_ITEMS)
//   SetupDiGetDeviceInterfaceDetailA(list, data, detail, detail_size, required, device_info)
//       == kp_device_list_path, with the path inside a kp_device_interface_detail_a record;
//       detail->cb_size must be sizeof(kp_device_interface_detail_a) (else KP_ERROR_INVALID_USER_BUFFER);
//       *required = offsetof(device_path) + path length + 1, also on failure; detail null with
//       detail_size 0 asks for the size (KP_ERROR_INSUFFICIENT_BUFFER)
//   SetupDiDestroyDeviceInfoList(list)                                        == kp_device_list_destroy
#define KP_SETUPAPI_LIBRARY "kov_setupapi.dll"  // libkov_setupapi.so
enum { KP_DIGCF_PRESENT = 0x2, KP_DIGCF_DEVICEINTERFACE = 0x10 };
typedef struct kp_device_interface_detail_a {
  uint32_t cb_size;
  char device_path[1];  // the path runs on past the record's end
} kp_device_interface_detail_a;
typedef kp_device_list* (*kp_setup_get_class_devs_fn)(const kp_guid* class_guid, const char* enumerator,
                                                       void* parent, uint32_t flags);
typedef int (*kp_setup_enum_interfaces_fn)(kp_device_list* list, void* device_info, const kp_guid* class_guid,
                                           uint32_t member_index, kp_device_interface_data* data);
typedef int (*kp_setup_get_interface_detail_fn)(kp_device_list* list, const kp_device_interface_data* data,
                                                kp_device_interface_detail_a* detail, uint32_t detail_size,
                                                uint32_t* required_size, void* device_info);
typedef int (*kp_setup_destroy_list_fn)(kp_device_list* list);

#ifdef __cplusplus
}  // extern "C"
#endif
