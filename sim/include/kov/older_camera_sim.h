// libkov_camera_sim.so, older cameras: a firmware model of the older camera generation that kov_sdk
// reaches through its three transport plug-ins, and the control API tests and programs drive it with.
//
// A camera answers sync table datagrams and text command datagrams on one byte stream in each direction
// (the wire of kov/plugin_sdk/wire.h): every sync table reply is followed by its exception datagram, every
// text reply ends in three filler bytes ("\r\n>" unless configured). It keeps the 89-entry sync table
// (value, text, 56-byte attribute), a tap-balance flash of pages with one page buffer, and a frame source.
//
// Transports (kov/plugin_sdk/plugin.h interface types):
//   - KOV_OLDER_GRABWELL (5, Camera Link) and KOV_OLDER_NETWELL (4, GigE): reached in process through the
//     channel functions below, which libgrabwell.so and libnetwell.so call.
//   - KOV_OLDER_USB (3): a device of the simulated USB bus (kov/camera_sim.h), model "older", product id
//     KOV_OLDER_PRODUCT_ID: commands OUT on endpoint 0x01, replies IN on 0x81, frames IN on 0x86. The bus's
//     faults, request log, speed and unplugging apply. libkov_usb.so reaches it through the platform's
//     device interface.
//
// Frames. The source picture (kov_older_source_frame) is a deterministic 16-bit image per camera kind:
// "mono" a ramp with a bright bar that moves 8 columns per frame; "bayer" four patches (red, green, blue,
// grey from the top left, clockwise) sampled through the colour filter phase. Option scene=noise gives
// every colour of every sensor pixel a value of its own per frame (a hash of frame, column, row and
// colour, 0 to 2^bits - 1), sampled through the phase on bayer cameras, the green one on mono cameras. The delivered frame has
// H_SIZE columns and the rows of the vertical window (V_ROI_ORIGIN, V_ROI_PIXELS; 4-tap cameras: the window
// mirrored around the sensor's middle, V_RO_LINES rows), binned by V_BIN on the camera (sums held at
// 2^bits - 1); horizontal binning and cropping are the host's. Each tap's region is scaled by its gain
// (rounded, held at the maximum), then read out:
//   1 tap:  raster order.
//   2 taps: per row A0 B0 A1 B1 ..., A_k = column k, B_k = column w-1-k (k < w/2); an odd width sends the
//           middle column as the row's last sample.
//   4 taps: groups t0 t1 t2 t3 for row pairs r < h/2 and k < w/2: (r, k), (r, w-1-k), (h-1-r, k),
//           (h-1-r, w-1-k); then an odd height's middle row, then an odd width's middle column (top down,
//           middle row left out).
// Tap gains: tap 1 the left (top left) region, tap 2 the right (top right), tap 3 bottom right, tap 4
// bottom left. GigE frames of 2- and 4-tap cameras are 12-bit packed: per two samples s0 s1 the bytes
// s0 >> 4, (s0 & 15) | (s1 & 15) << 4, s1 >> 4 (an odd count pads a zero sample).
//
// Free-running frames flow while CAMERA_STATE is 2, paced by "fps" (default 100, 0: as fast as the host
// reads). Armed cameras ("arm" text) send max(1, FRAME_COUNT) frames per SW_TRIG write or trigger edge.
//
// Options, as "KEY=VALUE" items separated by '/' (the same keys in kov_older_config.options, in
// KOV_SIM_DEVICES model texts "older/KEY=VALUE/..." and in KOV_SIM_OLDER_CAMERAS):
//   kind=mono|bayer   size=WxH   taps=1|2|4   bits=8..16 (BITS_PER_PIXEL, default 12)   clock=20|40
//   rev=TEXT (SVN_REVISION bytes, at most 4)   model=TEXT   fpga=TEXT ("info" reply)   name=TEXT
//   cfa=TEXT (CFA_TYPE; bayer default "Bayer", mono: absent)   phase=1..4|red|blue|gr|gb
//   ccm=9 numbers joined by '+'   dwb=9 numbers   colorspace=TEXT   ir=TEXT
//   tapgain=g1+g2[+g3+g4]   pagesize=N   pages=N   flash=table|erased   tbrows=N (rows of the built tables)
//   calc=K (CALC_STATE reads 2 after K polls; -1 never)   filler=3 characters   fps=N   packed=0|1
//   hbinshare=0|1 (H_BIN attribute flag 2)   scene=default|noise
// A malformed option fails the plug (environment entries are skipped and say why on standard error).
//
// Environment: KOV_SIM_DEVICES entries naming the model "older" plug kov_usb cameras (an empty PID is
// KOV_OLDER_PRODUCT_ID), e.g. "::OU1001:2:older/taps=2/size=640x480". KOV_SIM_OLDER_CAMERAS lists
// grabwell and netwell cameras as TRANSPORT:SERIAL[:older/KEY=VALUE...] entries separated by ',' or ';',
// TRANSPORT "grabwell" or "netwell", e.g. "grabwell:GW01:older/taps=4,netwell:NW01:older/taps=2". Both
// are read when the simulator library loads.
//
// Threads: every function may be called from any thread. Ids of unplugged cameras stay valid (their log,
// flash and source frames can be read) until kov_older_reset. Blocking calls (channel receive, frame take,
// watch) wait on the platform's clock, so under its test clock a silent camera costs test time only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kov/export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KOV_OLDER_MODEL "older"
#define KOV_OLDER_PRODUCT_ID 0x4010
#define KOV_OLDER_CAMERAS_ENV "KOV_SIM_OLDER_CAMERAS"
enum { KOV_OLDER_USB = 3, KOV_OLDER_NETWELL = 4, KOV_OLDER_GRABWELL = 5 };
// Endpoints of the USB form.
enum { KOV_OLDER_EP_COMMAND = 0x01, KOV_OLDER_EP_REPLY = 0x81, KOV_OLDER_EP_FRAMES = 0x86 };

