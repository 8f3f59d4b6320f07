// The per-pixel step and the border routines of the polarization kernels, one instance per output set and
// scaling. Both libraries compile this one source: each translation unit that includes it defines
// KOV_POLAR_ISA to the name of its instruction set (sse2, sse41, avx2), so every instruction set has its own
// copies and baseline code never calls a copy compiled for a wider one.
//
// The rule of one pixel (r, c) with neighbour offsets dx, dy (+1, or -1 in the last column / last row):
//   window   P0 = (r, c), P1 = (r, c + dx), P2 = (r + dy, c), P3 = (r + dy, c + dx), exact floats;
//   matrix   entry 2 * (r mod 2) + (c mod 2) of the phase's cell_matrix_set (rows counted from the buffer);
//   Stokes   S0 = ((((m00 P0 + m01 P1) + m02 P2) + m03 P3) * 0.5, S1 and S2 likewise from rows 1 and 2
//            without the factor; every operation rounded on its own, in this order;
//   clamp    min(v, C) (a NaN becomes C), then max(., 0), then the conversion in the caller's rounding mode;
//   outputs  S1/S0 and S2/S0 (true divisions); S images clamped (rescaled: (C * S) / F first); azimuth
//            ((theta * K + 90) * C) / 180 with theta the branch-free arctangent of S2/S1 below; DoLP
//            sqrt(S1^2 + S2^2) * estimate(1 / S0) * C, 0 where S0 is 0.
// Nothing is checked here: the transform entry guarantees width and height of at least 2, distinct buffers
// and a max value above 0.
#pragma once

#include <emmintrin.h>
#include <stddef.h>
#include <stdint.h>

#include "polar_rule.h"

#ifndef KOV_POLAR_ISA
#error "define KOV_POLAR_ISA (the instruction set's namespace) before including polar_pixel.h"
#endif

namespace kov::polarization::KOV_POLAR_ISA {

// The processor's reciprocal estimate (RCPSS), not a division.
inline float reciprocal_estimate(float x) { return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(x))); }

inline float square_root(float x) { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x))); }

// min with C first (MINSS answers its second operand for a NaN), then max with 0, then CVTSS2SI, which
// rounds in the mode of the caller's thread.
inline int32_t clamp_round(float v, float c) {
  __m128 m = _mm_min_ss(_mm_set_ss(v), _mm_set_ss(c));
  m = _mm_max_ss(m, _mm_setzero_ps());
  return _mm_cvtss_si32(m);
}

// t * (a + b * (t * t)), step by step: t*t, times b, plus a, times t.
inline float arctangent_polynomial(float t) { return t * (kAtanA + kAtanB * (t * t)); }

// theta, about atan2(S2, S1). Both ratios are formed whatever the case; the case is then selected (a NaN S1
// counts as non-zero and fails the magnitude test).
inline float azimuth_angle(float s1, float s2) {
  const float z = s2 * reciprocal_estimate(s1);
  const float w = reciprocal_estimate(z);
  const float g = s2 > 0.0f ? kHalfPi : -kHalfPi;
  if (s1 != 0.0f) {
    if (__builtin_fabsf(s2) < __builtin_fabsf(s1)) {
      const float c = s1 > 0.0f ? 0.0f : (s2 >= 0.0f ? kPi : -kPi);
      return arctangent_polynomial(z) + c;
    }
    return (0.0f - arctangent_polynomial(w)) + g;
  }
  return s2 == 0.0f ? 0.0f : g;
}

struct stokes_values {
  float s0, s1, s2;
};

inline float weighted_sum(const float* row, float p0, float p1, float p2, float p3) {
  return (((row[0] * p0) + (row[1] * p1)) + (row[2] * p2)) + (row[3] * p3);
}

template <unsigned Set>
inline stokes_values stokes_of(const calibration_matrix& matrix, float p0, float p1, float p2, float p3) {
  stokes_values s{0.0f, 0.0f, 0.0f};
  if constexpr (needs_s0(Set)) s.s0 = weighted_sum(matrix.m, p0, p1, p2, p3) * kHalf;
  if constexpr (needs_s1(Set)) s.s1 = weighted_sum(matrix.m + 4, p0, p1, p2, p3);
  if constexpr (needs_s2(Set)) s.s2 = weighted_sum(matrix.m + 8, p0, p1, p2, p3);
  return s;
}

