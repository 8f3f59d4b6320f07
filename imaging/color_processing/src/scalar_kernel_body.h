// The one per-pixel loop of every scalar colour kernel, and the kernels made from it (see
// scalar_kernels.h for the two ways of building them). Included only by the generated translation units
// that instantiate the family.
//
// Per pixel: read blue, green and red; replace a channel by the low 16 bits of its input table's entry;
// matrix product in single precision ((M0 R + M1 G) + M2 B per row, every product and sum rounded); widen
// to double, add one half, truncate (results beyond a signed 32-bit integer and not-a-number give
// -2147483648); clamp with min then max; replace by the whole output table entry; shift; store the low 16
// or 8 bits; alpha 0.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <emmintrin.h>

#include <algorithm>
#include <type_traits>

#include "scalar_kernels.h"

namespace kov::color::scalar {

// How a body treats one channel's table: absent, the record's table, or the table of the kernel's plan.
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

// What a kernel fixes for a body with planned channels.
struct kernel_plan {
  const uint32_t* input_table[3];
  uint32_t input_last[3];  // last index of each input table
  const uint32_t* output_table[3];
  int32_t left[3];
  int32_t right[3];
};

// A matrix value to an integer: widened to double, plus one half, truncated toward zero. A result that
// does not fit a signed 32-bit integer, and a value that is not a number, give -2147483648: that is what
// the processor's truncating conversion (CVTTSD2SI) answers for them, so it is used directly.
inline int32_t round_half_up(float value) {
  const double d = static_cast<double>(value) + 0.5;
  return _mm_cvttsd_si32(_mm_set_sd(d));
}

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
    if (S.shift[c] == shift_use::left) k.left[c] = distances[c];
    if (S.shift[c] == shift_use::right) k.right[c] = -distances[c];
  }
  return k;
}

template <int C, body_shape S>
inline __attribute__((always_inline)) uint32_t input_stage(uint32_t sample, const kernel_plan& k) {
  if constexpr (S.input[C] == table_use::off) {
    return sample;
  } else {
    // A sample beyond a small table takes its last entry instead of reading past the table's end.
    return static_cast<uint16_t>(k.input_table[C][std::min(sample, k.input_last[C])]);
  }
}

template <int C, body_shape S>
inline __attribute__((always_inline)) int32_t output_stage(int32_t v, const kernel_plan& k) {
  if constexpr (S.output[C] != table_use::off) v = static_cast<int32_t>(k.output_table[C][v]);  // v in min..max
  constexpr shift_use shift = S.shift[C];
  if constexpr (shift == shift_use::left) {
    v = static_cast<int32_t>(static_cast<uint32_t>(v) << k.left[C]);
  } else if constexpr (shift == shift_use::right) {
    v = v >> k.right[C];
  } else if constexpr (shift == shift_use::planned) {
    v = static_cast<int32_t>(static_cast<uint32_t>(v) << k.left[C]) >> k.right[C];
  }
  return v;
}

template <tree::output_width W, body_shape S>
void color_kernel_body(const color_transform_params* p, int32_t start, const kernel_plan& plan) {
  using sample_t = std::conditional_t<W == tree::output_width::bits_16, uint16_t, uint8_t>;

  float m[9];
  memcpy(m, p->processor, sizeof m);  // the processor's first member, row-major
  const int32_t blue_min = p->blue_min, blue_max = p->blue_max;
  const int32_t green_min = p->green_min, green_max = p->green_max;
  const int32_t red_min = p->red_min, red_max = p->red_max;

  const kernel_plan use = resolve<S>(p, plan);

  const int32_t count = p->pixel_count;
  if (!(start < count)) return;
  const size_t n = static_cast<size_t>(count);  // plane length of planar buffers
  const uint16_t* const in = p->input_buffer;
  sample_t* const out = static_cast<sample_t*>(p->output_buffer);

  for (int32_t i = start; i < count; ++i) {
    const size_t k = static_cast<size_t>(i);
    uint32_t b, g, r;
    if constexpr (S.input_format == planar_bgr) {
      b = in[k], g = in[n + k], r = in[2 * n + k];
    } else if constexpr (S.input_format == interleaved_bgr) {
      b = in[3 * k], g = in[3 * k + 1], r = in[3 * k + 2];
    } else {
      r = in[3 * k], g = in[3 * k + 1], b = in[3 * k + 2];
    }
    b = input_stage<0, S>(b, use);
    g = input_stage<1, S>(g, use);
    r = input_stage<2, S>(r, use);

    const float R = static_cast<float>(r), G = static_cast<float>(g), B = static_cast<float>(b);
    const float red_f = (m[0] * R + m[1] * G) + m[2] * B;
    const float green_f = (m[3] * R + m[4] * G) + m[5] * B;
    const float blue_f = (m[6] * R + m[7] * G) + m[8] * B;

    int32_t rv = round_half_up(red_f), gv = round_half_up(green_f), bv = round_half_up(blue_f);
    bv = std::max(std::min(bv, blue_max), blue_min);
    gv = std::max(std::min(gv, green_max), green_min);
    rv = std::max(std::min(rv, red_max), red_min);

    bv = output_stage<0, S>(bv, use);
    gv = output_stage<1, S>(gv, use);
    rv = output_stage<2, S>(rv, use);

    const sample_t bs = static_cast<sample_t>(bv), gs = static_cast<sample_t>(gv), rs = static_cast<sample_t>(rv);
    if constexpr (S.output_format == planar_bgr) {
      out[k] = bs, out[n + k] = gs, out[2 * n + k] = rs;
      if constexpr (S.alpha) out[3 * n + k] = 0;
    } else {
      constexpr size_t step = S.alpha ? 4 : 3;
      sample_t* const px = out + step * k;
      if constexpr (S.output_format == interleaved_bgr) {
        px[0] = bs, px[1] = gs, px[2] = rs;
      } else {
        px[0] = rs, px[1] = gs, px[2] = bs;
      }
      if constexpr (S.alpha) px[3] = 0;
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

// The plan of one kernel: its tables (the identity table for a channel whose table is off) and shift
// counts.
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
    plan.input_table[c] = in[c] ? in_tables[c] : identity_table.data();
    plan.input_last[c] = in[c] ? p->input_lut_last_index : 0xFFFFu;
    plan.output_table[c] = out[c] ? out_tables[c] : identity_table.data();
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
