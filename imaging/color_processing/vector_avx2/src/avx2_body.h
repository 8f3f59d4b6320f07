// The shared loop bodies of the companion's kernels (see avx2_family.h) and their stages. Compiled only
// into the companion's AVX2 units (-mavx2 -mfma), all in namespace kov::color::avx2.
//
// One call of a body: build the per-call constants from the record and the plan (the matrix rows of the
// three output slots, their bounds, shift counts, the lane mask and the shuffle tables), count the whole
// blocks of 16 pixels it converts, then one pass per block:
//   read:    three 32-byte loads of the block's samples, de-interleaved in registers for interleaved
//            input, widened to two halves of eight 32-bit lanes per channel;
//   inputs:  the channels with an input table take the table's whole entry at min(sample, last index);
//   matrix:  per slot, red x m (a plain product), then green and blue fused in (FMA), converted to integers
//            under the caller's rounding mode (not-a-number and out-of-range give -2^31), max with the
//            minimum, then min with the maximum;
//   outputs: the slots with an output table take its whole entry; shift left, then logically right (one
//            count of each pair is 0); keep the low 16 bits;
//   write:   16-bit samples as they are, or bytes narrowed with unsigned saturation of the value read as
//            a signed 16-bit word (0..255 stay, 256..32,767 give 255, 32,768..65,535 give 0), in the
//            output format; the alpha sample is 0.
// The calling thread's floating-point control state (rounding mode, flush-to-zero, denormals-are-zero) is
// used as it is: nothing here sets, saves or restores it.
#pragma once

#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <utility>

#include "avx2_family.h"

namespace kov::color::avx2 {

#define KOV_AVX2_INLINE inline __attribute__((always_inline))

// Whole blocks a call converts: q = n / 16 (toward zero), less the blocks that planar output leaves to the
// caller (its 8-bit stores reach 16 pixels past their block), never below 0.
template <output_width W, bool Interleaved>
KOV_AVX2_INLINE int32_t block_count(int32_t n) {
  constexpr int32_t spare = Interleaved ? 0 : (W == output_width::bits_16 ? 1 : 6);
  const int32_t q = n / 16;
  return q > spare ? q - spare : 0;
}

template <int Selector>
KOV_AVX2_INLINE __m256i blend16(__m256i a, __m256i b) {
  return _mm256_blend_epi16(a, b, Selector);
}
// Low 128-bit half of a, high half of b.
KOV_AVX2_INLINE __m256i join(__m256i a, __m256i b) { return _mm256_blend_epi32(a, b, 0xF0); }
KOV_AVX2_INLINE __m256i swap_halves(__m256i v) { return _mm256_permute2x128_si256(v, v, 0x01); }
KOV_AVX2_INLINE __m256i reorder_units(__m256i v) { return _mm256_permute4x64_epi64(v, 0xD8); }  // 0, 2, 1, 3

// A 32-byte shuffle table: the same 16 byte indexes for both 128-bit halves.
KOV_AVX2_INLINE __m256i table16(const uint8_t (&t)[16]) {
  const __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
  return _mm256_broadcastsi128_si256(half);
}

// ---- Input reader ------------------------------------------------------------------------------------

// One channel's 16 samples (pixel order) as two halves of eight 32-bit lanes. Widening works within the
// 128-bit halves, so half 0 holds pixels 0-3 and 8-11 of the block and half 1 pixels 4-7 and 12-15; every
// stage up to the writers works lane by lane, and the writers' first pack puts the pixels back in order.
struct halves {
  __m256i h[2];
};
KOV_AVX2_INLINE halves widen(__m256i v) {
  const __m256i zero = _mm256_setzero_si256();
  return {{_mm256_unpacklo_epi16(v, zero), _mm256_unpackhi_epi16(v, zero)}};
}

struct deinterleave_masks {
  __m256i t1, t2, t3;
};
KOV_AVX2_INLINE deinterleave_masks make_deinterleave_masks() {
  static constexpr uint8_t k1[16] = {0, 1, 6, 7, 12, 13, 2, 3, 8, 9, 14, 15, 4, 5, 10, 11};
  static constexpr uint8_t k2[16] = {2, 3, 8, 9, 14, 15, 4, 5, 10, 11, 0, 1, 6, 7, 12, 13};
  static constexpr uint8_t k3[16] = {4, 5, 10, 11, 0, 1, 6, 7, 12, 13, 2, 3, 8, 9, 14, 15};
  return {table16(k1), table16(k2), table16(k3)};
}

// Samples of block j's 16 pixels: in[c] are the blue, green and red halves.
struct block_input {
  halves c[3];
};

// Planar: 16 samples of each plane from the cursor (plane stride `plane` samples).
KOV_AVX2_INLINE block_input read_planar(const uint16_t* cursor, size_t plane) {
  block_input b;
  for (int c = 0; c < 3; ++c)
    b.c[c] = widen(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(cursor + static_cast<size_t>(c) * plane)));
  return b;
}

