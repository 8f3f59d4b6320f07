// SyncTable: the host's mirror of one older camera's sync table (89 numbered parameters), read and written
// with command datagrams over the transport's data channel (ICameraInterface::SendData / RecvData).
//
// Every entry keeps its last value, the last requested (target) value, its attributes and flags; some
// flags make reads and writes answer from memory. A transfer is one command datagram, the reply datagram
// and the exception datagram that follows every reply.
//
// Threads: any thread may call it (the application's parameter calls, the transport plug-in's connection
// set-up and start). Each transfer, Get's retries and pauses included, runs under the camera's channel
// lock, which the text protocol takes for its exchanges too. The answers from memory take no channel lock;
// entry words are atomic, attribute records are guarded by a small lock of their own.
// Owns: its entries and attribute overloads. Borrows the channel lock and the transport object, both of
// which outlive it (the camera object owns the lock and unbinds the transport before it goes).
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "ChannelLock.h"
#include "kov/module_logger.h"
#include "kov/plugin_sdk/plugin.h"
#include "kov/plugin_sdk/wire.h"

namespace kov::plugin_sdk {

// Flags of an entry (GetFlags / SetFlags).
enum : uint32_t {
  SYNC_TABLE_FLAG_ATTRIBUTES_UNREAD = 0x2,    // GetAttribute asks the camera; a good read clears it
  SYNC_TABLE_FLAG_USE_TARGET_VALUE = 0x8,     // reads answer the target value
  SYNC_TABLE_FLAG_CACHE_WHILE_RUNNING = 0x10, // reads answer the stored value while the camera runs
  SYNC_TABLE_FLAG_HOST_VALUE = 0x20,          // writes only store; reads answer the target value
  SYNC_TABLE_FLAG_LOCKED = 0x10000000         // reads answer the stored value; writes send nothing
};

inline constexpr int32_t SYNC_TABLE_RECV_TIMEOUT_MS = 500;  // per RecvData call
inline constexpr uint64_t SYNC_TABLE_PHASE_MS = 5000;       // per receive phase
inline constexpr int SYNC_TABLE_GET_RECEIVES = 4;           // a read is received at most this often
inline constexpr uint32_t SYNC_TABLE_RETRY_PAUSE_MS = 100;

class SyncTable final {
 public:
  SyncTable(const char* group_id, ChannelLock& channel);
  ~SyncTable();
  SyncTable(const SyncTable&) = delete;
  SyncTable& operator=(const SyncTable&) = delete;

  // out: a 32-bit value, or for a text parameter a buffer of at least 32 bytes (the reply's bytes, at most
  // 32, without a terminating zero).
  virtual bool Get(int32_t index, void* out);
  virtual bool Set(int32_t index, const void* bytes, int32_t count);
  virtual bool Set(int32_t index, int32_t value);
  virtual bool DefaultTrue(int32_t, int32_t);
  virtual bool GetTargetValue(int32_t index, int32_t* out);
  virtual bool GetAttribute(int32_t index, SyncTableAttribute* out);
  virtual int32_t DefaultZero(int32_t);
  virtual bool OverloadAttr(int32_t index, const SyncTableAttribute* attribute);
  virtual uint32_t GetFlags(int32_t index);
  virtual bool SetFlags(int32_t index, uint32_t flags);

  // The transport object whose data channel carries the datagrams (null: every transfer fails).
  void SetCamera(ICameraInterface* camera) { m_Camera.store(camera); }
  ICameraInterface* GetCamera() const { return m_Camera.load(); }
  ChannelLock& channel() { return m_Channel; }

  // The name of a command byte for log lines ("UNKNOWN SYNC TABLE CMD:%d" for others), formed per call.
  struct CommandText {
    char text[40];
  };
  static CommandText CommandName(int32_t command);

  bool running() const { return m_Running.load(); }
  int32_t last_exception() const { return m_LastException; }

 private:
  struct Entry {
    SyncTableAttribute attribute;         // guarded by m_AttributeLock
    SyncTableAttribute* overload;         // guarded by m_AttributeLock
    std::atomic<uint32_t> flags;
    std::atomic<int32_t> target;
    std::atomic<int32_t> value;
  };
  enum class Phase { done, deadline, fault };

  static bool valid(int32_t index) { return index >= 0 && index < SYNC_TABLE_SELECT_MAX; }
  bool CommandSend(int32_t command, int32_t index, int32_t value);
  bool CommandSend(int32_t index, const void* bytes, int32_t count);
  // value: the reply must carry a 32-bit value. bytes: up to capacity data bytes are copied, *copied
  // tells how many. Either may be null.
  bool CommandRecv(int32_t* value, uint8_t* bytes, uint32_t capacity, uint32_t* copied);
  Phase Receive(ICameraInterface* camera, uint8_t* into, int32_t wanted);

  std::atomic<ICameraInterface*> m_Camera{nullptr};
  ChannelLock& m_Channel;
  std::mutex m_AttributeLock;
  Entry m_Entries[SYNC_TABLE_SELECT_MAX];
  std::atomic<bool> m_Running{false};
  std::atomic<int32_t> m_LastException{0};  // written under the channel lock
  ModuleLogger m_Logger;
};

}  // namespace kov::plugin_sdk
