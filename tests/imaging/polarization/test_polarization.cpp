// The polarization library as an application uses it, from the kit's output folder: processors and their
// matrices, the transform's checks in their order with their log entries, and the SSE kernels against the
// plain reference (reference.h) over geometries, phases, origins, output sets, scalings, custom matrices,
// both SSE variants and rounding modes, plus the worked values of the per-pixel rule.
//
// AVX2 is masked before every processor is made, so each transform here runs the library's SSE kernels
// whatever companion the folder holds.
#include <fenv.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kov/platform.h"
#include "kov_test/guarded.h"
#include "kov_test/logger_readback.h"
#include "polar_binding.h"
#include "reference.h"

namespace {

using kov_test::LogEntry;
using kov_test::RefCall;
using kov_test::RefImages;

constexpr const char kModule[] = "ZUZUZURI_KOV_POLARIZATION_PROCESSOR";
// Error entries must carry exactly this name as their file, while the timing entry of a transform
// must carry a path with a slash in it. The two kinds are therefore matched differently below.
constexpr const char kFile[] = "zuzuzuri_kov_polarization_processor";
constexpr const char kNullHandle[] = "ERROR:  The specified polarization processor handle is NULL!";

// Objects at namespace scope in one source file are built from top to bottom, so both handles must
// stay above `lib` and `logs`, which take them as constructor arguments. Nothing is reported here
// when a load fails; the fixture's SetUp asserts `ok()` on both wrappers.
void* const g_library = kp_lib_load("zuzuzuri_kov_polarization_processor");
void* const g_logger = kp_lib_load("zuzuzuri_kov_logger");
kov_test::PolarLibrary lib(g_library);
kov_test::LoggerReadBack logs(g_logger);

std::vector<LogEntry> module_entries() { return logs.entries_of(kModule); }

// Copies the representation instead of comparing values: with == a NaN differs from itself and -0
// equals +0, so an exact match of matrices, outputs and NaN sentinels can only be checked on the
// integer form.
uint32_t bits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}
float from_bits(uint32_t u) {
  float f;
  memcpy(&f, &u, 4);
  return f;
}

// The default matrices, bit for bit, for the 0, 45, 90 and 135 degree pixels.
constexpr uint32_t P = 0x3F800000u, N = 0xBF800000u, Z = 0;
// Rows of four weights for S0, S1 and S2, then four zeros. The window starts at the pixel itself
// and takes in the next column and row, so the signs rotate with the position. For the 45 degree
// pixel S1 is P2 - P1 and S2 is P0 - P3, which picks the same physical pixels as P0 - P3 and P2 -
// P1 do for the 0 degree one. The S0 weights are 1; the halving seen in the worked values comes on
// top of them.
constexpr uint32_t kDefaults[4][16] = {
    {P, P, P, P, P, Z, Z, N, Z, N, P, Z, Z, Z, Z, Z},
    {P, P, P, P, Z, N, P, Z, P, Z, Z, N, Z, Z, Z, Z},
    {P, P, P, P, N, Z, Z, P, Z, P, N, Z, Z, Z, Z, Z},
    {P, P, P, P, Z, P, N, Z, N, Z, Z, P, Z, Z, Z, Z},
};

void default_matrices(float out[4][16]) {
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 16; ++i) out[k][i] = from_bits(kDefaults[k][i]);
}

// Gives each test a library that is initialised and a processor made under the AVX2 mask. A failed
// ASSERT in SetUp skips the test body, but googletest still calls TearDown.
class Polar : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib.ok() && logs.ok());
    kp_cpu_set_disabled(KP_CPU_AVX2);
    ASSERT_EQ(lib.initialize(), 0);
    ASSERT_EQ(lib.create(&processor_), 0);
    // Comes last, so that tests expecting an empty log judge only what their own body logged.
    logs.start();
  }
  // The processor has to go before the library is terminated. Clearing the mask last also undoes
  // whatever mask a test left behind when it stopped half way.
  void TearDown() override {
    EXPECT_EQ(lib.destroy(processor_), 0);
    EXPECT_EQ(lib.terminate(), 0);
    kp_cpu_set_disabled(0);
  }
  qm_polarization_processor processor_ = nullptr;
};

// ---- Processors and matrices ---------------------------------------------------------------------------

TEST_F(Polar, NewProcessorsHoldTheDefaultMatricesBitForBit) {
  float got[4][16];
  // No default weight has the bit pattern 0x5A5A5A5A, so a float that `get` failed to write shows
  // up as a mismatch.
  memset(got, 0x5A, sizeof got);
  ASSERT_EQ(lib.get(processor_, got[0], got[1], got[2], got[3]), 0);
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 16; ++i) EXPECT_EQ(bits(got[k][i]), kDefaults[k][i]) << "matrix " << k << " float " << i;
  EXPECT_TRUE(module_entries().empty());
}

