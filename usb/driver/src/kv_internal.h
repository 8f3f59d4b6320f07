// Internal records of the USB driver module: device records, channels, transfers.
//
// Threads: per channel one thread at a time reads or writes (the active transfer is a single field);
// DEV_IOCTL_IO_ABORT, the other kv_dev_ioctl codes, vendor requests and kv_dev_close may come from any
// thread meanwhile. Owns: a record belongs to its creator until kv_driver_device_destroy; while open it
// owns its device file, transfers, queues and pump threads, which kv_dev_close releases.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "kov/kv_queue.h"
#include "kov/platform.h"
#include "kov/platform_device.h"
#include "kov/usb_driver.h"
#include "kv_worker.h"

namespace kov {

constexpr int KV_NUM_CHANNELS = 4;
constexpr uint32_t KV_DEV_FLAG_OPENED = 0x1;
constexpr uint32_t KV_CHANNEL_ENABLED = 0x1;
constexpr uint32_t KV_CHANNEL_QUEUED = 0x2;
constexpr int KV_PATH_CHARS = 256;  // 255 characters and the terminating zero

const char* kv_channel_name(int channel);

// One transfer: the overlapped record and the request block (header, then payload) the driver reads and
// writes. Page allocated, zero-filled. payload_size is fixed at allocation; the block and the record
// belong to the driver while the request pends and otherwise to the one thread that holds the entry
// (taken from a queue, or the channel's active transfer); DEV_IOCTL_IO_ABORT from another thread only
// hands the record to a cancellation.
struct kv_usb_transfer {
  uint32_t payload_size;
  kp_overlapped ov;  // ov.event: auto-reset
  alignas(8) unsigned char block[];  // UsbTransferHeader (38 bytes), then payload_size bytes

  UsbTransferHeader* header() { return reinterpret_cast<UsbTransferHeader*>(block); }
  unsigned char* payload() { return block + USB_TRANSFER_HEADER_SIZE; }
  uint32_t block_size() const { return USB_TRANSFER_HEADER_SIZE + payload_size; }
};

struct kv_device_rec;

// Written at open, and again (device, channel) by the thread that issues it, which holds it then.
struct kv_transfer_entry {
  kv_device_rec* device;
  int channel;
  kv_usb_transfer* transfer;
};

// Who writes what. The atomics may be read and written from any thread (kv_dev_ioctl's settings act at
// once). The plain fields have one writer each, and readers that cannot overlap it:
//  - handle, entries, transfer_queue, active_queue, allocated: written by kv_dev_open and kv_dev_close
//    (under the device's lifecycle lock); read by the pump and by calls counted in the device's
//    `busy` that found it open, which neither function overlaps (open publishes them before it sets
//    KV_DEV_FLAG_OPENED; close frees them only once `busy` is 0 and the pump has ended).
//  - pump: written by open and close under the lifecycle lock; read by its own thread while it runs.
struct kv_channel {
  std::atomic<uint32_t> flags;            // KV_CHANNEL_ENABLED, KV_CHANNEL_QUEUED
  std::atomic<uint8_t> endpoint;          // reads set bit 7, writes clear it
  kp_device_file* handle;                 // copied at open
  std::atomic<int> transfer_count;        // set only while closed; takes effect at the next open
  std::atomic<int> transfer_size;         // payload bytes per transfer; as transfer_count
  std::atomic<int> read_length;           // bytes a read hands out
  std::atomic<int> payload_offset;        // first payload byte a read hands out
  kv_transfer_entry* entries;             // transfer_count entries while open (allocated count below)
  kv_queue_of<kv_transfer_entry> transfer_queue;  // idle entries
  kv_queue_of<kv_transfer_entry> active_queue;    // queued mode: entries whose read is issued, in issue order
  kv_thread* pump;                        // queued mode: the read pump
  std::atomic<kv_transfer_entry*> active; // the entry a read waits on
  int allocated;                          // entries that hold a transfer
  // Queued mode: entries handed back to TRANSFER_QUEUE quietly (without waking the pump) since the
  // pump was last woken; the reader that hands them back keeps it.
  std::atomic<int> returned_quietly;
};

// Queued mode hands transfers between the pump and the reader in runs: each side wakes the other once
// per this many entries (half the channel's transfers), and always before it waits itself.
inline int kv_wake_run(const kv_channel& ch) { return ch.allocated > 2 ? ch.allocated / 2 : 1; }

// The record behind the opaque kv_device of the exports. num_channels and path are written once, at
// creation; handle follows the rule of the channel's plain fields above.
struct kv_device_rec {
  std::atomic<uint32_t> flags;  // KV_DEV_FLAG_OPENED
  int num_channels;
  kv_channel channels[KV_NUM_CHANNELS];
  char path[KV_PATH_CHARS];
  kp_device_file* handle;
  // kv_dev_open and kv_dev_close run one at a time: a second close waits and finds the device closed.
  std::mutex lifecycle;
  // Close coordination: every call that uses the file or the transfers counts itself in `busy` for its
  // whole length; kv_dev_close sets `closing` (such calls then refuse), wakes those inside and waits
  // until none is left before it releases anything.
  std::atomic<int> busy;
  std::atomic<int> closing;
  // Set when a pump thread could not be ended: its channel's memory (and so this record) stays.
  std::atomic<int> pinned;
};

inline kv_device_rec* rec(kv_device* device) { return reinterpret_cast<kv_device_rec*>(device); }
inline kv_device* pub(kv_device_rec* device) { return reinterpret_cast<kv_device*>(device); }

// Device records (kv_device_usb): a new closed record with the channel defaults, or null.
kv_device_rec* kv_device_record_create(const char* path);
void kv_device_record_release(kv_device_rec* device);

}  // namespace kov

extern "C" {
KOV_API int kv_dev_open(kv_device* device);
KOV_API int kv_dev_close(kv_device* device);
}