// Interleaved: 48 samples from the cursor, de-interleaved into the three sample positions of a pixel.
template <int32_t Format>
KOV_AVX2_INLINE block_input read_interleaved(const uint16_t* cursor, const deinterleave_masks& m) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cursor));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cursor + 16));
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cursor + 32));
  const __m256i mix1 = blend16<0x24>(blend16<0x49>(a, b), c);
  const __m256i mix2 = blend16<0x92>(blend16<0x24>(a, b), c);
  const __m256i mix3 = blend16<0x49>(blend16<0x92>(a, b), c);
  const __m256i s0 = _mm256_shuffle_epi8(join(mix2, mix1), m.t1);
  const __m256i s1 = _mm256_shuffle_epi8(join(mix1, mix3), m.t2);
  const __m256i s2 = _mm256_shuffle_epi8(join(mix3, mix2), m.t3);
  const __m256i d0 = blend16<0x38>(s0, swap_halves(s0));
  const __m256i d1 = blend16<0x18>(s1, swap_halves(s1));
  const __m256i d2 = blend16<0x1C>(s2, swap_halves(s2));
  block_input out;
  out.c[0] = widen(Format == interleaved_rgb ? d2 : d0);
  out.c[1] = widen(d1);
  out.c[2] = widen(Format == interleaved_rgb ? d0 : d2);
  return out;
}

// ---- Per-call constants ------------------------------------------------------------------------------

struct call_constants {
  __m256 m_red[3], m_green[3], m_blue[3];  // coefficients of each slot's row
  __m256i min[3], max[3];                  // bounds of each slot
  __m128i left[3], right[3];               // shift counts of each slot
  __m256i input_last;
  __m256i lane_mask;
};

KOV_AVX2_INLINE call_constants make_constants(const color_transform_params* p, const kernel_plan& k) {
  float m[9];
  memcpy(m, p->processor, sizeof m);  // the processor's first member, row-major
  call_constants c;
  for (int s = 0; s < 3; ++s) {
    const int row = k.slot_row[s];
    c.m_red[s] = _mm256_set1_ps(m[3 * row]);
    c.m_green[s] = _mm256_set1_ps(m[3 * row + 1]);
    c.m_blue[s] = _mm256_set1_ps(m[3 * row + 2]);
    c.min[s] = _mm256_set1_epi32(k.slot_min[s]);
    c.max[s] = _mm256_set1_epi32(k.slot_max[s]);
    c.left[s] = _mm_cvtsi32_si128(static_cast<int32_t>(k.left[s]));  // 64-bit counts, upper half 0
    c.right[s] = _mm_cvtsi32_si128(static_cast<int32_t>(k.right[s]));
  }
  c.input_last = _mm256_set1_epi32(static_cast<int32_t>(k.input_last));
  c.lane_mask = _mm256_set1_epi32(0xFFFF);
  return c;
}

// ---- One half: input tables, matrix, clamp, output tables, shifts ------------------------------------

// v: blue, green, red of eight pixels. The table stages index small arrays by the plan's channel and slot
// numbers, so only the tables that are on are gathered.
template <int InputTables>
KOV_AVX2_INLINE void input_stage(__m256i (&v)[3], const kernel_plan& k, const call_constants& c) {
  for (int t = 0; t < InputTables; ++t) {
    const int ch = k.input_channel[t];
    v[ch] = _mm256_i32gather_epi32(reinterpret_cast<const int*>(k.input_table[t]),
                                   _mm256_min_epu32(v[ch], c.input_last), 4);
  }
}

