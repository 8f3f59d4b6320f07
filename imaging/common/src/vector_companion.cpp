/*
 * Loads a companion library by name, resolves its functions into a holder and initialises it;
 * unbinding undoes this. A failed step is recorded in the holder's unavailable field rather than
 * returned, and a library already loaded stays in the holder until unbind.
 */
#include "kov/imaging/vector_companion.h"

#include <stdio.h>

#include <new>

#include "kov/platform.h"

namespace kov::imaging {

namespace {

template <class Fn>
bool bind(void* library, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(kp_lib_symbol(library, name));
  return out != nullptr;
}

// Binds in the order initialise, work functions, terminate; false at the first one missing.
bool bind_functions(VectorCompanion& holder, const CompanionNames& names) {
  if (!bind(holder.library, names.initialize, holder.initialize)) return false;
  if (names.work_count > kCompanionMaxWork) return false;
  for (size_t i = 0; i < names.work_count; ++i)
    if (!bind(holder.library, names.work[i], holder.work[i])) return false;
  return bind(holder.library, names.terminate, holder.terminate);
}

}  // namespace

void vector_companion_bind(VectorCompanion& holder, const CompanionNames& names) {
  holder = VectorCompanion{};
  char file_name[256];
  const int length = snprintf(file_name, sizeof file_name, "%s.dll", names.base_name);
  // A length of 256 or more means the name was cut short: a base name of 251 characters plus the
  // suffix still fits, 252 does not.
  if (length > 0 && static_cast<size_t>(length) < sizeof file_name) holder.library = kp_lib_load(file_name);
  const bool complete = holder.library != nullptr && bind_functions(holder, names) && holder.initialize() == 0;
  holder.unavailable = complete ? 0 : 1;
}

void vector_companion_unbind(VectorCompanion& holder) {
  // Terminate is bound last, so non-null means every function was found. It has to run while its
  // library is still loaded.
  if (holder.terminate != nullptr) holder.terminate();
  void* const library = holder.library;
  holder = VectorCompanion{};
  if (library != nullptr) kp_lib_unload(library);
}

// Null only when allocation fails; a companion that could not be bound still yields a holder, with
// unavailable set to 1.
VectorCompanion* vector_companion_create(const CompanionNames& names) {
  VectorCompanion* holder = new (std::nothrow) VectorCompanion;
  if (holder != nullptr) vector_companion_bind(*holder, names);
  return holder;
}

void vector_companion_release(VectorCompanion* holder) {
  if (holder == nullptr) return;
  vector_companion_unbind(*holder);
  delete holder;
}

}  // namespace kov::imaging
