// Libraries that discovery must load, look at and release again:
//   PROTOCOL_MODULE  a module of type "PROTOCOL" (never to be initialised by discovery)
//   otherwise        a library without qm_module_get_type
// Each one counts its loads in the environment variable TEST_<LIBRARY>_LOADS, which outlives the library,
// and the protocol module notes an initialise in TEST_PROTOCOL_INITIALISED.
#include <stdio.h>
#include <stdlib.h>

#include "kov/export.h"

#ifdef PROTOCOL_MODULE
#define LOADS_VARIABLE "TEST_PROTOCOL_LOADS"
KOV_API const char* qm_module_get_type(void) { return "PROTOCOL"; }
KOV_API const char* qm_module_get_name(void) { return "TEST_PROTOCOL"; }
KOV_API int qm_module_initialize(void) {
  setenv("TEST_PROTOCOL_INITIALISED", "1", 1);
  return 0;
}
KOV_API int qm_module_uninitialize(void) { return 0; }
#else
#define LOADS_VARIABLE "TEST_UNTYPED_LOADS"
KOV_API const char* qm_module_get_name(void) { return "TEST_UNTYPED"; }
#endif

__attribute__((constructor)) static void count_load() {
  const char* before = getenv(LOADS_VARIABLE);
  char text[16];
  snprintf(text, sizeof text, "%d", (before ? atoi(before) : 0) + 1);
  setenv(LOADS_VARIABLE, text, 1);
}
