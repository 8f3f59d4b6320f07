// The colour processing library as an application uses it, from the kit's output folder: module lifecycle
// with the look-up-table stand-in's counters, processors and their tables, the matrix functions,
// validation with its codes and log entries, and the kernels against the plain reference (a sweep over
// every combination of options and the edge cases of the per-pixel rule).
//
// Processors are created with the test variant and the AVX2 flag 0 unless a test says otherwise, so every
// pixel comes from the scalar kernels whatever companion the folder holds.
#include <fenv.h>
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "color_binding.h"
#include "kov/platform.h"
#include "logger_reader.h"
#include "reference.h"

namespace {

using kov_test::ColorLibrary;
using kov_test::LogEntry;
using kov_test::LutCounters;
using kov_test::RefTransform;

constexpr const char kModule[] = "ZUZUZURI_KOV_COLOR_PROCESSING";
constexpr const char kTransformImpl[] = "`anonymous-namespace'::qm_color_processor_transform_impl";
constexpr const char kCreateImpl[] = "`anonymous-namespace'::create_color_processor_impl";

void* const g_color_handle = kp_lib_load("zuzuzuri_kov_color_processing");
void* const g_lut_handle = kp_lib_load("zuzuzuri_kov_LUT");
void* const g_logger_handle = kp_lib_load("zuzuzuri_kov_logger");
ColorLibrary lib(g_color_handle);
LutCounters lut(g_lut_handle);
kov_test::LoggerReader logs(g_logger_handle);

std::vector<LogEntry> module_entries() { return logs.entries_of(kModule, KOV_LOGGER_CALL_LOG); }

class Color : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib.ok() && lut.ok() && logs.ok());
    ASSERT_EQ(lib.initialize(), 0);
    logs.start();
  }
  void TearDown() override {
    for (qm_color_processor p : processors_) lib.destroy(p);
    EXPECT_EQ(lib.terminate(), 0);
  }
  qm_color_processor make(int in_bits, int out_bits) {
    qm_color_processor p = lib.create_test(in_bits, out_bits, 0);
    if (p) processors_.push_back(p);
    return p;
  }
  std::vector<qm_color_processor> processors_;
};

// Sets the matrix through the library: clear, then append (I x m is m for finite coefficients).
void set_matrix(qm_color_processor p, const float m[9]) {
  ASSERT_EQ(lib.clear_matrix(p), 0);
  ASSERT_EQ(lib.append_matrix(p, m), 0);
}

const float* matrix_of(qm_color_processor p) { return static_cast<const float*>(p); }

// Runs one transform with the reference's options (tables switched as it says, matrix set) on the export
// that matches the width and the alpha flag.
int32_t run(qm_color_processor p, const RefTransform& t, bool eight_bit, const uint16_t* in, void* out, int32_t n,
            bool set_up = true) {
  if (set_up) {
    lib.enable_input(p, t.input_lut[0], t.input_lut[1], t.input_lut[2]);
    lib.enable_output(p, t.output_lut[0], t.output_lut[1], t.output_lut[2]);
    set_matrix(p, t.matrix);
  }
  if (eight_bit) {
    auto fn = t.alpha ? lib.to_32 : lib.to_24;
    return fn(p, in, t.input_format, t.min[0], t.max[0], t.min[1], t.max[1], t.min[2], t.max[2], t.shift[0],
              t.shift[1], t.shift[2], static_cast<uint8_t*>(out), t.output_format, n);
  }
  auto fn = t.alpha ? lib.to_64 : lib.to_48;
  return fn(p, in, t.input_format, t.min[0], t.max[0], t.min[1], t.max[1], t.min[2], t.max[2], t.shift[0],
            t.shift[1], t.shift[2], static_cast<uint16_t*>(out), t.output_format, n);
}

// Lays out n pixels (blue, green, red values) in a format.
std::vector<uint16_t> layout(int format, const std::vector<std::array<uint16_t, 3>>& pixels) {
  const size_t n = pixels.size();
  std::vector<uint16_t> buffer(3 * n);
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) buffer[kov_test::sample_position(format, c, i, n, 3)] = pixels[i][c];
  return buffer;
}

// The tables of a processor, blue, green, red input then blue, green, red output.
struct Tables {
  uint32_t* input[3];
  uint32_t* output[3];
};
Tables tables_of(qm_color_processor p) {
  return {{lib.blue_input(p), lib.green_input(p), lib.red_input(p)},
          {lib.blue_output(p), lib.green_output(p), lib.red_output(p)}};
}
void attach(RefTransform& t, const Tables& tables, uint32_t input_size) {
  for (int c = 0; c < 3; ++c) t.input_table[c] = tables.input[c], t.output_table[c] = tables.output[c];
  t.input_table_size = input_size;
}

// ---- Lifecycle ----------------------------------------------------------------------------------------

TEST(Lifecycle, InitialiseAndTerminateNestAndDriveTheLookUpTableLibrary) {
  ASSERT_TRUE(lib.ok() && lut.ok());
  lut.reset();
  // A terminate without an initialise changes nothing.
  EXPECT_EQ(lib.terminate(), 0);
  EXPECT_EQ(lib.create_test(8, 8, 0), nullptr);
  EXPECT_EQ(lut.counters().terminate_calls, 0);

  ASSERT_EQ(lib.initialize(), 0);
  ASSERT_EQ(lib.initialize(), 0);
  EXPECT_EQ(lut.counters().initialize_calls, 2);
  EXPECT_EQ(lib.terminate(), 0);
  // Still initialised after one of two terminates: a processor works from creation to destruction.
  qm_color_processor p = lib.create_test(8, 8, 0);
  ASSERT_NE(p, nullptr);
  uint16_t in[3] = {1, 2, 3};
  uint16_t out[3] = {};
  EXPECT_EQ(lib.to_48(p, in, 1, 0, 65535, 0, 65535, 0, 65535, 0, 0, 0, out, 1, 1), 0);
  EXPECT_EQ(out[2], 3);
  EXPECT_EQ(lib.destroy(p), 0);
  EXPECT_EQ(lib.terminate(), 0);  // ends the module
  EXPECT_EQ(lib.create_test(8, 8, 0), nullptr);
  EXPECT_EQ(lib.to_48(p, in, 1, 0, 65535, 0, 65535, 0, 65535, 0, 0, 0, out, 1, 1), 1);
  kov_lut_test_counters c = lut.counters();
  EXPECT_EQ(c.initialize_calls, 2);
  EXPECT_EQ(c.terminate_calls, 2);
  EXPECT_EQ(lib.terminate(), 0);
  EXPECT_EQ(lut.counters().terminate_calls, 2);
  EXPECT_EQ(lut.counters().transform_calls, 0);  // required, never called

  // After the count returned to 0 the next initialise starts over.
  ASSERT_EQ(lib.initialize(), 0);
  p = lib.create_test(0, 0, 0);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(lib.destroy(p), 0);
  EXPECT_EQ(lib.terminate(), 0);
}

