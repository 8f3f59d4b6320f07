// A module library whose initialise answers 3; it counts its initialise and uninitialise calls.
#include "kov/export.h"

namespace {
int g_initialize_calls = 0;
int g_uninitialize_calls = 0;
}  // namespace

KOV_API int qm_module_initialize(void) {
  ++g_initialize_calls;
  return 3;
}
KOV_API int qm_module_uninitialize(void) {
  ++g_uninitialize_calls;
  return 0;
}
KOV_API void test_module_counts(int* initialize_calls, int* uninitialize_calls) {
  *initialize_calls = g_initialize_calls;
  *uninitialize_calls = g_uninitialize_calls;
}
