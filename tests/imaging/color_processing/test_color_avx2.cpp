// The AVX2 companion (zodirire_dud_erive_vuzuvuderi_ravezi_riz2) from the kit's output folder: its exports,
// its module functions, how the colour library binds and uses it, its pixel accounting (called directly,
// against guard pages and sentinels), and its pixels against a plainly written model of its rule
// (avx2_reference.h), with the scalar rule behind the seam: every one of the 62,208 combinations, the
// worked values, the cases where both paths agree, the caller's rounding mode and several threads.
//
// The comparisons that need the companion's path are skipped on a processor without AVX2 and FMA; there
// the library is shown to transform wholly on its scalar path.
#include <dlfcn.h>
#include <elf.h>
#include <stdio.h>
#include <fenv.h>
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdint>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "avx2_reference.h"
#include "color_binding.h"
#include "kov/color_vector_avx2.h"
#include "kov/platform.h"
#include "kov_test/guarded.h"

namespace {

using kov::color::color_transform_params;
using kov_test::RefTransform;

// Checks the companion along two routes: through the colour library, where the Avx2 fixture makes
// processors and transform_matches compares their output with the model, and through direct calls
// on CompanionExports with hand-filled parameter records. Both routes rest on one split of an
// image: the companion converts a leading run of whole 16-pixel blocks and the scalar kernels
// convert the rest, so the expected bytes depend on `lead`, the length of that run. The library
// handles and `lib` are set up during static initialisation and shared by the tests. Processors
// live between the fixture's initialize and terminate calls. The processor's tables, table
// switches and matrix are state that each transform reads, so they are set before it runs.
constexpr const char kCompanion[] = "zodirire_dud_erive_vuzuvuderi_ravezi_riz2";
// The full path is for dlopen and for reading the file itself; kp_lib_load is given the bare name.
const std::string kCompanionPath = std::string(KIT_OUTPUT_DIR) + "/lib" + kCompanion + ".so";

// Objects of one source file are initialised from top to bottom, so this handle must stay above
// `lib`, whose constructor looks its names up in it.
void* const g_color = kp_lib_load("zuzuzuri_kov_color_processing");
void* const g_lut = kp_lib_load("zuzuzuri_kov_LUT");
void* const g_logger = kp_lib_load("zuzuzuri_kov_logger");
kov_test::ColorLibrary lib(g_color);

bool has_avx2_and_fma() {
  // Both bits have to survive the mask: a processor with AVX2 but no FMA gives a value unlike the
  // pair, and the answer is false.
  return (kp_cpu_features() & (KP_CPU_AVX2 | KP_CPU_FMA)) == (KP_CPU_AVX2 | KP_CPU_FMA);
}
// A macro rather than a function because GTEST_SKIP returns from the function it stands in; inside
// a helper it would end the helper and the test would run on.
#define SKIP_WITHOUT_AVX2()                                                                  \
  if (!has_avx2_and_fma()) GTEST_SKIP() << "this processor lacks AVX2 or FMA: the companion's " \
                                           "path is never taken here"

// The companion's four exports, from its own load of the library.
struct CompanionExports {
  // The handle is set in the initialiser list because the look-ups in the body use it. Tests
  // assert ok() before they call through the pointers.
  CompanionExports() : handle(kp_lib_load(kCompanion)) {
    initialize = reinterpret_cast<qm_color_vector_module_fn>(
        kp_lib_symbol(handle, "qm_color_processing_vector_avx2_module_initialize"));
    terminate = reinterpret_cast<qm_color_vector_module_fn>(
        kp_lib_symbol(handle, "qm_color_processing_vector_avx2_module_terminate"));
    transform_16 = reinterpret_cast<qm_color_vector_transform_fn>(
        kp_lib_symbol(handle, "qm_color_processing_transform_16_bit_output_vector_avx2"));
    transform_8 = reinterpret_cast<qm_color_vector_transform_fn>(
        kp_lib_symbol(handle, "qm_color_processing_transform_8_bit_output_vector_avx2"));
  }
  // One object owns the load. A copy would unload the same handle a second time, so pass it by
  // reference.
  ~CompanionExports() {
    if (handle) kp_lib_unload(handle);
  }
  bool ok() const { return initialize && terminate && transform_16 && transform_8; }
  void* handle;
  qm_color_vector_module_fn initialize, terminate;
  qm_color_vector_transform_fn transform_16, transform_8;
};

bool companion_loaded() {
  // RTLD_NOLOAD answers a handle only when the library is already in the process, so asking
  // doesn't load it. A successful answer still adds a reference, which the dlclose below gives
  // back.
  void* h = dlopen(kCompanionPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// The names a shared library file exports: defined global and weak symbols of its dynamic symbol table.
std::set<std::string> exported_names(const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  // The file was opened at its end, so tellg is its size. A file that can't be opened gives an
  // empty buffer and, through the size check below, an empty set.
  std::vector<char> bytes(file ? static_cast<size_t>(file.tellg()) : 0);
  file.seekg(0);
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::set<std::string> names;
  if (bytes.size() < sizeof(Elf64_Ehdr)) return names;
  Elf64_Ehdr header;
  // Headers and symbols are copied out of the byte buffer with memcpy, which needs no alignment of
  // the offsets they lie at.
  memcpy(&header, bytes.data(), sizeof header);
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  memcpy(sections.data(), bytes.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
  for (const Elf64_Shdr& s : sections) {
    if (s.sh_type != SHT_DYNSYM) continue;
    // For a dynamic symbol table, sh_link is the index of the section holding its strings; st_name
    // counts bytes from the start of that section.
    const char* strings = bytes.data() + sections[s.sh_link].sh_offset;
    for (size_t k = 0; k < s.sh_size / sizeof(Elf64_Sym); ++k) {
      Elf64_Sym sym;
      memcpy(&sym, bytes.data() + s.sh_offset + k * sizeof sym, sizeof sym);
      const int bind = ELF64_ST_BIND(sym.st_info);
      // SHN_UNDEF marks names the library imports from elsewhere. Leaving those and the local
      // symbols out keeps just what other modules can bind to.
      if (sym.st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK)) names.insert(strings + sym.st_name);
    }
  }
  return names;
}

// ---- Processors through the colour library ------------------------------------------------------------

class Avx2 : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so no test calls through a pointer
  // that was not found.
  void SetUp() override {
    ASSERT_TRUE(lib.ok());
    ASSERT_EQ(lib.initialize(), 0);
  }
  void TearDown() override {
    // Processors go before the module is terminated, so that none outlives the module's
    // initialised time.
    for (qm_color_processor p : processors_) lib.destroy(p);
    EXPECT_EQ(lib.terminate(), 0);
  }
  // Goes through the test creator, whose third argument says whether the companion may be used.
  // Null results are handed back but not recorded, so TearDown destroys real processors only; one
  // made with lib.create must be added to processors_ by hand.
  qm_color_processor make(int in_bits, int out_bits, int avx2) {
    qm_color_processor p = lib.create_test(in_bits, out_bits, avx2);
    if (p) processors_.push_back(p);
    return p;
  }
  std::vector<qm_color_processor> processors_;
};

// The matrix of a processor is its first member; set directly, so that coefficients that are not finite
// arrive as they are (appending to the identity would turn 0 x infinity into not-a-number).
void put_matrix(qm_color_processor p, const float m[9]) { memcpy(static_cast<void*>(p), m, 9 * sizeof(float)); }

// Both arrays run blue, green, red, the channel order of RefTransform, so one index c serves the
// model and the processor.
struct Tables {
  uint32_t* input[3];
  uint32_t* output[3];
};
Tables tables_of(qm_color_processor p) {
  return {{lib.blue_input(p), lib.green_input(p), lib.red_input(p)},
          {lib.blue_output(p), lib.green_output(p), lib.red_output(p)}};
}

// One transform through the library with the reference's options (tables switched, matrix put).
template <class Sample>
int32_t run(qm_color_processor p, const RefTransform& t, const uint16_t* in, Sample* out, int32_t n) {
  // The switches and the matrix are stored in the processor, so they are set anew for each run and
  // nothing carries over from the run before. That also means two threads must not call this on
  // one processor. The table pointers in `t` are not passed on: for the model to agree, they must
  // point at the processor's own tables.
  lib.enable_input(p, t.input_lut[0], t.input_lut[1], t.input_lut[2]);
  lib.enable_output(p, t.output_lut[0], t.output_lut[1], t.output_lut[2]);
  put_matrix(p, t.matrix);
  // The sample type picks the output width and alpha picks the fourth sample: 8-bit goes to to_24
  // or to_32, 16-bit to to_48 or to_64.
  if constexpr (sizeof(Sample) == 1) {
    return (t.alpha ? lib.to_32 : lib.to_24)(p, in, t.input_format, t.min[0], t.max[0], t.min[1], t.max[1], t.min[2],
                                             t.max[2], t.shift[0], t.shift[1], t.shift[2], out, t.output_format, n);
  } else {
    return (t.alpha ? lib.to_64 : lib.to_48)(p, in, t.input_format, t.min[0], t.max[0], t.min[1], t.max[1], t.min[2],
                                             t.max[2], t.shift[0], t.shift[1], t.shift[2], out, t.output_format, n);
  }
}

// Which pixels a comparison looks at (the guards always): all, the companion's or the scalar kernels'.
enum class part { all, companion, scalar };

// Runs a transform into a sentinel-filled buffer with guard samples on both sides and compares the buffer
// with the model: `lead` pixels by the companion's rule, the rest by the scalar rule. The model is computed
// under the current rounding mode, or under `model_mode` when that is given.
template <class Sample>
::testing::AssertionResult transform_matches(qm_color_processor p, const RefTransform& t, const uint16_t* in,
                                             int32_t n, size_t lead, size_t offset = 3, part looked_at = part::all,
                                             int model_mode = -1) {
  // The `offset` samples before the image are the front guard and the 40 after it the rear one. An
  // odd offset such as the default 3 also starts the output away from a vector boundary.
  const size_t samples = (t.alpha ? 4 : 3) * static_cast<size_t>(n), guard = 40;
  // For 8-bit samples the cast keeps the low byte, 0xC3.
  const Sample sentinel = static_cast<Sample>(0xA5C3);
  // Both buffers start out the same, so a sample the model leaves alone must also be left alone by
  // the library.
  std::vector<Sample> out(offset + samples + guard, sentinel), expected(out.size(), sentinel);
  const int mode = fegetround();
  if (model_mode >= 0) fesetround(model_mode);
  kov_test::library_transform(t, in, expected.data() + offset, static_cast<size_t>(n), lead);
  // The caller's mode is back before the library runs: model_mode changes the model alone, and the
  // library works under the mode the test has set.
  fesetround(mode);
  const int32_t code = run(p, t, in, out.data() + offset, n);
  if (code != 0) return ::testing::AssertionFailure() << "code " << code;
  // A step of 0 stands for planar output. There the pixel is the remainder by n, since each plane
  // holds n samples; for interleaved output it is the quotient by the step. With n = 40, sample 85
  // is pixel 5 of the third plane, or pixel 28 at three samples a pixel.
  const size_t step = t.output_format == 1 || t.output_format == 2 ? (t.alpha ? 4 : 3) : 0;
  for (size_t k = 0; k < out.size(); ++k)
    if (out[k] != expected[k]) {
      const bool inside = k >= offset && k < offset + samples;
      const size_t pixel = inside ? (step ? (k - offset) / step : (k - offset) % static_cast<size_t>(n)) : 0;
      // With one side selected, differences on the other side of the seam are passed over. Guard
      // samples have `inside` false and so still fail the comparison.
      if (inside && ((looked_at == part::companion && pixel >= lead) || (looked_at == part::scalar && pixel < lead)))
        continue;
      // The unary plus turns an 8-bit sample into an int, which prints as a number and not as a
      // character.
      return ::testing::AssertionFailure() << (inside ? "sample " : "guard ") << k - offset << " is " << +out[k]
                                           << ", expected " << +expected[k] << " (" << n << " pixels, lead " << lead
                                           << ")";
    }
  return ::testing::AssertionSuccess();
}

std::vector<uint16_t> random_samples(size_t count, uint32_t seed, uint32_t top = 65535) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(count);
  // `top` is included in the range. The generator's sequence is fixed by the C++ standard, so a
  // seed gives the same samples on each platform.
  for (uint16_t& s : v) s = static_cast<uint16_t>(rng() % (top + 1));
  return v;
}

// ---- Exports, module functions, binding ----------------------------------------------------------------

TEST(Avx2Library, ExportsItsFourFunctionsAndNothingElse) {
  // Comparing whole sets fails on an extra name as well as on a missing one, and an unreadable
  // file, which gives an empty set, fails too.
  const std::set<std::string> expected = {
      "qm_color_processing_vector_avx2_module_initialize", "qm_color_processing_vector_avx2_module_terminate",
      "qm_color_processing_transform_16_bit_output_vector_avx2",
      "qm_color_processing_transform_8_bit_output_vector_avx2"};
  EXPECT_EQ(exported_names(kCompanionPath), expected);
}

// The library is loaded and initialised on any x86-64 processor, so AVX code may only be reached through
// the transforms: every function with a VEX-encoded instruction belongs to the companion's AVX2 units
// (namespace kov::color::avx2, or a tree node instantiated for its family). Read from the disassembly.
TEST(Avx2Library, OnlyTheTransformPathHoldsAvxInstructions) {
  // The -C option demangles the names, so that the namespace can be searched for, and leaving out
  // the raw bytes puts the mnemonic directly after the first tab.
  FILE* pipe = popen(("objdump -d -C --no-show-raw-insn '" + kCompanionPath + "' 2>/dev/null").c_str(), "r");
  if (!pipe) GTEST_SKIP() << "objdump is not available";
  std::string function, line;
  std::set<std::string> offenders;
  int avx_functions = 0;
  char buffer[4096];
  bool counted = false;
  while (fgets(buffer, sizeof buffer, pipe)) {
    line = buffer;
    // A function starts with a line such as "address <name>:" and has no tab, which sets it apart
    // from an instruction whose operand names a target in angle brackets. The last ">:" is taken
    // because template names contain angle brackets themselves.
    const size_t open = line.find(" <"), close = line.rfind(">:");
    if (open != std::string::npos && close != std::string::npos && line.find('\t') == std::string::npos) {
      function = line.substr(open + 2, close - open - 2);
      counted = false;
      continue;
    }
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || line.size() < tab + 2 || line[tab + 1] != 'v') continue;  // VEX mnemonics
    // `counted` makes a function with many such instructions count once; it is cleared at the next
    // function heading.
    if (function.find("kov::color::avx2::") == std::string::npos) offenders.insert(function);
    else if (!counted) ++avx_functions, counted = true;
  }
  // popen succeeds as soon as the shell starts, so a missing objdump shows up here, as a non-zero
  // exit status.
  if (pclose(pipe) != 0 || avx_functions == 0) GTEST_SKIP() << "no disassembly of the companion";
  EXPECT_EQ(offenders, std::set<std::string>{});
  EXPECT_GT(avx_functions, 400);  // the shared bodies
}

