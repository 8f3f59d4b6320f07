// A stand-in AVX2 companion for the scaffolding tests. Variants leave out one function or fail the
// initialise; every variant counts the calls of its functions.
#include <stdint.h>

#include "kov/export.h"

namespace {
int32_t g_initialize_calls = 0;
int32_t g_terminate_calls = 0;
}  // namespace

#ifndef TEST_COMPANION_NO_INITIALIZE
KOV_API int32_t kov_test_companion_initialize(void) {
  ++g_initialize_calls;
#ifdef TEST_COMPANION_INIT_FAILS
  return 7;
#else
  return 0;
#endif
}
#endif

#ifndef TEST_COMPANION_NO_WORK
KOV_API int32_t kov_test_companion_work(int32_t x) { return x + 1; }
#endif

#ifndef TEST_COMPANION_NO_TERMINATE
KOV_API int32_t kov_test_companion_terminate(void) {
  ++g_terminate_calls;
  return 0;
}
#endif

KOV_API void kov_test_companion_counts(int32_t* initialize_calls, int32_t* terminate_calls) {
  *initialize_calls = g_initialize_calls;
  *terminate_calls = g_terminate_calls;
}
