// The AVX2 kernel body of the polarization companion: one template over the output set, the scaling and
// the parities of height and width. A body computes every requested output of the whole image: row pairs
// from the top, 16 columns of both rows per vector step, the rest of each row pair and the final row or row
// pair by the per-pixel routines (polar_pixel.h, compiled here in namespace avx2 as the companion's own
// copy).
//
// Only the generated kernel units include this, all compiled with -mavx2 -ffp-contract=off (never FMA):
// every sum and product is rounded on its own, in the order of the per-pixel rule.
//
// A vector step at column c (a multiple of 16) of the row pair y reads columns c .. c + 23 of rows y, y + 1
// and y + 2: a 32-byte load at c and a 16-byte load at c + 16, of which only column c + 16 is used. The last
// step of a row reads at most column 16n + 7 < width, so no load leaves the row. Lane k of a half (columns
// h .. h + 7) holds the window (R, h + k), (R, h + k + 1), (R + 1, h + k), (R + 1, h + k + 1) and the matrix
// of its cell position (even lanes the left matrix of its row, odd lanes the right one): the even- and
// odd-column vectors of the rule, taken apart per lane, are exactly the samples at h + k and h + k + 1.
//
// Where the vector steps compute differently from the per-pixel routines:
//   azimuth       (theta * K + 90) * (C / 180), the quotient divided once per call, against
//                 ((theta * K + 90) * C) / 180: a count apart where the value lies next to a rounding
//                 boundary;
//   NaN S1        counts as zero in the lanes (theta is then 0 or +-pi/2 by S2), as non-zero in the
//                 per-pixel routine;
//   rescaled S    (S * C) * R, R the eight-lane reciprocal estimate of the full scale, against (C * S) / F.
#pragma once

#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#include "kov/polarization/polar_transform_parameters.h"
#include "polar_rule.h"

#define KOV_POLAR_ISA avx2
#include "polar_pixel.h"

namespace kov::polarization::avx2 {

// The step's helpers are folded into its loop: called, they would pass their vectors through memory.
#define KOV_POLAR_STEP inline __attribute__((always_inline))

// Per-call constants, eight equal lanes each.
struct avx2_constants {
  __m256 zero, half, sign, offset, bound, azimuth_scale, rescale;

  avx2_constants(const polar_transform_parameters& p, bool rescale_s) {
    zero = _mm256_setzero_ps();
    half = _mm256_set1_ps(kHalf);
    sign = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int32_t>(0x80000000u)));
    offset = _mm256_set1_ps(kNinety);
    bound = _mm256_set1_ps(p.max_value_float);
    azimuth_scale = _mm256_set1_ps(p.max_value_float / kOneEighty);  // the one true division of a call
    rescale = rescale_s ? _mm256_rcp_ps(_mm256_set1_ps(p.full_scale_value)) : zero;
  }
};

// P(t) = ((t * t) * b + a) * t, about atan(t) for |t| <= 1.
KOV_POLAR_STEP __m256 arctangent_polynomial(__m256 t) {
  const __m256 square = _mm256_mul_ps(t, t);
  return _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(square, _mm256_set1_ps(kAtanB)), _mm256_set1_ps(kAtanA)), t);
}

// Eight azimuth values from eight (S1, S2) pairs: theta about atan2(y, x) without branches, then
// ((theta * K) + offset) * scale clamped to 0 .. bound (a NaN gives the bound). Every comparison is
// ordered: false whenever a NaN takes part, so a NaN x counts as x = 0. Values of the formula that is not
// selected (an infinity from the reciprocal of zero) are masked away bitwise and never reach the result.
KOV_POLAR_STEP __m256 azimuth_avx2(const __m256& x, const __m256& y, const __m256& sign, const __m256& offset,
                                   const __m256& scale, const __m256& bound) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 nz = _mm256_cmp_ps(x, zero, _CMP_NEQ_OQ);
  const __m256 xdom = _mm256_cmp_ps(_mm256_andnot_ps(sign, x), _mm256_andnot_ps(sign, y), _CMP_GT_OQ);
  const __m256 ypos = _mm256_cmp_ps(y, zero, _CMP_GT_OQ);
  const __m256 ynonneg = _mm256_cmp_ps(y, zero, _CMP_GE_OQ);
  const __m256 yzero = _mm256_cmp_ps(y, zero, _CMP_EQ_OQ);
  const __m256 xpos = _mm256_cmp_ps(x, zero, _CMP_GT_OQ);

  const __m256 r = _mm256_mul_ps(y, _mm256_rcp_ps(x));  // about y / x
  const __m256 q = _mm256_rcp_ps(r);                    // about x / y
  const __m256 h = _mm256_or_ps(_mm256_set1_ps(kHalfPi), _mm256_andnot_ps(ypos, sign));

  const __m256 a_y = _mm256_add_ps(_mm256_sub_ps(zero, arctangent_polynomial(q)), h);
  const __m256 signed_pi = _mm256_or_ps(_mm256_set1_ps(kPi), _mm256_andnot_ps(ynonneg, sign));
  const __m256 c = _mm256_andnot_ps(xpos, signed_pi);
  const __m256 a_x = _mm256_add_ps(c, arctangent_polynomial(r));

  const __m256 a = _mm256_add_ps(_mm256_and_ps(xdom, a_x), _mm256_andnot_ps(xdom, a_y));
  const __m256 theta = _mm256_add_ps(_mm256_and_ps(nz, a), _mm256_andnot_ps(nz, _mm256_andnot_ps(yzero, h)));

  const __m256 value = _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(theta, _mm256_set1_ps(kDegrees)), offset), scale);
  return _mm256_max_ps(_mm256_min_ps(value, bound), zero);
}

