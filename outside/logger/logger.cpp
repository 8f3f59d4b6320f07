// The logging stand-in. Build-time switches make the test variants of the failure rules:
// LOGGER_NO_GET_LOG, LOGGER_NO_LOG, LOGGER_NO_FREE_LOG (that export is absent), LOGGER_GET_LOG_ZERO
// (kov_get_log answers 0), LOGGER_LOG_FAILS (kov_log answers 1).
#include "logger.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace {

struct Log {
  std::string module_id;
  std::string group_id;
  int refs = 0;
};

struct Record {
  int kind;
  std::string module_id, group_id, file, function, text;
  int level, line;
};

int parse_level(const char* v) {
  if (!v || !*v) return -1;
  if (!strcasecmp(v, "error")) return 0;
  if (!strcasecmp(v, "information") || !strcasecmp(v, "info")) return 1;
  if (!strcasecmp(v, "trace")) return 2;
  char* end = nullptr;
  long n = strtol(v, &end, 10);
  return end && *end == '\0' ? static_cast<int>(n) : -1;
}

struct State {
  std::mutex lock;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<Log>> logs;
  std::deque<Record> records;
  bool recording = getenv("KOV_LOG_RECORD") != nullptr;
  int stderr_level = parse_level(getenv("KOV_LOG_LEVEL"));
  FILE* file = nullptr;
  State() {
    const char* path = getenv("KOV_LOG_FILE");
    if (path && *path) file = fopen(path, "a");
  }
  bool is_live(const void* handle) const {
    for (const auto& [key, log] : logs)
      if (log.get() == handle) return true;
    return false;
  }
};

// Never destroyed at exit: while the process exits, libraries free their logs from static objects torn down
// after this library's, and threads still running may write entries. Each entry is flushed as it is written;
// the operating system closes the file. Unloading the library (when the last library that loaded it lets
// it go) releases it: nothing can call in any more, and the state would otherwise be lost memory.
State* state() {
  static State* const s = new State;
  return s;
}

// Unloading runs the library's finalisers before the destructors of its static objects; exit runs those
// destructors first (the rule kov::static_teardown_is_process_exit reads).
bool g_finalisers_started = false;
__attribute__((destructor)) void mark_finalisers() { g_finalisers_started = true; }

struct ReleaseAtUnload {
  ~ReleaseAtUnload() {
    if (!g_finalisers_started) return;  // process exit: keep it
    State* s = state();
    if (s->file) fclose(s->file);
    delete s;
  }
} g_release_at_unload;

// Binds `s` to the live state, or returns `failure` from the calling function.
#define LIVE_STATE_OR_RETURN(failure) \
  State* live_ = state();             \
  if (!live_) return failure;         \
  State& s = *live_

const char* safe(const char* t) { return t ? t : ""; }

void record(State& s, int kind, const std::string& module_id, const std::string& group_id, int level,
            const char* file, int line, const char* function, const char* text) {
  if (!s.recording) return;
  s.records.push_back(Record{kind, module_id, group_id, safe(file), safe(function), safe(text), level, line});
}

const char* level_name(int level) {
  switch (level) {
    case 0: return "ERROR";
    case 1: return "INFO";
    case 2: return "TRACE";
    default: return "LEVEL?";
  }
}

[[maybe_unused]] void emit(State& s, const Log& log, int level, const char* file, int line, const char* function,
          const char* text) {
  bool to_stderr = s.stderr_level >= 0 && level <= s.stderr_level;
  if (!s.file && !to_stderr) return;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm t;
  gmtime_r(&ts.tv_sec, &t);
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03ld", t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000);
  const char* fmt = "%s %-5s [%s%s%s] %s:%d %s: %s\n";
  const char* sep = log.group_id.empty() ? "" : "/";
  if (s.file) {
    fprintf(s.file, fmt, stamp, level_name(level), log.module_id.c_str(), sep, log.group_id.c_str(), safe(file),
            line, safe(function), safe(text));
    fflush(s.file);
  }
  if (to_stderr)
    fprintf(stderr, fmt, stamp, level_name(level), log.module_id.c_str(), sep, log.group_id.c_str(), safe(file),
            line, safe(function), safe(text));
}

}  // namespace

#ifndef LOGGER_NO_GET_LOG
KOV_API void* kov_get_log(const char* module_id, const char* group_id) {
  LIVE_STATE_OR_RETURN(nullptr);
  std::lock_guard<std::mutex> guard(s.lock);
  std::string m = safe(module_id), g = safe(group_id);
  record(s, KOV_LOGGER_CALL_GET, m, g, 0, nullptr, 0, nullptr, nullptr);
#ifdef LOGGER_GET_LOG_ZERO
  return nullptr;
#else
  auto& slot = s.logs[{m, g}];
  if (!slot) {
    slot = std::make_unique<Log>();
    slot->module_id = m;
    slot->group_id = g;
  }
  ++slot->refs;
  return slot.get();
#endif
}
#endif

#ifndef LOGGER_NO_LOG
KOV_API int kov_log(void* handle, int level, const char* file, int line, const char* function, const char* text) {
  LIVE_STATE_OR_RETURN(1);
  std::lock_guard<std::mutex> guard(s.lock);
  if (!handle || !s.is_live(handle)) return 1;
  const Log& log = *static_cast<const Log*>(handle);
  record(s, KOV_LOGGER_CALL_LOG, log.module_id, log.group_id, level, file, line, function, text);
#ifdef LOGGER_LOG_FAILS
  return 1;
#else
  emit(s, log, level, file, line, function, text);
  return 0;
#endif
}
#endif

#ifndef LOGGER_NO_FREE_LOG
KOV_API void kov_free_log(const char* module_id, const char* group_id) {
  LIVE_STATE_OR_RETURN();
  std::lock_guard<std::mutex> guard(s.lock);
  std::string m = safe(module_id), g = safe(group_id);
  record(s, KOV_LOGGER_CALL_FREE, m, g, 0, nullptr, 0, nullptr, nullptr);
  auto it = s.logs.find({m, g});
  if (it == s.logs.end()) return;
  if (--it->second->refs <= 0) s.logs.erase(it);
}
#endif

KOV_API void kov_logger_test_record(int on) {
  LIVE_STATE_OR_RETURN();
  std::lock_guard<std::mutex> guard(s.lock);
  s.recording = on != 0;
}

KOV_API void kov_logger_test_clear(void) {
  LIVE_STATE_OR_RETURN();
  std::lock_guard<std::mutex> guard(s.lock);
  s.records.clear();
}

KOV_API int kov_logger_test_count(void) {
  LIVE_STATE_OR_RETURN(0);
  std::lock_guard<std::mutex> guard(s.lock);
  return static_cast<int>(s.records.size());
}

KOV_API int kov_logger_test_entry(int index, kov_logger_entry* out) {
  LIVE_STATE_OR_RETURN(0);
  std::lock_guard<std::mutex> guard(s.lock);
  if (!out || index < 0 || static_cast<size_t>(index) >= s.records.size()) return 0;
  const Record& r = s.records[static_cast<size_t>(index)];
  *out = kov_logger_entry{r.kind,         r.module_id.c_str(), r.group_id.c_str(), r.level,
                          r.file.c_str(), r.line,              r.function.c_str(), r.text.c_str()};
  return 1;
}

KOV_API int kov_logger_test_refs(const char* module_id, const char* group_id) {
  LIVE_STATE_OR_RETURN(0);
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.logs.find({safe(module_id), safe(group_id)});
  return it == s.logs.end() ? 0 : it->second->refs;
}
