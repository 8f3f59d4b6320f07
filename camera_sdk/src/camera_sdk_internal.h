// What the parts of the camera interface library share: the binding of the SDK main library, the
// per-thread reply and last error, the camera record and the two request functions every command goes
// through.
//
// Threads: the binding is created and destroyed by qm_camera_open_sdk / qm_camera_close_sdk while no
// other call runs; every other call reads it. ThreadBlock is per thread. A CameraObject is used from any
// thread; its acquisition state is guarded as acquisition.cpp says; serial_map() holds its own mutex.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kov/camera/camera_sdk.h"
#include "kov/export.h"
#include "kov/kernel_client.h"

namespace kov::camera {

inline constexpr int kReplySize = 4096;
inline constexpr const char* kVqModule = "ZUZUZURI_KOV_VQ_CAMERA_DEVICE";
inline constexpr const char* kPelkoModule = "ZUZUZURI_KOV_PELKO_CAMERA_DEVICE";

struct ThreadBlock {
  int64_t arm_time;
  char reply[kReplySize];
  char last_error[256];
};
// The calling thread's block, all zero on first use.
ThreadBlock& thread_block();
// last_error "no error", reply " ".
void reset_thread();
// Takes the text only when it begins with "Error"; cut to 255 characters.
void set_last_error(const char* text);
// The text of a result code of the 23-entry table; "" for any other code.
const char* error_text(int code);
int fail(int code);  // set_last_error(error_text(code)), return code

struct SdkBinding {
  KernelClient* client = nullptr;
  void* main_library = nullptr;
  int (*qm_open_sdk)() = nullptr;
  int (*qm_close_sdk)() = nullptr;
  int (*qm_get_device_ids)(char*, unsigned int) = nullptr;
  int (*qm_open_device)(const char*, const char*, void**) = nullptr;
  int (*qm_close_device)(void*) = nullptr;
  int (*qm_get_data)(void*, const char*, void*, int) = nullptr;
  int (*qm_set_data)(void*, const char*, void*, int) = nullptr;
  int (*qm_get_device_module_ids)(char*, int) = nullptr;
  int (*qm_device_module_get_data)(const char*, const char*, void*, int) = nullptr;
  int (*qm_device_module_set_data)(const char*, const char*, void*, int) = nullptr;
  bool failed = false;
};
// Null before the first qm_camera_open_sdk and after qm_camera_close_sdk.
SdkBinding* binding();

// The bound entry points, answering 1 when missing (or without a binding).
int main_get_device_ids(char* text, unsigned int size);
int main_open_device(const char* module, const char* id, void** handle);
int main_close_device(void* handle);

// One request through qm_get_data / qm_set_data, with the reply scan for firmware phrases.
int send_get_command_internal(void* device, const char* key, void* value, int size);
int send_set_command_internal(void* device, const char* key, void* value, int size);
// Index of the first firmware error phrase (1..15, index order) found in the value, -1 for none; *at is
// where it begins.
int scan_reply(const char* value, int size, const char** at);

enum Feature {
  kColor, kEep, kFps, kGain, kBlackLevel, kPolarPhase, kTaps, kReadoutFrequency, kStatusLed, kNirBoost,
  kCoolingMode, kSfr, kPixelClockCountBase, kHotPixelCorrection, kFeatureCount
};

struct CameraObject {
  void* device = nullptr;
  std::atomic<bool> armed{false};
  std::unique_ptr<unsigned char[]> frame_buffer;  // the "arm" area, reused while its size stays
  uint32_t frame_buffer_size = 0;
  uint32_t bytes_per_frame = 0;  // of the last arm: bounds the tag-list reader
  qm_camera_frame_available_callback frame_callback = nullptr;
  void* frame_callback_context = nullptr;
  std::atomic<bool> stop_acquisition{true};
  std::thread acquisition_thread;
  std::atomic<double> measured_frame_rate{0.0};
  std::atomic<void*> last_image{nullptr};
  std::atomic<int> last_status{0};
  std::mutex start_mutex;
  std::condition_variable start_condition;
  bool thread_started = false;
  int image_size_override[2] = {0, 0};
  bool features[kFeatureCount] = {};
  std::vector<std::string> gain_table;
};

// Device id -> serial number, ordered by device id; every access holds its mutex.
struct SerialNumberMap {
  std::mutex mutex;
  std::map<std::string, std::string> map;
};
SerialNumberMap& serial_map();

// Feature words of a "discover" reply to flags, by exact word.
void read_feature_flags(CameraObject* camera, const std::vector<std::string>& words);
std::vector<std::string> split_words(const char* text);
// The device ids a DeviceIdList holds for one module, in order.
std::vector<std::string> extract_module_device_ids(const std::string& list, const char* module);
// Opens the device, reads "sernum" (and "usb_speed" when speed is given), closes it.
int open_camera_and_get_serial_number_and_usb_speed(const char* module, const char* id, std::string* serial,
                                                    std::string* speed);

// Held around every "stop" and while the acquisition thread reads a frame and the callback context.
std::mutex& acquisition_mutex();
// Sets the stop flag, sends "stop" and joins the acquisition thread; the code of "stop".
int disarm(CameraObject* camera);

int invalid_parameter();  // 1003
int unsupported();        // 1002
int firmware_command();   // 1005

}  // namespace kov::camera

#define CAMSDK_LOG(level, ...)                                                          \
  do {                                                                                  \
    if (::kov::camera::SdkBinding* b_ = ::kov::camera::binding(); b_ && b_->client)     \
      b_->client->level("qm_camera_sdk", __LINE__, __func__, __VA_ARGS__);              \
  } while (0)
#define LOG_TRACE(...) CAMSDK_LOG(log_trace, __VA_ARGS__)
#define LOG_INFO(...) CAMSDK_LOG(log_information, __VA_ARGS__)
#define LOG_ERROR(...) CAMSDK_LOG(log_error, __VA_ARGS__)