TEST_F(Polar, SetAndGetKeepEveryFloatPatternAndSkipNullMatrices) {
  // Quiet and signalling NaNs, -0, both infinities, the smallest subnormal and 1.0: values that
  // arithmetic on the way in or out could change, or that a comparison by value would misjudge.
  const uint32_t patterns[] = {0x7FC00001u, 0x7F800001u, 0xFFFFFFFFu, 0x80000000u, 0x7F800000u,
                               0xFF800000u, 0x00000001u, 0x3F800000u};
  float custom[16];
  // The second half flips one more bit so that all 16 floats differ and a swapped position is
  // noticed. Float 4 is infinity, 0x7F800000, and float 12 becomes 0x7F800100, a NaN.
  for (int i = 0; i < 16; ++i) custom[i] = from_bits(patterns[i % 8] ^ (i >= 8 ? 0x00000100u : 0));
  float sentinel[16];
  memset(sentinel, 0x5A, sizeof sentinel);

  // Only the 90 degree matrix is replaced.
  ASSERT_EQ(lib.set(processor_, nullptr, nullptr, custom, nullptr), 0);
  float got[4][16];
  memset(got, 0x5A, sizeof got);
  ASSERT_EQ(lib.get(processor_, got[0], got[1], got[2], got[3]), 0);
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 16; ++i)
      EXPECT_EQ(bits(got[k][i]), k == 2 ? bits(custom[i]) : kDefaults[k][i]) << "matrix " << k << " float " << i;

  // All four null: nothing changes; a null destination is left alone.
  ASSERT_EQ(lib.set(processor_, nullptr, nullptr, nullptr, nullptr), 0);
  float only_45[16];
  memcpy(only_45, sentinel, sizeof only_45);
  ASSERT_EQ(lib.get(processor_, nullptr, only_45, nullptr, nullptr), 0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bits(only_45[i]), kDefaults[1][i]);
  ASSERT_EQ(lib.get(processor_, nullptr, nullptr, nullptr, nullptr), 0);

  // All four at once, each its own pattern.
  float four[4][16];
  // Rotating the patterns by k and adding k makes the four matrices differ, so a mix-up between
  // them fails the memcmp. The addition is unsigned and may wrap: for k = 1 and i = 1 it is
  // 0xFFFFFFFF + 1 = 0.
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 16; ++i) four[k][i] = from_bits(patterns[(i + k) % 8] + static_cast<uint32_t>(k));
  ASSERT_EQ(lib.set(processor_, four[0], four[1], four[2], four[3]), 0);
  ASSERT_EQ(lib.get(processor_, got[0], got[1], got[2], got[3]), 0);
  EXPECT_EQ(memcmp(got, four, sizeof four), 0);
  EXPECT_TRUE(module_entries().empty());
}

