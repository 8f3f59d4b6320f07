// The two colour transform families against plainly written references: the scalar rules (separate
// rounding, truncation, clamp, table, shift, three formats) for every scalar kernel, the vector rules
// (fused multiply-adds, nearest-even rounding) for the 8-pixel steps of every vector routine with the
// scalar rules on their remainders, the specified divergence, buffers against inaccessible pages, and
// coefficients whose products leave the 32-bit range.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ColorTransform.h"
#include "color_reference.h"
#include "color_support.h"
#include "kov/platform.h"

namespace {

using color_test::Guarded;
using kov::plugin_sdk::ColorPlaneSet;
using kov::plugin_sdk::detail::ColorTransformFields;

bool HasAvx2Fma() { return (kp_cpu_features() & (KP_CPU_AVX2 | KP_CPU_FMA)) == (KP_CPU_AVX2 | KP_CPU_FMA); }

using color_ref::AllScalar;
using color_ref::Config;
using color_ref::RefOutput;
using color_ref::Rules;
using color_ref::StepsThenScalar;

// ---- Running the transforms --------------------------------------------------------------------------

// Interleaved input (blue, green, red per pixel) run through the family of `s` on one path; the packed
// output bytes come back. Colour buffer (6 bytes per pixel) and planes lie against inaccessible pages.
// With the guard in front the colour buffer starts on a page (aligned: the vector routines stream).
std::vector<uint8_t> RunTransform(const Config& s, const std::vector<uint16_t>& bgr, uint32_t count, bool vector,
                                  bool guard_behind = true) {
  Guarded colour(6 * size_t{count}, guard_behind);
  Guarded b(2 * size_t{count}, true), g(2 * size_t{count}, true), r(2 * size_t{count}, true);
  ColorPlaneSet planes{{b.data(), g.data(), r.data()}, static_cast<int32_t>(count)};
  for (uint32_t i = 0; i < count; ++i) {
    if (vector) {
      b.data()[i] = bgr[3 * i], g.data()[i] = bgr[3 * i + 1], r.data()[i] = bgr[3 * i + 2];
      colour.data()[3 * i] = colour.data()[3 * i + 1] = colour.data()[3 * i + 2] = 0xA5A5;
    } else {
      std::memcpy(colour.data() + 3 * i, &bgr[3 * i], 6);
    }
  }
  const ColorTransformFields fields{s.matrix.data(), s.max_value, s.table.empty() ? nullptr : s.table.data(),
                                    s.shift, s.format, static_cast<uint8_t>(vector)};
  if (s.table.empty())
    kov::plugin_sdk::detail::TransformWithClamp(fields, colour.data(), planes, count);
  else
    kov::plugin_sdk::detail::TransformWithLut(fields, colour.data(), planes, count);
  const int bytes_per_pixel = s.format == 1 ? 3 : s.format == 2 ? 4 : 6;
  return std::vector<uint8_t>(colour.as<uint8_t>(), colour.as<uint8_t>() + static_cast<size_t>(bytes_per_pixel) * count);
}

std::vector<uint16_t> RandomPixels(uint32_t count, uint32_t seed, uint32_t max_sample) {
  return color_test::random_samples(3 * size_t{count}, seed, max_sample);
}

std::vector<float> RandomMatrix(uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> coefficient(-0.8f, 1.9f);
  std::vector<float> m(9);
  for (float& c : m) c = coefficient(rng);
  return m;
}

std::vector<int32_t> RandomTable(int32_t max_value, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int32_t> t(static_cast<size_t>(max_value) + 1);
  for (int32_t& e : t) e = static_cast<int32_t>(rng());  // high halves set: only the low 16 bits count
  return t;
}

std::string Describe(const Config& s, uint32_t count) {
  return std::string(s.table.empty() ? "clamp" : "table") + " max " + std::to_string(s.max_value) + " shift " +
         std::to_string(s.shift) + " format " + std::to_string(s.format) + " count " + std::to_string(count);
}

// ---- Tests -------------------------------------------------------------------------------------------

// Every scalar kernel (shifts 0 to 14 and beyond), each format value, both families, 14- and 16-bit data.
TEST(ColorTransforms, ScalarKernelsFollowTheScalarRules) {
  uint32_t seed = 1;
  for (int32_t bits : {14, 16})
    for (bool table : {false, true})
      for (int32_t shift : {0, 1, 2, 5, 6, 7, 8, 13, 14, 15, -1, 1000})
        for (int32_t format : {0, 1, 2, 3, -7}) {
          Config s;
          s.max_value = (1 << bits) - 1;
          s.matrix = RandomMatrix(seed++);
          if (table) s.table = RandomTable(s.max_value, seed++);
          s.shift = shift;
          s.format = format;
          const uint32_t count = 301;
          SCOPED_TRACE(Describe(s, count));
          const auto in = RandomPixels(count, seed++, static_cast<uint32_t>(s.max_value));
          ASSERT_EQ(RunTransform(s, in, count, false), RefOutput(s, in, count, AllScalar));
        }
}

// Every vector routine (15 shifts x 3 formats, both families): the vector rules on the 8-pixel steps, the
// scalar rules on the remainder, for counts 0, 7, 8, 13 and large.
TEST(ColorTransforms, VectorRoutinesFollowTheVectorRules) {
  if (!HasAvx2Fma()) GTEST_SKIP() << "no AVX2 and FMA";
  uint32_t seed = 100;
  for (int32_t bits : {12, 14, 16})
    for (bool table : {false, true})
      for (int32_t shift = 0; shift <= 15; ++shift)
        for (int32_t format : {0, 1, 2})
          for (uint32_t count : {0u, 7u, 8u, 13u, 16u, 31u, 32u, 1029u}) {
            Config s;
            s.max_value = (1 << bits) - 1;
            s.matrix = RandomMatrix(seed++);
            if (table) s.table = RandomTable(s.max_value, seed++);
            s.shift = shift;
            s.format = format;
            SCOPED_TRACE(Describe(s, count));
            const auto in = RandomPixels(count, seed++, static_cast<uint32_t>(s.max_value));
            const auto expected = RefOutput(s, in, count, StepsThenScalar);
            ASSERT_EQ(RunTransform(s, in, count, true, true), expected);
            ASSERT_EQ(RunTransform(s, in, count, true, false), expected);
          }
}

// Coefficient 0.5 on a red sample of 3 selects entry 2 in the vector steps and entry 1 on the scalar
// path and in the vector remainder; a sample of 5 selects entry 2 everywhere. The products are exact,
// so the caller's rounding mode changes none of it.
TEST(ColorTransforms, RoundingDivergesWhereSpecified) {
  const int caller_mode = std::fegetround();
  for (int mode : {FE_TONEAREST, FE_TOWARDZERO, FE_DOWNWARD, FE_UPWARD}) {
    for (bool table : {false, true}) {
      std::fesetround(mode);
      Config s;
      s.matrix = {0.5f, 0, 0, 0, 0, 0, 0, 0, 0};
      if (table) {
        s.table.resize(16384);
        for (int i = 0; i < 16384; ++i) s.table[i] = 100 + i;
      }
      std::vector<uint16_t> in(3 * 13, 0);
      for (uint32_t i : {0u, 9u}) in[3 * i + 2] = 3;
      for (uint32_t i : {1u, 10u}) in[3 * i + 2] = 5;
      const auto red = [&](const std::vector<uint8_t>& out, uint32_t i) {
        uint16_t w;
        std::memcpy(&w, out.data() + 6 * i + 4, 2);
        return w - (table ? 100 : 0);
      };
      SCOPED_TRACE(std::string(table ? "table" : "clamp") + ", rounding mode " + std::to_string(mode));
      const auto scalar = RunTransform(s, in, 13, false);
      EXPECT_EQ(red(scalar, 0), 1);
      EXPECT_EQ(red(scalar, 1), 2);
      EXPECT_EQ(red(scalar, 9), 1);
      if (HasAvx2Fma()) {
        const auto vector = RunTransform(s, in, 13, true);
        EXPECT_EQ(red(vector, 0), 2);
        EXPECT_EQ(red(vector, 1), 2);
        EXPECT_EQ(red(vector, 9), 1);  // remainder: scalar rules
        EXPECT_EQ(red(vector, 10), 2);
      }
    }
  }
  std::fesetround(caller_mode);
}

// The identity passes samples through (or looks them up) on both paths; 14-bit data in 24-bit output
// with shift 6 spans 0 .. 255.
TEST(ColorTransforms, IdentityAndFullRange) {
  Config s;
  s.matrix = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::vector<uint16_t> in;
  for (uint32_t v = 0; v < 16384; v += 7) in.insert(in.end(), {static_cast<uint16_t>(v), static_cast<uint16_t>(16383 - v),
                                                             static_cast<uint16_t>(v / 2)});
  const uint32_t count = static_cast<uint32_t>(in.size() / 3);
  for (bool vector : {false, true}) {
    if (vector && !HasAvx2Fma()) continue;
    SCOPED_TRACE(vector ? "vector" : "scalar");
    const auto out = RunTransform(s, in, count, vector);
    EXPECT_EQ(0, std::memcmp(out.data(), in.data(), out.size()));
    Config packed = s;
    packed.shift = 6;
    packed.format = 1;
    const std::vector<uint16_t> ends = {0, 0, 0, 16383, 16383, 16383};
    EXPECT_EQ(RunTransform(packed, ends, 2, vector), (std::vector<uint8_t>{0, 0, 0, 255, 255, 255}));
  }
}

// Products outside the 32-bit range: not-a-number gives 0, beyond the top the largest value, below the
// bottom 0, on both paths and in the remainder (no undefined conversion).
TEST(ColorTransforms, NonFiniteAndHugeCoefficients) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float rows[][3] = {{nan, 0, 0}, {inf, 0, 0}, {-inf, 0, 0}, {1e30f, 0, 0}, {-1e30f, 0, 0},
                           {70000.0f, 0, 0}, {inf, -inf, 0}, {3e9f, 1, 1}};
  const uint16_t expected_red[] = {0, 16383, 0, 16383, 0, 16383, 0, 16383};
  std::vector<uint16_t> in(3 * 11);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint16_t>(1 + i);
  for (size_t k = 0; k < std::size(rows); ++k)
    for (bool vector : {false, true}) {
      if (vector && !HasAvx2Fma()) continue;
      Config s;
      s.matrix = {rows[k][0], rows[k][1], rows[k][2], 0, 1, 0, 0, 0, 1};
      SCOPED_TRACE(std::to_string(k) + (vector ? " vector" : " scalar"));
      const auto out = RunTransform(s, in, 11, vector);
      for (uint32_t i = 0; i < 11; ++i) {
        uint16_t red;
        std::memcpy(&red, out.data() + 6 * i + 4, 2);
        ASSERT_EQ(red, expected_red[k]) << "pixel " << i;
      }
    }
}

// Count 0 touches nothing: every buffer is an inaccessible page.
TEST(ColorTransforms, CountZeroTouchesNothing) {
  Guarded none(0, true);
  uint16_t* nowhere = none.data();
  const ColorPlaneSet planes{{nowhere, nowhere, nowhere}, 0};
  const float matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (uint8_t vector : {0, 1}) {
    if (vector && !HasAvx2Fma()) continue;
    for (int32_t format : {0, 1, 2}) {
      const ColorTransformFields fields{matrix, 16383, reinterpret_cast<const int32_t*>(nowhere), 0, format, vector};
      kov::plugin_sdk::detail::TransformWithLut(fields, nowhere, planes, 0);
      kov::plugin_sdk::detail::TransformWithClamp(fields, nowhere, planes, 0);
    }
  }
}

}  // namespace
