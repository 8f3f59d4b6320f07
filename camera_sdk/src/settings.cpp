// The settings functions: text, number, region, modes and switches, ranges, and the two underscore
// functions. Each is one or two text commands through the request functions.
#include <string.h>

#include "settings_internal.h"

using namespace kov::camera;

namespace {

// Copies a text reply into a buffer of length bytes, terminator included. A reply that does not
// fit is cut but still terminated, and the return is 1 instead of 0: "ABCDE" into 4 bytes stores
// "ABC".
int get_text_command(void* handle, char* buffer, int length, const char* key) {
  if (!handle || !buffer || length < 1) return invalid_parameter();
  if (int code = get(as_camera(handle), key); code != 0) return code;
  const size_t n = strlen(reply());
  if (n < static_cast<size_t>(length)) {
    memcpy(buffer, reply(), n + 1);
    return 0;
  }
  memcpy(buffer, reply(), static_cast<size_t>(length) - 1);
  buffer[length - 1] = '\0';
  return 1;
}

// The pointers are tested before the feature, so a null handle is answered as an invalid parameter
// and never reaches has().
int get_number_if(void* handle, int* out, Feature feature, const char* key) {
  if (!handle || !out) return invalid_parameter();
  if (!has(handle, feature)) return unsupported();
  return get_number(handle, key, out);
}

// Lets a setter put its range test and its command text into one line. Both arguments are built
// before the handle is tested, so they must not depend on the handle.
int set_checked(void* handle, bool valid, const std::string& text) {
  if (!handle || !valid) return invalid_parameter();
  return set(as_camera(handle), text);
}

// Both ends of a range: word.min, then word.max. A reply that is not a number stores 0 and answers 1005.
template <class T>
int get_range(void* handle, const char* word, T* minimum, T* maximum) {
  if (!handle || !minimum || !maximum) return invalid_parameter();
  CameraObject* camera = as_camera(handle);
  const std::string min_key = std::string(word) + ".min";
  const std::string max_key = std::string(word) + ".max";
  if (int code = get(camera, min_key.c_str()); code != 0) return code;
  // The first reply has to be converted before the second get, since both answers are read through
  // reply(). An unreadable minimum is only remembered here, so that the maximum is still asked
  // for.
  bool readable = to_number(reply(), minimum);
  if (!readable) *minimum = 0;
  int code = get(camera, max_key.c_str());
  if (code == 0) {
    if (!to_number(reply(), maximum)) {
      *maximum = 0;
      readable = false;
    }
  }
  LOG_TRACE("get_range returns %s", (min_key + ": " + std::to_string(*minimum) + "  " + max_key + ": " +
                                     std::to_string(*maximum)).c_str());
  // A failed query of the maximum takes precedence over an unreadable minimum; its own code is
  // returned then.
  if (code == 0 && !readable) return firmware_command();
  return code;
}

// The first words of "hwtrig": the mode word, then the polarity word.
int read_polarity(CameraObject* camera, int* polarity) {
  const int code = get(camera, "hwtrig");
  if (code != 0) return code;
  const std::vector<std::string> words = split_words(reply());
  // Only a reply of exactly two words carries a polarity: "std lo" gives 1 and "std hi" gives 0.
  // Otherwise *polarity keeps its value, which is why both setters start theirs at 0.
  if (words.size() == 2) *polarity = words[1] == "lo" ? 1 : 0;
  return 0;
}

// "NIR_boost" and "cooling_mode": a flag, then whether the maximum is not "0".
int get_is_supported_by_max(void* handle, int* out, Feature feature, const char* max_key) {
  if (!handle || !out) return invalid_parameter();
  // A missing feature is an ordinary answer here, 0 with a return of 0. The maximum further down
  // is compared as text and not parsed, so any reply but exactly "0" means supported.
  if (!has(handle, feature)) {
    *out = 0;
    return 0;
  }
  if (int code = get(as_camera(handle), max_key); code != 0) return code;
  *out = strcmp(reply(), "0") == 0 ? 0 : 1;
  return 0;
}

// Folds errors into false: when the query of the maximum fails, the NIR boost and cooling
// functions answer unsupported and not the query's own code.
bool supported_by_max(void* handle, Feature feature, const char* max_key) {
  int supported = 0;
  return get_is_supported_by_max(handle, &supported, feature, max_key) == 0 && supported;
}

// Tells whether the camera has the feature. Its absence is a result of 0, not an error, unlike in
// the getters and setters of the same features.
int get_flag(void* handle, int* out, Feature feature) {
  if (!handle || !out) return invalid_parameter();
  *out = has(handle, feature) ? 1 : 0;
  return 0;
}

// Exactly "off" is 0; any other reply 1.
int get_not_off(void* handle, int* out, const char* key) {
  if (!handle || !out) return invalid_parameter();
  if (int code = get(as_camera(handle), key); code != 0) return code;
  *out = strcmp(reply(), "off") == 0 ? 0 : 1;
  return 0;
}

// A reply that is one of the words; another reply answers `otherwise`.
int get_word_index(void* handle, int* out, const char* key, std::initializer_list<const char*> words,
                   int otherwise) {
  // Neither pointer is tested here, so callers must do that first. The index of the matching word
  // is the result, which makes the order of the list part of the interface.
  if (int code = get(as_camera(handle), key); code != 0) return code;
  int i = 0;
  for (const char* word : words) {
    if (strcmp(reply(), word) == 0) {
      *out = i;
      return 0;
    }
    ++i;
  }
  // *out is left untouched when no word matches. 1002 goes through unsupported(), while another
  // code would be returned as it stands.
  return otherwise == 1002 ? unsupported() : otherwise;
}

}  // namespace

