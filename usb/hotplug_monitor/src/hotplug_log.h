// The monitor's ModuleLogger ("USB_HOTPLUG_MONITOR"), shared by its sources; entries carry the source
// file's bare name.
#pragma once

#include "kov/module_logger.h"

namespace kov {
// The process-wide logger while the monitor is open; null otherwise.
ModuleLogger* hotplug_logger();
}  // namespace kov

#define HOTPLUG_LOG(level, function, ...)                                                          \
  do {                                                                                             \
    if (::kov::ModuleLogger* hotplug_logger_ = ::kov::hotplug_logger())                            \
      hotplug_logger_->log(level, ::kov::base_file_name(__FILE__), __LINE__, function, __VA_ARGS__); \
  } while (0)
