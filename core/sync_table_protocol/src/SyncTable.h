// SyncTable: the host-side mirror of a camera's sync table (89 numbered parameters), read and written with
// short command datagrams over the caller's data input/output object.
//
// One transfer is a command datagram, the reply datagram and the exception datagram that follows every
// reply. Values, attributes and time stamps are cached per parameter; local flags make some reads and
// writes answer without a transfer. Transfers of one object are serialised by its mutex.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <mutex>

#include "kov/data_io.h"

namespace kov {

// Where a sync table writes its log entries: one finished text per entry (never read as a format).
struct SyncTableLog {
  using write_fn = void (*)(void* context, int level, const char* file, int line, const char* function,
                            const char* text);
  write_fn write = nullptr;
  void* context = nullptr;
};

enum SyncTableIndex : int32_t {
  HOST_PORT_PROTOCOL = 0, FW_VERSION, HW_VERSION, HW_MODEL, SERIAL_NUMBER, CAMERA_NAME, CAMERA_STATE,
  EXPOSURE_STATE, TRIGGER_STATE, EXPOSURE_TIME, EXPOSURE_ACTUAL, CLOCK_SPEED_IDX, CLOCK_SPEED_VAL, H_SIZE,
  V_SIZE, H_BIN, V_BIN, H_ROI_ORIGIN, H_ROI_PIXELS, V_ROI_ORIGIN, V_ROI_PIXELS, FRAME_COUNT, CURRENT_FRAME,
  OP_MODE, CDS_GAIN_IDX, CDS_GAIN_VAL, VGA_GAIN, OB_LEVEL, COOLING_MODE, SENSOR_TEMP, QX_OPTION_MODE,
  RESERVED_1, RESERVED_2, RESERVED_3, RESERVED_4, SENSOR_TAPS_IDX, SENSOR_TAPS_VAL, CALC_STATE, TURBO_MODE,
  PIXEL_SIZE, BITS_PER_PIXEL, BYTES_PER_PIXEL, FRAME_RATE, FRAME_TIME, READOUT_TIME, CAMERA_RESET,
  SVN_REVISION, HW_TRIG_SOURCE, HW_TRIG_POLARITY, SW_TRIG, FPGA_INHIBIT, H_RO_PIXELS, IMAGE_METADATA,
  RESERVED_5, RESERVED_6, V_RO_LINES, RESERVED_7, HW_SKU, FEATURESVALID, FEATURELIST, RESERVED_NEW_A,
  RESERVED_NEW_B, RESERVED_NEW_C, SET_AMP_FILTER, SET_AVG_MODE, SET_STROBE_DELAY, RESERVED_8, CCM_1_1,
  CCM_1_2, CCM_1_3, CCM_2_1, CCM_2_2, CCM_2_3, CCM_3_1, CCM_3_2, CCM_3_3, IR_FILTER, CFA_TYPE, CFA_PHASE,
  CCM_OUTPUT_COLOR_SPACE, DWB_1_1, DWB_1_2, DWB_1_3, DWB_2_1, DWB_2_2, DWB_2_3, DWB_3_1, DWB_3_2, DWB_3_3,
  SYNC_TABLE_SELECT_MAX
};
static_assert(DWB_3_3 == 88 && SYNC_TABLE_SELECT_MAX == 89);

constexpr int32_t kSyncTableSlots = 89;

enum class DatagramKind : uint8_t {
  COMMAND = 0, RESPONSE, EXCEPTION, UNSOLICITED_STATUS, UNSOLICITED_STATUS_ACQ, SEQUENCE, SEQUENCE_STATUS,
  FW_UPDATE, FW_UPDATE_RESPONSE, TEXT_COMMAND, TEXT_RESPONSE
};

enum SyncTableCommand : int32_t {
  SYNC_TABLE_CMD_GET = 77,
  SYNC_TABLE_CMD_SET = 78,
  SYNC_TABLE_CMD_UNREAD_COUNT = 79,
  SYNC_TABLE_CMD_UNREAD_INDICES = 80,
  SYNC_TABLE_CMD_GET_ATTRIBUTES = 81,
  SYNC_TABLE_CMD_GET_DATAFLAGS = 82,
};

enum SyncTableException : int32_t {
  SYNC_TABLE_EXCEPTION_CHANGE = 17,
  SYNC_TABLE_EXCEPTION_INCOMPLETE_DATA = 18,
  SYNC_TABLE_EXCEPTION_WRITE_TO_CONST = 19,
  SYNC_TABLE_EXCEPTION_BAD_INDEX = 20,
  SYNC_TABLE_EXCEPTION_WRITE_TO_READ_ONLY = 21,
  SYNC_TABLE_EXCEPTION_REQUIRES_CALC = 22,
};

// Local flags of a parameter slot.
constexpr uint32_t SYNC_TABLE_FLAG_ATTRIBUTES_UNREAD = 0x02;
constexpr uint32_t SYNC_TABLE_FLAG_ANSWER_TARGET = 0x08;  // Get answers target without a transfer
constexpr uint32_t SYNC_TABLE_FLAG_CACHED = 0x10;
constexpr uint32_t SYNC_TABLE_FLAG_USE_TARGET_VALUE = 0x20;
constexpr uint32_t SYNC_TABLE_FLAG_LOCKED = 0x10000000;

// The 56 bytes that describe one parameter, as the camera sends them (little-endian words).
struct SyncTableAttribute {
  uint32_t carried;       // carried along, never read
  char name[32];          // zero-terminated unless all 32 bytes are used
  int32_t data_type;      // 7: text
  uint32_t flags;         // 0x02 and 0x10: may not be written
  int32_t minimum;
  int32_t maximum;
  int32_t default_value;
};
static_assert(sizeof(SyncTableAttribute) == 56);
static_assert(offsetof(SyncTableAttribute, name) == 4);
static_assert(offsetof(SyncTableAttribute, data_type) == 36);
static_assert(offsetof(SyncTableAttribute, flags) == 40);
static_assert(offsetof(SyncTableAttribute, minimum) == 44);
static_assert(offsetof(SyncTableAttribute, maximum) == 48);
static_assert(offsetof(SyncTableAttribute, default_value) == 52);

constexpr int32_t kSyncTableTextSize = 32;       // value buffer of a text parameter
constexpr int32_t kSyncTableMaxSetBytes = 251;   // the data length n + 4 travels in one byte
constexpr int32_t kSyncTableRecvTimeoutMs = 500;  // per RecvData call
constexpr uint64_t kSyncTablePhaseMs = 5000;     // per receive phase

// Log name of an index ("SYNC_TABLE_SELECT_MAX" for 89, "UNKNOWN INDEX" outside 0..89).
const char* sync_table_index_name(int32_t index);
// True for the parameters whose value is a text of at most 32 bytes.
bool sync_table_is_text(int32_t index);

class SyncTable {
 public:
  SyncTable(DataIO* data_io, SyncTableLog log);
  ~SyncTable();
  SyncTable(const SyncTable&) = delete;
  SyncTable& operator=(const SyncTable&) = delete;

