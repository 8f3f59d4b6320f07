// Reads back what the logging stand-in (zuzuzuri_kov_logger) was asked, for tests of the image libraries.
// Works on a handle from kp_lib_load or dlopen; the stand-in must be the very copy the libraries load.
#pragma once

#include <dlfcn.h>

#include <string>
#include <vector>

#include "logger.h"

namespace kov_test {

struct LogEntry {
  int kind;
  std::string module_id, group_id;
  int level;
  std::string file;
  int line;
  std::string function, text;
};

class LoggerReader {
 public:
  explicit LoggerReader(void* handle)
      : record_(sym<kov_logger_test_record_fn>(handle, "kov_logger_test_record")),
        clear_(sym<kov_logger_test_clear_fn>(handle, "kov_logger_test_clear")),
        count_(sym<kov_logger_test_count_fn>(handle, "kov_logger_test_count")),
        entry_(sym<kov_logger_test_entry_fn>(handle, "kov_logger_test_entry")),
        refs_(sym<kov_logger_test_refs_fn>(handle, "kov_logger_test_refs")) {}

  bool ok() const { return record_ && clear_ && count_ && entry_ && refs_; }
  void start() {
    record_(1);
    clear_();
  }
  void clear() { clear_(); }
  int refs(const char* module_id) const { return refs_(module_id, ""); }

  std::vector<LogEntry> entries(int kind = KOV_LOGGER_CALL_LOG) const {
    std::vector<LogEntry> out;
    const int n = count_();
    for (int i = 0; i < n; ++i) {
      kov_logger_entry e{};
      if (!entry_(i, &e) || e.kind != kind) continue;
      out.push_back({e.kind, str(e.module_id), str(e.group_id), e.level, str(e.file), e.line, str(e.function),
                     str(e.text)});
    }
    return out;
  }
  // Entries of one kind for one module id.
  std::vector<LogEntry> entries_of(const char* module_id, int kind) const {
    std::vector<LogEntry> out;
    for (auto& e : entries(kind))
      if (e.module_id == module_id) out.push_back(e);
    return out;
  }

 private:
  template <class F>
  static F sym(void* handle, const char* name) {
    return handle ? reinterpret_cast<F>(dlsym(handle, name)) : nullptr;
  }
  static std::string str(const char* s) { return s ? s : ""; }

  kov_logger_test_record_fn record_;
  kov_logger_test_clear_fn clear_;
  kov_logger_test_count_fn count_;
  kov_logger_test_entry_fn entry_;
  kov_logger_test_refs_fn refs_;
};

}  // namespace kov_test
