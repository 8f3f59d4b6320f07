// The kernel tree and its numbering (kov/color_kernel_tree.h), with probe families whose kernels answer
// their own number: every combination of options reaches the kernel its number says, in the scalar
// library's order and in the AVX2 companion's.
#define KOV_COLOR_TREE_NODES 1
#include "kov/color_kernel_tree.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <vector>

namespace {

namespace tree = kov::color::tree;
using kov::color::color_transform_params;

// Answers the number of the kernel the leaf selected, the way the scalar family takes over below level 4.
struct LeafProbe {
  using result = int;
  using extra = int;
  template <int Leaf>
  static int leaf_kernel(const color_transform_params*, int c4, int) {
    return Leaf * tree::kernels_per_leaf + c4;
  }
};

// One instantiated kernel per number, the way a fully instantiated family is built.
struct KernelProbe {
  using result = int;
  using extra = int;
  template <int N>
  static int kernel(const color_transform_params*, int) {
    return N;
  }
};

// The options of one combination, in the terms of the caller's record.
struct Combination {
  int input_format;
  bool in[3], out[3];  // blue, green, red
  int code[3];         // shift codes
  bool alpha;
  int output_format;
};

color_transform_params record_of(const Combination& c, const int32_t distance_of_code[3]) {
  color_transform_params p{};
  p.input_format = c.input_format;
  p.blue_input_lut_enabled = c.in[0];
  p.green_input_lut_enabled = c.in[1];
  p.red_input_lut_enabled = c.in[2];
  p.blue_output_lut_enabled = c.out[0];
  p.green_output_lut_enabled = c.out[1];
  p.red_output_lut_enabled = c.out[2];
  p.blue_shift = distance_of_code[c.code[0]];
  p.green_shift = distance_of_code[c.code[1]];
  p.red_shift = distance_of_code[c.code[2]];
  p.alpha = c.alpha;
  p.output_format = c.output_format;
  return p;
}

// The numbering within one tree, written out from its definition.
int expected_number(const Combination& c) {
  auto off = [](bool on) { return on ? 0 : 1; };
  const int c1 = 2 * c.input_format + off(c.in[0]);
  const int c2 = 4 * off(c.in[1]) + 2 * off(c.in[2]) + off(c.out[0]);
  const int c3 = 6 * off(c.out[1]) + 3 * off(c.out[2]) + c.code[0];
  const int c4 = 18 * c.code[1] + 6 * c.code[2] + 3 * off(c.alpha) + c.output_format;
  return ((c1 * 8 + c2) * 12 + c3) * 54 + c4;
}

std::vector<Combination> all_combinations() {
  std::vector<Combination> out;
  for (int f = 0; f < 3; ++f)
    for (int t = 0; t < 64; ++t)
      for (int s = 0; s < 27; ++s)
        for (int a = 0; a < 2; ++a)
          for (int o = 0; o < 3; ++o) {
            Combination c{};
            c.input_format = f;
            for (int k = 0; k < 3; ++k) c.in[k] = (t >> k) & 1, c.out[k] = (t >> (3 + k)) & 1;
            c.code[0] = s % 3, c.code[1] = s / 3 % 3, c.code[2] = s / 9;
            c.alpha = a;
            c.output_format = o;
            out.push_back(c);
          }
  return out;
}

TEST(ColorTree, EveryCombinationReachesItsOwnKernel) {
  const int32_t distances[3] = {0, 7, -3};
  std::set<int> seen;
  for (const Combination& c : all_combinations()) {
    const color_transform_params p = record_of(c, distances);
    const int number = tree::dispatch<LeafProbe>(&p, 0);
    ASSERT_EQ(number, expected_number(c));
    // The options that the number stands for are the combination's.
    const tree::kernel_options o = tree::kernel_options_of(number);
    EXPECT_EQ(o.input_format, c.input_format);
    EXPECT_EQ(o.blue_input_lut, c.in[0]);
    EXPECT_EQ(o.green_input_lut, c.in[1]);
    EXPECT_EQ(o.red_input_lut, c.in[2]);
    EXPECT_EQ(o.blue_output_lut, c.out[0]);
    EXPECT_EQ(o.green_output_lut, c.out[1]);
    EXPECT_EQ(o.red_output_lut, c.out[2]);
    EXPECT_EQ(o.blue_shift, c.code[0]);
    EXPECT_EQ(o.green_shift, c.code[1]);
    EXPECT_EQ(o.red_shift, c.code[2]);
    EXPECT_EQ(o.alpha, c.alpha);
    EXPECT_EQ(o.output_format, c.output_format);
    EXPECT_EQ(tree::kernel_number(o), number);
    seen.insert(number);
  }
  EXPECT_EQ(seen.size(), 31104u);
  EXPECT_EQ(*seen.begin(), 0);
  EXPECT_EQ(*seen.rbegin(), 31103);
}

TEST(ColorTree, LeafNodesInstantiateOneKernelPerNumber) {
  // A fully instantiated family takes the same numbers: the 54 kernels of a few leaves, called directly.
  const int32_t distances[3] = {0, 1, -1};
  for (const Combination& c : all_combinations()) {
    const int number = expected_number(c);
    const int leaf = number / 54;
    if (leaf != 0 && leaf != 337 && leaf != 575) continue;
    const color_transform_params p = record_of(c, distances);
    const tree::shift_codes s{c.code[0], c.code[1], c.code[2]};
    int got = -1;
    if (leaf == 0) got = tree::leaf_dispatch<KernelProbe, 0>(&p, s, 0);
    if (leaf == 337) got = tree::leaf_dispatch<KernelProbe, 337>(&p, s, 0);
    if (leaf == 575) got = tree::leaf_dispatch<KernelProbe, 575>(&p, s, 0);
    EXPECT_EQ(got, number);
  }
}

TEST(ColorTree, WorkedNumbersOfBothOrders) {
  using tree::family_number;
  using tree::output_width;
  using tree::tree_order;
  auto number = [](Combination c, int32_t blue, int32_t green, int32_t red) {
    color_transform_params p{};
    const int32_t none[3] = {0, 0, 0};
    p = record_of(c, none);
    p.blue_shift = blue, p.green_shift = green, p.red_shift = red;
    return tree::dispatch<LeafProbe>(&p, 0);
  };
  // Scalar order (16-bit tree first). All tables on, planar in and out, no shifts, alpha: kernel 0.
  Combination all_on{0, {true, true, true}, {true, true, true}, {0, 0, 0}, true, 0};
  EXPECT_EQ(family_number(tree_order::width_16_first, output_width::bits_16, number(all_on, 0, 0, 0)), 0);
  // 8-bit, interleaved_rgb in, no input tables, only the red output table, shifts -3, 0, 5, no alpha,
  // interleaved_bgr out: c1 5, c2 7, c3 8, c4 10: kernel 30,898 of its tree, 62,002 overall.
  Combination c{2, {false, false, false}, {false, false, true}, {0, 0, 0}, false, 1};
  EXPECT_EQ(number(c, -3, 0, 5), 30898);
  EXPECT_EQ(family_number(tree_order::width_16_first, output_width::bits_8, 30898), 62002);

  // The companion's order (8-bit tree first).
  Combination in_on{0, {true, true, true}, {false, false, false}, {0, 0, 0}, true, 0};
  EXPECT_EQ(family_number(tree_order::width_8_first, output_width::bits_16, number(in_on, 0, 0, 0)), 32238);
  Combination out_on{1, {false, false, false}, {true, true, true}, {0, 0, 0}, true, 0};
  EXPECT_EQ(family_number(tree_order::width_8_first, output_width::bits_8, number(out_on, -1, 0, 0)), 19548);
  out_on.input_format = 2;
  EXPECT_EQ(family_number(tree_order::width_8_first, output_width::bits_8, number(out_on, -1, 0, 0)), 29916);
  out_on.input_format = 1;
  EXPECT_EQ(family_number(tree_order::width_8_first, output_width::bits_8, number(out_on, -1, -1, -1)), 19596);
  EXPECT_EQ(family_number(tree_order::width_8_first, output_width::bits_8, number(all_on, 0, 0, 0)), 0);
  Combination last{2, {false, false, false}, {false, false, false}, {0, 0, 0}, false, 2};
  EXPECT_EQ(family_number(tree_order::width_8_first, output_width::bits_16, number(last, -1, -1, -1)), 62207);
}

TEST(ColorTree, ValuesOutsideTheirRangeTakeIndexZero) {
  Combination c{0, {true, true, true}, {true, true, true}, {0, 0, 0}, true, 0};
  const int32_t none[3] = {0, 0, 0};
  const color_transform_params base = record_of(c, none);
  const int planar = tree::dispatch<LeafProbe>(&base, 0);
  for (int32_t format : {3, -1, 256, INT_MIN}) {
    color_transform_params p = record_of(c, none);
    p.input_format = format;
    EXPECT_EQ(tree::dispatch<LeafProbe>(&p, 0), planar) << format;
    p = record_of(c, none);
    p.output_format = format;
    EXPECT_EQ(tree::dispatch<LeafProbe>(&p, 0), planar) << format;
  }
  // Any positive distance is a left shift, any negative one a right shift.
  color_transform_params p = record_of(c, none);
  p.blue_shift = 16, p.green_shift = INT_MAX, p.red_shift = INT_MIN;
  Combination shifted = c;
  shifted.code[0] = 1, shifted.code[1] = 1, shifted.code[2] = 2;
  EXPECT_EQ(tree::dispatch<LeafProbe>(&p, 0), expected_number(shifted));
  EXPECT_EQ(tree::shift_code(0), 0);
}

}  // namespace
