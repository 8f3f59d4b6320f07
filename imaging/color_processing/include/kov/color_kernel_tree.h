// The colour kernel family: its options, its numbering and the compile-time dispatch tree over it.
//
// A colour transform has thirteen options: the output width (16 or 8 bits per sample, which picks one of two
// trees), the input format, the six table switches (input and output table of blue, green and red), the
// shift code of each channel, the alpha switch and the output format. Every combination has its own kernel,
// built from one template body with the options as compile-time parameters, so that no kernel tests an
// option inside its pixel loop. This header is the one generator of that family for both users: the scalar
// kernels of the colour processing library and the AVX2 kernels of its companion. Each supplies a kernel
// family (see `kernel_family` below); the tree, the numbering and the split of the family over translation
// units are the same for both.
//
// Numbering inside one tree (off(t) is 0 when table t is on, 1 when it is off; noalpha likewise):
//   c1 = 2 * input format + off(blue input)                                     0..5
//   c2 = 4 * off(green input) + 2 * off(red input) + off(blue output)           0..7
//   c3 = 6 * off(green output) + 3 * off(red output) + blue shift code          0..11
//   c4 = 18 * green shift code + 6 * red shift code + 3 * noalpha + output fmt  0..53
//   kernel number = ((c1 * 8 + c2) * 12 + c3) * 54 + c4                         0..31103
// The four levels of the tree decide c1 (tree entry), c2, c3 and c4 in turn. Over the whole family the two
// trees are laid one after the other; which width comes first is the family's own order (`tree_order`).
//
// A family supplies its kernels in one of two ways: one instantiation per kernel number (kernel<N>), or a
// leaf hook (leaf_kernel<Leaf>) that receives the kernel index the leaf selected and runs that kernel its
// own way (the scalar family's shared bodies, scalar_kernels.h). Either way the four levels decide the
// options exactly as above and every number reaches its kernel.
//
// Splitting: the entry and level-2 nodes are instantiated wherever the entry is used; a level-3 node, with
// its twelve leaves and their kernels, is instantiated only where this header's node definitions are
// visible (KOV_COLOR_TREE_NODES) and the node is explicitly instantiated. ColorKernels.cmake generates one
// such translation unit per group of level-3 nodes, so a family builds in parallel.
//
// Threads/Owns: the tree holds no state; a dispatch runs on its caller's thread and passes on the record
// and the extra value it was given, which stay the caller's.
#pragma once

#include <stdint.h>

#include <type_traits>

#include "kov/color_transform_params.h"

