// SHA-1 over a byte stream: 64-byte blocks, 80 rounds, big-endian words and length (FIPS 180-4, 6.1).
#include "Sha1.h"

#include <string.h>

namespace kov::plugin_sdk::detail {

namespace {

// Message bytes enter through Update, which runs each full 64-byte block through Block and keeps
// the rest in buffer_. Block folds a block into h_, so blocks must arrive in message order. Final
// pads through Update itself and writes h_ out; Sha1Digest chains these steps for one contiguous
// input.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

Sha1::Sha1() : h_{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u} {}

void Sha1::Block(const uint8_t* p) {
  uint32_t w[80];
  for (int t = 0; t < 16; ++t)
    w[t] = uint32_t(p[4 * t]) << 24 | uint32_t(p[4 * t + 1]) << 16 | uint32_t(p[4 * t + 2]) << 8 | p[4 * t + 3];
  for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    const uint32_t temp = rotl(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = temp;
  }
  h_[0] += a;
  h_[1] += b;
  h_[2] += c;
  h_[3] += d;
  h_[4] += e;
}

void Sha1::Update(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  total_bytes_ += length;
  if (buffered_ > 0) {
    // Tops up the partial block first. With 60 bytes held and 10 arriving, 4 complete the block
    // and 6 are left for the code below.
    const size_t take = length < 64 - buffered_ ? length : 64 - buffered_;
    memcpy(buffer_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    length -= take;
    if (buffered_ < 64) return;
    Block(buffer_);
    buffered_ = 0;
  }
  for (; length >= 64; p += 64, length -= 64) Block(p);
  memcpy(buffer_, p, length);
  buffered_ = length;
}

void Sha1::Final(uint8_t out[20]) {
  // Taken before padding, because the Update calls below also add to total_bytes_.
  const uint64_t bits = total_bytes_ * 8;
  const uint8_t pad = 0x80;
  Update(&pad, 1);
  const uint8_t zero[64] = {};
  // Zeros run up to offset 56, leaving 8 bytes for the length. A 3-byte message holds 4 bytes here
  // and takes 52 zeros; a 60-byte one holds 61 and takes 59, spilling into a second block.
  Update(zero, (buffered_ <= 56 ? 56 : 120) - buffered_);
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  Update(length, 8);
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(h_[i] >> (24 - 8 * j));
}

void Sha1Digest(const void* data, size_t length, uint8_t out[20]) {
  Sha1 sha;
  sha.Update(data, length);
  sha.Final(out);
}

}  // namespace kov::plugin_sdk::detail
