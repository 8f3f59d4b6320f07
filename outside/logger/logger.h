// Stand-in for the outside logging library zuzuzuri_kov_logger.
//
// The kit uses three functions: kov_get_log, kov_log and kov_free_log. Entries go to the file named by
// KOV_LOG_FILE (appended) and to standard error when their level is at or above the severity named by
// KOV_LOG_LEVEL ("error"/0, "information"/1, "trace"/2); with neither set the library is silent.
// Logs are reference-counted per (module id, group id) text pair: two kov_get_log calls for one pair give
// one handle, and each kov_free_log drops one reference; freeing an unknown pair does nothing.
// Messages are written as they are, never read as a format. Every function is thread-safe.
//
// Tests read back what the library was asked through the kov_logger_test_* exports.
#pragma once

#include "kov/export.h"

KOV_API void* kov_get_log(const char* module_id, const char* group_id);
KOV_API int kov_log(void* log, int level, const char* file, int line, const char* function, const char* text);
KOV_API void kov_free_log(const char* module_id, const char* group_id);

// One recorded call: kind 0 kov_log, 1 kov_get_log, 2 kov_free_log. For kov_get_log and kov_free_log only
// the two ids are set. The texts stay valid until kov_logger_test_clear.
typedef struct kov_logger_entry {
  int kind;
  const char* module_id;
  const char* group_id;
  int level;
  const char* file;
  int line;
  const char* function;
  const char* text;
} kov_logger_entry;

enum { KOV_LOGGER_CALL_LOG = 0, KOV_LOGGER_CALL_GET = 1, KOV_LOGGER_CALL_FREE = 2 };

// Recording is on from the library's load when KOV_LOG_RECORD is set, or after kov_logger_test_record(1).
KOV_API void kov_logger_test_record(int on);
KOV_API void kov_logger_test_clear(void);
KOV_API int kov_logger_test_count(void);
KOV_API int kov_logger_test_entry(int index, kov_logger_entry* out);  // 1 when index exists
// Live references of one pair (0 when it has no open log).
KOV_API int kov_logger_test_refs(const char* module_id, const char* group_id);

// Function types, for callers that bind the library by name.
typedef void* (*kov_get_log_fn)(const char*, const char*);
typedef int (*kov_log_fn)(void*, int, const char*, int, const char*, const char*);
typedef void (*kov_free_log_fn)(const char*, const char*);
typedef void (*kov_logger_test_record_fn)(int);
typedef void (*kov_logger_test_clear_fn)(void);
typedef int (*kov_logger_test_count_fn)(void);
typedef int (*kov_logger_test_entry_fn)(int, kov_logger_entry*);
typedef int (*kov_logger_test_refs_fn)(const char*, const char*);
