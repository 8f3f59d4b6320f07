// The one per-pixel loop of every scalar colour kernel, and the kernels made from it (see
// scalar_kernels.h for the two ways of building them). Included only by the generated translation units
// that instantiate the family.
//
// Per pixel: read blue, green and red; replace a channel by the low 16 bits of its input table's entry;
// matrix product in single precision ((M0 R + M1 G) + M2 B per row, every product and sum rounded); widen
// to double, add one half, truncate (results beyond a signed 32-bit integer and not-a-number give
// -2147483648); clamp with min then max; replace by the whole output table entry; shift; store the low 16
// or 8 bits; alpha 0.
//
// How the loop runs: four pixels at a time in SSE2 registers (the x86-64 baseline), one pixel in each
// lane. The matrix takes the same single-precision products and sums in the same order as one pixel on
// its own; the conversion, clamp included, is an equal single-precision form of the rule
// (to_clamped_int). The last one to four pixels of an image are read into a zero-padded group and
// written back lane by lane. Table look-ups have no vector form in SSE2: a kernel with tables works on
// blocks of pixels, with the look-ups as plain loops over the samples of the block between the vector
// steps, and only for the channels whose table is on. The options are decided before the loop: which
// body runs (the dispatch tree and the shape), which channels look up a table, and, once per call,
// whether the matrix can reach 2^31 at all (a matrix that cannot skips that test).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "scalar_kernels.h"

namespace kov::color::scalar {

// How a body treats one channel's table: absent, the record's table, or the table of the kernel's plan
// (none when the plan's pointer is null).
enum class table_use : uint8_t { off, on, planned };
// How a body shifts one channel: not, by the record's distance to the left or right, or by the plan's
// left and right counts (one of them 0).
enum class shift_use : uint8_t { none, left, right, planned };

// The compile-time shape of one body; channels in the order blue, green, red.
struct body_shape {
  int32_t input_format = 0;
  int32_t output_format = 0;
  bool alpha = false;
  table_use input[3] = {};
  table_use output[3] = {};
  shift_use shift[3] = {};
};

// What a kernel fixes for a body with planned channels. A null table is a table that is off.
struct kernel_plan {
  const uint32_t* input_table[3];
  uint32_t input_last[3];  // last index of each input table
  const uint32_t* output_table[3];
  int32_t left[3];
  int32_t right[3];
};

// The tables and shift counts a body uses, in locals of the body: the channels the shape fixes take them
// from the record, the planned ones from the kernel's plan.
template <body_shape S>
inline __attribute__((always_inline)) kernel_plan resolve(const color_transform_params* p, const kernel_plan& plan) {
  kernel_plan k = plan;
  const uint32_t* const in_tables[3] = {p->blue_input_lut, p->green_input_lut, p->red_input_lut};
  const uint32_t* const out_tables[3] = {p->blue_output_lut, p->green_output_lut, p->red_output_lut};
  const int32_t distances[3] = {p->blue_shift, p->green_shift, p->red_shift};
  for (int c = 0; c < 3; ++c) {
    if (S.input[c] == table_use::on) k.input_table[c] = in_tables[c], k.input_last[c] = p->input_lut_last_index;
    if (S.output[c] == table_use::on) k.output_table[c] = out_tables[c];
    if (S.shift[c] == shift_use::left) k.left[c] = distances[c], k.right[c] = 0;
    if (S.shift[c] == shift_use::right) k.left[c] = 0, k.right[c] = -distances[c];
  }
  return k;
}

// Whether a body has an input (output) table stage at all.
template <body_shape S>
constexpr bool any_input_table = S.input[0] != table_use::off || S.input[1] != table_use::off ||
                                 S.input[2] != table_use::off;
template <body_shape S>
constexpr bool any_output_table = S.output[0] != table_use::off || S.output[1] != table_use::off ||
                                  S.output[2] != table_use::off;

// Three channels of four pixels, 32-bit lanes, in the order blue, green, red.
struct group {
  __m128i c[3];
};

// ---- Reading samples ----------------------------------------------------------------------------------

// Memory order of the channels of an interleaved format: the channel (0 blue, 1 green, 2 red) of the
// first, second and third sample of a pixel.
constexpr int memory_channel(int32_t format, int position) {
  return format == interleaved_rgb ? 2 - position : position;
}

template <int A, int B, int C, int D>
inline __attribute__((always_inline)) __m128i shuffle2(__m128i x, __m128i y) {
  return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(x), _mm_castsi128_ps(y), _MM_SHUFFLE(D, C, B, A)));
}