TEST(Lifecycle, ProcessorLeftAfterTheLastTerminateIsNotFreed) {
  ASSERT_EQ(lib.initialize(), 0);
  qm_color_processor p = lib.create_test(4, 4, 0);
  ASSERT_NE(p, nullptr);
  uint32_t* blue_in = lib.blue_input(p);
  EXPECT_EQ(lib.terminate(), 0);
  lut.reset();
  EXPECT_EQ(lib.destroy(p), 1);
  EXPECT_EQ(lib.blue_input(p), nullptr);
  EXPECT_EQ(lut.counters().destroy_calls, 0);
  // Its tables are still alive (terminate frees no table), and a new initialise can destroy it.
  EXPECT_EQ(lut.entry_count(blue_in), 16);
  ASSERT_EQ(lib.initialize(), 0);
  EXPECT_EQ(lib.destroy(p), 0);
  EXPECT_EQ(lut.entry_count(blue_in), 0);
  EXPECT_EQ(lib.terminate(), 0);
}

TEST_F(Color, CreationMakesSixZeroedTablesAndDestructionFreesThemOutputFirst) {
  lut.reset();
  qm_color_processor p = lib.create_test(5, 3, 0);
  ASSERT_NE(p, nullptr);
  kov_lut_test_counters c = lut.counters();
  EXPECT_EQ(c.create_calls, 6);
  EXPECT_EQ(c.last_avx2_flag, 0);
  Tables t = tables_of(p);
  std::vector<uintptr_t> expected;
  for (int c2 = 2; c2 >= 0; --c2) expected.push_back(reinterpret_cast<uintptr_t>(t.output[c2]));
  for (int c2 = 2; c2 >= 0; --c2) expected.push_back(reinterpret_cast<uintptr_t>(t.input[c2]));
  for (int c2 = 0; c2 < 3; ++c2) {
    EXPECT_EQ(lut.entry_count(t.input[c2]), 32);
    EXPECT_EQ(lut.entry_count(t.output[c2]), 8);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(t.input[c2][i], 0u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(t.output[c2][i], 0u);
  }
  lut.reset();
  EXPECT_EQ(lib.destroy(p), 0);
  EXPECT_EQ(lut.destroyed(), expected);  // red, green, blue output, then red, green, blue input
  EXPECT_EQ(lut.counters().live_tables, 0);

  // The AVX2 flag of the processor reaches the table library.
  lut.reset();
  p = lib.create_test(1, 1, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(lut.counters().last_avx2_flag, 1);
  EXPECT_EQ(lib.destroy(p), 0);
}

// ---- Processors and their tables -------------------------------------------------------------------

TEST_F(Color, BitDepthsAtAndAroundTheLimits) {
  struct Case {
    int in, out;
    const char* error;  // null: created
  };
  const Case cases[] = {
      {0, 0, nullptr},
      {16, 16, nullptr},
      {4, 0, nullptr},
      {0, 16, nullptr},
      {17, 8, "ERROR:  A LUT size greater than 2^16 is invalid!"},
      {8, 17, "ERROR:  A LUT size greater than 2^16 is invalid!"},
      {-1, 17, "ERROR:  A negative bit depth is invalid!"},
      {17, -1, "ERROR:  A negative bit depth is invalid!"},
      {8, -1, "ERROR:  A negative bit depth is invalid!"},
      {INT32_MIN, INT32_MAX, "ERROR:  A negative bit depth is invalid!"},
      {INT32_MAX, 0, "ERROR:  A LUT size greater than 2^16 is invalid!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in << ", " << c.out);
    logs.clear();
    qm_color_processor p = make(c.in, c.out);
    std::vector<LogEntry> entries = module_entries();
    if (c.error == nullptr) {
      ASSERT_NE(p, nullptr);
      EXPECT_TRUE(entries.empty());
      Tables t = tables_of(p);
      for (int ch = 0; ch < 3; ++ch) {
        EXPECT_EQ(lut.entry_count(t.input[ch]), 1 << c.in);
        EXPECT_EQ(lut.entry_count(t.output[ch]), 1 << c.out);
      }
    } else {
      EXPECT_EQ(p, nullptr);
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].level, 0);
      EXPECT_EQ(entries[0].text, c.error);
      EXPECT_EQ(entries[0].function, kCreateImpl);
      EXPECT_EQ(entries[0].file, "zuzuzuri_kov_color_processing.cpp");
    }
  }
}

TEST_F(Color, PlainCreationLogsAtTraceLevelTheTestVariantDoesNot) {
  qm_color_processor p = lib.create(8, 8);
  ASSERT_NE(p, nullptr);
  processors_.push_back(p);
  std::vector<LogEntry> entries = module_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, 2);
  EXPECT_EQ(entries[0].text, "Creating a color processor instance!");
  EXPECT_EQ(entries[0].function, "qm_color_create_color_processor");
  logs.clear();
  ASSERT_NE(make(8, 8), nullptr);
  EXPECT_TRUE(module_entries().empty());
}

