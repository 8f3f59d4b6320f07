// SHA-1 (FIPS 180-4), the digest the cameras keep for each tap-balance table.
//
// Threads/Owns: a Sha1 object belongs to one thread; Sha1Digest is a pure function of its input.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kov::plugin_sdk::detail {

class Sha1 {
 public:
  Sha1();
  void Update(const void* data, size_t length);
  void Final(uint8_t out[20]);  // the object is spent afterwards

 private:
  void Block(const uint8_t* block);
  uint32_t h_[5];
  uint8_t buffer_[64];
  size_t buffered_ = 0;
  uint64_t total_bytes_ = 0;
};

void Sha1Digest(const void* data, size_t length, uint8_t out[20]);

}  // namespace kov::plugin_sdk::detail