TEST(Avx2Library, ModuleFunctionsNestAndAnswerZeroEvenAtACountOfZero) {
  CompanionExports c;
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.terminate(), 0);  // at a count of 0: nothing changes
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.initialize(), 0);
  // Four ends against three starts: the last one arrives at a count of zero again. The pair below
  // then shows that the surplus calls have not kept the module from starting and ending once more.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c.terminate(), 0);
  EXPECT_EQ(c.initialize(), 0);
  EXPECT_EQ(c.terminate(), 0);
}

// Red row (0.5, 0, 0) and red 5: the companion rounds 2.5 to 2, the scalar kernels to 3.
RefTransform halving(int format) {
  RefTransform t;
  // Element 0 is red's share of the red output. Green and blue keep their identity rows, so with
  // all samples 5 the red samples alone tell the two paths apart.
  t.matrix[0] = 0.5f;
  t.input_format = t.output_format = format;
  return t;
}

TEST_F(Avx2, TheFlagDecidesTheCompanionsUseAndThePlainCreatorUsesItOnThisProcessor) {
  // 40 pixels are two whole blocks and 8 more. Interleaved output spares no block at either width,
  // so the companion's share is 32 and both sides of the seam are present.
  const int32_t n = 40;
  std::vector<uint16_t> in(3 * n, 5);
  const RefTransform t = halving(1);
  // Flag 0: the companion is loaded with the processor but never used.
  qm_color_processor scalar = make(16, 16, 0);
  ASSERT_NE(scalar, nullptr);
  // Checked before the skip below, because the load is expected on a processor without AVX2 as
  // well.
  EXPECT_TRUE(companion_loaded());
  EXPECT_TRUE(transform_matches<uint16_t>(scalar, t, in.data(), n, 0));
  EXPECT_TRUE(transform_matches<uint8_t>(scalar, t, in.data(), n, 0));
  SKIP_WITHOUT_AVX2();
  // Flag 1, and the plain creator on a processor with AVX2 and FMA: the companion does 32 pixels.
  qm_color_processor vector = make(16, 16, 1);
  qm_color_processor plain = lib.create(16, 16);
  ASSERT_TRUE(vector && plain);
  // lib.create does not record the processor as make() does, so it is added here for TearDown to
  // destroy.
  processors_.push_back(plain);
  for (qm_color_processor p : {vector, plain}) {
    // On this input a seam in the wrong place shows at once: red must be 2 in pixels 0 to 31 and 3
    // in pixels 32 to 39.
    EXPECT_TRUE(transform_matches<uint16_t>(p, t, in.data(), n, 32));
    EXPECT_TRUE(transform_matches<uint8_t>(p, t, in.data(), n, 32));
  }
}