// Pixels k .. k + 3 widened to 32 bits. Pixel k + 4 must be inside the image too: an interleaved pixel
// is read as the 8 bytes from its first sample, which take in the next pixel's first sample.
template <int32_t Format>
inline __attribute__((always_inline)) group load_group(const uint16_t* in, size_t n, size_t k) {
  const __m128i zero = _mm_setzero_si128();
  group g;
  if constexpr (Format == planar_bgr) {
    for (int c = 0; c < 3; ++c)
      g.c[c] = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + c * n + k)), zero);
  } else {
    // Pixel j as 16-bit lanes q0 q1 q2 x (q: sample position), two pixels per register.
    const uint16_t* src = in + 3 * k;
    const auto pixel = [src](int j) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + 3 * j)); };
    const __m128i p01 = _mm_unpacklo_epi64(pixel(0), pixel(1)), p23 = _mm_unpacklo_epi64(pixel(2), pixel(3));
    // Interleave twice: positions 0 and 1 of pixels 0..3, then position 2.
    const __m128i t0 = _mm_unpacklo_epi16(p01, p23), t1 = _mm_unpackhi_epi16(p01, p23);
    const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);
    g.c[memory_channel(Format, 0)] = _mm_unpacklo_epi16(u0, zero);
    g.c[memory_channel(Format, 1)] = _mm_unpackhi_epi16(u0, zero);
    g.c[memory_channel(Format, 2)] = _mm_unpacklo_epi16(u1, zero);
  }
  return g;
}

// Pixels k .. k + count - 1 (count 1..4) into the first lanes of a group; the other lanes hold 0. Out
// of line (as is the partial store): it runs once per image, and is shared by every body of its format.
template <int32_t Format>
__attribute__((noinline)) group load_partial_group(const uint16_t* in, size_t n, size_t k, size_t count) {
  alignas(16) int32_t lanes[3][4] = {};
  for (size_t j = 0; j < count && j < 4; ++j) {
    const size_t i = k + j;
    for (int c = 0; c < 3; ++c) {
      if constexpr (Format == planar_bgr) {
        lanes[c][j] = in[c * n + i];
      } else {
        lanes[memory_channel(Format, c)][j] = in[3 * i + c];
      }
    }
  }
  group g;
  for (int c = 0; c < 3; ++c) g.c[c] = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes[c]));
  return g;
}

// ---- The matrix and the conversion to integers --------------------------------------------------------

// The coefficients and bounds of one call, in every lane.
struct transform_constants {
  __m128 m[9];
  __m128 low[3], high[3];  // per channel (blue, green, red): min - 0.5 and max - 0.5
  // Every coefficient is finite and each row's absolute values sum to at most 16,384: then no matrix
  // value can reach 2^31 (at most 16,384 x 65,535 plus a few rounding steps) or be not a number.
  bool bounded;
};

inline transform_constants constants_of(const color_transform_params* p) {
  float m[9];
  memcpy(m, p->processor, sizeof m);  // the processor's first member, row-major
  transform_constants k;
  for (int i = 0; i < 9; ++i) k.m[i] = _mm_set1_ps(m[i]);
  const uint16_t mins[3] = {p->blue_min, p->green_min, p->red_min};
  const uint16_t maxs[3] = {p->blue_max, p->green_max, p->red_max};
  for (int c = 0; c < 3; ++c) {
    // Exact in single precision: the bounds are below 65,536.
    k.low[c] = _mm_set1_ps(static_cast<float>(mins[c]) - 0.5f);
    k.high[c] = _mm_set1_ps(static_cast<float>(maxs[c]) - 0.5f);
  }
  k.bounded = true;
  for (int row = 0; row < 3; ++row) {
    double sum = 0;
    for (int i = 0; i < 3; ++i) sum += std::fabs(static_cast<double>(m[3 * row + i]));
    if (!(sum <= 16384.0)) k.bounded = false;  // also for infinite and not-a-number coefficients
  }
  return k;
}

