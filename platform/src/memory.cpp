// Page allocation released by address alone.
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "kov/platform.h"

namespace {

// Sizes of live mappings, so that a release needs only the address.
struct PageTable {
  std::mutex lock;
  std::unordered_map<void*, size_t> sizes;
};

PageTable& pages() {
  static PageTable* table = new PageTable;  // never destroyed: releases may come during exit
  return *table;
}

// Test hooks: a free-memory figure that replaces the system's, and a count-down to one failing allocation.
std::atomic<bool> g_test_free_memory_set{false};
std::atomic<uint64_t> g_test_free_memory{0};
std::atomic<uint32_t> g_fail_countdown{0};

// True when this allocation is the one the test asked to fail (the count-down reaches zero here).
bool test_failure_due() {
  uint32_t n = g_fail_countdown.load(std::memory_order_relaxed);
  while (n != 0)
    if (g_fail_countdown.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return n == 1;
  return false;
}

}  // namespace

KP_API void* kp_pages_alloc(size_t size) {
  if (test_failure_due()) return nullptr;
  if (size == 0) size = 1;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  PageTable& t = pages();
  std::lock_guard<std::mutex> guard(t.lock);
  try {
    t.sizes.emplace(p, size);
  } catch (...) {
    munmap(p, size);
    return nullptr;
  }
  return p;
}

KP_API int kp_pages_free(void* address) {
  if (!address) return 0;
  size_t size;
  {
    PageTable& t = pages();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.sizes.find(address);
    if (it == t.sizes.end()) return 0;
    size = it->second;
    t.sizes.erase(it);
  }
  munmap(address, size);
  return 1;
}

KP_API size_t kp_pages_live(void) {
  PageTable& t = pages();
  std::lock_guard<std::mutex> guard(t.lock);
  return t.sizes.size();
}

KP_API size_t kp_page_size(void) {
  static const size_t size = [] {
    const long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<size_t>(n) : size_t{4096};
  }();
  return size;
}

KP_API uint64_t kp_free_physical_memory(void) {
  if (g_test_free_memory_set.load(std::memory_order_acquire)) return g_test_free_memory.load();
  struct sysinfo info;
  if (sysinfo(&info) != 0) return 0;
  return static_cast<uint64_t>(info.freeram) * info.mem_unit;
}

KP_API void kp_test_free_physical_memory(int enable, uint64_t bytes) {
  g_test_free_memory.store(bytes);
  g_test_free_memory_set.store(enable != 0, std::memory_order_release);
}

KP_API void kp_test_fail_page_alloc(uint32_t n) { g_fail_countdown.store(n, std::memory_order_relaxed); }