TEST_F(Avx2, WithoutAvx2OrFmaTheLibraryTransformsWhollyOnItsScalarPath) {
  // Large enough for the companion to have a share in each case: 200 pixels are 12 blocks, which
  // would give 192 pixels interleaved, 176 in 16-bit planar and 96 in 8-bit planar output. The
  // expected lead of 0 is therefore a real claim.
  const int32_t n = 200;
  std::vector<uint16_t> in(3 * n, 5);
  for (uint32_t disabled : {KP_CPU_AVX2, KP_CPU_FMA}) {
    // Set before the processors are made and held through their transforms, so the test covers a
    // check at creation as well as one at each call.
    kp_cpu_set_disabled(disabled);
    qm_color_processor forced = make(16, 16, 1), plain = lib.create(16, 16);
    ASSERT_TRUE(forced && plain);
    processors_.push_back(plain);
    for (qm_color_processor p : {forced, plain})
      for (int format : {0, 1, 2}) {
        EXPECT_TRUE(transform_matches<uint16_t>(p, halving(format), in.data(), n, 0));
        EXPECT_TRUE(transform_matches<uint8_t>(p, halving(format), in.data(), n, 0));
      }
  }
  // The setting doesn't end with the processors, so it is cleared for the tests that follow.
  kp_cpu_set_disabled(0);
}

// ---- Accounting, called directly ------------------------------------------------------------------------

// The samples of one output channel (or alpha, c = 3) of pixel i, in samples from the buffer's start.
size_t output_position(int32_t format, bool alpha, int c, size_t i, size_t n) {
  // Formats other than 1 and 2 are laid out as planes of n samples, with alpha as the fourth
  // plane.
  if (format != 1 && format != 2) return static_cast<size_t>(c) * n + i;
  const size_t step = alpha ? 4 : 3;
  // Format 2 reverses the colours but alpha stays last: with alpha on, red (c = 2) of pixel 5 lies
  // at 4 x 5 + 0 = 20 and its alpha at 23.
  return step * i + static_cast<size_t>(c == 3 ? 3 : format == 2 ? 2 - c : c);
}

