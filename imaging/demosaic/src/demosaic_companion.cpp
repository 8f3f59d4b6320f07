// Exports of the AVX2 demosaic companion. Its module functions keep the companion's own logger reference
// (the companion writes no entries); the work function does not look at it. Test variants of the
// companion are built from tests/imaging/demosaic/companion_variant.cpp with the same kernels.
#include <stdint.h>

#include "kov/imaging/module_refs.h"

#define KOV_BUILDING_DEMOSAIC_COMPANION
#include "kov/demosaic/demosaic_api.h"
#include "demosaic_avx2.h"

KOV_IMAGING_COMPANION_MODULE("ZUZUZURI_KOV_DEMOSAIC_VECTOR_AVX2", qm_demosaic_vector_avx2_module_initialize,
                             qm_demosaic_vector_avx2_module_terminate)

KOV_API int32_t qm_demosaic_transform_interior_16_to_48_vector_avx2(int32_t width, int32_t height,
                                                                    int32_t x_origin, int32_t y_origin,
                                                                    int32_t color_filter_phase,
                                                                    int32_t output_format,
                                                                    const uint16_t* input_buffer,
                                                                    uint16_t* output_buffer) {
  return kov::demosaic::avx2::transform_interior(width, height, x_origin, y_origin, color_filter_phase,
                                                 output_format, input_buffer, output_buffer);
}