// Texts

KOV_API int qm_camera_get_model(void* c, char* t, int n) { return get_text_command(c, t, n, "model"); }
KOV_API int qm_camera_get_name(void* c, char* t, int n) { return get_text_command(c, t, n, "name"); }
KOV_API int qm_camera_get_serial_number(void* c, char* t, int n) { return get_text_command(c, t, n, "sernum"); }
KOV_API int qm_camera_get_firmware_version(void* c, char* t, int n) { return get_text_command(c, t, n, "ver"); }

// The limit applies to the whole command. "name " takes 5 bytes, so a name of 1,018 bytes passes
// and one of 1,019 is refused.
KOV_API int qm_camera_set_name(void* handle, const char* name) {
  if (!handle || !name) return invalid_parameter();
  const std::string text = std::string("name ") + name;
  if (text.size() >= 1024) return invalid_parameter();
  // The unlock command goes out before the name, and if it fails the name is not sent.
  if (int code = send_set_command_internal(as_camera(handle)->device, "unlock dl", reply(), 4); code != 0)
    return code;
  return set(as_camera(handle), text);
}

// Numbers

KOV_API int qm_camera_get_exposure_time(void* c, long long* v) { return get_number(c, "exp", v); }
KOV_API int qm_camera_get_image_width(void* c, int* v) { return get_number(c, "image_width", v); }
KOV_API int qm_camera_get_image_height(void* c, int* v) { return get_number(c, "image_height", v); }
KOV_API int qm_camera_get_sensor_pixel_size_bytes(void* c, int* v) { return get_number(c, "pixel_size", v); }
KOV_API int qm_camera_get_sensor_pixel_width(void* c, double* v) { return get_number(c, "pixel_width_nm", v); }
KOV_API int qm_camera_get_sensor_pixel_height(void* c, double* v) { return get_number(c, "pixel_height_nm", v); }
KOV_API int qm_camera_get_frame_time(void* c, int* v) { return get_number(c, "frametime", v); }
KOV_API int qm_camera_get_frames_per_trigger_zero_for_unlimited(void* c, int* v) { return get_number(c, "nframes", v); }
KOV_API int qm_camera_get_hot_pixel_correction_threshold(void* c, int* v) {
  return get_number(c, "hot_pixel_correction threshold", v);
}
KOV_API int qm_camera_get_binx(void* c, int* v) { return get_number(c, "hbin", v); }
KOV_API int qm_camera_get_biny(void* c, int* v) { return get_number(c, "vbin", v); }
KOV_API int qm_camera_get_sensor_readout_time(void* c, int* v) { return get_number(c, "sensor_readout_time", v); }
KOV_API int qm_camera_get_bit_depth(void* c, int* v) { return get_number(c, "pixel_bit_depth", v); }
KOV_API int qm_camera_get_gain(void* c, int* v) { return get_number_if(c, v, kGain, "gain"); }
KOV_API int qm_camera_get_black_level(void* c, int* v) { return get_number_if(c, v, kBlackLevel, "blklvl"); }
KOV_API int qm_camera_get_timestamp_clock_frequency(void* c, int* v) {
  if (!c || !v) return invalid_parameter();
  if (!has(c, kPixelClockCountBase)) *v = 0;
  return get_number(c, "pixel_clock_count_base", v);
}