// Results: >= 0 success; negative failures.
enum {
  KOV_OLDER_E_ARGUMENT = -1,   // null or malformed argument, unknown option
  KOV_OLDER_E_NO_CAMERA = -2,  // no camera with this id
  KOV_OLDER_E_GONE = -3,       // the camera has been unplugged
  KOV_OLDER_E_TOO_LARGE = -4,  // the frame does not fit the buffer (it is dropped and logged)
  KOV_OLDER_E_CANCELLED = -5,  // a blocking call was woken by its cancel function
};

// ---- Cameras -----------------------------------------------------------------------------------------
typedef struct kov_older_config {
  int transport;         // KOV_OLDER_USB, KOV_OLDER_NETWELL or KOV_OLDER_GRABWELL
  const char* serial;    // SERIAL_NUMBER text (1 to 31 characters; may be in braces); USB: also the bus serial
  const char* options;   // null or "KEY=VALUE/KEY=VALUE..."
  uint32_t usb_speed;    // USB: the bus speed word (0: super speed)
} kov_older_config;

KOV_API int kov_older_plug(const kov_older_config* config);  // camera id > 0
KOV_API int kov_older_unplug(int camera);                     // USB: through the bus
KOV_API int kov_older_replug(int camera);                     // a new camera, same serial and options; its id
KOV_API void kov_older_reset(void);                           // unplugs and forgets every older camera
KOV_API int kov_older_count(int transport);                   // plugged cameras of a transport
KOV_API int kov_older_camera_at(int transport, int index);    // id of the index-th plugged one, in plug order
KOV_API int kov_older_transport(int camera);                  // its transport, or an error
KOV_API int kov_older_is_plugged(int camera);                 // 1 plugged, 0 unplugged, or an error
KOV_API int kov_older_usb_device(int camera);                 // bus device id of a USB camera
KOV_API int kov_older_from_usb_device(int device);            // camera of a bus device id
KOV_API int kov_older_find(const char* serial);               // the plugged camera with this serial (newest)
// One "KEY=VALUE", as in the options, on a plugged camera (identity, geometry, taps, bit depth, flash,
// colour set-up): the sync table and the flash return to their power-on state under the new option.
KOV_API int kov_older_set_option(int camera, const char* option);

