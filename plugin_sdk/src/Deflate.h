// The PNG writer's compressor: one zlib stream (header 78 5E, one deflate block of the fixed Huffman codes,
// Adler-32) built by a single pass with a three-byte hash index of 16,384 buckets, at most 16 earlier
// positions per bucket, matches of 3 to 258 bytes at distances up to 32,767 and one byte of look-ahead.
//
// Threads: no shared state; any number of threads may compress at once.
// Owns: the stream buffer belongs to the caller (DeflateStream); the input is only read.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

namespace kov::plugin_sdk::detail {

// bytes holds head_room free bytes, the stream's size bytes, then at least tail_room free bytes, so a file
// format can frame the stream in place.
struct DeflateStream {
  std::unique_ptr<uint8_t[]> bytes;
  size_t head_room = 0;
  size_t size = 0;
  uint8_t* stream() const { return bytes.get() + head_room; }
};

// False (out left empty) when memory runs out or n is beyond what the index can address (4 GiB).
bool DeflateCompress(const uint8_t* data, size_t n, DeflateStream* out, size_t head_room = 0, size_t tail_room = 0);
uint32_t Adler32(const uint8_t* data, size_t n);

}  // namespace kov::plugin_sdk::detail
