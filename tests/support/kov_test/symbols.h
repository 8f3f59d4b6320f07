// Exports of a loaded library found by name. Works on a handle of kp_lib_load as on one of dlopen (the
// platform layer's handles are dlopen handles), so it serves linked and standalone tests alike.
#pragma once

#include <dlfcn.h>

namespace kov_test {

// The export `name` of `library` as a function of type F; null when the library or the export is missing
// (a null handle is never passed on, since dlsym would then search the whole process).
template <class F>
F symbol(void* library, const char* name) {
  return library && name ? reinterpret_cast<F>(dlsym(library, name)) : nullptr;
}

}  // namespace kov_test
