// TapBalance: the tables' transfers with the camera's flash over "tb" text commands: page geometry, page
// buffer, byte reads and writes, the directory, rows, the digest, downloads and the upload.
//
// Every public operation here holds the camera's channel lock for its whole run (see TapBalance.h).
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "TapBalance.h"
#include "TextProtocol.h"

// Moves tap-balance tables between host records and the camera's paged flash by sending one text
// command at a time and waiting for its reply. Flash is reached only through the camera's single
// page buffer, so a page is loaded, its bytes are read or changed, and a changed page is stored
// before the next one is loaded. SelectTable comes first, because it fetches the page geometry and
// names the table that the directory and row methods act on. GetTableConfig or SetTableConfig then
// supplies dimensions and flash offsets, from which each row's page and position are computed.
// m_CurrPage and m_PageDirty carry the buffer's state from call to call.
#define TB_LOG(level, function, ...) m_Logger.log(level, "TapBalance", __LINE__, function, __VA_ARGS__)

namespace kov::plugin_sdk {

namespace {

constexpr int32_t kReplyBytes = 256;
// The wait applies to each attempt, so a command with three attempts can hold the channel for
// about 15 seconds before it gives up.
constexpr int32_t kRecvTimeoutMs = 5000;
// Upper limits for what the camera may report. Page size times page count can reach 2^40, which is
// why row addresses are computed in 64 bits.
constexpr int32_t kMaxPageSize = 1 << 20;
constexpr int32_t kMaxPages = 1 << 20;

// Holds the camera's channel lock for one transfer operation (nothing to hold without a channel: every
// command then fails).
class TransferHold {
 public:
  // The lock is re-entrant, so a public operation can call another one, as WriteDataToCamera calls
  // SelectTable and SetTableData, and each level takes and releases its own hold.
  explicit TransferHold(TextProtocol* text) : channel_(text ? &text->channel() : nullptr) {
    if (channel_) channel_->lock();
  }
  ~TransferHold() {
    if (channel_) channel_->unlock();
  }
  // A copied hold would unlock the channel a second time.
  TransferHold(const TransferHold&) = delete;
  TransferHold& operator=(const TransferHold&) = delete;

