// The older cameras' wire vocabulary: sync table indexes, datagram kinds, commands, exception codes, the
// 56-byte attribute record, and the framing of text commands. kov_sdk speaks it over a transport's data
// channel; the simulated firmware answers it.
//
// Threads: constants and plain records only. Owns: nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kov::plugin_sdk {

// The 89 parameters of a camera's sync table; SYNC_TABLE_SELECT_MAX is the count.
enum SyncTableIndex : int32_t {
  HOST_PORT_PROTOCOL, FW_VERSION, HW_VERSION, HW_MODEL, SERIAL_NUMBER, CAMERA_NAME, CAMERA_STATE,
  EXPOSURE_STATE, TRIGGER_STATE, EXPOSURE_TIME, EXPOSURE_ACTUAL, CLOCK_SPEED_IDX, CLOCK_SPEED_VAL, H_SIZE,
  V_SIZE, H_BIN, V_BIN, H_ROI_ORIGIN, H_ROI_PIXELS, V_ROI_ORIGIN, V_ROI_PIXELS, FRAME_COUNT, CURRENT_FRAME,
  OP_MODE, CDS_GAIN_IDX, CDS_GAIN_VAL, VGA_GAIN, OB_LEVEL, COOLING_MODE, SENSOR_TEMP, QX_OPTION_MODE,
  TDI_TRIGGERS, TDI_LINESHIFTS, TDI_TRIM_MODE, TDI_TRIM_LINES, SENSOR_TAPS_IDX, SENSOR_TAPS_VAL, CALC_STATE,
  TURBO_MODE, PIXEL_SIZE, BITS_PER_PIXEL, BYTES_PER_PIXEL, FRAME_RATE, FRAME_TIME, READOUT_TIME, CAMERA_RESET,
  SVN_REVISION, HW_TRIG_SOURCE, HW_TRIG_POLARITY, SW_TRIG, FPGA_INHIBIT, H_RO_PIXELS, IMAGE_METADATA,
  TDI_LINE_SHIFT_TIME, TDI_LINE_READ_TIME, V_RO_LINES, TDI_AF, HW_SKU, FEATURESVALID, FEATURELIST,
  RESERVED_NEW_A, RESERVED_NEW_B, RESERVED_NEW_C, SET_AMP_FILTER, SET_AVG_MODE, SET_STROBE_DELAY, TDI_EXP_COR,
  CCM_1_1, CCM_1_2, CCM_1_3, CCM_2_1, CCM_2_2, CCM_2_3, CCM_3_1, CCM_3_2, CCM_3_3, IR_FILTER, CFA_TYPE,
  CFA_PHASE, CCM_OUTPUT_COLOR_SPACE, DWB_1_1, DWB_1_2, DWB_1_3, DWB_2_1, DWB_2_2, DWB_2_3, DWB_3_1, DWB_3_2,
  DWB_3_3, SYNC_TABLE_SELECT_MAX
};
static_assert(DWB_3_3 == 88 && SYNC_TABLE_SELECT_MAX == 89, "89 sync table entries");
static_assert(EXPOSURE_TIME == 9 && V_ROI_PIXELS == 20 && CALC_STATE == 37 && SW_TRIG == 49 && V_RO_LINES == 55 &&
                  CCM_1_1 == 67 && CFA_PHASE == 78 && DWB_1_1 == 80,
              "sync table indexes");

