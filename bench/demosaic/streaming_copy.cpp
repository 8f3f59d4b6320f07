// The memory ceiling of a demosaic: read the 2 bytes of each input pixel once and write 6 bytes per pixel
// with streaming stores, doing nothing else. SSE2 is part of x86-64, so this runs everywhere.
#include <emmintrin.h>
#include <stddef.h>
#include <stdint.h>

void streaming_copy(const uint16_t* in, uint16_t* out, size_t pixels) {
  // out must be 16-byte aligned; pixels a multiple of 8 (the benchmark frames are).
  const __m128i* src = reinterpret_cast<const __m128i*>(in);
  __m128i* dst = reinterpret_cast<__m128i*>(out);
  for (size_t i = 0; i < pixels / 8; ++i) {
    const __m128i v = _mm_loadu_si128(src + i);
    _mm_stream_si128(dst + 3 * i, v);
    _mm_stream_si128(dst + 3 * i + 1, v);
    _mm_stream_si128(dst + 3 * i + 2, v);
  }
  _mm_sfence();
}