 private:
  ChannelLock* channel_;
};

// The value 0 to 15 of one hexadecimal digit in either case, or -1 for any other character, which
// callers treat as a malformed reply.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A hexadecimal word at *p (advanced past it); false when it is empty, too long or holds another character.
bool HexWord(const char** p, uint32_t* out) {
  uint32_t v = 0;
  int n = 0;
  for (; **p && **p != ' '; ++*p, ++n) {
    const int d = HexDigit(**p);
    // Eight digits fill 32 bits exactly, so a ninth is refused before v could overflow. For "1f4 "
    // the loop gives 1, 31, 500 and stops with *p on the space.
    if (d < 0 || n >= 8) return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  *out = v;
  return n > 0;
}

// Each byte is widened to unsigned before the shift; otherwise a top byte of 0x80 or more would be
// shifted into the sign bit of an int. The bytes 39 00 00 00 give 57.
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Produces text for log lines only. Twenty bytes of at most two digits each, plus the terminator,
// fit in 41 characters.
void DigestText(const uint8_t* d, char out[41]) {
  snprintf(out, 41, "%x%x%x%x%x%x%x%x%x%x%x%x%x%x%x%x%x%x%x%x", d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8],
           d[9], d[10], d[11], d[12], d[13], d[14], d[15], d[16], d[17], d[18], d[19]);
}

}  // namespace

// ---- Commands ----------------------------------------------------------------------------------------

bool TapBalance::Recv(char reply[256]) {
  // Clearing first means a caller that logs the buffer after a failed receive prints an empty or
  // partial text, not leftover stack contents.
  memset(reply, 0, kReplyBytes);
  const bool ok = m_TextProtocol && m_TextProtocol->Recv(reply, kReplyBytes, kRecvTimeoutMs);
  // Guarantees a terminator even when a reply fills the whole buffer, since the parsers and strlen
  // run until they meet a zero.
  reply[kReplyBytes - 1] = 0;
  return ok;
}

// "tb p s" / "tb p n": the number from character 7 on, in hexadecimal.
bool TapBalance::QueryNumber(const char* command, int32_t* value, const char* fn) {
  // Starts out zeroed because the text is examined and logged below.
  char rx[kReplyBytes] = {};
  if (!m_TextProtocol || !m_TextProtocol->Send(command)) {
    TB_LOG(0, fn, "***ERROR***: m_TextProtocol->Send(\"%s\") failed", command);
    return false;
  }
  if (!Recv(rx)) {
    TB_LOG(0, fn, "***ERROR***: m_TextProtocol->Recv(rx_buffer, 5000) failed");
    TB_LOG(0, fn, "             rx_buffer:%s", rx);
    return false;
  }
  // The reply echoes the command, then a space and the number.
  uint32_t v = 0;
  const char* p = rx + 7;
  // Six characters of echo are compared, the seventh is the separator and the number must run to
  // the end of the text. "tb p s 200" gives 512. A page size of "38" (56) is refused, while "39"
  // (57) just holds the directory. The upper limits also keep the later cast to int32_t from
  // turning negative.
  if (strlen(rx) <= 7 || strncmp(rx, command, 6) != 0 || !HexWord(&p, &v) || *p || v < 1 ||
      v > static_cast<uint32_t>(strcmp(command, "tb p s") == 0 ? kMaxPageSize : kMaxPages) ||
      (strcmp(command, "tb p s") == 0 && v < static_cast<uint32_t>(kTapTableDirBytes))) {
    // The directory lies in page 0: a smaller page cannot hold it.
    TB_LOG(0, fn, "***ERROR***: \"%s\" reply not understood", command);
    TB_LOG(0, fn, "             rx_buffer:%s", rx);
    return false;
  }
  *value = static_cast<int32_t>(v);
  return true;
}

// Sends "tb f s" first and needs a reply to it, whose text is not examined, before asking for the
// page size. A failure at either step clears m_DataValid and raises m_DataFault, which makes the
// start-up sequence skip further loading and leave the correction off. The 0 returned then means
// "not known".
int32_t TapBalance::GetPageSizeFromCamera() {
  static const char* const kFn = "TapBalance::GetPageSizeFromCamera";
  TransferHold hold(m_TextProtocol);
  TB_LOG(2, kFn, "--------------------------------------------");
  TB_LOG(2, kFn, "--------------------------------------------");
  TB_LOG(2, kFn, "ENTER");
  TB_LOG(2, kFn, "--------------------------------------------");
  TB_LOG(2, kFn, "--------------------------------------------");
  char rx[kReplyBytes];
  int32_t size = 0;
  bool ok = true;
  if (!m_TextProtocol || !m_TextProtocol->Send("tb f s")) {
    TB_LOG(0, kFn, "***ERROR***: m_TextProtocol->Send(\"tb f s\") failed");
    ok = false;
  } else if (!Recv(rx)) {
    TB_LOG(0, kFn, "***ERROR***: m_TextProtocol->Recv(rx_buffer, 5000) failed");
    TB_LOG(0, kFn, "             rx_buffer:%s", rx);
    ok = false;
  }
  if (ok) ok = QueryNumber("tb p s", &size, kFn);
  if (!ok) {
    m_DataValid = 0;
    m_DataFault = 1;
    return 0;
  }
  TB_LOG(2, kFn, "EXIT - page size: %d", size);
  return size;
}

// Fails in the same way as the page size query: both flags change and 0 is returned, so
// SelectTable asks again the next time it is called.
int32_t TapBalance::GetNumPagesFromCamera() {
  static const char* const kFn = "TapBalance::GetNumPagesFromCamera";
  TransferHold hold(m_TextProtocol);
  int32_t pages = 0;
  if (!QueryNumber("tb p n", &pages, kFn)) {
    m_DataValid = 0;
    m_DataFault = 1;
    return 0;
  }
  TB_LOG(2, kFn, "num pages: %d", pages);
  return pages;
}

// Makes a table the target of the directory and row methods. The geometry is asked for once and
// kept; a 0 left by a failed query makes the next call try again. The selection itself is taken
// even when the geometry is missing and the answer is false, so callers must check the result
// before going on to rows.
bool TapBalance::SelectTable(int32_t select) {
  static const char* const kFn = "TapBalance::SelectTable";
  if (select >= 2 || select < 0) return false;
  TransferHold hold(m_TextProtocol);
  TB_LOG(2, kFn, "select:%d m_PageSize:%d  m_NumPages:%d", select, m_PageSize, m_NumPages);
  if (m_PageSize == 0) m_PageSize = GetPageSizeFromCamera();
  if (m_NumPages == 0) m_NumPages = GetNumPagesFromCamera();
  m_TableSelect = select;
  if (m_PageSize != 0 && m_NumPages != 0) return true;
  TB_LOG(0, kFn, "***ERROR***: select:%d m_PageSize:%d  m_NumPages:%d", select, m_PageSize, m_NumPages);
  return false;
}

// ---- Pages -------------------------------------------------------------------------------------------

bool TapBalance::ClearPageInMemory() {
  TransferHold hold(m_TextProtocol);
  char rx[kReplyBytes];
  if (m_TextProtocol) m_TextProtocol->Send("tb p c");
  if (!Recv(rx)) TB_LOG(0, "TapBalance::ClearPageInMemory", "***ERROR***:TapBalance::ClearPageInMemory() - failed\n");
  m_PageDirty = false;
  return true;
}

// Loads a flash page into the camera's buffer, replacing what was there, so unsaved writes have to
// be stored beforehand; SetRow does that. While m_NumPages is still 0 only negative pages are
// refused.
bool TapBalance::ReadPageFromFlash(int32_t page) {
  static const char* const kFn = "TapBalance::ReadPageFromFlash";
  TransferHold hold(m_TextProtocol);
  if (page < 0 || (m_NumPages > 0 && page >= m_NumPages)) {
    TB_LOG(0, kFn, "***ERROR***: page out of bounds. page:%d  m_NumPages:%d", page, m_NumPages);
    return false;
  }
  char tx[64], rx[kReplyBytes];
  snprintf(tx, sizeof tx, "tb g %x", static_cast<unsigned>(page));
  if (!m_TextProtocol || !m_TextProtocol->Send(tx)) {
    TB_LOG(0, kFn, "***ERROR***: m_TextProtocol->Send(tx_buffer) failed");
    return false;
  }
  if (!Recv(rx)) {
    TB_LOG(0, kFn, "***ERROR***: m_TextProtocol->Recv(rx_buffer) failed");
    return false;
  }
  // Updated only once the camera has answered. GetRow and SetRow compare against this number to
  // decide whether a page has to be loaded.
  m_CurrPage = page;
  m_PageDirty = false;
  return true;
}

// Stores the camera's page buffer as the given page, with one retry when no reply arrives. A
// negative page is refused, which covers a call made before any page has been loaded, when
// m_CurrPage is still -1.
bool TapBalance::WritePageToFlash(int32_t page) {
  static const char* const kFn = "TapBalance::WritePageToFlash";
  TransferHold hold(m_TextProtocol);
  char tx[64], rx[kReplyBytes];
  snprintf(tx, sizeof tx, "tb s %x", static_cast<unsigned>(page));
  if (page < 0 || (m_NumPages > 0 && page >= m_NumPages)) {
    TB_LOG(0, kFn, "***ERROR***: page out of bounds. page:%d  m_NumPages:%d", page, m_NumPages);
    return false;
  }
  TB_LOG(2, kFn, "tx:%s", tx);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!m_TextProtocol || !m_TextProtocol->Send(tx)) TB_LOG(0, kFn, "***ERROR***: m_TextProtocol->Send(tx_buffer) failed");
    if (Recv(rx)) {
      TB_LOG(2, kFn, "rx:%s", rx);
      // Only a store to the page the buffer was loaded from settles its pending writes; storing
      // the buffer under another page number leaves the flag as it is.
      if (page == m_CurrPage) m_PageDirty = false;
      return true;
    }
    TB_LOG(0, kFn, "***ERROR***: m_TextProtocol->Recv(rx_buffer) failed");
    TB_LOG(0, kFn, "             rx_buffer:%s", rx);
  }
  return false;
}

int32_t TapBalance::GetCurrentPage() { return m_CurrPage; }

// Rows written with SetTableData can still be in the page buffer alone, so a caller that writes
// single rows needs this call after the last of them.
bool TapBalance::WriteCurrentPageToFlash() { return WritePageToFlash(m_CurrPage); }

// ---- Bytes -------------------------------------------------------------------------------------------