// The three slots' clamped matrix results.
KOV_AVX2_INLINE void matrix_stage(const __m256i (&v)[3], __m256i (&y)[3], const call_constants& c) {
  const __m256 b = _mm256_cvtepi32_ps(v[0]), g = _mm256_cvtepi32_ps(v[1]), r = _mm256_cvtepi32_ps(v[2]);
  for (int s = 0; s < 3; ++s) {
    __m256 t = _mm256_mul_ps(r, c.m_red[s]);
    t = _mm256_fmadd_ps(g, c.m_green[s], t);
    t = _mm256_fmadd_ps(b, c.m_blue[s], t);
    y[s] = _mm256_min_epi32(_mm256_max_epi32(_mm256_cvtps_epi32(t), c.min[s]), c.max[s]);
  }
}

// Output tables, shifts and the low 16 bits: every slot's value 0..65,535. Without a table or a shift the
// clamped values are already 0..65,535 and the mask would change nothing.
template <int OutputTables, bool Shift>
KOV_AVX2_INLINE void output_stage(__m256i (&y)[3], const kernel_plan& k, const call_constants& c) {
  for (int t = 0; t < OutputTables; ++t) {
    const int s = k.output_slot[t];
    y[s] = _mm256_i32gather_epi32(reinterpret_cast<const int*>(k.output_table[t]), y[s], 4);
  }
  if constexpr (Shift || OutputTables > 0) {
    for (int s = 0; s < 3; ++s) {
      if constexpr (Shift) y[s] = _mm256_srl_epi32(_mm256_sll_epi32(y[s], c.left[s]), c.right[s]);
      y[s] = _mm256_and_si256(y[s], c.lane_mask);
    }
  }
}

// ---- Writers -----------------------------------------------------------------------------------------

struct output_constants {
  __m256i zero;
  __m256i shuffle3_a, shuffle3_b, shuffle3_c;
  __m256i shuffle4_a, shuffle4_b, shuffle4_c, shuffle4_d;
};

KOV_AVX2_INLINE output_constants make_output_constants() {
  static constexpr uint8_t s3a[16] = {0, 1, 6, 7, 12, 13, 2, 3, 8, 9, 14, 15, 4, 5, 10, 11};
  static constexpr uint8_t s3b[16] = {10, 11, 0, 1, 6, 7, 12, 13, 2, 3, 8, 9, 14, 15, 4, 5};
  static constexpr uint8_t s3c[16] = {4, 5, 10, 11, 0, 1, 6, 7, 12, 13, 2, 3, 8, 9, 14, 15};
  static constexpr uint8_t s4a[16] = {0, 1, 8, 9, 4, 5, 6, 7, 2, 3, 10, 11, 12, 13, 14, 15};
  static constexpr uint8_t s4b[16] = {4, 5, 6, 7, 0, 1, 8, 9, 12, 13, 14, 15, 2, 3, 10, 11};
  static constexpr uint8_t s4c[16] = {4, 5, 12, 13, 0, 1, 2, 3, 6, 7, 14, 15, 8, 9, 10, 11};
  static constexpr uint8_t s4d[16] = {0, 1, 2, 3, 4, 5, 8, 9, 8, 9, 10, 11, 6, 7, 14, 15};
  return {_mm256_setzero_si256(), table16(s3a), table16(s3b), table16(s3c),
          table16(s4a),           table16(s4b), table16(s4c), table16(s4d)};
}

// A channel's 16 values as words in pixel order (half 0: pixels 0-3 and 8-11, half 1: 4-7 and 12-15).
KOV_AVX2_INLINE __m256i words(__m256i half0, __m256i half1) { return _mm256_packus_epi32(half0, half1); }