// A null processor and, for creation, a null place to put one both give code 4 with the same text.
// What tells the entries apart is the function name, which has to be that of the exported function
// called.
TEST_F(Polar, NullHandlesAnswerFourWithOneEntryEach) {
  float m[16] = {};
  std::vector<uint16_t> in(16, 1), out(16);
  struct Case {
    const char* function;
    std::function<int32_t()> call;
  };
  const Case cases[] = {
      {"qm_polarization_processor_destroy_polarization_processor", [] { return lib.destroy(nullptr); }},
      {"qm_polarization_processor_set_custom_calibration_coefficients",
       [&] { return lib.set(nullptr, m, m, m, m); }},
      {"qm_polarization_processor_get_custom_calibration_coefficients",
       [&] { return lib.get(nullptr, m, m, m, m); }},
      {"qm_polarization_processor_create_polarization_processor", [] { return lib.create(nullptr); }},
      {"qm_polarization_processor_transform",
       [&] {
         return lib.transform(nullptr, 0, in.data(), 0, 0, 4, 4, 12, 4095, nullptr, out.data(), nullptr, nullptr,
                              nullptr, nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    logs.clear();
    EXPECT_EQ(c.call(), 4);
    std::vector<LogEntry> errors;
    // Only level 0 entries are counted, because a refused transform also leaves its timing entry
    // at level 2.
    for (const LogEntry& e : module_entries())
      if (e.level == 0) errors.push_back(e);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, kNullHandle);
    EXPECT_EQ(errors[0].file, kFile);
    EXPECT_EQ(errors[0].function, c.function);
  }
  // The refused transform got a valid output buffer, which must still hold its initial zeros.
  EXPECT_EQ(out, std::vector<uint16_t>(16, 0));
}

TEST_F(Polar, CreationWithoutSseAnswersOneWithItsText) {
  kp_cpu_set_disabled(KP_CPU_SSE | KP_CPU_AVX2);
  // An arbitrary non-null value that is never dereferenced. Finding it unchanged afterwards shows
  // that a failed creation leaves the caller's variable alone.
  qm_polarization_processor p = reinterpret_cast<qm_polarization_processor>(0x1234);
  EXPECT_EQ(lib.create(&p), 1);
  EXPECT_EQ(p, reinterpret_cast<qm_polarization_processor>(0x1234));
  const std::vector<LogEntry> entries = module_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, 0);
  EXPECT_EQ(entries[0].text, "SSE is required for this component but is not supported on this CPU.");
  EXPECT_EQ(entries[0].file, kFile);
  EXPECT_EQ(entries[0].function, "qm_polarization_processor_create_polarization_processor");
  // Back to the fixture's mask. The processor from SetUp was made before SSE was masked and is
  // still destroyed by TearDown.
  kp_cpu_set_disabled(KP_CPU_AVX2);
}

// ---- The transform's checks ----------------------------------------------------------------------------

struct Call {
  // Members stand in the order of the library's arguments, and `valid` below fills them by
  // position, so inserting or moving one silently shifts the values after it. The pointers without
  // a default must all be given.
  qm_polarization_processor processor;
  int32_t phase = 0;
  const uint16_t* input;
  int32_t x_origin = 0, y_origin = 0, width = 4, height = 4;
  uint32_t bit_depth = 12;
  uint16_t max_value = 4095;
  float* normalized;
  uint16_t* s0;
  uint16_t* s1;
  uint16_t* s2;
  uint16_t* azimuth;
  uint16_t* dolp;

  int32_t run() const {
    return lib.transform(processor, phase, input, x_origin, y_origin, width, height, bit_depth, max_value,
                         normalized, s0, s1, s2, azimuth, dolp);
  }
};

TEST_F(Polar, RefusalsInCheckOrderWriteNothingAndLeaveOneTimingEntry) {
  std::vector<uint16_t> input(16, 7);
  // Two floats per pixel, hence 32 for a 4x4 image. The sentinel is a NaN, so it can only be
  // recognised through its bits.
  std::vector<float> normalized(32, from_bits(0x7FA5A5A5u));
  std::array<std::vector<uint16_t>, 5> images;
  for (auto& im : images) im.assign(16, 0xA5A5);
  auto u16 = [](std::vector<uint16_t>& v) { return v.data(); };
  const Call valid{processor_, 0, input.data(), 0, 0, 4, 4, 12, 4095, normalized.data(),
                   u16(images[0]), u16(images[1]), u16(images[2]), u16(images[3]), u16(images[4])};
  uint16_t* in = input.data();

  struct Refusal {
    const char* what;
    int32_t code;
    std::function<void(Call&)> change;
  };
  // Rows with two faults at once pin the order of the checks: handle before input, phase before
  // input, output equal to input before equal outputs, width before height, and max value before
  // bit depth. Equality between outputs concerns non-null pointers only, since the output set
  // tests below leave several null and expect success. Bit depth 0 is not refused either; it has
  // its own test.
  const Refusal refusals[] = {
      {"null handle, null input as well", 4, [](Call& c) { c.processor = nullptr, c.input = nullptr; }},
      {"phase 4", 9, [](Call& c) { c.phase = 4; }},
      {"phase 4 with a null input", 9, [](Call& c) { c.phase = 4, c.input = nullptr; }},
      {"negative phase", 9, [](Call& c) { c.phase = -1; }},
      {"null input", 5, [](Call& c) { c.input = nullptr; }},
      {"no output", 6,
       [](Call& c) { c.normalized = nullptr, c.s0 = c.s1 = c.s2 = c.azimuth = c.dolp = nullptr; }},
      {"an output is the input", 7, [&](Call& c) { c.s2 = in; }},
      {"an output is the input while two others are equal", 7, [&](Call& c) { c.dolp = in, c.s0 = c.s1; }},
      {"the float output is the input", 7, [&](Call& c) { c.normalized = reinterpret_cast<float*>(in); }},
      {"two equal outputs", 8, [](Call& c) { c.azimuth = c.s0; }},
      {"the float output equals a 16-bit one", 8,
       [](Call& c) { c.normalized = reinterpret_cast<float*>(c.dolp); }},
      {"width 1", 11, [](Call& c) { c.width = 1; }},
      {"width 1 and height 1", 11, [](Call& c) { c.width = 1, c.height = 1; }},
      {"negative width", 11, [](Call& c) { c.width = -4; }},
      {"height 1", 12, [](Call& c) { c.height = 1; }},
      {"max value 0", 10, [](Call& c) { c.max_value = 0; }},
      {"max value 0 with bit depth 17", 10, [](Call& c) { c.max_value = 0, c.bit_depth = 17; }},
      {"bit depth 17", 13, [](Call& c) { c.bit_depth = 17; }},
      {"bit depth that is negative as a signed value", 13, [](Call& c) { c.bit_depth = 0xFFFFFFFFu; }},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    logs.clear();
    // Each refusal starts from a fresh copy, so a change made for one row cannot leak into the
    // next.
    Call call = valid;
    r.change(call);
    EXPECT_EQ(call.run(), r.code);
    EXPECT_EQ(input, std::vector<uint16_t>(16, 7));
    for (const float f : normalized) EXPECT_EQ(bits(f), 0x7FA5A5A5u);
    for (const auto& im : images) EXPECT_EQ(im, std::vector<uint16_t>(16, 0xA5A5));
    const std::vector<LogEntry> entries = module_entries();
    int timing = 0, errors = 0;
    for (const LogEntry& e : entries) {
      if (e.level == 2) {
        ++timing;
        // Searching backwards from position 0 can only match at the start, which makes this a
        // prefix test. The number of microseconds varies and is left unchecked.
        EXPECT_EQ(e.text.rfind("transform takes ", 0), 0u) << e.text;
        EXPECT_NE(e.text.find(" microseconds."), std::string::npos) << e.text;
        EXPECT_EQ(e.function, "qm_polarization_processor_transform");
        EXPECT_NE(e.file.find('/'), std::string::npos) << "the timing entry carries the full path";
      } else if (e.level == 0) {
        ++errors;
        EXPECT_EQ(e.text, kNullHandle);
      }
    }
    EXPECT_EQ(timing, 1);
    EXPECT_EQ(errors, r.code == 4 ? 1 : 0);
    // Rules out entries of any level other than the two counted above.
    EXPECT_EQ(entries.size(), static_cast<size_t>(timing + errors));
  }

  // The unchanged call is accepted, timed, and logs nothing else.
  logs.clear();
  EXPECT_EQ(valid.run(), 0);
  ASSERT_EQ(module_entries().size(), 1u);
  EXPECT_EQ(module_entries()[0].level, 2);
  // Guards against a transform that accepts the call but does nothing. The uniform input gives a
  // DoLP of 0, which differs from the sentinel.
  EXPECT_NE(images[4], std::vector<uint16_t>(16, 0xA5A5));
}

// ---- Images against the reference ----------------------------------------------------------------------

constexpr uint16_t kSentinel = 0xA5A5;
constexpr uint32_t kFloatSentinel = 0x7FA5A5A5u;
constexpr size_t kSpare = 9;  // sentinel elements behind every output

struct Geometry {
  int32_t width, height, phase, x_origin, y_origin;
  uint32_t bit_depth;
  uint16_t max_value;
};

struct Outputs {
  std::vector<float> normalized;
  std::array<std::vector<uint16_t>, 5> images;  // S0, S1, S2, azimuth, DoLP
};

// Runs one transform of `set` (bit k: output k + 1) and returns every buffer with its sentinel tail.
Outputs run_transform(qm_polarization_processor p, const Geometry& g, const uint16_t* input, unsigned set) {
  // Both factors are widened before multiplying, so the product is formed in size_t and not in
  // 32-bit int.
  const size_t n = static_cast<size_t>(g.width) * static_cast<size_t>(g.height);
  Outputs o;
  o.normalized.assign(2 * n + kSpare, from_bits(kFloatSentinel));
  for (auto& im : o.images) im.assign(n + kSpare, kSentinel);
  // Bit 0 of `set` is the float output and bits 1 to 5 are the images in array order. So 2 asks
  // for S0 alone, 14 for the three Stokes images, 16 for azimuth, 62 for all images and 63 for
  // everything. An output that is not requested is passed as null.
  auto out = [&](int k) { return (set >> (k + 1)) & 1u ? o.images[k].data() : nullptr; };
  const int32_t code = lib.transform(p, g.phase, input, g.x_origin, g.y_origin, g.width, g.height, g.bit_depth,
                                     g.max_value, set & 1u ? o.normalized.data() : nullptr, out(0), out(1), out(2),
                                     out(3), out(4));
  EXPECT_EQ(code, 0);
  return o;
}

// Every requested output equals the reference, every other element keeps its sentinel.
void expect_outputs(const Outputs& o, const RefImages& ref, unsigned set, size_t n) {
  const std::vector<uint16_t>* expected[5] = {&ref.s0, &ref.s1, &ref.s2, &ref.azimuth, &ref.dolp};
  const char* names[5] = {"S0", "S1", "S2", "azimuth", "DoLP"};
  if (set & 1u) {
    // Each scan stops at its first mismatch, so a broken kernel gives one message per output
    // instead of one per pixel.
    for (size_t i = 0; i < 2 * n; ++i)
      if (bits(o.normalized[i]) != bits(ref.normalized[i])) {
        ADD_FAILURE() << "normalized float " << i << ": " << o.normalized[i] << " against " << ref.normalized[i];
        break;
      }
  }
  // Starts behind the image when the float output was requested and at 0 when it was not, so an
  // unrequested buffer must be sentinel throughout.
  for (size_t i = (set & 1u) ? 2 * n : 0; i < o.normalized.size(); ++i)
    if (bits(o.normalized[i]) != kFloatSentinel) {
      ADD_FAILURE() << "normalized float " << i << " written";
      break;
    }
  for (int k = 0; k < 5; ++k) {
    const bool requested = (set >> (k + 1)) & 1u;
    for (size_t i = 0; i < o.images[k].size(); ++i) {
      const uint16_t want = requested && i < n ? (*expected[k])[i] : kSentinel;
      if (o.images[k][i] != want) {
        ADD_FAILURE() << names[k] << " element " << i << ": " << o.images[k][i] << " against " << want;
        break;
      }
    }
  }
}

RefCall reference_call(const Geometry& g, const uint16_t* input, const float matrices[4][16]) {
  RefCall t;
  t.width = g.width, t.height = g.height, t.phase = g.phase, t.x_origin = g.x_origin, t.y_origin = g.y_origin;
  t.bit_depth = g.bit_depth, t.max_value = g.max_value, t.input = input;
  // The size has to come from the destination: the `matrices` parameter is really a pointer, and
  // its sizeof would not cover the four matrices.
  memcpy(t.matrices, matrices, sizeof t.matrices);
  return t;
}

// The mask sets the range of values. 0xFFF gives 0 to 4095, while 0x3 gives 0 to 3, where equal
// neighbours and thus zero S1 or S2 are frequent.
void fill(uint16_t* input, size_t n, std::mt19937& rng, uint32_t mask) {
  for (size_t i = 0; i < n; ++i) input[i] = static_cast<uint16_t>(rng() & mask);
}

// Four distinct matrices with negative and fractional weights (quarters, so sums round in interesting ways).
void random_matrices(float out[4][16], std::mt19937& rng) {
  // Weights run from -8 to 8 times 0.3f, so from -2.4 to 2.4. The cast to int before subtracting
  // matters, because the generator's result is unsigned and 3 - 8 would wrap.
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 16; ++i) out[k][i] = static_cast<float>(static_cast<int>(rng() % 17) - 8) * 0.3f;
}