// Only the lower bound is tested here; the upper one can be asked for with
// qm_camera_get_exposure_time_range.
KOV_API int qm_camera_set_exposure_time(void* c, long long v) { return set_checked(c, v >= 0, command("exp", {v})); }
KOV_API int qm_camera_set_frames_per_trigger_zero_for_unlimited(void* c, int v) {
  return set_checked(c, true, command("nframes", {v}));
}
KOV_API int qm_camera_set_hot_pixel_correction_threshold(void* c, int v) {
  return set_checked(c, v >= 0, command("hot_pixel_correction threshold", {v}));
}
KOV_API int qm_camera_set_binx(void* c, int v) { return set_checked(c, v >= 1, command("hbin", {v})); }
KOV_API int qm_camera_set_biny(void* c, int v) { return set_checked(c, v >= 1, command("vbin", {v})); }
KOV_API int qm_camera_set_gain(void* c, int v) {
  // The value is judged before the feature, so a negative gain is an invalid parameter even on a
  // camera without gain.
  if (!c || v < 0) return invalid_parameter();
  if (!has(c, kGain)) return unsupported();
  return set(as_camera(c), command("gain", {v}));
}
KOV_API int qm_camera_set_black_level(void* c, int v) {
  if (!c || v < 0) return invalid_parameter();
  if (!has(c, kBlackLevel)) return unsupported();
  return set(as_camera(c), command("blklvl", {v}));
}
KOV_API int qm_camera_set_taps(void* c, int v) {
  if (!c) return invalid_parameter();
  // A value outside 0 to 2 is answered as unsupported, the same as a camera without taps, where
  // most setters here would call it an invalid parameter.
  if (!has(c, kTaps) || v < 0 || v > 2) return unsupported();
  return set(as_camera(c), command("taps", {v}));
}
KOV_API int qm_camera_set_roi(void* c, int ulx, int uly, int lrx, int lry) {
  // The corners go out as upper-left x and y, then lower-right x and y, the same order in which
  // get_numbers stores the "roi" reply.
  return set_checked(c, ulx >= 0 && uly >= 0 && lrx >= 1 && lry >= 1, command("roi", {ulx, uly, lrx, lry}));
}

// Region and sensor

namespace {

// The first `count` numbers of the key's reply, all stored or none (1005).
int get_numbers(void* handle, const char* key, std::initializer_list<int*> outs) {
  if (int code = get(as_camera(handle), key); code != 0) return code;
  const std::vector<long long> numbers = parse_number_list(reply());
  // Too few numbers is an error, while numbers beyond those asked for are ignored.
  if (numbers.size() < outs.size()) return firmware_command();
  // All values are tested before the first is stored, which keeps the all-or-none rule: a
  // 2147483648 in last place leaves every output as it was. Storing inside this loop would break
  // that.
  for (size_t i = 0; i < outs.size(); ++i)
    if (numbers[i] < INT32_MIN || numbers[i] > INT32_MAX) return firmware_command();
  size_t i = 0;
  for (int* out : outs) *out = static_cast<int>(numbers[i++]);
  return 0;
}

// Derives a sensor dimension from the largest lower-right corner. Coordinates count from 0, so one
// is added: a "roi.max" of 0, 0, 1919, 1079 gives a width of 1920 at index 2 and a height of 1080
// at index 3.
int get_sensor_extent(void* handle, int* out, size_t index) {
  if (!handle || !out) return invalid_parameter();
  int v[4];
  if (int code = get_numbers(handle, "roi.max", {&v[0], &v[1], &v[2], &v[3]}); code != 0) return code;
  // Adding one to INT32_MAX would overflow, so that value is treated as a bad reply.
  if (v[index] == INT32_MAX) return firmware_command();
  *out = v[index] + 1;
  return 0;
}

}  // namespace

