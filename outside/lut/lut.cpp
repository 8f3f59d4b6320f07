// The look-up-table stand-in. Build variants for tests:
//   KOV_LUT_OMIT=<1..6>        leaves out one of the six functions (1 initialise, 2 create, 3 transform,
//                              4 get data, 5 destroy, 6 terminate), as a library that lacks it;
//   KOV_LUT_CREATE_LIMIT=<n>   every create after the first n successful ones fails (answers null).
#include "lut.h"

#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#ifndef KOV_LUT_OMIT
#define KOV_LUT_OMIT 0
#endif

namespace {

// One table: its calloc'd entries, how many there are, and its place in the order of creation.
// Only tables whose data was allocated and whose count is at least 1 enter the live set, so
// entries - 1 is always a valid index.
struct Table {
  uint32_t* data;
  int32_t entries;
  int64_t serial;
};

// Unused in the variants that leave out create or destroy.
[[maybe_unused]] constexpr int32_t kMaxEntries = 1 << 24;
// Caps both destruction records; destroyed_count goes on counting past it.
[[maybe_unused]] constexpr size_t kDestroyRecordLimit = 4096;

// The mutex guards every field and also the table contents during a transform: each export holds
// it for its whole call, so a destroy cannot free entries that a transform is reading.
struct State {
  std::mutex mutex;
  std::unordered_set<Table*> live;
  kov_lut_test_counters counters{};
  std::vector<uintptr_t> destroyed;
  std::vector<int64_t> destroyed_serials;
  // Survives kov_lut_test_reset, so serials stay unique and a create limit is not renewed by a
  // reset.
  int64_t created = 0;  // successful creates since load
};

State& state() {
  static State* s = new State;  // never destroyed: tables may outlive every static destructor
  return *s;
}

// The table behind a handle, or null when it is not a live table. Called with the mutex held.
Table* find(State& s, void* handle) {
  // The cast pointer is only compared with the live set here; callers may dereference it only when
  // it is returned.
  Table* t = static_cast<Table*>(handle);
  return handle != nullptr && s.live.count(t) != 0 ? t : nullptr;
}

}  // namespace

#if KOV_LUT_OMIT != 1
KOV_API int32_t qm_LUT_module_initialize(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.counters.initialize_calls;
  return 0;
}
#endif

#if KOV_LUT_OMIT != 2
KOV_API void* qm_create_LUT_test(int32_t entry_count, int32_t avx2) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.counters.create_calls;
  // Must come before the cast to size_t below, where a negative count would become a huge one.
  bool refuse = entry_count < 1 || entry_count > kMaxEntries;
#ifdef KOV_LUT_CREATE_LIMIT
  // With a limit of 2, creates that find created at 0 and 1 pass and the next finds 2 and is
  // refused; destroying a table gives no slot back.
  refuse = refuse || s.created >= KOV_LUT_CREATE_LIMIT;
#endif
  Table* t = nullptr;
  if (!refuse) {
    // The serial is taken before created is raised, so the first table gets 0 + 1 = 1.
    t = new (std::nothrow) Table{static_cast<uint32_t*>(calloc(static_cast<size_t>(entry_count), sizeof(uint32_t))),
                                 entry_count, s.created + 1};
    if (t != nullptr && t->data == nullptr) {
      delete t;
      t = nullptr;
    }
    if (t != nullptr) {
      // The insert may itself run out of memory. The table is then released and counted as a
      // failed create, and no exception leaves the C interface.
      try {
        s.live.insert(t);
      } catch (...) {
        free(t->data);
        delete t;
        t = nullptr;
      }
    }
  }
  if (t == nullptr) {
    ++s.counters.create_failures;
    return nullptr;
  }
  ++s.created;
  s.counters.live_tables = static_cast<int32_t>(s.live.size());
  s.counters.last_avx2_flag = avx2;
  return t;
}
#endif

#if KOV_LUT_OMIT != 4
KOV_API uint32_t* qm_get_LUT_data(void* table) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.counters.get_data_calls;
  Table* t = find(s, table);
  return t != nullptr ? t->data : nullptr;
}
#endif

#if KOV_LUT_OMIT != 5
KOV_API int32_t qm_destroy_LUT(void* table) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.counters.destroy_calls;
  Table* t = find(s, table);
  if (t == nullptr) return 1;
  // Leaves the live set before its memory is freed, so a second destroy of the handle finds
  // nothing and answers 1.
  s.live.erase(t);
  ++s.counters.destroyed_count;
  // Both records grow together, so the same index in each describes the same table.
  if (s.destroyed.size() < kDestroyRecordLimit) {
    s.destroyed.push_back(reinterpret_cast<uintptr_t>(t->data));
    s.destroyed_serials.push_back(t->serial);
  }
  s.counters.live_tables = static_cast<int32_t>(s.live.size());
  free(t->data);
  delete t;
  return 0;
}
#endif

#if KOV_LUT_OMIT != 6
KOV_API int32_t qm_LUT_module_terminate(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.counters.terminate_calls;
  return 0;
}
#endif

#if KOV_LUT_OMIT != 3
KOV_API int32_t qm_LUT_transform_16(void* table, const uint16_t* in, uint16_t* out, int32_t count) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.counters.transform_calls;
  Table* t = find(s, table);
  // A count of zero or less passes with null buffers: the loop does not run and the answer is 0.
  if (t == nullptr || (count > 0 && (in == nullptr || out == nullptr))) return 1;
  // With 256 entries last is 255, so an input of 300 reads entry 255; an entry of 0x00012345 is
  // written as 0x2345.
  const uint32_t last = static_cast<uint32_t>(t->entries - 1);
  for (int32_t i = 0; i < count; ++i) out[i] = static_cast<uint16_t>(t->data[std::min<uint32_t>(in[i], last)]);
  return 0;
}
#endif

KOV_API int32_t kov_lut_test_read(kov_lut_test_counters* counters, uintptr_t* destroyed, int32_t capacity) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (counters != nullptr) *counters = s.counters;
  int32_t copied = 0;
  // A negative capacity must be stopped here, as the cast to size_t would make it larger than the
  // record.
  if (destroyed != nullptr && capacity > 0) {
    copied = static_cast<int32_t>(std::min(s.destroyed.size(), static_cast<size_t>(capacity)));
    std::copy(s.destroyed.begin(), s.destroyed.begin() + copied, destroyed);
  }
  return copied;
}

KOV_API void kov_lut_test_reset(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.counters = kov_lut_test_counters{};
  // Taken again from the live set, because zeroing the counters wiped it while the tables still
  // exist.
  s.counters.live_tables = static_cast<int32_t>(s.live.size());
  s.destroyed.clear();
  s.destroyed_serials.clear();
}

KOV_API int32_t kov_lut_test_destroyed_serials(int64_t* serials, int32_t capacity) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (serials == nullptr || capacity <= 0) return 0;
  const int32_t copied = static_cast<int32_t>(std::min(s.destroyed_serials.size(), static_cast<size_t>(capacity)));
  std::copy(s.destroyed_serials.begin(), s.destroyed_serials.begin() + copied, serials);
  return copied;
}

KOV_API int32_t kov_lut_test_entry_count(const uint32_t* data) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Only the start address of a table matches; a pointer further into its entries answers 0.
  for (const Table* t : s.live)
    if (t->data == data) return t->entries;
  return 0;
}
