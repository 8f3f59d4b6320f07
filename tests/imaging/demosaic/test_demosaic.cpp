// The demosaic library and its AVX2 companion as an application reaches them: argument checks with their
// codes and texts, the timing entry, the value rule against a plain reference for every phase, origin
// parity and format, the companion's interior against the scalar interior, and reads and writes that stay
// inside the buffers.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "demosaic_binding.h"
#include "demosaic_scalar.h"
#include "kov/platform.h"
#include "kov_test/guarded.h"
#include "kov_test/logger_readback.h"
#include "reference.h"

namespace {

using kov_test::DemosaicLibrary;
using kov_test::Image;
using kov_test::LoggerReadBack;

constexpr const char kModule[] = "ZUZUZURI_KOV_DEMOSAIC";
// The error entries and the timing entry must both carry exactly this function name.
constexpr const char kFunction[] = "`anonymous-namespace'::demosaic_transform_impl";
// 48,879 is far above 4,095, and since every output is a sample or an average of samples, none can
// exceed the largest input. Tests with full 16-bit content cannot rely on this.
constexpr uint16_t kSentinel = 0xBEEF;  // never an output of 12-bit input

bool has_avx2() { return (kp_cpu_features() & KP_CPU_AVX2) != 0; }

// The seed fixes the generator, so a failing case can be run again with the same image. max_value
// must fit 16 bits, or the cast would cut the samples.
Image random_image(int w, int h, uint32_t seed, uint32_t max_value = 4095) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> dist(0, max_value);
  Image im{w, h, std::vector<uint16_t>(static_cast<size_t>(w) * static_cast<size_t>(h))};
  for (auto& s : im.samples) s = static_cast<uint16_t>(dist(rng));
  return im;
}

// "demosaic takes <digits>.<six digits> microseconds."
bool is_timing_text(const std::string& text) {
  const std::string head = "demosaic takes ", tail = " microseconds.";
  // The 8 is the shortest number allowed: one digit, the point and six digits. Checking the length
  // first also keeps the subtraction in the next step from wrapping when head and tail would
  // overlap.
  if (text.size() < head.size() + tail.size() + 8 || !text.starts_with(head) || !text.ends_with(tail)) return false;
  const std::string number = text.substr(head.size(), text.size() - head.size() - tail.size());
  const size_t point = number.find('.');
  // For "150.000000" the point is at 3 and 10 - 3 - 1 leaves the six decimals. A point at 0 means
  // there is no digit before it.
  if (point == std::string::npos || point == 0 || number.size() - point - 1 != 6) return false;
  // Only the first point is skipped, so a second one fails as a non-digit. The cast is needed
  // because isdigit is undefined for negative char values.
  for (size_t i = 0; i < number.size(); ++i)
    if (i != point && !std::isdigit(static_cast<unsigned char>(number[i]))) return false;
  return true;
}

// Loads the logger and the demosaic library anew for each test and holds one initialise while the
// body runs. A test that terminates the library itself has to initialise it again before it ends.
class Demosaic : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.ok());
    ASSERT_TRUE(lib_.ok());
    ASSERT_EQ(lib_.initialize(), 0);
    log_.start();
  }
  // The order matters: terminate while the library is still mapped, then unload it, and only then
  // drop the logger library that it writes to.
  void TearDown() override {
    lib_.terminate();
    kp_lib_unload(lib_.handle);
    kp_lib_unload(logger_lib_);
  }

  // Runs one path: 0 scalar, 1 companion when available, 2 the export that follows the processor.
  int32_t run(int path, const Image& im, int phase, int x_origin, int y_origin, int format, uint16_t* out) {
    // Paths 0 and 1 go to the test export, which takes the choice as its last argument. Filter
    // type 0 and bit depth 12 are fixed here, so tests of those two arguments call the library
    // directly.
    if (path == 2)
      return lib_.transform(im.width, im.height, x_origin, y_origin, phase, format, 0, 12, im.samples.data(), out);
    return lib_.transform_test(im.width, im.height, x_origin, y_origin, phase, format, 0, 12, im.samples.data(), out,
                               path);
  }

  void* logger_lib_ = kp_lib_load("zuzuzuri_kov_logger.dll");
  LoggerReadBack log_{logger_lib_};
  DemosaicLibrary lib_{kp_lib_load("zuzuzuri_kov_demosaic.dll")};
};

