// A plainly written model of the AVX2 companion's per-pixel rule, beside the scalar one (reference.h):
// one pixel at a time, one channel at a time. Where the two rules differ: the whole 32-bit input-table
// entry (read as signed), fused multiply-adds in the order red (plain product), green, blue, conversion
// under the current rounding mode with not-a-number and out-of-range sums giving -2^31, logical right
// shifts, the low 16 bits kept, and 8-bit samples narrowed (0..255 kept, 256..32,767 to 255, above to 0).
// Also the companion's share of an image: its count of leading pixels.
#pragma once

#include <math.h>
#include <stdint.h>

#include <algorithm>

#include "reference.h"

namespace kov_test {

// The companion's count of leading pixels for n pixels: whole blocks of 16, less one (16-bit) or six
// (8-bit) for planar output, never below 0.
inline int32_t companion_pixels(bool eight_bit, int output_format, int32_t n) {
  const int32_t q = n / 16;
  const int32_t spare = output_format == 1 || output_format == 2 ? 0 : (eight_bit ? 6 : 1);
  return q > spare ? 16 * (q - spare) : 0;
}

inline int32_t avx2_to_int(float t) {
  if (isnan(t) || t >= 2147483648.0f || t < -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(nearbyintf(t));  // the current rounding mode
}

// The value of channel c (0 blue, 1 green, 2 red) of one pixel handed to the writer: 0..65,535.
inline uint32_t avx2_channel(const RefTransform& t, const uint32_t in[3], int c) {
  int32_t s[3];
  for (int k = 0; k < 3; ++k) {
    uint32_t v = in[k];
    if (t.input_lut[k]) v = t.input_table[k][std::min<uint32_t>(v, t.input_table_size - 1)];
    s[k] = static_cast<int32_t>(v);
  }
  const float R = static_cast<float>(s[kRed]), G = static_cast<float>(s[kGreen]), B = static_cast<float>(s[kBlue]);
  const int row = 2 - c;
  float sum = R * t.matrix[3 * row];
  sum = fmaf(G, t.matrix[3 * row + 1], sum);
  sum = fmaf(B, t.matrix[3 * row + 2], sum);
  int32_t v = avx2_to_int(sum);
  v = std::max(v, t.min[c]);
  v = std::min(v, t.max[c]);
  uint32_t u = static_cast<uint32_t>(v);
  if (t.output_lut[c]) u = t.output_table[c][u];
  const uint32_t count = t.shift[c] > 0 ? static_cast<uint32_t>(t.shift[c]) : 0u - static_cast<uint32_t>(t.shift[c]);
  if (t.shift[c] > 0) u = count >= 32 ? 0 : u << count;
  if (t.shift[c] < 0) u = count >= 32 ? 0 : u >> count;
  return u & 0xFFFFu;
}

inline uint8_t avx2_narrow(uint32_t v) { return v <= 255 ? static_cast<uint8_t>(v) : v <= 32767 ? 255 : 0; }

// Pixels 0 .. lead - 1 by the companion's rule, lead .. n - 1 by the scalar rule, as the colour library
// writes them when the companion converts its leading pixels.
template <class Sample>
void library_transform(const RefTransform& t, const uint16_t* input, Sample* out, size_t n, size_t lead) {
  const size_t step = t.alpha ? 4 : 3;
  for (size_t i = 0; i < n; ++i) {
    uint32_t in[3];
    for (int c = 0; c < 3; ++c) in[c] = input[sample_position(t.input_format, c, i, n, 3)];
    for (int c = 0; c < 3; ++c) {
      Sample value;
      if (i >= lead) value = static_cast<Sample>(ref_channel(t, in, c));
      else if constexpr (sizeof(Sample) == 1) value = avx2_narrow(avx2_channel(t, in, c));
      else value = static_cast<Sample>(avx2_channel(t, in, c));
      out[sample_position(t.output_format, c, i, n, step)] = value;
    }
    if (t.alpha) out[t.output_format == 1 || t.output_format == 2 ? step * i + 3 : 3 * n + i] = 0;
  }
}

}  // namespace kov_test