// A matrix value to its clamped integer, lane by lane, equal to: d = double(value) + 0.5; v = d truncated
// toward zero, or -2147483648 when that does not fit a signed 32-bit integer or value is not a number;
// v = max(min(v, max), min). Biased, the result is v - 32768 (see store_group). Bounded: the value is
// known to be below 2^31 and a number (transform_constants::bounded).
//
// Why it is equal: a value of 2^31 or more, or not a number, gives -2147483648 and so the channel's min,
// as 0 does here (min >= 0). Below 2^31, double(value) + 0.5 is exact, and a value below -0.5 ends at min
// either way. In between, truncating x + 0.5 is floor(x + 0.5), which is non-decreasing and maps each
// k - 0.5 to the integer k, so clamping the integer to min..max is clamping x to min - 0.5 .. max - 0.5
// first (in the same order). For the clamped x (-0.5 .. 65,534.5), floor(x + 0.5) is x + (0.5 - 2^-25)
// rounded to single precision and truncated: the one value that single-precision x + 0.5 would round up
// to the next integer, 0.5 - 2^-25, then stays below 1, and every k - 0.5 still reaches k. Checked
// against the plain rule for every single-precision value. This holds under round to nearest (a downward
// rounding of x + (0.5 - 2^-25) takes k - 0.5 to k - 1); the transform runs every kernel under it, whatever
// the caller's mode (color_correction.cpp, DefaultFloatEnvironment).
template <bool Bounded, bool Biased>
inline __attribute__((always_inline)) __m128i to_clamped_int(__m128 value, __m128 low, __m128 high) {
  __m128 x = value;
  if constexpr (!Bounded) x = _mm_and_ps(_mm_cmplt_ps(x, _mm_set1_ps(2147483648.0f)), x);  // huge, NaN: 0
  x = _mm_max_ps(_mm_min_ps(x, high), low);
  const __m128i v = _mm_cvttps_epi32(_mm_add_ps(x, _mm_set1_ps(0x1.fffffep-2f)));  // 0.5 - 2^-25
  if constexpr (Biased) return _mm_sub_epi32(v, _mm_set1_epi32(32768));
  return v;
}

// Samples (blue, green, red; 0..65,535) to clamped matrix results (blue, green, red).
template <bool Bounded, bool Biased>
inline __attribute__((always_inline)) group matrix_group(const group& s, const transform_constants& k) {
  const __m128 B = _mm_cvtepi32_ps(s.c[0]), G = _mm_cvtepi32_ps(s.c[1]), R = _mm_cvtepi32_ps(s.c[2]);
  const __m128 red = _mm_add_ps(_mm_add_ps(_mm_mul_ps(k.m[0], R), _mm_mul_ps(k.m[1], G)), _mm_mul_ps(k.m[2], B));
  const __m128 green = _mm_add_ps(_mm_add_ps(_mm_mul_ps(k.m[3], R), _mm_mul_ps(k.m[4], G)), _mm_mul_ps(k.m[5], B));
  const __m128 blue = _mm_add_ps(_mm_add_ps(_mm_mul_ps(k.m[6], R), _mm_mul_ps(k.m[7], G)), _mm_mul_ps(k.m[8], B));
  group v;
  v.c[0] = to_clamped_int<Bounded, Biased>(blue, k.low[0], k.high[0]);
  v.c[1] = to_clamped_int<Bounded, Biased>(green, k.low[1], k.high[1]);
  v.c[2] = to_clamped_int<Bounded, Biased>(red, k.low[2], k.high[2]);
  return v;
}

// ---- Shifts -------------------------------------------------------------------------------------------

struct shift_counts {
  __m128i left[3], right[3];
};

