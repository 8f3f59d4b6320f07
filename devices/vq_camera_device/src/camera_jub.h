// The VQ camera device module's inner pieces: the driver binding, the device table, the device record,
// the command exchange, column balance and acquisition.
//
// Locks, outermost first: a device's command lock (one command exchange at a time on its camera), the
// device table lock (slots and their column-balance caches), a device's acquisition lock (queues, lent
// frame and the geometry the acquisition job writes frames with). The hot-plug callback takes the table
// lock only around its look-ups and updates.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "kov/devices/kv_thread.h"
#include "kov/kv_queue.h"
#include "kov/usb_driver.h"
#include "kov/usb_hotplug_monitor.h"

namespace kov::vq {

inline constexpr const char* kModuleName = "ZUZUZURI_KOV_VQ_CAMERA_DEVICE";
inline constexpr int kIdChars = 256;
inline constexpr int kSlots = 8;
inline constexpr int kGains = 5;  // tables for gain indices 0 to 4
inline constexpr int kTableColumns = 4096;
inline constexpr int kCommandBytes = 1024;  // one command or reply transfer
inline constexpr int kPacketBytes = 16384;
inline constexpr int kPacketPixelBytes = 16380;
inline constexpr uint32_t kCommandTimeoutMs = 100;
inline constexpr uint32_t kForwardTimeoutMs = 200;  // forwarded keys and "id" during discovery
inline constexpr uint32_t kPollTimeoutDefaultMs = 100;
inline constexpr uint32_t kHeaderWord = 0x00009090;

// ---- Logging through the kernel (camera_jub_module.cpp) ----
void log_line(const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
#define VQ_LOG(...) ::kov::vq::log_line(__FILE__, __LINE__, __func__, __VA_ARGS__)

// ---- The USB driver module's functions ----
using kv_mem_alloc_dbg_fn = void* (*)(unsigned size, const char* file, int line);
using kv_mem_free_dbg_fn = void (*)(void* block, const char* file, int line);
using kv_mem_report_fn = void (*)();

struct Driver {
  kv_driver_config_fn config = nullptr;
  kv_driver_initialize_fn initialize = nullptr;
  kv_driver_uninitialize_fn uninitialize = nullptr;
  kv_driver_get_num_devices_fn get_num_devices = nullptr;
  kv_driver_device_path_fn device_path = nullptr;
  kv_driver_device_create_fn device_create = nullptr;
  kv_driver_device_create_path_fn device_create_path = nullptr;
  kv_driver_device_destroy_fn device_destroy = nullptr;
  kv_dev_open_fn open = nullptr;
  kv_dev_close_fn close = nullptr;
  kv_dev_read_fn read = nullptr;
  kv_dev_write_fn write = nullptr;
  kv_dev_ioctl_fn ioctl = nullptr;
  kv_mem_alloc_fn mem_alloc = nullptr;
  kv_mem_free_fn mem_free = nullptr;
  kv_mem_alloc_dbg_fn mem_alloc_dbg = nullptr;
  kv_mem_free_dbg_fn mem_free_dbg = nullptr;
  kv_mem_report_fn mem_report = nullptr;
};
// Bound while `g_driver_bound` is set (from a successful initialise to the uninitialise).
extern Driver g_drv;
extern std::atomic<bool> g_driver_bound;

// ---- The device table ----
enum : uint32_t { SLOT_PRESENT = 1, SLOT_CONNECTED = 2, SLOT_TABLES_VALID = 4 };

struct Slot {
  uint32_t flags;
  char id[kIdChars];
  char path[kIdChars];
  int gain_count;
  int table_width;
  uint32_t tables[kGains][kTableColumns];
};
extern std::mutex g_table_lock;
extern Slot g_slots[kSlots];
// Under g_table_lock.
int table_add_or_update(const char* id, const char* path);  // 1, or 0 with no free slot
Slot* table_find_id(const char* id);
Slot* table_find_path(const char* path);

// ---- The device record ----
enum : uint32_t { CAM_OPEN = 1, CAM_CC_ON = 2, CAM_CC_LOADED = 4 };

struct Camera {
  std::atomic<uint32_t> flags;
  char id[kIdChars];
  kv_device* device;
  devices::kv_thread* worker;
  kp_event* arm_event;
  uint8_t* packet;  // kPacketBytes, for data-channel reads

  std::mutex command_lock;
  int owed_replies;               // under command_lock: replies of commands given up at their time-out
  std::atomic<bool> stop;         // set by "stop", read and cleared by "image_wait_per_frame"
  std::atomic<bool> metadata;     // "image_metadata"
  std::atomic<uint32_t> poll_timeout_ms;

  // Read at "arm" (the caller's thread), used by column balance on the thread that takes frames.
  int bit_depth, width, height, pixel_count, image_bytes;

  // Column balance.
  int gain_index, gain_count, table_width, binned_columns;
  uint32_t raw[kGains][kTableColumns];
  float prepared[kGains][kTableColumns];

  // Acquisition, under acq_lock: the queues live from create to destroy (an "arm" empties and refills
  // them), the lent frame, and the geometry of the frames of the current arm.
  std::mutex acq_lock;
  kv_queue_of<uint8_t> free_frames, pending_frames;
  uint8_t* lent;
  uint8_t* arm_buffer;
  uint32_t frame_bytes, frame_count;
  uint32_t generation;  // counts "arm"s: a frame begun under an older arm is dropped
  bool armed;
  bool frame_metadata;  // the metadata flag as this arm cut its frames
  int frame_pixels, frame_bit_depth;
  std::atomic<bool> job_running, job_stop;
};

// ---- Commands (camera_jub.cpp) ----
// One command and its reply, giving up at timeout_ms (the read is aborted then). reply may be null.
int camera_command(Camera* cam, const char* text, int length, char* reply, int reply_size, uint32_t timeout_ms);
int device_command(kv_device* device, const char* text, int length, char* reply, int reply_size,
                   uint32_t timeout_ms);
int command_integer(Camera* cam, const char* text, int* value, uint32_t timeout_ms);  // 1 when sent
int camera_connect(const char* path);
void update_gain_index(Camera* cam, const char* reply);

// ---- Column balance (column_balance.cpp) ----
int column_balance_load(Camera* cam);
int column_balance_prepare(Camera* cam);
int column_balance_apply(Camera* cam, uint8_t* frame);

// ---- Acquisition (acquisition.cpp) ----
int acquisition_arm(Camera* cam, void* buffer, int size);
int acquisition_poll(Camera* cam, void* value);
int acquisition_wait(Camera* cam, void* value);
void acquisition_stop_frames(Camera* cam);
void acquisition_end(Camera* cam);  // stops the job and waits for it (destroy)

// ---- The command watchdog (camera_jub_kernel.cpp) ----
// Aborts the COMM read of a device once its deadline has passed. watch answers a ticket for unwatch,
// which answers true when the deadline passed and the read was aborted.
int watchdog_watch(kv_device* device, uint32_t timeout_ms);
bool watchdog_unwatch(int ticket);
void watchdog_shutdown();

}  // namespace kov::vq
