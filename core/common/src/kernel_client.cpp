/*
 * Binds a set of kernel functions by name through the kernel library's own get_function and keeps
 * them in slots that start on do-nothing defaults. Construction loads the library, fills the slots
 * and then asks for a logger under the pair module_id and group_id; the three log methods format
 * their text here and hand it to that logger. Destruction gives the logger back before it unloads
 * the library, because the bound slots point into it.
 */
#include "kov/kernel_client.h"

#include <stdarg.h>

#include "kov/module_logger.h"

namespace kov {

namespace {

// Defaults of the kernel functions that cannot be bound: no effect, answer 0 / null / false.
void* default_load_module(const char*) { return nullptr; }
int default_unload_module(void*) { return 0; }
void* default_get_module_function(void*, const char*) { return nullptr; }
void* default_get_logger(const char*, const char*) { return nullptr; }
void* default_free_logger(const char*, const char*) { return nullptr; }
void* default_mem_alloc(unsigned int) { return nullptr; }
int default_mem_free(void*) { return 0; }
void* default_aligned_mem_alloc(unsigned int, unsigned int) { return nullptr; }
void default_get_module_list(const char*, module_list_callback, void*) {}
bool default_get_shared_library_path(void*, char*, int) { return false; }
void default_log(void*, const char*, int, const char*, const char*) {}

// Overwrites the slot only when the name is found, so a missing function keeps its default. If the
// library did not load, get_function is itself a default that answers null, and no slot changes.
template <class Fn>
void bind(const ModuleLoader& loader, const char* name, Fn& slot) {
  if (void* function = loader.get_function(name)) slot = reinterpret_cast<Fn>(function);
}

}  // namespace

KernelClient::KernelClient(const char* id)
    : loader(kKernelLibraryName),
      load_module(default_load_module),
      unload_module(default_unload_module),
      get_module_function(default_get_module_function),
      get_logger(default_get_logger),
      free_logger(default_free_logger),
      mem_alloc(default_mem_alloc),
      mem_free(default_mem_free),
      aligned_mem_alloc(default_aligned_mem_alloc),
      aligned_mem_free(default_mem_free),
      get_module_list(default_get_module_list),
      get_shared_library_path(default_get_shared_library_path),
      module_id(id ? id : ""),
      group_id(),
      kernel_log_trace(default_log),
      kernel_log_information(default_log),
      kernel_log_error(default_log) {
  bind(loader, "load_module", load_module);
  bind(loader, "unload_module", unload_module);
  bind(loader, "get_module_function", get_module_function);
  bind(loader, "get_logger", get_logger);
  bind(loader, "free_logger", free_logger);
  bind(loader, "mem_alloc", mem_alloc);
  bind(loader, "mem_free", mem_free);
  bind(loader, "aligned_mem_alloc", aligned_mem_alloc);
  bind(loader, "aligned_mem_free", aligned_mem_free);
  bind(loader, "get_module_list", get_module_list);
  bind(loader, "get_shared_library_path", get_shared_library_path);
  bind(loader, "log_trace", kernel_log_trace);
  bind(loader, "log_information", kernel_log_information);
  bind(loader, "log_error", kernel_log_error);
  // Must follow the binds, because it calls through the bound slot; with the default still in
  // place there is nothing to ask.
  if (get_logger != default_get_logger) logger = get_logger(module_id.c_str(), group_id.c_str());
}

KernelClient::~KernelClient() {
  // module_id and group_id must still hold the values given to get_logger, since the logger is
  // released by this pair and not by its pointer.
  if (logger) free_logger(module_id.c_str(), group_id.c_str());
  logger = nullptr;
  loader.unload();
}

// Formats the whole entry first, since the kernel log functions take finished text and no argument
// list. Without a logger, or when format_text rejects the format, the entry is dropped silently.
// Uses up args; the calling log method ends the list.
void KernelClient::write(kernel_log_fn log, const char* file, int line, const char* function,
                         const char* format, va_list args) {
  if (!logger) return;
  std::string text;
  if (!format_text(text, format, args)) return;
  log(logger, file, line, function, text.c_str());
}

void KernelClient::log_trace(const char* file, int line, const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  write(kernel_log_trace, file, line, function, format, args);
  va_end(args);
}

void KernelClient::log_information(const char* file, int line, const char* function, const char* format,
                                   ...) {
  va_list args;
  va_start(args, format);
  write(kernel_log_information, file, line, function, format, args);
  va_end(args);
}

void KernelClient::log_error(const char* file, int line, const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  write(kernel_log_error, file, line, function, format, args);
  va_end(args);
}

}  // namespace kov
