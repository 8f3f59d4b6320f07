// A plainly written model of the polarization transform, independent of the library's kernels: one pixel
// at a time, its matrix found from its place on the sensor, every step of the rule spelled out.
//
// Where the vector steps scale differently (the azimuth, the rescaled S images), the model needs to know
// which pixels they compute: `vector_steps` gives the step width (4 for the SSE kernels, 16 for the AVX2
// companion, 0 for none). The AVX2 lanes also take a NaN S1 as zero (`vector_nan_s1_is_zero`).
#pragma once

#include <math.h>
#include <stdint.h>
#include <xmmintrin.h>

#include <vector>

namespace kov_test {

// The processor's reciprocal estimate, as the rule asks for it.
inline float estimate(float x) { return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(x))); }

// Clamp to C (a NaN becomes C), then to 0, then round in the current mode.
inline uint16_t clamp_round(float v, float c) {
  float m = v < c ? v : c;
  if (!(m > 0.0f)) m = 0.0f;
  return static_cast<uint16_t>(lrintf(m));
}

struct RefCall {
  int32_t width = 0, height = 0;
  int32_t phase = 0;  // of the sensor's origin pixel
  int32_t x_origin = 0, y_origin = 0;
  uint32_t bit_depth = 12;
  uint16_t max_value = 4095;
  float matrices[4][16] = {};  // for the 0, 45, 90, 135 degree pixels
  const uint16_t* input = nullptr;
  int vector_steps = 4;
  bool vector_nan_s1_is_zero = false;
};

struct RefImages {
  std::vector<float> normalized;
  std::vector<uint16_t> s0, s1, s2, azimuth, dolp;
};

// The polarizer of a sensor pixel, in the sensor's 2x2 cell whose top-left is at 0 degrees: top-right 135,
// bottom-left 45, bottom-right 90. A sensor whose origin pixel has phase p is that cell shifted so the
// origin lands on a p pixel.
inline int polarizer_at(int32_t phase, int64_t sensor_x, int64_t sensor_y) {
  static const int kCell[2][2] = {{0, 3}, {1, 2}};  // [row parity][column parity]
  // Where in the reference cell the origin pixel sits, by its phase.
  static const int kOriginRow[4] = {0, 1, 1, 0}, kOriginColumn[4] = {0, 0, 1, 1};
  const int row = static_cast<int>((kOriginRow[phase] + (sensor_y & 1)) & 1);
  const int column = static_cast<int>((kOriginColumn[phase] + (sensor_x & 1)) & 1);
  return kCell[row][column];
}

inline RefImages reference_transform(const RefCall& t) {
  const int64_t w = t.width, h = t.height, n = w * h;
  RefImages out;
  out.normalized.resize(2 * n);
  out.s0.resize(n), out.s1.resize(n), out.s2.resize(n), out.azimuth.resize(n), out.dolp.resize(n);
  const float C = static_cast<float>(t.max_value);
  const int64_t full = (int64_t{1} << t.bit_depth) - 1;
  const float F = static_cast<float>(full);
  const bool rescale = t.max_value != full;
  // The vector steps cover the rows of the row pairs (all but the final one or two rows) and the columns
  // 0 .. s * (w / s - 1) - 1.
  const int64_t s = t.vector_steps;
  const int64_t vector_columns = s > 0 && w / s - 1 > 0 ? s * (w / s - 1) : 0;
  for (int64_t r = 0; r < h; ++r) {
    for (int64_t c = 0; c < w; ++c) {
      const int64_t dx = c == w - 1 ? -1 : 1, dy = r == h - 1 ? -1 : 1;
      const float P[4] = {static_cast<float>(t.input[r * w + c]), static_cast<float>(t.input[r * w + c + dx]),
                          static_cast<float>(t.input[(r + dy) * w + c]),
                          static_cast<float>(t.input[(r + dy) * w + c + dx])};
      const float* M = t.matrices[polarizer_at(t.phase, t.x_origin + c, t.y_origin + r)];
      float S[3];
      for (int i = 0; i < 3; ++i) {
        float sum = M[4 * i] * P[0];
        sum = sum + M[4 * i + 1] * P[1];
        sum = sum + M[4 * i + 2] * P[2];
        sum = sum + M[4 * i + 3] * P[3];
        S[i] = sum;
      }
      const float S0 = S[0] * 0.5f, S1 = S[1], S2 = S[2];
      const bool in_vector_step = (r & ~int64_t{1}) < h - 2 && c < vector_columns;
      const int64_t k = r * w + c;

      out.normalized[2 * k] = S1 / S0;
      out.normalized[2 * k + 1] = S2 / S0;

      auto stokes_image = [&](float value) {
        if (rescale) value = in_vector_step ? (value * C) * estimate(F) : (C * value) / F;
        return clamp_round(value, C);
      };
      out.s0[k] = stokes_image(S0);
      out.s1[k] = stokes_image(S1);
      out.s2[k] = stokes_image(S2);

      const float z = S2 * estimate(S1);
      const float wr = estimate(z);
      auto poly = [](float x) {
        const float square = x * x;
        const float scaled = -0.19194795f * square;
        const float sum = 0.9723941f + scaled;
        return x * sum;
      };
      const float half_pi = 1.5707964f, pi = 3.1415927f;
      const float g = S2 > 0.0f ? half_pi : -half_pi;
      float theta;
      if (S1 == 0.0f || (in_vector_step && t.vector_nan_s1_is_zero && isnan(S1))) {
        theta = S2 == 0.0f ? 0.0f : g;
      } else if (fabsf(S2) < fabsf(S1)) {
        float quadrant = 0.0f;
        if (!(S1 > 0.0f)) quadrant = S2 >= 0.0f ? pi : -pi;
        theta = poly(z) + quadrant;
      } else {
        theta = (0.0f - poly(wr)) + g;
      }
      const float degrees = theta * 28.647888f + 90.0f;
      const float azimuth = in_vector_step ? degrees * (static_cast<float>(t.max_value) / 180.0f) : (degrees * C) / 180.0f;
      out.azimuth[k] = clamp_round(azimuth, C);

      const float d = S0 == 0.0f ? 0.0f : sqrtf(S1 * S1 + S2 * S2) * estimate(S0);
      out.dolp[k] = clamp_round(d * C, C);
    }
  }
  return out;
}

}  // namespace kov_test
