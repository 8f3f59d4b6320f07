// How the colour processing library binds and uses its AVX2 companion, per processor, with a stand-in
// companion (companion_stub.cpp) that marks the pixels it claims. One folder per variant, each test in a
// process of its own that links nothing of the kit and loads the libraries from its folder by path.
//   COMPANION_FULL              all four functions
//   COMPANION_NO_TRANSFORM_16   the 16-bit transform is missing
//   COMPANION_INIT_FAILS        its module initialise answers 1
//   COMPANION_MISSING           no companion in the folder
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "color_binding.h"
#include "companion_stub.h"
#include "reference.h"
#include "kov_test/test_folder.h"

namespace {

constexpr const char kCompanion[] = "zodirire_dud_erive_vuzuvuderi_ravezi_riz2";

#if defined(COMPANION_FULL)
constexpr bool kPresent = true, kUsable = true, kInitialised = true, kTerminated = true;
#elif defined(COMPANION_NO_TRANSFORM_16)
// Binding stops at the missing function: initialise is found but never called, terminate never looked up.
constexpr bool kPresent = true, kUsable = false, kInitialised = false, kTerminated = false;
#elif defined(COMPANION_INIT_FAILS)
constexpr bool kPresent = true, kUsable = false, kInitialised = true, kTerminated = true;
#else
constexpr bool kPresent = false, kUsable = false, kInitialised = false, kTerminated = false;
#endif

const kov_test::FolderLibraries g_folder(TEST_FOLDER);

// Kept for the whole process: the platform layer (for the processor feature mask) and the logging
// stand-in (so that the module's logger does not load and unload it at every initialise and terminate).
void* const g_platform = g_folder.open("kov_platform");
void* const g_logger = g_folder.open("zuzuzuri_kov_logger");
void* const g_color = g_folder.open("zuzuzuri_kov_color_processing");
kov_test::ColorLibrary lib(g_color);

[[maybe_unused]] void cpu_set_disabled(uint32_t mask) {
  reinterpret_cast<void (*)(uint32_t)>(dlsym(g_platform, "kp_cpu_set_disabled"))(mask);
}
[[maybe_unused]] uint32_t cpu_features() { return reinterpret_cast<uint32_t (*)()>(dlsym(g_platform, "kp_cpu_features"))(); }

// The stand-in's state while it is loaded (read without keeping it loaded).
std::optional<kov_test_color_companion_state> companion_state() {
  void* h = dlopen(g_folder.path(kCompanion).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return std::nullopt;
  kov_test_color_companion_state s{};
  reinterpret_cast<kov_test_color_companion_read_fn>(dlsym(h, "kov_test_color_companion_read"))(&s);
  dlclose(h);
  return s;
}
[[maybe_unused]] void companion_set_result(int32_t fixed) {
  void* h = dlopen(g_folder.path(kCompanion).c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  reinterpret_cast<kov_test_color_companion_set_result_fn>(dlsym(h, "kov_test_color_companion_set_result"))(fixed);
  dlclose(h);
}

class Companion : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_color && g_platform && g_logger && lib.ok());
    ASSERT_EQ(lib.initialize(), 0);
  }
  void TearDown() override { EXPECT_EQ(lib.terminate(), 0); }
};

// n interleaved or planar pixels with distinct samples, and the reference's options for them.
struct Image {
  std::vector<uint16_t> input;
  kov_test::RefTransform t;
  int32_t n;
};
Image image(int32_t n, int in_fmt, int out_fmt, bool alpha) {
  Image im;
  im.n = n;
  im.input.resize(3 * static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c)
      im.input[kov_test::sample_position(in_fmt, c, static_cast<size_t>(i), static_cast<size_t>(n), 3)] =
          static_cast<uint16_t>(100 * c + 3 * i);
  im.t.input_format = in_fmt, im.t.output_format = out_fmt, im.t.alpha = alpha;
  im.t.max[0] = im.t.max[1] = im.t.max[2] = 255;
  return im;
}

