// The SSE kernel body of the polarization library: one template over the output set, the scaling and the
// parities of height and width. A body computes every requested output of the whole image: row pairs from
// the top, four pixels of both rows per vector step, the rest of each row pair and the final row or row
// pair by the per-pixel routines (polar_pixel.h).
//
// Each generated translation unit includes this with KOV_POLAR_ISA set to sse2 or sse41 (and KOV_POLAR_SSE41
// to 0 or 1). The sse41 twin is the same template compiled for SSE4.1 (target pragma) in its own namespace:
// zero-extension and byte alignment of the widened samples, blends, unsigned-saturating packs for the
// 16-bit stores. The sse2 form does the same with baseline SSE2; both read the same samples and write the
// same bits.
//
// A vector step at column x (a multiple of 4) of the row pair y uses columns x .. x + 4 of rows y, y + 1
// and y + 2 and reads at most column x + 7 (the last step at most column width - 1). Lane i of output row
// R takes the window
// (R, x + i), (R, x + i + 1), (R + 1, x + i), (R + 1, x + i + 1) and the matrix of its cell position (left
// column for lanes 0 and 2). Per lane it computes what the per-pixel step computes, in the same order, with
// two exceptions: the azimuth is (theta * K + 90) * A with A = max / 180 divided once per call, and the
// rescaled S images are (S * C) * R with R the packed reciprocal estimate of the full scale.
#pragma once

#include <emmintrin.h>
#include <smmintrin.h>
#include <stddef.h>
#include <stdint.h>

#include <bit>
#include <type_traits>

#include "kov/polarization/polar_transform_parameters.h"
#include "polar_rule.h"

#ifndef KOV_POLAR_SSE41
#error "define KOV_POLAR_SSE41 (0 or 1) before including polar_sse_body.h"
#endif

#if KOV_POLAR_SSE41
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sse4.1"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse4.1")
#endif
#endif

#include "polar_pixel.h"

namespace kov::polarization::KOV_POLAR_ISA {

inline constexpr bool kUseSse41 = KOV_POLAR_SSE41 != 0;

// The helpers of the vector step are folded into the step's loop: called, they would pass their vectors
// through memory and reload the lane matrices at every step.
#define KOV_POLAR_STEP inline __attribute__((always_inline))

// Lanes of if_set where mask (a comparison result: all ones or all zeros per lane) is set, else if_clear.
KOV_POLAR_STEP __m128 select(__m128 mask, __m128 if_set, __m128 if_clear) {
  if constexpr (kUseSse41) return _mm_blendv_ps(if_clear, if_set, mask);
  else return _mm_or_ps(_mm_and_ps(mask, if_set), _mm_andnot_ps(mask, if_clear));
}

// Rows 0 to 2 of two matrices, lane by lane: left, right, left, right.
struct lane_matrix {
  __m128 m[3][4];
};

inline lane_matrix lanes_of(const calibration_matrix& left, const calibration_matrix& right) {
  lane_matrix out;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j)
      out.m[i][j] = _mm_setr_ps(left.m[4 * i + j], right.m[4 * i + j], left.m[4 * i + j], right.m[4 * i + j]);
  return out;
}

// One row of samples walked left to right; each step gives the windows' two views of it, columns
// x .. x + 3 (here) and x + 1 .. x + 4 (next), as exact floats. With SSE4.1 each step widens only columns
// x + 4 .. x + 7 and aligns them with the previous four; the sse2 form widens one 16-byte load of columns
// x .. x + 7 twice. Either reads at most column x + 7.
class row_samples {
 public:
  explicit row_samples(const uint16_t* row) : row_(row) {
    if constexpr (kUseSse41) low_ = _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row)));
  }

  KOV_POLAR_STEP void step(ptrdiff_t x) {
    if constexpr (kUseSse41) {
      const __m128i high = _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row_ + x + 4)));
      here = _mm_cvtepi32_ps(low_);
      next = _mm_cvtepi32_ps(_mm_alignr_epi8(high, low_, 4));
      low_ = high;
    } else {
      const __m128i zero = _mm_setzero_si128();
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row_ + x));
      here = _mm_cvtepi32_ps(_mm_unpacklo_epi16(v, zero));
      next = _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_srli_si128(v, 2), zero));
    }
  }
  __m128 here, next;

 private:
  const uint16_t* row_;
  __m128i low_;
};