TEST_F(Color, TableGettersGiveSixDistinctStableTables) {
  qm_color_processor p = make(10, 6);
  ASSERT_NE(p, nullptr);
  std::vector<uint32_t*> seen;
  for (auto getter : lib.getters()) {
    uint32_t* data = getter(p);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(getter(p), data);
    for (uint32_t* other : seen) EXPECT_NE(other, data);
    seen.push_back(data);
  }
  // Entries written through the pointers stay between calls.
  seen[0][1023] = 0xDEADBEEF;
  seen[5][63] = 7;
  EXPECT_EQ(lib.blue_input(p)[1023], 0xDEADBEEFu);
  EXPECT_EQ(lib.red_output(p)[63], 7u);
}

TEST_F(Color, NullHandlesAnswerTwoOrNullAndLogWithTheExportsName) {
  struct Case {
    const char* function;
    int32_t (*call)();
  };
  static const float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const Case cases[] = {
      {"qm_color_destroy_color_processor", [] { return lib.destroy(nullptr); }},
      {"qm_color_enable_input_LUTs", [] { return lib.enable_input(nullptr, 1, 1, 1); }},
      {"qm_color_enable_output_LUTs", [] { return lib.enable_output(nullptr, 1, 1, 1); }},
      {"qm_color_append_matrix", [] { return lib.append_matrix(nullptr, m); }},
      {"qm_color_clear_matrix", [] { return lib.clear_matrix(nullptr); }},
  };
  for (const Case& c : cases) {
    logs.clear();
    EXPECT_EQ(c.call(), 2) << c.function;
    std::vector<LogEntry> e = module_entries();
    ASSERT_EQ(e.size(), 1u) << c.function;
    EXPECT_EQ(e[0].text, "ERROR:  The specified color processor handle is NULL!");
    EXPECT_EQ(e[0].function, c.function);
    EXPECT_EQ(e[0].level, 0);
  }
  const char* getter_names[] = {"qm_color_get_blue_input_LUT",  "qm_color_get_green_input_LUT",
                                "qm_color_get_red_input_LUT",   "qm_color_get_blue_output_LUT",
                                "qm_color_get_green_output_LUT", "qm_color_get_red_output_LUT"};
  auto getters = lib.getters();
  for (size_t i = 0; i < getters.size(); ++i) {
    logs.clear();
    EXPECT_EQ(getters[i](nullptr), nullptr);
    std::vector<LogEntry> e = module_entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].function, getter_names[i]);
  }
  // A transform with a null handle logs the error and writes no timing entry.
  logs.clear();
  uint16_t in[3] = {}, out[3] = {};
  EXPECT_EQ(lib.to_48(nullptr, in, 1, 0, 1, 0, 1, 0, 1, 0, 0, 0, out, 1, 1), 2);
  std::vector<LogEntry> e = module_entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].function, kTransformImpl);
  EXPECT_EQ(e[0].text, "ERROR:  The specified color processor handle is NULL!");
}

TEST_F(Color, EnablingSwitchesEachTableByItsOwnArgument) {
  qm_color_processor p = make(16, 16);
  ASSERT_NE(p, nullptr);
  Tables t = tables_of(p);
  for (int c = 0; c < 3; ++c) t.input[c][100] = 1000 + c, t.output[c][100] = 5000 + c;
  uint16_t in[3] = {100, 100, 100};  // interleaved_bgr
  uint16_t out[3];
  // Non-zero is on, 0 off, in the order blue, green, red.
  ASSERT_EQ(lib.enable_input(p, 2, 0, -1), 0);
  ASSERT_EQ(lib.to_48(p, in, 1, 0, 65535, 0, 65535, 0, 65535, 0, 0, 0, out, 1, 1), 0);
  EXPECT_EQ(out[0], 1000);
  EXPECT_EQ(out[1], 100);
  EXPECT_EQ(out[2], 1002);
  ASSERT_EQ(lib.enable_input(p, 0, 0, 0), 0);
  ASSERT_EQ(lib.enable_output(p, 0, 7, 0), 0);
  ASSERT_EQ(lib.to_48(p, in, 1, 0, 65535, 0, 65535, 0, 65535, 0, 0, 0, out, 1, 1), 0);
  EXPECT_EQ(out[0], 100);
  EXPECT_EQ(out[1], 5001);
  EXPECT_EQ(out[2], 100);
}

// ---- Matrix ------------------------------------------------------------------------------------------

TEST_F(Color, AppendMultipliesOnTheRightInTheStatedOrderAndClearRestoresTheIdentity) {
  qm_color_processor p = make(8, 8);
  ASSERT_NE(p, nullptr);
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(memcmp(matrix_of(p), identity, sizeof identity), 0);  // the first member is the matrix

  // Row 0 of A is (1, 1, 1) and column 0 of B is (1e8, 1, -1e8): summed in the order of the terms the entry
  // is (1e8 + 1) - 1e8 = 0 in single precision; any order that adds 1 last would give 1.
  const float a[9] = {1, 1, 1, 0.5f, 2, -1, 3, 0, 0.25f};
  const float b[9] = {1e8f, 2, 0, 1, -3, 0.5f, -1e8f, 1, 4};
  float expected[9];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      float s = 0.0f;
      for (int k = 0; k < 3; ++k) s = s + a[3 * r + k] * b[3 * k + c];
      expected[3 * r + c] = s;
    }
  ASSERT_EQ(expected[0], 0.0f);
  ASSERT_EQ(lib.append_matrix(p, a), 0);
  EXPECT_EQ(memcmp(matrix_of(p), a, sizeof a), 0);
  ASSERT_EQ(lib.append_matrix(p, b), 0);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(matrix_of(p)[i], expected[i]) << i;

  // The appended matrix acts first: scale red by 2, then append a red/blue swap; the swap is applied to
  // the pixel first, so the stored blue is twice the input red.
  const float scale_red[9] = {2, 0, 0, 0, 1, 0, 0, 0, 1};
  const float swap[9] = {0, 0, 1, 0, 1, 0, 1, 0, 0};
  ASSERT_EQ(lib.clear_matrix(p), 0);
  EXPECT_EQ(memcmp(matrix_of(p), identity, sizeof identity), 0);
  ASSERT_EQ(lib.append_matrix(p, scale_red), 0);
  ASSERT_EQ(lib.append_matrix(p, swap), 0);
  uint16_t in[3] = {10, 20, 30};  // blue, green, red
  uint16_t out[3];
  ASSERT_EQ(lib.to_48(p, in, 1, 0, 65535, 0, 65535, 0, 65535, 0, 0, 0, out, 1, 1), 0);
  EXPECT_EQ(out[0], 30);  // blue = input red
  EXPECT_EQ(out[2], 20);  // red = 2 x input blue

  // A null matrix is refused before anything is read.
  logs.clear();
  EXPECT_EQ(lib.append_matrix(p, nullptr), 3);
  ASSERT_EQ(module_entries().size(), 1u);
  EXPECT_EQ(module_entries()[0].text, "ERROR:  The specified matrix is NULL!");
}

