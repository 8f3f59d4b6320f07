// libzuzuzuri_kov_polarization_processor.so: a 16-bit frame of a 2x2 polarizer mosaic (0, 45, 90, 135
// degrees) becomes up to six images: the normalised Stokes pair S1/S0, S2/S0 (floats) and S0, S1, S2, the
// angle of polarization and the degree of linear polarization (16-bit, bounded by the caller's max value).
//
// Applications load the library by name and look the functions up by name; these declarations give their
// types. Every function answers a polarization_error code. Until a module initialise (and after the last
// terminate) every function but the two module functions answers module_not_initialized (2) and touches none
// of its arguments.
//
// Threads/Owns:
// - Module initialise and terminate nest by reference counting and may be called from any thread; the
//   terminate that ends the last initialise must not overlap any other call into the library.
// - A processor is the application's from create until destroy; it survives a module terminate (and can be
//   used again after the next initialise). Its matrices must not be set while a transform runs on it, and
//   it must not be destroyed while another call uses it. Otherwise any number of transforms may run at once,
//   on one processor or several.
// - Transforms run wholly on the caller's thread, in its floating-point rounding mode, allocate nothing and
//   keep nothing. The input and the output buffers are the caller's; sizes are not checked and overlap is
//   detected only as equal start addresses.
//
// Arithmetic (single precision, no fused multiply-add, the processor's reciprocal estimate for the
// azimuth's ratios and the DoLP): every pixel of an image follows the same per-pixel rule, with two
// documented exceptions between the four-pixel vector steps and the per-pixel routines of the row tails
// and borders, neither of them a fault:
// - the azimuth is scaled as (angle * K + 90) * (max / 180) in the vector steps and as
//   ((angle * K + 90) * max) / 180 elsewhere; the two can differ by one count;
// - when the max value is not the full scale of the bit depth, the S images are rescaled by
//   (S * max) * estimate(1 / full scale) in the vector steps and by (max * S) / full scale elsewhere (a
//   count or so apart; up to about 24 counts at max 65535 on a processor with a coarse estimate).
// An S1 that is not a number (custom matrices with non-finite entries only) counts as non-zero in the
// azimuth's case selection on every path.
#pragma once

#include <stdint.h>

#include "kov/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* qm_polarization_processor;

// Both always answer 0. The first initialise (again after a full terminate) opens the module's log and
// binds the AVX2 companion zuzuzuri_kov_polarization_processor_vector_avx2 when it is there.
KOV_API int32_t qm_polarization_processor_module_initialize(void);
KOV_API int32_t qm_polarization_processor_module_terminate(void);

// Stores a new processor through `processor`, with the default matrices (S0 = half the window's sum,
// S1 = I0 - I90, S2 = I45 - I135). 1 without SSE; 4 for a null `processor`.
KOV_API int32_t qm_polarization_processor_create_polarization_processor(qm_polarization_processor* processor);
KOV_API int32_t qm_polarization_processor_destroy_polarization_processor(qm_polarization_processor processor);

// The matrices for the 0, 45, 90 and 135 degree pixels: 16 floats each, row by row (rows 2*S0, S1, S2 and
// an unused fourth; columns weigh the pixel, its right neighbour, the pixel below, the pixel below right).
// A null pointer leaves that matrix alone; every float pattern is stored and read back unchanged.
KOV_API int32_t qm_polarization_processor_set_custom_calibration_coefficients(qm_polarization_processor processor,
                                                                              const float* matrix_0,
                                                                              const float* matrix_45,
                                                                              const float* matrix_90,
                                                                              const float* matrix_135);
KOV_API int32_t qm_polarization_processor_get_custom_calibration_coefficients(qm_polarization_processor processor,
                                                                              float* matrix_0, float* matrix_45,
                                                                              float* matrix_90, float* matrix_135);

// polar_phase: 0..3 for the polarizer (0, 45, 90, 135 degrees) of the sensor's origin pixel; x_origin and
// y_origin place the image's first pixel on the sensor (only their parities count). Input: width*height
// samples; each requested 16-bit output width*height values, normalized_stokes_output 2*width*height
// floats; a null output is not computed. Every 16-bit output is bounded by max_value; when max_value is
// not (1 << bit_depth) - 1 the S images are rescaled by max_value / ((1 << bit_depth) - 1).
KOV_API int32_t qm_polarization_processor_transform(qm_polarization_processor processor, int32_t polar_phase,
                                                    const uint16_t* input, int32_t x_origin, int32_t y_origin,
                                                    int32_t width, int32_t height, uint32_t bit_depth,
                                                    uint16_t max_value, float* normalized_stokes_output,
                                                    uint16_t* total_intensity_output, uint16_t* s1_output,
                                                    uint16_t* s2_output, uint16_t* azimuth_output,
                                                    uint16_t* dolp_output);

typedef int32_t (*qm_polarization_module_fn)(void);
typedef int32_t (*qm_polarization_create_fn)(qm_polarization_processor*);
typedef int32_t (*qm_polarization_destroy_fn)(qm_polarization_processor);
typedef int32_t (*qm_polarization_set_coefficients_fn)(qm_polarization_processor, const float*, const float*,
                                                       const float*, const float*);
typedef int32_t (*qm_polarization_get_coefficients_fn)(qm_polarization_processor, float*, float*, float*, float*);
typedef int32_t (*qm_polarization_transform_fn)(qm_polarization_processor, int32_t, const uint16_t*, int32_t,
                                                int32_t, int32_t, int32_t, uint32_t, uint16_t, float*, uint16_t*,
                                                uint16_t*, uint16_t*, uint16_t*, uint16_t*);

#ifdef __cplusplus
}  // extern "C"

namespace kov::polarization {

// Result codes of the polarization library (its own set, not the demosaic's and colour library's).
enum polarization_error : int32_t {
  success = 0,
  processor_creation_failed = 1,  // create: no SSE, or an unexpected failure
  module_not_initialized = 2,
  out_of_memory = 3,              // create
  null_processor_handle = 4,      // also create with a null result pointer
  null_input_buffer = 5,
  no_output_requested = 6,
  output_is_input = 7,
  duplicate_output_buffer = 8,
  invalid_polar_phase = 9,        // outside 0..3
  zero_max_value = 10,
  invalid_width = 11,             // below 2
  invalid_height = 12,            // below 2
  unsupported_bit_depth = 13,     // above 16
};

}  // namespace kov::polarization
#endif
