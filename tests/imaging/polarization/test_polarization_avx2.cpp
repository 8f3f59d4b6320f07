// The AVX2 companion (zuzuzuri_kov_polarization_processor_vector_avx2) from the kit's output folder: its
// exports and module functions, its transform called directly against the plain reference with the AVX2
// rule (reference.h: 16-column vector steps, NaN S1 as zero in the lanes), the arctangent's edge cases and
// accuracy, and how the library picks it over its SSE kernels.
//
// Everything that runs the companion's transform is skipped on a processor without AVX2.
#include <fenv.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kov/platform.h"
#include "kov/polarization/polarization_vector_avx2.h"
#include "kov_test/guarded.h"
#include "kov_test/logger_readback.h"
#include "polar_binding.h"
#include "reference.h"

namespace {

using kov::polarization::calibration_matrix;
using kov::polarization::cell_matrix_set;
using kov::polarization::polar_transform_parameters;
using kov_test::RefCall;
using kov_test::RefImages;

constexpr const char kCompanionModule[] = "ZUZUZURI_KOV_POLARIZATION_PROCESSOR_VECTOR_AVX2";

void* const g_library = kp_lib_load("zuzuzuri_kov_polarization_processor");
void* const g_logger = kp_lib_load("zuzuzuri_kov_logger");
// Handles first, then what is looked up through them: the symbols below are fetched during static
// initialisation, in order of declaration. A symbol that was not found is reported by the tests,
// which assert on the pointers before calling them.
void* const g_companion = kp_lib_load("zuzuzuri_kov_polarization_processor_vector_avx2");
kov_test::PolarLibrary lib(g_library);
kov_test::LoggerReadBack logs(g_logger);
const auto companion_transform = kov_test::symbol<qm_polarization_avx2_transform_fn>(
    g_companion, "qm_polarization_processor_transform_vector_avx2");
const auto companion_initialize = kov_test::symbol<qm_polarization_avx2_module_fn>(
    g_companion, "qm_polarization_processor_vector_avx2_module_initialize");
const auto companion_terminate = kov_test::symbol<qm_polarization_avx2_module_fn>(
    g_companion, "qm_polarization_processor_vector_avx2_module_terminate");

// Has to be a macro, since GTEST_SKIP returns from the function it stands in; inside a helper it
// would only leave the helper. Used in SetUp it skips the test body, but TearDown still runs.
#define SKIP_WITHOUT_AVX2() \
  if (!(kp_cpu_features() & KP_CPU_AVX2)) GTEST_SKIP() << "this processor lacks AVX2"

uint32_t bits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

constexpr uint16_t kSentinel = 0xA5A5;
constexpr uint32_t kFloatSentinel = 0x7FA5A5A5u;
// One element of lead puts 16-bit outputs 2 bytes and float outputs 4 bytes past the start of the
// allocation, so the kernels must cope with outputs that are not aligned to a vector. It also
// catches writes in front of the image.
constexpr size_t kLead = 1, kSpare = 9;  // outputs start one element in (odd offsets) and have a tail

// One direct call: the four position matrices (top-left, top-right, bottom-left, bottom-right).
struct Call {
  // The matrices are borrowed and must outlive the call. Bit depth and max value are plain signed
  // numbers here, and no library check stands between them and the companion.
  int32_t width, height, phase;
  int32_t bit_depth, max_value;
  const calibration_matrix* m[4];
};

struct Outputs {
  std::vector<float> normalized;
  std::array<std::vector<uint16_t>, 5> images;  // S0, S1, S2, azimuth, DoLP
};

Outputs run_direct(const Call& call, const uint16_t* input, unsigned set) {
  const size_t n = static_cast<size_t>(call.width) * static_cast<size_t>(call.height);
  Outputs o;
  float sentinel;
  memcpy(&sentinel, &kFloatSentinel, 4);
  o.normalized.assign(2 * n + kLead + kSpare, sentinel);
  for (auto& im : o.images) im.assign(n + kLead + kSpare, kSentinel);
  polar_transform_parameters p{};
  // The matrices already come in position order, so the phase should have no influence: the sweep
  // passes 0 to 3, while the reference stays at phase 0.
  p.height = call.height, p.width = call.width, p.polar_phase = call.phase, p.input = input;
  p.bit_depth = call.bit_depth;
  // The 64-bit shift keeps the subtraction from overflowing for large depths. Depth 12 gives 4095,
  // 16 gives 65535 and 0 gives a full scale of 0.
  p.full_scale_value = static_cast<float>((int64_t{1} << call.bit_depth) - 1);
  p.max_value_float = static_cast<float>(call.max_value), p.max_value = call.max_value;
  auto out = [&](int k) { return (set >> (k + 1)) & 1u ? o.images[k].data() + kLead : nullptr; };
  p.normalized_stokes_output = set & 1u ? o.normalized.data() + kLead : nullptr;
  p.total_intensity_output = out(0), p.s1_output = out(1), p.s2_output = out(2);
  p.azimuth_output = out(3), p.dolp_output = out(4);
  const cell_matrix_set matrices{{call.m[0], call.m[1], call.m[2], call.m[3]}};
  // Success is expected for an empty set too, where all six output pointers are null.
  EXPECT_EQ(companion_transform(&p, &matrices), 0);
  return o;
}

// The reference of a direct call: phase 0 at origin (0, 0) puts the 0, 135, 45, 90 degree matrices at the
// top-left, top-right, bottom-left, bottom-right positions.
RefImages reference_of(const Call& call, const uint16_t* input) {
  RefCall t;
  t.width = call.width, t.height = call.height, t.phase = 0;
  t.bit_depth = static_cast<uint32_t>(call.bit_depth), t.max_value = static_cast<uint16_t>(call.max_value);
  t.input = input, t.vector_steps = 16, t.vector_nan_s1_is_zero = true;
  // Translates position order into the reference's order by angle. Index 1, top-right, goes to
  // slot 3 for 135 degrees, index 2 to slot 1 for 45, and index 3 to slot 2 for 90.
  const int slot[4] = {0, 3, 1, 2};
  for (int k = 0; k < 4; ++k) memcpy(t.matrices[slot[k]], call.m[k]->m, sizeof t.matrices[0]);
  return kov_test::reference_transform(t);
}

// Every requested output equals the reference bit for bit; nothing else is written.
void expect_outputs(const Outputs& o, const RefImages& ref, unsigned set, size_t n) {
  for (size_t i = 0; i < o.normalized.size(); ++i) {
    // With a lead of 1 and n = 4, floats 1 to 8 belong to the image; float 0 and the tail must
    // still be sentinel. The comparison uses bits because the sentinel is a NaN.
    const bool inside = (set & 1u) && i >= kLead && i < kLead + 2 * n;
    const uint32_t want = inside ? bits(ref.normalized[i - kLead]) : kFloatSentinel;
    if (bits(o.normalized[i]) != want) {
      // For the lead element the unsigned subtraction wraps, and the cast to a signed type turns
      // it into -1, so the message shows a write in front of the image as such.
      ADD_FAILURE() << "normalized float " << static_cast<ptrdiff_t>(i - kLead) << ": " << o.normalized[i];
      break;
    }
  }
  const std::vector<uint16_t>* expected[5] = {&ref.s0, &ref.s1, &ref.s2, &ref.azimuth, &ref.dolp};
  const char* names[5] = {"S0", "S1", "S2", "azimuth", "DoLP"};
  for (int k = 0; k < 5; ++k) {
    const bool requested = (set >> (k + 1)) & 1u;
    for (size_t i = 0; i < o.images[k].size(); ++i) {
      const bool inside = requested && i >= kLead && i < kLead + n;
      const uint16_t want = inside ? (*expected[k])[i - kLead] : kSentinel;
      if (o.images[k][i] != want) {
        ADD_FAILURE() << names[k] << " element " << static_cast<ptrdiff_t>(i - kLead) << ": " << o.images[k][i]
                      << " against " << want;
        break;
      }
    }
  }
}

constexpr float kP = 1.0f, kN = -1.0f;
// The default matrices of the 0, 135, 45 and 90 degree pixels, in position order.
const calibration_matrix kDefaults[4] = {
    {{kP, kP, kP, kP, kP, 0, 0, kN, 0, kN, kP, 0, 0, 0, 0, 0}},
    {{kP, kP, kP, kP, 0, kP, kN, 0, kN, 0, 0, kP, 0, 0, 0, 0}},
    {{kP, kP, kP, kP, 0, kN, kP, 0, kP, 0, 0, kN, 0, 0, 0, 0}},
    {{kP, kP, kP, kP, kN, 0, 0, kP, 0, kP, kN, 0, 0, 0, 0, 0}},
};

// Taking the array by reference keeps its length of 4 for the range loop. Each call draws 64
// numbers, so adding a call shifts all inputs drawn later from the same generator.
void random_matrices(calibration_matrix (&out)[4], std::mt19937& rng) {
  for (auto& m : out)
    for (float& f : m.m) f = static_cast<float>(static_cast<int>(rng() % 17) - 8) * 0.3f;
}

void fill(uint16_t* input, size_t n, std::mt19937& rng, uint32_t mask) {
  for (size_t i = 0; i < n; ++i) input[i] = static_cast<uint16_t>(rng() & mask);
}

class CompanionDirect : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the skip, so a missing export fails the test even on a processor without AVX2.
    ASSERT_NE(companion_transform, nullptr);
    SKIP_WITHOUT_AVX2();
  }
  void check(Call call, unsigned set, std::mt19937& rng, uint32_t mask) {
    const size_t n = static_cast<size_t>(call.width) * static_cast<size_t>(call.height);
    kov_test::Guarded input(n * sizeof(uint16_t), true);
    fill(input.data(), n, rng, mask);
    // The reference and the companion both run under the rounding mode that the calling test has
    // set.
    expect_outputs(run_direct(call, input.data(), set), reference_of(call, input.data()), set, n);
  }
};