class PolarSweep : public Polar {
 protected:
  // Both SSE variants for one geometry, one set and one pair of matrices.
  void check(const Geometry& g, unsigned set, const float matrices[4][16], std::mt19937& rng, uint32_t mask) {
    const size_t n = static_cast<size_t>(g.width) * static_cast<size_t>(g.height);
    kov_test::Guarded input(n * sizeof(uint16_t), true);
    ASSERT_NE(input.data(), nullptr);
    fill(input.data(), n, rng, mask);
    // Computed once, under the rounding mode in force for the caller, and then used for both
    // variants. The two must therefore agree with each other as well as with the reference.
    const RefImages ref = kov_test::reference_transform(reference_call(g, input.data(), matrices));
    for (const bool sse41 : {true, false}) {
      SCOPED_TRACE(sse41 ? "SSE4.1" : "SSE2");
      // Each call replaces the whole mask, so AVX2 has to be named again in both cases or it would
      // become available in the middle of the test.
      kp_cpu_set_disabled(sse41 ? uint32_t{KP_CPU_AVX2} : uint32_t{KP_CPU_AVX2 | KP_CPU_SSE41});
      expect_outputs(run_transform(processor_, g, input.data(), set), ref, set, n);
    }
    kp_cpu_set_disabled(KP_CPU_AVX2);
  }
};

