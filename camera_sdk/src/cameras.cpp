// Discovery by serial number, and camera open and close.
#include <ctype.h>
#include <string.h>

#include <new>

#include "camera_sdk_internal.h"

namespace kov::camera {
namespace {

// Finds cameras by serial number, opens them and closes them again. Discovery opens each listed
// device briefly to read its serial number and records it under the device id in the shared map;
// opening searches that map, so the number must have been mapped first. Opening then sends "stop"
// and loads the feature flags and gain table into a new record, which closing frees after the
// acquisition thread has ended. The words here must stay in the order of enum Feature, as a word's
// index selects its flag.
constexpr const char* kFeatureWords[kFeatureCount] = {
    "color", "eep", "fps", "gain", "blklvl", "polar_phase", "taps", "readout_frequency", "statusled",
    "NIR_boost", "cooling_mode", "sfr", "pixel_clock_count_base", "hot_pixel_correction"};

// At most 127 characters, as the 128-byte serial number and speed texts hold.
std::string cut_127(const char* text) { return std::string(text, strnlen(text, 127)); }

void load_gain_table(CameraObject* camera) {
  ThreadBlock& t = thread_block();
  camera->gain_table.clear();
  // The request sets the reply to a blank first, so text left from an earlier command cannot match
  // "table"; the code is not needed for this test.
  send_get_command_internal(camera->device, "gain.disc", t.reply, kReplySize);
  if (!strstr(t.reply, "table")) {
    set_last_error("Error: Unsupported");
    return;
  }
  if (send_get_command_internal(camera->device, "gain.table", t.reply, kReplySize) != 0) return;
  if (strcmp(t.reply, "not applicable") == 0)
    camera->gain_table.push_back("1");
  else
    camera->gain_table = split_words(t.reply);
}

// Appends the serial numbers of one module's cameras to the text and maps them.
int add_camera_serial_numbers(const char* module, const std::vector<std::string>& ids, bool& first,
                              std::string& text) {
  for (const std::string& id : ids) {
    std::string serial;
    const int code = open_camera_and_get_serial_number_and_usb_speed(module, id.c_str(), &serial, nullptr);
    if (code != 0) {
      LOG_ERROR("open_camera_and_get_serial_number_and_usb_speed failed with error %d", code);
      return code;
    }
    // Falling back to the id keeps the list free of empty words and gives the camera a name to
    // open it by.
    if (serial.empty()) serial = id;
    // first is shared by the calls for both modules, so a space also separates the last number of
    // one from the first of the next.
    if (!first) text += ' ';
    text += serial;
    {
      std::lock_guard<std::mutex> lock(serial_map().mutex);
      serial_map().map[id] = serial;
    }
    first = false;
  }
  return 0;
}

}  // namespace

SerialNumberMap& serial_map() {
  static SerialNumberMap* map = new SerialNumberMap;  // outlives every waiting thread at exit
  return *map;
}

std::vector<std::string> split_words(const char* text) {
  std::vector<std::string> words;
  const char* p = text;
  while (*p) {
    while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
    const char* start = p;
    while (*p && !isspace(static_cast<unsigned char>(*p))) ++p;
    if (p > start) words.emplace_back(start, p);
  }
  return words;
}

void read_feature_flags(CameraObject* camera, const std::vector<std::string>& words) {
  for (bool& flag : camera->features) flag = false;
  for (const std::string& word : words)
    for (int i = 0; i < kFeatureCount; ++i)
      if (word == kFeatureWords[i]) camera->features[i] = true;
}

// The section is the module name, one separator character, ids that each end in a comma, and a
// closing period: "M:12,34,." gives "12" and "34". A missing name or period gives an empty list.
std::vector<std::string> extract_module_device_ids(const std::string& list, const char* module) {
  std::vector<std::string> ids;
  const size_t name = list.find(module);
  if (name == std::string::npos) return ids;
  const size_t start = name + strlen(module) + 1;
  if (start > list.size()) return ids;
  const size_t stop = list.find('.', start);
  if (stop == std::string::npos) return ids;
  size_t from = start;
  for (size_t comma = list.find(',', from); comma != std::string::npos && comma < stop;
       comma = list.find(',', from)) {
    ids.push_back(list.substr(from, comma - from));
    from = comma + 1;
  }
  return ids;
}

int open_camera_and_get_serial_number_and_usb_speed(const char* module, const char* id, std::string* serial,
                                                    std::string* speed) {
  ThreadBlock& t = thread_block();
  LOG_TRACE("open device with deviceId: %s", id);
  void* handle = nullptr;
  const int opened = main_open_device(module, id, &handle);
  if (opened != 0) LOG_ERROR("Error opening device  with error %d", opened);
  LOG_TRACE("Enter get_serial_number_internal()");
  int code = send_get_command_internal(handle, "sernum", t.reply, kReplySize);
  LOG_TRACE("get_serial_number_internal():  return from send_get_command_internal");
  if (code == 0) *serial = cut_127(t.reply);
  LOG_TRACE("Leave get_serial_number_internal()");
  if (code != 0) {
    // Only a device that did open is closed, and the caller gets the code of the failed read, not
    // of the close.
    if (opened == 0) main_close_device(handle);
    return code;
  }
  LOG_TRACE("get_serial_number_internal returns %s", serial->c_str());
  if (speed) {
    code = send_get_command_internal(handle, "usb_speed", t.reply, kReplySize);
    if (code != 0) {
      if (opened == 0) main_close_device(handle);
      return code;
    }
    *speed = cut_127(t.reply);
  }
  return main_close_device(handle);
}

}  // namespace kov::camera

