// Kernel memory: null or not, alignment, bytes counted and numbers logged, as one table of requests.
#include <string.h>

#include <cinttypes>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kernel_fixture.h"

namespace kernel_test {
namespace {

constexpr int kPlain = -1;  // the alignment column of a plain mem_alloc

struct MemoryCase {
  uint32_t size;
  int64_t alignment;       // kPlain, or the alignment given to aligned_mem_alloc
  bool gives_block;
  uint32_t address_multiple;  // the returned address is a multiple of this
  uint32_t counted;           // bytes added to the total, logged when freed
  uint32_t logged_on_alloc;   // bytes written in the allocation entry
  uint32_t logged_alignment;  // the effective alignment in the aligned entry
};

const MemoryCase kCases[] = {
    // Plain blocks count size + 4 and are 16-byte aligned.
    {100, kPlain, true, 16, 104, 104, 0},
    {0, kPlain, true, 16, 4, 4, 0},
    {4096, kPlain, true, 16, 4100, 4100, 0},
    // Aligned blocks count size + b + 8; b is 4 for alignments below 5.
    {100, 16, true, 16, 124, 100, 16},
    {10, 0, true, 4, 22, 10, 4},
    {10, 1, true, 4, 22, 10, 4},
    {10, 2, true, 4, 22, 10, 4},
    {10, 4, true, 4, 22, 10, 4},
    {10, 8, true, 8, 26, 10, 8},
    {64, 4096, true, 4096, 4168, 64, 4096},
    {1, 8192, true, 8192, 8201, 1, 8192},
    {0, 32, true, 32, 40, 0, 32},
    // Alignments that are not powers of two: null, nothing counted, no entry.
    {10, 3, false, 0, 0, 0, 0},
    {10, 12, false, 0, 0, 0, 0},
    {10, 0x80000001u, false, 0, 0, 0, 0},
    // Sizes whose block size would not fit in 32 bits: null.
    {0xFFFFFFFCu, kPlain, false, 0, 0, 0, 0},
    {0xFFFFFFFFu, kPlain, false, 0, 0, 0, 0},
    {0xFFFFFFF4u, 4, false, 0, 0, 0, 0},
    {0xFFFFFFE8u, 16, false, 0, 0, 0, 0},
    {0x7FFFFFF8u, 0x80000000u, false, 0, 0, 0, 0},
};

// The numbers of "Allocated %d bytes - ..." / "... with a %d byte alignment - ..." / "Deallocated ...".
struct Numbers {
  uint32_t bytes = 0, alignment = 0;
  int32_t total = 0;
};
std::optional<Numbers> parse(const std::string& text) {
  Numbers n;
  if (sscanf(text.c_str(), "Allocated %" SCNu32 " bytes with a %" SCNu32 " byte alignment - total allocated bytes = %" SCNd32,
             &n.bytes, &n.alignment, &n.total) == 3)
    return n;
  if (sscanf(text.c_str(), "Allocated %" SCNu32 " bytes - total allocated bytes = %" SCNd32, &n.bytes, &n.total) == 2)
    return n;
  if (sscanf(text.c_str(), "Deallocated %" SCNu32 " bytes - total allocated bytes = %" SCNd32, &n.bytes, &n.total) == 2)
    return n;
  return std::nullopt;
}

std::vector<Numbers> memory_entries(const LoggerReadBack& log) {
  std::vector<Numbers> out;
  for (const LogEntry& e : log.entries_of("ZUZUZURI_UNIFIED_SDK_KERNEL"))
    if (auto n = parse(e.text)) out.push_back(*n);
  return out;
}

TEST_F(KernelTest, AllocationTable) {
  initialise();
  for (const MemoryCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " alignment " << c.alignment);
    const int32_t before = kernel.total();
    log.clear();
    void* block = c.alignment == kPlain ? kernel.mem_alloc(c.size)
                                        : kernel.aligned_mem_alloc(c.size, static_cast<uint32_t>(c.alignment));
    if (!c.gives_block) {
      EXPECT_EQ(block, nullptr);
      EXPECT_EQ(kernel.total(), before);
      EXPECT_TRUE(memory_entries(log).empty());
      continue;
    }
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % c.address_multiple, 0u);
    EXPECT_EQ(kernel.total(), before + static_cast<int32_t>(c.counted));
    memset(block, 0xA5, c.size);  // every requested byte is usable and leaves the header alone

    auto allocated = memory_entries(log);
    ASSERT_EQ(allocated.size(), 1u);
    EXPECT_EQ(allocated[0].bytes, c.logged_on_alloc);
    EXPECT_EQ(allocated[0].alignment, c.logged_alignment);
    EXPECT_EQ(allocated[0].total, before + static_cast<int32_t>(c.counted));

    log.clear();
    EXPECT_EQ(c.alignment == kPlain ? kernel.mem_free(block) : kernel.aligned_mem_free(block), 0);
    EXPECT_EQ(kernel.total(), before);
    auto freed = memory_entries(log);
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].bytes, c.counted);
    EXPECT_EQ(freed[0].total, before);
  }
}

TEST_F(KernelTest, FreeOfNullOrOfABlockOfTheOtherKindAnswersOneAndCountsNothing) {
  initialise();
  const int32_t before = kernel.total();
  EXPECT_EQ(kernel.mem_free(nullptr), 1);
  EXPECT_EQ(kernel.aligned_mem_free(nullptr), 1);

  void* aligned = kernel.aligned_mem_alloc(100, 0);
  void* plain = kernel.mem_alloc(100);
  ASSERT_NE(aligned, nullptr);
  ASSERT_NE(plain, nullptr);
  const int32_t with_blocks = kernel.total();
  EXPECT_EQ(kernel.mem_free(aligned), 1);
  EXPECT_EQ(kernel.aligned_mem_free(plain), 1);
  EXPECT_EQ(kernel.total(), with_blocks);
  EXPECT_EQ(kernel.aligned_mem_free(aligned), 0);
  EXPECT_EQ(kernel.mem_free(plain), 0);
  EXPECT_EQ(kernel.total(), before);
}

TEST_F(KernelTest, ConcurrentAllocationsKeepTheTotal) {
  initialise();
  const int32_t before = kernel.total();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        void* a = kernel.mem_alloc(static_cast<uint32_t>(i));
        void* b = kernel.aligned_mem_alloc(static_cast<uint32_t>(i), 64);
        kernel.mem_free(a);
        kernel.aligned_mem_free(b);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(kernel.total(), before);
}

}  // namespace
}  // namespace kernel_test