KOV_API int qm_camera_get_roi(void* c, int* ulx, int* uly, int* lrx, int* lry) {
  if (!c || !ulx || !uly || !lrx || !lry) return invalid_parameter();
  return get_numbers(c, "roi", {ulx, uly, lrx, lry});
}
KOV_API int qm_camera_get_sensor_width(void* c, int* v) { return get_sensor_extent(c, v, 2); }
KOV_API int qm_camera_get_sensor_height(void* c, int* v) { return get_sensor_extent(c, v, 3); }

// Reads four minima, then four maxima, and adjusts them when both upper-left maxima are 0. The
// lower-right minima then count as sizes: with a minimum of 80 and a maximum of 1919, the largest
// upper-left x becomes 1919 - 80 + 1 = 1840 and the minimum becomes the coordinate 79. The
// subtraction must use the size before it is lowered by one.
KOV_API int qm_camera_get_roi_range(void* c, int* min_ulx, int* min_uly, int* min_lrx, int* min_lry, int* max_ulx,
                                    int* max_uly, int* max_lrx, int* max_lry) {
  if (!c || !min_ulx || !min_uly || !min_lrx || !min_lry || !max_ulx || !max_uly || !max_lrx || !max_lry)
    return invalid_parameter();
  if (int code = get_numbers(c, "roi.min", {min_ulx, min_uly, min_lrx, min_lry}); code != 0) return code;
  // If this second query fails, the four minima have already been stored.
  if (int code = get_numbers(c, "roi.max", {max_ulx, max_uly, max_lrx, max_lry}); code != 0) return code;
  // A camera that gives the upper-left maxima as 0 means the widest start the smallest region allows.
  if (*max_ulx == 0 && *max_uly == 0) {
    *max_ulx = *max_lrx - *min_lrx + 1;
    *min_lrx -= 1;
    *max_uly = *max_lry - *min_lry + 1;
    *min_lry -= 1;
  }
  return 0;
}

// Modes and switches

KOV_API int qm_camera_get_operation_mode(void* c, int* mode) {
  if (!c || !mode) return invalid_parameter();
  const int code = get(as_camera(c), "hwtrig");
  if (code != 0) {
    *mode = 0;
    return code;
  }
  const std::vector<std::string> words = split_words(reply());
  // Only the three known words set *mode. An empty or unknown reply returns 0 and leaves the
  // caller's value, whereas a failed query stores 0 and returns its code.
  if (!words.empty()) {
    if (words[0] == "none") *mode = 0;
    if (words[0] == "std") *mode = 1;
    if (words[0] == "bulb") *mode = 2;
  }
  return 0;
}

KOV_API int qm_camera_set_operation_mode(void* c, int mode) {
  if (!c) return invalid_parameter();
  CameraObject* camera = as_camera(c);
  if (mode == 0) return set(camera, "hwtrig none");
  // The command carries mode and polarity together, so the current polarity is read first to keep
  // it. From "std lo", mode 2 sends "hwtrig bulb lo". Without a polarity in the reply, as with
  // "none", the command gets "hi". Mode 0 needs none of this and has returned above.
  int polarity = 0;
  if (int code = read_polarity(camera, &polarity); code != 0) return code;
  return set(camera, std::string("hwtrig ") + (mode == 1 ? "std" : "bulb") + (polarity ? " lo" : " hi"));
}

KOV_API int qm_camera_get_trigger_polarity(void* c, int* polarity) {
  if (!c || !polarity) return invalid_parameter();
  return read_polarity(as_camera(c), polarity);
}

KOV_API int qm_camera_set_trigger_polarity(void* c, int polarity) {
  if (!c) return invalid_parameter();
  CameraObject* camera = as_camera(c);
  int current = 0;
  if (int code = read_polarity(camera, &current); code != 0) return code;
  // Nothing is sent when the polarity already matches. A reply without a polarity word counts as 0
  // here, so asking for 0 then ends at this line.
  if (current == (polarity ? 1 : 0)) return 0;
  // The mode word has to be sent along with the new polarity, and read_polarity does not hand it
  // out, so "hwtrig" is asked again. "std hi" with polarity 1 becomes "hwtrig std lo".
  if (int code = get(camera, "hwtrig"); code != 0) return code;
  const std::vector<std::string> words = split_words(reply());
  if (words.empty()) return firmware_command();
  if (int code = set(camera, "hwtrig " + words[0] + (polarity ? " lo" : " hi")); code != 0) return code;
  // The setting is read back, so a failure of that query is returned even though the command was
  // accepted.
  return read_polarity(camera, &current);
}