TEST(Avx2Accounting, WholeBlocksOnlyAndNothingReadOrWrittenBeyondThem) {
  SKIP_WITHOUT_AVX2();
  CompanionExports c;
  ASSERT_TRUE(c.ok());
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // The counts stand on and beside the block boundaries, with negative ones down to the smallest
  // int. 112 is the least count at which 8-bit planar output gets any pixels: seven blocks less
  // six spared leave 16, while 111 gives 0.
  const std::vector<int32_t> counts = {INT_MIN, -1000, -17, -16, -1, 0, 1, 15, 16, 17, 31, 32, 33, 47, 48,
                                       111,     112,   113, 127, 128, 129, 1000, 1007};
  int cases = 0;
  for (bool eight : {false, true})
    for (int32_t out_fmt : {0, 1, 2})
      for (bool alpha : {false, true})
        for (int32_t n : counts) {
          const int32_t expected = kov_test::companion_pixels(eight, out_fmt, n);
          // The input format rotates with the case number instead of taking a loop of its own.
          // There are 23 counts, not a multiple of three, so a count meets another input format in
          // the next combination.
          const int32_t in_fmt = (cases++ % 3);
          const size_t pixels = n > 0 ? static_cast<size_t>(n) : 0, lead = static_cast<size_t>(expected);
          // The input is readable only up to the last sample of the companion's last block.
          const size_t readable = in_fmt == 0 ? (pixels > 0 ? 2 * pixels + lead : 0) : 3 * lead;
          kov_test::Guarded input(readable * 2, true);
          // Holds the whole image for working out the expected bytes, while the guarded block gets
          // just its readable front part.
          std::vector<uint16_t> values = random_samples(3 * pixels, static_cast<uint32_t>(n + 7 * out_fmt));
          uint16_t* in = input.as<uint16_t>();
          if (readable > 0) memcpy(in, values.data(), readable * 2);

          const size_t samples = (alpha ? 4 : 3) * pixels, sample_bytes = eight ? 1 : 2, guard = 64;
          std::vector<uint8_t> out(guard + samples * sample_bytes + guard, 0xA5);
          uint8_t* const first = out.data() + guard;
          // Zeroed fields mean no tables, no shifts and minimums of 0. With the identity matrix
          // and maximums of 65,535 each sample passes through unchanged, so the test is about
          // positions and counts alone.
          color_transform_params p{};
          p.input_buffer = in;
          p.input_format = in_fmt;
          p.processor = identity;
          p.blue_max = p.green_max = p.red_max = 65535;
          p.output_buffer = first;
          p.output_format = out_fmt;
          p.alpha = alpha;
          p.pixel_count = n;
          ASSERT_EQ((eight ? c.transform_8 : c.transform_16)(&p), expected)
              << n << " pixels, 8-bit " << eight << " format " << out_fmt << " alpha " << alpha;

          // Expected bytes: the converted pixels (here equal to the input), 8-bit planar zeros over the 16
          // pixels after the last block, and the sentinel everywhere else.
          std::vector<uint8_t> want(out.size(), 0xA5);
          // Positions count samples and `want` holds bytes, hence the factor 2 for 16-bit output.
          // The 8-bit case narrows as the companion does: a sample of 300 is expected as 255, one
          // of 40,000 as 0.
          auto put = [&](size_t position, uint32_t value) {
            if (eight) want[guard + position] = kov_test::avx2_narrow(value);
            else memcpy(&want[guard + 2 * position], &value, 2);  // little-endian low 16 bits
          };
          for (size_t i = 0; i < lead; ++i) {
            for (int ch = 0; ch < 3; ++ch)
              put(output_position(out_fmt, alpha, ch, i, pixels), values[kov_test::sample_position(in_fmt, ch, i, pixels, 3)]);
            if (alpha) put(output_position(out_fmt, alpha, 3, i, pixels), 0);
          }
          // These zeros stay within their planes: a lead above 0 in 8-bit planar output means that
          // six whole blocks follow it, so lead + 16 is at most n. The scalar kernels would write
          // over them in a transform through the library.
          if (eight && out_fmt == 0 && lead > 0)
            for (size_t i = lead; i < lead + 16; ++i)
              for (int ch = 0; ch < (alpha ? 4 : 3); ++ch) put(output_position(out_fmt, alpha, ch, i, pixels), 0);
          // One comparison covers the image, the pixels after the companion's share and the 64
          // guard bytes at each end.
          ASSERT_TRUE(out == want) << n << " pixels, 8-bit " << eight << " format " << out_fmt << " alpha " << alpha;
        }
}

// ---- Direct calls with values the library never passes -----------------------------------------------

TEST(Avx2Direct, OddFormatsRunAsPlanarAnyNonZeroByteIsOnAndFarShiftsClearTheChannel) {
  SKIP_WITHOUT_AVX2();
  CompanionExports c;
  ASSERT_TRUE(c.ok());
  // Eight blocks give every case some pixels: 128 interleaved, 112 in 16-bit planar and 32 in
  // 8-bit planar output.
  const int32_t n = 128;
  const std::vector<uint16_t> in = random_samples(3 * n, 5, 4095);
  std::vector<uint32_t> table(65536);
  for (uint32_t i = 0; i < table.size(); ++i) table[i] = (i * 7 + 3) & 0xFFFF;
  const float m[9] = {0.9f, 0.2f, 0.1f, 0.3f, 0.6f, 0.2f, 0.1f, 0.25f, 0.7f};
  // The record is taken by value, so each call fills in its own copy and the variants below can
  // start from the same base.
  auto call = [&](bool eight, color_transform_params p) {
    p.input_buffer = in.data();
    p.processor = m;
    p.blue_max = p.green_max = p.red_max = 65535;
    // The table pointers are set in each call, even where the switches are off, so that the
    // switches alone decide whether a table is used.
    p.blue_input_lut = p.green_input_lut = p.red_input_lut = table.data();
    p.blue_output_lut = p.green_output_lut = p.red_output_lut = table.data();
    p.input_lut_last_index = 65535;
    // Room for four 16-bit samples a pixel. The whole buffer is returned, so comparing two results
    // also compares the places neither call wrote, which still hold 0x5A5A.
    std::vector<uint16_t> out(4 * n, 0x5A5A);
    p.output_buffer = out.data();
    p.pixel_count = n;
    EXPECT_EQ((eight ? c.transform_8 : c.transform_16)(&p), kov_test::companion_pixels(eight, p.output_format, n));
    return out;
  };
  for (bool eight : {false, true}) {
    color_transform_params planar{};
    planar.alpha = 1;
    const std::vector<uint16_t> expected = call(eight, planar);
    // None of these values names a layout. As input or as output format, each must give the result
    // of format 0 bit for bit.
    for (int32_t format : {3, -1, 256}) {
      color_transform_params p = planar;
      p.input_format = format;
      EXPECT_EQ(call(eight, p), expected) << "input format " << format;
      p = planar;
      p.output_format = format;
      EXPECT_EQ(call(eight, p), expected) << "output format " << format;
    }
    color_transform_params on{};
    on.input_format = on.output_format = 1;
    on.blue_input_lut_enabled = on.green_input_lut_enabled = on.red_input_lut_enabled = 1;
    on.blue_output_lut_enabled = on.green_output_lut_enabled = on.red_output_lut_enabled = 1;
    on.alpha = 1;
    const std::vector<uint16_t> with_ones = call(eight, on);
    // 2 has its lowest bit clear and 255 has all bits set, so a switch tested by its lowest bit,
    // or compared with 1, would be caught.
    for (uint8_t byte : {2, 255}) {
      color_transform_params p = on;
      p.blue_input_lut_enabled = p.green_input_lut_enabled = p.red_input_lut_enabled = byte;
      p.blue_output_lut_enabled = p.green_output_lut_enabled = p.red_output_lut_enabled = byte;
      p.alpha = byte;
      EXPECT_EQ(call(eight, p), with_ones) << int{byte};
    }
    // Shift counts of 16 and more clear the low 16 bits: 16 and the largest distance shift left by that much,
    // the most negative shifts right by 2^31.
    color_transform_params far{};
    far.input_format = far.output_format = 1;
    far.blue_shift = 16, far.green_shift = INT_MAX, far.red_shift = INT_MIN;
    const std::vector<uint16_t> out = call(eight, far);
    // Interleaved output without alpha is converted in full by the companion here, so the 3 x n
    // samples looked at are all its own: 384 bytes in 8-bit and 768 in 16-bit output.
    const size_t bytes = 3 * n * (eight ? 1 : 2);
    std::vector<uint8_t> zeros(bytes, 0), got(bytes);
    memcpy(got.data(), out.data(), bytes);
    EXPECT_EQ(got, zeros);
  }
}

