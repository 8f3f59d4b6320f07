// Colour settings, frame rate control and the gain conversions.
#include <math.h>
#include <string.h>

#include "settings_internal.h"

using namespace kov::camera;

namespace {

// Up to nine numbers of the reply in order; a word that is not a number ends with 1005.
int get_matrix(void* handle, const char* key, float* matrix) {
  if (!handle || !matrix) return invalid_parameter();
  if (int code = get(as_camera(handle), key); code != 0) return code;
  const std::vector<std::string> words = split_words(reply());
  // Fewer than nine words still return 0 and leave the remaining cells as the caller had them.
  // Cells are stored as they are read, so an unreadable fourth word returns an error after the
  // first three have changed.
  for (size_t i = 0; i < words.size() && i < 9; ++i) {
    float v;
    if (!to_number(words[i].c_str(), &v)) return firmware_command();
    matrix[i] = v;
  }
  return 0;
}

// Reads one table entry, a whole number of tenths of a decibel: "125" gives 12.5. The index is not
// checked here, so both callers bound it by gain_table.size() first.
bool gain_entry(const CameraObject* camera, size_t index, double* decibels) {
  long long tenths;
  if (!to_number(camera->gain_table[index].c_str(), &tenths)) return false;
  *decibels = static_cast<double>(tenths) / 10.0;
  return true;
}

// First check of the frame rate functions that need the feature. The range function does without
// it, because there a missing feature means a range of 0 to 0 and not an error.
int sfr_guard(void* handle) {
  if (!handle) return invalid_parameter();
  return has(handle, kSfr) ? 0 : unsupported();
}

}  // namespace

KOV_API int qm_camera_get_camera_sensor_type(void* c, int* type) {
  if (!c || !type) return invalid_parameter();
  if (!has(c, kColor)) {
    *type = 0;
    return 0;
  }
  if (int code = get(as_camera(c), "color"); code != 0) return code;
  const char* r = reply();
  // The whole reply is compared, so "none polar" does not count as "none". Any text outside the
  // four listed, an empty one included, gives 1.
  if (strcmp(r, "none polar") == 0)
    *type = 2;
  else if (strcmp(r, "none") == 0 || strcmp(r, "mono") == 0 || strcmp(r, "none nir") == 0)
    *type = 0;
  else
    *type = 1;
  return 0;
}

KOV_API int qm_camera_get_color_filter_array_phase(void* c, int* phase) {
  if (!c || !phase) return invalid_parameter();
  if (int code = get(as_camera(c), "color_filter_phase"); code != 0) return code;
  // The position in this list is the value handed back, so "green_left_of_red" gives 2 and
  // reordering the words would change what callers receive.
  const char* words[] = {"red", "blue", "green_left_of_red", "green_left_of_blue"};
  for (int i = 0; i < 4; ++i) {
    if (strcmp(reply(), words[i]) == 0) {
      *phase = i;
      return 0;
    }
  }
  return unsupported();
}

KOV_API int qm_camera_get_polar_phase(void* c, int* phase) {
  if (!c || !phase) return invalid_parameter();
  if (!has(c, kPolarPhase)) return unsupported();
  if (int code = get(as_camera(c), "polar_phase"); code != 0) return code;
  // The result is the position and not the angle: "90" gives 2.
  const char* words[] = {"0", "45", "90", "135"};
  for (int i = 0; i < 4; ++i) {
    if (strcmp(reply(), words[i]) == 0) {
      *phase = i;
      return 0;
    }
  }
  return unsupported();
}

KOV_API int qm_camera_get_default_white_balance_matrix(void* c, float* m) {
  return get_matrix(c, "default_white_balance_matrix", m);
}
KOV_API int qm_camera_get_color_correction_matrix(void* c, float* m) { return get_matrix(c, "color_correction_matrix", m); }

// The output has no length: it is taken to hold 4,096 bytes, and a longer reply is cut.
KOV_API int qm_camera_get_camera_color_correction_matrix_output_color_space(void* c, char* space) {
  if (!c || !space) return invalid_parameter();
  if (int code = get(as_camera(c), "output_color_space"); code != 0) return code;
  // Stopping at kReplySize - 1 leaves room for the terminator, so at most kReplySize bytes are
  // written.
  const size_t n = strnlen(reply(), kReplySize - 1);
  memcpy(space, reply(), n);
  space[n] = '\0';
  return 0;
}

KOV_API int qm_camera_set_is_frame_rate_control_enabled(void* c, int enabled) {
  if (int code = sfr_guard(c); code != 0) return code;
  return set(as_camera(c), on_off("sfr", enabled));
}

KOV_API int qm_camera_get_is_frame_rate_control_enabled(void* c, int* enabled) {
  if (!c || !enabled) return invalid_parameter();
  if (int code = sfr_guard(c); code != 0) return code;
  if (int code = get(as_camera(c), "sfr"); code != 0) return code;
  // The "sfr" reply carries the switch in its first word and the rate in its second. An empty
  // reply reads as disabled, with a return of 0.
  const std::vector<std::string> words = split_words(reply());
  *enabled = !words.empty() && words[0] == "on" ? 1 : 0;
  return 0;
}

