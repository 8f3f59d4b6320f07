// The companion's kernel family: its numbering, the plan that a kernel number gives, and the shared loop
// bodies that run the plans (avx2_body.h).
//
// Every one of the 62,208 option combinations has its own kernel number (kov/color_kernel_tree.h, the
// 8-bit tree first: 8-bit kernels are 0..31,103, 16-bit kernels 31,104..62,207). The tree's leaf hands the
// number it selected to the family, and the kernel of that number is run as a plan on a shared body:
//   - the body is fixed by output width, input format, output layout (planar or interleaved), alpha, the
//     number of input tables on (0..3), the number of output tables on (0..3) and, without tables,
//     whether any channel shifts: 2 x 3 x 2 x 2 x 17 = 408 bodies;
//   - the plan gives everything else, once per call: which matrix row, bounds, output table and shift
//     each output slot takes (interleaved_rgb output is interleaved_bgr with the rows of its first and
//     third sample exchanged), and which channels the input tables replace.
// A body gathers exactly for the tables that are on, so a channel whose table is off costs no look-up,
// and the loop over blocks tests nothing: the plan is fixed before it starts.
//
// This header has no vector code: it is shared by the AVX2 units and by the numbering tests.
#pragma once

#include <stdint.h>

#include "kov/color_kernel_tree.h"
#include "kov/color_transform_params.h"

namespace kov::color::avx2 {

using tree::output_width;

// The companion numbers the 8-bit tree first.
inline constexpr tree::tree_order order = tree::tree_order::width_8_first;

// What a kernel number fixes beyond its body, for one call. Output slots are the three colour samples in
// output order (for planar output blue, green, red); channels are 0 blue, 1 green, 2 red.
struct kernel_plan {
  int32_t slot_row[3];        // matrix row of each slot: 0 red, 1 green, 2 blue
  uint16_t slot_min[3];       // clamp bounds of each slot's channel
  uint16_t slot_max[3];
  const uint32_t* input_table[3];  // the input tables that are on, first input_count of them
  int32_t input_channel[3];        // the channel each of them replaces
  uint32_t input_last;             // last index of the input tables
  const uint32_t* output_table[3]; // the output tables that are on, first output_count of them
  int32_t output_slot[3];          // the slot each of them replaces
  uint32_t left[3];                // shift counts of each slot (0 where the slot does not shift that way)
  uint32_t right[3];
  int32_t input_count;
  int32_t output_count;
  bool shifted;  // some channel shifts
};

// The plan of kernel `options` (decoded from its number) for the record p. Reads only the tables and shift
// distances that the options use.
constexpr kernel_plan plan_of(const color_transform_params* p, const tree::kernel_options& o) {
  kernel_plan k{};
  const bool input_on[3] = {o.blue_input_lut, o.green_input_lut, o.red_input_lut};
  const bool output_on[3] = {o.blue_output_lut, o.green_output_lut, o.red_output_lut};
  const int32_t codes[3] = {o.blue_shift, o.green_shift, o.red_shift};
  for (int c = 0; c < 3; ++c) {
    if (!input_on[c]) continue;
    k.input_table[k.input_count] = c == 0 ? p->blue_input_lut : c == 1 ? p->green_input_lut : p->red_input_lut;
    k.input_channel[k.input_count++] = c;
  }
  k.input_last = k.input_count > 0 ? p->input_lut_last_index : 0;
  for (int s = 0; s < 3; ++s) {
    // interleaved_rgb output puts red first; planar and interleaved_bgr put blue first.
    const int32_t row = o.output_format == interleaved_rgb ? s : 2 - s;
    const int c = 2 - row;  // the slot's channel
    k.slot_row[s] = row;
    k.slot_min[s] = c == 0 ? p->blue_min : c == 1 ? p->green_min : p->red_min;
    k.slot_max[s] = c == 0 ? p->blue_max : c == 1 ? p->green_max : p->red_max;
    if (output_on[c]) {
      k.output_table[k.output_count] = c == 0 ? p->blue_output_lut : c == 1 ? p->green_output_lut : p->red_output_lut;
      k.output_slot[k.output_count++] = s;
    }
    if (codes[c] != 0) {
      // Counts as unsigned numbers: a right shift by minus the distance, negated without overflow.
      const uint32_t distance = static_cast<uint32_t>(c == 0 ? p->blue_shift : c == 1 ? p->green_shift : p->red_shift);
      k.shifted = true;
      if (codes[c] == 1) k.left[s] = distance;
      else k.right[s] = 0u - distance;
    }
  }
  return k;
}

// The kernel of leaf `leaf` (its options fixed by the leaf, decoded when the library is built) and index c4
// within the leaf (0..53: 18 x green shift code + 6 x red shift code + 3 x off(alpha) + output format) on
// the record: the count of leading pixels converted. Defined in avx2_kernels.cpp.
template <output_width W>
int32_t run_kernel(const color_transform_params* p, const tree::kernel_options& leaf, int c4);

// Runs a plan on the shared body of its shape, for one output width, input format and output layout.
// Defined in avx2_body.h and instantiated once per combination in the generated body units.
template <output_width W, int32_t InputFormat, bool Interleaved>
int32_t run_body(const color_transform_params* p, const kernel_plan& k, bool alpha);

// Runs the kernels of the family: by default the plans on the shared bodies; the numbering tests put a
// probe in its place. Kernel Leaf * 54 + c4 of the tree of width W.
struct plan_runner {
  template <output_width W, int Leaf>
  static int32_t run(const color_transform_params* p, int c4) {
    // Decoded at compile time: the AVX2 units call no out-of-line copy of the tree's inline functions.
    static constexpr tree::kernel_options leaf = tree::kernel_options_of(Leaf * tree::kernels_per_leaf);
    return run_kernel<W>(p, leaf, c4);
  }
};

// The family of one output width for the tree (kov/color_kernel_tree.h).
template <output_width W, class Runner = plan_runner>
struct kernel_family {
  using result = int32_t;
  using extra = int;  // nothing beyond the record
  template <int Leaf>
  static int32_t leaf_kernel(const color_transform_params* p, int c4, int) {
    return Runner::template run<W, Leaf>(p, c4);
  }
};

using family_16 = kernel_family<output_width::bits_16>;
using family_8 = kernel_family<output_width::bits_8>;

// The two entry points below the exports: shift codes, the tree, and the kernel's count back unchanged.
template <class Runner = plan_runner>
int32_t transform_16(const color_transform_params* p) {
  return tree::dispatch<kernel_family<output_width::bits_16, Runner>>(p, 0);
}
template <class Runner = plan_runner>
int32_t transform_8(const color_transform_params* p) {
  return tree::dispatch<kernel_family<output_width::bits_8, Runner>>(p, 0);
}

}  // namespace kov::color::avx2