bool TapBalance::WriteData(int32_t offset, const uint8_t* source, int32_t count) {
  static const char* const kFn = "TapBalance::WriteData";
  TransferHold hold(m_TextProtocol);
  if (!source || count < 0 || offset < 0) return false;
  const int32_t groups = count / 8;
  TB_LOG(2, kFn, "entry");
  TB_LOG(2, kFn, "num_bytes:%d  num_8_byte_seq:%d", count, groups);
  bool confirmed = true;
  char tx[128], rx[kReplyBytes];
  for (int32_t k = 0; k < groups; ++k) {
    const uint8_t* b = source + 8 * k;
    snprintf(tx, sizeof tx, "tb w %x %x %x %x %x %x %x %x %x", static_cast<unsigned>(offset + 8 * k), b[0], b[1], b[2],
             b[3], b[4], b[5], b[6], b[7]);
    TB_LOG(2, kFn, "tx:%s", tx);
    bool got = false;
    // Sending again after a missing reply does no harm, because the command names its offset and
    // would put the same bytes in the same place.
    for (int attempt = 0; attempt < 3 && !got; ++attempt) {
      if (m_TextProtocol) m_TextProtocol->Send(tx);
      got = Recv(rx);
    }
    if (got) {
      TB_LOG(2, kFn, "rx:%s", rx);
    } else {
      TB_LOG(0, kFn, "rx: TOTALLY FAILED\n");
      TB_LOG(0, kFn,
             "*** CRITICAL ERROR*** TapBalance::WriteData(offset:%d, num_bytes:%d i:%d (8 byte seq) - "
             "m_TextProtocol->Recv() timedout #2\n",
             offset, count, k);
      TB_LOG(0, kFn, "           str: \"%s\"\n", tx);
      // A group without a reply does not stop the loop: the later bytes are still sent, and the
      // false result tells the caller that the range is incomplete.
      confirmed = false;
    }
  }
  for (int32_t j = groups * 8; j < count; ++j) {
    snprintf(tx, sizeof tx, "tb w %x %x", static_cast<unsigned>(offset + j), source[j]);
    bool got = false;
    for (int attempt = 0; attempt < 3 && !got; ++attempt) {
      if (m_TextProtocol) m_TextProtocol->Send(tx);
      got = Recv(rx);
      if (!got && attempt < 2) {
        TB_LOG(0, kFn,
               attempt == 0 ? "**ERROR*** TapBalance::WriteData(offset:%d, num_bytes:%d i (bytes left):%d - "
                              "m_TextProtocol->Recv() timedout #1\n"
                            : "**ERROR*** TapBalance::WriteData(offset:%d, num_bytes:%d i (bytes left):%d - "
                              "m_TextProtocol->Recv() timedout #2\n",
               offset, count, count - j);
        TB_LOG(2, kFn, "           str: \"%s\"\n", tx);
      }
    }
    if (!got) {
      TB_LOG(0, kFn, "***ERROR***: TapBalance::WriteData(offset:%d) byte %d not confirmed", offset, j);
      confirmed = false;
    }
  }
  // Set even when some bytes were not confirmed, because part of the data may already have changed
  // the buffer.
  m_PageDirty = true;
  return confirmed;
}

// Reads bytes from the page buffer at an offset within the page, without loading any page itself.
// Commands ask for eight bytes each and a last one asks for the remainder: the 57-byte directory
// takes seven full commands and one for a single byte. On false, the destination may already hold
// the bytes of earlier commands.
bool TapBalance::ReadData(int32_t offset, uint8_t* destination, int32_t count) {
  static const char* const kFn = "TapBalance::ReadData";
  TransferHold hold(m_TextProtocol);
  if (!destination || count < 0 || offset < 0) return false;
  const int32_t groups = count / 8;
  TB_LOG(2, kFn, " ENTRY ");
  TB_LOG(2, kFn, "num_8_byte_seq:%d", groups);
  char tx[64], rx[kReplyBytes];
  // One command: send, receive with one retry, parse the echo and the bytes into dest.
  auto one = [&](int32_t at, int32_t n, uint8_t* dest, bool last) -> bool {
    if (last)
      snprintf(tx, sizeof tx, "tb r %x %x", static_cast<unsigned>(at), static_cast<unsigned>(n));
    else
      snprintf(tx, sizeof tx, "tb r %x 8", static_cast<unsigned>(at));
    bool got = false;
    // A missing reply is retried once. A reply that arrives but cannot be parsed is not retried;
    // it ends the whole read.
    for (int attempt = 0; attempt < 2 && !got; ++attempt) {
      TB_LOG(2, kFn, "Calling m_TextProtocol->Send(\"%s\")", tx);
      if (!m_TextProtocol || !m_TextProtocol->Send(tx)) TB_LOG(0, kFn, "***ERROR***: m_TextProtocol->Send(\"%s\") failed", tx);
      got = Recv(rx);
      if (got) break;
      if (last)
        TB_LOG(0, kFn,
               attempt == 0 ? "***ERROR***: \"tb r %x %x\" failed, attempting retry."
                            : "***ERROR***: \"tb r %x %x\" retry failed. Giving up",
               static_cast<unsigned>(at), static_cast<unsigned>(n));
      else
        TB_LOG(0, kFn,
               attempt == 0 ? "***ERROR***: m_TextProtocol->Recv(rx_buffer, 5000) failed - retrying"
                            : "***ERROR***: m_TextProtocol->Recv(rx_buffer, 5000) retry failed");
    }
    if (!got) return false;
    TB_LOG(2, kFn, "received \"%s\"", rx);
    // The echo "tb r <offset> <count>" must be this command's, then one number per byte.
    const char* p = rx + 4;
    uint32_t echo_at = 0, echo_n = 0;
    bool ok = strncmp(rx, "tb r", 4) == 0;
    while (ok && *p == ' ') ++p;
    ok = ok && HexWord(&p, &echo_at);
    while (ok && *p == ' ') ++p;
    // Comparing offset and count ties the reply to this command, so a late answer to an earlier
    // read is not stored in the wrong place. For "tb r 39 4 0 0 80 3f" the echo is 0x39 and 4, and
    // the bytes that follow are the float32 value 1.0.
    ok = ok && HexWord(&p, &echo_n) && echo_at == static_cast<uint32_t>(at) && echo_n == static_cast<uint32_t>(n);
    while (ok && *p == ' ') ++p;
    int32_t stored = 0;
    uint32_t value = 0;
    int digits = 0;
    for (; ok && stored < n; ++p) {
      if (*p == ' ' || *p == 0) {
        // A space ends a number (two spaces in a row store a 0), the end of the reply ends the last one.
        if (*p == 0 && digits == 0) break;
        dest[stored++] = static_cast<uint8_t>(value);
        TB_LOG(2, kFn, "value:0x%x [value: 0x%x]", value, value);
        value = 0;
        digits = 0;
        // Leaves before the loop's ++p, which would otherwise step past the terminator.
        if (*p == 0) break;
        continue;
      }
      const int d = HexDigit(*p);
      // More than two digits cannot be one byte, so such a reply is refused rather than cut down
      // to its low eight bits.
      if (d < 0 || ++digits > 2) ok = false;
      value = value * 16 + static_cast<uint32_t>(d < 0 ? 0 : d);
    }
    // A reply that ends early counts as a failure even though the bytes received so far have been
    // stored.
    if (!ok || stored < n) {
      TB_LOG(0, kFn, "***ERROR***: reply \"%s\" to \"%s\" holds %d of %d bytes or is malformed", rx, tx, stored, n);
      return false;
    }
    return true;
  };
  for (int32_t k = 0; k < groups; ++k)
    if (!one(offset + 8 * k, 8, destination + 8 * k, false)) return false;
  // This command also goes out when count is a multiple of eight. It then asks for 0 bytes, and
  // its echo still has to match.
  if (!one(offset + 8 * groups, count - 8 * groups, destination + 8 * groups, true)) return false;
  TB_LOG(2, kFn, " EXIT ");
  return true;
}