// ---- Validation -------------------------------------------------------------------------------------

struct Args {
  bool null_in = false, null_out = false, same = false;
  int32_t in_fmt = 1, out_fmt = 1;
  int32_t min[3] = {0, 0, 0}, max[3] = {255, 255, 255};
  int32_t shift[3] = {0, 0, 0};
  int32_t count = 4;
};

TEST_F(Color, ValidationRunsInItsOrderWithItsCodesAndTexts) {
  // Output depth 8 with the blue output table on: blue max may be 255 at most.
  qm_color_processor p = make(8, 8);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(lib.enable_output(p, 1, 0, 0), 0);
  const std::string clamp_text = " channel or max clamp value exceeds enabled output LUT size!";
  const std::string clamp_prefix = "ERROR:  a max value less than the min was specified for the ";
  struct Case {
    const char* what;
    Args a;
    int32_t code;
    std::string text;  // empty: passes
  };
  auto with = [](auto change) {
    Args a;
    change(a);
    return a;
  };
  const std::vector<Case> cases = {
      {"null in and out", with([](Args& a) { a.null_in = a.null_out = true; }), 3,
       "ERROR:  The specified input buffer is NULL!"},
      {"null out", with([](Args& a) { a.null_out = true; }), 4, "ERROR:  The specified output buffer is NULL!"},
      {"same buffer, no pixels", with([](Args& a) { a.same = true, a.count = 0, a.in_fmt = 7; }), 5,
       "ERROR:  Different input and output buffer must be specified."},
      {"input format 3", with([](Args& a) { a.in_fmt = 3, a.shift[0] = 99; }), 9,
       "ERROR:  Invalid input buffer format specified!"},
      {"input format -1", with([](Args& a) { a.in_fmt = -1; }), 9, "ERROR:  Invalid input buffer format specified!"},
      {"blue shift 16", with([](Args& a) { a.shift[0] = 16, a.shift[1] = 16; }), 11,
       "ERROR:  Invalid blue shift distance specified!"},
      {"blue shift -16", with([](Args& a) { a.shift[0] = -16; }), 11, "ERROR:  Invalid blue shift distance specified!"},
      {"green shift 16", with([](Args& a) { a.shift[1] = 16, a.min[0] = 9, a.max[0] = 1; }), 11,
       "ERROR:  Invalid green shift distance specified!"},
      {"red shift -16", with([](Args& a) { a.shift[2] = -16, a.out_fmt = 3; }), 11,
       "ERROR:  Invalid red shift distance specified!"},
      {"shifts 15 and -15", with([](Args& a) { a.shift[0] = 15, a.shift[1] = -15, a.shift[2] = 15; }), 0, ""},
      {"blue min above max", with([](Args& a) { a.min[0] = 11, a.max[0] = 10, a.min[1] = 5, a.max[1] = 4; }), 12,
       clamp_prefix + "blue" + clamp_text},
      {"blue max beyond its enabled table", with([](Args& a) { a.max[0] = 256; }), 12,
       clamp_prefix + "blue" + clamp_text},
      {"green min above max", with([](Args& a) { a.min[1] = 1, a.max[1] = 0, a.out_fmt = -1; }), 12,
       clamp_prefix + "green" + clamp_text},
      {"red min above max", with([](Args& a) { a.min[2] = 65535, a.max[2] = 65534; }), 12,
       clamp_prefix + "red" + clamp_text},
      {"min equal to max", with([](Args& a) { a.min[0] = a.max[0] = 255, a.min[2] = a.max[2] = 3; }), 0, ""},
      {"green max 65535 with its table off", with([](Args& a) { a.max[1] = 65535; }), 0, ""},
      {"bounds taken as their low 16 bits",
       with([](Args& a) { a.min[0] = 65536, a.max[0] = 65536 + 255, a.max[2] = -1; }), 0, ""},
      {"output format 3", with([](Args& a) { a.out_fmt = 3; }), 10, "ERROR:  Invalid output buffer format specified!"},
      {"output format -1", with([](Args& a) { a.out_fmt = -1; }), 10, "ERROR:  Invalid output buffer format specified!"},
      {"no pixels", with([](Args& a) { a.count = 0; }), 0, ""},
      {"negative pixel count", with([](Args& a) { a.count = -5; }), 0, ""},
  };
  // "%s takes %f microseconds." with the transform's label.
  auto is_timing_text = [](const std::string& text) {
    const std::string head = "color processing transform 48 to 24 takes ", tail = " microseconds.";
    if (text.size() < head.size() + tail.size() + 8 || text.compare(0, head.size(), head) != 0 ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
      return false;
    const std::string number = text.substr(head.size(), text.size() - head.size() - tail.size());
    const size_t dot = number.find('.');
    if (dot == std::string::npos || dot == 0 || number.size() - dot - 1 != 6) return false;
    for (size_t i = 0; i < number.size(); ++i)
      if (i != dot && (number[i] < '0' || number[i] > '9')) return false;
    return true;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint16_t> in(12, 100);
    std::vector<uint8_t> out(16, 0xEE);
    const uint16_t* in_ptr = c.a.null_in ? nullptr : in.data();
    uint8_t* out_ptr = c.a.null_out ? nullptr : (c.a.same ? reinterpret_cast<uint8_t*>(in.data()) : out.data());
    logs.clear();
    EXPECT_EQ(lib.to_24(p, in_ptr, c.a.in_fmt, c.a.min[0], c.a.max[0], c.a.min[1], c.a.max[1], c.a.min[2], c.a.max[2],
                        c.a.shift[0], c.a.shift[1], c.a.shift[2], out_ptr, c.a.out_fmt, c.a.count),
              c.code);
    std::vector<LogEntry> e = module_entries();
    // Every transform with a handle writes its timing entry, last, whether it failed or not.
    ASSERT_EQ(e.size(), c.text.empty() ? 1u : 2u);
    EXPECT_EQ(e.back().level, 2);
    EXPECT_EQ(e.back().function, kTransformImpl);
    EXPECT_TRUE(is_timing_text(e.back().text)) << e.back().text;
    EXPECT_EQ(e.back().file.front(), '/') << "the timing entry carries the full path";
    EXPECT_NE(e.back().file.find("/zuzuzuri_kov_color_processing.cpp"), std::string::npos);
    if (!c.text.empty()) {
      EXPECT_EQ(e[0].text, c.text);
      EXPECT_EQ(e[0].level, 0);
      EXPECT_EQ(e[0].function, "color_correction::transform");
      EXPECT_EQ(e[0].file, "color_correction.cpp");
    }
    if (c.code != 0 || c.a.count <= 0) {
      EXPECT_EQ(out, std::vector<uint8_t>(16, 0xEE)) << "output untouched";
    }
  }
}

TEST_F(Color, AnOutputTableLimitsTheMaximumOnlyWhenItIsOn) {
  qm_color_processor p8 = make(8, 8), p16 = make(8, 16);
  ASSERT_TRUE(p8 && p16);
  uint16_t in[3] = {}, out[4];
  ASSERT_EQ(lib.enable_output(p8, 0, 1, 0), 0);
  EXPECT_EQ(lib.to_64(p8, in, 1, 0, 65535, 0, 255, 0, 65535, 0, 0, 0, out, 1, 1), 0);
  EXPECT_EQ(lib.to_64(p8, in, 1, 0, 65535, 0, 256, 0, 65535, 0, 0, 0, out, 1, 1), 12);
  ASSERT_EQ(lib.enable_output(p16, 1, 1, 1), 0);
  EXPECT_EQ(lib.to_64(p16, in, 1, 0, 65535, 0, 65535, 0, 65535, 0, 0, 0, out, 1, 1), 0);
}

// ---- Kernels ----------------------------------------------------------------------------------------

// Every combination of options, on both widths, against the reference: each reaches a kernel that does
// exactly what its options say, and writes nothing outside its pixels.
TEST_F(Color, EveryCombinationOfOptionsMatchesTheReference) {
  qm_color_processor p = make(16, 12);
  ASSERT_NE(p, nullptr);
  Tables tables = tables_of(p);
  // Tables without fixed points, with upper bits that the input side ignores and the output side keeps.
  for (uint32_t i = 0; i < 65536; ++i)
    for (int c = 0; c < 3; ++c) tables.input[c][i] = 0x70000u * (c + 1) | ((i ^ (0x2D2Du + 0x111u * c)) & 0xFFFFu);
  for (uint32_t i = 0; i < 4096; ++i)
    for (int c = 0; c < 3; ++c) tables.output[c][i] = (0x30000u << c) | (i ^ (0x5A5u + 0x10u * c));

  // 7 pixels: fewer than a block; 261: across the kernels' 256-pixel blocks, with a partial last group.
  int combinations = 0, failures = 0;
  for (const int n : {7, 261}) {
    std::vector<std::array<uint16_t, 3>> pixels;
    for (int i = 0; i < n; ++i)
      pixels.push_back({static_cast<uint16_t>(300 + 97 * i), static_cast<uint16_t>(1200 + 131 * i),
                        static_cast<uint16_t>(2500 + 59 * i)});
    pixels[3] = {0, 65535, 40000};
    std::vector<uint16_t> inputs[3] = {layout(0, pixels), layout(1, pixels), layout(2, pixels)};

    RefTransform t;
    const float mix[9] = {0.75f, 0.125f, 0.0625f, 0.1f, 0.8f, 0.07f, 0.03f, 0.06f, 1.1f};
    memcpy(t.matrix, mix, sizeof mix);
    attach(t, tables, 65536);
    for (int c = 0; c < 3; ++c) t.min[c] = 40 + 10 * c, t.max[c] = 4000 + 30 * c;
    set_matrix(p, t.matrix);
    const int32_t left[3] = {3, 5, 1}, right[3] = {-2, -4, -7};

    const size_t guard = 8;
    std::vector<uint16_t> out16(4 * n + guard), ref16(4 * n + guard);
    std::vector<uint8_t> out8(4 * n + guard), ref8(4 * n + guard);
    for (int width = 0; width < 2; ++width)
      for (int in_fmt = 0; in_fmt < 3; ++in_fmt)
        for (int tables_on = 0; tables_on < 64; ++tables_on)
          for (int codes = 0; codes < 27; ++codes)
            for (int alpha = 0; alpha < 2; ++alpha)
              for (int out_fmt = 0; out_fmt < 3; ++out_fmt) {
                for (int c = 0; c < 3; ++c) {
                  t.input_lut[c] = (tables_on >> c) & 1;
                  t.output_lut[c] = (tables_on >> (3 + c)) & 1;
                  const int code = codes / (c == 0 ? 1 : c == 1 ? 3 : 9) % 3;
                  t.shift[c] = code == 0 ? 0 : code == 1 ? left[c] : right[c];
                }
                t.input_format = in_fmt, t.output_format = out_fmt, t.alpha = alpha;
                const bool eight = width == 1;
                lib.enable_input(p, t.input_lut[0], t.input_lut[1], t.input_lut[2]);
                lib.enable_output(p, t.output_lut[0], t.output_lut[1], t.output_lut[2]);
                int32_t result;
                bool same;
                if (eight) {
                  std::fill(out8.begin(), out8.end(), 0xA5);
                  std::fill(ref8.begin(), ref8.end(), 0xA5);
                  kov_test::ref_transform(t, inputs[in_fmt].data(), ref8.data(), n);
                  result = run(p, t, true, inputs[in_fmt].data(), out8.data(), n, false);
                  same = out8 == ref8;
                } else {
                  std::fill(out16.begin(), out16.end(), 0xA5A5);
                  std::fill(ref16.begin(), ref16.end(), 0xA5A5);
                  kov_test::ref_transform(t, inputs[in_fmt].data(), ref16.data(), n);
                  result = run(p, t, false, inputs[in_fmt].data(), out16.data(), n, false);
                  same = out16 == ref16;
                }
                ++combinations;
                if (result != 0 || !same) {
                  if (++failures <= 10)
                    ADD_FAILURE() << n << " pixels, width " << (eight ? 8 : 16) << " in " << in_fmt << " tables "
                                  << tables_on << " codes " << codes << " alpha " << alpha << " out " << out_fmt;
                }
              }
  }
  EXPECT_EQ(combinations, 2 * 62208);
  EXPECT_EQ(failures, 0);
}

// One pixel through one channel: what the per-pixel rule gives for values at its edges.
TEST_F(Color, PerPixelRuleAtItsEdges) {
  qm_color_processor p16 = make(16, 16), p8 = make(16, 8);
  ASSERT_TRUE(p16 && p8);
  struct Case {
    const char* what;
    float row[3];          // blue row of the matrix (weights of red, green, blue)
    uint16_t pixel[3];     // blue, green, red
    uint32_t in_entry;     // blue input table entry at the sample (0: table off)
    uint32_t out_entry;    // output table entry at the clamped value (0: table off)
    int32_t min, max, shift;
    uint32_t expect16, expect8;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"2.5 rounds up", {0, 0, 0.5f}, {5, 0, 0}, 0, 0, 0, 65535, 0, 3, 3},
      {"3.5 rounds up", {0, 0, 0.5f}, {7, 0, 0}, 0, 0, 0, 65535, 0, 4, 4},
      {"-0.4 ends at min", {0, 0, -0.4f}, {1, 0, 0}, 0, 0, 9, 65535, 0, 9, 9},
      {"-3 ends at min", {0, 0, -3.0f}, {1, 0, 0}, 0, 0, 9, 65535, 0, 9, 9},
      {"3e9 ends at min", {0, 0, 3e9f}, {1, 0, 0}, 0, 0, 7, 65535, 0, 7, 7},
      {"not a number ends at min", {nan, 0, 0}, {0, 0, 5}, 0, 0, 6, 65535, 0, 6, 6},
      {"red and green terms first", {40000.49609375f, 0.0009765625f, 0.0009765625f}, {1, 1, 1}, 0, 0, 0, 65535, 0,
       40000, 40000 & 0xFF},
      {"clamped to max", {0, 0, 1}, {5000, 0, 0}, 0, 0, 0, 4095, 0, 4095, 4095 & 0xFF},
      {"clamp then shift right", {0, 0, 1}, {5000, 0, 0}, 0, 0, 0, 4095, -4, 255, 255},
      {"min equal to max", {0, 0, 1}, {5000, 0, 0}, 0, 0, 77, 77, 0, 77, 77},
      {"input entry: low 16 bits only", {0, 0, 1}, {9, 0, 0}, 65539, 0, 0, 65535, 0, 3, 3},
      {"output entry above 16 bits", {0, 0, 1}, {2, 0, 0}, 0, 70000, 0, 65535, 0, 4464, 70000 & 0xFF},
      {"output entry 65536", {0, 0, 1}, {2, 0, 0}, 0, 65536, 0, 65535, 0, 0, 0},
      {"output entry 131071", {0, 0, 1}, {2, 0, 0}, 0, 131071, 0, 65535, 0, 65535, 255},
      {"8-bit: 256 gives 0", {0, 0, 1}, {256, 0, 0}, 0, 0, 0, 65535, 0, 256, 0},
      {"8-bit: 300 gives 44", {0, 0, 1}, {300, 0, 0}, 0, 0, 0, 65535, 0, 300, 44},
      {"8-bit: 511 gives 255", {0, 0, 1}, {511, 0, 0}, 0, 0, 0, 65535, 0, 511, 255},
      {"8-bit: 40000 gives 64", {0, 0, 1}, {40000, 0, 0}, 0, 0, 0, 65535, 0, 40000, 64},
      {"entry 0x5678, no shift", {0, 0, 1}, {2, 0, 0}, 0, 0x5678, 0, 65535, 0, 0x5678, 0x78},
      {"entry 0x5678, left 4", {0, 0, 1}, {2, 0, 0}, 0, 0x5678, 0, 65535, 4, 0x6780, 0x80},
      {"entry 0x5678, right 8", {0, 0, 1}, {2, 0, 0}, 0, 0x5678, 0, 65535, -8, 0x56, 0x56},
      {"left 8 clears 8-bit samples", {0, 0, 1}, {2, 0, 0}, 0, 0x5678, 0, 65535, 8, 0x7800, 0},
      {"wide entry, left 4", {0, 0, 1}, {2, 0, 0}, 0, 0xABCDE, 0, 65535, 4, 0xCDE0, 0xE0},
      {"wide entry, right 8", {0, 0, 1}, {2, 0, 0}, 0, 0xABCDEF, 0, 65535, -8, 0xABCD, 0xCD},
      {"entry -1, right 15", {0, 0, 1}, {2, 0, 0}, 0, 0xFFFFFFFF, 0, 65535, -15, 0xFFFF, 0xFF},
      {"left 15 loses bits beyond 31", {0, 0, 1}, {2, 0, 0}, 0, 0x30001, 0, 65535, 15, 0x8000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int eight = 0; eight < 2; ++eight) {
      qm_color_processor p = eight ? p8 : p16;
      Tables t = tables_of(p);
      RefTransform r;
      const float m[9] = {1, 0, 0, 0, 1, 0, c.row[0], c.row[1], c.row[2]};
      memcpy(r.matrix, m, sizeof m);
      r.input_lut[0] = c.in_entry != 0;
      r.output_lut[0] = c.out_entry != 0;
      if (c.in_entry) t.input[0][c.pixel[0]] = c.in_entry;
      // The clamped value indexes the output table: put the entry at every index the case can reach.
      if (c.out_entry)
        for (int i = 0; i < (eight ? 256 : 65536); ++i) t.output[0][i] = c.out_entry;
      r.min[0] = c.min, r.max[0] = eight && c.out_entry ? std::min(c.max, 255) : c.max;
      r.shift[0] = c.shift;
      r.input_format = 1, r.output_format = 1;
      const uint16_t in[3] = {c.pixel[0], c.pixel[1], c.pixel[2]};
      uint16_t out16[3] = {};
      uint8_t out8[3] = {};
      ASSERT_EQ(run(p, r, eight, in, eight ? static_cast<void*>(out8) : out16, 1), 0);
      if (eight) {
        EXPECT_EQ(out8[0], c.expect8);
      } else {
        EXPECT_EQ(out16[0], c.expect16);
      }
      // The reference agrees with the case's own figures.
      attach(r, t, 65536);
      uint16_t ref16[4] = {};  // room for the alpha sample the reference may write
      uint8_t ref8[4] = {};
      if (eight) {
        kov_test::ref_transform(r, in, ref8, 1);
        EXPECT_EQ(ref8[0], c.expect8);
      } else {
        kov_test::ref_transform(r, in, ref16, 1);
        EXPECT_EQ(ref16[0], c.expect16);
      }
      if (c.in_entry) t.input[0][c.pixel[0]] = 0;
      if (c.out_entry)
        for (int i = 0; i < (eight ? 256 : 65536); ++i) t.output[0][i] = 0;
    }
  }
}

