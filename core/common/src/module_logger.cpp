/*
 * Opens a log in the logging library and passes entries to it as finished text. The constructor
 * loads the library, opens the log and looks up the write function, setting ready_ only when each
 * step succeeded; log and vlog format first and then call that function, while write hands its
 * text over directly. The destructor closes the log by its id pair and releases the library.
 */
#include "kov/module_logger.h"

#include <stdio.h>

#include <utility>

#include "kov/platform.h"

namespace kov {

namespace {
constexpr const char* kLoggerLibrary = "zuzuzuri_kov_logger.dll";
using get_log_fn = void* (*)(const char*, const char*);
using free_log_fn = void (*)(const char*, const char*);
}  // namespace

ModuleLogger::ModuleLogger(const char* module_id, const char* group_id)
    : module_id_(module_id ? module_id : ""), group_id_(group_id ? group_id : "") {
  library_ = kp_lib_load(kLoggerLibrary);
  if (!library_) return;
  auto get_log = reinterpret_cast<get_log_fn>(kp_lib_symbol(library_, "kov_get_log"));
  // Leaving early from here on keeps library_ set while ready_ stays false, so the destructor
  // still releases the library.
  if (!get_log) return;
  log_handle_ = get_log(module_id_.c_str(), group_id_.c_str());
  if (!log_handle_) return;
  log_function_ = reinterpret_cast<log_fn>(kp_lib_symbol(library_, "kov_log"));
  if (!log_function_) return;
  ready_ = true;
}

ModuleLogger::ModuleLogger(ModuleLogger&& other) noexcept
    : library_(std::exchange(other.library_, nullptr)),
      log_handle_(std::exchange(other.log_handle_, nullptr)),
      log_function_(std::exchange(other.log_function_, nullptr)),
      ready_(std::exchange(other.ready_, false)),
      module_id_(std::move(other.module_id_)),
      group_id_(std::move(other.group_id_)) {}

ModuleLogger::~ModuleLogger() {
  if (!library_) return;
  // Closed also when the log never opened: the library counts the pair either way.
  if (auto free_log = reinterpret_cast<free_log_fn>(kp_lib_symbol(library_, "kov_free_log")))
    free_log(module_id_.c_str(), group_id_.c_str());
  kp_lib_unload(library_);
}

// Runs vsnprintf twice, first on a copy of args to learn the length and then on args itself,
// because a va_list cannot be read twice. For "%d ports" with 12 the count is 8: out is sized to 8
// characters and the second call is given 9, to fit the terminator. Also false when out cannot be
// enlarged.
bool format_text(std::string& out, const char* format, va_list args) {
  if (!format) return false;
  va_list copy;
  va_copy(copy, args);
  int count = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (count < 0) return false;
  try {
    out.resize(static_cast<size_t>(count));
  } catch (...) {
    return false;
  }
  vsnprintf(out.data(), static_cast<size_t>(count) + 1, format, args);
  return true;
}

bool ModuleLogger::vlog(int level, const char* file, int line, const char* function, const char* format,
                        va_list args) {
  if (!ready_) return false;
  std::string text;
  if (!format_text(text, format, args)) return false;
  // The library answers 0 for an accepted entry, hence the comparison.
  return log_function_(log_handle_, level, file, line, function, text.c_str()) == 0;
}

bool ModuleLogger::log(int level, const char* file, int line, const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = vlog(level, file, line, function, format, args);
  va_end(args);
  return ok;
}

bool ModuleLogger::write(int level, const char* file, int line, const char* function, const char* text) {
  if (!ready_) return false;
  return log_function_(log_handle_, level, file, line, function, text ? text : "") == 0;
}

}  // namespace kov
