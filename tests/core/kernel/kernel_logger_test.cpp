// The logger registry: loggers keyed by the addresses of their texts, and the three log functions.
#include <set>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "kov_test/threads.h"

namespace kernel_test {
namespace {

// The logger registry goes by address, while the read-back goes by text. Both loggers here
// therefore share one reference count in the log, though the kernel keeps them apart.
TEST_F(KernelTest, RegistryKeysOnTextAddressesNotContents) {
  initialise();
  static const char kModule[] = "ZUZUZURI_UNIFIED_SDK_MAIN", kGroup[] = "";
  // These strings own their buffers, and the buffer addresses are the key. They must stay alive
  // and unchanged until free_logger has been called with the same c_str() pointers.
  std::string module_copy = kModule, group_copy = kGroup;
  void* first = kernel.get_logger(kModule, kGroup);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(kernel.get_logger(kModule, kGroup), first) << "the same two addresses: the same logger";
  // The second request opens the log before it finds the existing logger, then closes its own
  // again: two opens and one close leave 1.
  EXPECT_EQ(log.refs(kModule, kGroup), 1) << "the second request's own logger was closed again";
  EXPECT_EQ(log.calls(KOV_LOGGER_CALL_FREE, kModule, kGroup), 1);

  void* second = kernel.get_logger(module_copy.c_str(), group_copy.c_str());
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first) << "equal texts at other addresses: another logger";

  // The answer comes back in a pointer-sized value, so it is compared as an integer: 1 for
  // removed, 0 for not found.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(kernel.free_logger(kModule, kGroup)), 1u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(kernel.free_logger(kModule, kGroup)), 0u) << "already removed";
  log.clear();
  kernel.log_error(second, "/src/main.cpp", 7, "open", "second still works");
  auto written = log.entries_of(kModule);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].text, "second still works");
  EXPECT_EQ(reinterpret_cast<uintptr_t>(kernel.free_logger(module_copy.c_str(), group_copy.c_str())), 1u);
  EXPECT_EQ(log.refs(kModule, kGroup), 0);
}

// The percent signs must arrive as they were sent: the text is data, not a format to expand. The
// call with a null logger writes nothing, so four calls leave three entries.
TEST_F(KernelTest, LogFunctionsWriteTheTextUnchangedAtTheirLevels) {
  initialise();
  static const char kModule[] = "KV_LIBUSB", kGroup[] = "usb";
  void* logger = kernel.get_logger(kModule, kGroup);
  ASSERT_NE(logger, nullptr);
  log.clear();
  kernel.log_trace(logger, "/src/a.cpp", 1, "fn_trace", "trace %s %d");
  kernel.log_information(logger, "/src/b.cpp", 2, "fn_info", "100%d sure");
  kernel.log_error(logger, "/src/c.cpp", 3, "fn_error", "");
  kernel.log_trace(nullptr, "/src/a.cpp", 4, "ignored", "nothing");
  auto written = log.entries();
  ASSERT_EQ(written.size(), 3u);
  // The rows follow the order of the calls above; trace is level 2, information 1 and error 0.
  const struct {
    int level;
    const char *file, *function, *text;
    int line;
  } want[] = {{2, "/src/a.cpp", "fn_trace", "trace %s %d", 1},
              {1, "/src/b.cpp", "fn_info", "100%d sure", 2},
              {0, "/src/c.cpp", "fn_error", "", 3}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(written[i].module_id, kModule);
    EXPECT_EQ(written[i].group_id, kGroup);
    EXPECT_EQ(written[i].level, want[i].level);
    EXPECT_EQ(written[i].file, want[i].file);
    EXPECT_EQ(written[i].line, want[i].line);
    EXPECT_EQ(written[i].function, want[i].function);
    EXPECT_EQ(written[i].text, want[i].text);
  }
  EXPECT_EQ(reinterpret_cast<uintptr_t>(kernel.free_logger(kModule, kGroup)), 1u);
}

TEST_F(KernelTest, NullTextsAndUnknownKeys) {
  initialise();
  void* logger = kernel.get_logger(nullptr, nullptr);
  ASSERT_NE(logger, nullptr) << "null texts are empty texts under the null addresses";
  // Nothing is checked about the entry itself; the call only has to return with null for file,
  // function and text.
  kernel.log_information(logger, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(kernel.free_logger(nullptr, nullptr)), 1u);
  // This address was never used for a request, so there is nothing to remove.
  static const char kNever[] = "NEVER";
  EXPECT_EQ(reinterpret_cast<uintptr_t>(kernel.free_logger(kNever, kNever)), 0u);
}

TEST_F(KernelTest, ConcurrentRequestsForOneKeyEndWithOneLogger) {
  initialise();
  static const char kModule[] = "SYNC_TABLE_PROTOCOL", kGroup[] = "";
  // Sized in advance, so each thread writes its own slot and the vector never reallocates under
  // the others.
  std::vector<void*> handles(8);
  kov_test::run_together(8, [&](int i) {
    handles[i] = kernel.get_logger(kModule, kGroup);
    // The handle is used at once, so a thread whose own logger was closed as a duplicate must have
    // been given the one that was kept.
    kernel.log_trace(handles[i], __FILE__, __LINE__, "worker", "hello");
    kernel.mem_free(kernel.mem_alloc(8));  // kernel entries from several threads at once
  });
  EXPECT_EQ(std::set<void*>(handles.begin(), handles.end()).size(), 1u);
  EXPECT_EQ(log.refs(kModule, kGroup), 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(kernel.free_logger(kModule, kGroup)), 1u);
}

}  // namespace
}  // namespace kernel_test