// ---- Every combination ---------------------------------------------------------------------------------

// Matrices the sweep cycles through: random, quarters (exact halves), large, and not finite.
std::vector<std::array<float, 9>> sweep_matrices() {
  // A fixed seed, so that a failing combination fails again on the next run.
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> coefficient(-0.6f, 1.4f);
  std::vector<std::array<float, 9>> m;
  for (int k = 0; k < 5; ++k) {
    std::array<float, 9> a;
    for (float& x : a) x = coefficient(rng);
    m.push_back(a);
  }
  // With whole samples, sums of quarters often end in exactly .5, where the companion rounds to
  // even and the scalar rule rounds up.
  m.push_back({0.25f, 0.5f, 0.25f, 0.75f, 0.25f, 0.0f, 0.5f, 0.5f, 0.5f});
  m.push_back({0.5f, 0, 0, 0, 0.5f, 0, 0, 0, 0.5f});
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // 40,000 x 65,535 is about 2.6 x 10^9, beyond the 32-bit range, so bright pixels reach the
  // out-of-range result of the conversion and are then raised to the minimum.
  m.push_back({40000.0f, 1, 0, 1e30f, 0, 0, -3e9f, 1, 1});
  // Here 0 x infinity and infinity less infinity also arise, and they too end as not-a-number.
  m.push_back({nan, 0.5f, 0.5f, inf, 0, 0, 0.2f, -inf, 1});
  m.push_back({1, 2, -1, 0.125f, 3, 0, 0, 1, 1e-3f});
  return m;
}

TEST_F(Avx2, EveryCombinationMatchesTheModelOnBothSidesOfTheSeam) {
  SKIP_WITHOUT_AVX2();
  // Input depth 10 (samples from 1024 on take the last entry) and 16; output depth 12 and 8.
  qm_color_processor p16_small = make(10, 12, 1), p16 = make(16, 12, 1), p8_small = make(10, 8, 1), p8 = make(16, 8, 1);
  ASSERT_TRUE(p16_small && p16 && p8_small && p8);
  std::mt19937 rng(4242);
  // Random 32-bit entries: most above 65,535, about half with bit 31 set, many beyond 2^24.
  for (qm_color_processor p : {p16_small, p16, p8_small, p8}) {
    const Tables t = tables_of(p);
    // The table sizes follow from the depths given to make(): 2^10 or 2^16 input entries and 2^12
    // or 2^8 output entries. Writing more would run past a table.
    const uint32_t in_entries = p == p16 || p == p8 ? 65536 : 1024;
    const uint32_t out_entries = p == p16 || p == p16_small ? 4096 : 256;
    for (int c = 0; c < 3; ++c) {
      // Each fifth entry is three times its index. Up to index 21,845 that stays within 16 bits,
      // where both rules read the same value, so the sweep doesn't consist of saturated pixels
      // alone.
      for (uint32_t i = 0; i < in_entries; ++i) t.input[c][i] = i % 5 == 0 ? i * 3 : rng();
      for (uint32_t i = 0; i < out_entries; ++i) t.output[c][i] = rng();
    }
  }
  const std::vector<std::array<float, 9>> matrices = sweep_matrices();
  // 200 pixels cover the largest image below, 144 + 15 = 159.
  const std::vector<uint16_t> samples = random_samples(3 * 200, 99);
  // One, two, seven and nine whole blocks. In 8-bit planar output the first two leave everything
  // to the scalar kernels, and the others give the companion 16 and 48 pixels.
  const int32_t bases[4] = {16, 32, 112, 144};
  const int32_t left[3] = {3, 15, 1}, right[3] = {-2, -9, -15};
  int index = 0, failures = 0;
  for (int width = 0; width < 2; ++width)
    for (int in_fmt = 0; in_fmt < 3; ++in_fmt)
      for (int tables_on = 0; tables_on < 64; ++tables_on)
        for (int codes = 0; codes < 27; ++codes)
          for (int alpha = 0; alpha < 2; ++alpha)
            for (int out_fmt = 0; out_fmt < 3; ++out_fmt, ++index) {
              // Small and full input tables alternate with the index, so the clamp of the table
              // index is tested without doubling the number of combinations.
              const bool eight = width == 1, small = index % 2 == 0;
              qm_color_processor p = eight ? (small ? p8_small : p8) : (small ? p16_small : p16);
              const Tables tables = tables_of(p);
              RefTransform t;
              memcpy(t.matrix, matrices[static_cast<size_t>(index) % matrices.size()].data(), sizeof t.matrix);
              t.input_format = in_fmt, t.output_format = out_fmt, t.alpha = alpha;
              t.input_table_size = small ? 1024 : 65536;
              const int32_t out_last = eight ? 255 : 4095;
              for (int c = 0; c < 3; ++c) {
                // Bits 0 to 2 switch the input tables of blue, green and red, bits 3 to 5 the
                // output tables. A value of 9, for instance, turns on both of blue's.
                t.input_lut[c] = (tables_on >> c) & 1;
                t.output_lut[c] = (tables_on >> (3 + c)) & 1;
                t.input_table[c] = tables.input[c];
                t.output_table[c] = tables.output[c];
                // `codes` is read as three digits in base 3, blue lowest: 14 is 1 x 9 + 1 x 3 + 2,
                // so blue shifts right and green and red shift left. The distances come from the
                // lists above, by index and channel.
                const int code = codes / (c == 0 ? 1 : c == 1 ? 3 : 9) % 3;
                t.shift[c] = code == 0 ? 0 : code == 1 ? left[(index + c) % 3] : right[(index + c) % 3];
                // With an output table on, the clamped value is the table index, so the maximum
                // must not pass the last entry: 255 or 4095.
                const int32_t top = t.output_lut[c] ? out_last : 65535;
                t.min[c] = (index * 37 + 11 * c) % 50;
                // The minimum is at most 49 and the maximum at least 255 - 149 = 106, so they
                // never cross. The two rules apply the limits in opposite orders and would differ
                // if they did.
                t.max[c] = top - (index * 13 + c) % 150;
              }
              // Adds 0 to 15 pixels to the whole blocks, so the seam is followed by a scalar tail
              // of varying length: index 5 gives 32 + 1 = 33 pixels.
              const int32_t n = bases[index % 4] + (index / 4) % 16;
              const size_t lead = static_cast<size_t>(kov_test::companion_pixels(eight, out_fmt, n));
              // Moves the start of the output through 1 to 31 bytes or 1 to 15 samples from the
              // buffer's start, so that no particular alignment is relied on.
              const size_t offset = eight ? 1 + index % 31 : 1 + index % 15;
              const ::testing::AssertionResult ok =
                  eight ? transform_matches<uint8_t>(p, t, samples.data(), n, lead, offset)
                        : transform_matches<uint16_t>(p, t, samples.data(), n, lead, offset);
              // Ten failures are described and the rest counted, which keeps the log readable when
              // a whole family of combinations breaks.
              if (!ok && ++failures <= 10)
                ADD_FAILURE() << ok.message() << ": width " << (eight ? 8 : 16) << " in " << in_fmt << " tables "
                              << tables_on << " codes " << codes << " alpha " << alpha << " out " << out_fmt;
            }
  // 2 widths x 3 input formats x 64 table settings x 27 shift settings x 2 alpha x 3 output
  // formats. The check catches a loop bound changed by mistake.
  EXPECT_EQ(index, 62208);
  EXPECT_EQ(failures, 0);
}