// Three-sample output: the block's 48 samples as three vectors of 16 words, in output order.
struct three_sample_words {
  __m256i first, second, third;
};
KOV_AVX2_INLINE three_sample_words interleave3(const __m256i (&y)[2][3], const output_constants& o) {
  const __m256i x = _mm256_shuffle_epi8(words(y[0][0], y[1][0]), o.shuffle3_a);
  const __m256i g = _mm256_shuffle_epi8(words(y[0][1], y[1][1]), o.shuffle3_b);
  const __m256i z = _mm256_shuffle_epi8(words(y[0][2], y[1][2]), o.shuffle3_c);
  const __m256i p0 = blend16<0x24>(blend16<0x92>(x, g), z);
  const __m256i p1 = blend16<0x24>(blend16<0x92>(z, x), g);
  const __m256i p2 = blend16<0x24>(blend16<0x92>(g, z), x);
  const __m256i p1_swapped = swap_halves(p1);
  return {join(p0, p1_swapped), join(p2, p0), join(p1_swapped, p2)};
}

// Four-sample output, one half: its 32 samples as two vectors of 16 words, each four whole pixels.
struct four_sample_words {
  __m256i low, high;  // half 0: pixels 0-3 and 8-11; half 1: pixels 4-7 and 12-15
};
KOV_AVX2_INLINE four_sample_words interleave4(__m256i x, __m256i g, __m256i z, const output_constants& o) {
  const __m256i q = _mm256_packus_epi32(x, g);
  const __m256i w = _mm256_packus_epi32(z, o.zero);
  const __m256i t1 = blend16<0xCC>(_mm256_shuffle_epi8(q, o.shuffle4_a), _mm256_shuffle_epi8(w, o.shuffle4_b));
  const __m256i t2 = blend16<0xCC>(_mm256_shuffle_epi8(q, o.shuffle4_c), _mm256_shuffle_epi8(w, o.shuffle4_d));
  return {join(t1, swap_halves(t2)), join(swap_halves(t1), t2)};
}

KOV_AVX2_INLINE void store(void* at, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(at), v); }
// 16-bit words of a and b to bytes in the order a, b.
KOV_AVX2_INLINE __m256i narrow(__m256i a, __m256i b) { return reorder_units(_mm256_packus_epi16(a, b)); }

// Writes block values y[half][slot] at the output cursor (samples of the output width); `plane` is the
// plane length in samples (planar output).
template <output_width W, bool Interleaved, bool Alpha>
KOV_AVX2_INLINE void write_block(void* cursor, size_t plane, const __m256i (&y)[2][3], const output_constants& o) {
  constexpr bool wide = W == output_width::bits_16;
  constexpr size_t sample = wide ? 2 : 1;
  char* const out = static_cast<char*>(cursor);
  if constexpr (!Interleaved) {
    for (int s = 0; s < 3; ++s) {
      const __m256i w = words(y[0][s], y[1][s]);
      // 8-bit: the block's 16 bytes, then 16 zero bytes over the next block of the plane.
      store(out + static_cast<size_t>(s) * plane * sample, wide ? w : narrow(w, o.zero));
    }
    if constexpr (Alpha) store(out + 3 * plane * sample, o.zero);
  } else if constexpr (!Alpha) {
    const three_sample_words t = interleave3(y, o);
    if constexpr (wide) {
      store(out, t.first);
      store(out + 32, t.second);
      store(out + 64, t.third);
    } else {
      // Bytes 0-31 and 16-47 of the block: two stores that overlap in 16 equal bytes.
      store(out, narrow(t.first, t.second));
      store(out + 16, narrow(t.second, t.third));
    }
  } else {
    const four_sample_words f0 = interleave4(y[0][0], y[0][1], y[0][2], o);
    const four_sample_words f1 = interleave4(y[1][0], y[1][1], y[1][2], o);
    if constexpr (wide) {  // pixels 0-3, 4-7, 8-11, 12-15 of eight bytes each
      store(out, f0.low);
      store(out + 32, f1.low);
      store(out + 64, f0.high);
      store(out + 96, f1.high);
    } else {  // pixels 0-7, 8-15 of four bytes each
      store(out, narrow(f0.low, f1.low));
      store(out + 32, narrow(f0.high, f1.high));
    }
  }
}

// ---- The body ----------------------------------------------------------------------------------------

template <output_width W, int32_t InputFormat, bool Interleaved, bool Alpha, int InputTables, int OutputTables,
          bool Shift>