KOV_API int qm_camera_get_is_operation_mode_supported(void* c, int mode, int* supported) {
  if (!c || !supported) return invalid_parameter();
  // Mode 0 is reported as supported, and modes outside 0 to 2 as unsupported, without asking the
  // camera. Only 1 and 2 depend on "iosetup", and both get the same answer.
  if (mode == 0) {
    *supported = 1;
    return 0;
  }
  if (mode != 1 && mode != 2) {
    *supported = 0;
    return 0;
  }
  const int code = get(as_camera(c), "iosetup");
  // On failure *supported is still set to 1, so the caller has to look at the return code too.
  if (code != 0) {
    *supported = 1;
    return code;
  }
  // A reply that is neither of these two texts leaves *supported unchanged and returns 0.
  if (strcmp(reply(), "ts") == 0) *supported = 1;
  if (strcmp(reply(), "!t!s") == 0) *supported = 0;
  return 0;
}

// Merges two camera keys into one rate number: 0 and 1 are the "readout_frequency" values
// themselves, 2 and 3 stand for 30 and 50 of "fps". If the camera has kFps, that key alone
// decides, and a value other than 30 or 50 is unsupported without trying the other key.
KOV_API int qm_camera_get_data_rate(void* c, int* rate) {
  if (!c || !rate) return invalid_parameter();
  int value = 0;
  if (has(c, kFps)) {
    if (int code = get_number(c, "fps", &value); code != 0) return code;
    if (value == 30 || value == 50) {
      *rate = value == 30 ? 2 : 3;
      return 0;
    }
    return unsupported();
  }
  if (has(c, kReadoutFrequency)) {
    if (int code = get_number(c, "readout_frequency", &value); code != 0) return code;
    if (value == 0 || value == 1) {
      *rate = value;
      return 0;
    }
  }
  return unsupported();
}

// The reverse of qm_camera_get_data_rate: the rate picks the key, so 3 sends "fps" with 50. A rate
// in 0 to 3 whose feature is missing is unsupported; a rate outside that range is an invalid
// parameter.
KOV_API int qm_camera_set_data_rate(void* c, int rate) {
  if (!c) return invalid_parameter();
  if (rate == 0 || rate == 1) {
    if (!has(c, kReadoutFrequency)) return unsupported();
    return set(as_camera(c), command("readout_frequency", {rate}));
  }
  if (rate == 2 || rate == 3) {
    if (!has(c, kFps)) return unsupported();
    return set(as_camera(c), command("fps", {rate == 2 ? 30 : 50}));
  }
  return invalid_parameter();
}

KOV_API int qm_camera_get_is_data_rate_supported(void* c, int rate, int* supported) {
  // A rate outside 0 to 3 is not an error here, unlike in the setter; it is answered with 0.
  if (!c || !supported) return invalid_parameter();
  *supported = (rate == 0 || rate == 1) ? has(c, kReadoutFrequency) : (rate == 2 || rate == 3) ? has(c, kFps) : 0;
  return 0;
}

KOV_API int qm_camera_get_is_led_on(void* c, int* on) { return get_not_off(c, on, "statusled"); }
KOV_API int qm_camera_set_is_led_on(void* c, int on) { return set_checked(c, true, on_off("statusled", on)); }
KOV_API int qm_camera_get_is_led_supported(void* c, int* s) { return get_flag(c, s, kStatusLed); }

KOV_API int qm_camera_get_eep_status(void* c, int* status) {
  if (!c || !status) return invalid_parameter();
  if (!has(c, kEep)) return unsupported();
  if (int code = get(as_camera(c), "eep"); code != 0) return code;
  // The position is the status, so "on bulb" gives 3. The whole reply must match; any other text
  // leaves *status unchanged and still returns 0.
  const char* words[] = {"off", "on active", "on inactive", "on bulb"};
  for (int i = 0; i < 4; ++i)
    if (strcmp(reply(), words[i]) == 0) *status = i;
  return 0;
}
KOV_API int qm_camera_set_is_eep_enabled(void* c, int enabled) {
  if (!c) return invalid_parameter();
  if (!has(c, kEep)) return unsupported();
  return set(as_camera(c), on_off("eep", enabled));
}
KOV_API int qm_camera_get_is_eep_supported(void* c, int* s) { return get_flag(c, s, kEep); }

