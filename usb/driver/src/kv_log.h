// The driver's console lines: kv_log lines (time stamp, thread, source, function, line) and plain prints.
#pragma once

#include <stdarg.h>

#include "kov/export.h"

// The exported log function: one line of at most 1,024 bytes, written to standard output in one write.
KOV_API int kv_log(const char* file, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

namespace kov {
// A plain formatted print to standard output (one write; cut at 1,024 bytes).
void kv_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
}  // namespace kov

#define KV_LOG(file, function, ...) ::kv_log(file, function, __LINE__, __VA_ARGS__)
