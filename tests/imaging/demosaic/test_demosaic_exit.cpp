// The process ends with the demosaic library initialised and its companion loaded, the library having
// been loaded before anything else touched the logging library: the exit-time teardown (which leaves
// logger and companion in place at exit) and the logging library's own must end the process without
// fault. Runs in a process of its own; the test fails when the process does not end cleanly.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demosaic_binding.h"

namespace {

TEST(DemosaicAtExit, ProcessEndsWithTheLibraryStillInitialised) {
  const std::string path = std::string(TEST_FOLDER) + "/libzuzuzuri_kov_demosaic.so";
  kov_test::DemosaicLibrary lib(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  ASSERT_TRUE(lib.ok()) << dlerror();
  ASSERT_EQ(lib.initialize(), 0);
  ASSERT_EQ(lib.initialize(), 0);
  std::vector<uint16_t> in(40 * 20, 7), out(3 * 40 * 20);
  EXPECT_EQ(lib.transform_test(40, 20, 0, 0, 0, 1, 0, 12, in.data(), out.data(), 1), 0);
  EXPECT_EQ(lib.transform(40, 20, 0, 0, 0, 0, 0, 12, in.data(), out.data()), 0);
}

}  // namespace