KOV_API int qm_camera_get_is_hot_pixel_correction_enabled(void* c, int* e) {
  return get_not_off(c, e, "hot_pixel_correction");
}
KOV_API int qm_camera_set_is_hot_pixel_correction_enabled(void* c, int e) {
  return set_checked(c, true, on_off("hot_pixel_correction", e));
}

KOV_API int qm_camera_get_taps(void* c, int* taps) {
  if (!c || !taps) return invalid_parameter();
  if (!has(c, kTaps)) return unsupported();
  // The reply is matched as text, so "2" gives 2 and anything outside the list is unsupported,
  // matching the limits of qm_camera_set_taps.
  return get_word_index(c, taps, "taps", {"0", "1", "2"}, 1002);
}
KOV_API int qm_camera_get_is_taps_supported(void* c, int* s) { return get_flag(c, s, kTaps); }
KOV_API int qm_camera_get_tap_balance_enable(void* c, int* e) {
  if (!c || !e) return invalid_parameter();
  if (!has(c, kTaps)) return unsupported();
  return get_word_index(c, e, "tap_balance_enable", {"off", "on"}, 1002);
}
KOV_API int qm_camera_set_tap_balance_enable(void* c, int e) {
  if (!c) return invalid_parameter();
  if (!has(c, kTaps)) return unsupported();
  return set(as_camera(c), on_off("tap_balance_enable", e));
}

KOV_API int qm_camera_get_is_nir_boost_supported(void* c, int* s) {
  return get_is_supported_by_max(c, s, kNirBoost, "NIR_boost.max");
}
KOV_API int qm_camera_get_nir_boost_enable(void* c, int* e) {
  if (!c || !e) return invalid_parameter();
  // The feature flag alone is not enough: the maximum is asked for on each call, and a camera that
  // reports "0" counts as having no boost.
  if (!supported_by_max(c, kNirBoost, "NIR_boost.max")) return unsupported();
  return get_number(c, "NIR_boost", e);
}
KOV_API int qm_camera_set_nir_boost_enable(void* c, int e) {
  if (!c) return invalid_parameter();
  if (!supported_by_max(c, kNirBoost, "NIR_boost.max")) return unsupported();
  // Any nonzero value is sent as 1.
  return set(as_camera(c), e ? "NIR_boost 1" : "NIR_boost 0");
}
KOV_API int qm_camera_get_is_cooling_supported(void* c, int* s) {
  return get_is_supported_by_max(c, s, kCoolingMode, "cooling_mode.max");
}
KOV_API int qm_camera_get_cooling_enable(void* c, int* e) {
  if (!c || !e) return invalid_parameter();
  // Cooling follows the same pattern as the NIR boost: flag first, then a maximum other than "0",
  // and only then the setting itself.
  if (!supported_by_max(c, kCoolingMode, "cooling_mode.max")) return unsupported();
  return get_number(c, "cooling_mode", e);
}
KOV_API int qm_camera_set_cooling_enable(void* c, int e) {
  if (!c) return invalid_parameter();
  if (!supported_by_max(c, kCoolingMode, "cooling_mode.max")) return unsupported();
  return set(as_camera(c), e ? "cooling_mode 1" : "cooling_mode 0");
}

KOV_API int qm_camera_get_usb_port_type(void* c, int* type) {
  if (!c || !type) return invalid_parameter();
  // Gives 0 to 2 for the same three words as port_type in hotplug.cpp. That function turns any
  // other text into 3, while this one answers unsupported.
  return get_word_index(c, type, "usb_speed", {"USB 1.0", "USB 2.0", "USB 3.0"}, 1002);
}
// The answer is fixed at 2 and no command is sent; the handle is only tested for null.
KOV_API int qm_camera_get_communication_interface(void* c, int* type) {
  if (!c || !type) return invalid_parameter();
  *type = 2;
  return 0;
}

// Ranges