// ---- Exports and module functions ----------------------------------------------------------------------

TEST(CompanionModule, ModuleFunctionsKeepOneLoggerFromTheFirstInitialiseToTheLastTerminate) {
  // Needs no AVX2 and therefore has no skip: the module functions must work on any processor.
  ASSERT_TRUE(companion_transform && companion_initialize && companion_terminate && logs.ok());
  logs.start();
  EXPECT_EQ(companion_terminate(), 0);  // at a count of 0: nothing changes
  EXPECT_EQ(logs.refs(kCompanionModule), 0);
  // Three initialisations count up but hold a single logger reference. It takes three terminations
  // to release it, and a further one at a count of 0 is harmless and still returns 0.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(companion_initialize(), 0);
    EXPECT_EQ(logs.refs(kCompanionModule), 1);
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(companion_terminate(), 0);
    EXPECT_EQ(logs.refs(kCompanionModule), 1);
  }
  EXPECT_EQ(companion_terminate(), 0);
  EXPECT_EQ(logs.refs(kCompanionModule), 0);
  EXPECT_EQ(companion_terminate(), 0);
  EXPECT_EQ(logs.refs(kCompanionModule), 0);
  // One logger with an empty group id, fetched once and freed once; never an entry.
  EXPECT_EQ(logs.calls(KOV_LOGGER_CALL_GET, kCompanionModule, ""), 1);
  EXPECT_EQ(logs.calls(KOV_LOGGER_CALL_FREE, kCompanionModule, ""), 1);
  EXPECT_TRUE(logs.entries_of(kCompanionModule).empty());
}