// ---- Validation ----------------------------------------------------------------------------------------

TEST_F(Demosaic, ChecksRunInOrderWithTheirCodesAndTexts) {
  // Which buffer pointers a case passes; kSame hands the input buffer over as the output too.
  enum Buffers { kValid, kNullInput, kNullOutput, kNullBoth, kSame };
  struct Case {
    int width, height, phase, format, type, depth;
    Buffers buffers;
    int32_t code;
    const char* text;  // null: accepted, no error entry
  };
  // Most rows have several bad arguments at once, and the expected code shows which check comes
  // first: width, height, input, output, same buffer, phase, format, filter type, bit depth. Width
  // -5 with height 0, phase 9 and null buffers must answer 13, for instance. The accepted rows at
  // the end show that only depths above 16 are refused; 0 and -7 pass.
  const Case cases[] = {
      {1, 4, 0, 0, 0, 12, kValid, 13, "ERROR:  Illegal input image width (1) specified!"},
      {-5, 0, 9, 9, 9, 99, kNullBoth, 13, "ERROR:  Illegal input image width (-5) specified!"},
      {4, 1, 0, 0, 0, 12, kValid, 14, "ERROR:  Illegal input image height (1) specified!"},
      {4, INT_MIN, 9, 9, 9, 99, kNullBoth, 14, "ERROR:  Illegal input image height (-2147483648) specified!"},
      {4, 4, 9, 9, 9, 99, kNullBoth, 3, "ERROR:  NULL input buffer pointer specified!"},
      {4, 4, 0, 0, 0, 12, kNullInput, 3, "ERROR:  NULL input buffer pointer specified!"},
      {4, 4, 9, 9, 9, 99, kNullOutput, 4, "ERROR:  NULL output buffer pointer specified!"},
      {4, 4, 9, 9, 9, 99, kSame, 5, "ERROR:  Separate input and output buffers must be specified!"},
      {4, 4, 4, 9, 9, 99, kValid, 6, "ERROR:  Invalid color filter array phase specified!"},
      {4, 4, -1, 0, 0, 12, kValid, 6, "ERROR:  Invalid color filter array phase specified!"},
      {4, 4, 0, 3, 9, 99, kValid, 10, "ERROR:  Invalid output color format specified!"},
      {4, 4, 0, -1, 0, 12, kValid, 10, "ERROR:  Invalid output color format specified!"},
      {4, 4, 0, 0, 1, 17, kValid, 7, "ERROR:  Unknown color filter type - unable to demosaic the image!"},
      {4, 4, 0, 0, -1, 12, kValid, 7, "ERROR:  Unknown color filter type - unable to demosaic the image!"},
      {4, 4, 0, 0, 0, 17, kValid, 8, "ERROR:  Unsupported bit depth of 17 specified!"},
      {4, 4, 0, 0, 0, INT_MAX, kValid, 8, "ERROR:  Unsupported bit depth of 2147483647 specified!"},
      {4, 4, 3, 2, 0, 16, kValid, 0, nullptr},
      {4, 4, 0, 0, 0, 0, kValid, 0, nullptr},
      {2, 2, 1, 1, 0, -7, kValid, 0, nullptr},
  };
  // Sized for the largest accepted case: 4x4 pixels in, three samples for each of the 16 pixels
  // out.
  std::vector<uint16_t> input(16, 100), output(48);
  for (int path = 0; path < 3; ++path) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "path " << path << ", expected " << c.code << ", width " << c.width);
      log_.clear();
      std::fill(output.begin(), output.end(), kSentinel);
      const uint16_t* in = (c.buffers == kNullInput || c.buffers == kNullBoth) ? nullptr : input.data();
      uint16_t* out = (c.buffers == kNullOutput || c.buffers == kNullBoth) ? nullptr
                      : c.buffers == kSame                                 ? input.data()
                                                                           : output.data();
      const int32_t code =
          path == 2 ? lib_.transform(c.width, c.height, 0, 0, c.phase, c.format, c.type, c.depth, in, out)
                    : lib_.transform_test(c.width, c.height, 0, 0, c.phase, c.format, c.type, c.depth, in, out, path);
      EXPECT_EQ(code, c.code);
      const auto errors = log_.entries_of(kModule, KOV_LOGGER_CALL_LOG);
      // An accepted call leaves its timing entry at level 2, whereas errors are written at level
      // 0. The checks below hold for refused calls only.
      if (c.text == nullptr) {
        ASSERT_EQ(errors.size(), 1u);  // the timing entry only
        EXPECT_EQ(errors[0].level, 2);
        continue;
      }
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].level, 0);
      EXPECT_EQ(errors[0].text, c.text);
      // Error entries carry the bare file name, unlike the timing entry, whose file is a full
      // path.
      EXPECT_EQ(errors[0].file, "demosaic_library.cpp");
      EXPECT_GT(errors[0].line, 0);
      EXPECT_EQ(errors[0].function, kFunction);
      // A refused call must leave both buffers alone. In the kSame case a write would show up in
      // the input.
      EXPECT_EQ(std::count(output.begin(), output.end(), kSentinel), 48) << "output touched";
      EXPECT_EQ(std::count(input.begin(), input.end(), 100), 16) << "input touched";
    }
  }
}

