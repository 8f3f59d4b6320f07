// The Pelko module's own USB layer over the cameras' kernel driver (device files and the driver's
// requests; no USB driver module): enumeration with vendor and product ids, the command channel (one
// text out on 0x02, one reply in on 0x82) and a ring of queued data reads on 0x83 whose completed
// packets go, in issue order, to a callback on the record's reader thread "packet_handler_thread".
//
// Results: 1 for success and 0 for failure, as the module's internal functions answer.
//
// Threads: enumeration (kv_usb_get_num, and the list it rebuilds) is serialised inside; command
// exchanges on one record must not overlap (the device serialises them); kv_usb_close must not overlap
// any other call on its record and must not be called from the record's callback. Owns: kv_usb_create
// hands out the record and its file; kv_usb_close ends the reader, every pending request and frees all.
#pragma once

#include <stdint.h>

#include <atomic>

#include "kov/platform_device.h"

namespace kov::pelko {

inline constexpr int kMaxListedDevices = 8;
inline constexpr int kPathChars = 256;
inline constexpr uint32_t kCommandBytes = 1024;
inline constexpr uint32_t kDataPacketBytes = 16384;
inline constexpr uint32_t kDataPacketCount = 1000;
inline constexpr uint32_t kSendWaitMs = 1000;
inline constexpr uint32_t kIdWaitMs = 1000;
inline constexpr uint32_t kReplyWaitMs = 10000;

struct ListedDevice {
  uint16_t vendor_id;
  uint16_t product_id;
  char path[kPathChars];
};

// One queued transfer: the overlapped record with its event, then the block handed to the driver (the
// 38-byte header and the payload).
struct TransferPacket {
  uint32_t index;
  uint32_t request_length;  // payload + 38
  kp_overlapped overlapped;
  uint8_t* payload() { return block + USB_TRANSFER_HEADER_SIZE; }
  UsbTransferHeader* header() { return reinterpret_cast<UsbTransferHeader*>(block); }
  uint8_t block[];  // header, then payload
};

struct PacketArray {
  uint32_t endpoint;  // endpoint number: 2 command, 3 data
  uint32_t count;
  uint32_t size;      // payload bytes
  uint32_t timeout;
  TransferPacket** packets;
};

// Called for each completed data packet: (unused, payload bytes received, payload, context).
using DataCallback = void (*)(void* unused, uint32_t length, uint8_t* payload, void* context);

struct UsbRecord {
  uint16_t vendor_id;
  uint16_t product_id;
  kp_device_file* file;
  char path[kPathChars];
  PacketArray command;
  PacketArray data;
  DataCallback callback;
  void* context;
  kp_port* port;  // rotation of the data packets
  std::atomic<bool> running;
  kp_thread* reader;
  int stale_replies;  // command replies that timed out and may still arrive
};

// Binds the device-setup functions of the platform's setup library (once; later calls answer the
// first result).
int kv_usb_initialize();
// Rebuilds the list (at most eight devices); answers its count (0 without the setup functions).
int kv_usb_get_num();
// A copy of entry index of the list; false when index is outside it.
bool kv_usb_listed(int index, ListedDevice* out);

UsbRecord* kv_usb_create(int index);
// A record for a device path, with the given ids (the hot-plug arrival).
UsbRecord* kv_usb_create_with_path(const char* path, uint16_t vendor_id, uint16_t product_id);
int kov_usb_packet_create(PacketArray* array);
int kv_usb_open(UsbRecord* record);
int kv_usb_close(UsbRecord* record);

// The speed request: the driver's answer, or -1 when it failed.
int kv_usb_speed(UsbRecord* record);

int kv_usb_send(UsbRecord* record, const char* text);  // text: a 1,024-byte buffer
// get_id: "id" and its answer (one that begins with "id" is no id); out holds kPathChars bytes.
int get_id(UsbRecord* record, char* out);
// The command text (at most 1,023 characters) and its reply, cut to reply_size and zero-terminated
// (reply may be null).
int camera_command(UsbRecord* record, const char* text, char* reply, int reply_size);

}  // namespace kov::pelko
