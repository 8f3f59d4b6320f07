// Exports of the colour processing library's AVX2 companion (zodirire_dud_erive_vuzuvuderi_ravezi_riz2).
//
// This unit is built for the baseline processor: the library loads the companion and calls its module
// initialise for every colour processor, on any x86-64 CPU. The transforms enter the AVX2 units
// (avx2_kernels.cpp and the generated kernel units), which the library calls only on a processor with
// AVX2 and FMA; they hold no static state, so loading the companion runs no AVX2 instruction.
#include <stdint.h>

#include "kov/imaging/module_refs.h"

#define KOV_BUILDING_COLOR_COMPANION
#include "kov/color_vector_avx2.h"

namespace kov::color::avx2 {
int32_t transform_16_bit(const color_transform_params* p);
int32_t transform_8_bit(const color_transform_params* p);
}  // namespace kov::color::avx2

// The module functions: a reference count and the companion's logger, which writes no entries.
KOV_IMAGING_COMPANION_MODULE("ZODIRIRE_DUD_ERIVE_VUZUVUDERI_RAVEZI_RIZ2",
                             qm_color_processing_vector_avx2_module_initialize,
                             qm_color_processing_vector_avx2_module_terminate)

// The count of leading pixels converted, a multiple of 16 from 0 to the pixel count.
KOV_API int32_t qm_color_processing_transform_16_bit_output_vector_avx2(const kov::color::color_transform_params* p) {
  return kov::color::avx2::transform_16_bit(p);
}

KOV_API int32_t qm_color_processing_transform_8_bit_output_vector_avx2(const kov::color::color_transform_params* p) {
  return kov::color::avx2::transform_8_bit(p);
}
