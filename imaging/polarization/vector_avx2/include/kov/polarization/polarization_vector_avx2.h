// The polarization library's AVX2 companion, libzuzuzuri_kov_polarization_processor_vector_avx2.so: the
// whole transform of one image in AVX2 kernels, 16 columns of two rows per vector step, the rest of each
// row pair and the last rows by the same per-pixel routines as the library's (the companion's own copy).
// The library loads it at its first module initialise and calls the transform on processors with AVX2.
//
// The transform takes a record the library has validated and filled (polar_transform_parameters.h) and the
// matrix set of the record's phase. It checks nothing, tests no processor feature, allocates nothing,
// writes only the requested outputs (nothing when none is requested) and returns 0. It must run only
// where AVX2 runs; the module functions run anywhere.
//
// Results agree bit for bit with the library's SSE kernels for the normalised pair, the DoLP and the
// full-scale S images. Two documented differences remain:
//   - azimuth: vector steps scale (theta * K + 90) * (max / 180), the per-pixel routines
//     ((theta * K + 90) * max) / 180, so a pixel can be one count apart where one path computes it in a
//     vector step and the other in a per-pixel routine (the SSE steps cover 4 columns, these 16);
//   - a NaN S1 (possible only with custom matrices) counts as zero in the vector lanes and as non-zero in
//     the per-pixel routines.
// Rescaled S images use (S * max) * R in the vector steps, R the processor's reciprocal estimate of the
// full scale, and (max * S) / full scale in the per-pixel routines.
//
// Threads/Owns: transforms on different output buffers may run at once on any threads; each reads the
// record, the matrices and the input and keeps nothing of them after it returns. The module functions
// serialise on the companion's own lock; the first initialise creates its logger
// "ZUZUZURI_KOV_POLARIZATION_PROCESSOR_VECTOR_AVX2", the last terminate deletes it, a terminate without
// an initialise changes nothing. All three return 0.
#pragma once

#include <stdint.h>

#include "kov/export.h"
#include "kov/polarization/polar_transform_parameters.h"

KOV_API int32_t qm_polarization_processor_transform_vector_avx2(
    const kov::polarization::polar_transform_parameters* record, const kov::polarization::cell_matrix_set* matrices);
KOV_API int32_t qm_polarization_processor_vector_avx2_module_initialize(void);
KOV_API int32_t qm_polarization_processor_vector_avx2_module_terminate(void);

using qm_polarization_avx2_transform_fn = int32_t (*)(const kov::polarization::polar_transform_parameters*,
                                                      const kov::polarization::cell_matrix_set*);
using qm_polarization_avx2_module_fn = int32_t (*)(void);
