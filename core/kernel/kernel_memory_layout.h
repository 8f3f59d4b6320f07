// The headers of the kernel's memory blocks, as mem_alloc / aligned_mem_alloc write them and the free
// functions read them.
//
// Counts: a plain block counts its size + 4 and an aligned block its size + b + 8 (b the effective
// alignment), in the total and in the entries. The words before the caller's address are:
//
//   plain block:    [address - 16, address - 4)  padding, not counted
//                   [address - 4,  address)      32-bit block size (size + 4)
//   aligned block:  [address - 12, address - 4)  start address of the page block, pointer-sized
//                   [address - 4,  address)      32-bit block size (size + b + 8)
//
// A plain block's address lies 16 bytes into its page block, so every plain block is 16-byte aligned and
// can hold any of the owners' container nodes. An aligned block's address is (start + b + 8) rounded down
// to a multiple of b; since the page block's start is page aligned, that address lies at least 12 bytes
// past the start for every b (12 for b = 4, 16 for b = 8, b for 16 <= b <= 4096, a multiple of the page
// size beyond that), so the pointer-sized start word fits inside the counted b + 8 bytes and the size
// bytes after the address stay inside the block.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace kov::kernel {

struct PlainBlockHeader {
  uint8_t padding[12];
  uint32_t block_size;
};
static_assert(sizeof(PlainBlockHeader) == 16);
static_assert(offsetof(PlainBlockHeader, block_size) == 12);

struct __attribute__((packed)) AlignedBlockHeader {
  uintptr_t start;
  uint32_t block_size;
};
static_assert(sizeof(uintptr_t) == 8);
static_assert(sizeof(AlignedBlockHeader) == 12);
static_assert(offsetof(AlignedBlockHeader, start) == 0);
static_assert(offsetof(AlignedBlockHeader, block_size) == 8);

constexpr uint32_t kPlainCountedHeader = 4;   // bytes a plain block counts beyond its size
constexpr uint32_t kAlignedCountedHeader = 8;  // bytes an aligned block counts beyond size + b
constexpr uint32_t kMinimumAlignment = 4;      // the effective alignment of requests below 5
constexpr size_t kPageGranule = 4096;          // page blocks start at multiples of this

// The effective alignment of a request: 4 below 5, the alignment itself otherwise.
constexpr uint32_t effective_alignment(uint32_t alignment) {
  return alignment < 5 ? kMinimumAlignment : alignment;
}
// The caller's address inside an aligned page block.
constexpr uintptr_t aligned_address(uintptr_t start, uint32_t b) {
  return (start + b + kAlignedCountedHeader) & ~static_cast<uintptr_t>(b - 1);
}

inline PlainBlockHeader read_plain_header(const void* address) {
  PlainBlockHeader h;
  memcpy(&h, static_cast<const uint8_t*>(address) - sizeof h, sizeof h);
  return h;
}
inline void write_plain_header(void* address, const PlainBlockHeader& h) {
  memcpy(static_cast<uint8_t*>(address) - sizeof h, &h, sizeof h);
}
inline AlignedBlockHeader read_aligned_header(const void* address) {
  AlignedBlockHeader h;
  memcpy(&h, static_cast<const uint8_t*>(address) - sizeof h, sizeof h);
  return h;
}
inline void write_aligned_header(void* address, const AlignedBlockHeader& h) {
  memcpy(static_cast<uint8_t*>(address) - sizeof h, &h, sizeof h);
}

}  // namespace kov::kernel
