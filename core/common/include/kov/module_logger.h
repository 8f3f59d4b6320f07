// ModuleLogger: the one client of the outside logging library (zuzuzuri_kov_logger), loaded by name.
//
// A logger opens the log of one (module id, group id) pair at construction and is ready or inert for its
// whole life; an inert logger (library or an export missing, kov_get_log answering 0) writes nothing and
// everything else works unchanged. log() may run on several threads at once on one logger.
#pragma once

#include <stdarg.h>

#include <string>

namespace kov {

enum log_level : int { log_error = 0, log_information = 1, log_trace = 2 };

class ModuleLogger {
 public:
  ModuleLogger(const char* module_id, const char* group_id);
  ~ModuleLogger();
  ModuleLogger(ModuleLogger&& other) noexcept;  // the moved-from logger keeps no library, closes nothing
  ModuleLogger& operator=(ModuleLogger&&) = delete;
  ModuleLogger(const ModuleLogger&) = delete;
  ModuleLogger& operator=(const ModuleLogger&) = delete;

  // Formats with printf rules and writes one entry; true when the logging library accepted it.
  bool log(int level, const char* file, int line, const char* function, const char* format, ...)
      __attribute__((format(printf, 6, 7)));
  bool vlog(int level, const char* file, int line, const char* function, const char* format, va_list args);
  // Writes text unchanged (never read as a format).
  bool write(int level, const char* file, int line, const char* function, const char* text);

  bool ready() const { return ready_; }
  const std::string& module_id() const { return module_id_; }
  const std::string& group_id() const { return group_id_; }

 private:
  using log_fn = int (*)(void*, int, const char*, int, const char*, const char*);
  void* library_ = nullptr;
  void* log_handle_ = nullptr;
  log_fn log_function_ = nullptr;
  bool ready_ = false;
  std::string module_id_;
  std::string group_id_;
};

// The file name without its directory, for the libraries whose entries carry the bare name.
constexpr const char* base_file_name(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  return name;
}

// printf-formats into a std::string; false when the format is rejected (negative count).
bool format_text(std::string& out, const char* format, va_list args);

}  // namespace kov
