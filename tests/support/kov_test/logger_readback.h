// Reads back what the logging stand-in (zuzuzuri_kov_logger) was asked, through its kov_logger_test_*
// exports. Takes the stand-in's handle from kp_lib_load or dlopen; it must be the very copy the libraries
// under test load, so that the records are theirs.
#pragma once

#include <string>
#include <vector>

#include "kov_test/symbols.h"
#include "logger.h"

namespace kov_test {

// One recorded call, copied out of the stand-in (its own texts live only until the next clear).
struct LogEntry {
  int kind = 0;  // KOV_LOGGER_CALL_LOG, _GET or _FREE
  std::string module_id, group_id;
  int level = 0;
  std::string file;
  int line = 0;
  std::string function, text;
};

class LoggerReadBack {
 public:
  LoggerReadBack() = default;
  explicit LoggerReadBack(void* library) { bind(library); }

  // Binds the five read-back exports of the stand-in; true when all of them are there.
  bool bind(void* library) {
    library_ = library;
    record_ = symbol<kov_logger_test_record_fn>(library, "kov_logger_test_record");
    clear_ = symbol<kov_logger_test_clear_fn>(library, "kov_logger_test_clear");
    count_ = symbol<kov_logger_test_count_fn>(library, "kov_logger_test_count");
    entry_ = symbol<kov_logger_test_entry_fn>(library, "kov_logger_test_entry");
    refs_ = symbol<kov_logger_test_refs_fn>(library, "kov_logger_test_refs");
    return ok();
  }
  bool ok() const { return record_ && clear_ && count_ && entry_ && refs_; }
  void* library() const { return library_; }

  // The exports themselves.
  void record(int on) const { record_(on); }
  void clear() const { clear_(); }
  int count() const { return count_(); }
  int entry(int index, kov_logger_entry* out) const { return entry_(index, out); }
  int refs(const char* module_id, const char* group_id = "") const { return refs_(module_id, group_id); }

  // Recording on, and nothing recorded so far.
  void start() const {
    record(1);
    clear();
  }

  // Every recorded call, in order.
  std::vector<LogEntry> all() const { return entries_of(nullptr, -1); }
  // The calls of one kind (by default the kov_log calls).
  std::vector<LogEntry> entries(int kind = KOV_LOGGER_CALL_LOG) const { return entries_of(nullptr, kind); }
  // The calls of one kind for one module id (any module when it is null, any kind when kind is negative).
  std::vector<LogEntry> entries_of(const char* module_id, int kind = KOV_LOGGER_CALL_LOG) const {
    std::vector<LogEntry> out;
    for (int i = 0; i < count(); ++i) {
      kov_logger_entry e{};
      if (!entry(i, &e) || (kind >= 0 && e.kind != kind) || (module_id && str(e.module_id) != module_id)) continue;
      out.push_back({e.kind, str(e.module_id), str(e.group_id), e.level, str(e.file), e.line, str(e.function),
                     str(e.text)});
    }
    return out;
  }
  // How many calls of one kind were made for one (module id, group id) pair.
  int calls(int kind, const char* module_id, const char* group_id) const {
    int n = 0;
    for (const LogEntry& e : entries_of(module_id, kind))
      if (e.group_id == group_id) ++n;
    return n;
  }
  // True when the module wrote an entry of exactly this text, from this function unless it is null, at this
  // level unless it is negative.
  bool logged(const char* module_id, const std::string& text, const char* function = nullptr, int level = -1) const {
    for (const LogEntry& e : entries_of(module_id, KOV_LOGGER_CALL_LOG))
      if (e.text == text && (!function || e.function == function) && (level < 0 || e.level == level)) return true;
    return false;
  }

 private:
  static std::string str(const char* s) { return s ? s : ""; }

  void* library_ = nullptr;
  kov_logger_test_record_fn record_ = nullptr;
  kov_logger_test_clear_fn clear_ = nullptr;
  kov_logger_test_count_fn count_ = nullptr;
  kov_logger_test_entry_fn entry_ = nullptr;
  kov_logger_test_refs_fn refs_ = nullptr;
};

}  // namespace kov_test