// The caller's rounding mode changes nothing: values at the clamp bound and at exact halves land on their
// figures, and a matrix with inexact products gives the reference's samples (computed with the default
// rounding), under every mode.
TEST_F(Color, TransformsAreTheSameUnderEveryRoundingMode) {
  qm_color_processor p16 = make(16, 16), p8 = make(16, 8);
  ASSERT_TRUE(p16 && p8);
  struct RoundingMode {
    int mode;
    const char* name;
  };
  const RoundingMode modes[] = {{FE_TONEAREST, "to nearest"},
                                {FE_DOWNWARD, "downward"},
                                {FE_UPWARD, "upward"},
                                {FE_TOWARDZERO, "toward zero"}};
  struct ModeGuard {
    ~ModeGuard() { fesetround(FE_TONEAREST); }
  } guard;

  // Exact arithmetic: each value is sample x weight, at or between integers, and lands on its figure.
  struct Case {
    const char* what;
    float weight;     // of the blue input in the blue row
    uint16_t sample;  // blue
    int32_t max;
    uint16_t expect;  // 16-bit output; 8-bit output stores its low 8 bits
  };
  const Case cases[] = {
      {"65535 at the clamp", 1.0f, 65535, 65535, 65535},
      {"above the clamp", 2.0f, 40000, 65535, 65535},
      {"clamped to 4095", 1.0f, 5000, 4095, 4095},
      {"2.5 rounds up", 0.5f, 5, 65535, 3},
      {"3.5 rounds up", 0.5f, 7, 65535, 4},
      {"32767.5 rounds up", 0.5f, 65535, 65535, 32768},
      {"0.25 rounds down", 0.25f, 1, 65535, 0},
      {"0.75 rounds up", 0.25f, 3, 65535, 1},
  };
  for (const RoundingMode& m : modes) {
    SCOPED_TRACE(m.name);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      for (int eight = 0; eight < 2; ++eight) {
        RefTransform r;
        r.matrix[8] = c.weight;
        r.max[0] = c.max;
        // Groups of four pixels and a partial group: both ways through the kernel.
        const std::vector<std::array<uint16_t, 3>> pixels(7, std::array<uint16_t, 3>{c.sample, 0, 0});
        const std::vector<uint16_t> in = layout(1, pixels);
        std::vector<uint16_t> out16(3 * pixels.size());
        std::vector<uint8_t> out8(3 * pixels.size());
        set_matrix(eight ? p8 : p16, r.matrix);
        ASSERT_EQ(fesetround(m.mode), 0);
        const int32_t result = run(eight ? p8 : p16, r, eight, in.data(),
                                   eight ? static_cast<void*>(out8.data()) : out16.data(), 7, false);
        fesetround(FE_TONEAREST);
        ASSERT_EQ(result, 0);
        for (size_t i = 0; i < pixels.size(); ++i) {
          if (eight) {
            EXPECT_EQ(out8[3 * i], c.expect & 0xFF) << "pixel " << i;
          } else {
            EXPECT_EQ(out16[3 * i], c.expect) << "pixel " << i;
          }
        }
      }
    }
  }

  // Inexact products, rounded as by default, and the conversion of their sums.
  const float matrix[9] = {1.18f, -0.12f, -0.06f, -0.09f, 1.15f, -0.06f, -0.02f, -0.21f, 1.23f};
  std::vector<std::array<uint16_t, 3>> pixels;
  for (int i = 0; i < 2003; ++i)
    pixels.push_back({static_cast<uint16_t>(i * 33), static_cast<uint16_t>(65535 - i * 29),
                      static_cast<uint16_t>(i * 17 + 3)});
  const std::vector<uint16_t> in = layout(1, pixels);
  RefTransform r;
  memcpy(r.matrix, matrix, sizeof matrix);
  set_matrix(p16, matrix);
  for (const RoundingMode& m : modes) {
    SCOPED_TRACE(m.name);
    std::vector<uint16_t> out(3 * pixels.size()), ref(3 * pixels.size());
    ASSERT_EQ(fesetround(m.mode), 0);
    const int32_t result = run(p16, r, false, in.data(), out.data(), static_cast<int32_t>(pixels.size()), false);
    const int caller_mode = fegetround();
    fesetround(FE_TONEAREST);
    EXPECT_EQ(caller_mode, m.mode);  // the transform leaves the caller's mode as it found it
    kov_test::ref_transform(r, in.data(), ref.data(), pixels.size());
    ASSERT_EQ(result, 0);
    EXPECT_EQ(out, ref);
  }
}

