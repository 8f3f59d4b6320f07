// The USB hot-plug monitor (libzuzuzuri_kov_usb_hotplug_monitor.so) as its callers see it.
//
// Exports, bound by name: "open", "close", "hotplug_event_subscribe". open and close count references
// (each answers 0); hotplug_event_subscribe answers 1 when no monitor is open, else stores the subscriber
// of the (vendor id, product id) pair, replacing an earlier one, and answers 0. A null callback leaves
// the pair without subscriber.
//
// Callbacks run on the monitor's own thread, one at a time, in the order of the notifications, with
// the device path in upper case. A callback must not call close for the last reference.
//
// Withdrawal (subscribing the pair again with a null callback) and replacement: once
// hotplug_event_subscribe has returned, the earlier subscriber of the pair is not called again and its
// callback is not running any more; a call made on another thread waits for a running callback of the
// pair to return (so that callback must not wait for the subscribing thread). Made from inside the
// callback itself, it takes effect at once and does not wait.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum { HOTPLUG_CONNECT = 1, HOTPLUG_DISCONNECT = 2 };

typedef void (*HotplugCallback)(int event, const char* device_path, void* context);

typedef int (*hotplug_open_fn)(void);
typedef int (*hotplug_close_fn)(void);
typedef int (*hotplug_event_subscribe_fn)(int vid, int pid, HotplugCallback callback, void* context);

#ifdef __cplusplus
}  // extern "C"
#endif