  // result: a 32-bit integer, or for a text parameter a buffer of 32 bytes.
  virtual bool Get(int32_t index, void* result);
  virtual bool Set(int32_t index, const void* bytes, int32_t count);
  virtual bool Set(int32_t index, int32_t value);
  virtual bool DefaultTrue(int32_t, int32_t);
  virtual bool GetTargetValue(int32_t index, int32_t* result);
  virtual bool GetAttribute(int32_t index, SyncTableAttribute* attribute);
  virtual int32_t DefaultZero(int32_t);
  virtual bool OverloadAttr(int32_t index, const SyncTableAttribute* attribute);
  virtual uint32_t GetFlags(int32_t index);
  virtual bool SetFlags(int32_t index, uint32_t flags);

  int32_t camera_state_flag() const { return m_camera_state_flag; }
  int32_t last_exception() const { return m_last_exception; }
  // True when the last receive failed in its first phase without a single byte from the channel.
  bool last_receive_silent() const { return m_last_receive_silent; }

 private:
  struct Slot {
    SyncTableAttribute attribute;
    SyncTableAttribute* overload;
    uint32_t flags;
    int32_t target;
    int32_t value;
    uint32_t value_time_ms;
    uint32_t attribute_time_ms;
    // The bytes of the last byte set the camera confirmed; a repeat of exactly these is not sent again.
    int32_t sent_count;  // -1: none remembered
    uint8_t sent_bytes[40];
  };
  enum class Phase { done, deadline, fault };

  bool CommandSend(int32_t command, int32_t index, int32_t value);
  // result: the 32-bit value of bytes 6-9, stored only when the reply carried them (value_received()).
  // buffer/size: up to *size data bytes are copied; *size becomes the number copied.
  bool CommandRecv(int32_t* result, uint8_t* buffer, uint32_t* size);
  Phase ReceivePhase(uint8_t* into, int32_t wanted, bool trace);
  bool valid(int32_t index) const { return index >= 0 && index < kSyncTableSlots; }
  void forget_sent(Slot& slot) { slot.sent_count = -1; }
  void log(int level, int line, const char* function, const char* format, ...)
      __attribute__((format(printf, 5, 6)));

  std::mutex m_mutex;
  Slot m_slots[kSyncTableSlots];
  int32_t m_camera_state_flag = 0;
  int32_t m_last_exception = 0;
  int32_t m_last_command = 0;
  int32_t m_last_index = 0;
  int32_t m_last_value = 0;
  bool m_value_received = false;
  bool m_last_receive_silent = false;
  DataIO* m_data_io;
  SyncTableLog m_log;
};

}  // namespace kov