// ---- The sync table ------------------------------------------------------------------------------------
typedef struct kov_older_attribute {  // the 56-byte record a GET_ATTRIBUTES reply carries
  int32_t index;
  char name[32];
  int32_t data_type, flags, min, max, def;
} kov_older_attribute;

KOV_API int kov_older_get_value(int camera, int index, int32_t* value);
KOV_API int kov_older_set_value(int camera, int index, int32_t value);        // no range check
KOV_API int kov_older_set_text(int camera, int index, const char* text);      // at most 32 bytes kept
KOV_API int kov_older_get_text(int camera, int index, char* out, size_t out_len);
KOV_API int kov_older_get_attribute(int camera, int index, kov_older_attribute* out);
KOV_API int kov_older_set_attribute(int camera, int index, const kov_older_attribute* attribute);
// An absent entry answers every command with the BAD INDEX exception (a mono camera's CFA_TYPE).
KOV_API int kov_older_set_present(int camera, int index, int present);

// ---- Flash -------------------------------------------------------------------------------------------
KOV_API int kov_older_flash_geometry(int camera, int32_t* page_size, int32_t* pages);
KOV_API int kov_older_flash_read(int camera, uint32_t address, void* out, uint32_t length);
KOV_API int kov_older_flash_write(int camera, uint32_t address, const void* data, uint32_t length);
KOV_API int kov_older_flash_erase(int camera);  // every byte 0xFF
// Writes the directory and both tables (rows of mV then tap gains, as float32) with their SHA-1 digests.
// gains: rows x taps values per table, row after row; tables 0 (20 MHz) and 1 (40 MHz) get the same data.
KOV_API int kov_older_flash_build(int camera, int rows, int taps, const float* millivolts, const float* gains);

// ---- Frames ------------------------------------------------------------------------------------------
typedef struct kov_older_frame_info {
  int32_t width, height;  // delivered geometry (before readout order and packing)
  int32_t taps, bits, packed;
  uint32_t bytes;         // bytes of the delivered frame
  uint32_t frame_number;  // counts from 0 per camera
} kov_older_frame_info;

// The 16-bit source picture of frame `frame_number` in the current geometry, before tap gains, readout
// order and packing (what a perfect host rebuilds); answers the sample count, or an error (capacity in
// samples too small: KOV_OLDER_E_TOO_LARGE, info still filled).
KOV_API int kov_older_source_frame(int camera, uint32_t frame_number, uint16_t* out, size_t capacity,
                                   kov_older_frame_info* info);
// The geometry the next frame will have.
KOV_API int kov_older_frame_geometry(int camera, kov_older_frame_info* info);
// A hardware trigger edge (frames are sent when the camera is armed and its hardware trigger is on).
KOV_API int kov_older_trigger(int camera);
KOV_API int kov_older_frames_sent(int camera);
KOV_API int kov_older_frames_refused(int camera);  // frames that did not fit the host's buffer

// ---- The in-process channel (grabwell, netwell) -----------------------------------------------------
// send: the bytes taken (a short-send fault takes fewer). recv: up to length bytes of the reply stream,
// waiting at most timeout_ms for the first; 0 on time-out, negative on a fault or when the camera is gone.
KOV_API int32_t kov_older_channel_send(int camera, const void* data, int32_t length);
KOV_API int32_t kov_older_channel_recv(int camera, void* buffer, int32_t length, uint32_t timeout_ms);
// Waits (at most timeout_ms; 0xFFFFFFFF: no limit) for the next frame and copies it: its byte count, 0 on
// time-out, KOV_OLDER_E_TOO_LARGE (the frame is dropped and logged), KOV_OLDER_E_GONE, or
// KOV_OLDER_E_CANCELLED after kov_older_frame_cancel. A null buffer takes the frame and drops it (a host
// without a free buffer). info (may be null) describes the frame.
KOV_API int32_t kov_older_frame_take(int camera, void* buffer, uint32_t capacity, uint32_t timeout_ms,
                                     kov_older_frame_info* info);
