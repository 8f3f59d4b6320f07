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
// VID and PID hexadecimal (with or without 0x); an empty VID is the maker's (MAKER_USB_VENDOR_ID), an
// empty PID the model's own product id (0x4001 "vq", 0x4002 "pelko"; the scripted model has none).
// SPEED 1, 2 or 4 (or "full", "high", "super"; default 4). MODEL is the name of a registered model
// (default "scripted"), optionally followed by options: NAME[/KEY=VALUE...]; the whole text goes to the
// model's factory. The camera models read these keys:
//   kind=mono|bayer|polar      sensor kind (default mono)
//   phase=WORD                 bayer: red, blue, green_left_of_red, green_left_of_blue (default red);
//                              polar: 0, 45, 90, 135 (default 0); not for mono
//   size=WIDTHxHEIGHT          sensor size; width a multiple of 4, height even, 32 to 16384 each
//                              (default vq 2048x1536, pelko 1440x1080)
//   bits=10|12                 pixel bit depth (default vq 12; pelko only 10)
//   packed=0|1                 vq only: packed pixels (default 0)
//   calib=N                    pelko only: calibration lines before the image (default 0)
//   id=TEXT                    the device id (default "VQ-" or "PK-" and the serial); no ',', '.',
//                              ':', '/', '=' or blank; a pelko id never begins with "id"
//   fps=N                      frame rate limit, 1 to 1000 (default 30)
//   rate=free                  stream as fast as the host reads (for benchmarks)
// For example, the demo's cameras (the README's line):
//   KOV_SIM_DEVICES="::VQ1001:4:vq/kind=bayer/phase=red/size=2048x1536/bits=12/packed=1,
//                    ::VQ1002:4:vq/kind=mono/size=1440x1080,::PK2001:4:pelko/kind=polar/size=1440x1080/calib=2"
// (one line without the break). An entry that cannot be used (bad field, unknown model or key,
// impossible size, a path already plugged) is skipped with a line on standard error saying why; the
// other entries still plug.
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
  KOV_SIM_E_REFUSED = -4,    // a simulated camera refused the request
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
  const char* model;       // null or "scripted": the scripted model; else a registered model's name,
                           // optionally with options ("vq/kind=mono"); product_id 0 takes the model's own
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


// ---- Simulated cameras -----------------------------------------------------------------------------
// The models "vq" and "pelko" (registered when this library loads) are the VQ and Pelko cameras:
//   - Endpoint 0x02 takes one command per OUT transfer: the text up to its first zero byte. Every
//     command gets exactly one reply, in order of arrival (one queue per camera, across all open
//     files), as one IN transfer on 0x82: the text zero-terminated within 1,024 bytes, the rest zero
//     (a read shorter than that gets the text cut and terminated). Refusals read "error: " and the
//     firmware phrase ("error: Command not found", "error: Parameter out of range", ...). A get is the
//     word ("exp"), a set the word, a blank and the value ("exp 20000") and answers the value now in
//     force; "WORD.min", "WORD.max" and "WORD.disc" give bounds and a description.
//   - Endpoint 0x83 streams image packets of 16,384 bytes after "arm" until "stop". A read takes whole
//     packets while they fit (a shorter read takes the first bytes of one packet and the rest of it is
//     lost); data only move into reads the host has posted. Frames that fall due while the camera's
//     queue (4 frames; settable as "sim.queue_frames" with kov_sim_camera_set) is full are dropped
//     whole, and counted; the frame count still goes up for them.
//     VQ: per frame a header packet (the word 0x00009090, the tag list "KOV\0" 0, "FCNT" frame count,
//     "IFMT" (bit 0 packed, bits 8-15 the bit depth), "IWID", "IHEI", "IOFF" 7, "ENDT" 0: 56 bytes,
//     then the first pixel bytes) and data packets whose lead is 0x9090 and, in its upper half, the
//     packet number 1 to 65,535 (so never 0x00009090), each with 16,380 stream bytes; the last packet is
//     zero-filled. Pixels unpacked (16-bit little-endian), packed 12-bit (two in three bytes) or packed
//     10-bit (four in five bytes, 40-bit little-endian) as "packed" and "pixel_bit_depth" say.
//     Pelko: 16-byte headers (0x9090, the packet number with bit 15 on the last packet, the frame
//     count, the time stamp in microseconds since "arm" as two 32-bit words), then 16,368 bytes of the
//     calibration lines and image lines, each line 10-bit packed (four high bytes, then the low bits)
//     and followed by its pad (1 byte when the line bytes are odd, else 2 when columns x 10 / 16 is
//     odd, else 0).
//   - The frame count starts at 0 at each "arm". Pacing: one frame per max("exp", "sensor_readout_time",
//     1e6 / "fps", the "frametime" setting, and with "sfr" on 1e9 / its value) microseconds; the frame
//     time "frametime" answers is that period. "hwtrig none": "arm", and then each "start" once the
//     frames of the last one are out, sends "nframes" frames (0: until "stop"). "hwtrig std": each
//     active edge of the trigger line (kov_sim_camera_trigger; rising for "hi", falling for "lo") sends
//     "nframes" frames; "bulb": one frame when the line goes inactive again.
//   - The VQ camera bins ("image_width" is the region's width / "hbin", the binned pixel the truncated
//     mean) and answers "prnu crc 0" and "prnu r G C N" (hexadecimal gain, first column, byte count)
//     from its column-balance tables (eight hexadecimal digits per factor, least significant byte
//     first). The Pelko camera keeps 16 "vstor" slots per serial for the life of the process and
//     answers "num_calibration_lines"; it does not bin.
//   - The picture is reproducible per frame count: mono a diagonal ramp with a moving bar; bayer red,
//     green, blue and grey patches (top left, top right, bottom left, bottom right) through the filter
//     of "color_filter_phase"; polar four regions of polarization angle 0, 45, 90 and 135 degrees
//     through the polarizer cell of "polar_phase" (0 at top left, 135 right of it, 45 below, 90
//     diagonal, for phase 0). Bayer and polar pictures carry the moving bar in their bottom rows.
//   - Device ids and serials hold no ',', '.' or ':'; a Pelko "id" never begins with "id".
// Threads: every function may be called from any thread; a camera's command log and parameters change
// under its own lock, so reads see whole entries. Owns: the simulator keeps every camera it plugged
// (configuration, parameters and command log) for the life of the process, also after unplug and
// kov_sim_reset, so that tests can read what an unplugged camera was told; texts and pictures are
// copied into the caller's buffers.

