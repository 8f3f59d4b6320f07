// A datagram codec of the tests' own, written from the wire description (not the model's code), and a
// camera fixture speaking it over the simulator's in-process channel.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "kov/older_camera_sim.h"
#include "kov/platform.h"

namespace older_test {

using Bytes = std::vector<uint8_t>;

inline void le32(Bytes* b, int32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
}
inline int32_t le32(const uint8_t* p) {
  return static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Host to camera.
inline Bytes get(int32_t index, uint8_t command = 77) {
  Bytes b = {0, 0, 7, command, 0, 4};
  le32(&b, index);
  return b;
}
inline Bytes set(int32_t index, int32_t value) {
  Bytes b = {0, 0, 11, 78, 0, 8};
  le32(&b, index);
  le32(&b, value);
  return b;
}
inline Bytes set_bytes(int32_t index, const Bytes& data) {
  const size_t n = data.size();
  Bytes b = {0, static_cast<uint8_t>((n + 7) >> 8), static_cast<uint8_t>(n + 7), 78, 0, static_cast<uint8_t>(n + 4)};
  le32(&b, index);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
inline Bytes text(const std::string& t) {
  Bytes b = {9, 0, static_cast<uint8_t>(t.size())};
  b.insert(b.end(), t.begin(), t.end());
  return b;
}

// Camera to host: one sync table answer (reply and exception datagram).
struct SyncReply {
  bool complete = false;
  uint8_t kind = 0, command = 0, exception_kind = 0, code = 0;
  uint16_t length = 0, data_length = 0, exception_length = 0;
  Bytes data;
  int32_t value() const { return data.size() >= 4 ? le32(data.data()) : 0; }
};
struct TextReply {
  bool complete = false;
  uint8_t kind = 0;
  uint16_t length = 0;
  std::string body;  // as received, filler included
};

class Channel {
 public:
  explicit Channel(int camera) : camera_(camera) {}
  int camera() const { return camera_; }
  int32_t send(const Bytes& b) { return kov_older_channel_send(camera_, b.data(), static_cast<int32_t>(b.size())); }
  // Reads exactly n bytes in 500 ms receives under a 5,000 ms bound of the platform clock.
  bool read(uint8_t* out, size_t n) {
    const uint64_t start = kp_steady_ms();
    size_t got = 0;
    while (got < n) {
      const int32_t r = kov_older_channel_recv(camera_, out + got, static_cast<int32_t>(n - got), 500);
      if (r > 0) got += static_cast<size_t>(r);
      if (got < n && kp_steady_ms() - start > 5000) return false;
    }
    return true;
  }
  SyncReply sync(const Bytes& command) {
    send(command);
    return sync_reply();
  }
  SyncReply sync_reply() {
    SyncReply r;
    uint8_t h[3];
    if (!read(h, 3)) return r;
    r.kind = h[0];
    r.length = be16(h + 1);
    Bytes body(r.length);
    if (!read(body.data(), body.size()) || r.length < 3) return r;
    r.command = body[0];
    r.data_length = be16(&body[1]);
    r.data.assign(body.begin() + 3, body.end());
    if (!read(h, 3)) return r;
    r.exception_kind = h[0];
    r.exception_length = be16(h + 1);
    Bytes ex(r.exception_length);
    if (!read(ex.data(), ex.size())) return r;
    r.code = r.exception_length >= 3 ? ex[2] : 0;  // offset 5 of the datagram
    r.complete = true;
    return r;
  }
  TextReply text_command(const std::string& t) {
    send(text(t));
    return text_reply();
  }
  TextReply text_reply() {
    TextReply r;
    uint8_t h[3];
    if (!read(h, 3)) return r;
    r.kind = h[0];
    r.length = be16(h + 1);
    std::string body(r.length, '\0');
    if (!read(reinterpret_cast<uint8_t*>(body.data()), body.size())) return r;
    r.body = body;
    r.complete = true;
    return r;
  }
  // The reply text as the host's text receiver leaves it: the last three characters removed.
  std::string text_of(const std::string& t) {
    TextReply r = text_command(t);
    return r.body.size() >= 3 ? r.body.substr(0, r.body.size() - 3) : "";
  }
  // Nothing left on the reply stream.
  bool drained() {
    uint8_t b;
    return kov_older_channel_recv(camera_, &b, 1, 0) == 0;
  }

 private:
  int camera_;
};

// Plugs one in-process camera for a test and forgets every camera afterwards.
inline int plug(int transport, const char* serial, const char* options) {
  kov_older_config c{};
  c.transport = transport;
  c.serial = serial;
  c.options = options;
  const int id = kov_older_plug(&c);
  EXPECT_GT(id, 0) << serial << " " << (options ? options : "");
  return id;
}

inline std::vector<kov_older_log_entry> log_of(int camera) {
  std::vector<kov_older_log_entry> out;
  for (int i = 0; i < kov_older_log_count(camera); ++i) {
    kov_older_log_entry e{};
    kov_older_log_get(camera, i, &e);
    out.push_back(e);
  }
  return out;
}

}  // namespace older_test