// ---- Directory ---------------------------------------------------------------------------------------

bool TapBalance::GetTableConfig(int32_t* rows, int32_t* taps) {
  static const char* const kFn = "TapBalance::GetTableConfig";
  TransferHold hold(m_TextProtocol);
  TB_LOG(2, kFn, "GetTableConfig() - enter");
  TB_LOG(2, kFn, "PAGE_TABLE_DIR   size:%d", kTapTableDirBytes);
  TB_LOG(2, kFn, "PAGE_TABLE_ENTRY size:%d", kTapTableEntryBytes);
  const int32_t select = m_TableSelect;
  if (select != 0 && select != 1) {
    TB_LOG(0, kFn, "***ERROR***: TapBalance::GetTableConfig() - m_TableSelect is invalid");
    return false;
  }
  uint8_t dir[kTapTableDirBytes];
  if (!ReadPageFromFlash(0) || !ReadData(0, dir, kTapTableDirBytes)) return false;
  // A first byte of 0xFF is taken to mean that no directory has been stored.
  if (dir[0] == 0xFF) {
    TB_LOG(0, kFn, "***ERROR***: Invalid table data.");
    return false;
  }
  int32_t r[2], c[2], o[2];
  TB_LOG(2, kFn, "num_tables:%d", dir[0]);
  for (int k = 0; k < 2; ++k) {
    // The first byte is the table count, then come two entries of 28 bytes at offsets 1 and 29.
    // Each holds rows (2 bytes), columns (2), flash offset (4) and digest (20), which ends the
    // directory at byte 57.
    const uint8_t* e = dir + 1 + k * kTapTableEntryBytes;
    r[k] = Le16(e);
    c[k] = Le16(e + 2);
    // Larger offsets are held at the int32_t maximum, so the conversion cannot give a negative
    // address.
    o[k] = static_cast<int32_t>(Le32(e + 4) > 0x7FFFFFFFu ? 0x7FFFFFFFu : Le32(e + 4));
    TB_LOG(2, kFn, "table %d - num_rows:%d 0x%08x", k, r[k], r[k]);
    TB_LOG(2, kFn, "table %d - num_cols:%d 0x%08x", k, c[k], c[k]);
    TB_LOG(2, kFn, "table %d - offset  :%d 0x%08x", k, o[k], o[k]);
  }
  char hash[41];
  DigestText(dir + 1 + 8, hash);
  TB_LOG(2, kFn, "hash - %s", hash);
  if (rows) *rows = r[select];
  // Columns count the millivolt column as well, so a table of 3 columns has 2 taps.
  if (taps) *taps = c[select] - 1;
  // Only dimensions within the bounds are taken and allocated. A table other than the selected one that is
  // already configured keeps its record (it may come from a file); only its flash address is taken.
  std::lock_guard<std::mutex> guard(m_TableLock);
  for (int k = 0; k < 2; ++k) {
    m_DirectoryInBounds[k] = TableInBounds(r[k], c[k], o[k]);
    if (!m_DirectoryInBounds[k]) continue;
    if (k != select && m_TableConfigured[k] && m_TapBalanceData[k]) {
      m_TableOffset[k] = o[k];
      continue;
    }
    m_TableOffset[k] = o[k];
    // Runs with m_TableLock held. The mutex is not recursive, so AllocateTable must not lock it
    // again. When allocation fails, the row and column counts keep their former values, which
    // LoadDataTableFromCamera detects by comparing them with the directory's rows.
    if (!AllocateTable(k, r[k], c[k], m_MaxNumPixelValues)) continue;
    m_NumRows[k] = r[k];
    m_NumCols[k] = c[k];
    m_TableSizeInBytes[k] = r[k] * c[k] * 4;
    m_TableConfigured[k] = 1;
  }
  TB_LOG(2, kFn, "GetTableConfig() - exit");
  return true;
}

bool TapBalance::GetTableHashFromCamera(int32_t select, uint8_t out[20]) {
  static const char* const kFn = "TapBalance::GetTableHashFromCamera";
  TransferHold hold(m_TextProtocol);
  TB_LOG(2, kFn, "ENTRY");
  TB_LOG(2, kFn, "PAGE_TABLE_DIR   size:%d", kTapTableDirBytes);
  TB_LOG(2, kFn, "PAGE_TABLE_ENTRY size:%d", kTapTableEntryBytes);
  if (select > 1 || select < 0 || !out) {
    TB_LOG(0, kFn, "***ERROR***: TapBalance::GetTableHashFromCamera() - select is invalid");
    TB_LOG(0, kFn, "EXIT");
    return false;
  }
  uint8_t dir[kTapTableDirBytes];
  if (!ReadPageFromFlash(0) || !ReadData(0, dir, kTapTableDirBytes)) {
    TB_LOG(0, kFn, "***ERROR***: Failed to read data from camera");
    TB_LOG(0, kFn, "EXIT");
    return false;
  }
  char hash[41];
  DigestText(dir + 1 + 8, hash);
  TB_LOG(2, kFn, "camera hash - %s", hash);
  // The digest sits 8 bytes into its entry: directory byte 9 for table 0 and byte 37 for table 1.
  // It is the value stored in the directory, not one computed from the rows;
  // ReadTableDigestFromCamera does that.
  memcpy(out, dir + 1 + select * kTapTableEntryBytes + 8, 20);
  TB_LOG(2, kFn, "EXIT");
  return true;
}