TEST_F(PolarSweep, EveryGeometryPhaseOriginAndScalingMatchesTheReference) {
  std::mt19937 rng(2024);
  float defaults[4][16], custom[4][16];
  default_matrices(defaults);
  random_matrices(custom, rng);
  const int32_t widths[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 20, 21, 23, 24, 25};
  const int32_t origins[][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {-1, 0}, {0, -3}, {-5, -7}};
  const std::pair<uint32_t, uint16_t> scales[] = {{12, 4095}, {12, 4094}, {12, 65535}, {16, 65535}, {8, 1000}};
  int variant = 0;
  for (const int32_t w : widths) {
    for (int32_t h = 2; h <= 9; ++h) {
      for (int32_t phase = 0; phase < 4; ++phase) {
        ++variant;
        // The 640 variants cycle through 7 origins, 5 scales, 3 matrix choices and 2 masks. These
        // periods share no factor, so every combination comes up within 210 variants. Variant 8,
        // for example, takes origin 1, scale 1, the custom matrices and the mask 0x3. Changing the
        // length of a list means changing its modulus, and a common factor would drop
        // combinations.
        const auto& origin = origins[variant % 7];
        const auto& scale = scales[(variant / 7) % 5];
        const bool use_custom = variant % 3 != 0;
        const Geometry g{w, h, phase, origin[0], origin[1], scale.first, scale.second};
        SCOPED_TRACE(testing::Message() << w << "x" << h << " phase " << phase << " origin (" << origin[0] << ", "
                                        << origin[1] << ") bit depth " << scale.first << " max " << scale.second
                                        << (use_custom ? " custom" : " default") << " matrices");
        // The processor keeps its matrices between calls, so the defaults must be written back
        // explicitly after a custom variant.
        if (use_custom) ASSERT_EQ(lib.set(processor_, custom[0], custom[1], custom[2], custom[3]), 0);
        else ASSERT_EQ(lib.set(processor_, defaults[0], defaults[1], defaults[2], defaults[3]), 0);
        check(g, 63, use_custom ? custom : defaults, rng, variant % 2 ? 0xFFFu : 0x3u);
      }
    }
  }
}

