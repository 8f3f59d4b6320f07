// The shared module-interface table: reference-counted set-up and tear-down, accessors and look-ups.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kov/module_interface.h"
#include "kov_test/threads.h"

namespace {

// A counting container memory, so the tests see every block the descriptor takes and gives back.
std::atomic<int> g_live_blocks{0};
// Any other value is a countdown that a test sets before the allocations it wants to fail.
std::atomic<int> g_fail_after{-1};  // allocations left before they fail; -1: never

// With 2 in g_fail_after, the first two calls store 1 and then 0, and the third finds 0 and
// returns null. The 0 is not changed by a refusal, so later calls fail too until a new value is
// stored. A refused call leaves g_live_blocks alone.
void* counting_allocate(unsigned int size) {
  int left = g_fail_after.load();
  if (left == 0) return nullptr;
  if (left > 0) g_fail_after.store(left - 1);
  ++g_live_blocks;
  // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up to
  // 16 and one more 16 is added: 20 becomes 32 + 16 = 48, and 0 becomes 16.
  return aligned_alloc(16, (size + 15) / 16 * 16 + 16);
}
// Counts down without looking at the pointer, so each call must match one successful
// counting_allocate for the balance to end at zero.
int counting_release(void* block) {
  --g_live_blocks;
  free(block);
  return 0;
}
constexpr kov::ContainerMemory kCounting{counting_allocate, counting_release};

// The different return values keep the three bodies distinct, so a linker that folds identical
// code cannot give two of them one address. The tests tell them apart by address.
int f0() { return 0; }
int f1() { return 1; }
int f2() { return 2; }
// Not 0, because a look-up that misses answers 0.
int32_t value_seven() { return 7; }

// The hooks receive no context pointer, so they report through this global. last_traced is a plain
// string: names may only be looked up from one thread at a time.
struct Calls {
  std::atomic<int> set_up{0}, tear_down{0}, attribute_traces{0}, function_traces{0}, table_traces{0};
  std::atomic<int> set_up_result{0};
  std::atomic<bool> slow{false};
  std::string last_traced;
} g_calls;

// The call is counted before anything can fail, so refused set-ups show in the counter too. A
// forced result returns before create_descriptor, which leaves the table without a descriptor.
int set_up(kov::ModuleTable& table) {
  ++g_calls.set_up;
  if (g_calls.set_up_result.load() != 0) return g_calls.set_up_result.load();
  kov::ModuleDescriptor& d = table.create_descriptor(kCounting);
  d.add_function("first", "int first (void);", "The first.", &f0);
  // The pause falls after one of three functions, so for 20 ms a half-filled descriptor exists; a
  // reader able to reach it would count 1.
  if (g_calls.slow.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  d.add_function("second", "int second (void);", "The second.", &f1);
  d.add_function("third", "int third (void);", "The third.", &f2);
  d.add_attribute("seven", "int", "Seven.", &value_seven);
  return 0;
}
// Destroying the descriptor here is what brings g_live_blocks back to 0 at the last uninitialise,
// before the fixture's own clean-up.
void tear_down(kov::ModuleTable& table) {
  ++g_calls.tear_down;
  table.destroy_descriptor();
}
// A std::string must not be assigned a null pointer, hence the replacement text.
void trace_attribute(const char* name) {
  ++g_calls.attribute_traces;
  g_calls.last_traced = name ? name : "(null)";
}
void trace_function(const char* name) {
  ++g_calls.function_traces;
  g_calls.last_traced = name ? name : "(null)";
}
void trace_table() { ++g_calls.table_traces; }

constexpr kov::ModuleTable::Hooks kHooks{.set_up = set_up,
                                         .tear_down = tear_down,
                                         .trace_attribute_value = trace_attribute,
                                         .trace_function = trace_function,
                                         .trace_function_table = trace_table};

// The counters are globals and outlive a test, so SetUp resets them, while googletest builds a new
// fixture object, and with it a new table, for each test.
class ModuleTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.set_up = g_calls.tear_down = g_calls.attribute_traces = g_calls.function_traces =
        g_calls.table_traces = 0;
    g_calls.set_up_result = 0;
    g_calls.slow = false;
    g_fail_after = -1;
    g_live_blocks = 0;
  }
  // Takes back the initialises a test left open, so a test may end with a count of 1 or 8. The
  // loop stops at 0 because one more uninitialise would make the count negative.
  void TearDown() override {
    while (table.init_count() > 0) table.uninitialize();
    // Must come before the balance check, which expects no block to be held any more.
    table.release_at_unload();
    EXPECT_EQ(g_live_blocks.load(), 0) << "the descriptor's memory went back";
  }
  kov::ModuleTable table{"TEST", "TEST_MODULE", "BUILD_VERSION", kHooks};
};