enum { KOV_SIM_KIND_MONO = 0, KOV_SIM_KIND_BAYER = 1, KOV_SIM_KIND_POLAR = 2 };

// The keys of a configuration entry (see KOV_SIM_DEVICES above); zero fields take the defaults.
typedef struct kov_sim_camera_config {
  const char* model;           // "vq" or "pelko"
  const char* serial;
  uint16_t vendor_id;          // 0: the maker's
  uint16_t product_id;         // 0: the model's own
  uint32_t speed;              // 0: super speed
  int kind;                    // KOV_SIM_KIND_*
  int phase;                   // index of the phase word: bayer 0 red, 1 blue, 2 green_left_of_red,
                               // 3 green_left_of_blue; polar 0 to 3 for 0, 45, 90, 135 degrees
  uint32_t width, height;      // sensor size
  uint32_t bits;               // 10 or 12
  int packed;                  // vq: packed pixels
  uint32_t calibration_lines;  // pelko
  const char* id;              // null: derived from the serial
  uint32_t fps;
  int free_rate;               // stream as fast as the host reads
} kov_sim_camera_config;

// Plugs a camera; answers its bus device id or an error (KOV_SIM_E_ARGUMENT for a record the model
// cannot use, KOV_SIM_E_EXISTS for a plugged path).
KOV_API int kov_sim_camera_plug(const kov_sim_camera_config* config);
// Unplugs the camera if it is still plugged and plugs it again with the same configuration: with the
// same serial (null; the same path) or a new one. Answers the new device id.
KOV_API int kov_sim_camera_replug(int device, const char* serial);

// Direct access to the parameters, past the command channel and its log. get: the reply a get of the
// name would have (for example "roi", "exp.max", "hwtrig"), cut to out_len - 1 and terminated; answers
// its full length, or KOV_SIM_E_REFUSED with the refusal in out. set: applies the value as the command
// "NAME VALUE" would, without the checks of range, "Camera Running" or "unlock dl" (the region, binning
// and bit depth are still checked); "NAME.min" and "NAME.max" set a number's bounds, and "id",
// "sernum", "model", "ver", "discover" and the matrices take any text. reply (may be null) receives the
// answer. 0 or KOV_SIM_E_REFUSED.
KOV_API int kov_sim_camera_get(int device, const char* name, char* out, size_t out_len);
KOV_API int kov_sim_camera_set(int device, const char* name, const char* value, char* reply, size_t reply_len);