// Names of the indexes as log lines print them; null for an index outside 0..88.
inline const char* sync_table_index_name(int32_t index) {
  static const char* const names[SYNC_TABLE_SELECT_MAX] = {
      "HOST_PORT_PROTOCOL", "FW_VERSION", "HW_VERSION", "HW_MODEL", "SERIAL_NUMBER", "CAMERA_NAME",
      "CAMERA_STATE", "EXPOSURE_STATE", "TRIGGER_STATE", "EXPOSURE_TIME", "EXPOSURE_ACTUAL", "CLOCK_SPEED_IDX",
      "CLOCK_SPEED_VAL", "H_SIZE", "V_SIZE", "H_BIN", "V_BIN", "H_ROI_ORIGIN", "H_ROI_PIXELS", "V_ROI_ORIGIN",
      "V_ROI_PIXELS", "FRAME_COUNT", "CURRENT_FRAME", "OP_MODE", "CDS_GAIN_IDX", "CDS_GAIN_VAL", "VGA_GAIN",
      "OB_LEVEL", "COOLING_MODE", "SENSOR_TEMP", "QX_OPTION_MODE", "TDI_TRIGGERS", "TDI_LINESHIFTS",
      "TDI_TRIM_MODE", "TDI_TRIM_LINES", "SENSOR_TAPS_IDX", "SENSOR_TAPS_VAL", "CALC_STATE", "TURBO_MODE",
      "PIXEL_SIZE", "BITS_PER_PIXEL", "BYTES_PER_PIXEL", "FRAME_RATE", "FRAME_TIME", "READOUT_TIME",
      "CAMERA_RESET", "SVN_REVISION", "HW_TRIG_SOURCE", "HW_TRIG_POLARITY", "SW_TRIG", "FPGA_INHIBIT",
      "H_RO_PIXELS", "IMAGE_METADATA", "TDI_LINE_SHIFT_TIME", "TDI_LINE_READ_TIME", "V_RO_LINES", "TDI_AF",
      "HW_SKU", "FEATURESVALID", "FEATURELIST", "RESERVED_NEW_A", "RESERVED_NEW_B", "RESERVED_NEW_C",
      "SET_AMP_FILTER", "SET_AVG_MODE", "SET_STROBE_DELAY", "TDI_EXP_COR", "CCM_1_1", "CCM_1_2", "CCM_1_3",
      "CCM_2_1", "CCM_2_2", "CCM_2_3", "CCM_3_1", "CCM_3_2", "CCM_3_3", "IR_FILTER", "CFA_TYPE", "CFA_PHASE",
      "CCM_OUTPUT_COLOR_SPACE", "DWB_1_1", "DWB_1_2", "DWB_1_3", "DWB_2_1", "DWB_2_2", "DWB_2_3", "DWB_3_1",
      "DWB_3_2", "DWB_3_3"};
  return index >= 0 && index < SYNC_TABLE_SELECT_MAX ? names[index] : nullptr;
}

// Parameters whose GET answers a byte string of up to 32 bytes; every other one is a signed 32-bit value.
inline bool sync_table_is_text(int32_t index) {
  return index == FW_VERSION || index == HW_MODEL || index == SERIAL_NUMBER || index == CAMERA_NAME ||
         (index >= CCM_1_1 && index <= CCM_3_3) || index == IR_FILTER || index == CFA_TYPE ||
         index == CCM_OUTPUT_COLOR_SPACE || (index >= DWB_1_1 && index <= DWB_3_3);
}
inline constexpr uint32_t SYNC_TABLE_TEXT_BYTES = 32;

// First byte of every datagram.
enum DatagramKind : uint8_t {
  DATAGRAM_COMMAND = 0, DATAGRAM_RESPONSE = 1, DATAGRAM_EXCEPTION = 2, DATAGRAM_UNSOLICITED_STATUS = 3,
  DATAGRAM_UNSOLICITED_STATUS_ACQ = 4, DATAGRAM_SEQUENCE = 5, DATAGRAM_SEQUENCE_STATUS = 6,
  DATAGRAM_FW_UPDATE = 7, DATAGRAM_FW_UPDATE_RESPONSE = 8, DATAGRAM_TEXT_COMMAND = 9, DATAGRAM_TEXT_RESPONSE = 10
};