inline shift_counts shift_counts_of(const kernel_plan& k) {
  shift_counts s;
  for (int c = 0; c < 3; ++c) s.left[c] = _mm_cvtsi32_si128(k.left[c]), s.right[c] = _mm_cvtsi32_si128(k.right[c]);
  return s;
}

// Left shifts lose the bits beyond bit 31; right shifts fill from the sign bit.
template <body_shape S>
inline __attribute__((always_inline)) void shift_group(group& v, const shift_counts& s) {
  for (int c = 0; c < 3; ++c) {
    if (S.shift[c] == shift_use::left || S.shift[c] == shift_use::planned) v.c[c] = _mm_sll_epi32(v.c[c], s.left[c]);
    if (S.shift[c] == shift_use::right || S.shift[c] == shift_use::planned) v.c[c] = _mm_sra_epi32(v.c[c], s.right[c]);
  }
}

// ---- Writing samples ----------------------------------------------------------------------------------

// The low 16 bits of each 32-bit lane of a and b, in that order (sign-extended first, so that the
// saturating pack keeps them as they are).
inline __attribute__((always_inline)) __m128i low16(__m128i a, __m128i b) {
  return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
}
// The low 8 bits of each 32-bit lane of a, b, c and d, in that order.
inline __attribute__((always_inline)) __m128i low8(__m128i a, __m128i b, __m128i c, __m128i d) {
  const __m128i mask = _mm_set1_epi32(0xFF);
  return _mm_packus_epi16(_mm_packs_epi32(_mm_and_si128(a, mask), _mm_and_si128(b, mask)),
                          _mm_packs_epi32(_mm_and_si128(c, mask), _mm_and_si128(d, mask)));
}

inline __attribute__((always_inline)) void store_bytes(void* dst, __m128i v, int bytes) {
  if (bytes == 16) _mm_storeu_si128(static_cast<__m128i*>(dst), v);
  else if (bytes == 8) _mm_storel_epi64(static_cast<__m128i*>(dst), v);
  else {
    const int32_t word = _mm_cvtsi128_si32(v);
    memcpy(dst, &word, 4);
  }
}