TEST_F(PolarSweep, EachOutputSetWritesExactlyItsOutputs) {
  std::mt19937 rng(77);
  float defaults[4][16], custom[4][16];
  default_matrices(defaults);
  random_matrices(custom, rng);
  ASSERT_EQ(lib.set(processor_, custom[0], custom[1], custom[2], custom[3]), 0);
  const Geometry geometries[] = {
      {12, 4, 0, 0, 0, 12, 4095}, {13, 5, 1, 1, 0, 12, 2000}, {16, 5, 2, 0, 1, 16, 65535}, {17, 4, 3, 1, 1, 10, 4095}};
  // Starts at 1, since a call without outputs is refused with code 6.
  for (unsigned set = 1; set <= 63; ++set) {
    for (const Geometry& g : geometries) {
      SCOPED_TRACE(testing::Message() << "set " << set << ", " << g.width << "x" << g.height << " max " << g.max_value);
      check(g, set, custom, rng, 0xFFFu);
    }
  }
}

TEST_F(PolarSweep, NonDefaultRoundingModesAreTheCallersOwn) {
  std::mt19937 rng(5);
  float custom[4][16];
  random_matrices(custom, rng);
  ASSERT_EQ(lib.set(processor_, custom[0], custom[1], custom[2], custom[3]), 0);
  for (const int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    SCOPED_TRACE(testing::Message() << "rounding mode " << mode);
    // The mode applies to the whole thread, so the reference and the transform inside `check` both
    // run under it. It is put back to nearest before the next round, because later tests count on
    // ties going to even.
    ASSERT_EQ(fesetround(mode), 0);
    check({21, 7, 1, 0, 0, 12, 4095}, 63, custom, rng, 0xFFFu);
    check({16, 6, 3, 1, 0, 12, 3000}, 63, custom, rng, 0x7u);
    fesetround(FE_TONEAREST);
  }
}