// ---- Worked values -------------------------------------------------------------------------------------

// One pixel value repeated over 17 interleaved pixels: pixels 0..15 are the companion's, pixel 16 is the
// scalar kernels'. Each case names the red result (or the channel it names) on both sides.
TEST_F(Avx2, WorkedValuesOnTheCompanionsPixelsAndBehindTheSeam) {
  SKIP_WITHOUT_AVX2();
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // The last two fields are the results expected for the same pixel under the two rules; where
  // they are equal, the case shows that the rules agree there.
  struct Case {
    const char* what;
    bool eight;
    int channel;              // the channel looked at: 0 blue, 1 green, 2 red
    float row[3];             // the matrix row of that channel (the others are the identity's)
    uint16_t bgr[3];          // the input pixel
    int32_t min, max, shift;  // of that channel
    int64_t input_entry;      // -1: no input table; else the entry of that channel's sample
    int64_t output_entry;     // -1: no output table; else the entry of every index
    uint32_t companion, scalar;
  };
  // Some rows traced: entry 70000 is read whole by the companion and limited to 65,535, while the
  // scalar rule keeps its low 16 bits, 70,000 - 65,536 = 4464. Entry 0xFFFFFFFF is -1 to the
  // companion and rises to the minimum 5, but is 65,535 to the scalar rule. An 8-bit 300 saturates
  // to 255 on one side and is cut to 300 - 256 = 44 on the other; 33,023 is 0x80FF, above 32,767
  // and so 0 for the companion, and 0xFF for the scalar cut.
  const Case cases[] = {
      {"products fused", false, 2, {0.7f, 0.4f, 0.6f}, {15124, 18302, 36429}, 0, 65535, 0, -1, -1, 41895, 41896},
      {"tie to even", false, 2, {0.6f, 0.3f, 0.4f}, {8545, 38741, 1407}, 0, 65535, 0, -1, -1, 15884, 15885},
      {"2.5", false, 2, {0.5f, 0, 0}, {0, 0, 5}, 0, 65535, 0, -1, -1, 2, 3},
      {"3.5", false, 2, {0.5f, 0, 0}, {0, 0, 7}, 0, 65535, 0, -1, -1, 4, 4},
      {"overflow", false, 2, {40000, 0, 0}, {0, 0, 65535}, 9, 65535, 0, -1, -1, 9, 9},
      {"not a number", false, 2, {nan, 0, 0}, {0, 0, 100}, 9, 65535, 0, -1, -1, 9, 9},
      {"infinity x 0", false, 2, {inf, 0, 0}, {0, 0, 0}, 9, 65535, 0, -1, -1, 9, 9},
      {"negative", false, 2, {-1, 0, 0}, {0, 0, 100}, 9, 65535, 0, -1, -1, 9, 9},
      {"entry 70000", false, 0, {0, 0, 1}, {100, 0, 0}, 0, 65535, 0, 70000, -1, 65535, 4464},
      {"entry -1", false, 0, {0, 0, 1}, {100, 0, 0}, 5, 65535, 0, 0xFFFFFFFF, -1, 5, 65535},
      {"entry 2^24 + 1", false, 0, {0, 0, 1}, {100, 0, 0}, 0, 65535, 0, 16777217, -1, 65535, 1},
      {"cut", false, 0, {0, 0, 1}, {100, 0, 0}, 0, 65535, 0, -1, 0x12345, 0x2345, 0x2345},
      {"cut, then right 4", false, 0, {0, 0, 1}, {100, 0, 0}, 0, 65535, -4, -1, 0x12345, 0x1234, 0x1234},
      {"left 4", false, 1, {0, 1, 0}, {0, 0x1234, 0}, 0, 65535, 4, -1, -1, 0x2340, 0x2340},
      {"left 15 of 1", false, 1, {0, 1, 0}, {0, 1, 0}, 0, 65535, 15, -1, -1, 0x8000, 0x8000},
      {"left 15 of 3", false, 1, {0, 1, 0}, {0, 3, 0}, 0, 65535, 15, -1, -1, 0x8000, 0x8000},
      {"bit 31 right 1", false, 2, {1, 0, 0}, {0, 0, 100}, 0, 65535, -1, -1, 0x80012345, 0x91A2, 0x91A2},
      {"min = max, table", false, 2, {1, 0, 0}, {0, 0, 100}, 77, 77, 0, -1, 0xABCD0000 + 77, 77, 77},
      {"8-bit 200", true, 2, {1, 0, 0}, {0, 0, 200}, 0, 65535, 0, -1, -1, 200, 200},
      {"8-bit 255", true, 2, {1, 0, 0}, {0, 0, 255}, 0, 65535, 0, -1, -1, 255, 255},
      {"8-bit 256", true, 2, {1, 0, 0}, {0, 0, 256}, 0, 65535, 0, -1, -1, 255, 0},
      {"8-bit 300", true, 2, {1, 0, 0}, {0, 0, 300}, 0, 65535, 0, -1, -1, 255, 44},
      {"8-bit 1000", true, 2, {1, 0, 0}, {0, 0, 1000}, 0, 65535, 0, -1, -1, 255, 232},
      {"8-bit 32767", true, 2, {1, 0, 0}, {0, 0, 32767}, 0, 65535, 0, -1, -1, 255, 255},
      {"8-bit 32768", true, 2, {1, 0, 0}, {0, 0, 32768}, 0, 65535, 0, -1, -1, 0, 0},
      {"8-bit 33023", true, 2, {1, 0, 0}, {0, 0, 33023}, 0, 65535, 0, -1, -1, 0, 255},
      {"8-bit 40000", true, 2, {1, 0, 0}, {0, 0, 40000}, 0, 65535, 0, -1, -1, 0, 64},
      {"8-bit 65535", true, 2, {1, 0, 0}, {0, 0, 65535}, 0, 65535, 0, -1, -1, 0, 255},
      {"8-bit table 0x10100", true, 2, {1, 0, 0}, {0, 0, 100}, 0, 255, 0, -1, 0x00010100, 255, 0},
  };
  const int32_t n = 17;
  for (const Case& k : cases) {
    // A new processor for each case, so table entries written for one case can't reach the next.
    qm_color_processor p = make(16, k.eight ? 8 : 16, 1);
    ASSERT_NE(p, nullptr);
    const Tables tables = tables_of(p);
    float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Matrix rows start with red and channels with blue, hence the reversal: channel 0 uses row 2.
    const int row = 2 - k.channel;
    for (int i = 0; i < 3; ++i) m[3 * row + i] = k.row[i];
    put_matrix(p, m);
    int32_t mins[3] = {0, 0, 0}, maxs[3] = {65535, 65535, 65535}, shifts[3] = {0, 0, 0};
    if (k.eight) maxs[0] = maxs[1] = maxs[2] = 65535;
    mins[k.channel] = k.min, maxs[k.channel] = k.max, shifts[k.channel] = k.shift;
    int inputs[3] = {0, 0, 0}, outputs[3] = {0, 0, 0};
    if (k.input_entry >= 0) {
      // All 17 pixels are the same, so this one entry is the only one the channel looks up.
      tables.input[k.channel][k.bgr[k.channel]] = static_cast<uint32_t>(k.input_entry);
      inputs[k.channel] = 1;
    }
    if (k.output_entry >= 0) {
      const uint32_t entries = k.eight ? 256 : 65536;
      // Filling the whole table makes the result independent of the index, which both sides may
      // round differently. The case's maximum must still lie within the table, which is why the
      // 8-bit table case uses 255.
      for (uint32_t i = 0; i < entries; ++i) tables.output[k.channel][i] = static_cast<uint32_t>(k.output_entry);
      outputs[k.channel] = 1;
    }
    lib.enable_input(p, inputs[0], inputs[1], inputs[2]);
    lib.enable_output(p, outputs[0], outputs[1], outputs[2]);
    std::vector<uint16_t> in;
    for (int i = 0; i < n; ++i) in.insert(in.end(), {k.bgr[0], k.bgr[1], k.bgr[2]});
    for (bool alpha : {false, true}) {
      const size_t step = alpha ? 4 : 3;
      // Both widths are widened into one vector, so a single loop checks them. The outputs start
      // as 0x5A patterns, so an alpha of 0 must really have been written.
      std::vector<uint32_t> got(step * n);
      int32_t code;
      if (k.eight) {
        std::vector<uint8_t> out(step * n, 0x5A);
        code = (alpha ? lib.to_32 : lib.to_24)(p, in.data(), 1, mins[0], maxs[0], mins[1], maxs[1], mins[2], maxs[2],
                                               shifts[0], shifts[1], shifts[2], out.data(), 1, n);
        got.assign(out.begin(), out.end());
      } else {
        std::vector<uint16_t> out(step * n, 0x5A5A);
        code = (alpha ? lib.to_64 : lib.to_48)(p, in.data(), 1, mins[0], maxs[0], mins[1], maxs[1], mins[2], maxs[2],
                                               shifts[0], shifts[1], shifts[2], out.data(), 1, n);
        got.assign(out.begin(), out.end());
      }
      ASSERT_EQ(code, 0) << k.what;
      for (int i = 0; i < n; ++i) {
        // The index 16 is the seam: 17 pixels hold one whole block, and interleaved output spares
        // none of it at either width.
        EXPECT_EQ(got[step * i + k.channel], i < 16 ? k.companion : k.scalar) << k.what << ", pixel " << i;
        if (alpha) {
          EXPECT_EQ(got[step * i + 3], 0u) << k.what << ", alpha of pixel " << i;
        }
      }
    }
  }
}

