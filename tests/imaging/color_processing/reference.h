// A plainly written model of the colour transform's per-pixel rule, independent of the library's kernels:
// one pixel at a time, one channel at a time, every step spelled out.
#pragma once

#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

namespace kov_test {

enum { kBlue = 0, kGreen = 1, kRed = 2 };

struct RefTransform {
  float matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // rows red, green, blue; columns red, green, blue
  int input_format = 1;                           // 0 planar_bgr, 1 interleaved_bgr, 2 interleaved_rgb
  int output_format = 1;
  bool alpha = false;
  bool input_lut[3] = {false, false, false};  // blue, green, red
  bool output_lut[3] = {false, false, false};
  const uint32_t* input_table[3] = {nullptr, nullptr, nullptr};
  uint32_t input_table_size = 65536;
  const uint32_t* output_table[3] = {nullptr, nullptr, nullptr};
  int32_t min[3] = {0, 0, 0};
  int32_t max[3] = {65535, 65535, 65535};
  int32_t shift[3] = {0, 0, 0};
};

// Where sample c (blue, green, red) of pixel i lies in an image of n pixels.
inline size_t sample_position(int format, int c, size_t i, size_t n, size_t samples_per_pixel) {
  if (format == 0) return static_cast<size_t>(c) * n + i;
  if (format == 1) return samples_per_pixel * i + static_cast<size_t>(c);
  return samples_per_pixel * i + static_cast<size_t>(2 - c);
}

inline int32_t ref_to_int(float value) {
  const double d = static_cast<double>(value) + 0.5;
  if (isnan(d) || d >= 2147483648.0 || d <= -2147483649.0) return INT32_MIN;
  return static_cast<int32_t>(trunc(d));
}

// The final 32-bit value of channel c of one pixel, before it is cut to the output width.
inline int32_t ref_channel(const RefTransform& t, const uint32_t in[3], int c) {
  uint32_t s[3];
  for (int k = 0; k < 3; ++k) {
    s[k] = in[k];
    if (t.input_lut[k]) {
      const uint32_t index = std::min<uint32_t>(s[k], t.input_table_size - 1);
      s[k] = t.input_table[k][index] & 0xFFFFu;
    }
  }
  const float R = static_cast<float>(s[kRed]);
  const float G = static_cast<float>(s[kGreen]);
  const float B = static_cast<float>(s[kBlue]);
  const int row = 2 - c;  // matrix row 0 gives red, row 2 blue
  const float first = t.matrix[3 * row] * R;
  const float second = t.matrix[3 * row + 1] * G;
  const float third = t.matrix[3 * row + 2] * B;
  float sum = first + second;
  sum = sum + third;
  int32_t v = ref_to_int(sum);
  if (v > t.max[c]) v = t.max[c];
  if (v < t.min[c]) v = t.min[c];
  if (t.output_lut[c]) v = static_cast<int32_t>(t.output_table[c][v]);
  if (t.shift[c] > 0) v = static_cast<int32_t>(static_cast<uint32_t>(v) << t.shift[c]);
  if (t.shift[c] < 0) v = v >> -t.shift[c];
  return v;
}

// Transforms pixels start .. n - 1 of input into out (16- or 8-bit samples).
template <class Sample>
void ref_transform(const RefTransform& t, const uint16_t* input, Sample* out, size_t n, size_t start = 0) {
  const size_t step = t.alpha ? 4 : 3;
  for (size_t i = start; i < n; ++i) {
    uint32_t in[3];
    for (int c = 0; c < 3; ++c) in[c] = input[sample_position(t.input_format, c, i, n, 3)];
    for (int c = 0; c < 3; ++c)
      out[sample_position(t.output_format, c, i, n, step)] = static_cast<Sample>(ref_channel(t, in, c));
    if (t.alpha) out[t.output_format == 0 ? 3 * n + i : step * i + 3] = 0;
  }
}

}  // namespace kov_test