// One pixel with neighbour offsets Dx, Dy: stokes_pixel is <+1, +1>; the mirrored forms take -1 where the
// neighbour is missing (last column: Dx; last row: Dy; the corner: both).
template <unsigned Set, bool Rescale, int Dx, int Dy>
inline void window_pixel(ptrdiff_t r, ptrdiff_t c, const calibration_matrix& matrix,
                         const polar_transform_parameters& p, const image_view_set& v) {
  const uint16_t* row = v.input.row(r);
  const uint16_t* other = v.input.row(r + Dy);
  const stokes_values s = stokes_of<Set>(matrix, row[c], row[c + Dx], other[c], other[c + Dx]);
  const float cmax = p.max_value_float;
  const ptrdiff_t n = r * static_cast<ptrdiff_t>(v.input.columns) + c;
  if constexpr (has(Set, out_normalized)) {
    p.normalized_stokes_output[2 * n] = s.s1 / s.s0;
    p.normalized_stokes_output[2 * n + 1] = s.s2 / s.s0;
  }
  auto stokes_image = [&](float value) {
    if constexpr (rescales(Set, Rescale)) value = (cmax * value) / p.full_scale_value;
    return static_cast<uint16_t>(clamp_round(value, cmax));
  };
  if constexpr (has(Set, out_s0)) v.total_intensity.data[n] = stokes_image(s.s0);
  if constexpr (has(Set, out_s1)) v.s1.data[n] = stokes_image(s.s1);
  if constexpr (has(Set, out_s2)) v.s2.data[n] = stokes_image(s.s2);
  if constexpr (has(Set, out_azimuth)) {
    const float theta = azimuth_angle(s.s1, s.s2);
    v.azimuth.data[n] = static_cast<uint16_t>(clamp_round(((theta * kDegrees + kNinety) * cmax) / kOneEighty, cmax));
  }
  if constexpr (has(Set, out_dolp)) {
    const float d = s.s0 == 0.0f ? 0.0f : square_root((s.s1 * s.s1) + (s.s2 * s.s2)) * reciprocal_estimate(s.s0);
    v.dolp.data[n] = static_cast<uint16_t>(clamp_round(d * cmax, cmax));
  }
}

// The border routines of one output set and scaling. Rows y and columns c are even; every call passes the
// matrix of its pixel's cell position.
template <unsigned Set, bool Rescale>
struct polar_pixels {
  using params = polar_transform_parameters;

  static void stokes_pixel(ptrdiff_t r, ptrdiff_t c, const calibration_matrix& m, const params& p,
                           const image_view_set& v) {
    window_pixel<Set, Rescale, 1, 1>(r, c, m, p, v);
  }
  static void last_column_pixel(ptrdiff_t r, ptrdiff_t c, const calibration_matrix& m, const params& p,
                                const image_view_set& v) {
    window_pixel<Set, Rescale, -1, 1>(r, c, m, p, v);
  }
  static void last_row_pixel(ptrdiff_t r, ptrdiff_t c, const calibration_matrix& m, const params& p,
                             const image_view_set& v) {
    window_pixel<Set, Rescale, 1, -1>(r, c, m, p, v);
  }
  static void corner_pixel(ptrdiff_t r, ptrdiff_t c, const calibration_matrix& m, const params& p,
                           const image_view_set& v) {
    window_pixel<Set, Rescale, -1, -1>(r, c, m, p, v);
  }

  // The row tail of the row pair y: columns c, c + 2, ... while c < width - 2, two pixels of each row.
  static void row_tail(const params& p, const cell_matrix_set& set, const image_view_set& v, ptrdiff_t y,
                       ptrdiff_t c) {
    const calibration_matrix &tl = *set.position[top_left], &tr = *set.position[top_right];
    const calibration_matrix &bl = *set.position[bottom_left], &br = *set.position[bottom_right];
    for (; c < p.width - 2; c += 2) {
      stokes_pixel(y, c, tl, p, v);
      stokes_pixel(y, c + 1, tr, p, v);
      stokes_pixel(y + 1, c, bl, p, v);
      stokes_pixel(y + 1, c + 1, br, p, v);
    }
  }