// The companion is loaded and initialised on any x86-64 processor, so AVX code may only be reached through
// the transform: every function with a VEX-encoded instruction belongs to its AVX2 units (namespace
// kov::polarization::avx2, or the record's image views that only those units call). From the disassembly.
TEST(CompanionModule, OnlyTheTransformPathHoldsAvxInstructions) {
  const std::string path = std::string(KIT_OUTPUT_DIR) + "/libzuzuzuri_kov_polarization_processor_vector_avx2.so";
  FILE* pipe = popen(("objdump -d -C --no-show-raw-insn '" + path + "' 2>/dev/null").c_str(), "r");
  // A missing objdump does not show here, since popen starts a shell and that succeeds. It shows
  // in the exit status checked after the loop.
  if (!pipe) GTEST_SKIP() << "objdump is not available";
  std::string function;
  std::set<std::string> offenders;
  int avx_functions = 0;
  bool counted = false;
  char buffer[4096];
  while (fgets(buffer, sizeof buffer, pipe)) {
    const std::string line = buffer;
    // A function heading looks like `0000000000001139 <name>:` and has no tab, unlike the
    // instruction lines. The closing mark is searched from the end because demangled template
    // names contain angle brackets of their own.
    const size_t open = line.find(" <"), close = line.rfind(">:");
    if (open != std::string::npos && close != std::string::npos && line.find('\t') == std::string::npos) {
      function = line.substr(open + 2, close - open - 2);
      counted = false;
      continue;
    }
    const size_t tab = line.find('\t');
    // With the raw bytes suppressed, the mnemonic starts right after the first tab, and the names
    // of VEX-encoded instructions start with v.
    if (tab == std::string::npos || line.size() < tab + 2 || line[tab + 1] != 'v') continue;  // VEX mnemonics
    if (function.find("kov::polarization::avx2::") != std::string::npos) {
      // `counted` is reset at every heading, so a function adds 1 however many such instructions
      // it holds.
      if (!counted) ++avx_functions, counted = true;
    } else if (function.find("kov::polarization::image_view") == std::string::npos) {
      offenders.insert(function);
    }
  }
  // Without this test an empty disassembly would pass the check for offenders, because nothing
  // would have been looked at.
  if (pclose(pipe) != 0 || avx_functions == 0) GTEST_SKIP() << "no disassembly of the companion";
  EXPECT_EQ(offenders, std::set<std::string>{});
  EXPECT_GE(avx_functions, 476);  // the bodies
}

