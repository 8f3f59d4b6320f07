// ScopeTimer: measures one operation with the performance counter and writes its duration to the
// library's log at trace level when the scope ends.
//
//   {
//     kov::imaging::ScopeTimer timer("demosaic", *logger, __FILE__, __LINE__, "function name");
//     ... the timed work ...
//   }  // logs "demosaic takes 150.000000 microseconds." (format "%s takes %f microseconds.")
//
// - The source file is written into the entry as given: callers pass the full path as the build saw it
//   (__FILE__), unlike error entries, which carry the bare file name.
// - Construction reads the counter frequency and, only when that succeeds, the start count. The end of the
//   scope (also by an exception) reads the stop count; only when that read succeeds, and the frequency and
//   start were read, is an entry written: elapsed = double(stop - start) / double(frequency) * 1,000,000
//   (division first). The result of the log call is not looked at.
// - A frequency that cannot be read (a reading of 0 counts as failed) means no entry at all.
// - Threads/Owns: a timer belongs to one call on one thread; it borrows the label, logger, file and
//   function texts, which must outlive it. Timers on many threads may share one logger.
// - The clock is replaceable for tests (PerfClock); the default reads kp_perf_frequency / kp_perf_counter,
//   which follow the platform's test clock when that is enabled.
#pragma once

#include <stdint.h>

#include "kov/module_logger.h"

namespace kov::imaging {

struct PerfClock {
  // Each stores one reading and returns true, or returns false when the reading cannot be had.
  bool (*read_frequency)(int64_t* out);
  bool (*read_counter)(int64_t* out);
};

// The platform's performance counter.
const PerfClock& platform_perf_clock();

class ScopeTimer {
 public:
  ScopeTimer(const char* label, ModuleLogger& logger, const char* source_file, int32_t source_line,
             const char* function_name, const PerfClock& clock = platform_perf_clock());
  ~ScopeTimer();
  ScopeTimer(const ScopeTimer&) = delete;
  ScopeTimer& operator=(const ScopeTimer&) = delete;

 private:
  const char* label_;
  ModuleLogger& logger_;
  const char* source_file_;
  int32_t source_line_;
  const char* function_name_;
  const PerfClock& clock_;
  int64_t start_count_ = 0;
  int64_t stop_count_ = 0;
  int64_t frequency_ = 0;
  bool started_ = false;
};

}  // namespace kov::imaging
