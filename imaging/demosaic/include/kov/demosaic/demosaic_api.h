// Exported functions of the demosaic library (zuzuzuri_kov_demosaic) and its AVX2 companion
// (zuzuzuri_kov_demosaic_vector_avx2), for callers that bind them by name.
//
// Every function returns a 32-bit signed result; the transforms answer image_processing_error codes
// (kov/imaging/image_types.h). Input: width*height unsigned 16-bit samples, row after row. Output:
// 3*width*height unsigned 16-bit samples in the chosen color_format, aligned to its samples. The two
// buffers must be different; their sizes are the caller's responsibility.
//
// Threads: a transform runs wholly on the caller's thread, takes no lock and keeps no state between
// calls, so transforms on different buffers may run at once on any number of threads. Initialise and
// terminate serialise on the library's mutexes and may come from any thread, but no transform may overlap
// the terminate that ends the module (the last one), nor start before the initialise it relies on has
// returned. The companion's work function likewise runs on its caller's thread and may run concurrently.
// Owns: the library owns its logger and the loaded companion from the first initialise to the last
// terminate (or to unloading; at process exit it leaves both in place for transforms still running). The
// caller owns both buffers; a transform reads and writes them only during the call.
#pragma once

#include <stdint.h>

#include "kov/export.h"

#ifdef KOV_BUILDING_DEMOSAIC
KOV_API int32_t qm_demosaic_module_initialize(void);
KOV_API int32_t qm_demosaic_module_terminate(void);
KOV_API int32_t qm_demosaic_transform_16_to_48(int32_t width, int32_t height, int32_t x_origin, int32_t y_origin,
                                               int32_t color_filter_phase, int32_t output_format,
                                               int32_t color_filter_type, int32_t bit_depth,
                                               const uint16_t* input_buffer, uint16_t* output_buffer);
KOV_API int32_t qm_demosaic_transform_test_16_to_48(int32_t width, int32_t height, int32_t x_origin,
                                                    int32_t y_origin, int32_t color_filter_phase,
                                                    int32_t output_format, int32_t color_filter_type,
                                                    int32_t bit_depth, const uint16_t* input_buffer,
                                                    uint16_t* output_buffer, int32_t use_vector);
#endif

#ifdef KOV_BUILDING_DEMOSAIC_COMPANION
KOV_API int32_t qm_demosaic_vector_avx2_module_initialize(void);
KOV_API int32_t qm_demosaic_vector_avx2_module_terminate(void);
KOV_API int32_t qm_demosaic_transform_interior_16_to_48_vector_avx2(int32_t width, int32_t height,
                                                                    int32_t x_origin, int32_t y_origin,
                                                                    int32_t color_filter_phase,
                                                                    int32_t output_format,
                                                                    const uint16_t* input_buffer,
                                                                    uint16_t* output_buffer);
#endif

// Function types.
typedef int32_t (*qm_demosaic_module_fn)(void);
typedef int32_t (*qm_demosaic_transform_fn)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                            const uint16_t*, uint16_t*);
typedef int32_t (*qm_demosaic_transform_test_fn)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                                 int32_t, const uint16_t*, uint16_t*, int32_t);
typedef int32_t (*qm_demosaic_interior_fn)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, const uint16_t*,
                                           uint16_t*);