// The final values of pixels k .. k + 3 to the output; pixel k + 4 must be inside the image too, and be
// written after these: 16-bit interleaved pixels without alpha are written as 8 bytes each, whose last
// two land on the next pixel's first sample. Biased values are clamped results less 32768 (-32768..32767,
// no table or shift after the clamp): their 16-bit samples need only the saturating pack and the sign
// bit flipped back; their low 8 bits are those of the values.
template <tree::output_width W, int32_t Format, bool Alpha, bool Biased>
inline __attribute__((always_inline)) void store_group(void* out, size_t n, size_t k, const group& v) {
  constexpr bool wide = W == tree::output_width::bits_16;
  const auto low16 = [](__m128i a, __m128i b) {
    if constexpr (Biased) return _mm_xor_si128(_mm_packs_epi32(a, b), _mm_set1_epi16(static_cast<int16_t>(0x8000)));
    else return scalar::low16(a, b);
  };
  using sample_t = std::conditional_t<wide, uint16_t, uint8_t>;
  sample_t* const base = static_cast<sample_t*>(out);
  const __m128i zero = _mm_setzero_si128();
  if constexpr (Format == planar_bgr) {
    for (int c = 0; c < 3; ++c) {
      if constexpr (wide) store_bytes(base + c * n + k, low16(v.c[c], v.c[c]), 8);
      else store_bytes(base + c * n + k, low8(v.c[c], v.c[c], v.c[c], v.c[c]), 4);
    }
    if constexpr (Alpha) store_bytes(base + 3 * n + k, zero, wide ? 8 : 4);
  } else {
    const __m128i q0 = v.c[memory_channel(Format, 0)], q1 = v.c[memory_channel(Format, 1)],
                  q2 = v.c[memory_channel(Format, 2)];
    if constexpr (Alpha) {
      // Pixel j: q0[j] q1[j] q2[j] alpha, the alpha value being 0 (biased: -32768).
      const __m128i alpha = Biased ? _mm_set1_epi32(-32768) : zero;
      const __m128i lo01 = _mm_unpacklo_epi32(q0, q1), hi01 = _mm_unpackhi_epi32(q0, q1);
      const __m128i lo2z = _mm_unpacklo_epi32(q2, alpha), hi2z = _mm_unpackhi_epi32(q2, alpha);
      const __m128i px0 = _mm_unpacklo_epi64(lo01, lo2z), px1 = _mm_unpackhi_epi64(lo01, lo2z);
      const __m128i px2 = _mm_unpacklo_epi64(hi01, hi2z), px3 = _mm_unpackhi_epi64(hi01, hi2z);
      sample_t* const dst = base + 4 * k;
      if constexpr (wide) {
        store_bytes(dst, low16(px0, px1), 16);
        store_bytes(dst + 8, low16(px2, px3), 16);
      } else {
        store_bytes(dst, low8(px0, px1, px2, px3), 16);
      }
    } else {
      sample_t* const dst = base + 3 * k;
      if constexpr (wide) {
        // 16-bit lanes: q0 of pixels 0..3, q1 of pixels 0..3; q2 of pixels 0..3 (twice).
        __m128i q01, q22;
        if constexpr (Biased) q01 = _mm_packs_epi32(q0, q1), q22 = _mm_packs_epi32(q2, q2);
        else q01 = scalar::low16(q0, q1), q22 = scalar::low16(q2, q2);
        const __m128i pairs = _mm_unpacklo_epi16(q01, _mm_unpackhi_epi64(q01, q01));  // q0 q1 of each pixel
        const __m128i twice = _mm_unpacklo_epi16(q22, q22);
        // Pixel j as q0 q1 q2 q2, two pixels per register.
        __m128i px01 = _mm_unpacklo_epi32(pairs, twice), px23 = _mm_unpackhi_epi32(pairs, twice);
        if constexpr (Biased) {
          const __m128i sign = _mm_set1_epi16(static_cast<int16_t>(0x8000));
          px01 = _mm_xor_si128(px01, sign), px23 = _mm_xor_si128(px23, sign);
        }
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), px01);
        _mm_storeh_pi(reinterpret_cast<__m64*>(dst + 3), _mm_castsi128_ps(px01));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 6), px23);
        _mm_storeh_pi(reinterpret_cast<__m64*>(dst + 9), _mm_castsi128_ps(px23));
      } else {
        // Twelve samples: a = q0[0] q1[0] q2[0] q0[1], b = q1[1] q2[1] q0[2] q1[2], c = q2[2] q0[3] q1[3] q2[3].
        const __m128i a = shuffle2<0, 2, 0, 2>(shuffle2<0, 0, 0, 0>(q0, q1), shuffle2<0, 0, 1, 1>(q2, q0));
        const __m128i b = shuffle2<0, 2, 0, 2>(shuffle2<1, 1, 1, 1>(q1, q2), shuffle2<2, 2, 2, 2>(q0, q1));
        const __m128i c = shuffle2<0, 2, 0, 2>(shuffle2<2, 2, 3, 3>(q2, q0), shuffle2<3, 3, 3, 3>(q1, q2));
        const __m128i bytes = low8(a, b, c, c);
        store_bytes(dst, bytes, 8);
        store_bytes(dst + 8, _mm_srli_si128(bytes, 8), 4);
      }
    }
  }
}

// The final values of the first count lanes (1..4) to pixels k .. k + count - 1.
template <tree::output_width W, int32_t Format, bool Alpha, bool Biased>
__attribute__((noinline)) void store_partial_group(void* out, size_t n, size_t k, size_t count, const group& v) {
  using sample_t = std::conditional_t<W == tree::output_width::bits_16, uint16_t, uint8_t>;
  sample_t* const base = static_cast<sample_t*>(out);
  alignas(16) int32_t lanes[3][4];
  const __m128i bias = _mm_set1_epi32(Biased ? 32768 : 0);
  for (int c = 0; c < 3; ++c) _mm_store_si128(reinterpret_cast<__m128i*>(lanes[c]), _mm_add_epi32(v.c[c], bias));
  for (size_t j = 0; j < count && j < 4; ++j) {
    const size_t i = k + j;
    if constexpr (Format == planar_bgr) {
      for (int c = 0; c < 3; ++c) base[c * n + i] = static_cast<sample_t>(lanes[c][j]);
      if constexpr (Alpha) base[3 * n + i] = 0;
    } else {
      constexpr size_t step = Alpha ? 4 : 3;
      for (int q = 0; q < 3; ++q) base[step * i + q] = static_cast<sample_t>(lanes[memory_channel(Format, q)][j]);
      if constexpr (Alpha) base[step * i + 3] = 0;
    }
  }
}

