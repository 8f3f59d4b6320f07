// SyncTable: command datagrams, reply and exception handling, local flags and retries.
#include "SyncTable.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <bit>
#include <new>

#include "kov/platform.h"

// Reads and writes a camera's numbered parameters over a DataIO byte channel and keeps a local
// slot for each of them with its value, target, attributes and flags. Get, Set and GetAttribute
// answer from the slot where its flags or stored copies allow it; otherwise they send one command
// datagram and let CommandRecv collect the reply and the exception datagram behind it. That whole
// exchange runs under m_mutex, since the channel carries one conversation at a time and the
// m_last_ members describe the command in progress. CommandRecv reports through its return value
// and through m_last_exception and m_value_received, so these must be read before the lock is
// released.
static_assert(std::endian::native == std::endian::little, "the wire words are copied as they lie in memory");

namespace kov {

namespace {

// The position in this table is the index itself, so an entry may only be added or moved together
// with the index constants. The extra last entry names the end marker kSyncTableSlots, which
// sync_table_index_name also accepts.
constexpr const char* kIndexNames[kSyncTableSlots + 1] = {
    "HOST_PORT_PROTOCOL", "FW_VERSION", "HW_VERSION", "HW_MODEL", "SERIAL_NUMBER", "CAMERA_NAME",
    "CAMERA_STATE", "EXPOSURE_STATE", "TRIGGER_STATE", "EXPOSURE_TIME", "EXPOSURE_ACTUAL",
    "CLOCK_SPEED_IDX", "CLOCK_SPEED_VAL", "H_SIZE", "V_SIZE", "H_BIN", "V_BIN", "H_ROI_ORIGIN",
    "H_ROI_PIXELS", "V_ROI_ORIGIN", "V_ROI_PIXELS", "FRAME_COUNT", "CURRENT_FRAME", "OP_MODE",
    "CDS_GAIN_IDX", "CDS_GAIN_VAL", "VGA_GAIN", "OB_LEVEL", "COOLING_MODE", "SENSOR_TEMP", "QX_OPTION_MODE",
    "RESERVED_1", "RESERVED_2", "RESERVED_3", "RESERVED_4", "SENSOR_TAPS_IDX", "SENSOR_TAPS_VAL",
    "CALC_STATE", "TURBO_MODE", "PIXEL_SIZE", "BITS_PER_PIXEL", "BYTES_PER_PIXEL", "FRAME_RATE",
    "FRAME_TIME", "READOUT_TIME", "CAMERA_RESET", "SVN_REVISION", "HW_TRIG_SOURCE", "HW_TRIG_POLARITY",
    "SW_TRIG", "FPGA_INHIBIT", "H_RO_PIXELS", "IMAGE_METADATA", "RESERVED_5", "RESERVED_6", "V_RO_LINES",
    "RESERVED_7", "HW_SKU", "FEATURESVALID", "FEATURELIST", "RESERVED_NEW_A", "RESERVED_NEW_B",
    "RESERVED_NEW_C", "SET_AMP_FILTER", "SET_AVG_MODE", "SET_STROBE_DELAY", "RESERVED_8", "CCM_1_1",
    "CCM_1_2", "CCM_1_3", "CCM_2_1", "CCM_2_2", "CCM_2_3", "CCM_3_1", "CCM_3_2", "CCM_3_3", "IR_FILTER",
    "CFA_TYPE", "CFA_PHASE", "CCM_OUTPUT_COLOR_SPACE", "DWB_1_1", "DWB_1_2", "DWB_1_3", "DWB_2_1",
    "DWB_2_2", "DWB_2_3", "DWB_3_1", "DWB_3_2", "DWB_3_3", "SYNC_TABLE_SELECT_MAX"};

// Looked up by the first byte of a received datagram, after that byte has been compared with the
// number of entries.
constexpr const char* kKindNames[] = {
    " COMMAND ", " RESPONSE ", " EXCEPTION ", " UNSOLICITED_STATUS ", " UNSOLICITED_STATUS_ACQ ",
    " SEQUENCE ", " SEQUENCE_STATUS ", " FW_UPDATE ", " FW_UPDATE_RESPONSE ", " TEXT_COMMAND ",
    " TEXT_RESPONSE "};

constexpr const char* kDash = "---------------------------------------------------";
constexpr const char* kExitGet = "-----------------------EXIT------------------------\n\n\n\n";
constexpr const char* kExitAttr = "---------------------EXIT--------------------------";

// The name of a command, produced per call so that threads share nothing.
struct CommandName {
  // The longest text is the default case: 23 characters of prefix, up to 11 for a negative 32-bit
  // number and the zero byte make 35.
  char text[40];
  explicit CommandName(int32_t command) {
    switch (command) {
      case SYNC_TABLE_CMD_GET: snprintf(text, sizeof text, "SYNC_TABLE_CMD_GET"); break;
      case SYNC_TABLE_CMD_SET: snprintf(text, sizeof text, "SYNC_TABLE_CMD_SET"); break;
      case SYNC_TABLE_CMD_UNREAD_COUNT: snprintf(text, sizeof text, "SYNC_TABLE_CMD_UNREAD_COUNT"); break;
      case SYNC_TABLE_CMD_UNREAD_INDICES: snprintf(text, sizeof text, "SYNC_TABLE_CMD_UNREAD_INDICES"); break;
      case SYNC_TABLE_CMD_GET_ATTRIBUTES: snprintf(text, sizeof text, "SYNC_TABLE_CMD_GET_ATTRIBUTES"); break;
      case SYNC_TABLE_CMD_GET_DATAFLAGS: snprintf(text, sizeof text, "SYNC_TABLE_CMD_GET_DATAFLAGS"); break;
      default: snprintf(text, sizeof text, "UNKNOWN SYNC TABLE CMD:%d", command); break;
    }
  }
};

// The copy through memcpy lets the word lie at an unaligned place such as byte 6 or 10 of a
// datagram. The byte order is right only because of the little-endian check at the top.
void put_le32(uint8_t* at, int32_t v) { memcpy(at, &v, 4); }

int32_t le32(const uint8_t* at) {
  int32_t v;
  memcpy(&v, at, 4);
  return v;
}

// The first 32 bits of a byte run, zero-filled when it is shorter than four bytes.
int32_t first_word(const void* bytes, int32_t count) {
  // The bytes 01 02 give 0x00000201, which is 513; a null pointer or a count of zero gives 0.
  uint8_t word[4] = {0, 0, 0, 0};
  if (bytes && count > 0) memcpy(word, bytes, count < 4 ? static_cast<size_t>(count) : 4);
  return le32(word);
}

// Days from 1 January 1970 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day comes last. For 1 January 1970 this gives y = 1969, era 4, yoe 369, doy 306 and doe
  // 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division rounds towards zero, so negative years are shifted by 399 first to make the era round
  // down and keep yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Wall-clock milliseconds since 1 January 1970, low 32 bits.
uint32_t wall_ms() {
  kp_utc_time t{};
  kp_utc_now(&t);
  const int64_t days = days_from_civil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day));
  const int64_t ms = ((days * 24 + t.hour) * 60 + t.minute) * 60000LL + t.second * 1000LL + t.millisecond;
  // The cut to 32 bits wraps about every 49.7 days, so two such stamps can only be compared by
  // their unsigned difference over shorter spans.
  return static_cast<uint32_t>(ms);
}

}  // namespace

