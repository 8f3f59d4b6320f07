// A scripted data input/output object for sync table tests: a camera's table with attributes and values
// behind the datagram protocol, and scripts for the next replies (exceptions, silence, chunks, raw bytes).
//
// Silence costs test-clock time: a RecvData that finds nothing to deliver advances the platform's test
// clock by its time-out, so the 5-second receive phases run in microseconds of real time.
#pragma once

#include <stdint.h>
#include <string.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "SyncTable.h"
#include "kov/data_io.h"
#include "kov/platform.h"

namespace sync_test {

using Bytes = std::vector<uint8_t>;

// Reply datagram: kind 1, count = 3 + data, byte 3 the command, bytes 4-5 the data length, the data.
inline Bytes reply(int command, const Bytes& data) {
  const int count = 3 + static_cast<int>(data.size());
  Bytes out = {1, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count), static_cast<uint8_t>(command),
               static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}
// Exception datagram: none (code 0) or one carrying the code in byte 5.
inline Bytes exception(int code) {
  if (code == 0) return {2, 0, 0};
  return {2, 0, 3, 0, 0, static_cast<uint8_t>(code)};
}
inline Bytes word(int32_t v) {
  Bytes b(4);
  memcpy(b.data(), &v, 4);
  return b;
}
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ScriptedCamera : public kov::DataIO {
 public:
  struct Parameter {
    kov::SyncTableAttribute attribute{};
    int32_t value = 0;
    Bytes text;         // value of a text parameter (32 bytes on the wire)
    int exception = 0;  // exception code sent after every reply for this index
  };
  // How the next command is answered.
  struct Plan {
    enum Kind { kNormal, kSilent, kRaw } kind = kNormal;
    int exception = 0;      // kNormal: exception code after the reply (the parameter's own when 0)
    Bytes raw;              // kRaw: exactly these bytes arrive
    int silent_calls = 0;   // RecvData calls that find nothing once stall_at bytes have arrived
    size_t stall_at = 0;    // byte offset in the answer where the stall happens
  };

  ScriptedCamera() {
    for (int i = 0; i < kov::kSyncTableSlots; ++i) {
      Parameter& p = params[i];
      snprintf(p.attribute.name, sizeof p.attribute.name, "p%d", i);
      p.attribute.data_type = kov::sync_table_is_text(i) ? 7 : 1;
      p.attribute.minimum = i;
      p.attribute.maximum = 1000 + i;
      p.attribute.default_value = 10 + i;
      p.value = 100 + i;
      std::string t = "text" + std::to_string(i);
      p.text.assign(t.begin(), t.end());
    }
  }

  int32_t SendData(int32_t count, const uint8_t* bytes) override {
    sent.emplace_back(bytes, bytes + count);
    Plan plan;
    if (!plans.empty()) {
      plan = plans.front();
      plans.pop_front();
    }
    silent_before = plan.silent_calls;
    stall_at = plan.stall_at;
    delivered = 0;
    if (plan.kind == Plan::kRaw) {
      rx.insert(rx.end(), plan.raw.begin(), plan.raw.end());
    } else if (plan.kind == Plan::kNormal) {
      answer(sent.back(), plan.exception);
    }
    return count - send_shortfall;
  }

  int32_t RecvData(int32_t wanted, uint8_t* buffer, int32_t timeout_ms) override {
    ++recv_calls;
    if (!forced_recv.empty()) {
      const int32_t forced = forced_recv.front();
      forced_recv.pop_front();
      const int32_t n = forced < 0 ? 0 : (forced < wanted ? forced : wanted);
      for (int32_t i = 0; i < n && !rx.empty(); ++i) {
        buffer[i] = rx.front();
        rx.pop_front();
      }
      return forced;
    }
    const bool stalled = silent_before > 0 && delivered == stall_at;
    if (stalled || rx.empty()) {
      if (stalled) --silent_before;
      kp_test_clock_advance_ms(static_cast<uint64_t>(timeout_ms));
      return 0;
    }
    size_t n = static_cast<size_t>(wanted);
    if (n > rx.size()) n = rx.size();
    if (chunk > 0 && n > static_cast<size_t>(chunk)) n = static_cast<size_t>(chunk);
    if (silent_before > 0 && delivered < stall_at && n > stall_at - delivered) n = stall_at - delivered;
    delivered += n;
    for (size_t i = 0; i < n; ++i) {
      buffer[i] = rx.front();
      rx.pop_front();
    }
    return static_cast<int32_t>(n);
  }

  // Values that successive GETs of an index answer, before the parameter's own value.
  std::map<int, std::deque<int32_t>> get_sequence;
  Parameter params[kov::kSyncTableSlots];
  std::deque<Plan> plans;
  std::deque<int32_t> forced_recv;  // RecvData answers that override the channel (negative, over-large)
  int chunk = 0;                    // at most this many bytes per RecvData (0: no limit)
  int send_shortfall = 0;           // SendData reports this many bytes fewer than asked
  std::vector<Bytes> sent;
  int recv_calls = 0;

  size_t sent_count(int command) const {
    size_t n = 0;
    for (const Bytes& d : sent)
      if (d.size() > 3 && d[3] == command) ++n;
    return n;
  }

 private:
  void answer(const Bytes& command, int exception_code) {
    if (command.size() < 10) return;
    const int cmd = command[3];
    int32_t index;
    memcpy(&index, command.data() + 6, 4);
    if (index < 0 || index >= kov::kSyncTableSlots) {
      push(reply(cmd, {}) + exception(kov::SYNC_TABLE_EXCEPTION_BAD_INDEX));
      return;
    }
    Parameter& p = params[index];
    const int code = exception_code ? exception_code : p.exception;
    Bytes data;
    if (cmd == kov::SYNC_TABLE_CMD_GET) {
      if (kov::sync_table_is_text(index)) {
        data = p.text;
        data.resize(32, 0);
      } else {
        auto it = get_sequence.find(index);
        if (it != get_sequence.end() && !it->second.empty()) {
          data = word(it->second.front());
          it->second.pop_front();
        } else {
          data = word(p.value);
        }
      }
    } else if (cmd == kov::SYNC_TABLE_CMD_SET) {
      Bytes payload(command.begin() + 10, command.end());
      if (command.size() == 14 && !kov::sync_table_is_text(index)) {
        memcpy(&p.value, payload.data(), 4);
        data = payload;
      } else {
        p.text = payload;
        payload.resize(4, 0);
        data = payload;
      }
    } else if (cmd == kov::SYNC_TABLE_CMD_GET_ATTRIBUTES) {
      data.resize(sizeof p.attribute);
      memcpy(data.data(), &p.attribute, sizeof p.attribute);
    }
    push(reply(cmd, data) + exception(code));
  }
  void push(const Bytes& b) { rx.insert(rx.end(), b.begin(), b.end()); }

  std::deque<uint8_t> rx;
  int silent_before = 0;
  size_t stall_at = 0;
  size_t delivered = 0;
};

// Collects the finished texts of a sync table's log entries.
struct LogCapture {
  struct Entry {
    int level;
    std::string function;
    std::string text;
  };
  std::vector<Entry> entries;
  kov::SyncTableLog sink() {
    kov::SyncTableLog log;
    log.write = [](void* context, int level, const char*, int, const char* function, const char* text) {
      static_cast<LogCapture*>(context)->entries.push_back({level, function, text});
    };
    log.context = this;
    return log;
  }
  bool has(const std::string& text, int level = -1) const {
    for (const Entry& e : entries)
      if (e.text == text && (level < 0 || e.level == level)) return true;
    return false;
  }
};

}  // namespace sync_test
