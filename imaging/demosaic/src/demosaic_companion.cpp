// Exports of the AVX2 demosaic companion. Its module functions keep the companion's own logger reference
// (the companion writes no entries); the work function does not look at it.
//
// Test builds only: KOV_DEMOSAIC_COMPANION_TEST_COUNTS adds kov_test_demosaic_companion_counts;
// KOV_DEMOSAIC_COMPANION_TEST_NO_WORK leaves the work function out; KOV_DEMOSAIC_COMPANION_TEST_INIT_FAILS
// makes the module initialise answer 1.
#include <stdint.h>

#include <atomic>

#include "kov/imaging/module_refs.h"

#define KOV_BUILDING_DEMOSAIC_COMPANION
#include "kov/demosaic/demosaic_api.h"

namespace kov::demosaic::avx2 {
int32_t transform_interior(int32_t width, int32_t height, int32_t x_origin, int32_t y_origin, int32_t phase,
                           int32_t output_format, const uint16_t* input, uint16_t* output);
}

namespace {

kov::imaging::ModuleLoggerReference g_module("ZUZUZURI_KOV_DEMOSAIC_VECTOR_AVX2");

#ifdef KOV_DEMOSAIC_COMPANION_TEST_COUNTS
std::atomic<int32_t> g_initialize_calls{0};
std::atomic<int32_t> g_terminate_calls{0};
std::atomic<int32_t> g_work_calls{0};
#define KOV_COUNT(counter) counter.fetch_add(1)
#else
#define KOV_COUNT(counter) ((void)0)
#endif

}  // namespace

KOV_API int32_t qm_demosaic_vector_avx2_module_initialize(void) {
  KOV_COUNT(g_initialize_calls);
#ifdef KOV_DEMOSAIC_COMPANION_TEST_INIT_FAILS
  return 1;
#else
  return kov::imaging::companion_module_initialize(g_module);
#endif
}

KOV_API int32_t qm_demosaic_vector_avx2_module_terminate(void) {
  KOV_COUNT(g_terminate_calls);
  return kov::imaging::companion_module_terminate(g_module);
}

#ifndef KOV_DEMOSAIC_COMPANION_TEST_NO_WORK
KOV_API int32_t qm_demosaic_transform_interior_16_to_48_vector_avx2(int32_t width, int32_t height,
                                                                             int32_t x_origin, int32_t y_origin,
                                                                             int32_t color_filter_phase,
                                                                             int32_t output_format,
                                                                             const uint16_t* input_buffer,
                                                                             uint16_t* output_buffer) {
  KOV_COUNT(g_work_calls);
  return kov::demosaic::avx2::transform_interior(width, height, x_origin, y_origin, color_filter_phase,
                                                 output_format, input_buffer, output_buffer);
}
#endif

#ifdef KOV_DEMOSAIC_COMPANION_TEST_COUNTS
// Calls of the three functions since the library was loaded, and the companion's module count.
KOV_API void kov_test_demosaic_companion_counts(int32_t* initialize_calls, int32_t* terminate_calls,
                                                int32_t* work_calls, int32_t* module_count) {
  *initialize_calls = g_initialize_calls.load();
  *terminate_calls = g_terminate_calls.load();
  *work_calls = g_work_calls.load();
  *module_count = g_module.count();
}
#endif