// Sets the dimensions and flash layout of the selected table on the host only. Nothing is sent to
// the camera and no record is created or resized, so a table can count as configured while its
// record is missing or has another shape.
bool TapBalance::SetTableConfig(int32_t rows, int32_t taps) {
  static const char* const kFn = "TapBalance::SetTableConfig";
  TransferHold hold(m_TextProtocol);
  const int32_t select = m_TableSelect;
  TB_LOG(2, kFn, "table:%d, rows:%d num_taps:%d", select, rows, taps);
  if (select != 0 && select != 1) return false;
  if (!TableInBounds(rows, taps + 1, -1)) {
    TB_LOG(0, kFn, "***ERROR***: rows:%d num_taps:%d out of bounds (rows %d..%d, taps 2 or 4)", rows, taps,
           kTapTableMinRows, kTapTableMaxRows);
    return false;
  }
  std::lock_guard<std::mutex> guard(m_TableLock);
  m_NumRows[select] = rows;
  m_NumCols[select] = taps + 1;
  m_TableSizeInBytes[select] = rows * (taps + 1) * 4;
  m_TableConfigured[select] = 1;
  TB_LOG(2, kFn, "rows:%d num_taps:%d m_TableSizeInBytes:%d  ", rows, taps, m_TableSizeInBytes[select]);
  TB_LOG(2, kFn, "m_NumRows[%d]:%d  m_NumCols[%d]:%d   ", select, m_NumRows[select], select, m_NumCols[select]);
  // Table 0 starts right after the directory and table 1 right after table 0. With 100 rows and 2
  // taps, table 0 takes 100 * 3 * 4 = 1200 bytes and table 1 starts at 1257. Configure table 0
  // first: table 1's offset is derived from its size.
  if (select == 0) {
    m_TableOffset[0] = kTapTableDirBytes;
    m_TableOffset[1] = kTapTableDirBytes + m_TableSizeInBytes[0];
  } else {
    m_TableOffset[1] = m_TableOffset[0] + m_TableSizeInBytes[0];
  }
  return true;
}

// Builds the directory from both tables' dimensions, offsets and record digests, and stores it as
// page 0. Both tables must be configured, as one directory describes the two together.
bool TapBalance::WriteTableConfigToCamera() {
  static const char* const kFn = "TapBalance::WriteTableConfigToCamera";
  TransferHold hold(m_TextProtocol);
  for (int k = 0; k < 2; ++k)
    TB_LOG(2, kFn,
           m_TableConfigured[k] ? "TapBalance::WriteTableConfgToCamera() - Table[%d] is configured\n"
                                : "TapBalance::WriteTableConfgToCamera() - Table[%d] is NOT configured\n",
           k);
  if (!m_TableConfigured[0] || !m_TableConfigured[1]) {
    TB_LOG(2, kFn, "TapBalance::WriteTableConfigToCamera() - all tables are not configured\n");
    return false;
  }
  uint8_t dir[kTapTableDirBytes] = {2};
  {
    std::lock_guard<std::mutex> guard(m_TableLock);
    // The configured flags do not prove that records exist, because SetTableConfig raises them
    // without allocating. The records are needed here for their digests.
    if (!m_TapBalanceData[0] || !m_TapBalanceData[1]) return false;
    for (int k = 0; k < 2; ++k) {
      uint8_t* e = dir + 1 + k * kTapTableEntryBytes;
      const uint32_t off = static_cast<uint32_t>(m_TableOffset[k]);
      // Low byte first, the order in which GetTableConfig reads the entry back.
      e[0] = static_cast<uint8_t>(m_NumRows[k]);
      e[1] = static_cast<uint8_t>(m_NumRows[k] >> 8);
      e[2] = static_cast<uint8_t>(m_NumCols[k]);
      e[3] = static_cast<uint8_t>(m_NumCols[k] >> 8);
      for (int i = 0; i < 4; ++i) e[4 + i] = static_cast<uint8_t>(off >> (8 * i));
      memcpy(e + 8, m_TapBalanceData[k]->m_Digest, 20);
    }
  }
  // WriteData fills only the first 57 bytes, so the buffer is cleared before the directory goes
  // in. This and the transfers after it run once m_TableLock has been released, so frames do not
  // wait for the camera.
  ClearPageInMemory();
  const bool written = WriteData(0, dir, kTapTableDirBytes);
  const bool stored = WritePageToFlash(0);
  return written && stored;
}

// ---- Rows --------------------------------------------------------------------------------------------