// Looking up "first" runs the function trace hook even without a descriptor, so a test that counts
// traces must allow for a call to this helper.
void expect_no_descriptor(const kov::ModuleTable& table) {
  EXPECT_EQ(table.descriptor(), nullptr);
  EXPECT_EQ(table.function_count(), 0);
  EXPECT_EQ(table.attribute_count(), 0);
  EXPECT_STREQ(table.function_name(0), "");
  EXPECT_STREQ(table.function_prototype(0), "");
  EXPECT_STREQ(table.function_description(0), "");
  EXPECT_STREQ(table.attribute_name(0), "");
  EXPECT_STREQ(table.attribute_type(0), "");
  EXPECT_STREQ(table.attribute_description(0), "");
  EXPECT_EQ(table.function("first"), nullptr);
  EXPECT_EQ(table.attribute_value("seven"), 0);
  void* entry = nullptr;
  // Asking for no entries succeeds on an empty table; asking for one is more than it has and
  // answers 2.
  EXPECT_EQ(table.function_table(0, &entry), 0);
  EXPECT_EQ(table.function_table(1, &entry), 2);
}

TEST_F(ModuleTableTest, TextsAnswerBeforeInitialiseAndAccessorsHaveNoDescriptor) {
  EXPECT_STREQ(table.type(), "TEST");
  EXPECT_STREQ(table.name(), "TEST_MODULE");
  EXPECT_STREQ(table.version(), "BUILD_VERSION");
  expect_no_descriptor(table);
}

// The count goes 0, 1, 2, 1, 0, 1. Set-up runs on the steps from 0 to 1 and tear-down on the step
// from 1 to 0; the others only count.
TEST_F(ModuleTableTest, FirstInitialiseBuildsAndLastUninitialiseDestroys) {
  EXPECT_EQ(table.initialize(), 0);
  EXPECT_EQ(table.initialize(), 0);
  EXPECT_EQ(g_calls.set_up, 1);
  EXPECT_EQ(table.init_count(), 2);
  EXPECT_GT(g_live_blocks.load(), 0) << "lists live in the module's container memory";

  EXPECT_EQ(table.uninitialize(), 0);
  EXPECT_EQ(g_calls.tear_down, 0);
  EXPECT_EQ(table.function_count(), 3) << "one uninitialise of two leaves the descriptor";

  EXPECT_EQ(table.uninitialize(), 0);
  EXPECT_EQ(g_calls.tear_down, 1);
  EXPECT_EQ(g_live_blocks.load(), 0);
  expect_no_descriptor(table);

  EXPECT_EQ(table.initialize(), 0) << "a new first initialise sets up again";
  EXPECT_EQ(g_calls.set_up, 2);
  EXPECT_EQ(table.function_count(), 3);
}

