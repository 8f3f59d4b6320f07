// Processor features: CPUID bits, the operating system's AVX state check, and a disabled mask.
#include <cpuid.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "kov/platform.h"

namespace {

// Detects instruction-set support once and serves it as a bit mask. The raw CPUID bits lose AVX2
// and FMA when the system does not save AVX state, and each query then removes the disabled mask,
// which starts from the environment and can be replaced at run time.
uint32_t read_raw() {
  unsigned a, b, c, d;
  uint32_t f = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  if (d & (1u << 25)) f |= KP_CPU_SSE;
  if (d & (1u << 26)) f |= KP_CPU_SSE2;
  if (c & (1u << 19)) f |= KP_CPU_SSE41;
  if (c & (1u << 12)) f |= KP_CPU_FMA;
  if (__get_cpuid_max(0, nullptr) >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    if (b & (1u << 5)) f |= KP_CPU_AVX2;
  }
  return f;
}

// True when the operating system saves the SSE and AVX register state (OSXSAVE and XCR0 bits 1 and 2).
bool os_supports_avx() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  // Must come before xgetbv, which faults as an invalid opcode when OSXSAVE is clear.
  if (!(c & (1u << 27)) || !(c & (1u << 28))) return false;  // OSXSAVE, AVX
  unsigned lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 0x6u) == 0x6u;
}

uint32_t parse_disabled(const char* list) {
  if (!list) return 0;
  uint32_t mask = 0;
  const char* p = list;
  while (*p) {
    const char* end = strchr(p, ',');
    size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
    // The length test keeps "sse" from matching "sse2"; spaces are not trimmed and unknown words
    // are ignored.
    auto is = [&](const char* word) { return strlen(word) == n && strncasecmp(p, word, n) == 0; };
    if (is("sse")) mask |= KP_CPU_SSE;
    else if (is("sse2")) mask |= KP_CPU_SSE2;
    else if (is("sse41")) mask |= KP_CPU_SSE41;
    else if (is("avx2")) mask |= KP_CPU_AVX2;
    else if (is("fma")) mask |= KP_CPU_FMA;
    else if (is("all")) mask |= 0xFFFFFFFFu;
    p += n;
    if (*p == ',') ++p;
  }
  return mask;
}

// The environment is read on the first call only; later changes to it have no effect.
std::atomic<uint32_t>& disabled() {
  static std::atomic<uint32_t> mask{parse_disabled(getenv("KOV_CPU_DISABLE"))};
  return mask;
}

}  // namespace

KP_API uint32_t kp_cpu_raw_features(void) {
  static const uint32_t raw = read_raw();
  return raw;
}

KP_API uint32_t kp_cpu_features(void) {
  static const uint32_t usable = [] {
    uint32_t f = kp_cpu_raw_features();
    if (!os_supports_avx()) f &= ~(KP_CPU_AVX2 | KP_CPU_FMA);
    return f;
  }();
  return usable & ~disabled().load();
}

// Replaces the whole mask, including what the environment set; 0 enables everything usable again.
KP_API void kp_cpu_set_disabled(uint32_t mask) { disabled().store(mask); }
