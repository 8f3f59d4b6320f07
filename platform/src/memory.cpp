// Page allocation released by address alone.
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>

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

}  // namespace

KP_API void* kp_pages_alloc(size_t size) {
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

KP_API size_t kp_page_size(void) {
  static const size_t size = [] {
    const long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<size_t>(n) : size_t{4096};
  }();
  return size;
}

KP_API uint64_t kp_free_physical_memory(void) {
  struct sysinfo info;
  if (sysinfo(&info) != 0) return 0;
  return static_cast<uint64_t>(info.freeram) * info.mem_unit;
}