// ---- Direct calls against the reference ----------------------------------------------------------------

TEST_F(CompanionDirect, EveryGeometryAndScalingMatchesTheReference) {
  std::mt19937 rng(31);
  calibration_matrix custom[4];
  random_matrices(custom, rng);
  // Vector steps cover 16 * (w / 16 - 1) columns from a width of 32 on: none at 31, 16 at 32 and
  // 47, 32 at 48, 240 at 257. The widths sit on both sides of these changes.
  const int32_t widths[] = {2,  3,  4,  5,  6,  7,  8,  9,  15, 16, 17, 18, 30, 31, 32, 33, 34,
                            35, 46, 47, 48, 49, 50, 63, 64, 65, 80, 100, 257};
  // Full scale, rescaled down and up, and bit depth 0 (full scale 0: the companion checks nothing).
  const std::pair<int32_t, int32_t> scales[] = {{12, 4095}, {16, 65535}, {12, 4094}, {12, 65535}, {8, 1000}, {0, 77}};
  int variant = 0;
  for (const int32_t w : widths) {
    for (int32_t h = 2; h <= 8; ++h) {
      ++variant;
      // Since 2 and 3 divide 6, the scale index also fixes the matrices and the input mask.
      // Indices 0 and 3 go with the default matrices, and odd indices with 12-bit input. Variant 7
      // takes scale 1, custom matrices, 12-bit input and phase 3.
      const auto& scale = scales[variant % 6];
      const bool use_custom = variant % 3 != 0;
      const calibration_matrix* m = use_custom ? custom : kDefaults;
      SCOPED_TRACE(testing::Message() << w << "x" << h << " bit depth " << scale.first << " max " << scale.second
                                      << (use_custom ? " custom" : " default") << " matrices");
      check({w, h, variant % 4, scale.first, scale.second, {&m[0], &m[1], &m[2], &m[3]}}, 63, rng,
            variant % 2 ? 0xFFFu : 0x7u);
    }
  }
}