// The count goes 0, -1, 0, 1. Only the step that reaches 1 sets up, so an extra uninitialise costs
// the next caller its descriptor, although that caller is answered 0.
TEST_F(ModuleTableTest, UninitialiseAtZeroGoesBelowZeroAndTheNextInitialiseOnlyCounts) {
  EXPECT_EQ(table.uninitialize(), 0);
  EXPECT_EQ(table.init_count(), -1);
  EXPECT_EQ(g_calls.tear_down, 0);
  EXPECT_EQ(table.initialize(), 0);
  EXPECT_EQ(g_calls.set_up, 0);
  expect_no_descriptor(table);
  EXPECT_EQ(table.initialize(), 0);
  EXPECT_EQ(g_calls.set_up, 1);
  EXPECT_EQ(table.function_count(), 3);
}

// The hook's 3 is passed on, yet the count stays at 1, so the second call moves it to 2 without
// trying again. Two uninitialises are then needed to reach 0, where the hook calls
// destroy_descriptor on a table that has none.
TEST_F(ModuleTableTest, FailedSetUpCountsAndInstallsNothing) {
  g_calls.set_up_result = 3;
  EXPECT_EQ(table.initialize(), 3);
  EXPECT_EQ(table.init_count(), 1);
  expect_no_descriptor(table);
  EXPECT_EQ(table.initialize(), 0) << "a later call only counts";
  EXPECT_EQ(g_calls.set_up, 1);
  table.uninitialize();
  table.uninitialize();
  EXPECT_EQ(g_calls.tear_down, 1) << "the tear-down still runs at the last uninitialise";
}

// The limits 0, 1 and 2 make the first, second and third allocation fail. With 2, two blocks are
// already taken and must be given back. The hook does not handle a failed allocation itself; the
// table has to turn it into the code.
TEST_F(ModuleTableTest, AllocationFailureInSetUpAnswersEightAndLeaksNothing) {
  for (int fail_after : {0, 1, 2}) {
    SCOPED_TRACE(fail_after);
    g_fail_after = fail_after;
    EXPECT_EQ(table.initialize(), kov::module_code::initialization_failure);
    expect_no_descriptor(table);
    EXPECT_EQ(g_live_blocks.load(), 0);
    // The failed initialise was counted. Without this step the next round would find a count of 1,
    // skip the set-up and answer 0.
    table.uninitialize();
  }
}

TEST_F(ModuleTableTest, RecordsKeepTheirOrderAndLookUpsAreExact) {
  ASSERT_EQ(table.initialize(), 0);
  const char* names[] = {"first", "second", "third"};
  void* functions[] = {reinterpret_cast<void*>(&f0), reinterpret_cast<void*>(&f1),
                       reinterpret_cast<void*>(&f2)};
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(table.function_name(i), names[i]);
    EXPECT_EQ(table.function(names[i]), functions[i]);
  }
  EXPECT_STREQ(table.function_prototype(1), "int second (void);");
  EXPECT_STREQ(table.function_description(2), "The third.");
  EXPECT_STREQ(table.function_name(3), "") << "index equal to the count";
  EXPECT_STREQ(table.function_name(-1), "");
  EXPECT_STREQ(table.attribute_name(0), "seven");
  EXPECT_STREQ(table.attribute_type(0), "int");
  EXPECT_STREQ(table.attribute_description(0), "Seven.");
  EXPECT_STREQ(table.attribute_name(1), "");
  // 0xFFFFFFFF is what -1 becomes as an unsigned int; a bound check that read it as signed would
  // find it below the count of 1.
  EXPECT_STREQ(table.attribute_type(0xFFFFFFFFu), "");
  EXPECT_EQ(table.attribute_value("seven"), 7);

  // Covers wrong case, a trailing space, a prefix and the empty text. "seven" exists, but as an
  // attribute: the two lists are searched separately.
  for (const char* miss : {"First", "first ", "firs", "", "seven"}) {
    SCOPED_TRACE(miss);
    EXPECT_EQ(table.function(miss), nullptr);
  }
  // A miss answers 0, so a caller cannot tell it from an attribute whose value is 0.
  for (const char* miss : {"Seven", "seven ", "first", ""}) EXPECT_EQ(table.attribute_value(miss), 0) << miss;
  EXPECT_EQ(table.function(nullptr), nullptr);
  EXPECT_EQ(table.attribute_value(nullptr), 0);
}