// ---- Where both paths agree ----------------------------------------------------------------------------

// Integer matrices, input entries within 16 bits (and samples beyond a small table), 8-bit values within
// 0..255: the processors with flag 1 and flag 0 write the same bytes in every format.
TEST_F(Avx2, BothPathsAgreeWhereTheirRulesDo) {
  SKIP_WITHOUT_AVX2();
  qm_color_processor vector16 = make(10, 16, 1), scalar16 = make(10, 16, 0);
  qm_color_processor vector8 = make(10, 8, 1), scalar8 = make(10, 8, 0);
  ASSERT_TRUE(vector16 && scalar16 && vector8 && scalar8);
  std::mt19937 rng(8);
  for (qm_color_processor p : {vector16, scalar16, vector8, scalar8}) {
    const Tables t = tables_of(p);
    const bool eight = p == vector8 || p == scalar8;
    // Seeded anew for each processor, because the tables belong to the processors and the pair
    // being compared needs equal entries.
    std::mt19937 same(eight ? 2 : 1);  // the same entries for both paths of one width
    for (int c = 0; c < 3; ++c) {
      for (uint32_t i = 0; i < 1024; ++i) t.input[c][i] = same() % 1024;
      for (uint32_t i = 0; i < (eight ? 256u : 65536u); ++i) t.output[c][i] = same() % (eight ? 256 : 65536);
    }
  }
  const std::vector<uint16_t> in = random_samples(3 * 300, 3, 2047);  // half of them beyond the tables
  // With whole coefficients and samples up to 2047, each sum is a whole number of at most 3 x 2047
  // = 6141 in size, which a float holds exactly. Fusing and rounding then make no difference, and
  // negative sums become 0 on both paths.
  const float m[9] = {1, -1, 2, 0, 3, -2, 1, 1, 0};
  for (int in_fmt = 0; in_fmt < 3; ++in_fmt)
    for (int out_fmt = 0; out_fmt < 3; ++out_fmt)
      for (int alpha = 0; alpha < 2; ++alpha)
        for (int tables_on : {0, 9, 63}) {
          RefTransform t;
          memcpy(t.matrix, m, sizeof m);
          t.input_format = in_fmt, t.output_format = out_fmt, t.alpha = alpha;
          // The model's table pointers stay unset: two processors are compared with each other
          // here and the model isn't run.
          for (int c = 0; c < 3; ++c) t.input_lut[c] = (tables_on >> c) & 1, t.output_lut[c] = (tables_on >> (3 + c)) & 1;
          for (bool eight : {false, true}) {
            const int32_t n = 300;
            const size_t samples = (alpha ? 4 : 3) * static_cast<size_t>(n);
            for (int c = 0; c < 3; ++c) {
              // A limit of 255 keeps 8-bit values where narrowing and cutting agree, and also
              // within the 256-entry output table.
              t.max[c] = eight ? 255 : 65535;
              // In 16-bit output both paths keep the low 16 bits, so shifts are harmless to the
              // comparison. In 8-bit output a left shift could pass 255, where the paths part, so
              // there is none.
              t.shift[c] = eight ? 0 : (c == 0 ? 3 : c == 1 ? -5 : 0);
            }
            if (eight) {
              std::vector<uint8_t> a(samples), b(samples);
              ASSERT_EQ(run(vector8, t, in.data(), a.data(), n), 0);
              ASSERT_EQ(run(scalar8, t, in.data(), b.data(), n), 0);
              EXPECT_EQ(a, b) << in_fmt << out_fmt << alpha << " tables " << tables_on;
            } else {
              std::vector<uint16_t> a(samples), b(samples);
              ASSERT_EQ(run(vector16, t, in.data(), a.data(), n), 0);
              ASSERT_EQ(run(scalar16, t, in.data(), b.data(), n), 0);
              EXPECT_EQ(a, b) << in_fmt << out_fmt << alpha << " tables " << tables_on;
            }
          }
        }
}