// Rows 0 to 2 of the two matrices of one output row, lane by lane: left, right, left, right, ...
struct lane_matrix {
  __m256 m[3][4];
};

inline lane_matrix lanes_of(const calibration_matrix& left, const calibration_matrix& right) {
  lane_matrix out;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) {
      const float l = left.m[4 * i + j], r = right.m[4 * i + j];
      out.m[i][j] = _mm256_setr_ps(l, r, l, r, l, r, l, r);
    }
  return out;
}

// The samples of one row for one step at column c, as exact floats: here[h] holds columns
// c + 8h .. c + 8h + 7, next[h] the columns one to the right.
struct row_step {
  __m256 here[2], next[2];

  KOV_POLAR_STEP explicit row_step(const uint16_t* at) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m128i low = _mm256_castsi256_si128(v);
    const __m128i high = _mm256_extracti128_si256(v, 1);
    const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16));  // column c + 16 used
    here[0] = widen(low);
    next[0] = widen(_mm_alignr_epi8(high, low, 2));
    here[1] = widen(high);
    next[1] = widen(_mm_alignr_epi8(tail, high, 2));
  }
  static KOV_POLAR_STEP __m256 widen(__m128i samples) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(samples));
  }
};

KOV_POLAR_STEP __m256 weighted_sum(const __m256 (&row)[4], __m256 p0, __m256 p1, __m256 p2, __m256 p3) {
  const __m256 sum = _mm256_add_ps(_mm256_mul_ps(row[0], p0), _mm256_mul_ps(row[1], p1));
  return _mm256_add_ps(_mm256_add_ps(sum, _mm256_mul_ps(row[2], p2)), _mm256_mul_ps(row[3], p3));
}

// 16 clamped lanes (two halves, 0 .. C <= 65535 or negative) converted in the caller's rounding mode,
// narrowed with unsigned saturation and stored in column order: the pack works per 128-bit lane, so the
// 64-bit quarters are put back in order before the store.
KOV_POLAR_STEP void store_16(uint16_t* out, __m256 low, __m256 high) {
  const __m256i packed = _mm256_packus_epi32(_mm256_cvtps_epi32(low), _mm256_cvtps_epi32(high));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute4x64_epi64(packed, 0xD8));
}