TEST_F(PolarSweep, MovingTheOriginByTwoChangesNothing) {
  std::mt19937 rng(9);
  kov_test::Guarded input(15 * 6 * sizeof(uint16_t), true);
  fill(input.data(), 15 * 6, rng, 0xFFF);
  const Outputs base = run_transform(processor_, {15, 6, 2, 1, 0, 12, 4095}, input.data(), 63);
  // Every pair differs from the base origin (1, 0) by even amounts, so only the parity of the
  // origin may count. Negative values matter here: in C++ -1 % 2 is -1 and not 1.
  for (const auto& origin : {std::pair{-1, 0}, {3, -2}, {-3, 2}, {1, 40000}}) {
    const Outputs moved = run_transform(processor_, {15, 6, 2, origin.first, origin.second, 12, 4095}, input.data(), 63);
    // Compares the sentinel tail as well. The tail holds NaNs, so comparing the vectors with ==
    // would fail even when they are identical.
    EXPECT_EQ(memcmp(moved.normalized.data(), base.normalized.data(), base.normalized.size() * 4), 0);
    EXPECT_EQ(moved.images, base.images);
  }
}

// ---- Worked values -------------------------------------------------------------------------------------

// An image whose every 2x2 cell holds ee, oe, eo, oo at (even column, even row), (odd, even), (even, odd),
// (odd, odd). With the default matrices and phase 0: S0 = half the cell's sum, S1 = ee - oo, S2 = eo - oe.
std::vector<uint16_t> cells(int32_t w, int32_t h, uint16_t ee, uint16_t oe, uint16_t eo, uint16_t oo) {
  // cells(2, 2, 1, 2, 3, 4) gives the rows 1 2 and 3 4. Since the pattern repeats every two
  // pixels, each 2x2 window holds the same four values wherever it starts, and a test can expect
  // one result for the whole image.
  std::vector<uint16_t> v(static_cast<size_t>(w) * h);
  for (int32_t r = 0; r < h; ++r)
    for (int32_t c = 0; c < w; ++c) v[static_cast<size_t>(r) * w + c] = r % 2 ? (c % 2 ? oo : eo) : (c % 2 ? oe : ee);
  return v;
}

TEST_F(Polar, WorkedValuesOfThePixelRule) {
  struct Case {
    const char* what;
    uint16_t ee, oe, eo, oo;
    uint32_t bit_depth;
    uint16_t max_value;
    int output;  // 0 S0, 1 S1, 2 S2, 3 azimuth, 4 DoLP
    uint16_t expected;
    bool pixel_steps_only = false;
  };
  // Azimuth is (theta * K + 90) * max / 180 with theta = atan2(S2, S1) and K half the degrees in a
  // radian. With theta 0 this is half the max: 32767.5, 2047.5 and 127.5 round to the even 32768,
  // 2048 and 128, and 0.5 rounds to 0. S2 > 0 alone gives 135, so 49151.25 becomes 49151. For the
  // rescaled S0, 30000 * 4095 / 65535 = 1874.57 becomes 1875.
  const Case cases[] = {
      {"uniform: azimuth at 65535", 9, 9, 9, 9, 16, 65535, 3, 32768},
      {"uniform: azimuth at 4095", 9, 9, 9, 9, 12, 4095, 3, 2048},
      {"uniform: azimuth at 255", 9, 9, 9, 9, 8, 255, 3, 128},
      {"uniform: azimuth at 1", 9, 9, 9, 9, 1, 1, 3, 0},
      {"uniform: DoLP", 9, 9, 9, 9, 16, 65535, 4, 0},
      {"zeros: azimuth", 0, 0, 0, 0, 16, 65535, 3, 32768},
      {"zeros: DoLP", 0, 0, 0, 0, 16, 65535, 4, 0},
      {"S1 > 0, S2 = 0", 300, 100, 100, 100, 16, 65535, 3, 32768},
      {"S1 = 0, S2 > 0 at 65535", 100, 100, 200, 100, 16, 65535, 3, 49151},
      {"S1 = 0, S2 > 0 at 4095", 100, 100, 200, 100, 12, 4095, 3, 3071},
      {"S1 = 0, S2 < 0 at 65535", 100, 200, 100, 100, 16, 65535, 3, 16384},
      {"S1 = 0, S2 < 0 at 4095", 100, 200, 100, 100, 12, 4095, 3, 1024},
      {"S1 < 0, S2 = 0", 100, 100, 100, 300, 16, 65535, 3, 65535},
      {"negative S1 is 0", 100, 100, 100, 300, 16, 65535, 1, 0},
      {"negative S2 is 0", 100, 200, 100, 100, 16, 65535, 2, 0},
      {"S above the max is the max", 4000, 4000, 4000, 4000, 12, 4095, 0, 4095},
      // The exact division of the per-pixel routines; the vector steps' estimate is the processor's.
      {"rescaled S0 30000 at 4095 of 65535", 15000, 15000, 15000, 15000, 16, 4095, 0, 1875, true},
      {"rescaled up: twice the full scale", 4095, 4095, 4095, 4095, 12, 65535, 0, 65535},
  };
  for (const Case& c : cases) {
    for (const int32_t w : {6, 32}) {  // no vector step, and vector steps on columns 0 to 27
      // A vector step needs a width of at least 8, so up to 7 columns are handled by pixel steps
      // alone.
      if (c.pixel_steps_only && w > 7) continue;
      SCOPED_TRACE(testing::Message() << c.what << ", width " << w);
      const std::vector<uint16_t> in = cells(w, 4, c.ee, c.oe, c.eo, c.oo);
      const Outputs o = run_transform(processor_, {w, 4, 0, 0, 0, c.bit_depth, c.max_value}, in.data(), 62);
      for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(o.images[c.output][i], c.expected) << "pixel " << i;
    }
  }
}