TEST_F(CompanionDirect, EachOutputSetWritesExactlyItsOutputsAndTheEmptySetNothing) {
  std::mt19937 rng(8);
  calibration_matrix custom[4];
  random_matrices(custom, rng);
  const Call calls[] = {
      {49, 5, 0, 12, 4095, {&custom[0], &custom[1], &custom[2], &custom[3]}},
      {64, 4, 1, 12, 3000, {&custom[0], &custom[1], &custom[2], &custom[3]}},
      {33, 3, 2, 16, 65535, {&kDefaults[0], &kDefaults[1], &kDefaults[2], &kDefaults[3]}},
      {7, 2, 3, 12, 65535, {&custom[0], &custom[1], &custom[2], &custom[3]}},
  };
  // Starts at 0, unlike the sweep through the library: called directly, the companion accepts a
  // call without outputs and must leave every buffer alone.
  for (unsigned set = 0; set <= 63; ++set) {
    for (const Call& call : calls) {
      SCOPED_TRACE(testing::Message() << "set " << set << ", " << call.width << "x" << call.height << " max "
                                      << call.max_value);
      check(call, set, rng, 0xFFFu);
    }
  }
}

TEST_F(CompanionDirect, NonFiniteWeightsAndANegativeZeroSTwoRowFollowTheRule) {
  std::mt19937 rng(12);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  calibration_matrix odd[4];
  random_matrices(odd, rng);
  // Weights 0 to 3 make S0, 4 to 7 S1 and 8 to 11 S2. A single NaN weight makes the whole sum NaN,
  // and an infinite weight gives infinity, or NaN where the pixel under it is 0.
  odd[0].m[4] = nan;   // S1 of the top-left pixels is NaN
  odd[1].m[9] = inf;   // S2 of the top-right pixels is infinite (or NaN)
  odd[2].m[0] = -inf;  // S0 of the bottom-left pixels
  odd[3].m[6] = nan;   // S1 of the bottom-right pixels
  calibration_matrix minus_zero[4];
  for (int k = 0; k < 4; ++k) {
    minus_zero[k] = kDefaults[k];
    // All four weights need the negative sign. Pixels are not negative, so each product is -0, and
    // only a sum of nothing but -0 stays -0.
    for (int i = 8; i < 12; ++i) minus_zero[k].m[i] = -0.0f;  // S2 = -0 everywhere
  }
  // Width 31 runs through pixel steps only, while 32, 48 and 65 have 16, 32 and 48 vector columns,
  // so both forms of the NaN rule are exercised.
  for (const int32_t w : {31, 32, 48, 65}) {
    for (const int32_t h : {3, 4}) {
      SCOPED_TRACE(testing::Message() << w << "x" << h);
      check({w, h, 0, 12, 4095, {&odd[0], &odd[1], &odd[2], &odd[3]}}, 63, rng, 0xFFFu);
      check({w, h, 0, 16, 65535, {&minus_zero[0], &minus_zero[1], &minus_zero[2], &minus_zero[3]}}, 63, rng,
            0xFFFu);
    }
  }
}

TEST_F(CompanionDirect, TheCallersRoundingModeIsUsed) {
  std::mt19937 rng(5);
  calibration_matrix custom[4];
  random_matrices(custom, rng);
  for (const int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    SCOPED_TRACE(testing::Message() << "rounding mode " << mode);
    // Set before `check`, so that the expected values are rounded the same way, and reset after
    // each round to keep the mode out of later tests.
    ASSERT_EQ(fesetround(mode), 0);
    check({50, 5, 1, 12, 4095, {&custom[0], &custom[1], &custom[2], &custom[3]}}, 63, rng, 0xFFFu);
    check({64, 4, 3, 12, 3000, {&custom[0], &custom[1], &custom[2], &custom[3]}}, 63, rng, 0x7u);
    fesetround(FE_TONEAREST);
  }
}

// ---- The arctangent ------------------------------------------------------------------------------------