KOV_API int qm_camera_set_frame_rate_control_value(void* c, double fps) {
  if (int code = sfr_guard(c); code != 0) return code;
  // The command takes thousandths of a frame per second, so 30.5 is sent as 30500. The negated
  // test below also refuses NaN, which fails both comparisons.
  const double thousandths = fps * 1000.0;
  // Whole thousandths, cut toward zero; what no 64-bit number holds is refused.
  if (!(thousandths > -9.2e18 && thousandths < 9.2e18)) return invalid_parameter();
  return set(as_camera(c), command("sfr", {static_cast<long long>(thousandths)}));
}

KOV_API int qm_camera_get_frame_rate_control_value(void* c, double* fps) {
  if (!c || !fps) return invalid_parameter();
  if (int code = sfr_guard(c); code != 0) return code;
  if (int code = get(as_camera(c), "sfr"); code != 0) return code;
  const std::vector<std::string> words = split_words(reply());
  long long thousandths = 0;
  // A missing or unreadable rate word gives 0.0 and a return of 0; "on 30500" gives 30.5.
  if (words.size() < 2 || !to_number(words[1].c_str(), &thousandths)) thousandths = 0;
  *fps = static_cast<double>(thousandths) / 1000.0;
  return 0;
}

KOV_API int qm_camera_get_frame_rate_control_value_range(void* c, double* mn, double* mx) {
  if (!c || !mn || !mx) return invalid_parameter();
  if (!has(c, kSfr)) {
    *mn = *mx = 0.0;
    return 0;
  }
  CameraObject* camera = as_camera(c);
  double v;
  // The minimum is optional: if it cannot be had, *mn keeps the caller's value and the maximum
  // alone decides the return code.
  if (get(camera, "sfr.min") == 0 && to_number(reply(), &v)) *mn = v / 1000.0;
  const int code = get(camera, "sfr.max");
  if (code != 0) return code;
  if (!to_number(reply(), &v)) return firmware_command();
  *mx = v / 1000.0;
  return 0;
}

KOV_API int qm_camera_convert_gain_to_decibels(void* c, int gain, double* decibels) {
  if (!c || !decibels) return invalid_parameter();
  if (!has(c, kGain)) return unsupported();
  const CameraObject* camera = as_camera(c);
  // With a table, gain is an index into it. Without one, gain itself counts tenths of a decibel,
  // so 125 gives 12.5.
  if (camera->gain_table.size() > 1) {
    if (gain < 0 || static_cast<size_t>(gain) >= camera->gain_table.size()) return invalid_parameter();
    double v;
    if (!gain_entry(camera, static_cast<size_t>(gain), &v)) return firmware_command();
    *decibels = v;
  } else {
    *decibels = gain / 10.0;
  }
  return 0;
}

KOV_API int qm_camera_convert_decibels_to_gain(void* c, double decibels, int* gain) {
  if (!c || !gain || isnan(decibels)) return invalid_parameter();
  if (!has(c, kGain)) return unsupported();
  const CameraObject* camera = as_camera(c);
  int minimum = 0, maximum = 0;
  qm_camera_get_gain_range(c, &minimum, &maximum);
  if (camera->gain_table.size() > 1) {
    if (minimum > maximum) return 0;
    const long long last = std::min<long long>(maximum, static_cast<long long>(camera->gain_table.size()) - 1);
    double previous = 0.0;
    for (long long i = std::max(minimum, 0); i <= last; ++i) {
      double v;
      if (!gain_entry(camera, static_cast<size_t>(i), &v)) return firmware_command();
      if (v == decibels || (v > decibels && i == minimum)) {
        *gain = static_cast<int>(i);
        return 0;
      }
      // The request lies between two entries and the nearer one wins, a tie going to the upper.
      // Between 1.0 and 2.0 dB, 1.4 gives the lower index and 1.5 the upper. This relies on the
      // table rising with the index.
      if (v > decibels) {
        *gain = static_cast<int>(fabs(v - decibels) <= fabs(decibels - previous) ? i : i - 1);
        return 0;
      }
      if (i == last) {
        *gain = static_cast<int>(i);
        return 0;
      }
      previous = v;
    }
    return 0;
  }
  const double rounded = round(decibels * 10.0);
  // Values beyond 64 bits, infinities included, are pinned first because casting them would be
  // undefined. With a gain range of 0 to 480, 50.26 dB rounds to 503 and is then clamped to 480.
  long long value = rounded < -9.2e18 ? INT64_MIN : rounded > 9.2e18 ? INT64_MAX : static_cast<long long>(rounded);
  value = std::max<long long>(value, minimum);
  value = std::min<long long>(value, maximum);
  *gain = static_cast<int>(value);
  return 0;
}
