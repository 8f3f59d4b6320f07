// SyncTable: command datagrams, the reply and exception datagrams, the answers from memory and Get's
// retries.
//
// Reply datagrams are checked against what actually arrived: a value reply without its four value bytes,
// an exception datagram too short to hold its code and an attribute reply shorter than its record are
// never read from bytes of an earlier datagram. The platform's steady clock already counts milliseconds,
// so no timer resolution is raised around a transfer.
#include "SyncTable.h"

#include <inttypes.h>
#include <string.h>

#include <bit>
#include <new>

#include "kov/devices/time_stamp.h"
#include "kov/platform.h"

// Each table index has an entry with a target, a last known value, flags and attributes. Get, Set
// and GetAttribute first see whether the entry alone can answer; otherwise they take the channel
// lock, send one command datagram with CommandSend and read the reply and the exception datagram
// behind it with CommandRecv. The lock spans the whole exchange, since replies are matched to
// commands only by their order. m_LastException carries a bad-index answer from CommandRecv back
// to Get, and m_Running follows the camera state set through this table.
static_assert(std::endian::native == std::endian::little, "wire words are copied as they lie in memory");

namespace kov::plugin_sdk {
namespace {

constexpr const char* kFile = "SyncTable";
constexpr const char* kDash = "---------------------------------------------------";
constexpr const char* kExitGet = "-----------------------EXIT------------------------\n\n\n\n";
constexpr const char* kExitAttr = "---------------------EXIT--------------------------";

// Copied bytewise because the targets need not be aligned: the index sits at offset 6 of a
// datagram and the value at offset 10.
void put_le32(uint8_t* at, int32_t v) { memcpy(at, &v, 4); }
int32_t le32(const uint8_t* at) {
  int32_t v;
  memcpy(&v, at, 4);
  return v;
}
// Length fields are big-endian, unlike the little-endian index and value words: bytes 01 33 give
// 307.
uint32_t be16(const uint8_t* at) { return static_cast<uint32_t>(at[0]) << 8 | at[1]; }

// The first 32 bits of a byte run, zero-filled when it is shorter than four bytes.
int32_t first_word(const void* bytes, int32_t count) {
  uint8_t word[4] = {0, 0, 0, 0};
  // Bytes 01 02 alone give 0x0201, which is 513; a null or empty run gives 0.
  if (bytes && count > 0) memcpy(word, bytes, count < 4 ? static_cast<size_t>(count) : 4);
  return le32(word);
}

// Does not return null, so the result can go straight to a %s in the log calls.
const char* name_of(int32_t index) {
  const char* name = sync_table_index_name(index);
  return name ? name : "SYNC_TABLE_SELECT_MAX";
}

// Null for an unlisted code lets CommandRecv log the number instead of a name.
const char* exception_name(int32_t code) {
  switch (code) {
    case SYNC_TABLE_EXCEPTION_CHANGE: return "CHANGE EXCEPTION";
    case SYNC_TABLE_EXCEPTION_INCOMPLETE_DATA: return "INCOMPLETE DATA EXCEPTION";
    case SYNC_TABLE_EXCEPTION_WRITE_TO_CONST: return "WRITE TO CONST EXCEPTION";
    case SYNC_TABLE_EXCEPTION_BAD_INDEX: return "BAD INDEX EXCEPTION";
    case SYNC_TABLE_EXCEPTION_WRITE_TO_READ_ONLY: return "WRITE TO READ ONLY EXCEPTION";
    case SYNC_TABLE_EXCEPTION_REQUIRES_CALC: return "REQUIRES CALC EXCEPTION";
    default: return nullptr;
  }
}

}  // namespace

// These are macros so that __LINE__ gives the line of the logging call, not of a helper.
#define ST_LOG(level, function, ...) m_Logger.log(level, kFile, __LINE__, function, __VA_ARGS__)
#define ST_TRACE(function, ...) ST_LOG(log_trace, function, __VA_ARGS__)
#define ST_ERROR(function, ...) ST_LOG(log_error, function, __VA_ARGS__)

// The text is returned by value, so an unknown command's number can be formatted without a static
// buffer that several threads would share.
SyncTable::CommandText SyncTable::CommandName(int32_t command) {
  CommandText out{};
  const char* name = nullptr;
  switch (command) {
    case SYNC_TABLE_CMD_GET: name = "SYNC_TABLE_CMD_GET"; break;
    case SYNC_TABLE_CMD_SET: name = "SYNC_TABLE_CMD_SET"; break;
    case SYNC_TABLE_CMD_UNREAD_COUNT: name = "SYNC_TABLE_CMD_UNREAD_COUNT"; break;
    case SYNC_TABLE_CMD_UNREAD_INDICES: name = "SYNC_TABLE_CMD_UNREAD_INDICES"; break;
    case SYNC_TABLE_CMD_GET_ATTRIBUTES: name = "SYNC_TABLE_CMD_GET_ATTRIBUTES"; break;
    case SYNC_TABLE_CMD_GET_DATAFLAGS: name = "SYNC_TABLE_CMD_GET_DATAFLAGS"; break;
    default: break;
  }
  if (name)
    snprintf(out.text, sizeof out.text, "%s", name);
  else
    snprintf(out.text, sizeof out.text, "UNKNOWN SYNC TABLE CMD:%d", command);
  return out;
}

SyncTable::SyncTable(const char* group_id, ChannelLock& channel)
    : m_Channel(channel), m_Logger("SyncTable", group_id ? group_id : "") {
  for (Entry& e : m_Entries) {
    memset(&e.attribute, 0, sizeof e.attribute);
    e.overload = nullptr;
    // Marks the zeroed attributes as not yet fetched, so the first GetAttribute for an entry
    // without an overload asks the camera.
    e.flags = SYNC_TABLE_FLAG_ATTRIBUTES_UNREAD;
    e.target = 0;
    e.value = 0;
  }
  // H_BIN starts at 1 instead of 0, so an answer from memory before any transfer already gives 1.
  m_Entries[H_BIN].target = 1;
  m_Entries[H_BIN].value = 1;
}

SyncTable::~SyncTable() {
  // Overloads are allocated in OverloadAttr and belong to the entry; deleting null is harmless for
  // entries that have none.
  for (Entry& e : m_Entries) delete e.overload;
}

// ---- Datagrams ----------------------------------------------------------------------------------------

bool SyncTable::CommandSend(int32_t command, int32_t index, int32_t value) {
  static constexpr const char* fn = "SyncTable::CommandSend";
  const CommandText name = CommandName(command);
  ST_TRACE(fn, "command:%s index:%s value:%d) - entry", name.text, name_of(index), value);
  uint8_t datagram[14];
  // Only SET carries a value word. The others stop after the index, and their value argument
  // appears in the log alone.
  const int32_t length = command == SYNC_TABLE_CMD_SET ? 14 : 10;
  datagram[0] = DATAGRAM_COMMAND;
  datagram[1] = 0;
  datagram[2] = static_cast<uint8_t>(length - 3);
  // Counts the bytes after the first three, while offset 5 counts those after the first six. A SET
  // of 14 bytes gives 11 and 8; a GET of 10 bytes gives 7 and 4.
  datagram[3] = static_cast<uint8_t>(command);
  datagram[4] = 0;
  datagram[5] = static_cast<uint8_t>(length - 6);
  put_le32(datagram + 6, index);
  if (length == 14) put_le32(datagram + 10, value);
  ST_TRACE(fn, "calling m_Camera->SendData(len:%d)", length);
  // Loaded once, so the pointer tested for null is the same one that sends, even if m_Camera
  // changes in between.
  ICameraInterface* camera = m_Camera.load();
  if (!camera || camera->SendData(length, datagram) != length) {
    ST_ERROR(fn, "***ERROR***:command:%s index:%s value:%d) - m_Camera->SendData(len:%d) failed", name.text,
             name_of(index), value, length);
    return false;
  }
  ST_TRACE(fn, "command:%s index:%s value:%d - exit success", name.text, name_of(index), value);
  return true;
}

bool SyncTable::CommandSend(int32_t index, const void* bytes, int32_t count) {
  static constexpr const char* fn = "SyncTable::CommandSend";
  const CommandText name = CommandName(SYNC_TABLE_CMD_SET);
  ST_TRACE(fn, "command:%s index:%s num_bytes:%d - entry", name.text, name_of(index), count);
  uint8_t datagram[10 + SYNC_TABLE_MAX_SET_BYTES];
  // Ten bytes of framing precede the data. The caller must already have limited count to 0 through
  // SYNC_TABLE_MAX_SET_BYTES, because nothing here checks it against the buffer. A count of 4
  // gives 14 bytes in all, the same layout as a SET of a single value.
  const int32_t length = count + 10;
  datagram[0] = DATAGRAM_COMMAND;
  datagram[1] = static_cast<uint8_t>((count + 7) >> 8);
  datagram[2] = static_cast<uint8_t>(count + 7);
  datagram[3] = SYNC_TABLE_CMD_SET;
  datagram[4] = 0;
  datagram[5] = static_cast<uint8_t>(count + 4);
  put_le32(datagram + 6, index);
  if (count > 0) memcpy(datagram + 10, bytes, static_cast<size_t>(count));
  ST_TRACE(fn, "calling m_Camera->SendData(len:%d)", length);
  // A datagram that did not go out whole is not waited for: its reply would never come, or the camera
  // would take the next datagram's bytes for the rest of this one.
  ICameraInterface* camera = m_Camera.load();
  if (!camera || camera->SendData(length, datagram) != length) {
    ST_ERROR(fn, "***ERROR***:command:%s index:%s num_bytes:%d) - m_Camera->SendData(len:%d) failed", name.text,
             name_of(index), count, length);
    return false;
  }
  ST_TRACE(fn, "command:%s index:%s num_bytes:%d - exit success", name.text, name_of(index), count);
  return true;
}

SyncTable::Phase SyncTable::Receive(ICameraInterface* camera, uint8_t* into, int32_t wanted) {
  static constexpr const char* fn = "SyncTable::CommandRecv";
  const uint64_t start = kp_steady_ms();
  // Bytes may arrive in pieces: if 10 are wanted and 4 come, the next call asks for 6 and stores
  // them at offset 4. A wanted count of 0 is done without touching the camera.
  int32_t received = 0;
  while (received < wanted) {
    const int32_t missing = wanted - received;
    ST_TRACE(fn, "calling m_Camera->RecvData(bytes_to_recv:%d)", missing);
    int32_t got = camera->RecvData(missing, into + received, SYNC_TABLE_RECV_TIMEOUT_MS);
    // Checked before received is advanced, since adding such a count would push the next write
    // past the space the caller gave.
    if (got > missing) {
      // A transport that claims more than it was asked for cannot be trusted with this datagram.
      ST_ERROR(fn, "***ERROR***: m_Camera->RecvData(bytes_to_recv:%d) answered %d", missing, got);
      return Phase::fault;
    }
    if (got > 0) received += got;  // a negative answer counts as nothing received
    if (received == wanted) break;
    // The deadline is tested only after an incomplete receive, so data that completes the phase is
    // accepted even when late, and a phase can outlast SYNC_TABLE_PHASE_MS by the duration of one
    // RecvData call.
    if (kp_steady_ms() - start > SYNC_TABLE_PHASE_MS) return Phase::deadline;
  }
  return Phase::done;
}

bool SyncTable::CommandRecv(int32_t* value, uint8_t* bytes, uint32_t capacity, uint32_t* copied) {
  static constexpr const char* fn = "SyncTable::CommandRecv";
  // Cleared before the first possible failure, so a caller does not read a stale count.
  if (copied) *copied = 0;
  ICameraInterface* camera = m_Camera.load();
  if (!camera) return false;
  uint8_t rx[DATAGRAM_HEADER_BYTES + SYNC_TABLE_MAX_BODY];  // the exception datagram reuses its start

  // Phase 1 and 2: the reply's header and body.
  Phase phase = Receive(camera, rx, DATAGRAM_HEADER_BYTES);
  if (phase != Phase::done) {
    if (phase == Phase::deadline) ST_ERROR(fn, "timout");
    return false;
  }
  const uint32_t length = be16(rx + 1);
  // Checked before the body is received, because rx has room for no more than SYNC_TABLE_MAX_BODY
  // bytes after the header.
  if (length > SYNC_TABLE_MAX_BODY) {
    ST_ERROR(fn, "***ERROR***: len is too big:%u \n", length);
    return false;
  }
  phase = Receive(camera, rx + DATAGRAM_HEADER_BYTES, static_cast<int32_t>(length));
  if (phase != Phase::done) {
    if (phase == Phase::deadline) ST_ERROR(fn, "timeout");
    return false;
  }

  // The data: only bytes of this reply count (the data length needs offsets 4-5, the data starts at 6).
  const uint32_t present = length >= 3 ? length - 3 : 0;
  const uint32_t data_length = length >= 3 ? be16(rx + 4) : 0;
  ST_TRACE(fn, "len:%u", data_length);
  if (bytes) {
    // The smallest of the announced length, the bytes received and the caller's room wins. An
    // announced 40 with 32 received and room for 16 copies 16.
    uint32_t n = data_length < present ? data_length : present;
    if (n > capacity) n = capacity;
    memcpy(bytes, rx + 6, n);
    if (copied) *copied = n;
  }
  const bool value_present = present >= 4;
  int32_t reply_value = 0;
  if (value && value_present) {
    // The value has to be taken out now, because the exception datagram is received into the same
    // buffer. It reaches the caller only once the whole exchange has succeeded.
    reply_value = le32(rx + 6);
    ST_TRACE(fn, "CommandRecv() value :%d\n", reply_value);
  }

  // Phase 3 and 4: the exception datagram that follows every reply.
  phase = Receive(camera, rx, DATAGRAM_HEADER_BYTES);
  if (phase != Phase::done) {
    if (phase == Phase::deadline) ST_ERROR(fn, "timeout in exception");
    return false;
  }
  const uint32_t exception_length = be16(rx + 1);
  ST_TRACE(fn, "CommandRecv()  datagram exception size :%u", exception_length);
  // The same bound as for the reply, as this body goes into the same buffer.
  if (exception_length > SYNC_TABLE_MAX_BODY) {
    ST_ERROR(fn, "***ERROR***: len is too big:%u \n", exception_length);
    return false;
  }
  if (Receive(camera, rx + DATAGRAM_HEADER_BYTES, static_cast<int32_t>(exception_length)) != Phase::done)
    return false;
  if (exception_length > 0) {
    if (exception_length < 3) {
      ST_TRACE(fn, "exception datagram without a code, size:%u", exception_length);
    } else {
      // The code is the third body byte, hence the minimum length of 3 above.
      const int32_t code = rx[5];
      if (const char* text = exception_name(code))
        ST_TRACE(fn, "%s", text);
      else
        ST_TRACE(fn, "UNKNOWN EXCEPTION %d (0x%02x)", code, code);
      // Only a bad index makes the exchange fail. Other codes, known or not, are traced and the
      // reply still counts.
      if (code == SYNC_TABLE_EXCEPTION_BAD_INDEX) {
        m_LastException = SYNC_TABLE_EXCEPTION_BAD_INDEX;
        return false;
      }
    }
  }
  if (value) {
    // Tested last, after both datagrams have been consumed, so that this failure leaves no part of
    // the exchange waiting in the channel.
    if (!value_present) {
      ST_ERROR(fn, "***ERROR***: reply of %u bytes carries no value", length);
      return false;
    }
    *value = reply_value;
  }
  return true;
}

// ---- Reads and writes ---------------------------------------------------------------------------------

bool SyncTable::Get(int32_t index, void* out) {
  static constexpr const char* fn = "SyncTable::Get";
  if (!valid(index)) return false;
  Entry& e = m_Entries[index];
  const char* name = name_of(index);
  // One snapshot decides every case below, so a SetFlags from another thread takes effect at the
  // next call. The order matters: target answers come before locked ones, and those before the
  // cache used while running.
  const uint32_t flags = e.flags.load();

  // Answers from memory.
  if (flags & (SYNC_TABLE_FLAG_USE_TARGET_VALUE | SYNC_TABLE_FLAG_HOST_VALUE)) {
    // A null out is accepted for answers from memory; the call then only reports success.
    if (out) put_le32(static_cast<uint8_t*>(out), e.target.load());
    ST_TRACE(fn, "SyncTable::Get() - SYNC_TABLE_FLAG_USE_TARGET_VALUE\n");
    return true;
  }
  int32_t minimum, maximum;
  {
    // Copied under the lock so that min and max come from the same record while OverloadAttr or
    // GetAttribute may be replacing it. They serve only the traces below.
    std::lock_guard<std::mutex> guard(m_AttributeLock);
    minimum = e.attribute.min;
    maximum = e.attribute.max;
  }
  if (flags & SYNC_TABLE_FLAG_LOCKED) {
    ST_TRACE(fn, "SyncTable::Get(index:%s) is LOCKED.  min:%d  max:%d  value:%d\n", name, minimum, maximum,
             e.value.load());
    // A locked V_BIN reads as 1 whatever its entry holds; other locked entries give their last
    // known value.
    if (out) put_le32(static_cast<uint8_t*>(out), index == V_BIN ? 1 : e.value.load());
    return true;
  }
  ST_TRACE(fn, "SyncTable::Get(index:%s) is not LOCKED. min:%d max:%d value:%d\n", name, minimum, maximum,
           e.value.load());
  // m_Running is switched by a successful Set of CAMERA_STATE. While it is true, entries with this
  // flag cause no traffic.
  if ((flags & SYNC_TABLE_FLAG_CACHE_WHILE_RUNNING) && m_Running.load()) {
    if (out) put_le32(static_cast<uint8_t*>(out), e.value.load());
    return true;
  }
  if (!out) return false;  // a value from the camera needs somewhere to go

  // The transfer, with its retries, under the channel lock.
  ChannelLock::Hold hold(m_Channel);
  const bool text = sync_table_is_text(index);
  // Only a failed receive is repeated, and each attempt sends the command anew. A failed send ends
  // the call at once.
  for (int receives = 1;; ++receives) {
    if (!CommandSend(SYNC_TABLE_CMD_GET, index, 0)) {
      ST_ERROR(fn, "%s :SyncTable::Get(index:%s) CommandSend(SYNC_TABLE_CMD_GET) failed\n",
               devices::GetLogTimeStamp(), name);
      ST_ERROR(fn, "%s", kDash);
      ST_ERROR(fn, "%s", kExitGet);
      return false;
    }
    // Cleared for each attempt, or a bad index left by an earlier command would stop the retries
    // after an ordinary timeout.
    m_LastException = 0;
    // Text is received here first, so a failed attempt leaves the caller's buffer untouched.
    uint8_t text_bytes[SYNC_TABLE_TEXT_BYTES];
    uint32_t copied = 0;
    int32_t number = 0;
    const bool ok = text ? CommandRecv(nullptr, text_bytes, sizeof text_bytes, &copied)
                         : CommandRecv(&number, nullptr, 0, nullptr);
    if (ok) {
      int32_t word;
      if (text) {
        // Writes just the bytes received and adds no terminator. The caller's buffer must hold up
        // to SYNC_TABLE_TEXT_BYTES for a text index, and four bytes for any other.
        memcpy(out, text_bytes, copied);
        word = first_word(text_bytes, static_cast<int32_t>(copied));
      } else {
        put_le32(static_cast<uint8_t*>(out), number);
        word = number;
      }
      ST_TRACE(fn, "(index:%d (0x%08x) (%s), value_ptr:%" PRIuPTR " value:%d)", index, static_cast<uint32_t>(index),
               name, reinterpret_cast<uintptr_t>(out), word);
      // For text the entry keeps the first four bytes as a number: "AB" is stored as 0x4241, or
      // 16961.
      e.value = word;
      ST_TRACE(fn, "%s", kDash);
      ST_TRACE(fn, " Exiting returning true\n");
      ST_TRACE(fn, "%s", kExitGet);
      return true;
    }
    // The camera has answered that it does not know the index, so asking again would gain nothing.
    if (m_LastException == SYNC_TABLE_EXCEPTION_BAD_INDEX) {
      ST_ERROR(fn, "BAD INDEX EXCEPTION");
      ST_ERROR(fn, "%s", kExitGet);
      return false;
    }
    // Tested before the pause, so the last failure returns without sleeping. With a limit of 3,
    // there would be three receives and two pauses.
    if (receives == SYNC_TABLE_GET_RECEIVES) {
      ST_ERROR(fn, "%s: SyncTable::Get(index:%s) CommandRecv() failed - no retry, exiting with failure\n",
               devices::GetLogTimeStamp(), name);
      ST_ERROR(fn, "%s", kDash);
      ST_ERROR(fn, "%s", kExitGet);
      return false;
    }
    ST_TRACE(fn, "%s: SyncTable::Get(index:%s) CommandRecv() failed - retry attempt:%d\n",
             devices::GetLogTimeStamp(), name, receives);
    kp_sleep_ms(SYNC_TABLE_RETRY_PAUSE_MS);
  }
}

bool SyncTable::Set(int32_t index, int32_t value) {
  static constexpr const char* fn = "SyncTable::Set";
  if (!valid(index)) return false;
  Entry& e = m_Entries[index];
  const char* name = name_of(index);
  ST_TRACE(fn, "SyncTable::Set(index:%d (%s), value:%d) - enter\n", index, name, value);
  const uint32_t flags = e.flags.load();
  // Tested before the lock flag, so an entry with both flags still takes the new value. Nothing is
  // sent to the camera.
  if (flags & SYNC_TABLE_FLAG_HOST_VALUE) {
    e.target = value;
    e.value = value;
    return true;
  }
  if (flags & SYNC_TABLE_FLAG_LOCKED) {
    // A locked calculation state finishes at once, so that a following poll reads it as done.
    if (index == CALC_STATE) {
      // Writing 1 stores 2 and writing 0 stores 0; any other value leaves the entry alone. Get
      // then returns the stored state through its own locked branch.
      if (value == 0) e.value = 0;
      else if (value == 1) e.value = 2;
    }
    ST_TRACE(fn, "SyncTable::Set(index:%d (%s), value:%d) - PARAMETER IS LOCKED\n", index, name, value);
    return true;
  }

  ChannelLock::Hold hold(m_Channel);
  const uint64_t start = kp_steady_ms();
  // The target records the request before the transfer and keeps it if that fails. The value
  // follows only after the camera has replied, so the two can differ after a failure.
  e.target = value;
  if (!CommandSend(SYNC_TABLE_CMD_SET, index, value)) {
    ST_TRACE(fn, "%s: SyncTable::Set(index:%s, value:%d) CommandSend() failed\n", devices::GetLogTimeStamp(), name,
             value);
    return false;
  }
  m_LastException = 0;
  int32_t answered = 0;
  // There is no retry here, unlike in Get: any failure is returned to the caller after one
  // exchange.
  if (!CommandRecv(&answered, nullptr, 0, nullptr)) {
    ST_TRACE(fn, "%s :SyncTable::Set(index:%s, value:%d) CommandRecv() failed\n", devices::GetLogTimeStamp(), name,
             value);
    return false;
  }
  e.value = e.target.load();
  if (index == CAMERA_STATE) {
    // Follows the state in the camera's reply, not the one requested. Answers other than 2 and 0
    // leave m_Running as it was.
    if (answered == 2) m_Running = true;
    else if (answered == 0) m_Running = false;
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

bool SyncTable::Set(int32_t index, const void* bytes, int32_t count) {
  static constexpr const char* fn = "SyncTable::Set";
  if (!valid(index)) return false;
  const char* name = name_of(index);
  // Guards the fixed datagram buffer in CommandSend and its copy from bytes. A null pointer is
  // accepted only together with a count of 0.
  if (count < 0 || count > static_cast<int32_t>(SYNC_TABLE_MAX_SET_BYTES) || (!bytes && count > 0)) {
    ST_ERROR(fn, "***ERROR***: SyncTable::Set(index:%s, num_bytes:%d) - refused\n", name, count);
    return false;
  }
  Entry& e = m_Entries[index];
  const int32_t word = first_word(bytes, count);
  if (word == e.target.load()) return true;
  // A host value keeps only the first word of the bytes, as both target and value, and is not
  // sent.
  if (e.flags.load() & SYNC_TABLE_FLAG_HOST_VALUE) {
    e.target = word;
    e.value = word;
    return true;
  }

  ChannelLock::Hold hold(m_Channel);
  e.target = word;
  ST_TRACE(fn, "\n%s :SyncTable::Set(index:%3d (%s), num_bytes:%5d) value:%d - enter\n", devices::GetLogTimeStamp(),
           index, name, count, word);
  if (!CommandSend(index, bytes, count)) {
    ST_ERROR(fn, "%s :SyncTable::Set(index:%s, num_bytes:%d) - CommandSend() failed\n", devices::GetLogTimeStamp(),
             name, count);
    return false;
  }
  m_LastException = 0;
  int32_t answered = 0;
  if (!CommandRecv(&answered, nullptr, 0, nullptr)) {
    ST_ERROR(fn, "%s :SyncTable::Set(index:%s) CommandRecv() failed. line:%d\n", devices::GetLogTimeStamp(), name,
             __LINE__);
    return false;
  }
  ST_TRACE(fn, " Exiting returning true\n");
  return true;
}

bool SyncTable::DefaultTrue(int32_t, int32_t) { return true; }

int32_t SyncTable::DefaultZero(int32_t) { return 0; }

bool SyncTable::GetTargetValue(int32_t index, int32_t* out) {
  if (!valid(index)) return false;
  // Reads the entry alone, with no lock and no camera traffic. A null out still returns true for a
  // valid index.
  if (out) *out = m_Entries[index].target.load();
  return true;
}

// An invalid index gives 0, the same answer as an entry with no flags set.
uint32_t SyncTable::GetFlags(int32_t index) { return valid(index) ? m_Entries[index].flags.load() : 0; }

bool SyncTable::SetFlags(int32_t index, uint32_t flags) {
  if (!valid(index)) return false;
  // Replaces the whole word. To change one bit, a caller must pass the others back, including
  // SYNC_TABLE_FLAG_ATTRIBUTES_UNREAD, which decides whether GetAttribute still asks the camera.
  m_Entries[index].flags = flags;
  return true;
}

// ---- Attributes ---------------------------------------------------------------------------------------

bool SyncTable::GetAttribute(int32_t index, SyncTableAttribute* out) {
  static constexpr const char* fn = "SyncTable::GetAttribute";
  if (!valid(index)) return false;
  const char* name = name_of(index);
  ST_TRACE(fn, "SyncTable::GetAttribute(%d %s) enter", index, name);
  if (!out) return false;
  // Taken before m_AttributeLock, and that order must be kept. Holding it from here also makes a
  // second caller wait for a running fetch and then find the record already stored.
  ChannelLock::Hold hold(m_Channel);
  const uint64_t start = kp_steady_ms();
  Entry& e = m_Entries[index];

  SyncTableAttribute answer{};
  bool overloaded, unread;
  {
    // The attribute lock covers only the copying and is released before the transfer, so
    // OverloadAttr and the limits read in Get do not wait for the camera.
    std::lock_guard<std::mutex> guard(m_AttributeLock);
    overloaded = e.overload != nullptr;
    unread = (e.flags.load() & SYNC_TABLE_FLAG_ATTRIBUTES_UNREAD) != 0;
    answer = overloaded ? *e.overload : e.attribute;
  }
  if (overloaded) {
    ST_TRACE(fn, "SyncTable::GetAttribute(%s) - min:%d max:%d PARAMETER ATTRIB are OVERLOADED\n", name, answer.min,
             answer.max);
  } else {
    ST_TRACE(fn, "SyncTable::GetAttribute(%s) - PARAMETER ATTRIB are NOT OVERLOADED\n", name);
  }
  // An overload answers even if the camera's record was never fetched; otherwise the camera is
  // asked until one fetch has succeeded.
  if (!overloaded && unread) {
    // Only a whole record is taken: a short reply would mix its bytes with the caller's.
    bool ok = CommandSend(SYNC_TABLE_CMD_GET_ATTRIBUTES, index, 0);
    if (!ok) {
      ST_ERROR(fn, "CommandSend(SYNC_TABLE_CMD_GET_ATTRIBUTES) %d %s failed", index, name);
    } else {
      m_LastException = 0;
      uint32_t copied = 0;
      // The reply is written over the record itself, so its field layout must match the bytes the
      // camera sends.
      ok = CommandRecv(nullptr, reinterpret_cast<uint8_t*>(&answer), sizeof answer, &copied) &&
           copied == sizeof answer;
      if (!ok) ST_ERROR(fn, "CommandRecv(SYNC_TABLE_CMD_GET_ATTRIBUTES) %d %s failed", index, name);
    }
    if (!ok) {
      ST_ERROR(fn, "%s", kExitAttr);
      ST_ERROR(fn, "%s", kDash);
      ST_ERROR(fn, "\n\n\n\n");
      return false;
    }
    std::lock_guard<std::mutex> guard(m_AttributeLock);
    if (!e.overload) {  // an overload made meanwhile stays in force
      e.attribute = answer;
      // Cleared only together with storing the record, so a failed fetch is tried again at the
      // next call.
      e.flags &= ~SYNC_TABLE_FLAG_ATTRIBUTES_UNREAD;
    }
  }
  *out = answer;

  // The extra byte gives the trace a terminated string when the name uses its whole field; the
  // record handed to the caller stays as received.
  char shown[sizeof answer.name + 1];  // the name may fill all 32 bytes
  memcpy(shown, answer.name, sizeof answer.name);
  shown[sizeof answer.name] = '\0';
  ST_TRACE(fn, " name:%15s  flags:0x%08x min:%5d max:%5d def:%5d\n", shown, static_cast<uint32_t>(answer.flags),
           answer.min, answer.max, answer.def);
  ST_TRACE(fn, "%3d (%s)) - exit success. took %d ms", index, name, static_cast<int>(kp_steady_ms() - start));
  ST_TRACE(fn, "%s", kExitAttr);
  ST_TRACE(fn, " Exiting returning true\n");
  ST_TRACE(fn, "%s", kDash);
  ST_TRACE(fn, "\n\n\n\n");
  return true;
}

bool SyncTable::OverloadAttr(int32_t index, const SyncTableAttribute* attribute) {
  static constexpr const char* fn = "SyncTable::OverloadAttr";
  if (!valid(index) || !attribute) return false;
  ST_TRACE(fn, "SyncTable::OverloadAttr(index:%s)\n", name_of(index));
  Entry& e = m_Entries[index];
  std::lock_guard<std::mutex> guard(m_AttributeLock);
  // Allocated once per entry and overwritten by later overloads. If memory runs out, the entry is
  // left unchanged.
  if (!e.overload) {
    e.overload = new (std::nothrow) SyncTableAttribute{};
    if (!e.overload) return false;
  }
  *e.overload = *attribute;
  // The plain record is replaced too, because Get takes its traced limits from there.
  e.attribute = *attribute;
  // The default becomes the last known value, which Get returns for a locked entry: an overload
  // with def 5 on a locked index other than V_BIN reads as 5.
  e.value = attribute->def;
  return true;
}

}  // namespace kov::plugin_sdk