// Matrices giving S1 = x and S2 = y for an input of ones (a -0 weight row keeps a -0 sum).
calibration_matrix constant_stokes(float x, float y) {
  calibration_matrix m{};
  for (int i = 0; i < 4; ++i) m.m[i] = 1.0f;
  // A plain == 0 cannot tell the two zeros apart, hence signbit. Rounding to nearest, -0 + 0 is
  // +0, so the three filler weights must be -0 as well for the sum to stay -0. For a nonzero x or
  // y the sign of the fillers makes no difference.
  const bool x_minus_zero = x == 0.0f && signbit(x), y_minus_zero = y == 0.0f && signbit(y);
  for (int i = 0; i < 4; ++i) m.m[4 + i] = i == 0 ? x : (x_minus_zero ? -0.0f : 0.0f);
  for (int i = 0; i < 4; ++i) m.m[8 + i] = i == 0 ? y : (y_minus_zero ? -0.0f : 0.0f);
  return m;
}

TEST_F(CompanionDirect, ArctangentEdgeCasesInTheVectorSteps) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float pi = 3.1415927f, half_pi = 1.5707964f;
  struct Case {
    float x, y, theta;  // theta NaN: the value is the bound
  };
  const Case cases[] = {
      {0.0f, 0.0f, 0.0f},   {-0.0f, 0.0f, 0.0f}, {0.0f, -0.0f, 0.0f},       {-0.0f, -0.0f, 0.0f},
      {0.0f, 5.0f, half_pi}, {-0.0f, 5.0f, half_pi}, {0.0f, -5.0f, -half_pi}, {-3.0f, 0.0f, pi},
      {-3.0f, -0.0f, pi},  // S2 = -0 is not negative: +pi, the max value   {3.0f, 0.0f, 0.0f},  {3.0f, -0.0f, 0.0f},       {nan, 0.0f, 0.0f},
      {nan, 5.0f, half_pi}, {nan, -5.0f, -half_pi}, {3.0f, nan, nan},
  };
  const std::vector<uint16_t> ones(32 * 4, 1);
  for (const int32_t max_value : {65535, 4095}) {
    const float c = static_cast<float>(max_value);
    for (const Case& k : cases) {
      SCOPED_TRACE(testing::Message() << "x " << k.x << (signbit(k.x) ? " (-)" : "") << ", y " << k.y
                                      << (signbit(k.y) ? " (-)" : "") << ", max " << max_value);
      const calibration_matrix m = constant_stokes(k.x, k.y);
      const Outputs o = run_direct({32, 4, 0, 16, max_value, {&m, &m, &m, &m}}, ones.data(), 16);
      // Multiplies by the precomputed max / 180, as the vector steps do. For theta = pi / 2 this
      // is 135 * 65535 / 180 = 49151.25, stored as 49151. The minimum keeps theta = pi, which
      // gives 180, from rounding past the max.
      const float value = isnan(k.theta) ? c : std::min((k.theta * 28.647888f + 90.0f) * (c / 180.0f), c);
      const auto want = static_cast<uint16_t>(lrintf(value));
      // At 32x4 the vector steps cover rows 0 and 1 and columns 0 to 15. The other pixels follow
      // the pixel rule and are not judged here.
      for (int32_t r = 0; r < 2; ++r)
        for (int32_t col = 0; col < 16; ++col)
          ASSERT_EQ(o.images[3][kLead + static_cast<size_t>(r) * 32 + col], want) << r << ", " << col;
    }
  }
}

