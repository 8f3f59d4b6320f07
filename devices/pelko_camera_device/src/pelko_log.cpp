// Console lines and per-camera log files.
#include "pelko_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

#include "kov/platform.h"

namespace kov::pelko {

namespace {

std::atomic<bool> g_console{false};

// Text beyond 1,023 characters is cut, and a line end at its tail is lost with it.
void vline(const char* format, va_list args) {
  char line[1024];
  vsnprintf(line, sizeof line, format, args);
  kp_stdout_write(line);
}

// Each tag is exactly eight characters, because log_write copies that many without looking for the
// terminating zero.
const char* category_tag(int category) {
  switch (category) {
    case kLogUsb:
      return "[USB   ]";
    case kLogPacket:
      return "[PACKET]";
    case kLogHost:
      return "[HOST  ]";
    default:
      return "[      ]";
  }
}

}  // namespace

struct LogFile {
  FILE* file;
  uint64_t start_ticks;  // performance counter at opening
};

void set_console(bool on) { g_console.store(on); }
bool console_on() { return g_console.load(); }

void console_line(const char* format, ...) {
  if (!console_on()) return;
  va_list args;
  va_start(args, format);
  vline(format, args);
  va_end(args);
}

void always_line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vline(format, args);
  va_end(args);
}

std::string log_file_name(const char* device_id, const kp_utc_time& t) {
  char name[400];
  snprintf(name, sizeof name, "log_%s_%d_%d_%d_%d_%d_%d.txt", device_id, t.year, t.month, t.day, t.hour, t.minute,
           t.second);
  return name;
}

LogFile* log_open(const char* device_id) {
  kp_utc_time now{};
  kp_utc_now(&now);
  char folder[256];
  // The KOV folder is not created here, so when it is absent fopen fails and the camera gets no
  // log.
  if (!device_id || kp_local_appdata(folder, sizeof folder) == 0) return nullptr;
  const std::string path = std::string(folder) + "/KOV/" + log_file_name(device_id, now);
  FILE* file = fopen(path.c_str(), "w+b");  // created or replaced
  if (!file) return nullptr;
  setvbuf(file, nullptr, _IONBF, 0);  // each line is one write
  LogFile* log = new (std::nothrow) LogFile{file, kp_perf_counter()};
  // Without a record nobody could close the file later, so it is closed here and null is returned.
  if (!log) fclose(file);
  return log;
}

// No thread may still be in log_write with this record, since both the file and the record are
// gone afterwards.
void log_close(LogFile* log) {
  if (!log) return;
  fclose(log->file);
  delete log;
}

// Minutes are not folded into hours: 61,002,003 microseconds gives "[ 1: 1:  2:  3]", 15
// characters and the zero. From 100 minutes on the stamp grows wider, which is why log_write
// measures it with strlen.
void log_stamp(uint64_t elapsed_us, char* out, int out_len) {
  snprintf(out, static_cast<size_t>(out_len), "[%2llu:%2llu:%3llu:%3llu]",
           static_cast<unsigned long long>(elapsed_us / 60000000u),
           static_cast<unsigned long long>(elapsed_us / 1000000u % 60u),
           static_cast<unsigned long long>(elapsed_us / 1000u % 1000u),
           static_cast<unsigned long long>(elapsed_us % 1000u));
}

void log_write(LogFile* log, int category, const char* format, ...) {
  if (!log) return;
  const uint64_t ticks = kp_perf_counter() - log->start_ticks;
  const uint64_t frequency = kp_perf_frequency();
  // The product needs 128 bits: at 10 MHz, ticks times 1,000,000 would pass 64 bits after about 21
  // days. A frequency of zero gives time 0 instead of a division by zero.
  const uint64_t elapsed_us = frequency ? static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * 1000000u / frequency) : 0;
  char line[kLogLineBytes];
  log_stamp(elapsed_us, line, sizeof line);
  size_t used = strlen(line);
  const char* tag = category_tag(category);
  memcpy(line + used, tag, 8);
  used += 8;
  va_list args;
  va_start(args, format);
  // Room for the message: the line less what is used and the line end (CR LF and vsnprintf's zero).
  const int room = static_cast<int>(sizeof line - used - 2);
  // vsnprintf returns the length the whole message would have had, so a cut message counts as room
  // - 1. With a 15-character stamp, room is 1,012 - 23 - 2 = 987 and at most 986 characters are
  // kept. A negative result leaves just the stamp, tag and line end.
  const int n = vsnprintf(line + used, static_cast<size_t>(room), format, args);
  va_end(args);
  if (n > 0) used += static_cast<size_t>(n < room ? n : room - 1);
  // Overwrites the terminating zero; the line is written by length and needs none.
  line[used++] = '\r';
  line[used++] = '\n';
  fwrite(line, 1, used, log->file);
}

}  // namespace kov::pelko