// One row of the selected table, `columns` float32 values; store: also into the host record.
bool TapBalance::GetRow(int32_t row, int32_t columns, float* values, bool store) {
  static const char* const kFn = "TapBalance::GetTableData";
  const int32_t select = m_TableSelect;
  if (select != 0 && select != 1) {
    TB_LOG(0, kFn, "TapBalance::GetTableData() m_TableSelect:%d is bad\n", select);
    return false;
  }
  if (!m_TableConfigured[select]) {
    TB_LOG(0, kFn,
           columns == 3 ? "TapBalance::GetTableData() m_TableConfigured[m_TableSelect:%d] == false\n"
                        : "TapBalance::GetTableData() m_TableConfigured[m_TableSelect] == false\n",
           select);
    return false;
  }
  // The number of values asked for must match the table, so the two-tap form of GetTableData fails
  // on a four-tap table and the other way round.
  if (m_NumCols[select] != columns) {
    TB_LOG(0, kFn, "TapBalance::GetTableData() m_NumCols[m_TableSelect]:%d != %d\n", m_NumCols[select], columns);
    return false;
  }
  if (row < 0 || row >= m_NumRows[select]) return false;
  const int32_t size = columns * 4;
  if (m_PageSize <= 0 || m_NumPages <= 0) {
    TB_LOG(0, kFn, "***ERROR***: no page geometry (m_PageSize:%d m_NumPages:%d)", m_PageSize, m_NumPages);
    return false;
  }
  // With offset 1257, row 2 and 3 columns the address is 1257 + 2 * 12 = 1281; at 512 bytes a page
  // that is page 2, position 257. The sum is 64-bit because the offset alone may be close to the
  // int32_t limit.
  const int64_t a = int64_t(m_TableOffset[select]) + int64_t(row) * size;
  int32_t page = static_cast<int32_t>(a / m_PageSize), at = static_cast<int32_t>(a % m_PageSize);
  // Tests the row's last byte, so a row that begins on the final page but would run past it is
  // refused before anything is read.
  if ((a + size - 1) / m_PageSize >= m_NumPages) {
    TB_LOG(0, kFn, "***ERROR***: page out of bounds. page:%d  m_NumPages:%d", page, m_NumPages);
    return false;
  }
  uint8_t bytes[20];
  // Neighbouring rows mostly share a page, and skipping the load saves one camera exchange per
  // row.
  if (page != m_CurrPage && !ReadPageFromFlash(page)) return false;
  if (at + size <= m_PageSize) {
    if (!ReadData(at, bytes, size)) return false;
  } else {
    // A row that crosses a page boundary is read byte by byte. With 12-byte rows from offset 57
    // and 512-byte pages, row 37 starts at 501: eleven bytes come from page 0 and the last from
    // page 1.
    for (int32_t j = 0; j < size; ++j, ++at) {
      if (at == m_PageSize) {
        if (!ReadPageFromFlash(++page)) return false;
        at = 0;
      }
      if (!ReadData(at, bytes + j, 1)) return false;
    }
  }
  for (int32_t k = 0; k < columns; ++k) {
    // Assembling the bits from little-endian bytes and copying them into the float gives the same
    // value on a host of either byte order.
    const uint32_t bits = Le32(bytes + 4 * k);
    memcpy(&values[k], &bits, 4);
  }
  if (store) {
    // Taken only after the exchanges for this row have ended, which keeps frames from waiting on
    // the camera and follows the order of channel lock first.
    std::lock_guard<std::mutex> guard(m_TableLock);
    TapBalanceTable* t = m_TapBalanceData[select].get();
    // Only into a record of this shape: SetTableConfig may have changed the counts since it was made.
    if (t && row < t->m_RowCount && t->m_TapCount == columns - 1) {
      t->m_MilliVolts[row] = values[0];
      for (int32_t k = 1; k < columns; ++k) t->m_Gains[k - 1][row] = values[k];
    }
  }
  return true;
}

// Reads one row from the camera and also puts it into the host record. Null outputs are skipped.
// The look-up tables are not rebuilt per row; a download does that once, in FinishDownload.
bool TapBalance::GetTableData(int32_t row, float* mv, float* tap1, float* tap2, float* tap3, float* tap4) {
  TransferHold hold(m_TextProtocol);
  float v[5];
  if (!GetRow(row, 5, v, true)) return false;
  float* outs[5] = {mv, tap1, tap2, tap3, tap4};
  for (int k = 0; k < 5; ++k)
    if (outs[k]) *outs[k] = v[k];
  return true;
}

bool TapBalance::GetTableData(int32_t row, float* mv, float* tap1, float* tap2) {
  TransferHold hold(m_TextProtocol);
  float v[3];
  if (!GetRow(row, 3, v, true)) return false;
  float* outs[3] = {mv, tap1, tap2};
  for (int k = 0; k < 3; ++k)
    if (outs[k]) *outs[k] = v[k];
  return true;
}

// Puts one row into the camera's page buffer. Pages are stored only when the writing moves on to
// another page, so the caller must store the last one. The host record is not touched.
bool TapBalance::SetRow(int32_t row, int32_t columns, const float* values) {
  static const char* const kFn = "TapBalance::SetTableData";
  const int32_t select = m_TableSelect;
  if (select != 0 && select != 1) {
    TB_LOG(0, kFn, "TapBalance::SetTableData() - error m_TableSelect:%d", select);
    return false;
  }
  if (!m_TableConfigured[select]) {
    TB_LOG(0, kFn, columns == 3 ? "TapBalance::SetTableData() - error m_TableConfigured is false"
                                : "TapBalance::SetTableData() - error m_TableConfigured is false\n");
    return false;
  }
  if (row >= m_NumRows[select] || row < 0) {
    TB_LOG(0, kFn, columns == 3 ? "TapBalance::SetTableData() - error row:%d >= m_NumRows:%d"
                                : "TapBalance::SetTableData() - error row:%d >= m_NumRows:%d\n",
           row, m_NumRows[select]);
    return false;
  }
  if (m_NumCols[select] != columns) {
    TB_LOG(0, kFn, "TapBalance::SetTableData() - m_NumCols:%d != %d", m_NumCols[select], columns);
    return false;
  }
  if (m_PageSize <= 0 || m_NumPages <= 0) {
    TB_LOG(0, kFn, "***ERROR***: no page geometry (m_PageSize:%d m_NumPages:%d)", m_PageSize, m_NumPages);
    return false;
  }
  const int32_t size = columns * 4;
  const int64_t a = int64_t(m_TableOffset[select]) + int64_t(row) * size;
  int32_t page = static_cast<int32_t>(a / m_PageSize), at = static_cast<int32_t>(a % m_PageSize);
  if (columns == 3) {
    TB_LOG(2, kFn, "TapBalance::SetTableData() - mV: %f   tap1_gain: %f   tap2_gain: %f\n", double(values[0]),
           double(values[1]), double(values[2]));
    TB_LOG(2, kFn, "TapBalance::SetTableData(m_TableSelect:%d) - row:%d mV: %f   tap1_gain: %f   tap2_gain: %f\n",
           select, row, double(values[0]), double(values[1]), double(values[2]));
  }
  if ((a + size - 1) / m_PageSize >= m_NumPages) {
    TB_LOG(0, kFn, columns == 3 ? "***ERROR***: page out of bounds. page:%d  m_NumPages:%d"
                                : "***ERROR***: page out of bounds. page:%d  m_NumPages:%d\n",
           static_cast<int32_t>((a + size - 1) / m_PageSize), m_NumPages);
    return false;
  }
  // A page that is already loaded is written into directly, so several rows collect in the buffer
  // and cost a single store.
  if (page != m_CurrPage) {
    // Writes still in the page buffer go to their page before another page is loaded over them.
    if (m_PageDirty && m_CurrPage >= 0 && !WritePageToFlash(m_CurrPage)) return false;
    if (!ReadPageFromFlash(page)) return false;
  }
  uint8_t bytes[20];
  for (int32_t k = 0; k < columns; ++k) {
    uint32_t bits;
    memcpy(&bits, &values[k], 4);
    for (int i = 0; i < 4; ++i) bytes[4 * k + i] = static_cast<uint8_t>(bits >> (8 * i));
  }
  bool ok = true;
  if (at + size <= m_PageSize) {
    ok = WriteData(at, bytes, size);
    if (columns == 3) {
      uint8_t back[12];
      ReadData(at, back, 12);
      TB_LOG(2, kFn, "WriteData(page_offset:%d) m_CurrPage:%d\n", at, m_CurrPage);
    }
  } else {
    for (int32_t j = 0; j < size && ok; ++j, ++at) {
      if (at == m_PageSize) {
        // The filled page has to be stored before the next is loaded, because both use the same
        // buffer. Loading the next page first also preserves those of its bytes that this row does
        // not cover.
        ok = WritePageToFlash(m_CurrPage) && ReadPageFromFlash(++page);
        at = 0;
        if (!ok) break;
      }
      if (columns == 3) TB_LOG(2, kFn, "WriteData(page_offset:%d) m_CurrPage:%d\n", at, m_CurrPage);
      ok = WriteData(at, bytes + j, 1);
    }
  }
  return ok;
}