// ---- Table look-ups over a block ----------------------------------------------------------------------

// The look-ups are kept out of line and scalar: SSE2 has no gathering load, and a vectorised form of
// these loops only moves the indexes and entries between vector registers one at a time.
#if defined(__clang__)  // no per-function optimisation attribute
#define KOV_COLOR_LOOKUP __attribute__((noinline)) inline
#else
#define KOV_COLOR_LOOKUP __attribute__((noinline, optimize("no-tree-vectorize"))) inline
#endif

// Samples of one channel of a block through its input table: the entry's low 16 bits. A sample beyond a
// small table takes its last entry instead of reading past the table's end.
KOV_COLOR_LOOKUP void input_lookup(int32_t* __restrict samples, int count, const uint32_t* __restrict table,
                                   uint32_t last) {
  if (last >= 0xFFFFu) {  // the table has an entry for every sample
    for (int j = 0; j < count; ++j) samples[j] = static_cast<uint16_t>(table[static_cast<uint32_t>(samples[j])]);
  } else {
    for (int j = 0; j < count; ++j)
      samples[j] = static_cast<uint16_t>(table[std::min(static_cast<uint32_t>(samples[j]), last)]);
  }
}

// Clamped values of one channel of a block through its output table: the whole entry. The values lie
// within min..max, which the validation keeps inside the table.
KOV_COLOR_LOOKUP void output_lookup(int32_t* __restrict values, int count, const uint32_t* __restrict table) {
  for (int j = 0; j < count; ++j) values[j] = static_cast<int32_t>(table[static_cast<uint32_t>(values[j])]);
}

#undef KOV_COLOR_LOOKUP

// ---- The body -----------------------------------------------------------------------------------------

template <body_shape S>
constexpr bool any_shift = S.shift[0] != shift_use::none || S.shift[1] != shift_use::none ||
                           S.shift[2] != shift_use::none;

// Calls f with std::true_type when the call's matrix is bounded (transform_constants), else with
// std::false_type. The full family always takes the general form: two forms would double its size.
template <class Fn>
inline __attribute__((always_inline)) void pick_matrix_form(const transform_constants& k, Fn&& f) {
#ifndef KOV_COLOR_FULL_FAMILY
  if (k.bounded) return f(std::true_type{});
#endif
  f(std::false_type{});
}