// Four clamped lanes (0 .. C <= 65535) converted in the caller's rounding mode and stored as 16 bits.
KOV_POLAR_STEP void store_16(uint16_t* out, __m128 clamped) {
  const __m128i v = _mm_cvtps_epi32(clamped);
  if constexpr (kUseSse41) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi32(v, v));
  } else {
    // Values fit 16 bits unsigned: shift them into the signed range, pack, shift back.
    const __m128i bias32 = _mm_set1_epi32(0x8000);
    const __m128i packed = _mm_packs_epi32(_mm_sub_epi32(v, bias32), _mm_sub_epi32(v, bias32));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_xor_si128(packed, _mm_set1_epi16(-0x8000)));
  }
}

// Formed once per body call.
struct vector_constants {
  __m128 zero, cmax, dolp_scale, azimuth_scale, rescale;

  vector_constants(const polar_transform_parameters& p, bool azimuth, bool rescale_s) {
    zero = _mm_setzero_ps();
    cmax = _mm_set1_ps(p.max_value_float);
    dolp_scale = _mm_set1_ps(static_cast<float>(p.max_value));
    azimuth_scale = azimuth ? _mm_set1_ps(static_cast<float>(p.max_value) / kOneEighty) : zero;
    rescale = rescale_s ? _mm_rcp_ps(_mm_set1_ps(p.full_scale_value)) : zero;
  }
  KOV_POLAR_STEP __m128 clamp(__m128 v) const { return _mm_max_ps(_mm_min_ps(v, cmax), zero); }
};

KOV_POLAR_STEP __m128 weighted_sum(const __m128 (&row)[4], __m128 p0, __m128 p1, __m128 p2, __m128 p3) {
  return _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(row[0], p0), _mm_mul_ps(row[1], p1)), _mm_mul_ps(row[2], p2)),
                    _mm_mul_ps(row[3], p3));
}

KOV_POLAR_STEP __m128 arctangent_polynomial(__m128 t) {
  return _mm_mul_ps(t, _mm_add_ps(_mm_set1_ps(kAtanA), _mm_mul_ps(_mm_set1_ps(kAtanB), _mm_mul_ps(t, t))));
}

// theta of four lanes, the cases chosen by masks (a NaN S1 is non-zero and fails the magnitude test). The
// signed constants are built by flipping sign bits: g = +-pi/2 by S2 > 0; c = 0 where S1 > 0, else +-pi by
// S2 >= 0.
KOV_POLAR_STEP __m128 azimuth_angle(__m128 s1, __m128 s2) {
  const __m128 zero = _mm_setzero_ps();
  const __m128 sign = _mm_set1_ps(-0.0f);
  const __m128 z = _mm_mul_ps(s2, _mm_rcp_ps(s1));
  const __m128 w = _mm_rcp_ps(z);
  const __m128 g = _mm_xor_ps(_mm_set1_ps(kHalfPi), _mm_andnot_ps(_mm_cmpgt_ps(s2, zero), sign));
  const __m128 signed_pi = _mm_xor_ps(_mm_set1_ps(kPi), _mm_andnot_ps(_mm_cmpge_ps(s2, zero), sign));
  const __m128 c = _mm_andnot_ps(_mm_cmpgt_ps(s1, zero), signed_pi);
  const __m128 ratio = _mm_add_ps(arctangent_polynomial(z), c);
  const __m128 inverse = _mm_add_ps(_mm_sub_ps(zero, arctangent_polynomial(w)), g);
  const __m128 smaller = _mm_cmplt_ps(_mm_andnot_ps(sign, s2), _mm_andnot_ps(sign, s1));
  const __m128 off_axis = select(smaller, ratio, inverse);
  const __m128 on_axis = _mm_andnot_ps(_mm_cmpeq_ps(s2, zero), g);
  return select(_mm_cmpneq_ps(s1, zero), off_axis, on_axis);
}

