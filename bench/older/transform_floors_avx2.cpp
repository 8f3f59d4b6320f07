// Floors of the colour transforms' vector routines, for the benchmark's printout (built with -mavx2):
// what the 48-bit routines' own memory traffic costs, and what their table reads cost alone.
#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

// Reads the three planes (6 bytes per pixel) and streams 6 bytes per pixel out, as the 48-bit vector
// routines do, computing nothing. out 32-byte aligned, pixels a multiple of 16.
void copy_planes_streaming(const uint16_t* const planes[3], uint16_t* out, size_t pixels) {
  for (size_t i = 0; i + 16 <= pixels; i += 16) {
    __m256i* o = reinterpret_cast<__m256i*>(out + 3 * i);
    for (int p = 0; p < 3; ++p)
      _mm256_stream_si256(o + p, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(planes[p] + i)));
  }
  _mm_sfence();
}

// The table reads of the table routines alone: per 8 pixels, the samples of each plane as indices of
// three 8-lane gathers of 32-bit entries, nothing else. Returns a digest so the reads stay.
uint32_t gathers_only(const uint16_t* const planes[3], const int32_t* table, size_t pixels) {
  __m256i digest = _mm256_setzero_si256();
  for (size_t i = 0; i + 8 <= pixels; i += 8)
    for (int p = 0; p < 3; ++p) {
      const __m256i index = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(planes[p] + i)));
      digest = _mm256_xor_si256(digest, _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), index, 4));
    }
  return static_cast<uint32_t>(_mm256_extract_epi32(digest, 0));
}