using namespace kov::camera;

KOV_API int qm_camera_discover_available_cameras(char* buffer, int length) {
  if (!buffer || length < 1) return invalid_parameter();
  LOG_TRACE("Enter qm_camera_discover_available_cameras");
  char ids[1024] = {};
  const int code = main_get_device_ids(ids, sizeof ids);
  if (code != 0) {
    LOG_ERROR("Querying for device ids failed with error %d", code);
    return fail(code);
  }
  ids[sizeof ids - 1] = '\0';
  LOG_TRACE("get_device_ids returns %s", ids);
  const std::string list(ids);
  const std::vector<std::string> pelko = extract_module_device_ids(list, kPelkoModule);
  const std::vector<std::string> vq = extract_module_device_ids(list, kVqModule);
  LOG_TRACE("extracted_vq_device_ids size: %d", static_cast<int>(vq.size()));
  LOG_TRACE("extracted_pelko_device_ids size: %d", static_cast<int>(pelko.size()));
  std::string text;
  bool first = true;
  // A failed camera ends discovery at once, with the buffer untouched and the numbers read so far
  // still mapped.
  if (int r = add_camera_serial_numbers(kVqModule, vq, first, text); r != 0) return r;
  if (int r = add_camera_serial_numbers(kPelkoModule, pelko, first, text); r != 0) return r;
  LOG_TRACE("qm_camera_discover_available_cameras returns %s", text.c_str());
  int result = 0;
  if (text.size() + 1 <= static_cast<size_t>(length)) {
    memcpy(buffer, text.c_str(), text.size() + 1);
  } else {
    // For length 8, "1234 5678" is cut to "1234 56" and a zero byte. The map was filled from the
    // uncut numbers, so the camera can still be opened by its full number.
    memcpy(buffer, text.data(), static_cast<size_t>(length) - 1);
    buffer[length - 1] = '\0';
    set_last_error("Error: Insufficient buffer size");
    result = 1001;
  }
  LOG_TRACE("serial numbers output char array: %s", buffer);
  return result;
}

KOV_API int qm_camera_open_camera(const char* serial_number, void** camera_handle) {
  if (!serial_number || !camera_handle) return invalid_parameter();
  LOG_TRACE("Open camera with serial number %s", serial_number);
  reset_thread();
  std::string id;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(serial_map().mutex);
    // The map is ordered by device id as text, so if two devices share a serial number, the id
    // that sorts first is opened.
    for (const auto& [device_id, serial] : serial_map().map) {
      if (serial == serial_number) {
        id = device_id;
        found = true;
        break;
      }
    }
  }
  if (!found) return unsupported();
  void* device = nullptr;
  // The map does not say which module an id came from, so both are tried; if both fail, the second
  // code is returned.
  int code = main_open_device(kVqModule, id.c_str(), &device);
  if (code != 0) code = main_open_device(kPelkoModule, id.c_str(), &device);
  if (code != 0) {
    LOG_ERROR("Calling open_device command failed with error %d", code);
    return fail(code);
  }
  CameraObject* camera = new (std::nothrow) CameraObject;
  if (!camera) {
    main_close_device(device);
    return fail(1001);
  }
  camera->device = device;
  LOG_TRACE("Open camera handle %p", static_cast<void*>(camera));
  *camera_handle = camera;
  ThreadBlock& t = thread_block();
  {
    std::lock_guard<std::mutex> lock(acquisition_mutex());
    if (send_set_command_internal(device, "stop", t.reply, kReplySize) == 0) camera->armed = false;
  }
  // A failure from here on does not undo the open: the caller already has the handle and must
  // close it even when the code is not 0.
  code = send_get_command_internal(device, "discover", t.reply, kReplySize);
  if (code == 0)
    read_feature_flags(camera, split_words(t.reply));
  else
    LOG_ERROR("get_commands_list command failed with error %d", code);
  // Runs after the flags are read, because its requests overwrite the same per-thread reply.
  load_gain_table(camera);
  return code;
}

KOV_API int qm_camera_close_camera(void* handle) {
  if (!handle) return invalid_parameter();
  CameraObject* camera = static_cast<CameraObject*>(handle);
  reset_thread();
  LOG_TRACE("Close camera handle %p", handle);
  if (camera->armed || camera->acquisition_thread.joinable()) disarm(camera);
  // A failed "stop" leaves the thread running: it is stopped and joined before the record goes.
  camera->stop_acquisition.store(true);
  // Destroying a std::thread that is still joinable ends the process, so this must precede the
  // delete.
  if (camera->acquisition_thread.joinable()) camera->acquisition_thread.join();
  // The device goes first because the record owns the frame area handed over by "arm"; the record
  // is freed even if closing fails, so the handle is dead after any code.
  const int code = main_close_device(camera->device);
  if (code != 0) {
    LOG_ERROR("Closing camera handle %p failed with error %d", camera->device, code);
    fail(code);
  }
  delete camera;
  return code;
}
