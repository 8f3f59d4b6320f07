// ChannelLock: the one re-entrant lock per camera that serialises whole exchanges on its transport's data
// channel. The sync table and text datagrams share one byte stream in each direction, so a command and its
// reply (a sync transfer with its exception datagram and retries; a text command and its reply; a "tb"
// sequence; a name change) must not be split by another thread's exchange.
//
// Threads: any thread; the owner of the lock may take it again (each take needs its release). Owns:
// nothing; the camera object owns the lock and outlives the protocol objects it hands it to.
#pragma once

#include <mutex>

namespace kov::plugin_sdk {

class ChannelLock {
 public:
  ChannelLock() = default;
  ChannelLock(const ChannelLock&) = delete;
  ChannelLock& operator=(const ChannelLock&) = delete;

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }

  // Holds the lock for one scope: `ChannelLock::Hold hold(channel);` around a whole exchange.
  using Hold = std::lock_guard<ChannelLock>;

 private:
  std::recursive_mutex mutex_;
};

}  // namespace kov::plugin_sdk
