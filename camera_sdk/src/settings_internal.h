// The command builders and reply readers of the settings functions.
#pragma once

#include <errno.h>
#include <stdlib.h>

#include <initializer_list>
#include <limits>
#include <string>

#include "camera_sdk_internal.h"

namespace kov::camera {

inline CameraObject* as_camera(void* handle) { return static_cast<CameraObject*>(handle); }
inline char* reply() { return thread_block().reply; }

// A get of the command word; the reply is in reply().
inline int get(CameraObject* camera, const char* key) {
  return send_get_command_internal(camera->device, key, reply(), kReplySize);
}
// A set of the whole command text.
inline int set(CameraObject* camera, const std::string& text) {
  LOG_TRACE("Command String: %s", text.c_str());
  return send_set_command_internal(camera->device, text.c_str(), reply(), kReplySize);
}
// The word and each value in plain decimal, one blank before each.
inline std::string command(const char* word, std::initializer_list<long long> values) {
  std::string text = word;
  for (long long v : values) text += " " + std::to_string(v);
  return text;
}
inline std::string on_off(const char* word, int on) { return std::string(word) + (on ? " on" : " off"); }

// A decimal number from the start of the text (leading white space skipped, what follows it ignored);
// false when the text does not begin with a number or the number does not fit T.
template <class T>
bool to_number(const char* text, T* out) {
  char* end = nullptr;
  errno = 0;
  if constexpr (std::is_floating_point_v<T>) {
    const double v = strtod(text, &end);
    if (end == text || errno == ERANGE) return false;
    *out = static_cast<T>(v);
  } else {
    const long long v = strtoll(text, &end, 10);
    if (end == text || errno == ERANGE) return false;
    if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
        v > static_cast<long long>(std::numeric_limits<T>::max()))
      return false;
    *out = static_cast<T>(v);
  }
  return true;
}

// Get the word and store the whole reply read as a number.
template <class T>
int get_number(void* handle, const char* key, T* out) {
  if (!handle || !out) return invalid_parameter();
  if (int code = get(as_camera(handle), key); code != 0) return code;
  T value;
  if (!to_number(reply(), &value)) return firmware_command();
  *out = value;
  return 0;
}

// Whitespace-separated integers in order until one cannot be read.
inline std::vector<long long> parse_number_list(const char* text) {
  std::vector<long long> numbers;
  for (const std::string& word : split_words(text)) {
    long long v;
    if (!to_number(word.c_str(), &v)) break;
    numbers.push_back(v);
  }
  return numbers;
}

inline bool has(void* handle, Feature feature) { return as_camera(handle)->features[feature]; }

}  // namespace kov::camera