  // Even width, once per row pair, c = width - 2.
  static void last_column_pair(const params& p, const cell_matrix_set& set, const image_view_set& v, ptrdiff_t y,
                               ptrdiff_t c) {
    stokes_pixel(y, c, *set.position[top_left], p, v);
    last_column_pixel(y, c + 1, *set.position[top_right], p, v);
    stokes_pixel(y + 1, c, *set.position[bottom_left], p, v);
    last_column_pixel(y + 1, c + 1, *set.position[bottom_right], p, v);
  }

  // Odd width, once per row pair, c = width - 1.
  static void last_column(const params& p, const cell_matrix_set& set, const image_view_set& v, ptrdiff_t y,
                          ptrdiff_t c) {
    last_column_pixel(y, c, *set.position[top_left], p, v);
    last_column_pixel(y + 1, c, *set.position[bottom_left], p, v);
  }

  // Even height: rows y = height - 2 and y + 1; the lower row takes row y as its neighbour.
  template <bool WidthEven>
  static void last_row_pair(const params& p, const cell_matrix_set& set, const image_view_set& v, ptrdiff_t y) {
    const calibration_matrix &tl = *set.position[top_left], &tr = *set.position[top_right];
    const calibration_matrix &bl = *set.position[bottom_left], &br = *set.position[bottom_right];
    ptrdiff_t i = 0;
    for (; i < p.width - 2; i += 2) {
      stokes_pixel(y, i, tl, p, v);
      stokes_pixel(y, i + 1, tr, p, v);
      last_row_pixel(y + 1, i, bl, p, v);
      last_row_pixel(y + 1, i + 1, br, p, v);
    }
    if constexpr (WidthEven) {
      stokes_pixel(y, i, tl, p, v);
      last_column_pixel(y, i + 1, tr, p, v);
      last_row_pixel(y + 1, i, bl, p, v);
      corner_pixel(y + 1, i + 1, br, p, v);
    } else {
      last_column_pixel(y, i, tl, p, v);
      corner_pixel(y + 1, i, bl, p, v);
    }
  }

  // Odd height: the one row y = height - 1, which takes row y - 1 as its neighbour.
  template <bool WidthEven>
  static void last_row(const params& p, const cell_matrix_set& set, const image_view_set& v, ptrdiff_t y) {
    const calibration_matrix &tl = *set.position[top_left], &tr = *set.position[top_right];
    ptrdiff_t i = 0;
    for (; i < p.width - 2; i += 2) {
      last_row_pixel(y, i, tl, p, v);
      last_row_pixel(y, i + 1, tr, p, v);
    }
    if constexpr (WidthEven) {
      last_row_pixel(y, i, tl, p, v);
      corner_pixel(y, i + 1, tr, p, v);
    } else {
      corner_pixel(y, i, tl, p, v);
    }
  }

  // The columns from `c` on of the row pair y: the row tail, then the last column pair or last column.
  template <bool WidthEven>
  static void finish_row_pair(const params& p, const cell_matrix_set& set, const image_view_set& v, ptrdiff_t y,
                              ptrdiff_t c) {
    row_tail(p, set, v, y, c);
    if constexpr (WidthEven) last_column_pair(p, set, v, y, p.width - 2);
    else last_column(p, set, v, y, p.width - 1);
  }

  // After the row pairs: y is height - 2 (even height) or height - 1 (odd height).
  template <bool HeightEven, bool WidthEven>
  static void final_rows(const params& p, const cell_matrix_set& set, const image_view_set& v, ptrdiff_t y) {
    if constexpr (HeightEven) last_row_pair<WidthEven>(p, set, v, y);
    else last_row<WidthEven>(p, set, v, y);
  }
};

}  // namespace kov::polarization::KOV_POLAR_ISA
