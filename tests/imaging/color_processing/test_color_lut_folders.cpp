// The colour processing library with a look-up-table library that is missing, lacks one of its six
// functions, or cannot create tables. One folder per case, each test in a process of its own that links
// nothing of the kit and loads the libraries from its folder by path.
//   COLOR_LUT_MISSING        no look-up-table library in the folder
//   COLOR_LUT_OMIT=<1..6>    the library lacks one function (1 initialise, 2 create, 3 transform,
//                            4 get data, 5 destroy, 6 terminate)
//   COLOR_LUT_CREATE_FAILS   every create after the first four fails
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "color_binding.h"
#include "logger_reader.h"
#include "kov_test/test_folder.h"

namespace {

constexpr const char kModule[] = "ZUZUZURI_KOV_COLOR_PROCESSING";

const kov_test::FolderLibraries g_folder(TEST_FOLDER);

void* const g_logger = g_folder.open("zuzuzuri_kov_logger");
void* const g_color = g_folder.open("zuzuzuri_kov_color_processing");
kov_test::LoggerReader logs(g_logger);
kov_test::ColorLibrary lib(g_color);

#if defined(COLOR_LUT_MISSING) || defined(COLOR_LUT_OMIT)

// Every function but the module functions answers as when the module is not initialised.
void expect_uninitialised() {
  alignas(16) unsigned char fake[256] = {};  // a handle that must never be touched
  EXPECT_EQ(lib.create(8, 8), nullptr);
  EXPECT_EQ(lib.create_test(8, 8, 0), nullptr);
  EXPECT_EQ(lib.destroy(fake), 1);
  EXPECT_EQ(lib.destroy(nullptr), 1);
  for (auto getter : lib.getters()) EXPECT_EQ(getter(fake), nullptr);
  EXPECT_EQ(lib.enable_input(fake, 1, 1, 1), 1);
  EXPECT_EQ(lib.enable_output(nullptr, 1, 1, 1), 1);
  const float m[9] = {};
  EXPECT_EQ(lib.append_matrix(fake, m), 1);
  EXPECT_EQ(lib.clear_matrix(fake), 1);
  uint16_t in[3] = {}, out16[4] = {};
  uint8_t out8[4] = {};
  EXPECT_EQ(lib.to_48(fake, in, 1, 0, 1, 0, 1, 0, 1, 0, 0, 0, out16, 1, 1), 1);
  EXPECT_EQ(lib.to_64(nullptr, nullptr, 9, 0, 1, 0, 1, 0, 1, 0, 0, 0, nullptr, 1, 1), 1);
  EXPECT_EQ(lib.to_24(fake, in, 1, 0, 1, 0, 1, 0, 1, 0, 0, 0, out8, 1, 1), 1);
  EXPECT_EQ(lib.to_32(fake, in, 1, 0, 1, 0, 1, 0, 1, 0, 0, 0, out8, 1, 1), 1);
  for (unsigned char b : fake) ASSERT_EQ(b, 0);
}

TEST(ColorWithoutLookUpTables, InitialiseAnswersOneAndNothingElseWorks) {
  ASSERT_TRUE(g_color && lib.ok() && logs.ok());
  logs.start();
  expect_uninitialised();
  EXPECT_EQ(lib.initialize(), 1);
  EXPECT_EQ(lib.initialize(), 1);
  expect_uninitialised();
  // The failed initialises still hold their references (the module's logger is open) until terminated.
  EXPECT_EQ(logs.refs(kModule), 1);
  EXPECT_EQ(lib.terminate(), 0);
  EXPECT_EQ(logs.refs(kModule), 1);
  EXPECT_EQ(lib.terminate(), 0);
  EXPECT_EQ(logs.refs(kModule), 0);
  EXPECT_EQ(lib.terminate(), 0);
  EXPECT_TRUE(logs.entries_of(kModule, KOV_LOGGER_CALL_LOG).empty()) << "nothing is logged";
#ifdef COLOR_LUT_OMIT
  // The incomplete library was never initialised or terminated through the colour library.
  void* lut_handle = g_folder.open("zuzuzuri_kov_LUT");
  ASSERT_NE(lut_handle, nullptr);
  kov_test::LutCounters lut(lut_handle);
  ASSERT_TRUE(lut.ok());
  EXPECT_EQ(lut.counters().initialize_calls, 0);
  EXPECT_EQ(lut.counters().terminate_calls, 0);
  EXPECT_EQ(lut.counters().create_calls, 0);
  dlclose(lut_handle);
#endif
}

#elif defined(COLOR_LUT_CREATE_FAILS)

TEST(ColorWithFailingTables, CreationUndoesWhatItMadeAndAnswersNull) {
  ASSERT_TRUE(g_color && lib.ok() && logs.ok());
  void* lut_handle = g_folder.open("zuzuzuri_kov_LUT");
  kov_test::LutCounters lut(lut_handle);
  ASSERT_TRUE(lut.ok());
  ASSERT_EQ(lib.initialize(), 0);
  logs.start();
  // Tables 1 to 3 (the input tables) and 4 (blue output) are made; green output fails. What was made is
  // destroyed: blue output, then red, green and blue input.
  EXPECT_EQ(lib.create_test(8, 8, 0), nullptr);
  EXPECT_EQ(lut.destroyed_serials(), (std::vector<int64_t>{4, 3, 2, 1}));
  kov_lut_test_counters c = lut.counters();
  EXPECT_EQ(c.create_calls, 5);
  EXPECT_EQ(c.create_failures, 1);
  EXPECT_EQ(c.live_tables, 0);
  std::vector<kov_test::LogEntry> e = logs.entries_of(kModule, KOV_LOGGER_CALL_LOG);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].text, "Memory allocation failure when trying to create a color correction instance!");
  EXPECT_EQ(e[0].function, "`anonymous-namespace'::create_color_processor_impl");
  EXPECT_EQ(e[0].level, 0);
  // Now the first table fails: nothing to undo.
  lut.reset();
  EXPECT_EQ(lib.create(4, 4), nullptr);
  EXPECT_EQ(lut.counters().create_calls, 1);
  EXPECT_EQ(lut.counters().destroy_calls, 0);
  EXPECT_EQ(lib.terminate(), 0);
  dlclose(lut_handle);
}

#endif

}  // namespace
