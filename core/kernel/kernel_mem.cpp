// Tracked memory: page blocks with a size header, counted in one running total.
#include <atomic>

#include "kernel_internal.h"
#include "kernel_memory_layout.h"

namespace kov::kernel {

namespace {

std::atomic<int32_t> g_allocated_total{0};
std::atomic<bool> g_containers_use_kernel_memory{false};

// Adds (or subtracts) a block size and answers the total read right after the update. The total is a
// 32-bit count: it wraps rather than overflows.
int32_t add_to_total(uint32_t block_size) {
  uint32_t before = static_cast<uint32_t>(g_allocated_total.fetch_add(static_cast<int32_t>(block_size)));
  return static_cast<int32_t>(before + block_size);
}
int32_t subtract_from_total(uint32_t block_size) {
  uint32_t before = static_cast<uint32_t>(g_allocated_total.fetch_sub(static_cast<int32_t>(block_size)));
  return static_cast<int32_t>(before - block_size);
}

}  // namespace

int32_t allocated_total() { return g_allocated_total.load(); }

ContainerMemory container_memory() {
  if (!g_containers_use_kernel_memory.load()) return ContainerMemory{};
  return ContainerMemory{&mem_alloc, &mem_free};
}

void use_kernel_memory_for_containers() { g_containers_use_kernel_memory.store(true); }

void* mem_alloc(unsigned int buffer_size) {
  uint64_t counted = uint64_t{buffer_size} + kPlainCountedHeader;
  if (counted > UINT32_MAX) return nullptr;  // the size word cannot hold the block
  auto* start = static_cast<uint8_t*>(mem_alloc_os(size_t{buffer_size} + sizeof(PlainBlockHeader)));
  if (!start) return nullptr;
  uint8_t* address = start + sizeof(PlainBlockHeader);
  PlainBlockHeader header{};
  header.block_size = static_cast<uint32_t>(counted);
  write_plain_header(address, header);
  int32_t total = add_to_total(header.block_size);
  log(2, __FILE__, __LINE__, "mem_alloc_impl", "Allocated %u bytes - total allocated bytes = %d",
      header.block_size, total);
  return address;
}

void* aligned_mem_alloc(unsigned int buffer_size, unsigned int alignment) {
  if ((alignment & (alignment - 1)) != 0) return nullptr;
  uint32_t b = effective_alignment(alignment);
  uint64_t counted = uint64_t{buffer_size} + b + kAlignedCountedHeader;
  if (counted > UINT32_MAX) return nullptr;
  void* start = mem_alloc_os(static_cast<size_t>(counted));
  if (!start) return nullptr;
  auto start_word = reinterpret_cast<uintptr_t>(start);
  auto* address = reinterpret_cast<uint8_t*>(aligned_address(start_word, b));
  write_aligned_header(address, AlignedBlockHeader{start_word, static_cast<uint32_t>(counted)});
  int32_t total = add_to_total(static_cast<uint32_t>(counted));
  log(2, __FILE__, __LINE__, "aligned_mem_alloc",
      "Allocated %u bytes with a %u byte alignment - total allocated bytes = %d", buffer_size, b, total);
  return address;
}

// A block is released through the page layer before it is uncounted, so that an address that is not a
// plain block of this kernel (an aligned block, a foreign pointer) answers 1 and leaves the total alone.
int mem_free(void* buffer) {
  if (!buffer) return 1;
  auto address = reinterpret_cast<uintptr_t>(buffer);
  if (address < sizeof(PlainBlockHeader) || (address - sizeof(PlainBlockHeader)) % kPageGranule != 0)
    return 1;
  uint32_t block_size = read_plain_header(buffer).block_size;
  if (!mem_free_os(reinterpret_cast<void*>(address - sizeof(PlainBlockHeader)))) return 1;
  int32_t total = subtract_from_total(block_size);
  log(2, __FILE__, __LINE__, "mem_free_impl", "Deallocated %u bytes - total allocated bytes = %d", block_size,
      total);
  return 0;
}

int aligned_mem_free(void* buffer) {
  if (!buffer) return 1;
  auto address = reinterpret_cast<uintptr_t>(buffer) & ~uintptr_t{3};
  if (address < sizeof(AlignedBlockHeader)) return 1;
  AlignedBlockHeader header = read_aligned_header(reinterpret_cast<void*>(address));
  // The header must describe a block that holds the address; anything else is not ours.
  if (header.start == 0 || header.start >= address || address - header.start > header.block_size) return 1;
  if (!mem_free_os(reinterpret_cast<void*>(header.start))) return 1;
  int32_t total = subtract_from_total(header.block_size);
  log(2, __FILE__, __LINE__, "aligned_mem_free", "Deallocated %u bytes - total allocated bytes = %d",
      header.block_size, total);
  return 0;
}

}  // namespace kov::kernel