bool TapBalance::SetTableData(int32_t row, float mv, float tap1, float tap2, float tap3, float tap4) {
  TransferHold hold(m_TextProtocol);
  const float v[5] = {mv, tap1, tap2, tap3, tap4};
  return SetRow(row, 5, v);
}

bool TapBalance::SetTableData(int32_t row, float mv, float tap1, float tap2) {
  TransferHold hold(m_TextProtocol);
  const float v[3] = {mv, tap1, tap2};
  return SetRow(row, 3, v);
}

// ---- Downloads and the upload ------------------------------------------------------------------------

// The end of a download: a whole table gets its digest and look-up tables and counts as configured; a
// partial one is marked unusable, so no frame is corrected through it.
void TapBalance::FinishDownload(int32_t select, bool ok) {
  std::lock_guard<std::mutex> guard(m_TableLock);
  TapBalanceTable* t = m_TapBalanceData[select].get();
  if (!t) return;
  // Some rows already hold new values and others old ones, so the look-up tables no longer match
  // the record. Clearing the configured flag makes the row methods refuse the table until it is
  // configured again.
  if (!ok) {
    t->m_LutsValid = false;
    m_TableConfigured[select] = 0;
    return;
  }
  // Computed from the rows actually received rather than copied from the directory. CalculateLUT
  // relies on the lock taken above.
  ComputeTableDigest(t, t->m_Digest);
  m_TableConfigured[select] = 1;
  CalculateLUT(m_Gain, t, select);
}

// Reads every row of the selected table into its record: checked (plausibility, one re-read, progress
// report) for a start-up download, plain otherwise.
bool TapBalance::DownloadTable(int32_t select, bool checked) {
  static const char* const kFn = "TapBalance::LoadDataTableFromCamera";
  const int32_t rows = m_NumRows[select], columns = m_NumCols[select];
  for (int32_t i = 0; i < rows; ++i) {
    float v[5] = {};
    if (!GetRow(i, columns, v, true)) {
      TB_LOG(0, kFn, "***ERROR***: GetTableData(i:%d ) failed", i);
      FinishDownload(select, false);
      m_DataValid = 0;
      return false;
    }
    if (checked) {
      // Millivolts must lie in 0 to 5000 and gains in 0 to 2. The comparisons are written so that
      // a NaN, for which each of them is false, also counts as implausible and causes the re-read.
      bool plausible = v[0] >= 0.0f && v[0] <= 5000.0f;
      for (int32_t k = 1; k < columns; ++k) plausible = plausible && v[k] >= 0.0f && v[k] <= 2.0f;
      if (!plausible) {
        if (columns == 3)
          TB_LOG(0, kFn, "***ERROR***: BAD DATA - mV:%f  tap1_gain:%f  tap2_gain:%f\n", double(v[0]), double(v[1]),
                 double(v[2]));
        else
          TB_LOG(0, kFn, "***ERROR***: BAD DATA - mV:%f  tap1_gain:%f  tap2_gain:%f  tap3_gain:%f  tap4_gain:%f\n",
                 double(v[0]), double(v[1]), double(v[2]), double(v[3]), double(v[4]));
        TB_LOG(0, kFn, "             Re-reading the data\n");
        if (!GetRow(i, columns, v, true)) {
          TB_LOG(0, kFn, "***ERROR***: GetTableData(i:%d ) failed", i);
          FinishDownload(select, false);
          m_DataValid = 0;
          return false;
        }
      }
      // Called with row numbers 0 to rows - 1, so the last report is one short of rows. The
      // channel lock is held meanwhile, but not m_TableLock; a callback that waits for another
      // thread needing the channel would block both.
      if (m_PercentCompleteCallback) {
        if (columns == 5) TB_LOG(2, kFn, "Calling m_PercentCompleteCallback() ");
        m_PercentCompleteCallback(m_PercentCompleteContext, i, rows);
        if (columns == 5) TB_LOG(2, kFn, "Returned from m_PercentCompleteCallback() ");
      }
    }
  }
  FinishDownload(select, true);
  return true;
}

// Downloads one table in order: select, read the directory, check what it gave, read the rows.
// Failures after the selection clear m_DataValid.
bool TapBalance::LoadDataTableFromCamera(int32_t select, int32_t) {
  static const char* const kFn = "TapBalance::LoadDataTableFromCamera";
  TransferHold hold(m_TextProtocol);
  TB_LOG(2, kFn, " ENTER");
  if (!SelectTable(select)) return false;
  int32_t rows = 0, taps = 0;
  if (!GetTableConfig(&rows, &taps)) {
    TB_LOG(0, kFn, "***ERROR***: GetTableConfig()");
    m_DataValid = 0;
    return false;
  }
  // GetTableConfig answers true even for unusable dimensions, so they are tested here. The row
  // comparison catches an allocation that failed and left an older count in place, which would
  // otherwise drive the download.
  if (!m_DirectoryInBounds[select] || !m_TableConfigured[select] || m_NumRows[select] != rows) {
    TB_LOG(0, kFn,
           "***ERROR***: rows:%d (<= 0 || > 1000) || num_taps:%d (<= 0 || > 4) is out of bounds returning false",
           rows, taps);
    m_DataValid = 0;
    return false;
  }
  if (!SelectTable(select)) return false;
  return DownloadTable(select, true);
}