TEST_F(Polar, SZeroRoundsToEvenAndEveryPixelOfATwoByTwoImageUsesOneWindow) {
  // S0 is half the sum of the four pixels: 5 / 2, 7 / 2 and 3 / 2. Rounding halves up would turn
  // the first into 3, while rounding to even gives 2.
  const std::pair<std::array<uint16_t, 4>, uint16_t> cases[] = {
      {{1, 1, 1, 2}, 2},  // 2.5
      {{1, 2, 2, 2}, 4},  // 3.5
      {{1, 1, 1, 0}, 2},  // 1.5
  };
  for (const auto& [in, s0] : cases) {
    const Outputs o = run_transform(processor_, {2, 2, 0, 0, 0, 12, 4095}, in.data(), 2);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(o.images[0][i], s0) << "pixel " << i;
  }
}

TEST_F(Polar, AzimuthSeamBetweenVectorStepsAndPixelSteps) {
  // S1 = 0 and S2 = 100 everywhere: theta * K + 90 is exactly 135. The vector steps write
  // 135 * (46 / 180) = 34.500004 -> 35; the pixel steps (135 * 46) / 180 = 34.5 -> 34.
  const std::vector<uint16_t> in = cells(32, 4, 100, 100, 200, 100);
  const Outputs o = run_transform(processor_, {32, 4, 0, 0, 0, 12, 46}, in.data(), 16);
  // With 4 rows the vector steps cover rows 0 and 1, and with 32 columns they cover columns 0 to
  // 27. The last four columns and the last two rows go through the pixel steps.
  for (int32_t r = 0; r < 4; ++r)
    for (int32_t c = 0; c < 32; ++c)
      EXPECT_EQ(o.images[3][static_cast<size_t>(r) * 32 + c], r < 2 && c < 28 ? 35 : 34) << r << ", " << c;
}

TEST_F(Polar, BitDepthZeroGivesTheDocumentedStokesImages) {
  // Full scale 0: a positive S becomes the max, a negative one 0, a zero one (0 / 0) the max.
  const std::vector<uint16_t> in = cells(16, 4, 100, 100, 300, 100);  // S0 300, S1 0, S2 200
  const Outputs o = run_transform(processor_, {16, 4, 0, 0, 0, 0, 77}, in.data(), 14);
  // The temporary vector lives until the end of the full expression, so its data stays valid for
  // the duration of the call. Here S2 is 100 - 300 = -200, and dividing it by 0 gives minus
  // infinity, which ends up as 0.
  const Outputs negative = run_transform(processor_, {16, 4, 0, 0, 0, 0, 77}, cells(16, 4, 100, 300, 100, 100).data(), 8);
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(o.images[0][i], 77);
    EXPECT_EQ(o.images[1][i], 77);
    EXPECT_EQ(o.images[2][i], 77);
    EXPECT_EQ(negative.images[2][i], 0);
  }
}

TEST_F(Polar, SetsWithoutStokesImagesIgnoreTheScale) {
  std::mt19937 rng(3);
  kov_test::Guarded input(13 * 5 * sizeof(uint16_t), true);
  fill(input.data(), 13 * 5, rng, 0xFFF);
  // The float output, azimuth, DoLP, and the three together. Only the bit depth differs between
  // the two runs; the max value stays at 4095 because azimuth does depend on it.
  for (const unsigned set : {1u, 16u, 32u, 49u}) {
    const Outputs full = run_transform(processor_, {13, 5, 1, 0, 0, 12, 4095}, input.data(), set);
    const Outputs other = run_transform(processor_, {13, 5, 1, 0, 0, 16, 4095}, input.data(), set);
    EXPECT_EQ(memcmp(full.normalized.data(), other.normalized.data(), full.normalized.size() * 4), 0);
    EXPECT_EQ(full.images, other.images);
  }
}

}  // namespace
