// The AVX2 companion's numbering: its two entry points with a probe in place of the shared bodies, so
// that each call answers the number of the kernel it reached. Every combination of options reaches its
// own kernel in the companion's order (the 8-bit tree first), each entry point only the kernels of its
// width, and values the colour library never passes still lead to one kernel each.
#define KOV_COLOR_TREE_NODES 1
#include "avx2_family.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>

namespace {

namespace tree = kov::color::tree;
namespace avx2 = kov::color::avx2;
using kov::color::color_transform_params;

// Answers the companion-wide number of the kernel the tree reached.
struct Probe {
  template <tree::output_width W, int Leaf>
  static int32_t run(const color_transform_params*, int c4) {
    return tree::family_number(avx2::order, W, Leaf * tree::kernels_per_leaf + c4);
  }
};

int32_t number_of(bool eight_bit, const color_transform_params& p) {
  return eight_bit ? avx2::transform_8<Probe>(&p) : avx2::transform_16<Probe>(&p);
}

// A record for: input format, input tables on (bits blue, green, red), output tables on, shift distances,
// alpha, output format.
color_transform_params record(int32_t in_fmt, int inputs, int outputs, int32_t blue_shift, int32_t green_shift,
                              int32_t red_shift, uint8_t alpha, int32_t out_fmt) {
  color_transform_params p{};
  p.input_format = in_fmt;
  p.blue_input_lut_enabled = inputs & 1;
  p.green_input_lut_enabled = (inputs >> 1) & 1;
  p.red_input_lut_enabled = (inputs >> 2) & 1;
  p.blue_output_lut_enabled = outputs & 1;
  p.green_output_lut_enabled = (outputs >> 1) & 1;
  p.red_output_lut_enabled = (outputs >> 2) & 1;
  p.blue_shift = blue_shift, p.green_shift = green_shift, p.red_shift = red_shift;
  p.alpha = alpha;
  p.output_format = out_fmt;
  return p;
}

TEST(ColorAvx2Numbering, EveryCombinationReachesItsOwnKernelEightBitTreeFirst) {
  const int32_t distance_of_code[3] = {0, 9, -6};
  auto off = [](int on) { return on ? 0 : 1; };
  std::set<int32_t> seen;
  for (int eight = 1; eight >= 0; --eight)
    for (int f = 0; f < 3; ++f)
      for (int in = 0; in < 8; ++in)
        for (int out = 0; out < 8; ++out)
          for (int codes = 0; codes < 27; ++codes)
            for (int alpha = 0; alpha < 2; ++alpha)
              for (int o = 0; o < 3; ++o) {
                const int b = codes % 3, g = codes / 3 % 3, r = codes / 9;
                const color_transform_params p = record(f, in, out, distance_of_code[b], distance_of_code[g],
                                                        distance_of_code[r], static_cast<uint8_t>(alpha), o);
                // The numbering written out: c1..c4 of the tree, the 8-bit tree first.
                const int c1 = 2 * f + off(in & 1);
                const int c2 = 4 * off((in >> 1) & 1) + 2 * off((in >> 2) & 1) + off(out & 1);
                const int c3 = 6 * off((out >> 1) & 1) + 3 * off((out >> 2) & 1) + b;
                const int c4 = 18 * g + 6 * r + 3 * off(alpha) + o;
                const int expected = (eight ? 0 : 31104) + ((c1 * 8 + c2) * 12 + c3) * 54 + c4;
                ASSERT_EQ(number_of(eight, p), expected);
                seen.insert(expected);
              }
  EXPECT_EQ(seen.size(), 62208u);
  EXPECT_EQ(*seen.begin(), 0);
  EXPECT_EQ(*seen.rbegin(), 62207);
}

TEST(ColorAvx2Numbering, WorkedNumbers) {
  struct Case {
    bool eight;
    color_transform_params p;
    int32_t number;
  };
  // inputs / outputs: bits of the tables that are on (blue 1, green 2, red 4).
  const Case cases[] = {
      {false, record(0, 7, 0, 0, 0, 0, 1, 0), 32238},   // 16-bit, planar in and out, input tables on
      {true, record(1, 0, 7, -2, 0, 0, 1, 0), 19548},   // 8-bit, interleaved_bgr in, output tables, blue right
      {true, record(2, 0, 7, -2, 0, 0, 1, 0), 29916},   // the same with interleaved_rgb in
      {true, record(1, 0, 7, -2, -3, -1, 1, 0), 19596}, // green and red right as well
      {true, record(0, 7, 7, 0, 0, 0, 1, 0), 0},        // every option at index 0
      {false, record(2, 0, 0, -1, -1, -1, 0, 2), 62207},  // every option at its last index
  };
  for (const Case& c : cases) EXPECT_EQ(number_of(c.eight, c.p), c.number);
}

TEST(ColorAvx2Numbering, ValuesTheLibraryNeverPassesStillLeadToOneKernel) {
  for (bool eight : {true, false}) {
    const int32_t planar = number_of(eight, record(0, 0, 0, 0, 0, 0, 0, 0));
    // Formats other than 1 and 2 run as planar_bgr, on the input and the output side.
    for (int32_t format : {3, -1, 256, INT_MIN, INT_MAX}) {
      EXPECT_EQ(number_of(eight, record(format, 0, 0, 0, 0, 0, 0, 0)), planar) << format;
      EXPECT_EQ(number_of(eight, record(0, 0, 0, 0, 0, 0, 0, format)), planar) << format;
    }
    // Any non-zero switch byte is on.
    const color_transform_params ones = record(1, 7, 7, 0, 0, 0, 1, 1);
    for (uint8_t byte : {2, 255, 0x80}) {
      color_transform_params p = ones;
      p.blue_input_lut_enabled = p.green_input_lut_enabled = p.red_input_lut_enabled = byte;
      p.blue_output_lut_enabled = p.green_output_lut_enabled = p.red_output_lut_enabled = byte;
      p.alpha = byte;
      EXPECT_EQ(number_of(eight, p), number_of(eight, ones)) << int{byte};
    }
    // Distances beyond the library's range: 16 and the largest value shift left, the most negative right.
    const int32_t left = number_of(eight, record(0, 0, 0, 1, 1, 1, 0, 0));
    const int32_t right = number_of(eight, record(0, 0, 0, -1, -1, -1, 0, 0));
    for (int32_t d : {16, INT_MAX}) EXPECT_EQ(number_of(eight, record(0, 0, 0, d, d, d, 0, 0)), left) << d;
    EXPECT_EQ(number_of(eight, record(0, 0, 0, INT_MIN, INT_MIN, INT_MIN, 0, 0)), right);
    EXPECT_NE(left, right);
    EXPECT_NE(left, planar);
  }
}

}  // namespace