TEST_F(Color, LayoutsAlphaAndUntouchedTables) {
  qm_color_processor p = make(8, 8);
  ASSERT_NE(p, nullptr);
  const int n = 3;
  std::vector<std::array<uint16_t, 3>> pixels = {{10, 20, 30}, {200, 1000, 40}, {5, 6, 7}};
  // Identity, no tables, bounds 0..65535: interleaved_rgb in and interleaved_bgr out only reorders.
  std::vector<uint16_t> rgb = layout(2, pixels);
  std::vector<uint16_t> out(3 * n);
  ASSERT_EQ(lib.to_48(p, rgb.data(), 2, 0, 65535, 0, 65535, 0, 65535, 0, 0, 0, out.data(), 1, n), 0);
  EXPECT_EQ(out, layout(1, pixels));
  // Bounds 0..255: 200 stays 200 and 1000 becomes 255.
  std::vector<uint8_t> out24(3 * n);
  ASSERT_EQ(lib.to_24(p, rgb.data(), 2, 0, 255, 0, 255, 0, 255, 0, 0, 0, out24.data(), 1, n), 0);
  EXPECT_EQ(out24[3], 200);
  EXPECT_EQ(out24[4], 255);
  // The alpha sample is 0: the fourth plane in planar output, the fourth sample when interleaved.
  std::vector<uint16_t> out64(4 * n, 0xBEEF);
  ASSERT_EQ(lib.to_64(p, rgb.data(), 2, 0, 65535, 0, 65535, 0, 65535, 0, 0, 0, out64.data(), 0, n), 0);
  EXPECT_EQ(out64, (std::vector<uint16_t>{10, 200, 5, 20, 1000, 6, 30, 40, 7, 0, 0, 0}));
  std::vector<uint8_t> out32(4 * n, 0xEE);
  ASSERT_EQ(lib.to_32(p, rgb.data(), 2, 0, 255, 0, 255, 0, 255, 0, 0, 0, out32.data(), 2, n), 0);
  EXPECT_EQ(out32, (std::vector<uint8_t>{30, 20, 10, 0, 40, 255, 200, 0, 7, 6, 5, 0}));
  // An input table that was never filled feeds 0; an output table never filled stores 0.
  ASSERT_EQ(lib.enable_input(p, 0, 1, 0), 0);
  ASSERT_EQ(lib.to_48(p, rgb.data(), 2, 0, 65535, 0, 65535, 0, 65535, 0, 0, 0, out.data(), 1, n), 0);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[0], 10);
  ASSERT_EQ(lib.enable_input(p, 0, 0, 0), 0);
  ASSERT_EQ(lib.enable_output(p, 0, 0, 1), 0);
  ASSERT_EQ(lib.to_48(p, rgb.data(), 2, 0, 65535, 0, 65535, 0, 255, 0, 0, 0, out.data(), 1, n), 0);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[0], 10);
}