namespace kov::color::tree {

inline constexpr int kernels_per_leaf = 54;     // level-4 children
inline constexpr int leaves_per_level3 = 12;    // level-3 children
inline constexpr int level3_per_level2 = 8;     // level-2 children
inline constexpr int level2_per_tree = 6;       // tree entry children
inline constexpr int level3_per_tree = level2_per_tree * level3_per_level2;        // 48
inline constexpr int leaves_per_tree = level3_per_tree * leaves_per_level3;        // 576
inline constexpr int kernels_per_tree = leaves_per_tree * kernels_per_leaf;        // 31,104
inline constexpr int kernels_per_level3 = leaves_per_level3 * kernels_per_leaf;    // 648
inline constexpr int kernels_in_family = 2 * kernels_per_tree;                     // 62,208

// The options of one kernel within a tree. Formats are color_format values 0..2, shift codes 0..2.
struct kernel_options {
  int32_t input_format = 0;
  bool blue_input_lut = false;
  bool green_input_lut = false;
  bool red_input_lut = false;
  bool blue_output_lut = false;
  bool green_output_lut = false;
  bool red_output_lut = false;
  int32_t blue_shift = 0;  // shift codes: 0 none, 1 left, 2 right
  int32_t green_shift = 0;
  int32_t red_shift = 0;
  bool alpha = false;
  int32_t output_format = 0;
  constexpr bool operator==(const kernel_options&) const = default;
};

// A channel's shift code from its signed distance: 0 none, 1 left (positive), 2 right (negative).
constexpr int32_t shift_code(int32_t distance) { return distance == 0 ? 0 : (distance > 0 ? 1 : 2); }
// A format's index: 1 and 2 are the interleaved formats, every other value counts as planar_bgr.
constexpr int32_t format_index(int32_t format) { return format == 1 ? 1 : (format == 2 ? 2 : 0); }
// Index of a switch: on is 0, off is 1.
constexpr int off_index(bool on) { return on ? 0 : 1; }

constexpr int kernel_number(const kernel_options& o) {
  const int c1 = 2 * format_index(o.input_format) + off_index(o.blue_input_lut);
  const int c2 = 4 * off_index(o.green_input_lut) + 2 * off_index(o.red_input_lut) + off_index(o.blue_output_lut);
  const int c3 = 6 * off_index(o.green_output_lut) + 3 * off_index(o.red_output_lut) + o.blue_shift;
  const int c4 = 18 * o.green_shift + 6 * o.red_shift + 3 * off_index(o.alpha) + format_index(o.output_format);
  return ((c1 * level3_per_level2 + c2) * leaves_per_level3 + c3) * kernels_per_leaf + c4;
}

constexpr kernel_options kernel_options_of(int number) {
  const int c4 = number % kernels_per_leaf;
  const int c3 = number / kernels_per_leaf % leaves_per_level3;
  const int c2 = number / kernels_per_level3 % level3_per_level2;
  const int c1 = number / (kernels_per_level3 * level3_per_level2);
  kernel_options o;
  o.input_format = c1 / 2;
  o.blue_input_lut = c1 % 2 == 0;
  o.green_input_lut = c2 / 4 == 0;
  o.red_input_lut = c2 / 2 % 2 == 0;
  o.blue_output_lut = c2 % 2 == 0;
  o.green_output_lut = c3 / 6 == 0;
  o.red_output_lut = c3 / 3 % 2 == 0;
  o.blue_shift = c3 % 3;
  o.green_shift = c4 / 18;
  o.red_shift = c4 / 6 % 3;
  o.alpha = c4 / 3 % 2 == 0;
  o.output_format = c4 % 3;
  return o;
}

// The two output widths, and the two orders in which a family lays its trees one after the other.
enum class output_width { bits_16, bits_8 };
enum class tree_order { width_16_first, width_8_first };

constexpr int family_number(tree_order order, output_width width, int number_in_tree) {
  const bool first = (order == tree_order::width_16_first) == (width == output_width::bits_16);
  return (first ? 0 : kernels_per_tree) + number_in_tree;
}

// A kernel family, one per tree. It provides
//   using result = ...;   what a kernel returns and the tree passes back up (void, or a pixel count)
//   using extra = ...;    a value handed from the tree's entry to the kernel untouched (start index, ...)
//   template <int N> static result kernel(const color_transform_params*, extra);  N: number in the tree
template <class F>
concept kernel_family = requires {
  typename F::result;
  typename F::extra;
};

// The shift codes that the tree entry derives once and hands down.
struct shift_codes {
  int32_t blue, green, red;
};

namespace detail {
template <int I>
using index = std::integral_constant<int, I>;

// Calls f with index<0..2> for a three-valued option (1 and 2 as such, everything else 0).
template <class Fn>
inline __attribute__((always_inline)) auto pick3(int32_t value, Fn&& f) {
  if (value == 1) return f(index<1>{});
  if (value == 2) return f(index<2>{});
  return f(index<0>{});
}
// Calls f with index<0> for a switch that is on, index<1> for one that is off.
template <class Fn>
inline __attribute__((always_inline)) auto pick2(bool on, Fn&& f) {
  if (on) return f(index<0>{});
  return f(index<1>{});
}
}  // namespace detail

// Level 3: one node per (c1, c2) = Node / 8, Node % 8. Declared here, defined only where
// KOV_COLOR_TREE_NODES is set, so the nodes and their kernels live in the translation units that
// instantiate them explicitly.
template <kernel_family F, int Node>
typename F::result level3_dispatch(const color_transform_params* p, shift_codes s, typename F::extra x);

// Level 2: one node per c1; decides green input, red input and blue output table switches.
template <kernel_family F, int C1>
typename F::result level2_dispatch(const color_transform_params* p, shift_codes s, typename F::extra x) {
  using namespace detail;
  return pick2(p->green_input_lut_enabled, [&](auto gi) {
    return pick2(p->red_input_lut_enabled, [&](auto ri) {
      return pick2(p->blue_output_lut_enabled, [&](auto bo) {
        return level3_dispatch<F, C1 * level3_per_level2 + 4 * gi + 2 * ri + bo>(p, s, x);
      });
    });
  });
}

// Tree entry (level 1): derives the three shift codes, then decides the input format and the blue input
// table switch.
template <kernel_family F>
typename F::result dispatch(const color_transform_params* p, typename F::extra x) {
  using namespace detail;
  const shift_codes s{shift_code(p->blue_shift), shift_code(p->green_shift), shift_code(p->red_shift)};
  return pick3(p->input_format, [&](auto fmt) {
    return pick2(p->blue_input_lut_enabled, [&](auto bi) { return level2_dispatch<F, 2 * fmt + bi>(p, s, x); });
  });
}

#ifdef KOV_COLOR_TREE_NODES

// A family may take over below level 4: with `template <int Leaf> static result leaf_kernel(const
// color_transform_params*, int c4, extra)` the leaf hands it the kernel index c4 (0..53) it selected, and
// the family runs kernel Leaf * 54 + c4 in its own way (the scalar family's shared bodies). Without it the
// leaf calls the family's kernel<Leaf * 54 + c4>, one instantiation per kernel.
template <class F, int Leaf>
concept has_leaf_kernel = requires(const color_transform_params* p, typename F::extra x) {
  F::template leaf_kernel<Leaf>(p, 0, x);
};

// Level 4: one node per leaf number (0..575); decides green shift, red shift, alpha and output format and
// calls the kernel.
template <kernel_family F, int Leaf>
typename F::result leaf_dispatch(const color_transform_params* p, shift_codes s, typename F::extra x) {
  using namespace detail;
  if constexpr (has_leaf_kernel<F, Leaf>) {
    const int c4 = 18 * format_index(s.green) + 6 * format_index(s.red) + 3 * off_index(p->alpha) +
                   format_index(p->output_format);
    return F::template leaf_kernel<Leaf>(p, c4, x);
  } else {
    return pick3(s.green, [&](auto gs) {
      return pick3(s.red, [&](auto rs) {
        return pick2(p->alpha, [&](auto na) {
          return pick3(p->output_format, [&](auto of) {
            return F::template kernel<Leaf * kernels_per_leaf + 18 * gs + 6 * rs + 3 * na + of>(p, x);
          });
        });
      });
    });
  }
}

// Level 3: decides green output and red output table switches and the blue shift code.
template <kernel_family F, int Node>
typename F::result level3_dispatch(const color_transform_params* p, shift_codes s, typename F::extra x) {
  using namespace detail;
  return pick2(p->green_output_lut_enabled, [&](auto go) {
    return pick2(p->red_output_lut_enabled, [&](auto ro) {
      return pick3(s.blue, [&](auto bs) {
        return leaf_dispatch<F, Node * leaves_per_level3 + 6 * go + 3 * ro + bs>(p, s, x);
      });
    });
  });
}

// Explicit instantiation of one level-3 node (with its leaves and kernels) of family F; the generated
// translation units consist of these lines.
#define KOV_COLOR_INSTANTIATE_LEVEL3(F, NODE)                                                         \
  template F::result kov::color::tree::level3_dispatch<F, NODE>(const ::kov::color::color_transform_params*, \
                                                               ::kov::color::tree::shift_codes, F::extra);

#endif  // KOV_COLOR_TREE_NODES

}  // namespace kov::color::tree
