// The device-module contract: what a camera device module (a module library of type "DEVICE") offers
// through its qm_get_function, the data keys it answers itself, and the frame layout it writes. The SDK
// main library binds the functions by name and forwards requests; the camera interface library is the
// one caller of the keys.
//
// Results: a device function answers an SdkError code (0 success); create answers 0 and the device
// through its out argument, or 1 and no device. get_device_ids writes the module's part of the device id
// list (each id followed by a comma, then a full stop) into a buffer of kModuleIdPartSize bytes. A name
// the module does not offer is bound to a stand-in that does nothing and answers 0.
//
// Time-outs: "image_poll" waits up to the device's "image_poll_timeout_ms" (default 100) for a frame;
// "image_wait_per_frame" waits in 100 ms steps until a frame is pending or "stop" was set;
// "connect_disconnect" waits without a time-out until a hot-plug arrival or removal, or a
// "connect_disconnect_release".
//
// Threads: the data keys run on the callers' threads and each module guards its own state; one caller
// thread at a time waits on "image_poll" or "image_wait_per_frame" of one device, and one on a module's
// "connect_disconnect". Owns: a device belongs to the module from create to destroy; a frame handed out
// by "image_poll" or "image_wait_per_frame" stays the caller's until its next such request on that
// device; the "arm" buffer stays the caller's and must outlive the acquisition ("stop").
#pragma once

#include <stdint.h>

namespace kov {

// The device module function table, as each module's qm_get_function answers it. The SDK main library
// binds the seven from get_device_ids to set_module_data.
using device_get_devices_fn = int32_t (*)();
using device_get_device_ids_fn = int32_t (*)(char* text, uint32_t size);
using device_create_fn = int32_t (*)(const char* device_id, void** device);
using device_destroy_fn = int32_t (*)(void* device);
using device_close_device_fn = int32_t (*)(void* device);
using device_get_data_fn = int32_t (*)(void* device, const char* key, void* value, int32_t size);
using device_set_data_fn = int32_t (*)(void* device, const char* key, void* value, int32_t size);
using device_get_module_data_fn = int32_t (*)(const char* key, void* value, int32_t size);
using device_set_module_data_fn = int32_t (*)(const char* key, void* value, int32_t size);

// Names of the table's functions.
namespace device_function {
inline constexpr const char* kGetDevices = "get_devices";
inline constexpr const char* kGetDeviceIds = "get_device_ids";
inline constexpr const char* kCreate = "create";
inline constexpr const char* kDestroy = "destroy";
inline constexpr const char* kCloseDevice = "close_device";
inline constexpr const char* kGetData = "get_data";
inline constexpr const char* kSetData = "set_data";
inline constexpr const char* kGetModuleData = "get_module_data";
inline constexpr const char* kSetModuleData = "set_module_data";
}  // namespace device_function

// The module type, and the names of the two camera device modules.
inline constexpr const char* kDeviceModuleType = "DEVICE";
inline constexpr const char* kVqDeviceModuleName = "ZUZUZURI_KOV_VQ_CAMERA_DEVICE";
inline constexpr const char* kPelkoDeviceModuleName = "ZUZUZURI_KOV_PELKO_CAMERA_DEVICE";

// Bytes each module gets for its part of the device id list, terminating zero included.
inline constexpr uint32_t kModuleIdPartSize = 256;

// Device data keys the modules answer themselves (get_data / set_data); every other key is a camera
// command whose reply is copied into the value.
namespace device_key {
inline constexpr const char* kImagePollTimeoutMs = "image_poll_timeout_ms";  // get and set, decimal text
inline constexpr const char* kImagePoll = "image_poll";                      // get: frame address or null
inline constexpr const char* kImageWaitPerFrame = "image_wait_per_frame";    // get: frame address
inline constexpr const char* kUsbSpeed = "usb_speed";                        // get: "USB 2.0" and the like
inline constexpr const char* kImageMetadata = "image_metadata";              // get and set: "on" / "off"
inline constexpr const char* kAcquisitionBytesPerFrame = "acquisition_bytes_per_frame";  // get
inline constexpr const char* kArm = "arm";    // set: value = frame buffer, size = its bytes
inline constexpr const char* kStop = "stop";  // set: end the frame waits and the acquisition
inline constexpr const char* kColumnBalanceOn = "ccon";
inline constexpr const char* kColumnBalanceOff = "ccoff";
inline constexpr const char* kColumnBalanceLoad = "ccload";
inline constexpr const char* kColumnBalanceDump = "ccdump";
inline constexpr const char* kHorizontalBinning = "hbin";
inline constexpr const char* kVerticalBinning = "vbin";
inline constexpr const char* kImageWidth = "image_width";
inline constexpr const char* kImageHeight = "image_height";
inline constexpr const char* kHotPixelCorrection = "hot_pixel_correction";
}  // namespace device_key

// Values of "image_metadata" and the USB speed texts of "usb_speed".
inline constexpr const char* kMetadataOn = "on";
inline constexpr const char* kMetadataOff = "off";
inline constexpr const char* kUsbSpeed1 = "USB 1.0";
inline constexpr const char* kUsbSpeed2 = "USB 2.0";
inline constexpr const char* kUsbSpeed3 = "USB 3.0";
inline constexpr const char* kUsbSpeedUnknown = "UNKNOWN";

// Module data keys (get_module_data / set_module_data).
namespace module_key {
inline constexpr const char* kConnectDisconnect = "connect_disconnect";                 // get, blocks
inline constexpr const char* kConnectDisconnectRelease = "connect_disconnect_release";  // set
inline constexpr const char* kVersion = "version";                                      // get, VQ only
}  // namespace module_key

// What "connect_disconnect" writes: the event and the device id of the last hot-plug event.
inline constexpr const char* kConnectFormat = "1,%s";
inline constexpr const char* kDisconnectFormat = "0,%s";

// Frame layout: the tag list, then the pixels (16-bit little-endian, row after row). The list is a run
// of (tag, value) pairs of 32-bit little-endian words; a tag is four ASCII characters in memory order.
// "IOFF" gives the pixel offset in 8-byte units. While "image_metadata" is on, a frame occupies its
// pixel bytes plus kFrameMetadataBytes.
inline constexpr uint32_t kTagStartMarker = 0x00564F4B;  // "KOV" and a zero byte
inline constexpr uint32_t kFrameMetadataBytes = 16384;

// The 32-bit word of a four-character tag, as it lies in memory ("ENDT", "IOFF", "FCNT", ...).
constexpr uint32_t frame_tag(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<unsigned char>(text[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(text[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(text[3])) << 24;
}
inline constexpr uint32_t kTagEnd = frame_tag("ENDT");
inline constexpr uint32_t kTagPixelOffset = frame_tag("IOFF");
inline constexpr uint32_t kTagFrameCount = frame_tag("FCNT");
inline constexpr uint32_t kTagImageFormat = frame_tag("IFMT");
inline constexpr uint32_t kTagPacketLow = frame_tag("PCKL");
inline constexpr uint32_t kTagPacketHigh = frame_tag("PCKH");

}  // namespace kov
