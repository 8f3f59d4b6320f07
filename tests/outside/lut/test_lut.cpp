// The look-up-table stand-in (libzuzuzuri_kov_LUT.so), loaded by path: tables, their handles and data,
// the call counts and destruction record that tests of the colour processing library read, and its
// thread safety. With LUT_CREATE_LIMIT the variant whose creates fail after the first few.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lut.h"

namespace {

#ifdef TEST_FOLDER
// TEST_FOLDER, when the build defines it, names the folder to load from, and KIT_OUTPUT_DIR does
// otherwise. The name holds a slash, so dlopen opens just that file and doesn't search the library
// directories.
const std::string kPath = std::string(TEST_FOLDER) + "/libzuzuzuri_kov_LUT.so";
#else
const std::string kPath = std::string(KIT_OUTPUT_DIR) + "/libzuzuzuri_kov_LUT.so";
#endif

// Globals in one source file are initialised from top to bottom, so this must stay below kPath and
// above the function pointers that use it. A failed load leaves null here and shows up as a failed
// all_bound in each test.
void* const g_lib = dlopen(kPath.c_str(), RTLD_NOW | RTLD_LOCAL);

// On Linux a null handle is RTLD_DEFAULT, so without the check dlsym would search the whole
// program for the name. A failed load gives null pointers instead.
template <class F>
F fn(const char* name) {
  return g_lib ? reinterpret_cast<F>(dlsym(g_lib, name)) : nullptr;
}

const auto initialize = fn<int32_t (*)()>("qm_LUT_module_initialize");
const auto create = fn<void* (*)(int32_t, int32_t)>("qm_create_LUT_test");
const auto get_data = fn<uint32_t* (*)(void*)>("qm_get_LUT_data");
const auto destroy = fn<int32_t (*)(void*)>("qm_destroy_LUT");
const auto terminate = fn<int32_t (*)()>("qm_LUT_module_terminate");
const auto transform = fn<int32_t (*)(void*, const uint16_t*, uint16_t*, int32_t)>("qm_LUT_transform_16");
const auto read = fn<int32_t (*)(kov_lut_test_counters*, uintptr_t*, int32_t)>("kov_lut_test_read");
const auto reset = fn<void (*)()>("kov_lut_test_reset");
const auto entry_count = fn<int32_t (*)(const uint32_t*)>("kov_lut_test_entry_count");
const auto serials = fn<int32_t (*)(int64_t*, int32_t)>("kov_lut_test_destroyed_serials");

// A null address buffer with capacity 0 asks for the counters alone.
kov_lut_test_counters counters() {
  kov_lut_test_counters c{};
  read(&c, nullptr, 0);
  return c;
}

bool all_bound() {
  return initialize && create && get_data && destroy && terminate && transform && read && reset && entry_count &&
         serials;
}

#ifndef LUT_CREATE_LIMIT

// Follows one table of 300 entries from creation to destruction, with a terminate in between, then
// checks that each call was counted once since the reset.
TEST(LutStandIn, TablesKeepTheirDataForTheirWholeLife) {
  ASSERT_TRUE(all_bound());
  reset();
  EXPECT_EQ(initialize(), 0);
  void* t = create(300, 1);
  ASSERT_NE(t, nullptr);
  uint32_t* data = get_data(t);
  ASSERT_NE(data, nullptr);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(data[i], 0u) << "zero-filled";
  data[299] = 0xFFFF1234u;
  EXPECT_EQ(entry_count(data), 300);
  // Terminate frees no live table: its data stays put and valid.
  EXPECT_EQ(terminate(), 0);
  EXPECT_EQ(get_data(t), data);
  EXPECT_EQ(data[299], 0xFFFF1234u);
  // 299 is the last valid index, 300 the first one past the end and 65535 the largest a 16-bit
  // sample can hold.
  const uint16_t in[4] = {0, 299, 300, 65535};
  uint16_t out[4] = {};
  // Entries are 32 bits wide but samples 16, so the low half comes out: 0x10007 gives 7 and
  // 0xFFFF1234 gives 0x1234.
  data[0] = 0x10007;
  EXPECT_EQ(transform(t, in, out, 4), 0);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[1], 0x1234);
  EXPECT_EQ(out[3], 0x1234) << "indexes beyond the table take its last entry";
  EXPECT_EQ(destroy(t), 0);
  EXPECT_EQ(entry_count(data), 0);
  kov_lut_test_counters c = counters();
  EXPECT_EQ(c.initialize_calls, 1);
  EXPECT_EQ(c.terminate_calls, 1);
  EXPECT_EQ(c.create_calls, 1);
  EXPECT_EQ(c.last_avx2_flag, 1);
  EXPECT_EQ(c.transform_calls, 1);
  EXPECT_EQ(c.destroy_calls, 1);
  EXPECT_EQ(c.live_tables, 0);
}

