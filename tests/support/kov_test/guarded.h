// Memory placed against inaccessible pages, for tests that a routine's reads and writes stay inside its
// buffers: any access past the buffer's guarded end faults.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kov_test {

// `bytes` of zeroed memory between two inaccessible pages, flush with the one behind it (guard_behind) or
// with the one in front of it.
class Guarded {
 public:
  Guarded(size_t bytes, bool guard_behind) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t data_pages = (bytes + page - 1) / page;
    size_ = (data_pages + 2) * page;
    void* map = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) abort();
    base_ = static_cast<char*>(map);
    if (mprotect(base_, page, PROT_NONE) != 0 || mprotect(base_ + (data_pages + 1) * page, page, PROT_NONE) != 0)
      abort();
    data_ = guard_behind ? base_ + (data_pages + 1) * page - bytes : base_ + page;
  }
  ~Guarded() { munmap(base_, size_); }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  template <class T>
  T* as() const {
    return reinterpret_cast<T*>(data_);
  }
  uint16_t* data() const { return as<uint16_t>(); }

 private:
  char* base_;
  size_t size_;
  char* data_;
};

}  // namespace kov_test
