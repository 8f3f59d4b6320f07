// A transport object of the test's own for camera-object tests: chosen result codes, counted calls, and a
// byte channel whose replies the test queues (each RecvData hands out what is queued, up to its length;
// with nothing queued it waits its time-out on the platform clock and answers 0).
#pragma once

#include <string.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "inert_transport.h"
#include "kov/platform.h"
#include "kov/plugin_sdk/plugin.h"

namespace sdk_test {

namespace sdk = kov::plugin_sdk;

class FakeTransport final : public kov_sdk_test::InertTransport {
 public:
  // Codes the operations answer.
  int32_t connect_code = 0, disconnect_code = 0, stop_code = 0, start_code = 0;
  // Calls seen.
  int connects = 0, disconnects = 0, stops = 0, set_common = 0;
  sdk::IKovCameraCommon* common = nullptr;
  sdk::kov_event_handler_fn event_handler = nullptr;
  sdk::kov_image_handler_fn image_handler = nullptr;
  void* event_context = nullptr;
  void* image_context = nullptr;
  int32_t events_mask = 0;
  sdk::KovCameraInternal* camera = nullptr;

  // Bytes the camera "answers": appended to the receive stream.
  void queue(const std::string& bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    rx_.insert(rx_.end(), bytes.begin(), bytes.end());
  }
  // A text reply datagram: id, big-endian length, the text.
  void queue_text_reply(const std::string& text) {
    const size_t n = text.size();
    queue(std::string{'\x0a', static_cast<char>(n >> 8), static_cast<char>(n & 0xff)} + text);
  }
  // Everything sent so far, as one byte string.
  std::string sent() {
    std::lock_guard<std::mutex> guard(lock_);
    return tx_;
  }

  void SetCameraCommon(sdk::IKovCameraCommon* c) override {
    common = c;
    ++set_common;
  }
  int32_t Connect() override {
    ++connects;
    return connect_code;
  }
  int32_t Disconnect() override {
    ++disconnects;
    return disconnect_code;
  }
  int32_t SendData(int32_t length, const void* data) override {
    if (length <= 0 || !data) return 0;
    std::lock_guard<std::mutex> guard(lock_);
    tx_.append(static_cast<const char*>(data), static_cast<size_t>(length));
    return length;
  }
  int32_t RecvData(int32_t length, void* buffer, int32_t timeout_ms) override {
    std::unique_lock<std::mutex> guard(lock_);
    if (rx_.empty()) {
      guard.unlock();
      kp_sleep_ms(static_cast<uint32_t>(timeout_ms > 0 ? timeout_ms : 0));
      return 0;
    }
    if (length <= 0 || !buffer) return 0;
    const size_t n = std::min(rx_.size(), static_cast<size_t>(length));
    for (size_t i = 0; i < n; ++i) static_cast<char*>(buffer)[i] = rx_[i];
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(n));
    return static_cast<int32_t>(n);
  }
  int32_t Start() override { return start_code; }
  int32_t Stop() override {
    ++stops;
    return stop_code;
  }
  int32_t GetInterfaceType() override { return sdk::CAMERA_INTERFACE_GIGE; }
  bool SetImageCallback(sdk::kov_image_handler_fn handler, void* context) override {
    image_handler = handler;
    image_context = context;
    return true;
  }
  bool SetEventCallback(sdk::kov_event_handler_fn handler, void* context) override {
    event_handler = handler;
    event_context = context;
    return true;
  }
  bool EnableEvents(int32_t mask) override {
    events_mask = mask;
    return true;
  }
  // The plug-in's side: an event or an image callback through the handlers registered.
  void raise(uint32_t type, int32_t value = 0, std::vector<int16_t> words = {}) {
    sdk::CameraEvent e{};
    e.m_Type = type;
    e.m_Value = value;
    for (size_t i = 0; i < words.size() && i < 8; ++i) e.m_Words[i] = words[i];
    if (event_handler) event_handler(&e, event_context);
  }
  void image(int32_t kind) {
    if (image_handler) image_handler(kind, image_context);
  }
  void SetCamera(sdk::KovCameraInternal* c) override { camera = c; }
  sdk::KovCameraInternal* GetCamera() override { return camera; }

 private:
  std::mutex lock_;
  std::deque<char> rx_;
  std::string tx_;
};

}  // namespace sdk_test
