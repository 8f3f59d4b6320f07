// The kernel's module interface, function table, log entries, module loading and discovery.
#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "kernel_fixture.h"
#include "kov_test/temp_folder.h"
#include "kov_test/threads.h"

namespace kernel_test {
namespace {

// One expected row of the kernel's function table. The three texts are compared character by
// character with what the kernel answers for the same index, so spacing inside a prototype counts.
struct TableRow {
  const char* name;
  const char* prototype;
  const char* description;
};

// Row order is part of the check: row i must match index i of the kernel's table, from load_module
// at 0 to get_shared_library_path at 13. The tests below use the count 14 as a literal, so a row
// added or removed here means changing those numbers too.
const TableRow kTable[] = {
    {"load_module", "void* load_module (const char* name);", "This function will load the specified module."},
    {"unload_module", "int unload_module (void* module);", "This function will unload the specified module."},
    {"get_module_function", "void* get_module_function (void* handle, const char* name);",
     "This function will get a pointer to the specified internal module function."},
    {"mem_alloc", "void* mem_alloc (unsigned int buffer_size);",
     "This function will dynamically allocate a memory buffer of the specified size."},
    {"aligned_mem_alloc", "void* aligned_mem_alloc (unsigned int buffer_size, unsigned int alignment);",
     "This function will dynamically allocate an aligned memory buffer of the specified size and alignment."},
    {"mem_free", "int mem_free (void* buffer);", "This function will deallocate the specified memory buffer."},
    {"aligned_mem_free", "int aligned_mem_free (void* buffer);",
     "This function will deallocate the specified aligned memory buffer."},
    {"get_logger", "void* get_logger (const char* module_id, const char* group_id);",
     "This function will return a logger handle identified using the supplied arguments."},
    {"free_logger", "void* free_logger (const char* module_id, const char* group_id);",
     "This function will release the logger resources for the logger identified by the supplied arguments."},
    {"log_trace",
     "void log_trace (void* logger, const char* file_name, int line, const char* function_name, const char* msg);",
     "This function will log the supplied string to the logger at the TRACE logging level."},
    {"log_information",
     "void log_information (void* logger, const char* file_name, int line, const char* function_name, const "
     "char* msg);",
     "This function will log the supplied string to the logger at the INFORMATION logging level."},
    {"log_error",
     "void log_error (void* logger, const char* file_name, int line, const char* function_name, const char* msg);",
     "This function will log the supplied string to the logger at the ERROR logging level."},
    {"get_module_list", "void get_module_list (const char* directory, void* f, void* context);",
     "This function will execute the supplied function for every module that is found."},
    {"get_shared_library_path",
     "bool get_shared_library_path (void* library_handle, char* shared_library_path, int path_length);",
     "This function will return the full path to where the specified shared library resides on the file "
     "system."},
};

// ---- Module interface ------------------------------------------------------------------------------

TEST_F(KernelTest, IdentityAnswersBeforeInitialiseAndNothingElseIsThere) {
  // Type, name and version need no set-up. The lists do: until initialize has run they count zero,
  // and a name asked for by index comes back as an empty text, not as null.
  EXPECT_STREQ(kernel.get_type(), "CORE");
  EXPECT_STREQ(kernel.get_name(), "ZUZUZURI_UNIFIED_SDK_KERNEL");
  EXPECT_STREQ(kernel.get_version(), "BUILD_VERSION");
  EXPECT_EQ(kernel.num_functions(), 0);
  EXPECT_EQ(kernel.num_attributes(), 0);
  EXPECT_STREQ(kernel.function_name(0), "");
  EXPECT_STREQ(kernel.attribute_name(0), "");
  EXPECT_EQ(kernel.get_function("load_module"), nullptr);
  EXPECT_EQ(kernel.attribute_value("dynamic memory allocated"), 0);
  void* entry = nullptr;
  // One entry is asked for and none exists, which gives the same answer 2 as asking for 15 when
  // there are 14.
  EXPECT_EQ(kernel.get_function_table(1, &entry), 2);
  EXPECT_EQ(kernel.set_function(), 0);
}

TEST_F(KernelTest, FunctionTableTextsAndEntriesAreExact) {
  initialise();
  ASSERT_EQ(kernel.num_functions(), 14);
  // Zeroed first, so that a slot the kernel failed to fill shows up as null in the loop.
  void* entries[14] = {};
  ASSERT_EQ(kernel.get_function_table(14, entries), 0);
  for (int i = 0; i < 14; ++i) {
    SCOPED_TRACE(kTable[i].name);
    EXPECT_STREQ(kernel.function_name(i), kTable[i].name);
    EXPECT_STREQ(kernel.function_prototype(i), kTable[i].prototype);
    EXPECT_STREQ(kernel.function_description(i), kTable[i].description);
    EXPECT_NE(entries[i], nullptr);
    // Both ways to reach a function, by name and by position in the table, must lead to the same
    // pointer.
    EXPECT_EQ(kernel.get_function(kTable[i].name), entries[i]);
  }
  // 14 is the first index past the end and -1 lies before the start; both must answer an empty
  // text.
  EXPECT_STREQ(kernel.function_name(14), "");
  EXPECT_STREQ(kernel.function_prototype(-1), "");
  EXPECT_STREQ(kernel.function_description(14), "");

  ASSERT_EQ(kernel.num_attributes(), 1);
  EXPECT_STREQ(kernel.attribute_name(0), "dynamic memory allocated");
  EXPECT_STREQ(kernel.attribute_type(0), "int");
  EXPECT_STREQ(kernel.attribute_desc(0), "The total dynamically allocated memory size in bytes.");
  EXPECT_STREQ(kernel.attribute_type(1), "");
}

TEST_F(KernelTest, FunctionTableOfFifteenWritesFourteenAndAnswersTwo) {
  initialise();
  // A recognisable value that is no real entry. Every slot starts with it, so slot 14 still
  // holding it shows that the copy stopped after the 14 functions there are.
  void* sentinel = reinterpret_cast<void*>(0x5151);
  void* entries[15];
  std::fill(std::begin(entries), std::end(entries), sentinel);
  log.clear();
  // Asking for too many is not refused outright: slots 0 to 13 are filled and the answer 2 reports
  // the shortfall. A caller that gets 2 may therefore find its array partly written.
  EXPECT_EQ(kernel.get_function_table(15, entries), 2);
  EXPECT_EQ(entries[13], kernel.get_function("get_shared_library_path"));
  EXPECT_EQ(entries[14], sentinel);
  EXPECT_EQ(entries[0], kernel.get_function("load_module"));
  auto written = log.entries_of(kKernelId);
  EXPECT_TRUE(std::none_of(written.begin(), written.end(), [](const LogEntry& e) {
    return e.text == "Successively returned the function table!";
  })) << "no entry for a refused table";
  // With no entries wanted the null table does not matter and the answer is 0; with three wanted
  // it gives 16.
  EXPECT_EQ(kernel.get_function_table(0, nullptr), 0);
  EXPECT_EQ(kernel.get_function_table(3, nullptr), 16) << "a null table is refused";
}

TEST_F(KernelTest, LookUpsAreExact) {
  initialise();
  // Each miss differs from load_module in one way: letter case, a trailing space, a lost last
  // letter, a leading space, or nothing at all. A look-up that folds case, trims or compares
  // prefixes would find one of them.
  for (const char* miss : {"Load_module", "load_module ", "load_modul", " load_module", ""}) {
    SCOPED_TRACE(miss);
    EXPECT_EQ(kernel.get_function(miss), nullptr);
  }
  EXPECT_EQ(kernel.get_function(nullptr), nullptr);
  EXPECT_EQ(kernel.attribute_value("Dynamic memory allocated"), 0);
  EXPECT_EQ(kernel.attribute_value("dynamic memory"), 0);
  EXPECT_EQ(kernel.attribute_value(nullptr), 0);
}

// Follows the count through its steps: two initialises bring it to 2, the first uninitialise to 1
// with the table still whole, the second to 0, where the descriptor goes. A further initialize
// must then start from nothing.
TEST_F(KernelTest, InitialiseCountsAndTheLastUninitialiseTearsDown) {
  initialise();
  EXPECT_EQ(kernel.initialize(), 0);
  EXPECT_EQ(kernel.uninitialize(), 0);
  EXPECT_EQ(kernel.num_functions(), 14) << "two initialises, one uninitialise";
  EXPECT_GT(kernel.total(), 0) << "the descriptor's lists live in kernel memory";
  EXPECT_EQ(kernel.uninitialize(), 0);
  // This has to be read before any other kernel call. The calls just below write entries and so
  // open the kernel's logger again, which is why the same question answers 1 three lines on.
  EXPECT_EQ(log.refs(kKernelId, ""), 0) << "the tear-down released the kernel's logger";
  EXPECT_EQ(kernel.num_functions(), 0);
  EXPECT_EQ(kernel.get_function("load_module"), nullptr);
  EXPECT_EQ(log.refs(kKernelId, ""), 1) << "a later kernel entry opened a new one";

  // A copy taken before the next initialize, so the counts of one below cover the first set-up and
  // its tear-down and not the second set-up.
  auto written = log.entries_of(kKernelId);
  auto count_of = [&](const char* text) {
    return std::count_if(written.begin(), written.end(), [&](const LogEntry& e) { return e.text == text; });
  };
  EXPECT_EQ(count_of("Successfully initialized the kernel module!"), 1);
  EXPECT_EQ(count_of("Uninitializing the kernel module!"), 1);

  EXPECT_EQ(kernel.initialize(), 0) << "a new first initialise builds the table again";
  EXPECT_EQ(kernel.num_functions(), 14);
  EXPECT_EQ(kernel.uninitialize(), 0);
}

TEST_F(KernelTest, ContainerMemoryIsCountedAndGivenBackAtTheLastUninitialise) {
  EXPECT_EQ(kernel.attribute_value("dynamic memory allocated"), 0);
  ASSERT_EQ(kernel.initialize(), 0);
  // Binding comes after initialize because the function table is empty before it.
  ASSERT_TRUE(kernel.bind_table());
  int32_t after_set_up = kernel.total();
  EXPECT_GT(after_set_up, 0);
  auto written = log.entries_of(kKernelId);
  EXPECT_TRUE(std::any_of(written.begin(), written.end(), [](const LogEntry& e) {
    return e.function == "mem_alloc_impl";
  })) << "the set-up allocated through mem_alloc";
  EXPECT_EQ(kernel.uninitialize(), 0);
  // The attribute is gone with the descriptor: a second initialise shows the total again.
  ASSERT_EQ(kernel.initialize(), 0);
  // A block left over from the first set-up would still be in the total, making this figure larger
  // than after_set_up by its counted size.
  EXPECT_EQ(kernel.total(), after_set_up) << "the first set-up's blocks were all given back";
  EXPECT_EQ(kernel.uninitialize(), 0);
}

TEST_F(KernelTest, ConcurrentFirstInitialisesSetUpOnce) {
  // Eight threads race for the first initialize. Each must get 0, yet the table may be built and
  // the success entry written once, so the losers share the winner's set-up.
  kov_test::run_together(8, [&](int) { EXPECT_EQ(kernel.initialize(), 0); });
  EXPECT_EQ(kernel.num_functions(), 14);
  auto written = log.entries_of(kKernelId);
  EXPECT_EQ(std::count_if(written.begin(), written.end(),
                          [](const LogEntry& e) { return e.text == "Successfully initialized the kernel module!"; }),
            1);
  // Every one of the eight calls was counted, so it takes eight uninitialises to bring the table
  // down.
  for (int i = 0; i < 8; ++i) kernel.uninitialize();
  EXPECT_EQ(kernel.num_functions(), 0);
}

TEST_F(KernelTest, UnloadingTheLibraryReleasesEveryLoggerLeftInTheRegistry) {
  initialise();
  static const char kModule[] = "LEFT_BEHIND", kGroup[] = "";
  // This logger is deliberately not freed, so its reference can reach zero only through the unload
  // below. The kernel's own logger is watched alongside it.
  ASSERT_NE(kernel.get_logger(kModule, kGroup), nullptr);
  EXPECT_EQ(log.refs(kModule, kGroup), 1);
  EXPECT_EQ(log.refs(kKernelId, ""), 1);
  unload_kernel();  // still initialised: the unload destroys the descriptor and the registry
  EXPECT_EQ(log.refs(kModule, kGroup), 0);
  EXPECT_EQ(log.refs(kKernelId, ""), 0);
}

// ---- Log entries -----------------------------------------------------------------------------------

struct Expected {
  // The exact text, or with a star at the end, the text up to the star. The star stands for the
  // running total, which depends on what is allocated at that moment.
  const char* text;
  const char* function;
  // In the cases below 0 marks the failure to open a folder and 2 marks the other entries.
  int level;
  const char* source;  // the kernel source file the entry carries
};

// One kernel call, or an allocation with its free, and everything it must write. The number of
// entries is compared too, so a new log line in the kernel breaks the case until it is listed
// here.
struct EntryCase {
  const char* name;
  std::function<void(KernelApi&)> action;
  std::vector<Expected> entries;  // in order, among the kernel's entries that the action wrote
};

TEST_F(KernelTest, EntriesCarryTheirTextsFunctionsLevelsAndSources) {
  initialise();
  // A lambda cannot capture a data member by name, so the symbol case captures this local copy.
  void* logger_library = logger_library_;
  // The handle differs from run to run, so its text is built here: lower-case hex without a 0x
  // prefix, as in 7f00 for the address 0x7f00.
  const std::string handle_hex = [&] {
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%" PRIxPTR, reinterpret_cast<uintptr_t>(logger_library));
    return std::string(buffer);
  }();
  // The symbol case keeps a bare pointer into this string, so it must not change once the cases
  // are built. The value is assigned in a separate statement because a static initialiser runs
  // once per process, and a repeated run of the test may have another handle.
  static std::string dynamic_text;
  dynamic_text = "Getting module function: kov_log for module " + handle_hex;
  const EntryCase cases[] = {
      {"attribute", [](KernelApi& k) { k.attribute_value("dynamic memory allocated"); },
       {{"Getting attribute value for dynamic memory allocated", "get_mod_attr_value", 2, "kernel.cpp"}}},
      {"function", [](KernelApi& k) { k.get_function("mem_free"); },
       {{"Getting module function: mem_free", "get_mod_func", 2, "kernel.cpp"}}},
      {"table",
       [](KernelApi& k) {
         void* t[2];
         k.get_function_table(2, t);
       },
       {{"Successively returned the function table!", "get_mod_func_list_from_top", 2, "kernel.cpp"}}},
      {"load", [](KernelApi& k) { EXPECT_EQ(k.load_module("no_such_library.dll"), nullptr); },
       {{"Loading module: no_such_library.dll", "load_module", 2, "kernel_mod.cpp"},
        {"called load_modulewin!", "load_module_win", 2, "kernel_win.cpp"}}},
      {"unload", [](KernelApi& k) { EXPECT_EQ(k.unload_module(nullptr), 1); },
       {{"Unloading module!", "unload_module", 2, "kernel_mod.cpp"},
        {"called unload_module_win!", "unload_module_win", 2, "kernel_win.cpp"}}},
      {"symbol",
       [logger_library](KernelApi& k) { EXPECT_NE(k.get_module_function(logger_library, "kov_log"), nullptr); },
       {{dynamic_text.c_str(), "get_module_function", 2, "kernel_mod.cpp"},
        {"called get_module_function_win!", "get_module_function_win", 2, "kernel_win.cpp"}}},
      {"path",
       [](KernelApi& k) {
         char buffer[8];
         k.get_shared_library_path(nullptr, buffer, sizeof buffer);
       },
       {{"called get_shared_library_path_win!", "get_shared_library_path_win", 2, "kernel_win.cpp"}}},
      {"list failure", [](KernelApi& k) { k.get_module_list("/no/such/folder", [](void*, const char*) {}, nullptr); },
       {{"Failed to open the current directory!", "get_module_list", 0, "kernel_file.cpp"}}},
      {"mem_alloc",
       [](KernelApi& k) {
         // A plain block counts its size plus 4: 100 gives 104, both in the allocation entry and
         // in the entry of the free.
         void* p = k.mem_alloc(100);
         k.mem_free(p);
       },
       {{"called mem_alloc_win!", "mem_alloc_win", 2, "kernel_win.cpp"},
        {"Allocated 104 bytes - total allocated bytes = *", "mem_alloc_impl", 2, "kernel_mem.cpp"},
        {"called mem_free_win!", "mem_free_win", 2, "kernel_win.cpp"},
        {"Deallocated 104 bytes - total allocated bytes = *", "mem_free_impl", 2, "kernel_mem.cpp"}}},
      {"aligned_mem_alloc",
       [](KernelApi& k) {
         // The two entries differ on purpose. Allocation logs the requested 100, while the free
         // logs the counted size, 100 + 16 + 8 = 124.
         void* p = k.aligned_mem_alloc(100, 16);
         k.aligned_mem_free(p);
       },
       {{"called mem_alloc_win!", "mem_alloc_win", 2, "kernel_win.cpp"},
        {"Allocated 100 bytes with a 16 byte alignment - total allocated bytes = *", "aligned_mem_alloc", 2,
         "kernel_mem.cpp"},
        {"called mem_free_win!", "mem_free_win", 2, "kernel_win.cpp"},
        {"Deallocated 124 bytes - total allocated bytes = *", "aligned_mem_free", 2, "kernel_mem.cpp"}}},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing before each action keeps entries of the previous case out of the count.
    log.clear();
    c.action(kernel);
    auto written = log.entries_of(kKernelId);
    // An assertion rather than an expectation, since the loop indexes both lists by the same i.
    ASSERT_EQ(written.size(), c.entries.size());
    for (size_t i = 0; i < written.size(); ++i) {
      const Expected& want = c.entries[i];
      std::string text = want.text;
      if (!text.empty() && text.back() == '*') {
        // Both sides are cut to the length before the star. If the written text is shorter, substr
        // returns what there is and the comparison simply fails.
        EXPECT_EQ(written[i].text.substr(0, text.size() - 1), text.substr(0, text.size() - 1));
      } else {
        EXPECT_EQ(written[i].text, text);
      }
      EXPECT_EQ(written[i].function, want.function) << written[i].text;
      EXPECT_EQ(written[i].level, want.level) << written[i].text;
      EXPECT_EQ(written[i].group_id, "");
      EXPECT_EQ(base_name(written[i].file), want.source);
      EXPECT_EQ(written[i].file.front(), '/') << "entries carry the source file's path";
    }
  }

  log.clear();
  EXPECT_EQ(kernel.uninitialize(), 0);
  auto written = log.entries_of(kKernelId);
  ASSERT_FALSE(written.empty());
  // The first entry must be this one, so the kernel announces the tear-down before it writes about
  // freeing its own blocks.
  EXPECT_EQ(written.front().text, "Uninitializing the kernel module!");
  EXPECT_EQ(written.front().function, "module_specific_uninit");
  EXPECT_EQ(base_name(written.front().file), "kernel.cpp");
}

TEST_F(KernelTest, InitialiseWritesItsEntryAfterRegistering) {
  ASSERT_EQ(kernel.initialize(), 0);
  auto written = log.entries_of(kKernelId);
  ASSERT_FALSE(written.empty());
  // Checked at the back of the list: building the table allocates and logs as well, and the
  // success text may come only once that is over.
  EXPECT_EQ(written.back().text, "Successfully initialized the kernel module!");
  EXPECT_EQ(written.back().function, "module_specific_init");
  EXPECT_EQ(written.back().level, 2);
  EXPECT_EQ(kernel.uninitialize(), 0);
}

// ---- Loading modules -------------------------------------------------------------------------------

TEST_F(KernelTest, LoadsLibrariesByFileNameAndFindsTheirFunctions) {
  initialise();
  // The name is given with a .dll ending although the library is opened with the dl functions
  // here. The result must be a genuine dl handle, since the next check passes it to dlsym and
  // expects the same address.
  void* handle = kernel.load_module("zuzuzuri_kov_logger.dll");
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(kernel.get_module_function(handle, "kov_get_log"), dlsym(handle, "kov_get_log"));
  // An unknown name, a null name and a null handle all answer null instead of failing harder.
  EXPECT_EQ(kernel.get_module_function(handle, "no_such_function"), nullptr);
  EXPECT_EQ(kernel.get_module_function(handle, nullptr), nullptr);
  EXPECT_EQ(kernel.get_module_function(nullptr, "kov_get_log"), nullptr);
  EXPECT_EQ(kernel.unload_module(handle), 0);
  EXPECT_EQ(kernel.load_module(nullptr), nullptr);
  EXPECT_EQ(kernel.load_module("no_such_library.dll"), nullptr);
  EXPECT_EQ(kernel.unload_module(nullptr), 1);
}

// ---- Module discovery ------------------------------------------------------------------------------

void collect(void* context, const char* name) { static_cast<std::multiset<std::string>*>(context)->insert(name); }

TEST_F(KernelTest, ModuleListPassesOnlyRegularFilesWhoseExtensionIsExactlySo) {
  initialise();
  kov_test::TempFolder dir("kernel_list");
  ASSERT_FALSE(dir.path().empty());
  // The names here and in the next list fit one rule: the extension is what follows the first dot,
  // or the whole name without a dot. So .so and so both qualify, while libd.x.so yields x.so and
  // libe.so.so yields so.so, and neither equals so.
  const char* matching[] = {"liba.so", "so", ".so"};
  const char* other_files[] = {"libb.SO", "libc.so.old", "libd.x.so", "plain", "libe.so.so", "libf.dll"};
  for (const char* f : matching) dir.file(f);
  for (const char* f : other_files) dir.file(f);
  // The folder and the fifo carry fitting names, so nothing but their file type can keep them out.
  dir.folder("libg.so");
  dir.link("liblink.so", "liba.so");            // a link to a regular file is that file
  dir.link("libdangling.so", "missing_target");  // a link to nothing is no file
  dir.fifo("libfifo.so");

  log.clear();
  // A multiset ignores the order in which the folder is read, yet still notices a file passed
  // twice.
  std::multiset<std::string> found;
  kernel.get_module_list(dir.path().c_str(), collect, &found);
  // The callback gets the bare file name without the folder.
  EXPECT_EQ(found, (std::multiset<std::string>{"liba.so", "so", ".so", "liblink.so"}));

  std::multiset<std::string> reported;
  for (const LogEntry& e : log.entries_of(kKernelId))
    if (e.function == "get_module_list") {
      // Reporting comes before the extension is judged: the log names ten files, the three
      // matching, the six others and the link, of which four reach the callback.
      ASSERT_EQ(e.text.rfind("Found file ", 0), 0u) << e.text;
      reported.insert(e.text.substr(strlen("Found file ")));
    }
  std::multiset<std::string> files{"liblink.so"};
  for (const char* f : matching) files.insert(f);
  for (const char* f : other_files) files.insert(f);
  EXPECT_EQ(reported, files) << "every regular file is reported, nothing else";
}

TEST_F(KernelTest, ModuleListOnAFolderThatCannotBeOpenedCallsNothing) {
  initialise();
  kov_test::TempFolder dir("kernel_list");
  ASSERT_FALSE(dir.path().empty());
  dir.file("not_a_folder.so");
  const std::string not_a_folder = dir.path() + "/not_a_folder.so";
  // A missing folder, an empty path, null and a regular file must all end alike, with one error
  // entry and no callback. The cast gives null the type of its neighbours, without which the list
  // has no common type.
  for (const char* folder : {"/no/such/folder", "", static_cast<const char*>(nullptr), not_a_folder.c_str()}) {
    SCOPED_TRACE(folder ? folder : "(null)");
    log.clear();
    std::multiset<std::string> found;
    kernel.get_module_list(folder, collect, &found);
    EXPECT_TRUE(found.empty());
    std::vector<LogEntry> written;
    for (LogEntry& e : log.entries_of(kKernelId))
      if (e.function == "get_module_list") written.push_back(e);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].text, "Failed to open the current directory!");
    EXPECT_EQ(written[0].level, 0);
  }
  // This folder does open and holds not_a_folder.so, whose name qualifies, so the kernel reaches
  // the point of calling back and has to notice the null.
  kernel.get_module_list(dir.path().c_str(), nullptr, nullptr);  // no callback: nothing to call
}