// ---- The caller's rounding mode -----------------------------------------------------------------------

TEST_F(Avx2, TheCallersRoundingModeGovernsTheCompanionsPixelsAndStaysSet) {
  SKIP_WITHOUT_AVX2();
  qm_color_processor p = make(16, 16, 1), p8 = make(16, 8, 1);
  ASSERT_TRUE(p && p8);
  const int32_t n = 250;
  const std::vector<uint16_t> in = random_samples(3 * n, 21, 4095);
  RefTransform t;
  const float m[9] = {0.7f, 0.4f, 0.6f, 0.3f, 1.1f, -0.2f, 0.55f, 0.35f, 0.95f};
  memcpy(t.matrix, m, sizeof m);
  // Round to nearest is the mode of the other tests, so the three remaining modes are set here.
  for (int mode : {FE_TOWARDZERO, FE_DOWNWARD, FE_UPWARD}) {
    ASSERT_EQ(fesetround(mode), 0);
    for (int format : {0, 1, 2}) {
      t.input_format = t.output_format = format;
      // 250 pixels are 15 whole blocks. The companion's share is 240 interleaved, 224 in 16-bit
      // planar and 144 in 8-bit planar output, so a scalar tail remains in each format.
      const size_t lead16 = kov_test::companion_pixels(false, format, n), lead8 = kov_test::companion_pixels(true, format, n);
      // The companion's pixels by the caller's mode; the scalar kernels' as under round to nearest.
      EXPECT_TRUE(transform_matches<uint16_t>(p, t, in.data(), n, lead16, 3, part::companion))
          << "mode " << mode << " format " << format;
      EXPECT_TRUE(transform_matches<uint8_t>(p8, t, in.data(), n, lead8, 3, part::companion))
          << "mode " << mode << " format " << format;
      // The same transform is run again under the caller's mode, but the model now uses round to
      // nearest and the pixels after the seam are compared.
      EXPECT_TRUE(transform_matches<uint16_t>(p, t, in.data(), n, lead16, 3, part::scalar, FE_TONEAREST))
          << "mode " << mode << " format " << format;
      EXPECT_TRUE(transform_matches<uint8_t>(p8, t, in.data(), n, lead8, 3, part::scalar, FE_TONEAREST))
          << "mode " << mode << " format " << format;
    }
    // transform_matches sets the mode back before it calls the library, so a change found here
    // would come from the transforms.
    EXPECT_EQ(fegetround(), mode);
  }
  fesetround(FE_TONEAREST);
  // The modes do change the companion's pixels: toward zero and upward differ somewhere.
  std::vector<uint16_t> down(3 * n), up(3 * n);
  // Interleaved, so that 240 of the 250 pixels are the companion's and can show the difference
  // between the modes.
  t.input_format = t.output_format = 1;
  fesetround(FE_TOWARDZERO);
  ASSERT_EQ(run(p, t, in.data(), down.data(), n), 0);
  fesetround(FE_UPWARD);
  ASSERT_EQ(run(p, t, in.data(), up.data(), n), 0);
  // The rounding mode belongs to the thread and would otherwise stay in force for the tests that
  // follow.
  fesetround(FE_TONEAREST);
  EXPECT_NE(down, up);
}

// ---- Threads ---------------------------------------------------------------------------------------------

TEST_F(Avx2, SeveralThreadsTransformingOnOneProcessorGetTheModelsBytes) {
  SKIP_WITHOUT_AVX2();
  qm_color_processor p = make(16, 16, 1);
  ASSERT_NE(p, nullptr);
  const Tables tables = tables_of(p);
  // Input entries start at 70,000, beyond 16 bits, so the companion and the scalar kernels read
  // different values and the seam matters. Output entries carry bit 16 as well: entry 0 is
  // 0x1FF0F, stored as 0xFF0F without a shift, but as 0x3FE1 after green's right shift by 3, where
  // that bit counts.
  for (int c = 0; c < 3; ++c)
    for (uint32_t i = 0; i < 65536; ++i) tables.input[c][i] = i * (c + 2) + 70000, tables.output[c][i] = i ^ 0x1FF0F;
  // 3001 pixels are 187 blocks, 2992 pixels for the companion, with 9 left to the scalar kernels.
  const int threads = 4, n = 3001;
  RefTransform t;
  const float m[9] = {0.02f, 0.5f, 0.1f, 0.25f, 0.01f, 0.3f, 0.1f, 0.2f, 0.015f};
  memcpy(t.matrix, m, sizeof m);
  for (int c = 0; c < 3; ++c) {
    t.input_lut[c] = t.output_lut[c] = true;
    t.input_table[c] = tables.input[c], t.output_table[c] = tables.output[c];
  }
  // Must equal the green shift written out in the to_48 call below, since the model reads it from
  // here.
  t.shift[1] = -3;
  // The switches and the matrix are set once, before the threads start, and the workers only
  // transform. That is why they call to_48 directly and not run(), which would write to the shared
  // processor.
  lib.enable_input(p, 1, 1, 1);
  lib.enable_output(p, 1, 1, 1);
  put_matrix(p, t.matrix);
  std::vector<std::vector<uint16_t>> inputs, outputs(threads, std::vector<uint16_t>(3 * n));
  // Each thread has its own seed and its own output, so pixels that strayed from one thread's work
  // into another's would differ from the model.
  for (int k = 0; k < threads; ++k) inputs.push_back(random_samples(3 * n, 100 + k));
  std::vector<std::thread> workers;
  for (int k = 0; k < threads; ++k)
    workers.emplace_back([&, k] {
      for (int round = 0; round < 20; ++round)
        if (lib.to_48(p, inputs[k].data(), 1, 0, 65535, 0, 65535, 0, 65535, 0, -3, 0, outputs[k].data(), 1, n) != 0)
          return;
    });
  // The outputs are read and judged only after every worker has finished.
  for (std::thread& w : workers) w.join();
  for (int k = 0; k < threads; ++k) {
    std::vector<uint16_t> expected(3 * n);
    kov_test::library_transform(t, inputs[k].data(), expected.data(), n, kov_test::companion_pixels(false, 1, n));
    EXPECT_EQ(outputs[k], expected) << k;
  }
}

}  // namespace