__attribute__((noinline)) int32_t color_body(const color_transform_params* p, const kernel_plan& k) {
  constexpr bool interleaved_input = InputFormat == interleaved_bgr || InputFormat == interleaved_rgb;
  constexpr size_t out_sample = W == output_width::bits_16 ? 2 : 1;
  // Output bytes per block: 16 samples per plane (planar), 48 or 64 samples (interleaved).
  constexpr size_t out_step = (Interleaved ? (Alpha ? 64 : 48) : 16) * out_sample;

  // Set-up, on every call.
  const uint16_t* in = p->input_buffer;
  const deinterleave_masks masks = make_deinterleave_masks();
  const call_constants c = make_constants(p, k);
  const output_constants o = make_output_constants();
  const int32_t n = p->pixel_count;
  const int32_t blocks = block_count<W, Interleaved>(n);
  if (blocks == 0) return 0;

  const size_t plane = static_cast<size_t>(n);  // plane length of planar buffers, in samples
  char* out = static_cast<char*>(p->output_buffer);
  // Block j's matrix results, for both halves.
  auto read_and_convert = [&](__m256i (&y)[2][3]) {
    block_input b;
    if constexpr (interleaved_input) b = read_interleaved<InputFormat>(in, masks);
    else b = read_planar(in, plane);
    in += interleaved_input ? 48 : 16;
    __m256i v[2][3];
    for (int h = 0; h < 2; ++h) {
      for (int ch = 0; ch < 3; ++ch) v[h][ch] = b.c[ch].h[h];
      input_stage<InputTables>(v[h], k, c);
    }
    for (int h = 0; h < 2; ++h) matrix_stage(v[h], y[h], c);
  };
  auto finish_and_write = [&](__m256i (&y)[2][3]) {
    for (int h = 0; h < 2; ++h) output_stage<OutputTables, Shift>(y[h], k, c);
    write_block<W, Interleaved, Alpha>(out, plane, y, o);
    out += out_step;
  };
  if constexpr (InputTables == 0 && OutputTables == 0) {
    for (int32_t pass = blocks; pass > 0; --pass) {
      __m256i y[2][3];
      read_and_convert(y);
      finish_and_write(y);
    }
  } else {
    // With tables the gathers dominate: each pass reads and converts block j + 1 before it looks up and
    // writes block j, so that the gathers of both stages are independent of each other and overlap.
    __m256i y[2][3];
    read_and_convert(y);
    for (int32_t pass = blocks - 1; pass > 0; --pass) {
      __m256i next[2][3];
      read_and_convert(next);
      finish_and_write(y);
      for (int h = 0; h < 2; ++h)
        for (int s = 0; s < 3; ++s) y[h][s] = next[h][s];
    }
    finish_and_write(y);
  }
  return 16 * blocks;
}

// The body of the plan's shape (declared in avx2_family.h): bodies with tables or shifts by [input tables
// * 4 + output tables], and the body with neither.
template <output_width W, int32_t InputFormat, bool Interleaved, bool Alpha, size_t... V>
KOV_AVX2_INLINE int32_t run_shape(const color_transform_params* p, const kernel_plan& k, std::index_sequence<V...>) {
  using body_fn = int32_t (*)(const color_transform_params*, const kernel_plan&);
  static constexpr body_fn bodies[] = {&color_body<W, InputFormat, Interleaved, Alpha, V / 4, V % 4, true>...};
  if (k.input_count == 0 && k.output_count == 0 && !k.shifted)
    return color_body<W, InputFormat, Interleaved, Alpha, 0, 0, false>(p, k);
  return bodies[4 * k.input_count + k.output_count](p, k);
}

template <output_width W, int32_t InputFormat, bool Interleaved>
int32_t run_body(const color_transform_params* p, const kernel_plan& k, bool alpha) {
  if (alpha) return run_shape<W, InputFormat, Interleaved, true>(p, k, std::make_index_sequence<16>{});
  return run_shape<W, InputFormat, Interleaved, false>(p, k, std::make_index_sequence<16>{});
}

#undef KOV_AVX2_INLINE

}  // namespace kov::color::avx2