// S1 = P0 - P2 and S2 = P1 - P3: pixel c of row 0 sees (d_c, d_c+1) with d the difference of rows 0 and 1.
TEST_F(CompanionDirect, ArctangentStaysWithinItsBoundAndStepsAtTheDiagonal) {
  calibration_matrix m{};
  for (int i = 0; i < 4; ++i) m.m[i] = 1.0f;
  m.m[4] = 1.0f, m.m[6] = -1.0f;  // S1 = P0 - P2
  m.m[9] = 1.0f, m.m[11] = -1.0f;  // S2 = P1 - P3
  // Width 1040 gives 16 * (65 - 1) = 1024 vector columns, and 3 rows give one pair of vector rows,
  // so row 0 is the one measured.
  const int32_t w = 1040, h = 3;
  const double two_pi = 6.283185307179586;
  std::vector<double> d(w);
  for (int32_t j = 0; j < w / 2; ++j) {
    // Spreads 520 angles evenly over the circle; the half step keeps them off the axes and off the
    // jump at pi. Even columns see (cos, sin) of one angle, while odd columns see its sine
    // together with the next cosine, which gives further directions.
    const double phi = -3.141592653589793 + two_pi * (j + 0.5) / (w / 2);
    d[2 * j] = std::round(20000.0 * cos(phi));
    d[2 * j + 1] = std::round(20000.0 * sin(phi));
  }
  d[100] = d[101] = 15000.0;                 // |x| = |y|: the y-dominant formula
  d[200] = 15001.0, d[201] = 15000.0;        // just x-dominant
  std::vector<uint16_t> in(static_cast<size_t>(w) * h, 30000);
  // Row 1 stays at 30000 and the offsets are at most 20000, so the pixels lie between 10000 and
  // 50000 and fit 16 bits, while the differences can still be negative.
  for (int32_t c = 0; c < w; ++c) in[c] = static_cast<uint16_t>(30000.0 + d[c]);
  const Outputs o = run_direct({w, h, 0, 16, 65535, {&m, &m, &m, &m}}, in.data(), 16);
  const double scale = static_cast<double>(65535.0f / 180.0f);
  // Inverts the output formula, turning a stored count back into radians. One count is 180 / 65535
  // / 28.647888, about 0.0001 rad.
  auto measured = [&](int32_t c) { return (o.images[3][kLead + c] / scale - 90.0) / 28.647888; };
  double worst = 0.0;
  for (int32_t c = 0; c < 1024; ++c) {  // the vector pixels of row 0
    const double truth = atan2(d[c + 1], d[c]);
    worst = std::max(worst, fabs(measured(c) - truth));
  }
  EXPECT_LE(worst, 0.00495 + 0.0004 + 0.0001) << "one output count is about 0.0001 rad";
  EXPECT_GT(worst, 0.003) << "the two-term polynomial is not exact";
  // The true angles of the two points differ by only about 0.00003 rad, so the measured step comes
  // almost entirely from changing formulas at the diagonal. It is twice the error bound of
  // 0.00495.
  const double step = measured(100) - measured(200);
  EXPECT_NEAR(step, 0.0099, 0.0012);
}

// ---- Through the library -------------------------------------------------------------------------------

class LibraryPaths : public ::testing::Test {
 protected:
  // Makes one processor with AVX2 available and one with it masked, then lifts the mask. The tests
  // still expect different paths from the two, so the choice has to be made at creation and kept
  // by the processor.
  void SetUp() override {
    ASSERT_TRUE(lib.ok());
    SKIP_WITHOUT_AVX2();
    ASSERT_EQ(lib.initialize(), 0);
    initialized_ = true;
    ASSERT_EQ(lib.create(&avx2_), 0);
    kp_cpu_set_disabled(KP_CPU_AVX2);
    ASSERT_EQ(lib.create(&sse_), 0);
    kp_cpu_set_disabled(0);
  }
  void TearDown() override {
    kp_cpu_set_disabled(0);
    // TearDown also runs after a skip or a failed assertion, so only what was really made is
    // released, and the processors go before the library is terminated.
    if (avx2_) {
      EXPECT_EQ(lib.destroy(avx2_), 0);
    }
    if (sse_) {
      EXPECT_EQ(lib.destroy(sse_), 0);
    }
    if (initialized_) {
      EXPECT_EQ(lib.terminate(), 0);
    }
  }
  // Phase 0, origin (0, 0) and bit depth 12 are fixed. Without a `normalized` vector the float
  // output is passed as null and is not computed for the caller.
  std::array<std::vector<uint16_t>, 5> run(qm_polarization_processor p, int32_t w, int32_t h, const uint16_t* in,
                                           uint16_t max_value, std::vector<float>* normalized = nullptr) {
    std::array<std::vector<uint16_t>, 5> o;
    for (auto& im : o) im.assign(static_cast<size_t>(w) * h, kSentinel);
    if (normalized) normalized->assign(2 * static_cast<size_t>(w) * h, 0.0f);
    EXPECT_EQ(lib.transform(p, 0, in, 0, 0, w, h, 12, max_value, normalized ? normalized->data() : nullptr,
                            o[0].data(), o[1].data(), o[2].data(), o[3].data(), o[4].data()),
              0);
    return o;
  }
  qm_polarization_processor avx2_ = nullptr, sse_ = nullptr;
  bool initialized_ = false;
};