template <tree::output_width W, body_shape S>
void color_kernel_body(const color_transform_params* p, int32_t start, const kernel_plan& plan) {
  const int32_t count = p->pixel_count;
  if (!(start < count)) return;
  const transform_constants constants = constants_of(p);
  const kernel_plan use = resolve<S>(p, plan);
  const shift_counts shifts = shift_counts_of(use);
  // Clamped results that go straight to the output are kept less 32768 (cheaper to store).
  constexpr bool biased = !any_output_table<S> && !any_shift<S>;

  const size_t n = static_cast<size_t>(count);  // plane length of planar buffers
  const uint16_t* const in = p->input_buffer;
  void* const out = p->output_buffer;
  const size_t first = static_cast<size_t>(start);

  if constexpr (!any_input_table<S> && !any_output_table<S>) {
    pick_matrix_form(constants, [&](auto bounded) {
      size_t k = first;
      for (; k + 4 < n; k += 4) {  // a whole group with a pixel after it (see load_group)
        group v = matrix_group<bounded, biased>(load_group<S.input_format>(in, n, k), constants);
        shift_group<S>(v, shifts);
        store_group<W, S.output_format, S.alpha, biased>(out, n, k, v);
      }
      group v = matrix_group<bounded, biased>(load_partial_group<S.input_format>(in, n, k, n - k), constants);
      shift_group<S>(v, shifts);
      store_partial_group<W, S.output_format, S.alpha, biased>(out, n, k, n - k, v);
    });
  } else {
    // Blocks of up to 256 pixels: samples (or values) of each channel side by side, padded to whole
    // groups; the padding lanes hold 0 and are never looked up or written.
    constexpr int block = 256;
    alignas(16) int32_t lanes[3][block];
    for (size_t b = first; b < n; b += block) {
      const int m = static_cast<int>(std::min<size_t>(block, n - b));
      // Groups with a pixel after them inside the image go the whole-group way (see load_group).
      const auto whole = [&](int j) { return b + static_cast<size_t>(j) + 4 < n; };
      auto put = [&](int j, const group& g) {
        for (int c = 0; c < 3; ++c) _mm_store_si128(reinterpret_cast<__m128i*>(&lanes[c][j]), g.c[c]);
      };
      auto get = [&](int j) {
        group g;
        for (int c = 0; c < 3; ++c) g.c[c] = _mm_load_si128(reinterpret_cast<const __m128i*>(&lanes[c][j]));
        return g;
      };
      auto samples = [&](int j) {
        if (whole(j)) return load_group<S.input_format>(in, n, b + j);
        return load_partial_group<S.input_format>(in, n, b + j, m - j);
      };
      auto store = [&](int j, const group& v) {
        if (whole(j)) store_group<W, S.output_format, S.alpha, biased>(out, n, b + j, v);
        else store_partial_group<W, S.output_format, S.alpha, biased>(out, n, b + j, m - j, v);
      };

      if constexpr (any_input_table<S>) {
        for (int j = 0; j < m; j += 4) put(j, samples(j));
        for (int c = 0; c < 3; ++c) {
          if (S.input[c] == table_use::off || !use.input_table[c]) continue;
          input_lookup(lanes[c], m, use.input_table[c], use.input_last[c]);
        }
      }
      pick_matrix_form(constants, [&](auto bounded) {
        for (int j = 0; j < m; j += 4) {
          group v;
          if constexpr (any_input_table<S>) v = matrix_group<bounded, biased>(get(j), constants);
          else v = matrix_group<bounded, biased>(samples(j), constants);
          if constexpr (any_output_table<S>) {
            put(j, v);
          } else {
            shift_group<S>(v, shifts);
            store(j, v);
          }
        }
      });
      if constexpr (any_output_table<S>) {
        for (int c = 0; c < 3; ++c) {
          if (S.output[c] == table_use::off || !use.output_table[c]) continue;
          output_lookup(lanes[c], m, use.output_table[c]);
        }
        for (int j = 0; j < m; j += 4) {
          group v = get(j);
          shift_group<S>(v, shifts);
          store(j, v);
        }
      }
    }
  }
}

#ifdef KOV_COLOR_FULL_FAMILY

// The body shape of one kernel: every option fixed.
constexpr body_shape shape_of(const tree::kernel_options& o) {
  const bool in[3] = {o.blue_input_lut, o.green_input_lut, o.red_input_lut};
  const bool out[3] = {o.blue_output_lut, o.green_output_lut, o.red_output_lut};
  const int32_t sh[3] = {o.blue_shift, o.green_shift, o.red_shift};
  body_shape s;
  s.input_format = o.input_format;
  s.output_format = o.output_format;
  s.alpha = o.alpha;
  for (int c = 0; c < 3; ++c) {
    s.input[c] = in[c] ? table_use::on : table_use::off;
    s.output[c] = out[c] ? table_use::on : table_use::off;
    s.shift[c] = sh[c] == 1 ? shift_use::left : sh[c] == 2 ? shift_use::right : shift_use::none;
  }
  return s;
}

