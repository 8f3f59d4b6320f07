// Console lines of the driver.
#include "kv_log.h"

#include <stdio.h>
#include <string.h>

#include "kov/platform.h"

namespace {

// Both print functions format into a stack buffer of this size and hand the finished text to
// kp_stdout_write in a single call, so they allocate nothing and share no state. Text past 1,023
// characters is dropped.
constexpr size_t kLineBytes = 1024;

// A text cut at the buffer keeps its line end, so the next line does not run on behind it.
void keep_line_end(char* line, int wanted, const char* format) {
  if (wanted < static_cast<int>(kLineBytes)) return;
  const size_t n = strlen(format);
  // Cut text fills indexes 0 to 1022 with the zero at 1023, so the newline replaces the last kept
  // character.
  if (n > 0 && format[n - 1] == '\n') line[kLineBytes - 2] = '\n';
}

}  // namespace

KOV_API int kv_log(const char* file, const char* function, int line, const char* format, ...) {
  char text[kLineBytes];
  const uint64_t frequency = kp_perf_frequency();
  const double seconds =
      frequency ? static_cast<double>(kp_perf_counter()) / static_cast<double>(frequency) : 0.0;
  int used = snprintf(text, sizeof text, "%s[%f][tid:%8llu]: %s %s:%d ", "", seconds,
                      static_cast<unsigned long long>(kp_thread_id()), file ? file : "",
                      function ? function : "", line);
  if (used < 0) return 0;
  // A prefix that already fills the buffer leaves no room for the message.
  if (used < static_cast<int>(sizeof text) - 1 && format) {
    va_list args;
    va_start(args, format);
    const int more = vsnprintf(text + used, sizeof text - used, format, args);
    va_end(args);
    if (more > 0) {
      keep_line_end(text, used + more, format);
      used += more;
    }
  }
  // snprintf and vsnprintf report the length the full text would have had; the result is limited
  // to what was kept.
  if (used >= static_cast<int>(sizeof text)) used = static_cast<int>(sizeof text) - 1;
  kp_stdout_write(text);
  return used;
}

namespace kov {

void kv_print(const char* format, ...) {
  char text[kLineBytes];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  keep_line_end(text, n, format);
  kp_stdout_write(text);
}

}  // namespace kov
