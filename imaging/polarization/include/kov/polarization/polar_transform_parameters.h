// The record of one polarization transform and the calibration types it refers to, shared by the
// polarization library (zuzuzuri_kov_polarization_processor) and its AVX2 companion
// (zuzuzuri_kov_polarization_processor_vector_avx2).
//
// Threads/Owns: the library fills one record on the stack of each transform, after validating the call,
// and hands its address and that of the phase's cell_matrix_set to the companion or to its own kernels for
// the duration of that call only. The record and the matrix set belong to the caller of the companion; the
// buffers they point to belong to the application. Nothing keeps either after the call returns.
//
// The record crosses to the companion as a binary block: both libraries are built from this declaration,
// and the static_asserts pin its 64-bit layout (natural alignment: 4 bytes of padding after polar_phase,
// 88 bytes in all).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kov::polarization {

// A 4x4 matrix stored row by row: element (r, c) is m[4r + c]. Column c weighs sample c of a pixel's
// window (the pixel, its horizontal neighbour, its vertical neighbour, the diagonal one). Row 0 gives
// twice S0, row 1 S1, row 2 S2; row 3 is kept and never used.
struct calibration_matrix {
  float m[16];
};

// The matrices of the four positions of a 2x2 block whose top-left pixel lies at an even row and an even
// column of the image: top-left, top-right, bottom-left, bottom-right. The pointers lead into the
// processor's own matrices.
struct cell_matrix_set {
  const calibration_matrix* position[4];
};

enum cell_position : int { top_left = 0, top_right = 1, bottom_left = 2, bottom_right = 3 };

struct polar_transform_parameters {
  int32_t height;                    // rows, at least 2
  int32_t width;                     // columns, at least 2
  int32_t polar_phase;               // 0..3: phase of the image's first pixel (after the origin remap)
  const uint16_t* input;             // width*height samples, row after row
  int32_t bit_depth;                 // 0..16
  float full_scale_value;            // (1 << bit_depth) - 1 as a float
  float max_value_float;             // max_value as a float
  int32_t max_value;                 // 1..65535
  float* normalized_stokes_output;   // output 1: S1/S0, S2/S0 per pixel (2*width*height floats), or null
  uint16_t* total_intensity_output;  // output 2: S0, or null
  uint16_t* s1_output;               // output 3: S1, or null
  uint16_t* s2_output;               // output 4: S2, or null
  uint16_t* azimuth_output;          // output 5: angle of polarization, or null
  uint16_t* dolp_output;             // output 6: degree of linear polarization, or null
};

static_assert(sizeof(void*) == 8, "the record's layout is fixed for 64-bit targets");
static_assert(offsetof(polar_transform_parameters, height) == 0);
static_assert(offsetof(polar_transform_parameters, width) == 4);
static_assert(offsetof(polar_transform_parameters, polar_phase) == 8);
static_assert(offsetof(polar_transform_parameters, input) == 16);
static_assert(offsetof(polar_transform_parameters, bit_depth) == 24);
static_assert(offsetof(polar_transform_parameters, full_scale_value) == 28);
static_assert(offsetof(polar_transform_parameters, max_value_float) == 32);
static_assert(offsetof(polar_transform_parameters, max_value) == 36);
static_assert(offsetof(polar_transform_parameters, normalized_stokes_output) == 40);
static_assert(offsetof(polar_transform_parameters, total_intensity_output) == 48);
static_assert(offsetof(polar_transform_parameters, s1_output) == 56);
static_assert(offsetof(polar_transform_parameters, s2_output) == 64);
static_assert(offsetof(polar_transform_parameters, azimuth_output) == 72);
static_assert(offsetof(polar_transform_parameters, dolp_output) == 80);
static_assert(sizeof(polar_transform_parameters) == 88);
static_assert(sizeof(calibration_matrix) == 64);
static_assert(sizeof(cell_matrix_set) == 32);

// The companion's transform: (record, matrix set of the record's phase) -> 0. Its result is not used.
using polar_companion_transform_fn = int32_t (*)(const polar_transform_parameters*, const cell_matrix_set*);

}  // namespace kov::polarization
