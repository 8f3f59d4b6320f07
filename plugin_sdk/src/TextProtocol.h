// TextProtocol: line-oriented text commands to an older camera ("name\r\n", "info\r\n", trigger set-up,
// the tap-balance "tb" commands) in TEXT_COMMAND datagrams, and their text replies, over the transport's
// data channel, which the sync table shares.
//
// Threads: any thread. Send and Recv each take the camera's channel lock; Exchange holds it across a
// command and its reply, and callers that run longer sequences hold it themselves
// (ChannelLock::Hold on channel()) so that no sync transfer or other text exchange comes between.
// Owns: nothing beyond its logger. Borrows the channel lock and the transport object, both of which
// outlive it.
#pragma once

#include <stdint.h>

#include <atomic>

#include "ChannelLock.h"
#include "kov/module_logger.h"
#include "kov/plugin_sdk/plugin.h"

namespace kov::plugin_sdk {

inline constexpr int32_t TEXT_RECV_TIMEOUT_MS = 500;  // per RecvData call
inline constexpr uint64_t TEXT_STAGE_MS = 5000;       // per receive stage

class TextProtocol final {
 public:
  TextProtocol(const char* group_id, ChannelLock& channel);
  TextProtocol(const TextProtocol&) = delete;
  TextProtocol& operator=(const TextProtocol&) = delete;

  // Sends one command exactly as given (the caller ends it with "\r\n"); false without a transport, for a
  // null text or one above 252 characters, and when the transport did not take the whole datagram.
  bool Send(const char* text);
  // Receives one reply. With a buffer, copies the reply (its last three characters zeroed) into it, never
  // more than capacity bytes; a reply that does not fit is cut to capacity - 1 characters and a zero.
  // A null buffer reads the reply and drops it. timeout_ms is not used: each stage waits at most 5 s.
  bool Recv(char* buffer, int32_t capacity, int32_t timeout_ms);
  // Send, then Recv, under one hold of the channel lock.
  bool Exchange(const char* text, char* buffer, int32_t capacity, int32_t timeout_ms);

  void SetCamera(ICameraInterface* camera) { m_Camera.store(camera); }
  ICameraInterface* GetCamera() const { return m_Camera.load(); }
  ChannelLock& channel() { return m_Channel; }

 private:
  enum class Stage { done, deadline, fault };
  Stage Receive(ICameraInterface* camera, uint8_t* into, int32_t wanted, int32_t* received);

  std::atomic<ICameraInterface*> m_Camera{nullptr};
  ChannelLock& m_Channel;
  ModuleLogger m_Logger;
};

}  // namespace kov::plugin_sdk
