// libzuzuzuri_kov_LUT.so: the kit's stand-in for the outside look-up-table library that the colour
// processing library loads by name ("zuzuzuri_kov_LUT.dll").
//
// A table is an array of 32-bit entries owned by the library, zero-filled at creation. Its handle is
// opaque; its data pointer stays the same for the table's whole life. Every function is thread-safe.
// Handles are checked against the live tables: an unknown or destroyed handle is answered with null or
// 1, never used. Terminate does not free live tables (they stay valid until destroyed).
//
// The colour processing library binds the six functions by name; it never links this header.
#pragma once

#include <stdint.h>

#include "kov/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Always 0. Counted.
KOV_API int32_t qm_LUT_module_initialize(void);
// A new zero-filled table of entry_count entries (1 to 16,777,216); null for another count or when memory
// cannot be had. The AVX2 flag (0 or 1) is recorded and changes nothing.
KOV_API void* qm_create_LUT_test(int32_t entry_count, int32_t avx2);
// The table's entries, or null for an unknown handle.
KOV_API uint32_t* qm_get_LUT_data(void* table);
// Frees the table: 0, or 1 for an unknown handle (nothing freed).
KOV_API int32_t qm_destroy_LUT(void* table);
// Always 0. Counted; live tables stay valid.
KOV_API int32_t qm_LUT_module_terminate(void);
// out[i] = low 16 bits of the entry at min(in[i], entry count - 1), for i < count: 0, or 1 for an unknown
// handle or a null buffer with a positive count.
KOV_API int32_t qm_LUT_transform_16(void* table, const uint16_t* in, uint16_t* out, int32_t count);

// ---- Test export ------------------------------------------------------------------------------------
// What tests read back: call counts since the library was loaded or since the last reset, and the data
// addresses of the tables destroyed since then, in the order of their destruction.
typedef struct kov_lut_test_counters {
  int32_t initialize_calls;
  int32_t terminate_calls;
  int32_t create_calls;     // every call, failed ones included
  int32_t create_failures;
  int32_t get_data_calls;
  int32_t destroy_calls;    // every call, unknown handles included
  int32_t transform_calls;
  int32_t live_tables;      // tables that exist now (not reset)
  int32_t last_avx2_flag;   // the AVX2 flag of the last successful create
  int32_t destroyed_count;  // tables destroyed (recorded addresses: the first 4,096)
} kov_lut_test_counters;

// Fills *counters (when not null) and copies up to capacity recorded data addresses of destroyed tables,
// oldest first, into destroyed (when not null). Returns the number of addresses copied.
KOV_API int32_t kov_lut_test_read(kov_lut_test_counters* counters, uintptr_t* destroyed, int32_t capacity);
// Zeroes the counts and the destruction record; live tables are kept.
KOV_API void kov_lut_test_reset(void);
// Copies up to capacity creation serials (1 for the first table the library ever created, 2 for the next
// ...) of the tables destroyed since load or reset, oldest first. Returns the number copied.
KOV_API int32_t kov_lut_test_destroyed_serials(int64_t* serials, int32_t capacity);
// Entry count of the live table whose entries start at data; 0 when no live table has them.
KOV_API int32_t kov_lut_test_entry_count(const uint32_t* data);

#ifdef __cplusplus
}  // extern "C"
#endif
