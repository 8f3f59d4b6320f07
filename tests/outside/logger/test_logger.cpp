// The logging stand-in: reference counts per text pair, messages kept as they are, file output.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kov/platform.h"
#include "kov_test/logger_readback.h"
#include "kov_test/symbols.h"

namespace {

void* load_logger() {
  void* lib = kp_lib_load("zuzuzuri_kov_logger.dll");
  if (!lib) {
    fprintf(stderr, "cannot load the logging stand-in\n");
    abort();
  }
  return lib;
}

// The three logging functions, and the read-back exports through the shared reader.
struct Logger : kov_test::LoggerReadBack {
  void* lib = load_logger();
  kov_get_log_fn get_log = kov_test::symbol<kov_get_log_fn>(lib, "kov_get_log");
  kov_log_fn log = kov_test::symbol<kov_log_fn>(lib, "kov_log");
  kov_free_log_fn free_log = kov_test::symbol<kov_free_log_fn>(lib, "kov_free_log");
  Logger() { bind(lib); }
  ~Logger() { kp_lib_unload(lib); }
};

TEST(LoggerStandIn, PairsAreCountedByTextAndFreedOnce) {
  Logger l;
  ASSERT_NE(l.lib, nullptr);
  std::string a = "MOD", b = "MOD";  // same texts at other addresses: the same log
  void* h1 = l.get_log(a.c_str(), "");
  void* h2 = l.get_log(b.c_str(), "");
  EXPECT_NE(h1, nullptr);
  EXPECT_EQ(h1, h2);
  EXPECT_NE(l.get_log("MOD", "G"), h1);
  EXPECT_EQ(l.refs("MOD", ""), 2);
  l.free_log("MOD", "");
  EXPECT_EQ(l.log(h1, 2, "f", 1, "fn", "still open"), 0);
  l.free_log("MOD", "");
  EXPECT_EQ(l.refs("MOD", ""), 0);
  EXPECT_NE(l.log(h1, 2, "f", 1, "fn", "closed"), 0);  // a stale handle is refused, not used
  l.free_log("UNKNOWN", "");                          // unknown pairs are ignored
  l.free_log("MOD", "");
  EXPECT_EQ(l.refs("MOD", "G"), 1);
  l.free_log("MOD", "G");
  EXPECT_NE(l.log(nullptr, 0, "f", 1, "fn", "x"), 0);
}

TEST(LoggerStandIn, RecordsMessagesUnchanged) {
  Logger l;
  l.record(1);
  l.clear();
  void* h = l.get_log("M", "G");
  ASSERT_EQ(l.log(h, 1, "src/file.cpp", 42, "func", "100%s done %n"), 0);
  l.free_log("M", "G");
  ASSERT_EQ(l.count(), 3);
  kov_logger_entry e;
  ASSERT_EQ(l.entry(1, &e), 1);
  EXPECT_EQ(e.kind, KOV_LOGGER_CALL_LOG);
  EXPECT_STREQ(e.module_id, "M");
  EXPECT_STREQ(e.group_id, "G");
  EXPECT_EQ(e.level, 1);
  EXPECT_STREQ(e.file, "src/file.cpp");
  EXPECT_EQ(e.line, 42);
  EXPECT_STREQ(e.function, "func");
  EXPECT_STREQ(e.text, "100%s done %n");
  ASSERT_EQ(l.entry(2, &e), 1);
  EXPECT_EQ(e.kind, KOV_LOGGER_CALL_FREE);
  EXPECT_EQ(l.entry(3, &e), 0);
  l.record(0);
  l.clear();
}

}  // namespace

namespace {

// Run with KOV_LOG_FILE set (see CMakeLists.txt); skipped otherwise.
TEST(LoggerStandIn, WritesEntriesToTheNamedFile) {
  const char* path = getenv("KOV_LOG_FILE");
  if (!path) GTEST_SKIP() << "KOV_LOG_FILE not set";
  unlink(path);  // the library opens the file at its first use, below
  Logger l;
  void* h = l.get_log("FILE_MOD", "");
  ASSERT_EQ(l.log(h, 0, "a.cpp", 7, "fn", "disk %d full"), 0);
  l.free_log("FILE_MOD", "");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("ERROR [FILE_MOD] a.cpp:7 fn: disk %d full\n"), std::string::npos) << text.str();
}

}  // namespace