TEST_F(ModuleTableTest, FunctionTableStoresEntriesAndRefusesTooMany) {
  ASSERT_EQ(table.initialize(), 0);
  void* entries[5] = {};
  EXPECT_EQ(table.function_table(3, entries), 0);
  EXPECT_EQ(entries[0], table.function("first"));
  EXPECT_EQ(entries[2], table.function("third"));
  EXPECT_EQ(g_calls.table_traces, 1);

  // A marker that is compared and never dereferenced; it tells a slot left alone from one that was
  // overwritten with null.
  void* sentinel = reinterpret_cast<void*>(0x1234);
  void* more[5] = {nullptr, nullptr, nullptr, sentinel, sentinel};
  // Four are asked for and three exist: slots 0 to 2 are filled before the refusal, so a caller
  // must not take a changed array for success.
  EXPECT_EQ(table.function_table(4, more), 2);
  EXPECT_EQ(more[2], table.function("third")) << "entries before the refusal are written";
  EXPECT_EQ(more[3], sentinel);
  EXPECT_EQ(g_calls.table_traces, 1) << "no trace for a refused table";

  EXPECT_EQ(table.function_table(0, nullptr), 0);
  EXPECT_EQ(table.function_table(1, nullptr), kov::module_code::invalid_pointer);
}

// The function counter is not reset between the steps, so the second function look-up brings it to
// 2.
TEST_F(ModuleTableTest, TraceHooksRunBeforeTheSearch) {
  table.function("nothing yet");
  EXPECT_EQ(g_calls.function_traces, 1) << "also without a descriptor";
  ASSERT_EQ(table.initialize(), 0);
  table.attribute_value("missing");
  EXPECT_EQ(g_calls.attribute_traces, 1);
  EXPECT_EQ(g_calls.last_traced, "missing");
  table.function("second");
  EXPECT_EQ(g_calls.function_traces, 2);
  EXPECT_EQ(g_calls.last_traced, "second");
}

// The slow set-up widens the moment in which the other threads and the reader could meet an
// unfinished descriptor.
TEST_F(ModuleTableTest, ConcurrentFirstInitialisesLeaveOneCompleteDescriptor) {
  g_calls.slow = true;
  std::atomic<bool> done{false};
  std::atomic<int> partial_views{0};
  // A reader sees either no descriptor or the complete one, never one being filled.
  std::thread reader([&] {
    while (!done.load()) {
      int n = table.function_count();
      if (n != 0 && n != 3) ++partial_views;
    }
  });
  kov_test::run_together(8, [&](int) { EXPECT_EQ(table.initialize(), 0); });
  // Must precede the join, as the reader loops until it sees the flag.
  done = true;
  reader.join();
  EXPECT_EQ(g_calls.set_up, 1);
  EXPECT_EQ(table.init_count(), 8);
  EXPECT_EQ(table.function_count(), 3);
  EXPECT_EQ(partial_views.load(), 0);

  std::vector<std::thread> threads;
  // Eight uninitialises match the eight initialises; whichever thread brings the count to 0 runs
  // the single tear-down.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { table.uninitialize(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_calls.tear_down, 1);
  expect_no_descriptor(table);
}

// Uses a descriptor on its own, without a table or the counting memory.
TEST(ModuleDescriptor, HeapMemoryWhenNoAllocatorIsGiven) {
  kov::ModuleDescriptor d{kov::ContainerMemory{}};
  d.add_function("x", "", "", &f0);
  EXPECT_TRUE(d.functions().get_allocator().memory().uses_heap());
  EXPECT_EQ(d.find_function("x")->function, reinterpret_cast<void*>(&f0));
}

}  // namespace
