// The named parameters of a sync table object: creation, get and set by name, calc, the parameter list.
#include "sync_table_object.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "kov/platform.h"

namespace kov {

// Turns texts such as "exp" or "exp.min" into numbered sync table slots and answers them from two
// sources: values travel through table, while limits, defaults, data types and protection come
// from the attributes cached in parameters. build_parameters fills that list and must run before
// the other calls, because a name whose attributes could not be read is unknown to all of them.
// Each lookup passes through split and then find. The int functions return 0 on success and
// otherwise a code for the kind of call: 6 for reads, 7 for writes and calc, 15 or 16 for the
// list.
const SyncTableName kSyncTableNames[] = {
    {1, "ver", false}, {2, "hw_ver", false}, {3, "model", false}, {4, "sernum", false}, {5, "name", false},
    {6, "camera_state", true}, {8, "trigger_state", true}, {9, "exp", false}, {10, "exp_actual", false},
    {11, "readout_frequency", false}, {13, "h_size", true}, {14, "v_size", true}, {15, "hbin", false},
    {16, "vbin", false}, {17, "x_roi_origin", true}, {18, "x_roi_length", true}, {19, "y_roi_origin", true},
    {20, "y_roi_length", true}, {21, "nframes", false}, {22, "current_frame", false},
    {23, "hardware_trigger_mode", false}, {26, "gain", false}, {27, "blklvl", false},
    {28, "cooling_mode", false}, {30, "NIR_boost", false}, {31, "reserved_1", false},
    {32, "reserved_2", false}, {33, "reserved_3", false}, {34, "reserved_4", false}, {35, "taps", false},
    {37, "calc_state", true}, {38, "turbo_mode", false}, {39, "physical_pixel_size_um", false},
    {40, "pixel_bit_depth", false}, {41, "pixel_size", false}, {42, "calculated_frame_rate", false},
    {43, "frametime", false}, {44, "sensor_readout_time", false}, {45, "camera_reset", false},
    {48, "hardware_trigger_polarity", true}, {49, "software_trigger", false}, {51, "x_ro_pixels", false},
    {53, "reserved_5", false}, {54, "reserved_6", false}, {55, "y_ro_lines", false},
    {56, "reserved_7", false}, {63, "set_amp_filter", false}, {64, "set_averaging_mode", false},
    {65, "set_strobe_delay", false}, {66, "reserved_8", false}, {67, "ccm[0][0]", true},
    {68, "ccm[0][1]", true}, {69, "ccm[0][2]", true}, {70, "ccm[1][0]", true}, {71, "ccm[1][1]", true},
    {72, "ccm[1][2]", true}, {73, "ccm[2][0]", true}, {74, "ccm[2][1]", true}, {75, "ccm[2][2]", true},
    {76, "ir_filter_type", false}, {77, "color", false}, {78, "color_filter_phase", false},
    {79, "output_color_space", false}, {80, "dwb[0][0]", true}, {81, "dwb[0][1]", true},
    {82, "dwb[0][2]", true}, {83, "dwb[1][0]", true}, {84, "dwb[1][1]", true}, {85, "dwb[1][2]", true},
    {86, "dwb[2][0]", true}, {87, "dwb[2][1]", true}, {88, "dwb[2][2]", true},
};
const int kSyncTableNameCount = sizeof kSyncTableNames / sizeof kSyncTableNames[0];
static_assert(sizeof kSyncTableNames / sizeof kSyncTableNames[0] == 72);

namespace {

constexpr int32_t kTextDataType = 7;
constexpr uint32_t kNotWritable = 0x02 | 0x10;

// Splits a param text at its first full stop. False when the text is too long to be a table name.
bool split(const char* param, size_t* name_length, const char** property) {
  // Looking one byte past the limit tells a text of exactly 256 characters from a longer one
  // without scanning further.
  const size_t length = strnlen(param, kMaxParamText + 1);
  if (length > kMaxParamText) return false;
  // "exp.min" gives length 3 and property "min"; "exp" gives a property that points at the closing
  // zero. "exp." also yields an empty property, so get_parameter reads it as the plain value.
  const char* stop = static_cast<const char*>(memchr(param, '.', length));
  *name_length = stop ? static_cast<size_t>(stop - param) : length;
  *property = stop ? stop + 1 : param + length;
  return true;
}

}  // namespace

// Makes no transfer: the object knows no names until build_parameters has run.
SYNC_TABLE_OBJECT::SYNC_TABLE_OBJECT(DataIO* data_io, SyncTableLog log, KernelClient* client_,
                                     ContainerMemory memory)
    : table(data_io, log),
      parameters(ContainerAllocator<SYNC_TABLE_PARAMETER>(memory)),
      initialized(1),
      client(client_),
      log_sink(log) {}

void SYNC_TABLE_OBJECT::log(int level, int line, const char* function, const char* format, ...) {
  if (!log_sink.write) return;
  // Longer entries are cut to 255 characters.
  char text[256];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  log_sink.write(log_sink.context, level, __FILE__, line, function, text);
}

void SYNC_TABLE_OBJECT::build_parameters() {
  // Reserving all 72 entries first means a lack of memory shows before any transfer, and push_back
  // never moves the entries.
  parameters.reserve(static_cast<size_t>(kSyncTableNameCount));
  int silent_names = 0;
  for (int i = 0; i < kSyncTableNameCount; ++i) {
    const SyncTableName& entry = kSyncTableNames[i];
    SyncTableAttribute attribute{};
    bool read = table.GetAttribute(entry.index, &attribute);
    bool silent = !read && table.last_receive_silent();
    if (!read) {
      log(1, __LINE__, "SYNC_TABLE_PARAMETER::SYNC_TABLE_PARAMETER", "Trying again!");
      attribute = SyncTableAttribute{};
      read = table.GetAttribute(entry.index, &attribute);
      // A name counts as silent only if both attempts were; one byte received in either shows a
      // living channel.
      silent = silent && !read && table.last_receive_silent();
    }
    if (read) {
      parameters.push_back(SYNC_TABLE_PARAMETER{entry.name, entry.index, attribute, client,
                                                static_cast<uint8_t>(entry.is_protected ? 1 : 0)});
      silent_names = 0;
      continue;
    }
    // A channel that has sent nothing at all for several names in a row is not going to answer the
    // remaining ones either; each would cost two full receive phases.
    if (silent && ++silent_names >= kSilentNamesBeforeGivingUp) {
      // The number covers only names not yet tried: giving up at i = 2 reports 72 - 2 - 1 = 69.
      log(0, __LINE__, "SYNC_TABLE_PARAMETER::SYNC_TABLE_PARAMETER",
          "***ERROR***: the data IO interface does not answer, %d parameters left out",
          kSyncTableNameCount - i - 1);
      break;
    }
    // A failure with some bytes received breaks the run, so only consecutive silent names add up
    // to the limit.
    if (!silent) silent_names = 0;
  }
}

const SYNC_TABLE_PARAMETER* SYNC_TABLE_OBJECT::find(const char* name, size_t name_length) const {
  // name may run on into ".min", so the length decides where it ends; comparing lengths first also
  // keeps "exp" from matching "exp_actual".
  for (const SYNC_TABLE_PARAMETER& p : parameters)
    if (strlen(p.name) == name_length && memcmp(p.name, name, name_length) == 0) return &p;
  return nullptr;
}

int SYNC_TABLE_OBJECT::get_parameter(const char* param, void* value) {
  size_t name_length;
  const char* property;
  if (!param || !value || !split(param, &name_length, &property)) return 6;
  const SYNC_TABLE_PARAMETER* p = find(param, name_length);
  if (!p) return 6;
  int32_t number = 0;
  if (*property == '\0') {
    // Read through a buffer of our own: the table writes up to 32 bytes for its text indices, while the
    // caller's value holds what the parameter's data type says (a 32-bit integer or a text of 32 bytes).
    uint8_t read[kSyncTableTextSize] = {};
    if (!table.Get(p->index, read)) return 6;
    if (p->attribute.data_type == kTextDataType) {
      // The caller's 32 bytes always end with a zero byte: a text of 32 characters keeps its first 31.
      size_t n = strnlen(reinterpret_cast<const char*>(read), kSyncTableTextSize - 1);
      memcpy(value, read, n);
      static_cast<char*>(value)[n] = '\0';
    } else {
      memcpy(value, read, sizeof number);
    }
    return 0;
  }
  // Properties need no transfer and are stored as 32-bit integers, even for a text parameter.
  if (strcmp(property, "min") == 0) {
    number = p->attribute.minimum;
  } else if (strcmp(property, "max") == 0) {
    number = p->attribute.maximum;
  } else if (strcmp(property, "default") == 0) {
    number = p->attribute.default_value;
  } else {
    // An unknown property still returns 0 and stores the number 0; only the log entry tells it
    // apart.
    log(0, __LINE__, "SYNC_TABLE_PARAMETER::get_metadata", "Unknown parameter property %s specified", property);
    number = 0;
  }
  memcpy(value, &number, sizeof number);
  return 0;
}

int SYNC_TABLE_OBJECT::set_parameter(const char* param, const void* value) {
  size_t name_length;
  const char* property;
  if (!param || !value || !split(param, &name_length, &property)) return 7;
  // split stopped at a full stop or at the closing zero, so this byte is always inside the text;
  // "exp." is refused as well.
  if (param[name_length] == '.') return 7;  // properties cannot be set
  const SYNC_TABLE_PARAMETER* p = find(param, name_length);
  if (!p) return 7;
  // Either bit is enough to refuse, before anything is sent.
  if (p->attribute.flags & kNotWritable) return 7;
  bool ok;
  if (p->attribute.data_type == kTextDataType) {
    // Up to 32 characters pass, and the closing zero is sent too: "abc" goes out as 4 bytes, a
    // full text as 33.
    const size_t length = strnlen(static_cast<const char*>(value), kSyncTableTextSize + 1);
    if (length > static_cast<size_t>(kSyncTableTextSize)) return 7;
    ok = table.Set(p->index, value, static_cast<int32_t>(length + 1));
  } else {
    int32_t number;
    memcpy(&number, value, sizeof number);
    ok = table.Set(p->index, number);
  }
  return ok ? 0 : 7;
}

// Blocks the caller: it writes 1 to the calc state, then polls until the camera reports 2, for
// about five seconds plus transfer time.
int SYNC_TABLE_OBJECT::do_calc() {
  static constexpr const char* fn = "SYNC_TABLE_OBJECT::do_calc";
  if (!table.Set(CALC_STATE, 1)) {
    log(0, __LINE__, fn, "Failed to set the calc parameter!");
    return 7;
  }
  // A failed read keeps the previous reading, so it costs one turn and does not end the wait.
  int32_t reading = 1;
  for (int read = 1;; ++read) {
    int32_t answer = 0;
    if (table.Get(CALC_STATE, &answer)) reading = answer;
    kp_sleep_ms(100);
    // The limit is tested before the reading, so the 49th read is the last that can succeed.
    if (read == 50) {
      log(0, __LINE__, fn, "Calc failed!");
      return 7;
    }
    if (reading == 2) return 0;
  }
}

// A property after the name is ignored: "exp.min" reports the type of "exp".
int SYNC_TABLE_OBJECT::parameter_data_type(const char* param, int* data_type) const {
  size_t name_length;
  const char* property;
  if (!param || !data_type || !split(param, &name_length, &property)) return 6;
  const SYNC_TABLE_PARAMETER* p = find(param, name_length);
  if (!p) return 6;
  *data_type = p->attribute.data_type;
  return 0;
}

int SYNC_TABLE_OBJECT::is_parameter_protected(const char* param, int* protected_state) const {
  size_t name_length;
  const char* property;
  if (!param || !protected_state || !split(param, &name_length, &property)) return 6;
  const SYNC_TABLE_PARAMETER* p = find(param, name_length);
  if (!p) return 6;
  *protected_state = p->is_protected;
  return 0;
}

// With size 8 and the names "ver" and "hw_ver", the buffer receives "ver hw_" and the result is
// 15, because the full text needs 11 characters and a zero.
int SYNC_TABLE_OBJECT::get_parameter_list(char* parameter_list, int size) const {
  if (!parameter_list) return 16;
  // The text is written straight into the caller's buffer, cut at size - 1 characters.
  const size_t room = size > 0 ? static_cast<size_t>(size) - 1 : 0;
  size_t total = 0;
  auto put = [&](const char* text, size_t n) {
    if (total < room) memcpy(parameter_list + total, text, total + n <= room ? n : room - total);
    // total grows by the full length even when the copy was cut, which is how the end of the
    // function detects a short buffer.
    total += n;
  };
  for (const SYNC_TABLE_PARAMETER& p : parameters) {
    // Names left out here can still be read and set by name.
    if (p.is_protected || strstr(p.name, "reserved")) continue;
    put(p.name, strlen(p.name));
    // The last name gets its space too, so it must be counted in size.
    put(" ", 1);
  }
  // A size of zero or less writes nothing and returns 15.
  if (size > 0) parameter_list[total < room ? total : room] = '\0';
  return total < static_cast<size_t>(size > 0 ? size : 0) ? 0 : 15;
}

}  // namespace kov