KOV_API int kov_older_frame_cancel(int camera);  // wakes the current or next frame_take of the camera

// Plug and unplug events of a transport's in-process cameras, for a plug-in's own thread.
KOV_API int kov_older_watch_open(int transport);  // watch id > 0; sees events from now on
// 1 with *kind (1 plugged, 2 unplugged) and *camera, 0 on time-out, -1 when closed or woken.
KOV_API int kov_older_watch_next(int watch, uint32_t timeout_ms, int* kind, int* camera);
KOV_API void kov_older_watch_wake(int watch);
KOV_API void kov_older_watch_close(int watch);  // no thread may still wait in it

// ---- Command log -------------------------------------------------------------------------------------
enum {
  KOV_OLDER_LOG_GET = 1,        // sync table GET
  KOV_OLDER_LOG_SET = 2,        // SET, value form
  KOV_OLDER_LOG_SET_BYTES = 3,  // SET, byte form (text holds the bytes as received, up to 32)
  KOV_OLDER_LOG_GET_ATTRIBUTES = 4,
  KOV_OLDER_LOG_TEXT = 5,       // text command: text as received, reply the reply body without filler
  KOV_OLDER_LOG_REFUSED = 6,    // a datagram the camera refused (text says why)
  KOV_OLDER_LOG_NOTE = 7,       // a note of the transport (a refused frame, a dropped one)
};
typedef struct kov_older_log_entry {
  uint64_t time_ms;   // the platform's steady clock (the test clock when it runs)
  int32_t kind;       // KOV_OLDER_LOG_*
  int32_t command;    // the command byte (sync table), or the datagram kind
  int32_t index;      // sync table index, -1 for texts
  int32_t value;      // SET: the value sent; GET: the value answered
  int32_t reply;      // SET: the value now in force
  int32_t exception;  // exception code sent after the reply (0: none), -1: no reply sent
  char text[256];     // text command, refusal reason or note (cut to 255)
  char reply_text[256];
} kov_older_log_entry;

KOV_API int kov_older_log_count(int camera);
KOV_API int kov_older_log_get(int camera, int position, kov_older_log_entry* out);
KOV_API int kov_older_log_clear(int camera);
KOV_API int kov_older_log_note(int camera, const char* text);

// ---- Faults ------------------------------------------------------------------------------------------
// A fault applies to the next `count` occasions (count 0: until cleared); kinds and their param:
enum {
  KOV_OLDER_FAULT_PARTIAL = 1,       // receives deliver at most param bytes (>= 1) each
  KOV_OLDER_FAULT_DELAY = 2,         // replies to the next commands become readable param ms later
  KOV_OLDER_FAULT_SILENT = 3,        // the next commands get no reply at all
  KOV_OLDER_FAULT_RECV_NEGATIVE = 4, // receives answer -param (param 0: -1) and deliver nothing
  KOV_OLDER_FAULT_SEND_SHORT = 5,    // sends take only param bytes (param 0: one less than offered)
  KOV_OLDER_FAULT_LENGTH = 6,        // replies carry the length field param (sync: reply datagram; text: L)
  KOV_OLDER_FAULT_BAD_INDEX = 7,     // commands on sync index param answer the BAD INDEX exception
  KOV_OLDER_FAULT_EXCEPTION = 8,     // sync replies are followed by exception code param
  KOV_OLDER_FAULT_FRAME_OVERSIZE = 9,  // frames carry param extra bytes beyond their announced size
};
KOV_API int kov_older_fault(int camera, int kind, int count, uint32_t param);
// The next `count` text commands beginning with prefix get no reply (flash replies lost, for instance).
KOV_API int kov_older_fault_text(int camera, const char* prefix, int count);
// Appends bytes to the reply stream now, ahead of every later reply (stale bytes).
KOV_API int kov_older_inject(int camera, const void* data, uint32_t length);
KOV_API int kov_older_fault_clear(int camera);

#ifdef __cplusplus
}  // extern "C"
#endif
