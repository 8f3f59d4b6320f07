// The CRC-32 of PNG chunks (ISO 3309 / ITU-T V.42: reflected polynomial 0xEDB88320, initial value
// 0xFFFFFFFF, final complement), from one 256-entry table built on first use.
//
// Threads: any number of threads may call these at once; the table is built once, safely.
// Owns: nothing; the caller's buffers are read and written in place.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kov::plugin_sdk::detail {

uint32_t Crc32(const uint8_t* data, size_t n);
// Stores, at write, the CRC-32 of the n + 4 bytes just before it (a chunk's type and data) big-endian, and
// answers write + 4.
uint8_t* AppendCrc32(uint8_t* write, size_t n);

}  // namespace kov::plugin_sdk::detail