// Four pixels of one output row, starting at element n, from their windows p0 .. p3.
template <unsigned Set, bool Rescale>
KOV_POLAR_STEP void vector_pixels(const lane_matrix& m, __m128 p0, __m128 p1, __m128 p2, __m128 p3,
                          const vector_constants& k, const polar_transform_parameters& p, const image_view_set& v,
                          ptrdiff_t n) {
  __m128 s0 = k.zero, s1 = k.zero, s2 = k.zero;
  if constexpr (needs_s0(Set)) s0 = _mm_mul_ps(weighted_sum(m.m[0], p0, p1, p2, p3), _mm_set1_ps(kHalf));
  if constexpr (needs_s1(Set)) s1 = weighted_sum(m.m[1], p0, p1, p2, p3);
  if constexpr (needs_s2(Set)) s2 = weighted_sum(m.m[2], p0, p1, p2, p3);
  if constexpr (has(Set, out_normalized)) {
    const __m128 n1 = _mm_div_ps(s1, s0), n2 = _mm_div_ps(s2, s0);
    float* out = p.normalized_stokes_output + 2 * n;
    _mm_storeu_ps(out, _mm_unpacklo_ps(n1, n2));
    _mm_storeu_ps(out + 4, _mm_unpackhi_ps(n1, n2));
  }
  auto stokes_image = [&](__m128 s) {
    if constexpr (rescales(Set, Rescale)) s = _mm_mul_ps(_mm_mul_ps(s, k.cmax), k.rescale);
    return k.clamp(s);
  };
  if constexpr (has(Set, out_s0)) store_16(v.total_intensity.data + n, stokes_image(s0));
  if constexpr (has(Set, out_s1)) store_16(v.s1.data + n, stokes_image(s1));
  if constexpr (has(Set, out_s2)) store_16(v.s2.data + n, stokes_image(s2));
  if constexpr (has(Set, out_azimuth)) {
    const __m128 theta = azimuth_angle(s1, s2);
    const __m128 value =
        _mm_mul_ps(_mm_add_ps(_mm_mul_ps(theta, _mm_set1_ps(kDegrees)), _mm_set1_ps(kNinety)), k.azimuth_scale);
    store_16(v.azimuth.data + n, k.clamp(value));
  }
  if constexpr (has(Set, out_dolp)) {
    __m128 d = _mm_mul_ps(_mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(s1, s1), _mm_mul_ps(s2, s2))), _mm_rcp_ps(s0));
    d = _mm_andnot_ps(_mm_cmpeq_ps(s0, k.zero), d);
    store_16(v.dolp.data + n, k.clamp(_mm_mul_ps(d, k.dolp_scale)));
  }
}

// One kernel body. A set without S images is instantiated only with Rescale false (it serves both
// scalings); the DoLP-only kernel is the instance for out_dolp alone.
template <unsigned Set, bool Rescale, bool HeightEven, bool WidthEven>
void polar_body(const polar_transform_parameters* record, const cell_matrix_set* matrices) {
  using pixels = polar_pixels<Set, Rescale>;
  const polar_transform_parameters& p = *record;
  const cell_matrix_set& set = *matrices;
  const image_view_set v = image_view_set::of(p);
  const vector_constants k(p, has(Set, out_azimuth), rescales(Set, Rescale));
  const lane_matrix top = lanes_of(*set.position[top_left], *set.position[top_right]);
  const lane_matrix bottom = lanes_of(*set.position[bottom_left], *set.position[bottom_right]);
  const ptrdiff_t width = p.width, height = p.height;
  const ptrdiff_t steps = width / 4 - 1 > 0 ? width / 4 - 1 : 0;  // at least four columns stay scalar

  ptrdiff_t y = 0;
  for (; y < height - 2; y += 2) {
    const uint16_t* row0 = v.input.row(y);
    const uint16_t* row1 = row0 + width;
    const uint16_t* row2 = row1 + width;
    const ptrdiff_t n0 = y * width, n1 = n0 + width;
    if (steps > 0) {
      row_samples a(row0), b(row1), c(row2);
      for (ptrdiff_t x = 0; x < 4 * steps; x += 4) {
        a.step(x), b.step(x), c.step(x);
        vector_pixels<Set, Rescale>(top, a.here, a.next, b.here, b.next, k, p, v, n0 + x);
        vector_pixels<Set, Rescale>(bottom, b.here, b.next, c.here, c.next, k, p, v, n1 + x);
      }
    }
    pixels::template finish_row_pair<WidthEven>(p, set, v, y, 4 * steps);
  }
  pixels::template final_rows<HeightEven, WidthEven>(p, set, v, y);
}

}  // namespace kov::polarization::KOV_POLAR_ISA

#undef KOV_POLAR_STEP

#if KOV_POLAR_SSE41
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
