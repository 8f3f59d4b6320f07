// The memory ceiling of a polarization transform: read the 2 bytes of each input pixel once and write
// `out_bytes_per_pixel` bytes per pixel with streaming stores (a multiple of 2), doing nothing else.
#include <emmintrin.h>
#include <stddef.h>
#include <stdint.h>

void streaming_copy(const uint16_t* in, void* out, size_t pixels, size_t out_bytes_per_pixel) {
  // out must be 16-byte aligned; pixels a multiple of 8 (the benchmark frames are).
  const __m128i* src = reinterpret_cast<const __m128i*>(in);
  __m128i* dst = static_cast<__m128i*>(out);
  const size_t stores = out_bytes_per_pixel / 2;  // 16-byte stores per 8 pixels
  for (size_t i = 0; i < pixels / 8; ++i) {
    const __m128i v = _mm_loadu_si128(src + i);
    for (size_t k = 0; k < stores; ++k) _mm_stream_si128(dst++, v);
  }
  _mm_sfence();
}