enum SyncTableCommand : uint8_t {
  SYNC_TABLE_CMD_GET = 77, SYNC_TABLE_CMD_SET = 78, SYNC_TABLE_CMD_UNREAD_COUNT = 79,
  SYNC_TABLE_CMD_UNREAD_INDICES = 80, SYNC_TABLE_CMD_GET_ATTRIBUTES = 81, SYNC_TABLE_CMD_GET_DATAFLAGS = 82
};

enum SyncTableException : uint8_t {
  SYNC_TABLE_EXCEPTION_CHANGE = 17, SYNC_TABLE_EXCEPTION_INCOMPLETE_DATA = 18,
  SYNC_TABLE_EXCEPTION_WRITE_TO_CONST = 19, SYNC_TABLE_EXCEPTION_BAD_INDEX = 20,
  SYNC_TABLE_EXCEPTION_WRITE_TO_READ_ONLY = 21, SYNC_TABLE_EXCEPTION_REQUIRES_CALC = 22
};

// Datagram framing. Every datagram: kind byte, then a big-endian 16-bit count of the bytes that follow.
//   command (value form): 00, 00 07|0B, command, 00 04|08, index (LE 32), [value (LE 32) for SET]
//   command (byte form):  00, n+7 (BE 16), 4E, 00, n+4, index (LE 32), n bytes        (n <= 248)
//   reply:                kind, L (BE 16), command, D (BE 16), D data bytes           (L <= 255)
//   exception:            kind, L (BE 16), L bytes, the code at offset 5; L = 0: no exception
//   text command:         09, 00, n, n characters (the caller's own line end)         (n <= 252)
//   text reply:           kind, L (BE 16), L characters                               (L < 4096)
inline constexpr uint32_t DATAGRAM_HEADER_BYTES = 3;
inline constexpr uint32_t SYNC_TABLE_MAX_BODY = 255;
inline constexpr uint32_t SYNC_TABLE_MAX_SET_BYTES = 248;
inline constexpr uint32_t TEXT_COMMAND_MAX_CHARS = 252;
inline constexpr uint32_t TEXT_REPLY_MAX_CHARS = 4095;

// Flags word of a sync table attribute as the camera keeps it (SyncTableAttribute::flags).
enum : int32_t {
  SYNC_ATTR_FLAG_READ_ONLY = 0x1,   // the attribute query reports flags 0 when set, else 4
  SYNC_ATTR_FLAG_SHARE_V_BIN = 0x2  // H_BIN: take V_BIN's range (connection set-up of old firmware)
};

// Data-type codes at offset 36 of the attribute record that the attribute query maps specially.
enum : int32_t { SYNC_DATA_TYPE_BYTE = 7, SYNC_DATA_TYPE_DOUBLE = 6 };

// The data of a GET_ATTRIBUTES reply: 56 bytes, little-endian.
struct SyncTableAttribute {
  int32_t index;
  char name[32];
  int32_t data_type;
  int32_t flags;
  int32_t min;
  int32_t max;
  int32_t def;
};
static_assert(sizeof(SyncTableAttribute) == 56, "SyncTableAttribute is 56 bytes");
static_assert(offsetof(SyncTableAttribute, name) == 4 && offsetof(SyncTableAttribute, data_type) == 36 &&
                  offsetof(SyncTableAttribute, flags) == 40 && offsetof(SyncTableAttribute, min) == 44 &&
                  offsetof(SyncTableAttribute, max) == 48 && offsetof(SyncTableAttribute, def) == 52,
              "SyncTableAttribute offsets");

// Tap-balance flash: the directory at address 0 (57 bytes, packed, little-endian).
inline constexpr uint32_t TAP_TABLE_DIR_BYTES = 57;
inline constexpr uint32_t TAP_TABLE_ENTRY_BYTES = 28;  // rows (16), columns (16), first-row address (32), SHA-1
inline constexpr uint8_t TAP_TABLE_ERASED = 0xFF;      // erased flash; as the directory's first byte: no directory

}  // namespace kov::plugin_sdk