// A sample at or above the size of its enabled input table has no entry of its own: it takes the table's
// last entry, and nothing past the table is read.
TEST_F(Color, SamplesBeyondASmallInputTableTakeItsLastEntry) {
  qm_color_processor p = make(4, 16);
  ASSERT_NE(p, nullptr);
  Tables t = tables_of(p);
  for (int i = 0; i < 16; ++i)
    for (int c = 0; c < 3; ++c) t.input[c][i] = 100 * (c + 1) + i;
  ASSERT_EQ(lib.enable_input(p, 1, 1, 1), 0);
  const uint16_t in[6] = {15, 16, 65535, 3, 4000, 14};  // interleaved_bgr
  uint16_t out[6];
  ASSERT_EQ(lib.to_48(p, in, 1, 0, 65535, 0, 65535, 0, 65535, 0, 0, 0, out, 1, 2), 0);
  EXPECT_EQ(out[0], 115);
  EXPECT_EQ(out[1], 215);
  EXPECT_EQ(out[2], 315);
  EXPECT_EQ(out[3], 103);
  EXPECT_EQ(out[4], 215);
  EXPECT_EQ(out[5], 314);
}

TEST_F(Color, ProcessorsWorkOnSeveralThreadsAtOnce) {
  const int threads = 4, n = 5000;
  std::vector<qm_color_processor> ps;
  for (int i = 0; i < threads; ++i) ps.push_back(make(16, 16));
  std::vector<std::array<uint16_t, 3>> pixels;
  for (int i = 0; i < n; ++i)
    pixels.push_back({static_cast<uint16_t>(i * 13), static_cast<uint16_t>(i * 7), static_cast<uint16_t>(i * 3)});
  std::vector<uint16_t> in = layout(1, pixels);
  std::vector<std::vector<uint16_t>> outs(threads, std::vector<uint16_t>(3 * n));
  std::vector<RefTransform> refs(threads);
  for (int k = 0; k < threads; ++k) {
    const float m[9] = {1.0f + k, 0.5f, 0, 0, 1, 0.25f * k, 0, 0, 0.5f};
    memcpy(refs[k].matrix, m, sizeof m);
    refs[k].shift[k % 3] = k - 2;
    set_matrix(ps[k], m);
  }
  std::vector<std::thread> workers;
  for (int k = 0; k < threads; ++k)
    workers.emplace_back([&, k] {
      for (int round = 0; round < 20; ++round)
        if (run(ps[k], refs[k], false, in.data(), outs[k].data(), n, false) != 0) return;
    });
  for (auto& w : workers) w.join();
  for (int k = 0; k < threads; ++k) {
    std::vector<uint16_t> ref(3 * n);
    kov_test::ref_transform(refs[k], in.data(), ref.data(), n);
    EXPECT_EQ(outs[k], ref) << k;
  }
}

}  // namespace