template <tree::output_width W>
template <int N>
inline __attribute__((always_inline)) void kernel_family<W>::kernel(const color_transform_params* p,
                                                                    int32_t start) {
  const kernel_plan unused{};
  color_kernel_body<W, shape_of(tree::kernel_options_of(N))>(p, start, unused);
}

#else  // shared bodies

// The shape of a shared body: tables of a direction come from the plan when any of them is on.
constexpr body_shape shared_shape(int32_t input_format, int32_t output_format, bool alpha, bool any_input,
                                  bool any_output, bool any_shift) {
  body_shape s;
  s.input_format = input_format;
  s.output_format = output_format;
  s.alpha = alpha;
  for (int c = 0; c < 3; ++c) {
    s.input[c] = any_input ? table_use::planned : table_use::off;
    s.output[c] = any_output ? table_use::planned : table_use::off;
    s.shift[c] = any_shift ? shift_use::planned : shift_use::none;
  }
  return s;
}

// The plan of one kernel: its tables (null for a channel whose table is off) and shift counts.
__attribute__((noinline)) inline kernel_plan make_plan(const color_transform_params* p,
                                                       const tree::kernel_options& o) {
  const bool in[3] = {o.blue_input_lut, o.green_input_lut, o.red_input_lut};
  const uint32_t* const in_tables[3] = {p->blue_input_lut, p->green_input_lut, p->red_input_lut};
  const bool out[3] = {o.blue_output_lut, o.green_output_lut, o.red_output_lut};
  const uint32_t* const out_tables[3] = {p->blue_output_lut, p->green_output_lut, p->red_output_lut};
  const int32_t codes[3] = {o.blue_shift, o.green_shift, o.red_shift};
  const int32_t distances[3] = {p->blue_shift, p->green_shift, p->red_shift};
  kernel_plan plan;
  for (int c = 0; c < 3; ++c) {
    plan.input_table[c] = in[c] ? in_tables[c] : nullptr;
    plan.input_last[c] = p->input_lut_last_index;
    plan.output_table[c] = out[c] ? out_tables[c] : nullptr;
    plan.left[c] = codes[c] == 1 ? distances[c] : 0;
    plan.right[c] = codes[c] == 2 ? -distances[c] : 0;
  }
  return plan;
}

// Runs kernel `number` (its number within the tree) with the body of its shape. One instance per input
// format and table presence, shared by every leaf of that kind.
template <tree::output_width W, int32_t InputFormat, bool AnyInput, bool AnyOutput>
void run_shared_kernel(const color_transform_params* p, int number, int32_t start) {
  const tree::kernel_options o = tree::kernel_options_of(number);
  const kernel_plan plan = make_plan(p, o);
  const int c4 = number % tree::kernels_per_leaf;  // 18 gs + 6 rs + 3 noalpha + output format
  tree::detail::pick2(o.blue_shift != 0 || o.green_shift != 0 || o.red_shift != 0, [&](auto no_shift) {
    tree::detail::pick2(c4 % 6 < 3, [&](auto noalpha) {
      tree::detail::pick3(c4 % 3, [&](auto output_format) {
        constexpr body_shape shape =
            shared_shape(InputFormat, output_format, noalpha == 0, AnyInput, AnyOutput, no_shift == 0);
        color_kernel_body<W, shape>(p, start, plan);
      });
    });
  });
}

template <tree::output_width W>
template <int Leaf>
void kernel_family<W>::leaf_kernel(const color_transform_params* p, int c4, int32_t start) {
  // What the leaf fixes: the input format and the six table switches (and the blue shift, which the plan
  // carries).
  constexpr tree::kernel_options fixed = tree::kernel_options_of(Leaf * tree::kernels_per_leaf);
  constexpr bool any_input = fixed.blue_input_lut || fixed.green_input_lut || fixed.red_input_lut;
  constexpr bool any_output = fixed.blue_output_lut || fixed.green_output_lut || fixed.red_output_lut;
  run_shared_kernel<W, fixed.input_format, any_input, any_output>(p, Leaf * tree::kernels_per_leaf + c4, start);
}

#endif  // KOV_COLOR_FULL_FAMILY

}  // namespace kov::color::scalar