// ---- Library path ----------------------------------------------------------------------------------

std::string real(const std::string& path) {
  // Resolves links so that two spellings of one folder compare equal. A path that cannot be
  // resolved is returned unchanged. The buffer needs PATH_MAX bytes because realpath takes no
  // length.
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) ? buffer : path;
}

TEST_F(KernelTest, SharedLibraryPathIsTheFolderCutToTheBuffer) {
  initialise();
  char buffer[PATH_MAX];
  ASSERT_TRUE(kernel.get_shared_library_path(kernel_library_, buffer, sizeof buffer));
  const std::string folder = buffer;
  EXPECT_EQ(real(folder), real(KIT_OUTPUT_DIR));
  EXPECT_NE(folder.back(), '/');

  // With length 5 the folder is cut to four characters and the terminator takes cut[4]. The array
  // is larger and filled with x, so cut[5] shows whether the kernel wrote beyond the length it was
  // given.
  char cut[8];
  memset(cut, 'x', sizeof cut);
  ASSERT_TRUE(kernel.get_shared_library_path(kernel_library_, cut, 5));
  EXPECT_EQ(std::string(cut), folder.substr(0, 4));
  EXPECT_EQ(cut[5], 'x') << "nothing past the given length";

  ASSERT_TRUE(kernel.get_shared_library_path(nullptr, buffer, sizeof buffer)) << "null: the program file";
  // On Linux /proc/self/exe is a link to the running program, which gives the expected folder
  // without asking the kernel.
  EXPECT_EQ(real(buffer), real(std::filesystem::path(real("/proc/self/exe")).parent_path()));

  // A length with no room even for a terminator answers false, and the buffer keeps its first
  // byte.
  for (int length : {0, -1, -100}) {
    memset(cut, 'x', sizeof cut);
    EXPECT_FALSE(kernel.get_shared_library_path(kernel_library_, cut, length)) << length;
    EXPECT_EQ(cut[0], 'x');
  }
  EXPECT_FALSE(kernel.get_shared_library_path(kernel_library_, nullptr, 64));
}

}  // namespace
}  // namespace kernel_test

