// SYNC_TABLE_OBJECT: a camera's sync table offered by parameter name (exp, exp.min, gain.default, ...).
#pragma once

#include <stdint.h>

#include <vector>

#include "SyncTable.h"
#include "kov/module_interface.h"

namespace kov {

class KernelClient;

// One entry of the parameter name table: a name on an index, protected or not.
struct SyncTableName {
  int32_t index;
  const char* name;
  bool is_protected;
};
extern const SyncTableName kSyncTableNames[];
extern const int kSyncTableNameCount;  // 72

struct SYNC_TABLE_PARAMETER {
  const char* name;  // static text of the name table
  int32_t index;
  SyncTableAttribute attribute;  // as read when the object was created
  KernelClient* client;
  uint8_t is_protected;
};

// The object's log entries go through the same place as its sync table's.
struct SYNC_TABLE_OBJECT {
  // The parameter table takes its memory from memory (the module client's mem_alloc and mem_free).
  SYNC_TABLE_OBJECT(DataIO* data_io, SyncTableLog log, KernelClient* client, ContainerMemory memory);

  // Fills the parameter table: one attribute read per name, one more after a failure. Throws
  // std::bad_alloc when the table's memory cannot be had.
  void build_parameters();
  const SYNC_TABLE_PARAMETER* find(const char* name, size_t name_length) const;

  int get_parameter(const char* param, void* value);
  int set_parameter(const char* param, const void* value);
  int do_calc();
  int parameter_data_type(const char* param, int* data_type) const;
  int is_parameter_protected(const char* param, int* protected_state) const;
  int get_parameter_list(char* parameter_list, int size) const;

  void log(int level, int line, const char* function, const char* format, ...)
      __attribute__((format(printf, 5, 6)));

  SyncTable table;
  std::vector<SYNC_TABLE_PARAMETER, ContainerAllocator<SYNC_TABLE_PARAMETER>> parameters;
  uint8_t initialized = 0;
  KernelClient* client;
  SyncTableLog log_sink;
};

// Consecutive names whose two attribute reads met a channel that sent nothing at all, after which the
// remaining names are left out instead of costing two silent phases each.
constexpr int kSilentNamesBeforeGivingUp = 3;
// Parameter texts longer than this are not names of the table.
constexpr size_t kMaxParamText = 256;

}  // namespace kov