const char* sync_table_index_name(int32_t index) {
  if (index < 0 || index > kSyncTableSlots) return "UNKNOWN INDEX";
  return kIndexNames[index];
}

// Decides how Get treats a reply: as a run of bytes for these indices, as one 32-bit number for
// the others. By the order of the name table CFA_PHASE lies between the second and third range and
// is therefore a number, while IR_FILTER falls inside the second and is text.
bool sync_table_is_text(int32_t index) {
  return (index >= FW_VERSION && index <= CAMERA_NAME) || (index >= CCM_1_1 && index <= CFA_TYPE) ||
         (index >= CCM_OUTPUT_COLOR_SPACE && index <= DWB_3_3);
}

// Nothing is sent to the camera here. Each slot starts with its attributes marked unread, so the
// first GetAttribute without an overload fetches them.
SyncTable::SyncTable(DataIO* data_io, SyncTableLog log) : m_data_io(data_io), m_log(log) {
  for (Slot& slot : m_slots) {
    memset(&slot.attribute, 0, sizeof slot.attribute);
    slot.overload = nullptr;
    slot.flags = SYNC_TABLE_FLAG_ATTRIBUTES_UNREAD;
    slot.target = 0;
    slot.value = 0;
    slot.value_time_ms = 0;
    slot.attribute_time_ms = 0;
    // -1 stands for no confirmed bytes. Zero cannot serve for that, because a byte set of length
    // zero is valid and can be confirmed too.
    slot.sent_count = -1;
  }
  // Horizontal binning starts at 1 instead of 0, so a locked, cached or target read gives a usable
  // factor before the camera has been asked.
  m_slots[H_BIN].target = 1;
  m_slots[H_BIN].value = 1;
}

// Frees the overload records that OverloadAttr allocated. The DataIO object belongs to the caller
// and is left alone.
SyncTable::~SyncTable() {
  for (Slot& slot : m_slots) delete slot.overload;
}