KOV_API int qm_camera_get_gain_range(void* c, int* mn, int* mx) {
  if (!c || !mn || !mx) return invalid_parameter();
  // A camera without gain reports a range of 0 to 0 and success, so callers that need to tell the
  // difference must look at qm_camera_get_gain, which answers unsupported.
  if (!has(c, kGain)) {
    *mn = *mx = 0;
    return 0;
  }
  return get_range(c, "gain", mn, mx);
}
KOV_API int qm_camera_get_image_width_range(void* c, int* mn, int* mx) { return get_range(c, "image_width", mn, mx); }
KOV_API int qm_camera_get_image_height_range(void* c, int* mn, int* mx) { return get_range(c, "image_height", mn, mx); }
KOV_API int qm_camera_get_exposure_time_range(void* c, long long* mn, long long* mx) { return get_range(c, "exp", mn, mx); }
KOV_API int qm_camera_get_hot_pixel_correction_threshold_range(void* c, int* mn, int* mx) {
  if (!c || !mn || !mx) return invalid_parameter();
  if (!has(c, kHotPixelCorrection)) {
    *mn = *mx = 0;
    return 0;
  }
  // The range keys are "hot_pixel_correction.min" and ".max", without the word "threshold" that
  // the getter and setter of the value use.
  return get_range(c, "hot_pixel_correction", mn, mx);
}
KOV_API int qm_camera_get_binx_range(void* c, int* mn, int* mx) { return get_range(c, "hbin", mn, mx); }
KOV_API int qm_camera_get_biny_range(void* c, int* mn, int* mx) { return get_range(c, "vbin", mn, mx); }
KOV_API int qm_camera_get_frames_per_trigger_range(void* c, int* mn, int* mx) { return get_range(c, "nframes", mn, mx); }
KOV_API int qm_camera_get_model_string_length_range(void* c, int* mn, int* mx) { return get_range(c, "model", mn, mx); }
KOV_API int qm_camera_get_name_string_length_range(void* c, int* mn, int* mx) { return get_range(c, "name", mn, mx); }
KOV_API int qm_camera_get_serial_number_string_length_range(void* c, int* mn, int* mx) {
  return get_range(c, "sernum", mn, mx);
}
KOV_API int qm_camera_get_black_level_range(void* c, int* mn, int* mx) {
  if (!c || !mn || !mx) return invalid_parameter();
  // A missing feature is an error here, whereas the gain range answers 0 to 0.
  if (!has(c, kBlackLevel)) return unsupported();
  CameraObject* camera = as_camera(c);
  int value;
  bool readable = true;
  // Differs from get_range: a failed query of the minimum is passed over and *mn keeps the
  // caller's value. A minimum that was answered but is no number makes the call return 1005,
  // though only after the maximum has been stored.
  if (get(camera, "blklvl.min") == 0) {
    readable = to_number(reply(), &value);
    if (readable) *mn = value;
  }
  const int code = get(camera, "blklvl.max");
  if (code != 0) return code;
  if (!to_number(reply(), &value)) return firmware_command();
  *mx = value;
  return readable ? 0 : firmware_command();
}

// Underscore functions

KOV_API int _internal_command(void* c, const char* text, char* response, int size) {
  if (!c || !text || !response || size < 1) return invalid_parameter();
  // The answer goes straight into the caller's buffer and not through reply(), so this function
  // does its own reset, logging and error reporting around the internal send.
  reset_thread();
  // The frame keys answer a frame address, which is no text for a caller's buffer.
  if (strlen(text) >= 1024 || strcmp(text, "image_poll") == 0 || strcmp(text, "image_wait_per_frame") == 0)
    return invalid_parameter();
  LOG_INFO(" input : %s!", text);
  const int code = send_get_command_internal(as_camera(c)->device, text, response, size);
  if (code != 0) {
    LOG_ERROR("Error occurred when trying to get %s", text);
    return fail(code);
  }
  // A response that fills the buffer might lack a terminator, and the log line below reads it as a
  // string. At most size - 1 characters remain.
  response[size - 1] = '\0';
  LOG_INFO("%s response is %s!", text, response);
  return 0;
}

KOV_API int _set_image_size_overrides(void* c, int width, int height) {
  if (!c || width < 1 || height < 1) return invalid_parameter();
  // The sizes are only stored in the camera object, and no command is sent. Both are at least 1,
  // so this function cannot be used to set an override back to 0.
  as_camera(c)->image_size_override[0] = width;
  as_camera(c)->image_size_override[1] = height;
  return 0;
}
