// Table-driven CRC-32, one byte per step.
#include "Crc32.h"

#include <array>

namespace kov::plugin_sdk::detail {

namespace {

using Table = std::array<uint32_t, 256>;

const Table& crc_table() {
  static const Table table = [] {
    Table t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Low bit first, eight steps per byte: for i = 128 the set bit reaches bit 0 only at the
      // last step, so the entry is 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

}  // namespace

uint32_t Crc32(const uint8_t* data, size_t n) {
  const Table& t = crc_table();
  uint32_t c = 0xFFFFFFFFu;
  // With n = 0 the loop is skipped and the result is 0.
  for (size_t i = 0; i < n; ++i) c = t[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint8_t* AppendCrc32(uint8_t* write, size_t n) {
  // n counts the data alone; the 4 type bytes must directly precede it in the same buffer.
  const uint32_t c = Crc32(write - n - 4, n + 4);
  write[0] = static_cast<uint8_t>(c >> 24);
  write[1] = static_cast<uint8_t>(c >> 16);
  write[2] = static_cast<uint8_t>(c >> 8);
  write[3] = static_cast<uint8_t>(c);
  return write + 4;
}

}  // namespace kov::plugin_sdk::detail
