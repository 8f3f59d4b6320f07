// The data input/output object of a sync table: the byte channel to one camera, owned by the caller.
//
// The sync table protocol module sends every command datagram with SendData and reads the reply and the
// exception datagram that follows it with RecvData. The caller keeps the object alive as long as the sync
// table object built on it. The two operations are the interface's only virtual functions, in this order;
// the object is never destroyed through this interface.
#pragma once

#include <stdint.h>

namespace kov {

class DataIO {
 public:
  // Sends count bytes; answers the number of bytes sent.
  virtual int32_t SendData(int32_t count, const uint8_t* bytes) = 0;
  // Receives at most wanted bytes into buffer, waiting up to timeout_ms; answers the number of bytes
  // received, 0 when nothing arrived within the time-out. A negative answer is a channel failure.
  virtual int32_t RecvData(int32_t wanted, uint8_t* buffer, int32_t timeout_ms) = 0;

 protected:
  ~DataIO() = default;
};

}  // namespace kov
