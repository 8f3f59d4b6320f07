// A unit-wide logger (module id, empty group id) that is created at its first use and released at set
// points, while other threads may still be logging through it.
//
// Threads: get() and release() may run on any threads at once. get() hands out a shared reference, so a
// release never pulls the logger from under a line being written: the last holder closes it.
// Owns: the current logger, until release(); each caller's reference, until the caller drops it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "kov/library_exit.h"
#include "kov/module_logger.h"

namespace kov::plugin_sdk::internal {

class UnitLogger {
 public:
  explicit UnitLogger(const char* module_id) : module_id_(module_id) {}
  // At process exit the logging library may already be torn down: the logger is then left to the
  // operating system (kept reachable, so leak checks stay quiet) instead of being closed.
  ~UnitLogger() {
    if (logger_ && kov::static_teardown_is_process_exit()) kept_at_exit_ = new std::shared_ptr<ModuleLogger>(std::move(logger_));
  }
  UnitLogger(const UnitLogger&) = delete;
  UnitLogger& operator=(const UnitLogger&) = delete;

  // The logger, created when there is none; null only when memory ran out (callers then log nothing).
  std::shared_ptr<ModuleLogger> get() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!logger_) {
      try {
        logger_ = std::make_shared<ModuleLogger>(module_id_.c_str(), "");
      } catch (...) {
        return nullptr;
      }
    }
    return logger_;
  }
  // Drops the unit's reference; the next get() opens the log again.
  void release() {
    std::shared_ptr<ModuleLogger> gone;
    {
      std::lock_guard<std::mutex> guard(lock_);
      gone.swap(logger_);
    }
  }

 private:
  const std::string module_id_;
  std::mutex lock_;
  std::shared_ptr<ModuleLogger> logger_;
  std::shared_ptr<ModuleLogger>* kept_at_exit_ = nullptr;  // stays in this object's static storage
};

}  // namespace kov::plugin_sdk::internal

// One line through a unit logger: KOV_UNIT_LOG(unit, level, file, function, format, ...).
#define KOV_UNIT_LOG(unit, level, file, function, ...)                         \
  do {                                                                         \
    if (auto kov_unit_logger_ = (unit).get())                                  \
      kov_unit_logger_->log((level), (file), __LINE__, (function), __VA_ARGS__); \
  } while (0)