namespace kernel_test {
namespace {

// A process that exits with the kernel loaded, initialised and holding loggers: the logging library was
// loaded after the kernel and is finalised before it, so the kernel must leave it alone at exit.
void use_kernel_then_exit() {
  KernelApi kernel;
  // Each failing step has its own exit code, 2 to 4, so the test's message tells how far the child
  // got. _exit ends the process at once, without exit handlers or finalisers.
  if (!kernel.bind_exports(kp_lib_load(kov::kKernelLibraryName))) _exit(2);
  if (kernel.initialize() != 0 || !kernel.bind_table()) _exit(3);
  static const char kModule[] = "STILL_OPEN";
  static const char kGroup[] = "";
  kernel.log_error(kernel.get_logger(kModule, kGroup), __FILE__, __LINE__, "exit", "open at exit");
  if (!kernel.mem_alloc(64)) _exit(4);
  // exit, unlike _exit, runs the exit handlers and library finalisers, which is the stage under
  // test. It does not destroy locals, so the KernelApi above is still in use, with its logger and
  // 64-byte block unreleased.
  exit(0);
}

// A plain TEST, so no fixture loads the kernel or the logger first and upsets the load order. The
// threadsafe style starts the test program afresh for the child, which keeps libraries and threads
// of earlier tests out of it. A crash in a finaliser ends the child by a signal, which does not
// count as exit code 0.
TEST(KernelAtExit, ExitWithTheKernelInUseTouchesNoFinalisedLibrary) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(use_kernel_then_exit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kernel_test
