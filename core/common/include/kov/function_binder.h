// Binding a library's functions by name, from a table of required and optional names.
//
//   kv_dev_read_fn read = nullptr;
//   kv_log_fn log = nullptr;
//   const kov::Binding table[] = {
//     kov::required("kv_dev_read", read),
//     kov::optional("kv_log", log, kov::do_nothing<kv_log_fn>),   // or no fallback: stays null
//   };
//   kov::BindResult r = kov::bind_functions(kov::SymbolSource::library(handle), table,
//                                           [&](const char* name) { log_missing(name); });
//   if (!r.ok()) ...;   // r.missing required names were not found
//
// Names are looked up in a library handle (kp_lib_symbol) or through a module's qm_get_function. A name
// found fills its slot; a name not found gets the entry's fallback (null without one). Every entry is
// visited, so one run reports every missing required name. unbind_functions() puts every fallback back,
// for when the library is released.
//
// Threads: binding writes the slots and calls nothing in the library but the lookup; the owner binds
// before it lets other threads use the slots (or under its own lock). Owns: nothing; the slots and the
// table are the caller's, the names must live as long as the table.
#pragma once

#include <span>
#include <type_traits>

#include "kov/module_interface.h"

namespace kov {

// Where names are looked up. A source without a handle or function finds nothing.
class SymbolSource {
 public:
  static SymbolSource library(void* handle) { return SymbolSource(handle, nullptr); }
  static SymbolSource module(qm_get_function_fn get_function) { return SymbolSource(nullptr, get_function); }
  // The address of the named function, null when missing (and for a null name).
  void* find(const char* name) const;

 private:
  SymbolSource(void* handle, qm_get_function_fn get_function) : handle_(handle), get_function_(get_function) {}
  void* handle_;
  qm_get_function_fn get_function_;
};

// A generic function pointer type; every entry's fallback is kept in this form and cast back to the
// slot's own type, which is a round trip the language defines.
using any_function = void (*)();

// One row of a binding table. Build rows with required() and optional().
struct Binding {
  const char* name;
  void* slot;  // address of a function pointer of the row's type
  void (*store)(void* slot, void* found, any_function fallback);
  any_function fallback;  // null: the slot becomes null when the name is missing
  bool required;
};

namespace detail {
template <class Fn>
void store_function(void* slot, void* found, any_function fallback) {
  *static_cast<Fn*>(slot) = found ? reinterpret_cast<Fn>(found) : reinterpret_cast<Fn>(fallback);
}

template <class Fn>
struct Nothing;
template <class R, class... A>
struct Nothing<R (*)(A...)> {
  static R call(A...) {
    if constexpr (!std::is_void_v<R>) return R{};
  }
};
template <class R, class... A>
struct Nothing<R (*)(A..., ...)> {
  static R call(A..., ...) {
    if constexpr (!std::is_void_v<R>) return R{};
  }
};
}  // namespace detail

// A stand-in of any function type: no effect, answers 0 (null, false).
template <class Fn>
inline constexpr Fn do_nothing = &detail::Nothing<Fn>::call;

template <class Fn>
Binding required(const char* name, Fn& slot, Fn fallback = nullptr) {
  static_assert(std::is_pointer_v<Fn> && std::is_function_v<std::remove_pointer_t<Fn>>);
  return Binding{name, &slot, &detail::store_function<Fn>, reinterpret_cast<any_function>(fallback), true};
}

template <class Fn>
Binding optional(const char* name, Fn& slot, Fn fallback = nullptr) {
  Binding row = required(name, slot, fallback);
  row.required = false;
  return row;
}

struct BindResult {
  int missing = 0;                      // required names not found
  const char* first_missing = nullptr;  // the first of them in table order
  bool ok() const { return missing == 0; }
};

using missing_name_fn = void (*)(void* context, const char* name);

// Binds every row; on_missing (when given) is called once per missing required name, in table order.
BindResult bind_functions(const SymbolSource& source, std::span<const Binding> table,
                          missing_name_fn on_missing = nullptr, void* context = nullptr);

template <class OnMissing>
  requires std::is_invocable_v<OnMissing&, const char*>
BindResult bind_functions(const SymbolSource& source, std::span<const Binding> table, OnMissing&& on_missing) {
  using Callable = std::remove_reference_t<OnMissing>;
  auto call = [](void* context, const char* name) { (*static_cast<Callable*>(context))(name); };
  return bind_functions(source, table, call, const_cast<void*>(static_cast<const void*>(&on_missing)));
}

// Puts every row's fallback (or null) back into its slot.
void unbind_functions(std::span<const Binding> table);

}  // namespace kov