// Runs a transform and checks every pixel: below `claimed` the stand-in's mark, from there the reference.
template <class Sample>
void transform_and_check(qm_color_processor p, const Image& im, int32_t claimed) {
  const kov_test::RefTransform& t = im.t;
  const size_t n = static_cast<size_t>(im.n), step = t.alpha ? 4 : 3;
  std::vector<Sample> out(step * n, 0), expected(step * n, 0);
  kov_test::ref_transform(t, im.input.data(), expected.data(), n);
  const Sample mark = sizeof(Sample) == 2 ? kov_test_companion_mark_16 : kov_test_companion_mark_8;
  for (size_t k = 0; k < expected.size(); ++k) {
    const size_t pixel = t.output_format == 0 ? k % n : k / step;
    if (pixel < static_cast<size_t>(claimed)) expected[k] = mark;
  }
  int32_t result;
  if constexpr (sizeof(Sample) == 2) {
    result = (t.alpha ? lib.to_64 : lib.to_48)(p, im.input.data(), t.input_format, 0, 255, 0, 255, 0, 255, 0, 0,
                                               0, out.data(), t.output_format, im.n);
  } else {
    result = (t.alpha ? lib.to_32 : lib.to_24)(p, im.input.data(), t.input_format, 0, 255, 0, 255, 0, 255, 0, 0,
                                               0, out.data(), t.output_format, im.n);
  }
  ASSERT_EQ(result, 0);
  EXPECT_EQ(out, expected);
}

TEST_F(Companion, EachProcessorBindsTheCompanionWhateverItsFlag) {
  EXPECT_FALSE(g_folder.is_loaded(kCompanion));
  qm_color_processor scalar = lib.create_test(8, 8, 0);
  qm_color_processor vector = lib.create_test(8, 8, 1);
  ASSERT_TRUE(scalar && vector);
  EXPECT_EQ(g_folder.is_loaded(kCompanion), kPresent);
  if (kPresent) {
    EXPECT_EQ(companion_state()->initialize_calls, kInitialised ? 2 : 0);
    EXPECT_EQ(companion_state()->terminate_calls, 0);
  }
  EXPECT_EQ(lib.destroy(scalar), 0);
  if (kPresent) {
    EXPECT_EQ(companion_state()->terminate_calls, kTerminated ? 1 : 0);
  }
  // The library stays loaded while a processor holds it, and is unloaded with the last one.
  EXPECT_EQ(g_folder.is_loaded(kCompanion), kPresent);
  EXPECT_EQ(lib.destroy(vector), 0);
  EXPECT_FALSE(g_folder.is_loaded(kCompanion));
}

TEST_F(Companion, TheCompanionDoesTheLeadingPixelsAndTheScalarKernelsTheRest) {
  qm_color_processor p = lib.create_test(8, 8, 1);
  qm_color_processor scalar = lib.create_test(8, 8, 0);
  ASSERT_TRUE(p && scalar);
  // 40 interleaved pixels: the companion does 0..31, the scalar kernel 32..39.
  transform_and_check<uint16_t>(p, image(40, 1, 2, false), kUsable ? 32 : 0);
  // 16-bit planar output keeps the last block for the scalar kernel; 8-bit planar the last six.
  transform_and_check<uint16_t>(p, image(40, 0, 0, true), kUsable ? 16 : 0);
  transform_and_check<uint8_t>(p, image(130, 2, 0, false), kUsable ? 32 : 0);
  transform_and_check<uint8_t>(p, image(111, 2, 0, true), 0);
  transform_and_check<uint8_t>(p, image(47, 0, 1, true), kUsable ? 32 : 0);
  // The processor created with the flag 0 never calls the companion.
  std::optional<kov_test_color_companion_state> before = companion_state();
  transform_and_check<uint16_t>(scalar, image(64, 1, 1, false), 0);
  transform_and_check<uint8_t>(scalar, image(64, 1, 1, false), 0);
  if (kPresent) {
    std::optional<kov_test_color_companion_state> after = companion_state();
    EXPECT_EQ(after->transform_16_calls, before->transform_16_calls);
    EXPECT_EQ(after->transform_8_calls, before->transform_8_calls);
    EXPECT_EQ(after->transform_16_calls, kUsable ? 2 : 0);
    EXPECT_EQ(after->transform_8_calls, kUsable ? 3 : 0);
  }
  EXPECT_EQ(lib.destroy(p), 0);
  EXPECT_EQ(lib.destroy(scalar), 0);
}

#if defined(COMPANION_FULL)

constexpr uint32_t kCpuAvx2 = 1u << 3, kCpuFma = 1u << 4;  // KP_CPU_AVX2, KP_CPU_FMA

