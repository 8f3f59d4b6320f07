// A module library without qm_module_initialize: it answers a name and one function.
#include "kov/export.h"

namespace {
int plain_answer() { return 7; }
}  // namespace

KOV_API const char* qm_module_get_name(void) { return "TEST_PLAIN_MODULE"; }
KOV_API void* qm_get_function(const char* name) {
  return name && name[0] == 'a' ? reinterpret_cast<void*>(&plain_answer) : nullptr;
}
