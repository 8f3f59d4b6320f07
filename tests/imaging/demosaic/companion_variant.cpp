// Test variants of the AVX2 demosaic companion, each built under the companion's name into a folder of its
// own, with the companion's kernels. Every variant counts the calls of its functions and exports them
// (kov_test_demosaic_companion_counts); beyond that:
//   COMPANION_VARIANT_NO_WORK     the work function is left out
//   COMPANION_VARIANT_INIT_FAILS  the module initialise answers 1 (and acquires nothing)
#include <stdint.h>

#include <atomic>

#include "demosaic_avx2.h"
#include "kov/export.h"
#include "kov/imaging/module_refs.h"

namespace {

kov::imaging::ModuleLoggerReference g_module("ZUZUZURI_KOV_DEMOSAIC_VECTOR_AVX2");
std::atomic<int32_t> g_initialize_calls{0};
std::atomic<int32_t> g_terminate_calls{0};
std::atomic<int32_t> g_work_calls{0};

}  // namespace

KOV_API int32_t qm_demosaic_vector_avx2_module_initialize(void) {
  g_initialize_calls.fetch_add(1);
#ifdef COMPANION_VARIANT_INIT_FAILS
  return 1;
#else
  return kov::imaging::companion_module_initialize(g_module);
#endif
}

KOV_API int32_t qm_demosaic_vector_avx2_module_terminate(void) {
  g_terminate_calls.fetch_add(1);
  return kov::imaging::companion_module_terminate(g_module);
}

#ifndef COMPANION_VARIANT_NO_WORK
KOV_API int32_t qm_demosaic_transform_interior_16_to_48_vector_avx2(int32_t width, int32_t height, int32_t x_origin,
                                                                    int32_t y_origin, int32_t color_filter_phase,
                                                                    int32_t output_format,
                                                                    const uint16_t* input_buffer,
                                                                    uint16_t* output_buffer) {
  g_work_calls.fetch_add(1);
  return kov::demosaic::avx2::transform_interior(width, height, x_origin, y_origin, color_filter_phase,
                                                 output_format, input_buffer, output_buffer);
}
#endif

// Calls of the three functions since the library was loaded, and the companion's module count.
KOV_API void kov_test_demosaic_companion_counts(int32_t* initialize_calls, int32_t* terminate_calls,
                                                int32_t* work_calls, int32_t* module_count) {
  *initialize_calls = g_initialize_calls.load();
  *terminate_calls = g_terminate_calls.load();
  *work_calls = g_work_calls.load();
  *module_count = g_module.count();
}
