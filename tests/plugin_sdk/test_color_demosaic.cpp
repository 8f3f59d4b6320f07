// The older stack's bilinear demosaic, both forms, against a plainly written reference of its rules:
// the phase table, every phase and origin parity over small sizes and around the vector block widths,
// the planar form against the interleaved one for 12- and 14-bit data on both of its interior paths,
// reads and writes against inaccessible pages, the worked border cases and the refusals.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "KovCameraControlImplDemosaic.h"
#include "color_reference.h"
#include "color_support.h"
#include "kernel_fixture.h"
#include "kov/platform.h"

namespace {

using color_test::AlignedSamples;
using color_test::Guarded;
using color_test::Record;
using kov::plugin_sdk::detail::DemosaicColorImageImpl;
using kov::plugin_sdk::detail::DemosaicForm;
using kov::plugin_sdk::detail::DemosaicGeometry;
using kov::plugin_sdk::detail::PhaseAt;

using color_ref::kUnwritten;
using color_ref::Pixel;
using color_ref::Reference;
using color_ref::RefPhase;

constexpr uint16_t kSentinel = 0xBEEF;  // above every 14-bit result

// ---- Running the two forms ---------------------------------------------------------------------------

using Fixture = color_test::KernelFixture;

// Output of one form as pixels, a pixel still holding the sentinel counting as unwritten (any sample of
// it: a half-written pixel then fails the comparison).
std::vector<Pixel> RunInterleaved(kov::ModuleLogger& logger, std::vector<uint16_t> in, int w, int h,
                                  DemosaicGeometry g, bool* result = nullptr) {
  const size_t n = static_cast<size_t>(w) * h;
  AlignedSamples colour(3 * n, 0, kSentinel);
  Record rec(w, h, in.data());
  rec.colour(colour.data(), static_cast<int32_t>(6 * n));
  const bool ok = DemosaicColorImageImpl(rec.image, g, DemosaicForm::interleaved, logger);
  if (result) *result = ok;
  std::vector<Pixel> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = {colour[3 * i], colour[3 * i + 1], colour[3 * i + 2]};
    if (out[i][0] == kSentinel && out[i][1] == kSentinel && out[i][2] == kSentinel) out[i] = {kUnwritten, kUnwritten, kUnwritten};
  }
  return out;
}

std::vector<Pixel> RunPlanar(kov::ModuleLogger& logger, std::vector<uint16_t> in, int w, int h, DemosaicGeometry g,
                             size_t plane_offset = 0, int bits = 14, bool* result = nullptr) {
  const size_t n = static_cast<size_t>(w) * h;
  AlignedSamples b(n, plane_offset, kSentinel), gr(n, plane_offset, kSentinel), r(n, plane_offset, kSentinel);
  Record rec(w, h, in.data(), bits);
  rec.planes(b.data(), gr.data(), r.data(), static_cast<int32_t>(n));
  const bool ok = DemosaicColorImageImpl(rec.image, g, DemosaicForm::planar, logger);
  if (result) *result = ok;
  std::vector<Pixel> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = {b[i], gr[i], r[i]};
    if (out[i][0] == kSentinel && out[i][1] == kSentinel && out[i][2] == kSentinel) out[i] = {kUnwritten, kUnwritten, kUnwritten};
  }
  return out;
}

bool HasAvx2() { return (kp_cpu_features() & KP_CPU_AVX2) != 0; }

std::string Where(int w, int h, DemosaicGeometry g) {
  return std::to_string(w) + "x" + std::to_string(h) + " phase " + std::to_string(g.phase) + " origin (" +
         std::to_string(g.x_origin) + ", " + std::to_string(g.y_origin) + ")";
}

// ---- Tests -------------------------------------------------------------------------------------------

