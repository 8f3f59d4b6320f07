// The logger registry, the kernel's logging functions and the kernel's own entries.
#include <stdarg.h>

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "kernel_internal.h"
#include "kov/module_logger.h"

namespace kov::kernel {

namespace {

// Keyed by the addresses of the two texts a caller passed to get_logger, never by their contents: the
// module id address first, then the group id address.
using RegistryKey = std::pair<uintptr_t, uintptr_t>;

struct LoggerRegistry {
  // get_logger, free_logger and the creation of the kernel's own logger take it exclusively; the
  // kernel's entries hold it shared while they write, so the kernel's logger is never freed under them.
  std::shared_mutex lock;
  std::map<RegistryKey, ModuleLogger> loggers;
};

// Created with the library and deleted when it is unloaded.
LoggerRegistry* g_registry = new LoggerRegistry;
std::atomic<ModuleLogger*> g_kernel_logger{nullptr};

RegistryKey key_of(const char* module_id, const char* group_id) {
  return {reinterpret_cast<uintptr_t>(module_id), reinterpret_cast<uintptr_t>(group_id)};
}

// The registered logger under the key; a new one is opened first and dropped again (closing its log)
// when the key is already present. Holds the lock exclusively.
ModuleLogger* get_locked(LoggerRegistry& registry, const char* module_id, const char* group_id) {
  ModuleLogger fresh(module_id, group_id);
  auto [it, inserted] = registry.loggers.try_emplace(key_of(module_id, group_id), std::move(fresh));
  return &it->second;
}

size_t free_locked(LoggerRegistry& registry, const char* module_id, const char* group_id) {
  auto it = registry.loggers.find(key_of(module_id, group_id));
  if (it == registry.loggers.end()) return 0;
  if (&it->second == g_kernel_logger.load()) g_kernel_logger.store(nullptr);
  registry.loggers.erase(it);
  return 1;
}

void write(void* logger, int level, const char* file_name, int line, const char* function_name,
           const char* msg) {
  if (!logger) return;
  static_cast<ModuleLogger*>(logger)->write(level, file_name ? file_name : "", line,
                                            function_name ? function_name : "", msg);
}

}  // namespace

const char kModuleName[] = "ZUZUZURI_UNIFIED_SDK_KERNEL";
const char kGroupId[] = "";

void* get_logger(const char* module_id, const char* group_id) {
  LoggerRegistry* registry = g_registry;
  if (!registry) return nullptr;
  try {
    std::unique_lock<std::shared_mutex> guard(registry->lock);
    return get_locked(*registry, module_id, group_id);
  } catch (const std::exception&) {
    return nullptr;  // no memory for the logger or its entry
  }
}

void* free_logger(const char* module_id, const char* group_id) {
  LoggerRegistry* registry = g_registry;
  if (!registry) return nullptr;
  std::unique_lock<std::shared_mutex> guard(registry->lock);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(free_locked(*registry, module_id, group_id)));
}

void log_trace(void* logger, const char* file_name, int line, const char* function_name, const char* msg) {
  write(logger, log_level::log_trace, file_name, line, function_name, msg);
}

void log_information(void* logger, const char* file_name, int line, const char* function_name,
                     const char* msg) {
  write(logger, log_level::log_information, file_name, line, function_name, msg);
}

void log_error(void* logger, const char* file_name, int line, const char* function_name, const char* msg) {
  write(logger, log_level::log_error, file_name, line, function_name, msg);
}

void log(int level, const char* file, int line, const char* function, const char* format, ...) {
  LoggerRegistry* registry = g_registry;
  if (!registry) return;
  std::shared_lock<std::shared_mutex> reading(registry->lock);
  ModuleLogger* logger = g_kernel_logger.load();
  if (!logger) {
    reading.unlock();
    try {
      std::unique_lock<std::shared_mutex> writing(registry->lock);
      if (!g_kernel_logger.load()) g_kernel_logger.store(get_locked(*registry, kModuleName, kGroupId));
    } catch (const std::exception&) {
      return;
    }
    reading.lock();
    logger = g_kernel_logger.load();
    if (!logger) return;
  }
  va_list args;
  va_start(args, format);
  logger->vlog(level, file, line, function, format, args);
  va_end(args);
}

void free_kernel_logger() {
  LoggerRegistry* registry = g_registry;
  if (!registry) return;
  std::unique_lock<std::shared_mutex> guard(registry->lock);
  free_locked(*registry, kModuleName, kGroupId);
  g_kernel_logger.store(nullptr);
}

void release_registry() {
  LoggerRegistry* registry = g_registry;
  if (!registry) return;
  {
    std::unique_lock<std::shared_mutex> guard(registry->lock);
    g_kernel_logger.store(nullptr);
    registry->loggers.clear();
  }
  g_registry = nullptr;
  delete registry;
}

}  // namespace kov::kernel