TEST_F(LibraryPaths, TheMaxFortySixSeamShowsWhichPathRan) {
  // S1 = 0 and S2 = 100 everywhere: theta * K + 90 is exactly 135; vector steps write 35, per-pixel steps 34.
  std::vector<uint16_t> in(32 * 4);
  for (int32_t r = 0; r < 4; ++r)
    for (int32_t c = 0; c < 32; ++c) in[static_cast<size_t>(r) * 32 + c] = r % 2 && c % 2 == 0 ? 200 : 100;
  const auto avx2 = run(avx2_, 32, 4, in.data(), 46);
  const auto sse = run(sse_, 32, 4, in.data(), 46);
  for (int32_t r = 0; r < 4; ++r)
    for (int32_t c = 0; c < 32; ++c) {
      // Columns 16 to 27 of the first two rows tell the paths apart: the SSE kernels still take
      // vector steps there and write 35, while the companion has already gone over to pixel steps
      // and writes 34.
      const size_t i = static_cast<size_t>(r) * 32 + c;
      EXPECT_EQ(avx2[3][i], r < 2 && c < 16 ? 35 : 34) << "AVX2 " << r << ", " << c;
      EXPECT_EQ(sse[3][i], r < 2 && c < 28 ? 35 : 34) << "SSE " << r << ", " << c;
    }
}

TEST_F(LibraryPaths, BothPathsAgreeExceptForOneAzimuthCountInSeamColumns) {
  std::mt19937 rng(44);
  for (const auto& [w, h] : {std::pair{100, 7}, {257, 6}, {48, 5}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    std::vector<uint16_t> in(static_cast<size_t>(w) * h);
    fill(in.data(), in.size(), rng, 0xFFF);
    std::vector<float> na, ns;
    const auto avx2 = run(avx2_, w, h, in.data(), 4095, &na);
    const auto sse = run(sse_, w, h, in.data(), 4095, &ns);
    // The floats must match bit for bit. Bit depth 12 with a max of 4095 also leaves the Stokes
    // images unscaled, so azimuth is the one output where the paths may differ.
    EXPECT_EQ(memcmp(na.data(), ns.data(), na.size() * 4), 0);
    for (const int k : {0, 1, 2, 4}) EXPECT_EQ(avx2[k], sse[k]) << "output " << k + 2;
    // The columns each path covers with vector steps. Width 100 gives 16 * 5 = 80 for AVX2 and 4 *
    // 24 = 96 for SSE, so columns 80 to 95 are the seam. Below 32 columns the companion has no
    // vector steps.
    const int32_t avx2_columns = w >= 32 ? 16 * (w / 16 - 1) : 0, sse_columns = 4 * (w / 4 - 1);
    // Rows are taken in pairs and the last row is left to the pixel steps: 7 rows give 6, while 6
    // rows and 5 rows both give 4.
    const int32_t pair_rows = h % 2 ? h - 1 : h - 2;
    int differing = 0;
    for (int32_t r = 0; r < h; ++r)
      for (int32_t c = 0; c < w; ++c) {
        const size_t i = static_cast<size_t>(r) * w + c;
        const int diff = std::abs(avx2[3][i] - sse[3][i]);
        // True where exactly one path used a vector step. There the order of multiplying and
        // dividing may move a rounding by one count; elsewhere both use the same formula and must
        // agree.
        const bool seam = r < pair_rows && (c < avx2_columns) != (c < sse_columns);
        EXPECT_LE(diff, seam ? 1 : 0) << r << ", " << c;
        differing += diff != 0;
      }
    RecordProperty("differing azimuth pixels", differing);
  }
}

}  // namespace