// The camera's command log: each command received and the reply sent, in order (the last 65,536).
// get copies entry `index` (0 = oldest held); answers 1 when a reply was sent, 0 when none was (a fault),
// KOV_SIM_E_ARGUMENT when there is no such entry.
KOV_API int kov_sim_camera_log_count(int device);
KOV_API int kov_sim_camera_log_get(int device, int index, char* command, size_t command_len, char* reply,
                                   size_t reply_len);
KOV_API int kov_sim_camera_log_clear(int device);

// Sets the trigger input line (0 low, 1 high); edges act as "hwtrig" says.
KOV_API int kov_sim_camera_trigger(int device, int level);
// Frames dropped because the host fell behind, and frames sent whole, since the camera was plugged.
KOV_API int64_t kov_sim_camera_dropped(int device);
KOV_API int64_t kov_sim_camera_frames_sent(int device);

// Writes the 16-bit source picture of a frame count for the current region, binning and bit depth
// (width x height pixels, row after row), at most `count` pixels; with KOV_SIM_PICTURE_CALIBRATION the
// Pelko calibration lines come first. Answers the pixel count of the whole picture.
enum { KOV_SIM_PICTURE_CALIBRATION = 1 };
KOV_API int kov_sim_camera_picture(int device, uint32_t frame_count, uint32_t flags, uint16_t* out, size_t count);
// The VQ column-balance factors of one gain for sensor columns 0 to columns - 1; answers the columns
// written (the sensor width at most).
KOV_API int kov_sim_camera_column_balance(int device, int gain, float* out, uint32_t columns);

// Camera faults, on top of the bus faults. Each applies to the next `count` (>= 1) commands (whose text
// is `match` or begins with `match` and a blank; null or "": any command) or frames; the newest fault
// that fits is used first. `where` is a packet index within the frame, `value` as listed.
enum {
  KOV_SIM_CAM_REPLY_LATE = 1,        // the reply comes `value` milliseconds late (later replies queue behind)
  KOV_SIM_CAM_REPLY_NONE = 2,        // no reply
  KOV_SIM_CAM_REPLY_UNTERMINATED = 3,  // the reply fills its transfer with no zero byte
  KOV_SIM_CAM_ID_REFUSED = 4,        // "id" commands: "error: Initializing"
  KOV_SIM_CAM_ID_EMPTY = 5,          // an empty reply
  KOV_SIM_CAM_ID_LONG = 6,           // a reply of `value` characters (0: 300; at most 1,023)
  KOV_SIM_CAM_ID_COMMA = 7,          // the id with a ',' inside
  KOV_SIM_CAM_ID_DOT = 8,            // the id with a '.' inside
  KOV_SIM_CAM_PACKET_LOST = 9,       // frames: packet `where` is not sent
  KOV_SIM_CAM_PACKET_DUPLICATE = 10, // packet `where` is sent twice
  KOV_SIM_CAM_PACKET_EARLY = 11,     // the frame ends after packet `where`; the next frame starts at once
  KOV_SIM_CAM_PACKET_ORDER = 12,     // packets `where` and `where` + 1 change places
  KOV_SIM_CAM_PACKET_MARKER = 13,    // packet `where` carries 0x9191 in place of the 0x9090 marker
  KOV_SIM_CAM_PACKET_SEQUENCE = 14,  // pelko: packet `where` carries the next packet's number
  KOV_SIM_CAM_PACKET_NO_LAST = 15,   // pelko: the last packet lacks its last-packet bit
  KOV_SIM_CAM_PACKET_SHORT = 16,     // packet `where` is only `value` bytes long (0: 512)
  KOV_SIM_CAM_LIST_NO_ENDT = 17,     // vq: the tag list lacks its "ENDT" pair
  KOV_SIM_CAM_LIST_IOFF = 18,        // vq: "IOFF" holds `value`
  KOV_SIM_CAM_FRAME_LARGE = 19,      // `value` (0: 1) more packets than the frame's size gives
  KOV_SIM_CAM_DATA_STALL = 20,       // the next `count` reads of 0x83 stall
  KOV_SIM_CAM_UNPLUG_COMMAND = 21,   // the command is taken, no reply comes and the camera is unplugged
  KOV_SIM_CAM_UNPLUG_FRAME = 22,     // the camera is unplugged after packet `where` of the next frame
};
KOV_API int kov_sim_camera_fault(int device, int kind, int count, uint32_t where, uint32_t value, const char* match);
KOV_API int kov_sim_camera_fault_clear(int device);

#ifdef __cplusplus
}  // extern "C"
#endif