// SetUp's single initialise is undone here, and the second terminate shows that the count does not
// go below 0. From then on every call must answer 1, whatever its arguments.
TEST_F(Demosaic, TransformBeforeInitialiseAnswersOneSilently) {
  ASSERT_EQ(lib_.terminate(), 0);
  ASSERT_EQ(lib_.terminate(), 0);  // beyond the count: nothing changes
  Image im = random_image(4, 4, 1);
  std::vector<uint16_t> out(48, kSentinel);
  EXPECT_EQ(run(0, im, 0, 0, 0, 0, out.data()), 1);
  EXPECT_EQ(run(2, im, 0, 0, 0, 0, nullptr), 1);  // before any check
  // Width 1 would answer 13 on an initialised library, so 1 shows that the state is looked at
  // before the arguments.
  EXPECT_EQ(lib_.transform(1, 1, 0, 0, 9, 9, 9, 99, nullptr, nullptr), 1);
  // Looks at the entries of all modules, not just the demosaic library's.
  EXPECT_TRUE(log_.entries(KOV_LOGGER_CALL_LOG).empty());
  EXPECT_EQ(std::count(out.begin(), out.end(), kSentinel), 48);
  ASSERT_EQ(lib_.initialize(), 0);  // for TearDown
}

// Checks the timing entry on all three paths; the log is cleared before each run so that exactly
// one entry can be expected.
TEST_F(Demosaic, TransformWritesOneTimingEntryWithTheFullSourcePath) {
  Image im = random_image(40, 30, 2);
  std::vector<uint16_t> out(3 * 1200);
  for (int path = 0; path < 3; ++path) {
    log_.clear();
    ASSERT_EQ(run(path, im, 2, 0, 0, 1, out.data()), 0);
    const auto entries = log_.entries_of(kModule, KOV_LOGGER_CALL_LOG);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, 2);
    EXPECT_TRUE(is_timing_text(entries[0].text)) << entries[0].text;
    EXPECT_NE(entries[0].file.find('/'), std::string::npos) << entries[0].file;
    EXPECT_TRUE(entries[0].file.ends_with("demosaic_library.cpp")) << entries[0].file;
    EXPECT_EQ(entries[0].function, kFunction);
  }
}

// ---- Values --------------------------------------------------------------------------------------------