TEST(LutStandIn, BadCountsAndUnknownHandlesAreAnsweredNotUsed) {
  ASSERT_TRUE(all_bound());
  reset();
  // The upper bound is probed with (1 << 24) + 1 = 16777217. Each of the four refusals returns
  // null and counts as a create failure.
  for (int32_t n : {0, -1, (1 << 24) + 1, INT32_MIN}) EXPECT_EQ(create(n, 0), nullptr) << n;
  EXPECT_EQ(counters().create_failures, 4);
  void* t = create(1, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(destroy(t), 0);
  // The handle is gone: it is recognised as unknown, not freed again.
  EXPECT_EQ(destroy(t), 1);
  EXPECT_EQ(get_data(t), nullptr);
  EXPECT_EQ(destroy(nullptr), 1);
  // The address of a real variable is readable memory, so a null answer shows that the handle is
  // looked up, not dereferenced.
  int not_a_table = 0;
  EXPECT_EQ(get_data(&not_a_table), nullptr);
  uint16_t sample = 0;
  EXPECT_EQ(transform(&not_a_table, &sample, &sample, 1), 1);
  void* live = create(2, 0);
  // A null input is an error as soon as there is one sample to read. With a count of 0 neither
  // pointer is needed and the call succeeds.
  EXPECT_EQ(transform(live, nullptr, &sample, 1), 1);
  EXPECT_EQ(transform(live, nullptr, nullptr, 0), 0);
  EXPECT_EQ(destroy(live), 0);
}

TEST(LutStandIn, DestructionIsRecordedInOrderAndResetKeepsLiveTables) {
  ASSERT_TRUE(all_bound());
  // Created before the reset, so it shows that clearing the counters leaves the number of live
  // tables at 1.
  void* kept = create(4, 0);
  reset();
  EXPECT_EQ(counters().live_tables, 1);
  std::vector<void*> tables;
  std::vector<uintptr_t> expected;
  for (int i = 0; i < 5; ++i) tables.push_back(create(8 + i, 0));
  for (int i : {3, 0, 4, 1, 2}) {
    // The data address has to be fetched before destroy, because a destroyed handle yields null.
    expected.push_back(reinterpret_cast<uintptr_t>(get_data(tables[i])));
    EXPECT_EQ(destroy(tables[i]), 0);
  }
  std::vector<uintptr_t> recorded(16);
  recorded.resize(static_cast<size_t>(read(nullptr, recorded.data(), 16)));
  EXPECT_EQ(recorded, expected);
  std::vector<int64_t> order(16);
  order.resize(static_cast<size_t>(serials(order.data(), 16)));
  ASSERT_EQ(order.size(), 5u);
  // Serials count creations since load: the five tables are consecutive.
  const int64_t first = order[1];
  EXPECT_EQ(order, (std::vector<int64_t>{first + 3, first, first + 4, first + 1, first + 2}));
  EXPECT_EQ(counters().destroyed_count, 5);
  EXPECT_EQ(destroy(kept), 0);
}

TEST(LutStandIn, CallsFromManyThreadsAreCountedExactly) {
  ASSERT_TRUE(all_bound());
  reset();
  const int threads = 8, rounds = 500;
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int k = 0; k < threads; ++k)
    workers.emplace_back([&, k] {
      for (int r = 0; r < rounds; ++r) {
        // Sizes run from 16 to 23 entries, so index 15 exists in every worker's table.
        void* t = create(16 + k, 0);
        uint32_t* d = t ? get_data(t) : nullptr;
        if (!d) {
          ++failures;
          continue;
        }
        d[15] = static_cast<uint32_t>(k);
        // This is the second get_data of the round, which is why 8 threads of 500 rounds must give
        // 8000 such calls but 4000 creates and destroys.
        if (get_data(t) != d || d[15] != static_cast<uint32_t>(k) || destroy(t) != 0) ++failures;
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  kov_lut_test_counters c = counters();
  EXPECT_EQ(c.create_calls, threads * rounds);
  EXPECT_EQ(c.get_data_calls, 2 * threads * rounds);
  EXPECT_EQ(c.destroy_calls, threads * rounds);
  EXPECT_EQ(c.destroyed_count, threads * rounds);
  EXPECT_EQ(c.live_tables, 0);
}

#else

// The limit applies to creations since the library was loaded, so this test must be the first in
// its process to create tables.
TEST(LutStandInCreateLimit, CreatesFailAfterTheLimit) {
  ASSERT_TRUE(all_bound());
  std::vector<void*> made;
  for (int i = 0; i < LUT_CREATE_LIMIT; ++i) {
    made.push_back(create(4, 0));
    ASSERT_NE(made.back(), nullptr) << i;
  }
  EXPECT_EQ(create(4, 0), nullptr);
  // Destroying tables does not make room: the limit counts creations.
  EXPECT_EQ(destroy(made[0]), 0);
  EXPECT_EQ(create(4, 0), nullptr);
  kov_lut_test_counters c = counters();
  // Refused creates are counted as calls too: the limit plus the two failures.
  EXPECT_EQ(c.create_calls, LUT_CREATE_LIMIT + 2);
  EXPECT_EQ(c.create_failures, 2);
  EXPECT_EQ(c.live_tables, LUT_CREATE_LIMIT - 1);
}

#endif

}  // namespace