TEST(DemosaicPhase, PhaseAtTable) {
  // {P, even/even, even row odd column, odd row even column, odd/odd}
  const int table[][5] = {{1, 1, 3, 4, 2}, {2, 2, 4, 3, 1}, {3, 3, 1, 2, 4}, {4, 4, 2, 1, 3},
                          {0, 0, 0, 0, 0}, {5, 5, 0, 0, 0}, {-1, -1, 0, 0, 0}};
  for (const auto& row : table)
    for (auto [x0, y0] : {std::pair{0, 0}, {1, 1}, {7, 4}, {-3, 2}, {INT32_MIN, INT32_MAX}}) {
      SCOPED_TRACE("P " + std::to_string(row[0]) + " origin " + std::to_string(x0) + ", " + std::to_string(y0));
      // Distances wrap in 32 bits (the origins at the ends of the range).
      const auto at = [](int32_t v, int32_t d) { return static_cast<int32_t>(static_cast<uint32_t>(v) + static_cast<uint32_t>(d)); };
      EXPECT_EQ(PhaseAt(row[0], x0, y0, at(y0, 2), at(x0, 4)), row[1]);
      EXPECT_EQ(PhaseAt(row[0], x0, y0, y0, at(x0, 1)), row[2]);
      EXPECT_EQ(PhaseAt(row[0], x0, y0, at(y0, -1), x0), row[3]);  // pixels before the origin count by distance
      EXPECT_EQ(PhaseAt(row[0], x0, y0, at(y0, 3), at(x0, -5)), row[4]);
    }
  // Phase 1 at origin (0, 0): red, green in a red row / green in a blue row, blue; x0 = 1 starts on green.
  EXPECT_EQ(PhaseAt(1, 0, 0, 0, 0), 1);
  EXPECT_EQ(PhaseAt(1, 0, 0, 0, 1), 3);
  EXPECT_EQ(PhaseAt(1, 0, 0, 1, 0), 4);
  EXPECT_EQ(PhaseAt(1, 0, 0, 1, 1), 2);
  EXPECT_EQ(PhaseAt(1, 1, 0, 0, 0), 3);
}

// Both forms against the reference: all phases (and two without a colour phase), both origin parities
// in each direction, every size from 2 x 2 to 9 x 9 and widths around the 16-pixel blocks; the planar
// form on its AVX2 interior with two plane alignments and on its scalar interior.
TEST_F(Fixture, BothFormsFollowTheRules) {
  std::vector<std::pair<int, int>> sizes;
  for (int w = 2; w <= 9; ++w)
    for (int h = 2; h <= 9; ++h) sizes.push_back({w, h});
  for (int w : {16, 17, 18, 19, 32, 33, 34, 35, 50})
    for (int h : {2, 3, 4, 5}) sizes.push_back({w, h});
  uint32_t seed = 1;
  for (auto [w, h] : sizes) {
    const auto in = color_test::random_samples(static_cast<size_t>(w) * h, seed++, 16383);
    for (int phase : {0, 1, 2, 3, 4, 6})
      for (int x0 : {0, 1, 3})
        for (int y0 : {0, 1, 2}) {
          const DemosaicGeometry g{phase, x0, y0};
          SCOPED_TRACE(Where(w, h, g));
          const auto expected = Reference(in, w, h, phase, x0, y0);
          ASSERT_EQ(RunInterleaved(logger, in, w, h, g), expected);
          if (HasAvx2()) {
            ASSERT_EQ(RunPlanar(logger, in, w, h, g, 0), expected);
            ASSERT_EQ(RunPlanar(logger, in, w, h, g, 5), expected);
          }
          kp_cpu_set_disabled(KP_CPU_AVX2);
          ASSERT_EQ(RunPlanar(logger, in, w, h, g, 3), expected);
          kp_cpu_set_disabled(0);
        }
  }
}

// Larger frames: the planar form equals the interleaved one for 12- and 14-bit data, including the
// largest samples (whose four-sample sums fill the 16-bit lanes).
TEST_F(Fixture, PlanarEqualsInterleavedFor12And14Bits) {
  if (!HasAvx2()) GTEST_SKIP() << "no AVX2";
  for (auto [w, h] : {std::pair{640, 37}, {1027, 9}, {66, 66}})
    for (int bits : {12, 14}) {
      const uint32_t top = (1u << bits) - 1;
      std::vector<std::vector<uint16_t>> frames = {color_test::random_samples(static_cast<size_t>(w) * h, w + bits, top),
                                                   std::vector<uint16_t>(static_cast<size_t>(w) * h, static_cast<uint16_t>(top))};
      for (int phase = 1; phase <= 4; ++phase)
        for (const auto& in : frames) {
          const DemosaicGeometry g{phase, 1, 0};
          SCOPED_TRACE(Where(w, h, g) + " bits " + std::to_string(bits));
          ASSERT_EQ(RunPlanar(logger, in, w, h, g, 0, bits), RunInterleaved(logger, in, w, h, g));
        }
    }
}