// Formats into a stack buffer first and allocates only when the text does not fit. Without a write
// callback nothing is formatted at all; a formatting error or a failed allocation drops the
// message without affecting the caller.
void SyncTable::log(int level, int line, const char* function, const char* format, ...) {
  if (!m_log.write) return;
  char small[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf answers the length without the zero byte, so 511 characters still fit into small and
  // 512 need the larger buffer.
  if (static_cast<size_t>(n) < sizeof small) {
    m_log.write(m_log.context, level, __FILE__, line, function, small);
    return;
  }
  // Longer texts (a format that grew with its arguments) get a buffer of their own.
  char* big = new (std::nothrow) char[static_cast<size_t>(n) + 1];
  if (!big) return;
  // The first vsnprintf used up the argument list, so it has to be started again for the second
  // pass.
  va_start(args, format);
  vsnprintf(big, static_cast<size_t>(n) + 1, format, args);
  va_end(args);
  m_log.write(m_log.context, level, __FILE__, line, function, big);
  delete[] big;
}

// These are macros so that __LINE__ is the line of the call. They call the member log and
// therefore work only inside SyncTable's member functions.
#define ST_TRACE(function, ...) log(2, __LINE__, function, __VA_ARGS__)
#define ST_ERROR(function, ...) log(0, __LINE__, function, __VA_ARGS__)

// Builds and sends the short datagram used for a command with at most one number. Only
// SYNC_TABLE_CMD_SET carries the value; the other commands end after the index and ignore it. The
// caller holds m_mutex and must follow a successful send with CommandRecv, or the reply would be
// taken for that of the next command.
bool SyncTable::CommandSend(int32_t command, int32_t index, int32_t value) {
  static constexpr const char* fn = "SyncTable::CommandSend";
  const CommandName name(command);
  const char* index_name = sync_table_index_name(index);
  ST_TRACE(fn, "command:%s index:%s value:%d) - entry", name.text, index_name, value);
  uint8_t datagram[14];
  const int32_t length = command == SYNC_TABLE_CMD_SET ? 14 : 10;
  datagram[0] = static_cast<uint8_t>(DatagramKind::COMMAND);
  datagram[1] = 0;
  // Bytes 1 and 2 hold the size after the 3-byte header, high byte first, and bytes 4 and 5 the
  // size of what starts at byte 6. A set of 14 bytes thus carries 11 and 8, a get of 10 bytes 7
  // and 4. The index and value themselves are little-endian.
  datagram[2] = static_cast<uint8_t>(length - 3);
  datagram[3] = static_cast<uint8_t>(command);
  datagram[4] = 0;
  datagram[5] = static_cast<uint8_t>(length - 6);
  put_le32(datagram + 6, index);
  if (length == 14) put_le32(datagram + 10, value);
  ST_TRACE(fn, "calling m_data_io->SendData(len:%d)", length);
  const int32_t sent = m_data_io->SendData(length, datagram);
  // A partial send counts as a failure too, as the camera would not have a complete command to
  // answer.
  if (sent != length) {
    ST_ERROR(fn, "***ERROR***:command:%s index:%s value:%d) - m_data_io->SendData(len:%d) failed", name.text,
             index_name, value, length);
    return false;
  }
  ST_TRACE(fn, "command:%s index:%s value:%d - exit success", name.text, index_name, value);
  return true;
}

// Collects exactly wanted bytes, in as many pieces as the channel delivers; into must have room
// for all of them. An answer of 0 is no error and just leads to another try. The result tells a
// completed part from one that ran out of time and from a channel failure.
SyncTable::Phase SyncTable::ReceivePhase(uint8_t* into, int32_t wanted, bool trace) {
  static constexpr const char* fn = "SyncTable::CommandRecv";
  const uint64_t start = kp_steady_ms();
  int32_t received = 0;
  while (received < wanted) {
    const int32_t missing = wanted - received;
    if (trace) ST_TRACE(fn, "calling m_data_io->RecvData(bytes_to_recv:%d)", missing);
    // Only the missing bytes are asked for, so that the start of the next datagram stays in the
    // channel and cannot be swallowed here.
    const int32_t got = m_data_io->RecvData(missing, into + received, kSyncTableRecvTimeoutMs);
    // A channel that reports a failure, or more bytes than it was asked for, cannot be trusted with
    // this datagram: its bytes are not used.
    if (got < 0 || got > missing) {
      ST_ERROR(fn, "***ERROR***: m_data_io->RecvData(bytes_to_recv:%d) answered %d", missing, got);
      return Phase::fault;
    }
    received += got;
    if (received == wanted) break;
    // The time is looked at only after a receive that left bytes missing, so a phase can exceed
    // kSyncTablePhaseMs by about one receive time-out. Bytes that arrive in time complete the
    // phase however late it is.
    if (kp_steady_ms() - start > kSyncTablePhaseMs) {
      // Set only when not a single byte of this part came, which tells a silent channel from a
      // datagram that broke off.
      m_last_receive_silent = received == 0;
      return Phase::deadline;
    }
  }
  return Phase::done;
}

// Reads a reply and then its exception datagram, each as a 3-byte header followed by a body of the
// announced size. On entry size holds the room in buffer, on return the bytes copied. The outputs
// are filled before the exception part is read, so they may have changed even when the answer is
// false and count only when it is true.
bool SyncTable::CommandRecv(int32_t* result, uint8_t* buffer, uint32_t* size) {
  static constexpr const char* fn = "SyncTable::CommandRecv";
  // Header and at most 255 bytes after it; the exception datagram reuses the start.
  uint8_t rx[3 + 255];
  // Cleared first, so that a caller never sees the state left by an earlier exchange.
  m_value_received = false;
  m_last_receive_silent = false;
  const uint32_t room = size ? *size : 0;
  if (size) *size = 0;

  // Phase 1: the reply header.
  Phase phase = ReceivePhase(rx, 3, true);
  if (phase != Phase::done) {
    if (phase == Phase::deadline) ST_ERROR(fn, "timout");
    return false;
  }
  ST_TRACE(fn, "CommandRecv(cmd:%d index:%s value:%d (0x%08x)) ", m_last_command,
           sync_table_index_name(m_last_index), m_last_value, static_cast<uint32_t>(m_last_value));
  if (rx[0] < sizeof kKindNames / sizeof kKindNames[0])
    ST_TRACE(fn, "%s", kKindNames[rx[0]]);
  else
    ST_TRACE(fn, " UNKNOWN %d (0x%02x)", rx[0], rx[0]);

  // The size is sent high byte first: 00 0B means 11 bytes after the header.
  const int32_t count = static_cast<int16_t>(static_cast<uint16_t>(rx[1] << 8 | rx[2]));
  ST_TRACE(fn, "CommandRecv()     datagram size           :%d\n", count);
  // Keeps the body within rx, which has 255 bytes behind the header.
  if (count > 255) {
    ST_ERROR(fn, "***ERROR***: len is too big:%d \n", count);
    return false;
  }
  // Phase 2: the reply body.
  if (count > 0) {
    phase = ReceivePhase(rx + 3, count, true);
    if (phase != Phase::done) {
      if (phase == Phase::deadline) ST_ERROR(fn, "timeout");
      return false;
    }
  }
  // Only bytes that arrived are used: the data length needs bytes 4-5, the data starts at byte 6.
  const int32_t present = count >= 3 ? count - 3 : 0;
  // A header size of 11 gives present = 8, because three of the bytes after the header come before
  // the data. The length the camera states in bytes 4 and 5 is held apart, since it may differ
  // from what was received.
  const int32_t data_length = count >= 3 ? (rx[4] << 8 | rx[5]) : 0;
  ST_TRACE(fn, "len:%d", data_length);
  if (buffer && size) {
    // The smallest of the stated length, the bytes received and the caller's room wins. With 56
    // stated, 40 present and room for 64, 40 bytes are copied and reported.
    uint32_t n = static_cast<uint32_t>(data_length < present ? data_length : present);
    if (n > room) n = room;
    memcpy(buffer, rx + 6, n);
    *size = n;
  }
  // A number needs four data bytes. With fewer, *result keeps what the caller put there and
  // m_value_received stays false, although the exchange itself can still succeed.
  if (result && present >= 4) {
    *result = le32(rx + 6);
    m_value_received = true;
    ST_TRACE(fn, "CommandRecv() value :%d\n", *result);
  }

  // Phase 3: the exception header.
  phase = ReceivePhase(rx, 3, true);
  if (phase != Phase::done) {
    if (phase == Phase::deadline) ST_ERROR(fn, "timeout in exception");
    return false;
  }
  // A size of 0 means there is no exception body, and the exchange ends as a success.
  const int32_t exception_count = static_cast<int16_t>(static_cast<uint16_t>(rx[1] << 8 | rx[2]));
  ST_TRACE(fn, "CommandRecv()  datagram exception size :%d", exception_count);
  if (exception_count > 255) {
    ST_ERROR(fn, "***ERROR***: len is too big:%d \n", exception_count);
    return false;
  }
  // Phase 4: the exception body.
  if (exception_count > 0) {
    if (ReceivePhase(rx + 3, exception_count, false) != Phase::done) return false;
    if (exception_count < 3) {
      // Too short to carry the code in byte 5: nothing to act on.
      ST_TRACE(fn, "exception datagram without a code, size:%d", exception_count);
      return true;
    }
    // Only the bad index code makes the exchange fail. The other codes are traced and still count
    // as success, so callers do not learn of them from the return value.
    const int32_t code = rx[5];
    switch (code) {
      case SYNC_TABLE_EXCEPTION_CHANGE: ST_TRACE(fn, "CHANGE EXCEPTION"); break;
      case SYNC_TABLE_EXCEPTION_INCOMPLETE_DATA: ST_TRACE(fn, "INCOMPLETE DATA EXCEPTION"); break;
      case SYNC_TABLE_EXCEPTION_WRITE_TO_CONST: ST_TRACE(fn, "WRITE TO CONST EXCEPTION"); break;
      case SYNC_TABLE_EXCEPTION_BAD_INDEX:
        ST_TRACE(fn, "BAD INDEX EXCEPTION");
        // Lets Get tell this refusal, which a repeat would not change, from a lost or broken reply
        // that is worth another try.
        m_last_exception = SYNC_TABLE_EXCEPTION_BAD_INDEX;
        return false;
      case SYNC_TABLE_EXCEPTION_WRITE_TO_READ_ONLY: ST_TRACE(fn, "WRITE TO READ ONLY EXCEPTION"); break;
      case SYNC_TABLE_EXCEPTION_REQUIRES_CALC: ST_TRACE(fn, "REQUIRES CALC EXCEPTION"); break;
      default: ST_TRACE(fn, "UNKNOWN EXCEPTION %d (0x%02x)", code, code); break;
    }
  }
  return true;
}

// Tries the local answers in a fixed order: target, locked value, cached value. Only then is the
// camera asked, up to four times. A local answer writes four bytes into result, even for a text
// index; a camera read of a text index writes up to kSyncTableTextSize bytes, so the caller's
// buffer must be that large. A null result is accepted for local answers only.
bool SyncTable::Get(int32_t index, void* result) {
  static constexpr const char* fn = "SyncTable::Get";
  if (!valid(index)) return false;
  Slot& slot = m_slots[index];
  const char* name = sync_table_index_name(index);
  if (slot.flags & (SYNC_TABLE_FLAG_USE_TARGET_VALUE | SYNC_TABLE_FLAG_ANSWER_TARGET)) {
    if (result) put_le32(static_cast<uint8_t*>(result), slot.target);
    ST_TRACE(fn, "SyncTable::Get() - SYNC_TABLE_FLAG_USE_TARGET_VALUE\n");
    return true;
  }
  if (slot.flags & SYNC_TABLE_FLAG_LOCKED) {
    ST_TRACE(fn, "SyncTable::Get(index:%s) is LOCKED.  min:%d  max:%d  value:%d\n", name,
             slot.attribute.minimum, slot.attribute.maximum, slot.value);
    // A locked V_BIN always reads as 1, whatever its slot holds.
    if (result) put_le32(static_cast<uint8_t*>(result), index == V_BIN ? 1 : slot.value);
    return true;
  }
  ST_TRACE(fn, "SyncTable::Get(index:%s) is not LOCKED. min:%d max:%d value:%d\n", name,
           slot.attribute.minimum, slot.attribute.maximum, slot.value);
  // The cached value counts only while m_camera_state_flag is 1, which Set raises when the camera
  // answers 2 to a CAMERA_STATE write and drops when it answers 0.
  if ((slot.flags & SYNC_TABLE_FLAG_CACHED) && m_camera_state_flag == 1) {
    if (result) put_le32(static_cast<uint8_t*>(result), slot.value);
    return true;
  }
  if (!result) return false;  // a value from the camera needs somewhere to go

  const bool text = sync_table_is_text(index);
  // Held over all attempts and the pauses between them, so other threads that need the camera wait
  // until this read has ended.
  std::lock_guard<std::mutex> lock(m_mutex);
  for (int attempt = 1;; ++attempt) {
    m_last_command = SYNC_TABLE_CMD_GET;
    m_last_index = index;
    m_last_value = 0;
    // A failed send ends the read at once; only a failed receive is repeated.
    if (!CommandSend(SYNC_TABLE_CMD_GET, index, 0)) {
      ST_ERROR(fn, "SyncTable::Get(index:%s) CommandSend(SYNC_TABLE_CMD_GET) failed\n", name);
      ST_ERROR(fn, "%s", kDash);
      ST_ERROR(fn, "%s", kExitGet);
      return false;
    }
    // Must be cleared for every attempt: CommandRecv only ever sets it, and an old bad index would
    // end the retries after an ordinary time-out.
    m_last_exception = 0;
    uint8_t text_buffer[kSyncTableTextSize];
    // Set anew on each attempt, because CommandRecv replaces the room with the number of bytes it
    // copied.
    uint32_t copied = kSyncTableTextSize;
    int32_t number = 0;
    bool ok;
    if (text) {
      ok = CommandRecv(nullptr, text_buffer, &copied);
    } else {
      ok = CommandRecv(&number, nullptr, nullptr);
      // An exchange can succeed with fewer than four data bytes; number would then still be 0 and
      // look like a real reading, so it is treated as a failed attempt.
      if (ok && !m_value_received) {
        ST_ERROR(fn, "***ERROR***: SyncTable::Get(index:%s) reply without a value\n", name);
        ok = false;
      }
    }
    if (ok) {
      int32_t value;
      uint8_t number_bytes[4];
      const uint8_t* read = text_buffer;
      uint32_t read_count = copied;
      if (text) {
        // Exactly the received bytes are copied, without a zero byte added; a caller that wants a
        // C string has to clear its buffer beforehand.
        memcpy(result, text_buffer, copied);
        value = first_word(text_buffer, static_cast<int32_t>(copied));
      } else {
        put_le32(static_cast<uint8_t*>(result), number);
        value = number;
        put_le32(number_bytes, number);
        read = number_bytes;
        read_count = sizeof number_bytes;
      }
      ST_TRACE(fn, "(index:%d (0x%08x) (%s), value_ptr:%" PRIdPTR " value:%d)", index,
               static_cast<uint32_t>(index), name, reinterpret_cast<intptr_t>(result), value);
      // For a text index the slot keeps only the first four bytes as a number, so a later cached
      // read gives that word and not the text.
      slot.value = value;
      slot.value_time_ms = wall_ms();
      // The camera may hold other bytes than the last confirmed set: a read that differs from them
      // anywhere ends the skip of a repeated byte set.
      if (slot.sent_count >= 0 && (static_cast<uint32_t>(slot.sent_count) != read_count ||
                                   memcmp(slot.sent_bytes, read, read_count) != 0))
        forget_sent(slot);
      ST_TRACE(fn, "%s", kDash);
      ST_TRACE(fn, " Exiting returning true\n");
      ST_TRACE(fn, "%s", kExitGet);
      return true;
    }
    if (m_last_exception == SYNC_TABLE_EXCEPTION_BAD_INDEX) {
      ST_ERROR(fn, "BAD INDEX EXCEPTION");
      ST_ERROR(fn, "%s", kExitGet);
      return false;
    }
    // Four attempts in all, with three pauses of 100 ms between them.
    if (attempt == 4) {
      ST_ERROR(fn, "SyncTable::Get(index:%s) CommandRecv() failed - no retry, exiting with failure\n", name);
      ST_ERROR(fn, "%s", kDash);
      ST_ERROR(fn, "%s", kExitGet);
      return false;
    }
    ST_TRACE(fn, "SyncTable::Get(index:%s) CommandRecv() failed - retry attempt:%d\n", name, attempt);
    kp_sleep_ms(100);
  }
}

// Sends one number and waits for the confirmation, without the retries that Get makes. A slot that
// uses its target value is only changed locally, and a locked slot accepts the call but sends
// nothing; both report success.
bool SyncTable::Set(int32_t index, int32_t value) {
  static constexpr const char* fn = "SyncTable::Set";
  const char* name = sync_table_index_name(index);
  ST_TRACE(fn, "SyncTable::Set(index:%d (%s), value:%d) - enter\n", index, name, value);
  if (!valid(index)) return false;
  Slot& slot = m_slots[index];
  if (slot.flags & SYNC_TABLE_FLAG_USE_TARGET_VALUE) {
    slot.target = value;
    slot.value = value;
    forget_sent(slot);
    return true;
  }
  if (slot.flags & SYNC_TABLE_FLAG_LOCKED) {
    // A locked calc state finishes at once, so that a following calc poll sees it done.
    if (index == CALC_STATE) {
      // A start request of 1 is stored as 2 and a 0 as 0; other values leave the slot unchanged.
      if (value == 0) slot.value = 0;
      else if (value == 1) slot.value = 2;
    }
    ST_TRACE(fn, "SyncTable::Set(index:%d (%s), value:%d) - PARAMETER IS LOCKED\n", index, name, value);
    return true;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  const uint64_t start = kp_steady_ms();
  // Stored before the send, so GetTargetValue gives the last requested value even when the camera
  // never confirmed it.
  slot.target = value;
  // Dropped before sending, because after a lost reply it is unknown what the camera holds, and a
  // later byte set must then really be sent.
  forget_sent(slot);
  m_last_command = SYNC_TABLE_CMD_SET;
  m_last_index = index;
  m_last_value = value;
  if (!CommandSend(SYNC_TABLE_CMD_SET, index, value)) {
    ST_TRACE(fn, "SyncTable::Set(index:%s, value:%d) CommandSend() failed\n", name, value);
    return false;
  }
  m_last_exception = 0;
  // From here on the value is the one the camera answered (kept as requested when it sent none).
  int32_t answered = value;
  if (!CommandRecv(&answered, nullptr, nullptr)) {
    ST_TRACE(fn, "SyncTable::Set(index:%s, value:%d) CommandRecv() failed\n", name, value);
    return false;
  }
  slot.value = slot.target;
  // The flag follows the camera's answer rather than the request. Answers other than 0 and 2 leave
  // it as it is; a reply without a value counts as the requested one.
  if (index == CAMERA_STATE) {
    if (answered == 2) m_camera_state_flag = 1;
    else if (answered == 0) m_camera_state_flag = 0;
  } else if (index == SW_TRIG) {
    ST_TRACE(fn, "----------------------SW_TRIG  value:%d", answered);
  } else if (index == FRAME_COUNT) {
    ST_TRACE(fn, "----------------------FRAME_COUNT  value:%d", answered);
  }
  ST_TRACE(fn, "(index:%d (%s), value:%d) - exit success. took %d ms\n", index, name, answered,
           static_cast<int>(kp_steady_ms() - start));
  ST_TRACE(fn, " Exiting returning true\n");
  return true;
}

// Sends a run of bytes instead of one number, for parameters longer than a word. The slot's target
// can only reflect the first four bytes, while sent_bytes keeps the confirmed run for the repeat
// check. A null pointer is allowed only together with a count of zero.
bool SyncTable::Set(int32_t index, const void* bytes, int32_t count) {
  static constexpr const char* fn = "SyncTable::Set";
  if (!valid(index)) return false;
  if (count < 0 || count > kSyncTableMaxSetBytes || (!bytes && count > 0)) return false;
  Slot& slot = m_slots[index];
  const int32_t word = first_word(bytes, count);
  // A repeat of exactly the bytes the camera last confirmed for this slot is not sent again.
  if (slot.sent_count == count && (count == 0 || memcmp(slot.sent_bytes, bytes, static_cast<size_t>(count)) == 0))
    return true;
  if (slot.flags & SYNC_TABLE_FLAG_USE_TARGET_VALUE) {
    slot.value = word;
    slot.target = word;
    forget_sent(slot);
    return true;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  const char* name = sync_table_index_name(index);
  slot.target = word;
  forget_sent(slot);
  ST_TRACE(fn, "SyncTable::Set(index:%3d (%s), num_bytes:%5d) value:%d - enter\n", index, name, count, word);
  m_last_command = SYNC_TABLE_CMD_SET;
  m_last_index = index;
  m_last_value = word;

  static constexpr const char* send_fn = "SyncTable::CommandSend";
  const CommandName command(SYNC_TABLE_CMD_SET);
  ST_TRACE(send_fn, "command:%s index:%s num_bytes:%d - entry", command.text, name, count);
  uint8_t datagram[10 + kSyncTableMaxSetBytes];
  // Ten bytes come before the data: the 3-byte header, the command, two size bytes and the index.
  // A count of 12 makes 22 bytes in all, with 19 in the header and 16 in byte 5.
  const int32_t length = count + 10;
  datagram[0] = static_cast<uint8_t>(DatagramKind::COMMAND);
  datagram[1] = static_cast<uint8_t>((count + 7) >> 8);
  datagram[2] = static_cast<uint8_t>(count + 7);
  datagram[3] = SYNC_TABLE_CMD_SET;
  datagram[4] = 0;
  datagram[5] = static_cast<uint8_t>(count + 4);
  put_le32(datagram + 6, index);
  if (count > 0) memcpy(datagram + 10, bytes, static_cast<size_t>(count));
  ST_TRACE(send_fn, "calling m_data_io->SendData(len:%d)", length);
  m_data_io->SendData(length, datagram);  // a short send shows as a failed receive
  ST_TRACE(send_fn, "command:%s index:%s num_bytes:%d - exit success", command.text, name, count);

  m_last_exception = 0;
  int32_t answered = 0;
  // The answered number is not used; what matters is that the exchange completed, as this alone
  // makes the bytes confirmed.
  if (!CommandRecv(&answered, nullptr, nullptr)) {
    ST_ERROR(fn, "SyncTable::Set(index:%s) CommandRecv() failed. line:%d\n", name, 495);
    return false;
  }
  // Longer runs are not remembered, so repeating one of those sends it again.
  if (count <= static_cast<int32_t>(sizeof slot.sent_bytes)) {
    if (count > 0) memcpy(slot.sent_bytes, bytes, static_cast<size_t>(count));
    slot.sent_count = count;
  }
  ST_TRACE(fn, " Exiting returning true\n");
  return true;
}

bool SyncTable::DefaultTrue(int32_t, int32_t) { return true; }

// Answers from the slot without asking the camera; after a byte set this is the word made of its
// first four bytes.
bool SyncTable::GetTargetValue(int32_t index, int32_t* result) {
  if (!valid(index)) return false;
  if (result) *result = m_slots[index].target;
  return true;
}

// Takes the attributes from the overload if there is one, else from the slot once they have been
// read, else from the camera in a single attempt. The caller's structure changes only on success,
// since the reply is first gathered in a copy.
bool SyncTable::GetAttribute(int32_t index, SyncTableAttribute* attribute) {
  static constexpr const char* fn = "SyncTable::GetAttribute";
  if (!valid(index)) return false;
  const char* name = sync_table_index_name(index);
  ST_TRACE(fn, "SyncTable::GetAttribute(%d %s) enter", index, name);
  if (!attribute) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_last_receive_silent = false;
  const uint64_t start = kp_perf_counter();
  Slot& slot = m_slots[index];
  if (slot.overload) {
    ST_TRACE(fn, "SyncTable::GetAttribute(%s) - min:%d max:%d PARAMETER ATTRIB are OVERLOADED\n", name,
             slot.overload->minimum, slot.overload->maximum);
    *attribute = *slot.overload;
  } else {
    ST_TRACE(fn, "SyncTable::GetAttribute(%s) - PARAMETER ATTRIB are NOT OVERLOADED\n", name);
    if (slot.flags & SYNC_TABLE_FLAG_ATTRIBUTES_UNREAD) {
      m_last_command = SYNC_TABLE_CMD_GET_ATTRIBUTES;
      m_last_index = index;
      m_last_value = 0;
      bool sent = CommandSend(SYNC_TABLE_CMD_GET_ATTRIBUTES, index, 0);
      // A reply shorter than 56 data bytes leaves the rest of the caller's attribute as it was.
      SyncTableAttribute read = *attribute;
      uint32_t size = sizeof read;
      bool received = false;
      if (!sent) {
        ST_ERROR(fn, "CommandSend(SYNC_TABLE_CMD_GET_ATTRIBUTES) %d %s failed", index, name);
      } else {
        m_last_exception = 0;
        received = CommandRecv(nullptr, reinterpret_cast<uint8_t*>(&read), &size);
        if (!received) ST_ERROR(fn, "CommandRecv(SYNC_TABLE_CMD_GET_ATTRIBUTES) %d %s failed", index, name);
      }
      if (!received) {
        ST_ERROR(fn, "%s", kExitAttr);
        ST_ERROR(fn, "%s", kDash);
        ST_ERROR(fn, "\n\n\n\n");
        return false;
      }
      *attribute = read;
      slot.attribute = read;
      // Cleared only after a complete exchange, so a failed read is tried again by the next call.
      // Setting the flag again through SetFlags forces a fresh read.
      slot.flags &= ~SYNC_TABLE_FLAG_ATTRIBUTES_UNREAD;
      slot.attribute_time_ms = wall_ms();
    } else {
      *attribute = slot.attribute;
    }
  }
  // The name may fill all 32 bytes without a terminator.
  char attribute_name[sizeof attribute->name + 1];
  // The trace needs a terminated copy, because %15s sets only a minimum width and would read on
  // past the field.
  memcpy(attribute_name, attribute->name, sizeof attribute->name);
  attribute_name[sizeof attribute->name] = '\0';
  ST_TRACE(fn, " name:%15s  flags:0x%08x min:%5d max:%5d def:%5d\n", attribute_name, attribute->flags,
           attribute->minimum, attribute->maximum, attribute->default_value);
  const double took_ms = static_cast<double>(kp_perf_counter() - start) * 1000.0 /
                         static_cast<double>(kp_perf_frequency() ? kp_perf_frequency() : 1);
  ST_TRACE(fn, "%3d (%s)) - exit success. took %f ms", index, name, took_ms);
  ST_TRACE(fn, "%s", kExitAttr);
  ST_TRACE(fn, " Exiting returning true\n");
  ST_TRACE(fn, "%s", kDash);
  ST_TRACE(fn, "\n\n\n\n");
  return true;
}

int32_t SyncTable::DefaultZero(int32_t) { return 0; }

// Replaces the camera's attributes with the caller's, which are copied, so the caller's structure
// need not stay alive. The record is allocated once, reused by later calls and freed in the
// destructor.
bool SyncTable::OverloadAttr(int32_t index, const SyncTableAttribute* attribute) {
  static constexpr const char* fn = "SyncTable::OverloadAttr";
  if (!valid(index)) return false;
  ST_TRACE(fn, "SyncTable::OverloadAttr(index:%s)\n", sync_table_index_name(index));
  if (!attribute) return false;
  Slot& slot = m_slots[index];
  if (!slot.overload) {
    slot.overload = new (std::nothrow) SyncTableAttribute{};
    if (!slot.overload) return false;
  }
  *slot.overload = *attribute;
  slot.attribute = *attribute;
  // The slot's value moves to the new default, so a locked or cached Get answers it without the
  // camera having been written.
  slot.value = attribute->default_value;
  forget_sent(slot);
  return true;
}

// An invalid index gives 0, which looks the same as a slot without flags.
uint32_t SyncTable::GetFlags(int32_t index) { return valid(index) ? m_slots[index].flags : 0; }

// Replaces the whole word, so to change one flag a caller combines it with GetFlags. Leaving out
// SYNC_TABLE_FLAG_ATTRIBUTES_UNREAD before the attributes were read makes GetAttribute answer the
// zeroed copy from the constructor, unless an overload was set.
bool SyncTable::SetFlags(int32_t index, uint32_t flags) {
  if (!valid(index)) return false;
  m_slots[index].flags = flags;
  return true;
}

}  // namespace kov
