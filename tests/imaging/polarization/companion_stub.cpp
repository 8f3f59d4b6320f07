// A stand-in for the polarization library's AVX2 companion (zuzuzuri_kov_polarization_processor_vector_avx2)
// for tests of how the library binds and calls it. It uses no AVX2 instruction: its transform copies the
// record and the matrices it was given and marks every element of each requested output. Variants:
//   COMPANION_STUB_NO_TRANSFORM  lacks the transform (the library's binding stops there)
//   COMPANION_STUB_INIT_FAILS    its module initialise answers 1
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "companion_stub.h"
#include "kov/export.h"

namespace {

using kov::polarization::cell_matrix_set;
using kov::polarization::polar_transform_parameters;

kov_test_polar_companion_state* state() {
  const char* text = getenv("KOV_TEST_POLAR_COMPANION_STATE");
  void* address = nullptr;
  if (text == nullptr || sscanf(text, "%p", &address) != 1) abort();
  return static_cast<kov_test_polar_companion_state*>(address);
}

}  // namespace

KOV_API int32_t qm_polarization_processor_vector_avx2_module_initialize(void) {
  state()->initialize_calls.fetch_add(1);
#ifdef COMPANION_STUB_INIT_FAILS
  return 1;
#else
  return 0;
#endif
}

#ifndef COMPANION_STUB_NO_TRANSFORM
KOV_API int32_t qm_polarization_processor_transform_vector_avx2(const polar_transform_parameters* p,
                                                                const cell_matrix_set* set) {
  kov_test_polar_companion_state* s = state();
  s->transform_calls.fetch_add(1);
  memcpy(s->last_record, p, sizeof s->last_record);
  for (int k = 0; k < 4; ++k) memcpy(s->last_matrices[k], set->position[k]->m, sizeof s->last_matrices[k]);
  const size_t n = static_cast<size_t>(p->width) * static_cast<size_t>(p->height);
  uint16_t* images[5] = {p->total_intensity_output, p->s1_output, p->s2_output, p->azimuth_output, p->dolp_output};
  for (uint16_t* image : images)
    for (size_t i = 0; image != nullptr && i < n; ++i) image[i] = kov_test_companion_mark;
  for (size_t i = 0; p->normalized_stokes_output != nullptr && i < 2 * n; ++i)
    memcpy(p->normalized_stokes_output + i, &kov_test_companion_float_mark, 4);
  return 0;
}
#endif

KOV_API int32_t qm_polarization_processor_vector_avx2_module_terminate(void) {
  state()->terminate_calls.fetch_add(1);
  return 0;
}