// Worked examples of the value rule (they check the reference as much as the library).
TEST_F(Demosaic, KnownAnswers) {
  struct Case {
    const char* what;
    int width, height, phase, x_origin, y_origin;
    std::vector<uint16_t> input;
    int row, col;
    uint16_t b, g, r;
  };
  // Gives red 10, greens 20 and 31, blue 40. At the red corner the green is (20 + 31 + 1) / 2 =
  // 26, which shows that halves round up.
  const std::vector<uint16_t> two_by_two = {10, 20, 31, 40};  // R G / G B
  // In "top row truncates" the greens are 1, 1 and 0, and 2 / 3 gives 0. In "pairing", left 2 with
  // right 0 gives 1 and up 1 with down 1 gives 1, so the result is 1; pairing left with up and
  // right with down would give 2 and 1, and then 2. The full-scale rows need sums wider than 16
  // bits: 65535 + 65535 + 1 halves to 65535.
  const Case cases[] = {
      {"2x2 red corner", 2, 2, 0, 0, 0, two_by_two, 0, 0, 40, 26, 10},
      {"2x2 green of the red row", 2, 2, 0, 0, 0, two_by_two, 0, 1, 40, 20, 10},
      {"2x2 green of the blue row", 2, 2, 0, 0, 0, two_by_two, 1, 0, 40, 31, 10},
      {"2x2 blue corner", 2, 2, 0, 0, 0, two_by_two, 1, 1, 40, 26, 10},
      // a red pixel on the top row: (left + right + down) / 3 truncated
      {"top row truncates", 5, 3, 0, 0, 0, {9, 1, 7, 1, 9, 9, 9, 0, 9, 9, 9, 9, 9, 9, 9}, 0, 2, 9, 0, 7},
      {"top row at full scale", 5, 3, 0, 0, 0,
       {9, 65535, 7, 65535, 9, 9, 9, 65535, 9, 9, 9, 9, 9, 9, 9}, 0, 2, 9, 65535, 7},
      // interior green of a red row: row colour avg(0, 1) rounds up; avg(65535, 65535) does not overflow
      {"interior green", 3, 3, 2, 1, 1, {5, 65535, 5, 0, 50, 1, 5, 65535, 5}, 1, 1, 65535, 50, 1},
      // orthogonal pairs are (left, right) and (up, down): 2, 0, 1, 1 gives 1
      {"pairing", 3, 3, 0, 1, 1, {0, 1, 0, 2, 77, 0, 0, 1, 0}, 1, 1, 0, 1, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Image im{c.width, c.height, c.input};
    uint16_t ref[3];
    // The reference is held to the hand-computed values first, as the tests further down trust it
    // for whole images.
    kov_test::reference_pixel(im, c.phase, c.x_origin, c.y_origin, c.row, c.col, ref);
    EXPECT_EQ(ref[0], c.b);
    EXPECT_EQ(ref[1], c.g);
    EXPECT_EQ(ref[2], c.r);
    for (int path = 0; path < 3; ++path) {
      std::vector<uint16_t> out(3 * c.input.size(), kSentinel);
      ASSERT_EQ(run(path, im, c.phase, c.x_origin, c.y_origin, 1, out.data()), 0);
      // Format 1 keeps the three samples of a pixel together as blue, green, red, so pixel (row,
      // col) starts at three times its index.
      const size_t i = 3 * static_cast<size_t>(c.row * c.width + c.col);
      EXPECT_EQ(out[i], c.b);
      EXPECT_EQ(out[i + 1], c.g);
      EXPECT_EQ(out[i + 2], c.r);
    }
  }
}

struct Origin {
  int x, y;
};
// Both parities on each axis, including negative origins and the ends of the 32-bit range.
const Origin kOrigins[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {-3, 6}, {INT_MIN, INT_MAX}};

// Compares whole outputs for 124 sizes with every phase, origin and format. Small images matter
// most here, since nearly all of their pixels are on the border, where neighbours are missing.
TEST_F(Demosaic, SmallImagesMatchTheReferenceOnEveryPath) {
  std::vector<std::pair<int, int>> sizes;
  for (int w = 2; w <= 9; ++w)
    for (int h = 2; h <= 9; ++h) sizes.push_back({w, h});
  // Widths on both sides of 16, 32 and 48, so that rows end at many different distances from a
  // multiple of 16.
  for (int w : {15, 16, 17, 18, 19, 20, 31, 32, 33, 34, 35, 49, 50, 51, 52})
    for (int h : {2, 3, 4, 5}) sizes.push_back({w, h});
  // Each size gets a seed of its own, and so an image of its own.
  uint32_t seed = 10;
  for (auto [w, h] : sizes) {
    const Image im = random_image(w, h, seed++);
    const size_t n = 3 * im.samples.size();
    for (int phase = 0; phase < 4; ++phase)
      for (const Origin& o : kOrigins)
        for (int format = 0; format < 3; ++format) {
          const auto expected = kov_test::reference_demosaic(im, phase, o.x, o.y, format);
          for (int path = 0; path < 3; ++path) {
            std::vector<uint16_t> out(n, kSentinel);
            ASSERT_EQ(run(path, im, phase, o.x, o.y, format, out.data()), 0);
            // Comparing the complete vectors also finds samples that were not written: they would
            // still hold the sentinel, which 12-bit input cannot produce.
            ASSERT_EQ(out, expected) << w << "x" << h << " phase " << phase << " origin " << o.x << "," << o.y
                                     << " format " << format << " path " << path;
          }
        }
  }
}

TEST_F(Demosaic, FullScaleSamplesMatchTheReference) {
  // 16-bit content, including runs of 0 and 65535; two sentinels so no unwritten sample can hide.
  for (auto [w, h] : {std::pair{7, 5}, {38, 6}, {101, 9}}) {
    Image im = random_image(w, h, 77, 65535);
    // Every fifth sample becomes an extreme, in turn 0 and 65535: index 0 gets 0, index 5 gets
    // 65535, index 10 gets 0 again.
    for (size_t i = 0; i < im.samples.size(); i += 5) im.samples[i] = (i / 5) % 2 ? 65535 : 0;
    for (int phase = 0; phase < 4; ++phase)
      for (int format = 0; format < 3; ++format) {
        const auto expected = kov_test::reference_demosaic(im, phase, 1, 0, format);
        // A sample left unwritten can match the expected value under one of the two fills but not
        // under both.
        for (int path = 0; path < 3; ++path)
          for (uint16_t sentinel : {uint16_t{0}, uint16_t{0xFFFF}}) {
            std::vector<uint16_t> out(3 * im.samples.size(), sentinel);
            ASSERT_EQ(run(path, im, phase, 1, 0, format, out.data()), 0);
            ASSERT_EQ(out, expected) << w << "x" << h << " phase " << phase << " format " << format;
          }
      }
  }
}

// Only the parity of the origin counts, so moving it by (2, -4) changes nothing. Moving it one
// column swaps the columns of the 2x2 tile, which is phase ^ 2, and one row swaps its rows, which
// is phase ^ 3; both together are phase ^ 1. For example, phase 2 with x origin 1 has red at pixel
// (0, 0), as phase 0 has with origin 0.
TEST_F(Demosaic, OriginShiftsActLikePhaseChanges) {
  const Image im = random_image(37, 11, 5);
  auto demosaic = [&](int phase, int x, int y) {
    std::vector<uint16_t> out(3 * im.samples.size());
    EXPECT_EQ(run(2, im, phase, x, y, 0, out.data()), 0);
    return out;
  };
  for (int phase = 0; phase < 4; ++phase) {
    const auto base = demosaic(phase, 0, 0);
    EXPECT_EQ(demosaic(phase, 2, -4), base);
    EXPECT_EQ(demosaic(phase ^ 2, 1, 0), base);
    EXPECT_EQ(demosaic(phase ^ 3, 0, 1), base);
    EXPECT_EQ(demosaic(phase ^ 1, 1, 1), base);
  }
}

// ---- Passes --------------------------------------------------------------------------------------------

bool on_border(int w, int h, size_t pixel) {
  // Pixels are numbered row by row, so the quotient is the row and the remainder the column. An
  // image two pixels wide or high consists of border only.
  const size_t r = pixel / static_cast<size_t>(w), c = pixel % static_cast<size_t>(w);
  return r == 0 || c == 0 || r + 1 == static_cast<size_t>(h) || c + 1 == static_cast<size_t>(w);
}

// The scalar passes, compiled into this test: the interior writes exactly the interior samples, the
// border pass exactly the others, so together they write each sample once.
TEST(DemosaicPasses, InteriorAndBorderWriteDisjointSamplesThatCoverTheImage) {
  for (int w = 2; w <= 9; ++w)
    for (int h = 2; h <= 9; ++h) {
      const Image im = random_image(w, h, static_cast<uint32_t>(w * 16 + h));
      const size_t pixels = im.samples.size();
      for (int phase = 0; phase < 4; ++phase)
        for (int format = 0; format < 3; ++format) {
          // Each pass gets its own buffer, so what one writes cannot hide a gap or an overlap in
          // the other.
          std::vector<uint16_t> interior(3 * pixels, kSentinel), border(3 * pixels, kSentinel);
          kov::demosaic::scalar::demosaic_interior_scalar(format, w, h, 1, 0, phase, im.samples.data(),
                                                          interior.data());
          kov::demosaic::scalar::demosaic_border_scalar(format, w, h, 1, 0, phase, im.samples.data(), border.data());
          for (size_t p = 0; p < pixels; ++p)
            for (int ch = 0; ch < 3; ++ch) {
              const size_t s = kov_test::sample_index(format, pixels, p, ch);
              const bool b = on_border(w, h, p);
              // Comparing the two conditions tests both directions at once: border samples must be
              // untouched and interior samples must be written.
              ASSERT_EQ(interior[s] == kSentinel, b) << w << "x" << h << " pixel " << p << " format " << format;
              ASSERT_EQ(border[s] == kSentinel, !b) << w << "x" << h << " pixel " << p << " format " << format;
            }
        }
    }
}

// ---- The AVX2 companion ------------------------------------------------------------------------------

class Companion : public ::testing::Test {
 protected:
  // The skip comes before the checks, so a processor without AVX2 reports a skipped test and not a
  // failure. The companion is loaded directly here, without the demosaic library and without its
  // module initialise.
  void SetUp() override {
    if (!has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    ASSERT_NE(handle_, nullptr);
    ASSERT_NE(interior_, nullptr);
  }
  void TearDown() override {
    if (handle_) kp_lib_unload(handle_);
  }
  void* handle_ = kp_lib_load("zuzuzuri_kov_demosaic_vector_avx2.dll");
  // Depends on handle_ being declared before it, as the symbol is looked up during construction.
  qm_demosaic_interior_fn interior_ = reinterpret_cast<qm_demosaic_interior_fn>(
      kp_lib_symbol(handle_, "qm_demosaic_transform_interior_16_to_48_vector_avx2"));
};

// A 64-byte aligned buffer from which outputs at any byte offset can be carved, with sentinel slack
// around them: whole buffers are compared, so a write before or after the output shows too.
struct Aligned {
  // The 160 extra samples are 320 bytes. The base lies up to 126 bytes into the storage, the
  // offset adds up to 62 and the compared tail takes 64, which makes 252 at most.
  explicit Aligned(size_t samples) : samples(samples), storage(samples + 160) {}
  // Every call refills the whole storage, so nothing written in an earlier round can pass for
  // output of this one. The offset has to be even, because the result points to 16-bit samples,
  // and below 64 to stay within the slack.
  uint16_t* at(size_t byte_offset) {
    std::fill(storage.begin(), storage.end(), kSentinel);
    // Adding 64 before rounding down to a multiple of 64 leaves at least 64 bytes of storage ahead
    // of the base, which the comparison reads.
    base = reinterpret_cast<uint16_t*>((reinterpret_cast<uintptr_t>(storage.data()) + 63 + 64) & ~uintptr_t{63});
    offset = byte_offset;
    return reinterpret_cast<uint16_t*>(reinterpret_cast<char*>(base) + byte_offset);
  }
  // 64 bytes before the aligned base to 64 bytes after the output
  bool operator==(const Aligned& other) const {
    // Counted in samples: 32 before the base, the offset, the output and 32 after it. Offset 34,
    // for example, adds 17.
    const size_t span = 32 + offset / 2 + samples + 32;
    // Both sides are measured from their aligned bases, as the two vectors may start at different
    // distances from a 64-byte boundary. at() must have been called on both first.
    return offset == other.offset && std::equal(base - 32, base - 32 + span, other.base - 32);
  }
  size_t samples;
  std::vector<uint16_t> storage;
  uint16_t* base = nullptr;
  size_t offset = 0;
};

// The scalar interior is the yardstick. Since both buffers start out full of sentinels and are
// compared with their slack, a vector store that touches a border pixel or leaves the output fails
// as surely as a wrong value.
TEST_F(Companion, InteriorEqualsTheScalarInteriorAndLeavesTheBorder) {
  const int widths[] = {3, 4, 16, 17, 18, 19, 20, 21, 33, 34, 35, 36, 49, 50, 51, 52, 53, 66, 67, 100, 131};
  const int heights[] = {2, 3, 4, 5, 8};
  uint32_t seed = 1000;
  for (int w : widths)
    for (int h : heights) {
      const Image im = random_image(w, h, seed++);
      const size_t n = 3 * im.samples.size();
      Aligned vector_out(n), scalar_out(n);
      // Takes all 32 positions that a 16-bit sample can have within a 64-byte line.
      for (size_t offset = 0; offset < 64; offset += 2)
        for (int format = 0; format < 3; ++format)
          for (int phase = 0; phase < 4; ++phase)
            for (int origin = 0; origin < 4; ++origin) {
              // The two bits of the counter give the four parity pairs: 0 is (0, 0), 1 is (1, 0),
              // 2 is (0, 1) and 3 is (1, 1).
              const int x = origin & 1, y = origin >> 1;
              ASSERT_EQ(interior_(w, h, x, y, phase, format, im.samples.data(), vector_out.at(offset)), 0);
              kov::demosaic::scalar::demosaic_interior_scalar(format, w, h, x, y, phase, im.samples.data(),
                                                              scalar_out.at(offset));
              ASSERT_TRUE(vector_out == scalar_out) << w << "x" << h << " offset " << offset << " format " << format
                                                    << " phase " << phase << " origin " << x << "," << y;
            }
    }
}

// Outputs of 8 MiB and more go through the streaming stores, with heads that reach whole cache lines.
TEST_F(Companion, LargeInteriorsEqualTheScalarInterior) {
  // 1536x912 has planes of 2,801,664 bytes, exactly 43,776 lines of 64 bytes, so all three planes
  // start at the same place within a line. With the other two sizes each plane starts at a
  // different one.
  const struct {
    int w, h;
  } sizes[] = {{1201, 1166}, {1536, 912}, {2050, 683}};  // planes of 2*w*h bytes: some a whole number of lines
  uint32_t seed = 5000;
  for (auto [w, h] : sizes) {
    // An output takes 6 bytes per pixel. 1201x1166 gives 8,402,196, just over the 8,388,608 of 8
    // MiB; a smaller size put into the table would miss the path this test is for.
    ASSERT_GE(6.0 * w * h, 8.0 * 1024 * 1024);
    const Image im = random_image(w, h, seed++);
    const size_t n = 3 * im.samples.size();
    Aligned vector_out(n), scalar_out(n);
    for (size_t offset : {0, 2, 34, 62})
      for (int format = 0; format < 3; ++format)
        for (int phase : {0, 3}) {
          ASSERT_EQ(interior_(w, h, 1, 0, phase, format, im.samples.data(), vector_out.at(offset)), 0);
          kov::demosaic::scalar::demosaic_interior_scalar(format, w, h, 1, 0, phase, im.samples.data(),
                                                          scalar_out.at(offset));
          ASSERT_TRUE(vector_out == scalar_out) << w << "x" << h << " offset " << offset << " format " << format;
        }
  }
}

TEST_F(Companion, RefusesFormatAndPhaseOutsideTheirRangesWithoutWriting) {
  const Image im = random_image(40, 6, 3);
  std::vector<uint16_t> out(3 * im.samples.size(), kSentinel);
  struct Case {
    int format, phase;
    int32_t result;
  };
  // The expected results follow the bad argument: format 3 gives 1, -1 gives -3 and 7 gives 5,
  // each the format minus 2, while a bad phase comes back as it is. Format 7 with phase 9 answers
  // 5, so the format is checked first.
  for (const Case c : {Case{3, 0, 1}, Case{-1, 0, -3}, Case{7, 9, 5}, Case{0, 4, 4}, Case{1, -1, -1}}) {
    EXPECT_EQ(interior_(40, 6, 0, 0, c.phase, c.format, im.samples.data(), out.data()), c.result);
  }
  // With only two rows or two columns there is no interior; this counts as success and nothing may
  // be written.
  EXPECT_EQ(interior_(40, 2, 0, 0, 0, 1, im.samples.data(), out.data()), 0);  // no interior
  EXPECT_EQ(interior_(2, 6, 0, 0, 0, 1, im.samples.data(), out.data()), 0);
  EXPECT_EQ(std::count(out.begin(), out.end(), kSentinel), static_cast<long>(out.size()));
}

// ---- Reads and writes stay inside the buffers ---------------------------------------------------------

TEST_F(Demosaic, ReadsAndWritesStayInsideTheBuffers) {
  // Loaded separately so that the interior function can be called directly on the guarded buffers
  // as well.
  void* companion = kp_lib_load("zuzuzuri_kov_demosaic_vector_avx2.dll");
  auto interior = reinterpret_cast<qm_demosaic_interior_fn>(
      kp_lib_symbol(companion, "qm_demosaic_transform_interior_16_to_48_vector_avx2"));
  for (auto [w, h] : {std::pair{2, 2}, {17, 3}, {33, 4}, {100, 9}, {203, 5}, {1027, 3}})
    for (bool behind : {true, false}) {
      const Image im = random_image(w, h, static_cast<uint32_t>(w + h));
      const size_t pixels = im.samples.size();
      // Two bytes for each input sample and six for each output pixel, so that the buffers have
      // exactly the size of the image. Both placements of the guard are tried.
      kov_test::Guarded in(pixels * 2, behind), out(pixels * 6, behind);
      // The image has to be copied into guarded memory, which is also why run() is not used: it
      // would read from the image's own vector.
      std::memcpy(in.data(), im.samples.data(), pixels * 2);
      for (int format = 0; format < 3; ++format)
        for (int phase = 0; phase < 4; ++phase) {
          const auto expected = kov_test::reference_demosaic(im, phase, 0, 0, format);
          for (int path = 0; path < 3; ++path) {
            ASSERT_EQ(lib_.transform_test(w, h, 0, 0, phase, format, 0, 12, in.data(), out.data(), path == 1), 0);
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), out.data()));
          }
          // Only the return value is checked here, as the values of the companion's interior are
          // compared in its own tests. Without AVX2 the call must not be made at all.
          if (has_avx2() && interior) {
            ASSERT_EQ(interior(w, h, 0, 0, phase, format, in.data(), out.data()), 0);
          }
        }
    }
  kp_lib_unload(companion);
}

TEST_F(Demosaic, PathsGiveTheSameOutputOnALargerImage) {
  // Full 16-bit content, so the sentinel may be a valid result here. The odd width of 1001 leaves
  // a rest at the end of each row.
  const Image im = random_image(1001, 37, 99, 65535);
  for (int format = 0; format < 3; ++format) {
    const auto expected = kov_test::reference_demosaic(im, 3, 0, 1, format);
    for (int path = 0; path < 3; ++path) {
      std::vector<uint16_t> out(3 * im.samples.size(), kSentinel);
      ASSERT_EQ(run(path, im, 3, 0, 1, format, out.data()), 0);
      // A non-fatal check, so one run reports every format and path that differs.
      EXPECT_EQ(out, expected) << "format " << format << " path " << path;
    }
  }
}

}  // namespace
