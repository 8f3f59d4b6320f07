/*
 * Times a scope and logs the result in microseconds. Construction reads the clock's frequency and
 * then a start count; destruction reads a stop count and logs the difference, so the measured span
 * is the object's lifetime. The clock is passed in as a pair of functions, and the platform
 * counter is offered as one such pair.
 */
#include "kov/imaging/scope_timer.h"

#include "kov/platform.h"

namespace kov::imaging {

namespace {

bool platform_frequency(int64_t* out) {
  const uint64_t frequency = kp_perf_frequency();
  // Zero would be useless as a divisor, and a value above INT64_MAX would not fit the signed
  // result.
  if (frequency == 0 || frequency > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = static_cast<int64_t>(frequency);
  return true;
}

bool platform_counter(int64_t* out) {
  *out = static_cast<int64_t>(kp_perf_counter());
  return true;
}

constexpr PerfClock kPlatformClock{platform_frequency, platform_counter};

}  // namespace

const PerfClock& platform_perf_clock() { return kPlatformClock; }

ScopeTimer::ScopeTimer(const char* label, ModuleLogger& logger, const char* source_file, int32_t source_line,
                       const char* function_name, const PerfClock& clock)
    : label_(label),
      logger_(logger),
      source_file_(source_file),
      source_line_(source_line),
      function_name_(function_name),
      clock_(clock) {
  if (clock_.read_frequency(&frequency_) && frequency_ > 0) started_ = clock_.read_counter(&start_count_);
}

ScopeTimer::~ScopeTimer() {
  // Read first, so that the checks and the logging stay out of the measured time.
  if (!clock_.read_counter(&stop_count_)) return;
  // Without a frequency there is no duration to report (and no start reading was taken).
  if (!started_) return;
  // Two's-complement difference: a counter never runs far enough for this to wrap.
  const int64_t counts =
      static_cast<int64_t>(static_cast<uint64_t>(stop_count_) - static_cast<uint64_t>(start_count_));
  // At a frequency of 10000000, 25000 counts are 0.0025 seconds, logged as 2500 microseconds.
  const double elapsed =
      static_cast<double>(counts) / static_cast<double>(frequency_) * 1000000.0;
  logger_.log(log_trace, source_file_, source_line_, function_name_, "%s takes %f microseconds.", label_,
              elapsed);
}

}  // namespace kov::imaging
