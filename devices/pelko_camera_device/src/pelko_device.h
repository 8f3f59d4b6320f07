// The Pelko module's device side: discovery, open and close, the data keys, the host-side binning
// parameters and the acquisition (packet assembly on the USB layer's reader thread).
//
// Threads: the device functions run on the callers' threads, data_callback on the device's reader
// thread and the hot-plug functions on the monitor's thread. One lock per device covers its command
// exchanges, its acquisition state, the reader's packet assembly and the hot-plug close; the frame waits
// run outside it. One caller thread at a time waits on a device's "image_poll" or "image_wait_per_frame",
// and destroy must not overlap any other call on its device. Owns: a device belongs to the module from
// create to destroy; the "arm" buffer stays the caller's and must outlive the acquisition.
#pragma once

#include <stdint.h>

namespace kov::pelko {

struct PelkoDevice;

int32_t pelko_get_device_ids(char* text, uint32_t size);
int32_t pelko_create(const char* device_id, void** device);
int32_t pelko_destroy(void* device);
int32_t pelko_get_data(void* device, const char* key, void* value, int32_t size);
int32_t pelko_set_data(void* device, const char* key, void* value, int32_t size);

// Whether each opened camera gets a log file (the configuration's logging).
void set_logging(bool on);

// The id of the camera at a device path: an open camera's recorded id, else the id discovery or an
// arrival last read there; false when none is known.
bool known_id(const char* path, char* id, int id_size);
// The recorded id of a camera open at the path (its USB record still open); false when there is none.
bool open_camera_id(const char* path, char* id, int id_size);
// Remembers the id read at a path.
void remember_id(const char* path, const char* id);
// Removal of the device at a path: an open camera there is disarmed and its USB record closed (its
// later commands fail). Answers whether the camera was found in the open-camera table.
bool close_removed(const char* path);

}  // namespace kov::pelko
