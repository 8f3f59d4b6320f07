// The scalar colour kernels: the kernel family of each output width (31,104 kernels per width, numbered
// and dispatched by kov/color_kernel_tree.h) and the one per-pixel loop they are all made from
// (scalar_kernel_body.h).
//
// How a kernel is built from the loop is chosen when the library is built:
// - shared bodies (the default): the loop is instantiated once per body shape: output width, input format,
//   output format, alpha, whether any input table, any output table and any shift is on: 288 bodies. The
//   tree's leaf hands the kernel number it selected to the family (leaf_kernel), which runs the body of
//   that kernel's shape with the plan that the number gives: the table of each channel (none for a
//   channel whose table is off: that channel skips its look-up) and the left and right shift count of
//   each channel (0 for a direction it does not shift). The stored samples are the same as those of a
//   loop built for exactly that kernel's options; numbering and dispatch are the same in both builds.
// - full family (KOV_COLOR_FULL_FAMILY, CMake option KIT_COLOR_FULL_KERNELS): the loop is instantiated
//   once per kernel, 62,208 bodies, each with every option fixed.
#pragma once

#include <stdint.h>

#include "kov/color_kernel_tree.h"
#include "kov/color_transform_params.h"

namespace kov::color::scalar {

// The kernel family of one output width. kernel<N> is the kernel numbered N within its tree; it processes
// pixels start .. pixel_count - 1 of the record and writes nothing when start is not below pixel_count.
template <tree::output_width W>
struct kernel_family {
  using result = void;
  using extra = int32_t;  // the start index: 0, or the pixels the vector companion already finished
#ifdef KOV_COLOR_FULL_FAMILY
  template <int N>
  static void kernel(const color_transform_params* p, int32_t start);
#else
  // Kernel Leaf * 54 + c4: its shared body with the plan the kernel number gives.
  template <int Leaf>
  static void leaf_kernel(const color_transform_params* p, int c4, int32_t start);
#endif
};

using family_16 = kernel_family<tree::output_width::bits_16>;
using family_8 = kernel_family<tree::output_width::bits_8>;

// The scalar family numbers the 16-bit tree first: kernels 0..31,103 write 16-bit samples,
// 31,104..62,207 8-bit samples.
inline constexpr tree::tree_order order = tree::tree_order::width_16_first;

// Entries of the two trees: run the kernel that matches the record's options from the start index on.
void transform_dispatch_16(const color_transform_params* p, int32_t start);
void transform_dispatch_8(const color_transform_params* p, int32_t start);

}  // namespace kov::color::scalar
