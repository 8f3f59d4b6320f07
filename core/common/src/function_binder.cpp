// Binding a library's functions by name from a table of required and optional names.
#include "kov/function_binder.h"

#include "kov/platform.h"

namespace kov {

void* SymbolSource::find(const char* name) const {
  if (!name) return nullptr;
  // A library handle wins: when one is set, a name it lacks answers null and get_function_ is not
  // tried.
  if (handle_) return kp_lib_symbol(handle_, name);
  if (get_function_) return get_function_(name);
  return nullptr;
}

BindResult bind_functions(const SymbolSource& source, std::span<const Binding> table, missing_name_fn on_missing,
                          void* context) {
  BindResult result;
  for (const Binding& row : table) {
    void* found = source.find(row.name);
    row.store(row.slot, found, row.fallback);
    // The slot has been stored by now, with the fallback passed along, so a missing optional name
    // ends quietly; a missing required one is counted and reported, and the walk goes on to the
    // remaining rows.
    if (found || !row.required) continue;
    if (result.missing++ == 0) result.first_missing = row.name;
    if (on_missing) on_missing(context, row.name);
  }
  return result;
}

void unbind_functions(std::span<const Binding> table) {
  for (const Binding& row : table) row.store(row.slot, nullptr, row.fallback);
}

}  // namespace kov