bool TapBalance::LoadDataFromCamera(int32_t) {
  static const char* const kFn = "TapBalance::LoadDataFromCamera";
  TransferHold hold(m_TextProtocol);
  TB_LOG(2, kFn, "TapBalance::LoadDataFromCamera()\n");
  int32_t rows = 0, taps = 0;
  // Both directory entries are checked before any row is read, so an unusable second table is
  // found before the long part begins. On the second pass table 0 is already configured and keeps
  // its record.
  for (int k = 0; k < 2; ++k) {
    if (!SelectTable(k)) {
      TB_LOG(0, kFn, k == 0 ? "SelectTable(TAP_BALANCE_SELECT_20MHZ) failed" : "SelectTable(TAP_BALANCE_SELECT_40MHZ) failed");
      return false;
    }
    if (!GetTableConfig(&rows, &taps)) return false;
    TB_LOG(2, kFn, k == 0 ? "TapBalance::LoadDataFromCamera() - 20MHz rows:%d  num_taps:%d\n"
                          : "TapBalance::LoadDataFromCamera() - 40MHz rows:%d  num_taps:%d\n",
           rows, taps);
    if (rows <= 0 || taps <= 0 || !m_DirectoryInBounds[k] || m_NumRows[k] != rows || !m_TableConfigured[k]) {
      TB_LOG(0, kFn, k == 0 ? "***ERROR***: 20 mhz - rows (%d) < 0  || num_taps (%d) < 0"
                            : "***ERROR***: 40 mhz - rows (%d) < 0  || num_taps (%d) < 0",
             rows, taps);
      return false;
    }
  }
  for (int k = 0; k < 2; ++k) {
    if (!SelectTable(k)) {
      TB_LOG(0, kFn, "***ERROR***: SelectTable(%d) failed", k);
      return false;
    }
    // The tables finish one after the other: if table 1 fails here, table 0 already holds the
    // camera's data.
    if (!DownloadTable(k, false)) return false;
  }
  return true;
}

// Uploads both records: layout first, then the directory, then the rows of each table. The
// directory goes out before the rows, so an upload that breaks off can leave a new directory above
// incomplete rows; a false result means the flash contents must not be relied on.
bool TapBalance::WriteDataToCamera() {
  static const char* const kFn = "TapBalance::WriteDataToCamera";
  TransferHold hold(m_TextProtocol);
  TB_LOG(2, kFn, "entry");
  // A copy of both records: the upload runs without the table lock, which frames need.
  TapBalanceTable copy[2];
  {
    // Digests are left out of the copies, since WriteTableConfigToCamera takes them from the
    // records themselves.
    std::lock_guard<std::mutex> guard(m_TableLock);
    if (!m_TapBalanceData[0] || !m_TapBalanceData[1]) return false;
    for (int k = 0; k < 2; ++k) {
      const TapBalanceTable& t = *m_TapBalanceData[k];
      copy[k].m_TapCount = t.m_TapCount;
      copy[k].m_RowCount = t.m_RowCount;
      copy[k].m_MilliVolts = t.m_MilliVolts;
      for (int i = 0; i < t.m_TapCount; ++i) copy[k].m_Gains[i] = t.m_Gains[i];
    }
  }
  // Each table's directory entry and rows follow its record's own dimensions.
  for (int k = 0; k < 2; ++k)
    if (!SelectTable(k) || !SetTableConfig(copy[k].m_RowCount, copy[k].m_TapCount)) return false;
  if (!WriteTableConfigToCamera()) return false;
  bool ok = true;
  for (int k = 0; k < 2 && ok; ++k) {
    if (!SelectTable(k)) return false;
    const TapBalanceTable& t = copy[k];
    for (int32_t r = 0; r < t.m_RowCount && ok; ++r) {
      if (t.m_TapCount == 2)
        ok = SetTableData(r, t.m_MilliVolts[r], t.m_Gains[0][r], t.m_Gains[1][r]);
      else if (t.m_TapCount == 4)
        ok = SetTableData(r, t.m_MilliVolts[r], t.m_Gains[0][r], t.m_Gains[1][r], t.m_Gains[2][r], t.m_Gains[3][r]);
      else
        return false;
    }
  }
  // SetRow stores a page only on leaving it, so the final page is still in the buffer. With two
  // tables of 100 rows and 2 taps and 512-byte pages, the data end at byte 2456: pages 0 to 3 have
  // been stored along the way and page 4 is stored here. This also runs after a failed row, but
  // the result is then false.
  const bool stored = WritePageToFlash(m_CurrPage);
  return ok && stored;
}

// Reads the rows back and logs the digest computed from them. True means that the rows could be
// read, not that the digest matches any other. The dimensions must already be known from an
// earlier configuration, as the directory is not read here.
bool TapBalance::ReadTableDigestFromCamera(int32_t select) {
  static const char* const kFn = "TapBalance::ReadTableDigestFromCamera";
  TransferHold hold(m_TextProtocol);
  if (select != 0 && select != 1) return false;
  const int32_t rows = m_NumRows[select], columns = m_NumCols[select];
  if (!TableInBounds(rows, columns, -1) || !SelectTable(select)) return false;
  TapBalanceTable scratch;
  scratch.m_TapCount = columns - 1;
  scratch.m_RowCount = rows;
  scratch.m_PixelValueCount = 4096;
  scratch.m_MilliVolts.resize(static_cast<size_t>(rows));
  for (int t = 0; t < scratch.m_TapCount; ++t) scratch.m_Gains[t].resize(static_cast<size_t>(rows));
  for (int32_t r = 0; r < rows; ++r) {
    float v[5];
    // Reading without storing leaves the host record, and so the correction of frames, untouched.
    if (!GetRow(r, columns, v, false)) return false;
    scratch.m_MilliVolts[r] = v[0];
    for (int t = 0; t < scratch.m_TapCount; ++t) scratch.m_Gains[t][r] = v[1 + t];
  }
  uint8_t digest[20];
  ComputeTableDigest(&scratch, digest);
  char text[41];
  DigestText(digest, text);
  TB_LOG(2, kFn, "hash - %s", text);
  return true;
}

// Does nothing, but keeps its place in the order of the virtual operations.
void TapBalance::FlashTest() {}

}  // namespace kov::plugin_sdk
