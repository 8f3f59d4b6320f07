// A transport object for the protocol tests: the data channel of one simulated older camera (in process,
// as grabwell's), every other operation a placeholder. It records each datagram sent and which thread
// used the channel when, so tests can check the wire bytes and that exchanges never interleave.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "inert_transport.h"
#include "kov/older_camera_sim.h"
#include "kov/plugin_sdk/plugin.h"

namespace kov_sdk_test {

namespace sdk = kov::plugin_sdk;
using Bytes = std::vector<uint8_t>;

class SimChannel final : public kov_sdk_test::InertTransport {
 public:
  struct Use {
    std::thread::id thread;
    bool send;
  };

  explicit SimChannel(int camera) : camera_(camera) {}

  int camera() const { return camera_; }
  std::vector<Bytes> sent() {
    std::lock_guard<std::mutex> g(lock_);
    return sent_;
  }
  std::vector<Use> uses() {
    std::lock_guard<std::mutex> g(lock_);
    return uses_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(lock_);
    sent_.clear();
    uses_.clear();
  }
  // What GetInterfaceType answers (Camera Link unless a test says otherwise).
  int32_t type = sdk::CAMERA_INTERFACE_CAMERA_LINK;
  // Called on the calling thread after each SendData and before each RecvData reaches the camera.
  std::function<void()> after_send, before_recv;

  int32_t SendData(int32_t length, const void* data) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      const uint8_t* p = static_cast<const uint8_t*>(data);
      sent_.emplace_back(p, p + (length > 0 ? length : 0));
      uses_.push_back({std::this_thread::get_id(), true});
    }
    const int32_t taken = kov_older_channel_send(camera_, data, length);
    if (after_send) after_send();
    return taken;
  }
  int32_t RecvData(int32_t length, void* buffer, int32_t timeout_ms) override {
    if (before_recv) before_recv();
    {
      std::lock_guard<std::mutex> g(lock_);
      uses_.push_back({std::this_thread::get_id(), false});
    }
    return kov_older_channel_recv(camera_, buffer, length, static_cast<uint32_t>(timeout_ms < 0 ? 0 : timeout_ms));
  }

  int32_t GetInterfaceType() override { return type; }
  bool GetLedEnable(uint8_t* enabled) override {
    if (enabled) *enabled = 0;
    return true;
  }
  void SetCamera(sdk::KovCameraInternal* camera) override { owner_ = camera; }
  sdk::KovCameraInternal* GetCamera() override { return owner_; }

 private:
  const int camera_;
  std::mutex lock_;
  std::vector<Bytes> sent_;
  std::vector<Use> uses_;
  sdk::KovCameraInternal* owner_ = nullptr;
};

// Plugs a grabwell camera with the given options; its id.
inline int plug_older(const char* serial, const char* options = nullptr) {
  kov_older_config c{};
  c.transport = KOV_OLDER_GRABWELL;
  c.serial = serial;
  c.options = options;
  return kov_older_plug(&c);
}

// The camera's command log.
inline std::vector<kov_older_log_entry> older_log(int camera) {
  std::vector<kov_older_log_entry> out(static_cast<size_t>(kov_older_log_count(camera)));
  for (size_t i = 0; i < out.size(); ++i) kov_older_log_get(camera, static_cast<int>(i), &out[i]);
  return out;
}
inline int older_log_count(int camera, int kind) {
  int n = 0;
  for (const kov_older_log_entry& e : older_log(camera)) n += e.kind == kind;
  return n;
}

// Bytes still waiting on the camera's reply stream (taken off it).
inline Bytes drain(int camera) {
  Bytes out;
  uint8_t b[512];
  int32_t n;
  while ((n = kov_older_channel_recv(camera, b, sizeof b, 0)) > 0) out.insert(out.end(), b, b + n);
  return out;
}

}  // namespace kov_sdk_test
