// A simulated older camera reached in process (the Camera Link channel) behind a TextProtocol, for the
// tap-balance transfer tests, with its command log and flash.
#pragma once

#include <string>
#include <vector>

#include "inert_transport.h"
#include "TextProtocol.h"
#include "kov/older_camera_sim.h"
#include "kov/plugin_sdk/plugin.h"
#include "tap_balance_support.h"

namespace tap_test {

namespace sdk = kov::plugin_sdk;

// The transport face of one simulated camera: only the data channel and the interface type are used.
class ChannelCamera final : public kov_sdk_test::InertTransport {
 public:
  ChannelCamera(int id, int type) : id_(id), type_(type) {}
  int32_t SendData(int32_t length, const void* data) override { return kov_older_channel_send(id_, data, length); }
  int32_t RecvData(int32_t length, void* buffer, int32_t timeout_ms) override {
    return kov_older_channel_recv(id_, buffer, length, static_cast<uint32_t>(timeout_ms < 0 ? 0 : timeout_ms));
  }
  int32_t GetInterfaceType() override { return type_; }

 private:
  int id_, type_;
};

// One plugged camera with its channel, text protocol and a TapBalance bound to it.
struct SimCamera {
  explicit SimCamera(const std::string& options, int type = sdk::CAMERA_INTERFACE_CAMERA_LINK,
                     const char* serial = "TB01")
      : id(plug(options, serial)), channel(id, type) {
    text.SetCamera(&channel);
    tap.SetTextProtocol(&text);
  }
  ~SimCamera() { kov_older_unplug(id); }
  static int plug(const std::string& options, const char* serial) {
    kov_older_config c{};
    c.transport = KOV_OLDER_GRABWELL;
    c.serial = serial;
    c.options = options.c_str();
    const int id = kov_older_plug(&c);
    EXPECT_GT(id, 0) << options;
    return id;
  }
  // The text commands received, in order.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    const int n = kov_older_log_count(id);
    for (int i = 0; i < n; ++i) {
      kov_older_log_entry e{};
      if (kov_older_log_get(id, i, &e) >= 0 && e.kind == KOV_OLDER_LOG_TEXT) out.push_back(e.text);
    }
    return out;
  }
  int count_prefix(const std::string& prefix) const {
    int n = 0;
    for (const auto& c : commands())
      if (c.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
  }
  std::vector<uint8_t> flash(uint32_t address, uint32_t length) const {
    std::vector<uint8_t> b(length);
    EXPECT_GE(kov_older_flash_read(id, address, b.data(), length), 0);
    return b;
  }
  int id;
  ChannelCamera channel;
  sdk::ChannelLock lock;
  sdk::TextProtocol text{"cam", lock};
  TapBalance tap{"cam"};
};

// The flash image of a directory and two tables, built from the layout's definition.
inline std::vector<uint8_t> flash_image(const Table& t0, const Table& t1) {
  std::vector<uint8_t> img(57, 0);
  img[0] = 2;
  const Table* t[2] = {&t0, &t1};
  uint32_t offset = 57;
  std::vector<uint8_t> rows;
  for (int k = 0; k < 2; ++k) {
    uint8_t* e = img.data() + 1 + 28 * k;
    const uint32_t cols = static_cast<uint32_t>(t[k]->taps + 1);
    e[0] = static_cast<uint8_t>(t[k]->rows());
    e[1] = static_cast<uint8_t>(t[k]->rows() >> 8);
    e[2] = static_cast<uint8_t>(cols);
    for (int i = 0; i < 4; ++i) e[4 + i] = static_cast<uint8_t>(offset >> (8 * i));
    const std::vector<uint8_t> d = digest_of(*t[k]);
    memcpy(e + 8, d.data(), 20);
    offset += static_cast<uint32_t>(t[k]->rows()) * cols * 4;
    for (int r = 0; r < t[k]->rows(); ++r) {
      auto put = [&](float f) {
        uint32_t v;
        memcpy(&v, &f, 4);
        for (int i = 0; i < 4; ++i) rows.push_back(static_cast<uint8_t>(v >> (8 * i)));
      };
      put(t[k]->mv[r]);
      for (int g = 0; g < t[k]->taps; ++g) put(t[k]->gains[g][r]);
    }
  }
  img.insert(img.end(), rows.begin(), rows.end());
  return img;
}

}  // namespace tap_test