// Frame, colour buffer and planes each flush against an inaccessible page (behind, and in front).
TEST_F(Fixture, NoAccessOutsideTheBuffers) {
  for (auto [w, h] : {std::pair{2, 2}, {3, 2}, {17, 3}, {18, 3}, {18, 5}, {33, 4}, {35, 7}, {64, 3}, {203, 5}})
    for (bool behind : {true, false}) {
      const size_t n = static_cast<size_t>(w) * h;
      const auto samples = color_test::random_samples(n, static_cast<uint32_t>(w * h), 16383);
      Guarded frame(2 * n, behind), colour(6 * n, behind);
      Guarded b(2 * n, behind), g(2 * n, behind), r(2 * n, behind);
      std::memcpy(frame.data(), samples.data(), 2 * n);
      for (int phase = 1; phase <= 4; ++phase) {
        const DemosaicGeometry geometry{phase, w % 2, 1};
        SCOPED_TRACE(Where(w, h, geometry) + (behind ? " guard behind" : " guard in front"));
        const auto expected = Reference(samples, w, h, phase, geometry.x_origin, geometry.y_origin);
        Record rec(w, h, frame.data());
        rec.colour(colour.data(), static_cast<int32_t>(6 * n));
        rec.planes(b.data(), g.data(), r.data(), static_cast<int32_t>(n));
        ASSERT_TRUE(DemosaicColorImageImpl(rec.image, geometry, DemosaicForm::interleaved, logger));
        ASSERT_TRUE(DemosaicColorImageImpl(rec.image, geometry, DemosaicForm::planar, logger));
        for (size_t i = 0; i < n; ++i) {
          ASSERT_EQ((Pixel{colour.data()[3 * i], colour.data()[3 * i + 1], colour.data()[3 * i + 2]}), expected[i]);
          ASSERT_EQ((Pixel{b.data()[i], g.data()[i], r.data()[i]}), expected[i]);
        }
      }
    }
}

TEST_F(Fixture, WorkedBorderCases) {
  // Odd width, pixel (0, 0) green in a red row: corner (0, 0) keeps its green, corner (0, 4) averages its
  // green with its diagonal neighbour.
  std::vector<uint16_t> in(5 * 3, 0);
  in[0] = 100, in[4] = 200, in[1 * 5 + 3] = 51, in[1 * 5 + 1] = 77;
  auto out = RunInterleaved(logger, in, 5, 3, {3, 0, 0});
  EXPECT_EQ(out[0][1], 100);
  EXPECT_EQ(out[4][1], (200 + 51) / 2);
  // A red pixel on the top edge with 4-neighbours 10, 11, 13 gets green 34 / 3 = 11.
  in.assign(5 * 3, 0);
  in[1] = 10, in[3] = 11, in[5 + 2] = 13;
  out = RunInterleaved(logger, in, 5, 3, {1, 0, 0});
  EXPECT_EQ(out[2][1], 11);
  // 2 x 2: the four corner rules alone.
  in = {1000, 200, 300, 4000};  // red, green, green, blue
  out = RunInterleaved(logger, in, 2, 2, {1, 0, 0});
  EXPECT_EQ(out, (std::vector<Pixel>{{4000, 250, 1000}, {4000, (200 + 300) / 2, 1000}, {4000, (300 + 200) / 2, 1000},
                                     {4000, 250, 1000}}));
}

TEST_F(Fixture, TimedAsDemosaic) {
  const std::vector<uint16_t> in(16, 7);
  RunInterleaved(logger, in, 4, 4, {1, 0, 0});
  bool timed = false;
  for (const auto& e : log.entries_of("KovCameraControl"))
    if (e.text.starts_with("Demosaic takes ") && e.function == "KovCameraControlImpl::DemosaicColorImageImpl" &&
        e.level == 2 && e.group_id == "colour camera")
      timed = true;
  EXPECT_TRUE(timed);
}