// The 16 pixels of one output row from element n on: its own row and the row below.
template <unsigned Set, bool Rescale>
KOV_POLAR_STEP void vector_row(const lane_matrix& m, const row_step& a, const row_step& b, const avx2_constants& k,
                               const polar_transform_parameters& p, const image_view_set& v, ptrdiff_t n) {
  __m256 s0[2], s1[2], s2[2];
  for (int h = 0; h < 2; ++h) {
    s0[h] = s1[h] = s2[h] = k.zero;
    if constexpr (needs_s0(Set))
      s0[h] = _mm256_mul_ps(weighted_sum(m.m[0], a.here[h], a.next[h], b.here[h], b.next[h]), k.half);
    if constexpr (needs_s1(Set)) s1[h] = weighted_sum(m.m[1], a.here[h], a.next[h], b.here[h], b.next[h]);
    if constexpr (needs_s2(Set)) s2[h] = weighted_sum(m.m[2], a.here[h], a.next[h], b.here[h], b.next[h]);
  }
  if constexpr (has(Set, out_normalized)) {
    float* out = p.normalized_stokes_output + 2 * n;
    for (int h = 0; h < 2; ++h) {
      const __m256 n1 = _mm256_div_ps(s1[h], s0[h]), n2 = _mm256_div_ps(s2[h], s0[h]);
      const __m256 lo = _mm256_unpacklo_ps(n1, n2), hi = _mm256_unpackhi_ps(n1, n2);  // pixels 0 1 4 5, 2 3 6 7
      _mm256_storeu_ps(out + 16 * h, _mm256_permute2f128_ps(lo, hi, 0x20));
      _mm256_storeu_ps(out + 16 * h + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    }
  }
  auto stokes_image = [&](__m256 s) {
    if constexpr (rescales(Set, Rescale)) s = _mm256_mul_ps(_mm256_mul_ps(s, k.bound), k.rescale);
    return _mm256_min_ps(s, k.bound);  // a NaN gives C; a negative value saturates to 0 in the pack
  };
  if constexpr (has(Set, out_s0)) store_16(v.total_intensity.data + n, stokes_image(s0[0]), stokes_image(s0[1]));
  if constexpr (has(Set, out_s1)) store_16(v.s1.data + n, stokes_image(s1[0]), stokes_image(s1[1]));
  if constexpr (has(Set, out_s2)) store_16(v.s2.data + n, stokes_image(s2[0]), stokes_image(s2[1]));
  if constexpr (has(Set, out_azimuth)) {
    __m256 az[2];
    for (int h = 0; h < 2; ++h)
      az[h] = _mm256_min_ps(azimuth_avx2(s1[h], s2[h], k.sign, k.offset, k.azimuth_scale, k.bound), k.bound);
    store_16(v.azimuth.data + n, az[0], az[1]);
  }
  if constexpr (has(Set, out_dolp)) {
    __m256 d[2];
    for (int h = 0; h < 2; ++h) {
      const __m256 magnitude = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(s2[h], s2[h]), _mm256_mul_ps(s1[h], s1[h])));
      const __m256 ratio = _mm256_andnot_ps(_mm256_cmp_ps(s0[h], k.zero, _CMP_EQ_OQ),
                                            _mm256_mul_ps(_mm256_rcp_ps(s0[h]), magnitude));
      d[h] = _mm256_min_ps(_mm256_mul_ps(ratio, k.bound), k.bound);
    }
    store_16(v.dolp.data + n, d[0], d[1]);
  }
}

// One kernel body. A set without S images is instantiated only with Rescale false (it serves both
// scalings). The phase reaches it only through the matrix set.
template <unsigned Set, bool Rescale, bool HeightEven, bool WidthEven>
void polar_body(const polar_transform_parameters* record, const cell_matrix_set* matrices) {
  using pixels = polar_pixels<Set, Rescale>;
  const polar_transform_parameters& p = *record;
  const cell_matrix_set& set = *matrices;
  const image_view_set v = image_view_set::of(p);
  constexpr bool kRescaleS = rescales(Set, Rescale);
  const avx2_constants k(p, kRescaleS);
  const lane_matrix top = lanes_of(*set.position[top_left], *set.position[top_right]);
  const lane_matrix bottom = lanes_of(*set.position[bottom_left], *set.position[bottom_right]);
  const ptrdiff_t width = p.width, height = p.height;
  const ptrdiff_t steps = width >= 32 ? width / 16 - 1 : 0;  // at least 16 columns stay for the routines

  ptrdiff_t y = 0;
  for (; y + 2 < height; y += 2) {
    const uint16_t* row0 = v.input.row(y);
    const uint16_t* row1 = row0 + width;
    const uint16_t* row2 = row1 + width;
    const ptrdiff_t n0 = y * width, n1 = n0 + width;
    for (ptrdiff_t c = 0; c < 16 * steps; c += 16) {
      const row_step a(row0 + c), b(row1 + c), d(row2 + c);
      vector_row<Set, Rescale>(top, a, b, k, p, v, n0 + c);
      vector_row<Set, Rescale>(bottom, b, d, k, p, v, n1 + c);
    }
    pixels::template finish_row_pair<WidthEven>(p, set, v, y, 16 * steps);
  }
  pixels::template final_rows<HeightEven, WidthEven>(p, set, v, y);
}

}  // namespace kov::polarization::avx2

#undef KOV_POLAR_STEP
