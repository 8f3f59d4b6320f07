// Exported functions of the colour processing library's AVX2 companion
// (zodirire_dud_erive_vuzuvuderi_ravezi_riz2), for callers that bind them by name: the colour processing
// library binds all four for every processor it creates and calls a transform only on a processor with
// AVX2 and FMA.
//
// A transform converts the leading whole 16-pixel blocks of the record's image (all of them for interleaved
// output, all but the last one for 16-bit planar output, all but the last six for 8-bit planar output) and
// returns their pixel count, 0 to pixel_count; the caller converts the rest. It checks nothing: the record
// must be validated and complete (kov/color_transform_params.h).
//
// Threads: transforms may run at once on any number of threads, on the same record and processor too;
// they keep no state and take no lock. The module functions take the companion's own mutex and must not
// run while a transform of the same caller does.
// Owns: nothing of the caller's. A transform reads the record, the processor's matrix, the input and the
// enabled tables, and writes only the output buffer (8-bit planar output also writes 0 over the 16 pixels
// of each plane after the last converted block, which the caller writes again); it keeps no pointer after
// it returns.
#pragma once

#include <stdint.h>

#include "kov/color_transform_params.h"
#include "kov/export.h"

#ifdef KOV_BUILDING_COLOR_COMPANION
// 0 always; calls nest (a reference count), a terminate at a count of 0 changes nothing.
KOV_API int32_t qm_color_processing_vector_avx2_module_initialize(void);
KOV_API int32_t qm_color_processing_vector_avx2_module_terminate(void);
KOV_API int32_t qm_color_processing_transform_16_bit_output_vector_avx2(const kov::color::color_transform_params* p);
KOV_API int32_t qm_color_processing_transform_8_bit_output_vector_avx2(const kov::color::color_transform_params* p);
#endif

// Function types.
typedef int32_t (*qm_color_vector_module_fn)(void);
typedef int32_t (*qm_color_vector_transform_fn)(const kov::color::color_transform_params*);
