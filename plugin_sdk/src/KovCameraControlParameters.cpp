// The camera object's parameter operations: public parameter ids read and written through the sync
// table or answered on the host, the attribute query, the extended ids and the averaging count.
//
// Null data, selections outside the translation tables and exposure values that do not fit 32 bits in
// microseconds are refused with a logged line; writes report what the camera did (only the ids that
// are accepted without effect answer true regardless); host effects of a write (the tap-balance gain,
// the taps and readout indexes, the plug-in's frame count) follow only a write the camera took.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "KovCameraControl.h"
#include "kov/platform.h"

namespace kov::plugin_sdk {
namespace {

constexpr const char* kFile = "KovCameraControl";
constexpr const char* kGet = "KovCameraControl::GetParameter";
constexpr const char* kSet = "KovCameraControl::SetParameter";
// A write to an id mapped to -1 answers true and reaches nothing, unless an earlier branch of
// SetParameter takes it, as for the attribute selection. KOV_PARAM_ATTR also carries this mark and
// is read through GetParameterAttribute.
constexpr int32_t kNoSync = -1;  // no sync table entry
// Routes a read to GetHostParameter and a write to the host switch in SetParameter. A few ids with
// this mark, such as KOV_PARAM_EXPOSURE_TIME_US, are taken by earlier branches.
constexpr int32_t kHost = -2;    // answered on the host

// Indexed by parameter id, so the order must stay in step with the ids and with
// kParameterSyncIndex; an entry put in the middle of only one of them shifts each later id. The
// strings are more than log text: the attribute query hands them to the caller as the parameter's
// name. A missing initializer would leave a null pointer that param_name passes on to the log
// formats.
constexpr const char* kParamNames[KOV_MAX_PARAMS] = {
    "KOV_PARAM_CMD_ID_ATTR_ID", "KOV_PARAM_ATTR", "KOV_PARAM_PROTOCOL", "KOV_PARAM_FW_VER", "KOV_PARAM_HW_VER",
    "KOV_PARAM_HW_MODEL", "KOV_PARAM_HW_SER_NUM", "KOV_PARAM_CAMSTATE", "KOV_PARAM_CAM_EXPOSURE_STATE",
    "KOV_PARAM_CAM_TRIGGER_STATE", "KOV_PARAM_EXPOSURE_UNIT", "KOV_PARAM_EXPOSURE_TIME",
    "KOV_PARAM_ACTUAL_EXPOSURE_TIME", "KOV_PARAM_HSIZE", "KOV_PARAM_VSIZE", "KOV_PARAM_ROI_BIN",
    "KOV_PARAM_FRAME_COUNT", "KOV_PARAM_CURRENT_FRAME", "KOV_PARAM_OP_MODE", "KOV_PARAM_CDS_GAIN_INDEX",
    "KOV_PARAM_VGA_GAIN", "KOV_PARAM_GAIN", "KOV_PARAM_OPTICAL_BLACK_LEVEL", "KOV_PARAM_PIXEL_OFFSET",
    "KOV_PARAM_READOUT_SPEED_INDEX", "KOV_PARAM_READOUT_SPEED", "KOV_PARAM_FRAME_TIME", "KOV_PARAM_FRAME_RATE",
    "KOV_PARAM_COOLING_MODE", "KOV_PARAM_COOLING_SETPOINT", "KOV_PARAM_TEMPERATURE", "KOV_PARAM_QX_OPTION_MODE",
    "KOV_PARAM_TURBO_MODE", "KOV_PARAM_XORIGIN", "KOV_PARAM_YORIGIN", "KOV_PARAM_XPIXELS", "KOV_PARAM_YPIXELS",
    "KOV_PARAM_XBIN", "KOV_PARAM_YBIN", "KOV_PARAM_IMAGE_ACQUISTION_MODE", "KOV_PARAM_NAMED_VALUE",
    "KOV_PARAM_TAPS_INDEX", "KOV_PARAM_TAPS_VALUE", "KOV_PARAM_RESERVED_1", "KOV_PARAM_RESERVED_2",
    "KOV_PARAM_RESERVED_3", "KOV_PARAM_RESERVED_4", "KOV_PARAM_GLOBAL_CAMERA_NAME", "KOV_PARAM_CDS_GAIN_VALUE",
    "KOV_PARAM_PIXEL_SIZE", "KOV_PARAM_BITS_PER_PIXEL", "KOV_PARAM_BYTES_PER_PIXEL", "KOV_PARAM_READOUT_TIME",
    "KOV_PARAM_HW_TRIGGER_ACTIVE", "KOV_PARAM_HW_TRIG_SOURCE", "KOV_PARAM_HW_TRIG_POLARITY",
    "KOV_PARAM_TAP_BALANCE_ENABLE", "KOV_PARAM_DROPPED_FRAMES", "KOV_PARAM_EXPOSURE_TIME_US",
    "KOV_PARAM_RESERVED_5", "KOV_PARAM_RESERVED_6", "KOV_PARAM_RESERVED_7", "KOV_PARAM_UPDATE_PARAMETERS",
    "KOV_PARAM_FEATURE_LIST", "KOV_PARAM_FEATURE_VALID", "KOV_PARAM_NUM_IMAGE_BUFFERS",
    "KOV_PARAM_COLOR_FILTER_TYPE", "KOV_PARAM_COLOR_FILTER_PHASE", "KOV_PARAM_COLOR_IR_FILTER_TYPE",
    "KOV_PARAM_COLOR_CAMERA_CORRECTION_MATRIX", "KOV_PARAM_CCM_OUTPUT_COLOR_SPACE",
    "KOV_PARAM_DEFAULT_WHITE_BALANCE_MATRIX", "KOV_PARAM_USB_ENABLE_LED"};

constexpr const char* kAttrNames[kParameterAttrTranslateCount] = {
    "KOV_ATTR_NAME", "KOV_ATTR_DATA_TYPE", "KOV_ATTR_ARRAY_COUNT", "KOV_ATTR_FLAGS",
    "KOV_ATTR_MIN_VALUE", "KOV_ATTR_MAX_VALUE", "KOV_ATTR_DEFAULT_VALUE"};

// Sync-table attribute slots of the attribute query.
enum : int32_t { kAttrType = 4, kAttrCount = 5, kAttrMin = 6, kAttrMax = 7, kAttrName = 8, kAttrFlags = 9,
                 kAttrDefault = 10 };

// The upper bound is exclusive because the arrays hold KOV_MAX_PARAMS entries: KOV_MAX_PARAMS
// itself is refused. Table lookups by id rely on this test having passed.
bool valid_id(int32_t id) { return id >= 0 && id < KOV_MAX_PARAMS; }
const char* param_name(int32_t id) { return valid_id(id) ? kParamNames[id] : "UNKNOWN"; }
const char* attr_name(int32_t id) {
  return id >= 0 && id < kParameterAttrTranslateCount ? kAttrNames[id] : "UNKNOWN";
}

// Caller data arrives as an untyped pointer, so the values are moved with memcpy; a cast to
// int32_t* would demand alignment that the caller has not promised.
void put32(void* data, int32_t v) { memcpy(data, &v, 4); }
int32_t get32(const void* data) {
  int32_t v;
  memcpy(&v, data, 4);
  return v;
}
void put64(void* data, double v) { memcpy(data, &v, 8); }

// A text of at most 32 bytes into the caller's 32-byte field, terminated when it leaves room.
void copy_text32(void* data, const char* text) {
  // For "mono", n is 4: four bytes are copied, byte 4 becomes the terminator and bytes 5 to 31
  // keep what the caller had there. With n at 32 the field is full and no terminator is written.
  const size_t n = strnlen(text, 32);
  memcpy(data, text, n);
  if (n < 32) static_cast<char*>(data)[n] = '\0';
}

// The fixed answer of the attribute query for a host-side parameter; false when there is none.
struct FixedAttr {
  // min, max and def are held as integers even for the matrix ids; GetParameterAttribute widens
  // them to double when type is 10.
  int32_t type, count, min, max, flags, def;
};
// Answers for parameters that have no sync table record to ask. An id listed here never reaches
// the camera's attribute record, apart from KOV_PARAM_ROI_BIN, whose zeros for min, max and
// default are replaced by six values gathered from the table.
bool fixed_attr(int32_t p, FixedAttr* out) {
  switch (p) {
    case KOV_PARAM_DROPPED_FRAMES:
    case KOV_PARAM_EXPOSURE_TIME_US: *out = {3, 1, 0, -1, 0, 0}; return true;
    case KOV_PARAM_ROI_BIN: *out = {3, 6, 0, 0, 0, 0}; return true;  // values from six attribute records
    case KOV_PARAM_TAP_BALANCE_ENABLE: *out = {3, 1, 0, 1, 0, 1}; return true;
    case KOV_PARAM_NUM_IMAGE_BUFFERS: *out = {7, 1, 0, -1, 0, 8}; return true;
    case KOV_PARAM_UPDATE_PARAMETERS: *out = {0, 0, 0, 0, 0, 0}; return true;
    case KOV_PARAM_COLOR_FILTER_TYPE:
    case KOV_PARAM_COLOR_IR_FILTER_TYPE:
    case KOV_PARAM_CCM_OUTPUT_COLOR_SPACE: *out = {5, 32, 0, 127, 0, 0}; return true;
    case KOV_PARAM_COLOR_FILTER_PHASE: *out = {7, 1, 0, -1, 0, 0}; return true;
    case KOV_PARAM_COLOR_CAMERA_CORRECTION_MATRIX:
    case KOV_PARAM_DEFAULT_WHITE_BALANCE_MATRIX: *out = {10, 9, 0, 1, 0, 0}; return true;  // doubles
    case KOV_PARAM_USB_ENABLE_LED: *out = {3, 1, 0, 1, 0, 1}; return true;
    case KOV_PARAM_HW_TRIGGER_ACTIVE: *out = {3, 1, 0, 1, 0, 0}; return true;
    default: return false;
  }
}

// The order is that of KovRoiBin: XOrigin, YOrigin, XPixels, YPixels, XBin, YBin. Both the
// attribute query and the write in SetParameter pair entry i with field i, so a reorder here would
// send, say, a bin factor to an origin.
constexpr int32_t kRoiBinIndexes[6] = {H_ROI_ORIGIN, V_ROI_ORIGIN, H_ROI_PIXELS, V_ROI_PIXELS, H_BIN, V_BIN};

}  // namespace

// Needs m_ControlLogger in scope, so it works only inside members; as a macro it records the line
// of the call rather than that of a helper.
#define CTRL_LOG(level, function, ...) m_ControlLogger.log(level, kFile, __LINE__, function, __VA_ARGS__)

// Indexed by parameter id: a sync table index, or one of the two negative marks.
// KOV_PARAM_VGA_GAIN and KOV_PARAM_GAIN share the VGA_GAIN entry, so a write through either id is
// seen through both. The four ids KOV_PARAM_RESERVED_1 to KOV_PARAM_RESERVED_4 reach TDI entries
// and are therefore live.
const int32_t KovCameraControl::kParameterSyncIndex[KOV_MAX_PARAMS] = {
    kNoSync, kNoSync, HOST_PORT_PROTOCOL, FW_VERSION, HW_VERSION, HW_MODEL, SERIAL_NUMBER, CAMERA_STATE,
    EXPOSURE_STATE, TRIGGER_STATE, kHost, EXPOSURE_TIME, EXPOSURE_ACTUAL, H_SIZE, V_SIZE, kHost, FRAME_COUNT,
    CURRENT_FRAME, OP_MODE, CDS_GAIN_IDX, VGA_GAIN, VGA_GAIN, OB_LEVEL, kNoSync, CLOCK_SPEED_IDX, CLOCK_SPEED_VAL,
    FRAME_TIME, FRAME_RATE, COOLING_MODE, kNoSync, SENSOR_TEMP, QX_OPTION_MODE, TURBO_MODE, H_ROI_ORIGIN,
    V_ROI_ORIGIN, H_ROI_PIXELS, V_ROI_PIXELS, H_BIN, V_BIN, kNoSync, kNoSync, SENSOR_TAPS_IDX, SENSOR_TAPS_VAL,
    TDI_TRIGGERS, TDI_LINESHIFTS, TDI_TRIM_MODE, TDI_TRIM_LINES, CAMERA_NAME, CDS_GAIN_VAL, PIXEL_SIZE,
    BITS_PER_PIXEL, BYTES_PER_PIXEL, READOUT_TIME, kHost, HW_TRIG_SOURCE, HW_TRIG_POLARITY, kHost, kHost, kHost,
    TDI_LINE_SHIFT_TIME, TDI_LINE_READ_TIME, TDI_AF, kHost, FEATURELIST, FEATURESVALID, kHost, kHost, kHost, kHost,
    kHost, kHost, kHost, kHost};

const char* KovCameraControl::ParameterName(int32_t id) { return param_name(id); }

int32_t KovCameraControl::GetDataTypeSize(int32_t type) {
  static constexpr int32_t sizes[11] = {0, 1, 2, 4, 8, 8, 2, 4, 8, 1, 4};
  return type >= 0 && type <= 10 ? sizes[type] : 4;
}

// Answers the depth in effect, not the count last asked for: after SetImageAverageFrameCount(1) it
// is 0.
int32_t KovCameraControl::GetImageAverageFrameCount() { return m_ImageAvg.m_ImageAvgFrameCountMax; }

int32_t KovCameraControl::GetIntParameter(int32_t id) {
  if (id > KOV_MAX_PARAMS) return 0;
  int32_t value = 0;  // a failed read answers 0
  if (!GetParameter(id, 4, &value)) return 0;
  return value;
}

bool KovCameraControl::SetIntParameter(int32_t id, int32_t value) { return SetParameter(id, &value); }

// ---- Reads ----------------------------------------------------------------------------------------------

bool KovCameraControl::GetParameter(int32_t id, int32_t size, void* data) {
  // Extended ids: the model timings.
  if (static_cast<uint32_t>(id) > 0x80000000u) {
    if (!data) {
      CTRL_LOG(log_error, kGet, "***ERROR***: ptr64 == 0\n");
      return false;
    }
    // Extended ids have the top bit set and are negative as int32_t, so they are compared
    // unsigned, and before valid_id, which would refuse them.
    const uint32_t k = static_cast<uint32_t>(id);
    if (k < KOV_PARAM_MODEL_TIMING_FIRST || k > KOV_PARAM_MODEL_TIMING_LAST) {
      CTRL_LOG(log_error, kGet, "***ERROR***: unknown extended parameter id 0x%08x", k);
      return false;
    }
    // Each timing is 8 bytes, so data must have room for 8, not 4. The id's distance from
    // KOV_PARAM_MODEL_TIMING_FIRST is the array index: the first id gives element 0.
    memcpy(data, &m_ModelTiming[k - KOV_PARAM_MODEL_TIMING_FIRST], 8);
    return true;
  }
  if (!valid_id(id)) {
    CTRL_LOG(log_error, kGet, "((param_id < 0) || (param_id > KOV_MAX_PARAMS))");
    return false;
  }
  CTRL_LOG(log_trace, kGet, "%s", param_name(id));
  if (!data) {
    CTRL_LOG(log_error, kGet, "***ERROR***: %s - data is 0", param_name(id));
    return false;
  }
  // Must stay below the valid_id test, which keeps the index inside the table.
  const int32_t s = m_ParameterTranslateTable[id];

  // Taken before the host branch because the id is marked for the host but GetHostParameter has no
  // case for it. It returns the table's microseconds directly, whatever m_ExposureUnit says.
  if (id == KOV_PARAM_EXPOSURE_TIME_US) {
    int32_t us = 0;
    if (!m_SyncTable.Get(EXPOSURE_TIME, &us)) {
      CTRL_LOG(log_error, kGet, "KOV_PARAM_EXPOSURE_TIME_US - failed");
      return false;
    }
    put32(data, us);
    CTRL_LOG(log_trace, kGet, "KOV_PARAM_EXPOSURE_TIME_US - returning true (%d us)", us);
    return true;
  }

  if (s == kHost) {
    CTRL_LOG(log_trace, kGet, "[[[ HOST SIDE PARAMETER ]]] %s", param_name(id));
    return GetHostParameter(id, size, data);
  }

  CTRL_LOG(log_trace, kGet, ">>> CAMERA SIDE PARAMETER <<< %s", param_name(id));
  // The answer depends on the last selection written with KOV_PARAM_CMD_ID_ATTR_ID, so a caller
  // selects first and reads afterwards.
  if (id == KOV_PARAM_ATTR) {
    if (!GetParameterAttribute(data)) return false;
  } else if (id == KOV_PARAM_TAPS_VALUE && m_TapsIndex >= 0 && m_TapsIndex <= 2) {
    // The tap count comes from the index kept on the host, without asking the camera: index 0
    // gives 1, 1 gives 2 and 2 gives 4. An index outside 0 to 2 falls through to the sync table's
    // own value.
    put32(data, 1 << m_TapsIndex);
  } else if (id == KOV_PARAM_READOUT_SPEED && (m_ReadoutSpeedIndex == 0 || m_ReadoutSpeedIndex == 1)) {
    // Same scheme as the taps: index 0 answers 20 MHz and 1 answers 40 MHz in hertz, while another
    // index leaves the answer to the sync table.
    put32(data, m_ReadoutSpeedIndex == 0 ? 20000000 : 40000000);
  } else if (!m_SyncTable.Get(s, data)) {
    return false;
  }
  // The table holds microseconds and unit 1 means milliseconds to the caller. The division
  // truncates: 1500 us reads as 1, and 999 us as 0. Callers who need the exact value read
  // KOV_PARAM_EXPOSURE_TIME_US.
  if (s == EXPOSURE_TIME && m_ExposureUnit == 1) put32(data, get32(data) / 1000);
  CTRL_LOG(log_trace, kGet, "Returning true");
  return true;
}

// Reached only for ids marked kHost, with data already known to be non-null. The size argument is
// consulted for the LED alone; for the other ids the caller must supply the room the answer takes:
// a whole KovRoiBin, 32 bytes for a text, nine doubles for a matrix, 4 bytes for the rest.
bool KovCameraControl::GetHostParameter(int32_t id, int32_t size, void* data) {
  switch (id) {
    case KOV_PARAM_TAP_BALANCE_ENABLE:
      put32(data, m_TapBalance.IsEnabled() ? 1 : 0);
      return true;
    case KOV_PARAM_ROI_BIN: {
      KovRoiBin r{};
      // Loads the caller's struct first, so a field that a read leaves untouched goes back with
      // the caller's own value. The results of the six reads are not looked at, and the answer is
      // true regardless.
      memcpy(&r, data, sizeof r);
      m_SyncTable.Get(H_ROI_ORIGIN, &r.XOrigin);
      m_SyncTable.Get(V_ROI_ORIGIN, &r.YOrigin);
      m_SyncTable.Get(H_ROI_PIXELS, &r.XPixels);
      m_SyncTable.Get(V_ROI_PIXELS, &r.YPixels);
      m_SyncTable.Get(H_BIN, &r.XBin);
      m_SyncTable.Get(V_BIN, &r.YBin);
      memcpy(data, &r, sizeof r);
      return true;
    }
    case KOV_PARAM_DROPPED_FRAMES:
      if (m_Camera) put32(data, m_Camera->GetDroppedFrames());
      return true;
    case KOV_PARAM_EXPOSURE_UNIT:
      put32(data, m_ExposureUnit);
      return true;
    case KOV_PARAM_NUM_IMAGE_BUFFERS:
      if (m_Camera) put32(data, m_CameraParameterBlock.m_NumImageBuffers);
      return true;
    case KOV_PARAM_UPDATE_PARAMETERS:
      CTRL_LOG(log_error, kGet, "Failed to read write-only parameter KOV_PARAM_UPDATE_PARAMETERS");
      return false;
    case KOV_PARAM_COLOR_FILTER_TYPE: {
      // One byte longer than the table's text and zeroed, so the string stays terminated even when
      // the text fills its whole field.
      char text[SYNC_TABLE_TEXT_BYTES + 1] = {};
      if (!m_SyncTable.Get(CFA_TYPE, text)) snprintf(text, sizeof text, "mono");
      copy_text32(data, text);
      return true;
    }
    case KOV_PARAM_COLOR_FILTER_PHASE:
      // A phase outside 1 to 4, or one that cannot be read, arrives here as 0.
      put32(data, GetCfaPhase());
      return true;
    case KOV_PARAM_COLOR_IR_FILTER_TYPE:
    case KOV_PARAM_CCM_OUTPUT_COLOR_SPACE: {
      char text[SYNC_TABLE_TEXT_BYTES + 1] = {};
      if (!m_SyncTable.Get(id == KOV_PARAM_COLOR_IR_FILTER_TYPE ? IR_FILTER : CCM_OUTPUT_COLOR_SPACE, text))
        text[0] = '\0';
      copy_text32(data, text);
      return true;
    }
    case KOV_PARAM_COLOR_CAMERA_CORRECTION_MATRIX:
    case KOV_PARAM_DEFAULT_WHITE_BALANCE_MATRIX: {
      // Either reader gives the identity as soon as one of its nine coefficients fails, so the
      // caller gets a complete matrix, never a mixture, and the answer is still true.
      const ColorMatrix3 m = id == KOV_PARAM_COLOR_CAMERA_CORRECTION_MATRIX ? GetCameraCorrectionMatrix()
                                                                             : GetDefaultWhiteBalanceMatrix();
      memcpy(data, m.m, sizeof m.m);
      return true;
    }
    case KOV_PARAM_USB_ENABLE_LED: {
      if (size < 4 || !m_Camera) return false;
      // The camera reports a single byte; widening it through put32 makes the whole 32-bit answer
      // defined.
      uint8_t on = 0;
      if (!m_Camera->GetLedEnable(&on)) return false;
      put32(data, on);
      return true;
    }
    case KOV_PARAM_HW_TRIGGER_ACTIVE:
      put32(data, m_CameraParameterBlock.m_HWTriggerEnabled ? 1 : 0);
      return true;
    default:  // the write-only and read-only host ids above cover every id marked for the host
      return false;
  }
}

// Answers the attribute chosen by the last accepted selection, which stays in force until another
// replaces it, so repeated reads ask the same question. There are three sources, tried in order:
// the name from kParamNames, the fixed host records, then the camera's sync table record. The room
// needed in data varies: 32 bytes for a name, 24 for the ROI limits, 8 for a matrix limit,
// otherwise 4.
bool KovCameraControl::GetParameterAttribute(void* data) {
  const int32_t p = m_KOVParamIndex;
  const int32_t a = m_SyncTableAttrIndex;
  if (a == kAttrName) {
    char name[32] = {};  // a name of 32 or more characters keeps no terminator
    // Copies at most 32 characters, so KOV_PARAM_COLOR_CAMERA_CORRECTION_MATRIX, which has 40,
    // comes back as KOV_PARAM_COLOR_CAMERA_CORRECTIO. A shorter name is padded with zeros to the
    // full 32 bytes.
    memcpy(name, param_name(p), strnlen(param_name(p), sizeof name));
    memcpy(data, name, sizeof name);
    return true;
  }
  FixedAttr fixed{};
  // Has to come before the sync table lookup: the ids it knows are marked kHost, which is no table
  // index.
  if (fixed_attr(p, &fixed)) {
    const bool doubles = fixed.type == 10;
    // Limits and defaults take the parameter's own type, so a matrix maximum of 1 goes out as the
    // 8-byte double 1.0. Type, count and flags remain 32-bit integers for every parameter.
    const auto answer = [&](int32_t v) {
      if (doubles) put64(data, static_cast<double>(v));
      else put32(data, v);
    };
    if (p == KOV_PARAM_ROI_BIN && (a == kAttrMin || a == kAttrMax || a == kAttrDefault)) {
      int32_t six[6];
      for (int i = 0; i < 6; ++i) {
        // Zeroed anew for each index, so a record that is not filled contributes 0 instead of the
        // previous entry's limits.
        SyncTableAttribute r{};
        m_SyncTable.GetAttribute(kRoiBinIndexes[i], &r);
        six[i] = a == kAttrMin ? r.min : a == kAttrMax ? r.max : r.def;
      }
      memcpy(data, six, sizeof six);
      return true;
    }
    switch (a) {
      case kAttrType: put32(data, fixed.type); break;
      case kAttrCount: put32(data, fixed.count); break;
      case kAttrMin: answer(fixed.min); break;
      case kAttrMax: answer(fixed.max); break;
      case kAttrFlags: put32(data, fixed.flags); break;
      case kAttrDefault: answer(fixed.def); break;
      default: break;
    }
    return true;
  }

  CTRL_LOG(log_trace, kGet, "m_KOVParamIndex:%d  m_KOVAttrID:%d  m_SyncTableAttrIndex:%d", p, m_KOVAttrID, a);
  CTRL_LOG(log_trace, kGet, "m_KOVParamInedx:%s, m_KOVAttrID:%s", param_name(p), attr_name(m_KOVAttrID));
  SyncTableAttribute node{};
  // Uses the sync table index stored at selection time, while the name and the fixed records go by
  // m_KOVParamIndex; SetParameter updates both together.
  const bool success = m_SyncTable.GetAttribute(m_SyncTableParamIndex, &node);
  CTRL_LOG(log_trace, kGet, "KovCameraControl::GetParameter(%s) - %s m_KOVAttrID:%d:  success:%d", param_name(p),
           attr_name(m_KOVAttrID), m_KOVAttrID, success ? 1 : 0);
  if (!success) {
    // A parameter without a sync table entry, or a camera that did not answer: nothing to tell.
    CTRL_LOG(log_error, kGet, "***ERROR***: no attributes for %s", param_name(p));
    return false;
  }
  // The record's name may fill its field without a terminator; the extra zero byte makes it
  // printable with %s.
  char shown[sizeof node.name + 1] = {};
  memcpy(shown, node.name, sizeof node.name);
  CTRL_LOG(log_trace, kGet, "node.index     :%d", node.index);
  CTRL_LOG(log_trace, kGet, "node.name      :%s", shown);
  CTRL_LOG(log_trace, kGet, "node.data_type :%d", node.data_type);
  CTRL_LOG(log_trace, kGet, "node.flags     :%d", node.flags);
  CTRL_LOG(log_trace, kGet, "node.min       :%d", node.min);
  CTRL_LOG(log_trace, kGet, "node.max       :%d", node.max);
  CTRL_LOG(log_trace, kGet, "node.def       :%d", node.def);
  switch (a) {
    case kAttrType: {
      // Maps the table's types to the public codes: 9 for a byte, 10 for a double, and 3 for
      // whatever else the record holds.
      const int32_t type = node.data_type == SYNC_DATA_TYPE_BYTE ? 9 : node.data_type == SYNC_DATA_TYPE_DOUBLE ? 10 : 3;
      put32(data, type);
      CTRL_LOG(log_trace, kGet, "DATA_TYPE :%d", type);
      break;
    }
    case kAttrCount:
      put32(data, 1);
      CTRL_LOG(log_trace, kGet, "ARRAY_COUNT :%d", 1);
      break;
    case kAttrMin:
      put32(data, node.min);
      CTRL_LOG(log_trace, kGet, "ATTRIBUTE - MIN_VALUE:%d", node.min);
      break;
    case kAttrMax:
      put32(data, node.max);
      CTRL_LOG(log_trace, kGet, "ATTRIBUTE - MAX_VALUE:%d", node.max);
      break;
    case kAttrFlags: {
      // A record with the read-only flag answers 0 and one without it answers 4; other bits of
      // node.flags do not reach the caller.
      const int32_t flags = (node.flags & SYNC_ATTR_FLAG_READ_ONLY) ? 0 : 4;
      put32(data, flags);
      CTRL_LOG(log_trace, kGet, "ATTR_FLAGS :%d", flags);
      break;
    }
    case kAttrDefault:
      put32(data, node.def);
      CTRL_LOG(log_trace, kGet, "DEFAULT :%d", node.def);
      break;
    default:
      CTRL_LOG(log_error, kGet, "***ERROR***:UNKNOWN :%d", a);
      break;
  }
  return true;
}

// ---- Writes ---------------------------------------------------------------------------------------------

bool KovCameraControl::SetParameter(int32_t id, void* data) {
  // Extended ids are negative and stop here too, so the model timings can be read but not written.
  if (!valid_id(id)) return false;
  CTRL_LOG(log_trace, kSet, "%s", param_name(id));
  if (!data) {
    CTRL_LOG(log_error, kSet, "***ERROR***: %s - data is 0", param_name(id));
    return false;
  }
  // Read before the id is examined, so data must hold at least 4 readable bytes for every id, even
  // for KOV_PARAM_UPDATE_PARAMETERS, which ignores the value. The trigger ids below are only
  // logged in this chain and carry on to the general handling.
  const int32_t value = get32(data);
  if (id == KOV_PARAM_HW_TRIG_POLARITY || id == KOV_PARAM_HW_TRIGGER_ACTIVE || id == KOV_PARAM_HW_TRIG_SOURCE) {
    CTRL_LOG(log_trace, kSet, "-------------------------------------------------");
    CTRL_LOG(log_trace, kSet, "%s :%d\n", param_name(id), value);
    CTRL_LOG(log_trace, kSet, "-------------------------------------------------");
  } else if (id == KOV_PARAM_EXPOSURE_UNIT) {
    // Changes only how later KOV_PARAM_EXPOSURE_TIME reads and writes are scaled; the exposure in
    // the camera stays as it is. A value other than 0 or 1 keeps the current unit, and the call
    // still answers true.
    if (value == 0 || value == 1) m_ExposureUnit = value;
    return true;
  } else if (id == KOV_PARAM_EXPOSURE_TIME_US) {
    CTRL_LOG(log_trace, kSet, "KOV_PARAM_EXPOSURE_TIME_US - data:0x%0*" PRIxPTR, static_cast<int>(sizeof(void*) * 2),
             reinterpret_cast<uintptr_t>(data));
    // The value is already in microseconds, so it bypasses the unit scaling and its range test.
    if (!m_SyncTable.Set(EXPOSURE_TIME, value)) {
      CTRL_LOG(log_error, kSet, "KOV_PARAM_EXPOSURE_TIME_US - Set(EXPOSURE_TIME) failed");
      return false;
    }
    CTRL_LOG(log_trace, kSet, "KOV_PARAM_EXPOSURE_TIME_US - returning true");
    return true;
  } else if (id == KOV_PARAM_USB_ENABLE_LED) {
    return m_Camera && m_Camera->SetLedEnable(value != 0);
  }

  LogAttrTranslateTable(m_ControlLogger, kSet);
  const int32_t s = m_ParameterTranslateTable[id];

  if (id == KOV_PARAM_CMD_ID_ATTR_ID) {
    KovParamAttrId selection;
    // This id carries a whole KovParamAttrId, so data must be that large, beyond the 4 bytes read
    // above.
    memcpy(&selection, data, sizeof selection);
    // Both halves are tested before any member changes, so a refused selection leaves the previous
    // one usable. The two table lookups below depend on these bounds.
    if (!valid_id(selection.ParamID) || selection.AttrID < 0 || selection.AttrID >= kParameterAttrTranslateCount) {
      CTRL_LOG(log_error, kSet, "***ERROR***: selection ParamID:%d AttrID:%d refused", selection.ParamID,
               selection.AttrID);
      return false;
    }
    m_KOVParamIndex = selection.ParamID;
    m_KOVAttrID = selection.AttrID;
    m_SyncTableParamIndex = m_ParameterTranslateTable[selection.ParamID];
    m_SyncTableAttrIndex = m_ParameterAttrTranslateTable[selection.AttrID];
    CTRL_LOG(log_trace, kSet, "m_KOVParamIndex:%d (%s)  m_KOVAttrID:%d (%s)  m_SyncTableParamIndex:%d  m_SyncTableAttrIndex:%d",
             m_KOVParamIndex, param_name(m_KOVParamIndex), m_KOVAttrID, attr_name(m_KOVAttrID),
             m_SyncTableParamIndex, m_SyncTableAttrIndex);
    return true;
  }

  if (s == EXPOSURE_TIME) {
    // Widened to 64 bits so that the product cannot overflow before it is tested. In milliseconds,
    // 2147483 becomes 2147483000 and fits; 2147484 becomes 2147484000, above the limit of
    // 2147483647, and is refused without touching the camera.
    int64_t us = value;
    if (m_ExposureUnit == 1) us *= 1000;
    if (us < INT32_MIN || us > INT32_MAX) {
      CTRL_LOG(log_error, kSet, "***ERROR***: KOV_PARAM_EXPOSURE_TIME %d ms does not fit in microseconds", value);
      return false;
    }
    return m_SyncTable.Set(EXPOSURE_TIME, static_cast<int32_t>(us));
  }

  if (id == KOV_PARAM_ROI_BIN) {
    KovRoiBin r;
    memcpy(&r, data, sizeof r);
    const int32_t values[6] = {r.XOrigin, r.YOrigin, r.XPixels, r.YPixels, r.XBin, r.YBin};
    bool all = true;
    // Set stands to the left of && on purpose: with the operands swapped, the first failure would
    // short-circuit and skip the remaining writes. All six are attempted, and one failure makes
    // the answer false without undoing the writes that succeeded.
    for (int i = 0; i < 6; ++i) all = m_SyncTable.Set(kRoiBinIndexes[i], values[i]) && all;
    CTRL_LOG(log_trace, kSet, "kov_roi_bin->XBin:%d kov_roi_bin->YBin:%d", r.XBin, r.YBin);
    return all;
  }

  if (s == kHost) {
    switch (id) {
      case KOV_PARAM_HW_TRIGGER_ACTIVE:
        CTRL_LOG(log_trace, kSet, "------------------------------------------------------------------");
        CTRL_LOG(log_trace, kSet, "------------------------------------------------------------------");
        CTRL_LOG(log_trace, kSet, "KOV_PARAM_HW_TRIGGER_ACTIVE:%d", value);
        CTRL_LOG(log_trace, kSet, "------------------------------------------------------------------");
        CTRL_LOG(log_trace, kSet, "------------------------------------------------------------------");
        // Changes only the host's parameter block; this branch sends nothing to the camera.
        // KOV_PARAM_HW_TRIG_SOURCE and KOV_PARAM_HW_TRIG_POLARITY, by contrast, go through the
        // sync table.
        m_CameraParameterBlock.m_HWTriggerEnabled = value != 0;
        return true;
      case KOV_PARAM_TAP_BALANCE_ENABLE:
        m_TapBalance.Enable(value != 0);
        return true;
      case KOV_PARAM_NUM_IMAGE_BUFFERS:
        if (m_Camera) m_CameraParameterBlock.m_NumImageBuffers = value;
        return true;
      case KOV_PARAM_UPDATE_PARAMETERS:
        // Blocks the caller until the camera has finished or the time limit has passed.
        return UpdateParameters();
      default:
        CTRL_LOG(log_information, kSet, "%s is a read-only parameter!", param_name(id));
        return false;
    }
  }

  if (s == kNoSync) return true;  // accepted, no effect: nothing goes to the camera

  // Must return before the switch: the members updated there mirror the camera, and a refused
  // value would make them disagree with it.
  if (!m_SyncTable.Set(s, value)) return false;
  switch (id) {
    case KOV_PARAM_VGA_GAIN:
    // Both ids write the same table entry, so both have to carry the gain to the tap balance.
    case KOV_PARAM_GAIN: m_TapBalance.SetGain(static_cast<float>(value)); break;
    // GetParameter derives KOV_PARAM_TAPS_VALUE from this copy, so a missed update would make it
    // report the old tap count.
    case KOV_PARAM_TAPS_INDEX: m_TapsIndex = value; break;
    // Likewise the source for KOV_PARAM_READOUT_SPEED.
    case KOV_PARAM_READOUT_SPEED_INDEX: m_ReadoutSpeedIndex = value; break;
    case KOV_PARAM_FRAME_COUNT:
      if (m_Camera) m_Camera->SetFrameCount(value);
      break;
    default: break;
  }
  return true;
}

// The calculation handshake: ask the camera to recalculate, then poll CALC_STATE until it reads 2.
bool KovCameraControl::UpdateParameters() {
  CTRL_LOG(log_trace, kSet, "SetParameter with ID = KOV_PARAM_UPDATE_PARAMETERS");
  if (!m_SyncTable.Set(CALC_STATE, 1)) return false;
  const uint64_t t0 = kp_steady_ms();
  for (;;) {
    // Gives the camera 100 ms before the first look at its state. With the 20 ms pause below, a
    // round takes at least 120 ms, which makes about 40 polls within the limit.
    kp_sleep_ms(100);
    // Reset in each round, so a read that delivers nothing counts as not finished and the loop
    // tries again instead of giving up.
    int32_t state = 0;
    m_SyncTable.Get(CALC_STATE, &state);
    // Tested before the state, so a 2 that is read after more than 5000 ms still counts as a
    // timeout.
    if (kp_steady_ms() - t0 > 5000) {
      CTRL_LOG(log_error, kSet, "***ERROR***: - CALC_STATE_DONE timed out, Start() failed\n");
      return false;
    }
    kp_sleep_ms(20);
    if (state == 2) return true;
  }
}

// The averaging depth; 0 and 1 (and a negative count) switch averaging off. The frames held so far are
// dropped; the ring's slots are made again when acquisition starts.
bool KovCameraControl::SetImageAverageFrameCount(int32_t count) {
  // A depth of 1 would replace each frame by the mean of itself, so it is stored as 0, the same as
  // off; a count of 2 is the smallest that averages.
  m_ImageAvg.SetDepth(count <= 1 ? 0 : count);
  return true;
}

}  // namespace kov::plugin_sdk