TEST_F(Companion, TheCompanionReceivesTheCompletedRecord) {
  qm_color_processor p = lib.create_test(6, 10, 1);
  ASSERT_NE(p, nullptr);
  const float m[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  ASSERT_EQ(lib.append_matrix(p, m), 0);
  ASSERT_EQ(lib.enable_input(p, 1, 0, 1), 0);
  ASSERT_EQ(lib.enable_output(p, 0, 1, 0), 0);
  std::vector<uint16_t> in(3 * 20, 1), out(4 * 20);
  ASSERT_EQ(lib.to_64(p, in.data(), 2, 1, 2, 3, 1000, 65536 + 5, 70000, -3, 4, 0, out.data(), 1, 20), 0);
  const kov_test_color_companion_state s = *companion_state();
  const kov::color::color_transform_params& r = s.last;
  EXPECT_EQ(r.input_buffer, in.data());
  EXPECT_EQ(r.input_format, 2);
  EXPECT_EQ(r.blue_input_lut, lib.blue_input(p));
  EXPECT_EQ(r.green_input_lut, lib.green_input(p));
  EXPECT_EQ(r.red_input_lut, lib.red_input(p));
  EXPECT_TRUE(r.blue_input_lut_enabled && !r.green_input_lut_enabled && r.red_input_lut_enabled);
  EXPECT_EQ(r.processor, p);
  EXPECT_EQ(memcmp(s.matrix, m, sizeof m), 0);
  EXPECT_EQ(r.blue_min, 1);
  EXPECT_EQ(r.blue_max, 2);
  EXPECT_EQ(r.green_min, 3);
  EXPECT_EQ(r.green_max, 1000);
  EXPECT_EQ(r.red_min, 5);
  EXPECT_EQ(r.red_max, 70000 - 65536);
  EXPECT_EQ(r.blue_output_lut, lib.blue_output(p));
  EXPECT_EQ(r.green_output_lut, lib.green_output(p));
  EXPECT_EQ(r.red_output_lut, lib.red_output(p));
  EXPECT_TRUE(!r.blue_output_lut_enabled && r.green_output_lut_enabled && !r.red_output_lut_enabled);
  EXPECT_EQ(r.blue_shift, -3);
  EXPECT_EQ(r.green_shift, 4);
  EXPECT_EQ(r.red_shift, 0);
  EXPECT_EQ(r.output_buffer, out.data());
  EXPECT_EQ(r.output_format, 1);
  EXPECT_TRUE(r.alpha);
  EXPECT_EQ(r.pixel_count, 20);
  EXPECT_EQ(r.input_lut_last_index, 63u);
  EXPECT_EQ(lib.destroy(p), 0);
}

TEST_F(Companion, ACountOutsideTheImageIsNotFollowed) {
  qm_color_processor p = lib.create_test(8, 8, 1);
  ASSERT_NE(p, nullptr);
  const Image im = image(40, 1, 1, false);
  companion_set_result(40);  // the companion did everything: the scalar pass writes nothing more
  transform_and_check<uint16_t>(p, im, 40);
  companion_set_result(-16);  // a negative count: the scalar pass does every pixel
  transform_and_check<uint16_t>(p, im, 0);
  companion_set_result(56);  // beyond the image: likewise
  transform_and_check<uint8_t>(p, im, 0);
  companion_set_result(INT32_MIN);
  EXPECT_EQ(lib.destroy(p), 0);
}

TEST_F(Companion, PlainCreationUsesTheCompanionOnlyWithAvx2AndFma) {
  const bool has_both = (cpu_features() & (kCpuAvx2 | kCpuFma)) == (kCpuAvx2 | kCpuFma);
  qm_color_processor p = lib.create(8, 8);
  ASSERT_NE(p, nullptr);
  transform_and_check<uint16_t>(p, image(32, 1, 1, false), has_both ? 32 : 0);
  EXPECT_EQ(lib.destroy(p), 0);
  for (uint32_t disabled : {kCpuFma, kCpuAvx2}) {
    cpu_set_disabled(disabled);
    p = lib.create(8, 8);
    ASSERT_NE(p, nullptr);
    transform_and_check<uint16_t>(p, image(32, 1, 1, false), 0);
    EXPECT_EQ(lib.destroy(p), 0);
  }
  cpu_set_disabled(0);
}

#endif

}  // namespace
