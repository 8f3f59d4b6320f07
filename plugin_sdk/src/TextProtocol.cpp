// TextProtocol: the TEXT_COMMAND datagram out, the text reply in.
//
// The time-out lines print the caller's buffer only within its capacity, and print nothing of a null
// buffer, since the reply has not been copied into it at that point.
#include "TextProtocol.h"

#include <string.h>

#include "kov/plugin_sdk/wire.h"
#include "kov/platform.h"

namespace kov::plugin_sdk {
namespace {

constexpr const char* kFile = "TextProtocol";

// The caller's buffer as a text for log lines: at most capacity characters, empty for a null buffer.
int shown_length(const char* buffer, int32_t capacity) {
  return buffer && capacity > 0 ? static_cast<int>(strnlen(buffer, static_cast<size_t>(capacity))) : 0;
}

}  // namespace

// Expands inside member functions only, since it needs m_Logger; __LINE__ then gives the line of
// the call.
#define TP_LOG(level, function, ...) m_Logger.log(level, kFile, __LINE__, function, __VA_ARGS__)

// A null group id is logged as an empty one. Until SetCamera stores a transport, m_Camera is null
// and both Send and Recv return false.
TextProtocol::TextProtocol(const char* group_id, ChannelLock& channel)
    : m_Channel(channel), m_Logger("TextProtocol", group_id ? group_id : "") {}

bool TextProtocol::Send(const char* text) {
  static constexpr const char* fn = "TextProtocol::Send";
  TP_LOG(log_trace, fn, "ENTRY");
  // Loaded once, so the null test and SendData use the same object even if SetCamera runs on
  // another thread meanwhile.
  ICameraInterface* camera = m_Camera.load();
  if (!camera) {
    TP_LOG(log_trace, fn, "m_Camera is 0");
    return false;
  }
  if (!text) {
    TP_LOG(log_error, fn, "***ERROR***: TextProtocol::Send() - no text");
    return false;
  }
  const size_t n = strlen(text);
  // This bound keeps the memcpy inside datagram and lets the length fit the single byte
  // datagram[2].
  if (n > TEXT_COMMAND_MAX_CHARS) {
    TP_LOG(log_error, fn, "***ERROR***: TextProtocol::Send() - text of %zu characters above %u", n,
           TEXT_COMMAND_MAX_CHARS);
    return false;
  }
  TP_LOG(log_trace, fn, "Sending \"%s\"", text);
  uint8_t datagram[DATAGRAM_HEADER_BYTES + TEXT_COMMAND_MAX_CHARS];
  datagram[0] = DATAGRAM_TEXT_COMMAND;
  // The length stands high byte first, as Recv decodes it. The high byte is always 0 here:
  // "name\r\n" gives 0, 6.
  datagram[1] = 0;
  datagram[2] = static_cast<uint8_t>(n);
  memcpy(datagram + DATAGRAM_HEADER_BYTES, text, n);
  const int32_t length = static_cast<int32_t>(n + DATAGRAM_HEADER_BYTES);
  int32_t sent;
  {
    // Exchange already holds the lock when it calls Send, so ChannelLock must admit a second Hold
    // on the same thread.
    ChannelLock::Hold hold(m_Channel);
    sent = camera->SendData(length, datagram);
  }
  TP_LOG(log_trace, fn, "datagram:%4d len:%d ", datagram[0], length);
  // A short or negative answer fails the whole command; the rest of the datagram is not sent
  // again.
  if (sent != length) {
    TP_LOG(log_error, fn, "***ERROR***: TextProtocol::Send() - m_Camera->SendData(len:%d) sent %d", length, sent);
    return false;
  }
  return true;
}

// Gathers exactly wanted bytes over as many RecvData calls as it takes; the caller holds the
// channel lock. *received also tells the progress after a failure, for the caller's log line. With
// wanted 0 it is done without touching the transport.
TextProtocol::Stage TextProtocol::Receive(ICameraInterface* camera, uint8_t* into, int32_t wanted,
                                          int32_t* received) {
  static constexpr const char* fn = "TextProtocol::Recv";
  const uint64_t start = kp_steady_ms();
  *received = 0;
  while (*received < wanted) {
    const int32_t missing = wanted - *received;
    const int32_t got = camera->RecvData(missing, into + *received, TEXT_RECV_TIMEOUT_MS);
    // An answer above the request would carry *received past the end of into, so it ends the stage
    // at once. It is logged here, which is why Recv logs only the deadline.
    if (got > missing) {
      TP_LOG(log_error, fn, "***ERROR***: m_Camera->RecvData(bytes_to_recv:%d) answered %d", missing, got);
      return Stage::fault;
    }
    if (got > 0) *received += got;  // a negative answer counts as nothing received
    // Tested before the clock, so a stage whose last bytes arrive late still succeeds.
    if (*received == wanted) break;
    // The clock is read only between calls: at 4900 ms another RecvData still starts, with its own
    // 500 ms.
    if (kp_steady_ms() - start > TEXT_STAGE_MS) return Stage::deadline;
  }
  return Stage::done;
}

bool TextProtocol::Recv(char* buffer, int32_t capacity, int32_t) {
  static constexpr const char* fn = "TextProtocol::Recv";
  ICameraInterface* camera = m_Camera.load();
  if (!camera) return false;
  // Held over both stages, so no other user of the channel takes the text that belongs to this
  // header.
  ChannelLock::Hold hold(m_Channel);

  // Stage 1: the header.
  uint8_t header[DATAGRAM_HEADER_BYTES];
  int32_t received = 0;
  Stage stage = Receive(camera, header, DATAGRAM_HEADER_BYTES, &received);
  if (stage != Stage::done) {
    if (stage == Stage::deadline)
      TP_LOG(log_error, fn,
             "\n***ERROR***: TextProtocol::Recv() - stage 1, timeout (timeout_ms:%d) bytes_to_recv:%d rx_index:%d "
             "str:\"%.*s\"\n",
             static_cast<int>(TEXT_STAGE_MS), static_cast<int>(DATAGRAM_HEADER_BYTES) - received, received,
             shown_length(buffer, capacity), buffer ? buffer : "");
    return false;
  }
  // High byte first: bytes 1 and 4 give 260.
  const int32_t length = header[1] << 8 | header[2];
  TP_LOG(log_trace, fn, "datagram_id:%d   len:%d", header[0], length);
  if (length > static_cast<int32_t>(TEXT_REPLY_MAX_CHARS)) {
    TP_LOG(log_error, fn, "***ERROR***: TextProtocol::Recv() - bad length value %d\n", length);
    return false;
  }

  // Stage 2: the text.
  char text[TEXT_REPLY_MAX_CHARS];
  // Receive sets received back to 0, so the log line below adds the header bytes to count from the
  // start of the datagram.
  stage = Receive(camera, reinterpret_cast<uint8_t*>(text), length, &received);
  if (stage != Stage::done) {
    if (stage == Stage::deadline)
      TP_LOG(log_error, fn,
             "***ERROR***: stage 2, timeout (timeout_ms:%d) bytes_to_recv:%d rx_index:%d str:\"%.*s\"",
             static_cast<int>(TEXT_STAGE_MS), length - received, received + static_cast<int>(DATAGRAM_HEADER_BYTES),
             shown_length(buffer, capacity), buffer ? buffer : "");
    return false;
  }

  // The camera ends every reply with three filler characters: they are cut off.
  memset(text + (length > 3 ? length - 3 : 0), 0, static_cast<size_t>(length < 3 ? length : 3));
  // A 10-character reply now holds 7 characters and three zeros. An empty reply leaves the buffer
  // as it was and still returns true.
  if (buffer && capacity > 0 && length > 0) {
    // Strictly less: the zeroed filler ends the copied text. At length 10 and capacity 10, the
    // other branch copies 9 bytes and sets buffer[9] to zero.
    if (length < capacity) {
      memcpy(buffer, text, static_cast<size_t>(length));
    } else {
      memcpy(buffer, text, static_cast<size_t>(capacity - 1));
      buffer[capacity - 1] = '\0';
    }
  }
  TP_LOG(log_trace, fn, "EXIT");
  return true;
}

bool TextProtocol::Exchange(const char* text, char* buffer, int32_t capacity, int32_t timeout_ms) {
  ChannelLock::Hold hold(m_Channel);
  // When Send fails, Recv is skipped, so nobody waits for a reply to a command that did not go
  // out.
  return Send(text) && Recv(buffer, capacity, timeout_ms);
}

}  // namespace kov::plugin_sdk
