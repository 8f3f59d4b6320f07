// libzuzuzuri_kov_color_processing.so: colour correction of 48-bit colour images (three 16-bit samples per
// pixel) into 48-, 64-, 24- or 32-bit pixels: three input look-up tables, a 3x3 colour matrix, clamping,
// three output look-up tables and shifts.
//
// Applications load the library by name and look the functions up by name; these declarations give their
// types. Every function but the two module functions answers 1 (module_not_initialized), or null, until a
// module initialise has bound the outside look-up-table library; other results are
// image_processing_error codes (kov/imaging/image_types.h).
//
// Threads: every function runs wholly on the caller's thread; the library starts none. Initialise and
// terminate serialise on the module's mutex and may come from any thread, but no other call may overlap
// the terminate that ends the module (the last one), and a processor's calls must not overlap each other
// (a transform reads the tables, matrix and switches that the other calls write). Different processors may
// be used on different threads at once, transforms included. A transform runs its pixel work in the
// default floating-point environment (round to nearest, exceptions masked) and restores the caller's.
// Owns: the library owns each processor, its six tables and its binding of the AVX2 companion from
// creation to qm_color_destroy_color_processor (a processor left after the last terminate is never
// freed). The table pointers the getters hand out stay valid until the processor is destroyed; the
// application writes the entries through them between transforms. The caller owns the input and output
// buffers; a transform reads and writes them only during the call and keeps no pointer to them.
#pragma once

#include <stdint.h>

#include "kov/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* qm_color_processor;

// 0; 1 when the look-up-table library zuzuzuri_kov_LUT or one of its six functions is missing. Calls nest.
KOV_API int32_t qm_color_processing_module_initialize(void);
KOV_API int32_t qm_color_processing_module_terminate(void);

// Bit depths 0 to 16 size the input and output tables (2^depth entries). Null on failure.
KOV_API qm_color_processor qm_color_create_color_processor(int32_t input_bit_depth, int32_t output_bit_depth);
// As above, with the AVX2 companion used when avx2 is non-zero (the caller vouches for AVX2 and FMA).
KOV_API qm_color_processor qm_color_create_color_processor_test(int32_t input_bit_depth,
                                                                int32_t output_bit_depth, int32_t avx2);
KOV_API int32_t qm_color_destroy_color_processor(qm_color_processor processor);

// The tables' 32-bit entries, valid until the processor is destroyed; null for a null handle.
KOV_API uint32_t* qm_color_get_blue_input_LUT(qm_color_processor processor);
KOV_API uint32_t* qm_color_get_green_input_LUT(qm_color_processor processor);
KOV_API uint32_t* qm_color_get_red_input_LUT(qm_color_processor processor);
KOV_API uint32_t* qm_color_get_blue_output_LUT(qm_color_processor processor);
KOV_API uint32_t* qm_color_get_green_output_LUT(qm_color_processor processor);
KOV_API uint32_t* qm_color_get_red_output_LUT(qm_color_processor processor);

// Non-zero switches a table on, 0 off.
KOV_API int32_t qm_color_enable_input_LUTs(qm_color_processor processor, int32_t blue, int32_t green, int32_t red);
KOV_API int32_t qm_color_enable_output_LUTs(qm_color_processor processor, int32_t blue, int32_t green, int32_t red);

// matrix: nine floats, row-major; rows give output red, green, blue, columns weigh input red, green, blue.
// Append replaces the processor's matrix M by M x matrix; a null matrix answers 3. Clear sets the identity.
KOV_API int32_t qm_color_append_matrix(qm_color_processor processor, const float* matrix);
KOV_API int32_t qm_color_clear_matrix(qm_color_processor processor);

// 15 arguments: handle, input buffer (16-bit samples), input color_format, the six clamp bounds (low 16
// bits used), the three shift distances (-15..15; positive left, negative right), output buffer, output
// color_format, pixel count.
#define KOV_COLOR_TRANSFORM_ARGS(out_type)                                                                  \
  qm_color_processor processor, const uint16_t *input, int32_t input_format, int32_t blue_min,              \
      int32_t blue_max, int32_t green_min, int32_t green_max, int32_t red_min, int32_t red_max,             \
      int32_t blue_shift, int32_t green_shift, int32_t red_shift, out_type *output, int32_t output_format, \
      int32_t pixel_count
KOV_API int32_t qm_color_transform_48_to_48(KOV_COLOR_TRANSFORM_ARGS(uint16_t));
KOV_API int32_t qm_color_transform_48_to_64(KOV_COLOR_TRANSFORM_ARGS(uint16_t));
KOV_API int32_t qm_color_transform_48_to_24(KOV_COLOR_TRANSFORM_ARGS(uint8_t));
KOV_API int32_t qm_color_transform_48_to_32(KOV_COLOR_TRANSFORM_ARGS(uint8_t));

typedef int32_t (*qm_color_transform_16_fn)(KOV_COLOR_TRANSFORM_ARGS(uint16_t));
typedef int32_t (*qm_color_transform_8_fn)(KOV_COLOR_TRANSFORM_ARGS(uint8_t));

#ifdef __cplusplus
}  // extern "C"
#endif