// Phase 0: true, black borders, interior untouched.
TEST_F(Fixture, NoPhaseLeavesTheInteriorAndBlackensTheBorder) {
  const auto in = color_test::random_samples(6 * 5, 9, 4095);
  bool ok = false;
  const auto out = RunInterleaved(logger, in, 6, 5, {0, 0, 0}, &ok);
  EXPECT_TRUE(ok);
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 6; ++c) {
      const bool border = r == 0 || r == 4 || c == 0 || c == 5;
      EXPECT_EQ(out[r * 6 + c], (border ? Pixel{0, 0, 0} : Pixel{kUnwritten, kUnwritten, kUnwritten}));
    }
}

// Images the forms cannot take: false, a level-0 line, zeros where the output buffer reaches and nothing
// beyond it.
TEST_F(Fixture, RefusedImages) {
  struct Case {
    const char* what;
    int w, h;
    int num_pixels_less, size_bytes_less, colour_bytes_less, plane_samples_less, bits;
    DemosaicForm form;
  };
  const Case cases[] = {
      {"one column", 1, 6, 0, 0, 0, 0, 12, DemosaicForm::interleaved},
      {"one row", 7, 1, 0, 0, 0, 0, 12, DemosaicForm::planar},
      {"no pixels", 0, 4, 0, 0, 0, 0, 12, DemosaicForm::interleaved},
      {"negative width", -3, 4, 0, 0, 0, 0, 12, DemosaicForm::interleaved},
      {"pixel count short", 8, 4, 1, 0, 0, 0, 12, DemosaicForm::interleaved},
      {"pixel bytes short", 8, 4, 0, 2, 0, 0, 12, DemosaicForm::planar},
      {"colour buffer short", 8, 4, 0, 0, 6, 0, 12, DemosaicForm::interleaved},
      {"planes short", 20, 4, 0, 0, 0, 1, 12, DemosaicForm::planar},
      {"16-bit samples on the planar form", 20, 4, 0, 0, 0, 0, 16, DemosaicForm::planar},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t n = std::max<int64_t>(int64_t{std::abs(c.w)} * c.h, 1);
    Guarded frame(static_cast<size_t>(2 * n), true);
    const size_t colour_bytes = static_cast<size_t>(6 * n - c.colour_bytes_less);
    const size_t plane_samples = static_cast<size_t>(n - c.plane_samples_less);
    Guarded colour(colour_bytes, true), b(2 * plane_samples, true), g(2 * plane_samples, true), r(2 * plane_samples, true);
    std::memset(colour.as<uint8_t>(), 0x5A, colour_bytes);
    for (Guarded* p : {&b, &g, &r}) std::memset(p->as<uint8_t>(), 0x5A, 2 * plane_samples);
    Record rec(c.w, c.h, frame.data(), c.bits);
    rec.image.m_NumPixels -= c.num_pixels_less;
    rec.image.m_SizeInBytes -= c.size_bytes_less;
    rec.colour(colour.data(), static_cast<int32_t>(colour_bytes));
    rec.planes(b.data(), g.data(), r.data(), static_cast<int32_t>(plane_samples));
    log.clear();
    EXPECT_FALSE(DemosaicColorImageImpl(rec.image, {1, 0, 0}, c.form, logger));
    bool logged = false;
    for (const auto& e : log.entries_of("KovCameraControl"))
      if (e.level == 0 && e.text.starts_with("***ERROR*** image of ")) logged = true;
    EXPECT_TRUE(logged);
    if (c.form == DemosaicForm::interleaved) {
      for (size_t i = 0; i < colour_bytes; ++i) ASSERT_EQ(colour.as<uint8_t>()[i], 0) << i;
    } else {
      for (Guarded* p : {&b, &g, &r})
        for (size_t i = 0; i < 2 * plane_samples; ++i) ASSERT_EQ(p->as<uint8_t>()[i], 0) << i;
    }
  }
}

TEST(DemosaicPath, DeepFramesStayOffTheVectorPath) {
  std::vector<uint16_t> none;
  Record rec(4, 4, none.data(), 12);
  EXPECT_TRUE(kov::plugin_sdk::detail::FrameTakesVectorPath(rec.image, true, 1));
  EXPECT_FALSE(kov::plugin_sdk::detail::FrameTakesVectorPath(rec.image, true, 0));
  EXPECT_FALSE(kov::plugin_sdk::detail::FrameTakesVectorPath(rec.image, false, 1));
  rec.image.m_BitsPerPixel = 15;
  EXPECT_FALSE(kov::plugin_sdk::detail::FrameTakesVectorPath(rec.image, true, 1));
}

}  // namespace
