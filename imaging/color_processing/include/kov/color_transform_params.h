// The parameter record of one colour transform, shared by the colour processing library
// (zuzuzuri_kov_color_processing) and its AVX2 companion (zodirire_dud_erive_vuzuvuderi_ravezi_riz2).
//
// The colour processing library fills one record on the stack of the exported transform, validates it and
// hands its address to the companion and to its own scalar kernels. Both libraries are built from this one
// declaration; the static_asserts below pin the 64-bit layout, so a change here that moves a field breaks
// the build of both sides instead of silently disagreeing at run time.
//
// Threads/Owns: a record belongs to one transform call on one thread, on that call's stack; the companion
// and the kernels read it (and the tables and buffers it points to) only during the call and keep nothing.
// The tables and the processor are the processor's, the buffers the caller's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kov/imaging/image_types.h"

namespace kov::color {

// color_format (planar_bgr 0, interleaved_bgr 1, interleaved_rgb 2) and image_processing_error are the
// image libraries' shared enumerations.
using imaging::color_format;
using imaging::image_processing_error;
using imaging::interleaved_bgr;
using imaging::interleaved_rgb;
using imaging::planar_bgr;

// One look-up table's entries: 2^(bit depth) unsigned 32-bit words.
using lut_data = uint32_t*;

// The switches (the six table enables and alpha) are bytes: the library writes 0 or 1, and a reader takes
// any non-zero byte as on. As bytes, any value a caller stores there is a defined value for both sides.

struct color_transform_params {
  const uint16_t* input_buffer;  // first input sample
  int32_t input_format;          // color_format of the input
  const uint32_t* blue_input_lut;
  uint8_t blue_input_lut_enabled;
  const uint32_t* green_input_lut;
  uint8_t green_input_lut_enabled;
  const uint32_t* red_input_lut;
  uint8_t red_input_lut_enabled;
  // The color_correction object; its first member is the 3x3 float matrix (row-major, rows and columns in
  // the order red, green, blue), which the kernels read through this pointer.
  const void* processor;
  uint16_t blue_min;  // clamp bounds of the matrix results, inclusive
  uint16_t blue_max;
  uint16_t green_min;
  uint16_t green_max;
  uint16_t red_min;
  uint16_t red_max;
  const uint32_t* blue_output_lut;
  uint8_t blue_output_lut_enabled;
  const uint32_t* green_output_lut;
  uint8_t green_output_lut_enabled;
  const uint32_t* red_output_lut;
  uint8_t red_output_lut_enabled;
  int32_t blue_shift;  // -15..15: positive shifts left, negative right, 0 none
  int32_t green_shift;
  int32_t red_shift;
  void* output_buffer;    // first output sample: uint16_t for 16-bit output, uint8_t for 8-bit output
  int32_t output_format;  // color_format of the output
  uint8_t alpha;          // each output pixel has a fourth sample, written 0
  int32_t pixel_count;
  // Last valid index of the input tables (2^(input bit depth) - 1). The input samples are not bounded by
  // the validation, so a kernel that applies an input table uses min(sample, input_lut_last_index) as the
  // index: a sample beyond a small table takes the table's last entry instead of reading past its end.
  uint32_t input_lut_last_index;
};

// The 64-bit layout, fixed: both libraries read the record at these offsets.
static_assert(sizeof(void*) == 8, "the record layout below is the 64-bit one");
static_assert(offsetof(color_transform_params, input_buffer) == 0);
static_assert(offsetof(color_transform_params, input_format) == 8);
static_assert(offsetof(color_transform_params, blue_input_lut) == 16);
static_assert(offsetof(color_transform_params, blue_input_lut_enabled) == 24);
static_assert(offsetof(color_transform_params, green_input_lut) == 32);
static_assert(offsetof(color_transform_params, green_input_lut_enabled) == 40);
static_assert(offsetof(color_transform_params, red_input_lut) == 48);
static_assert(offsetof(color_transform_params, red_input_lut_enabled) == 56);
static_assert(offsetof(color_transform_params, processor) == 64);
static_assert(offsetof(color_transform_params, blue_min) == 72);
static_assert(offsetof(color_transform_params, blue_max) == 74);
static_assert(offsetof(color_transform_params, green_min) == 76);
static_assert(offsetof(color_transform_params, green_max) == 78);
static_assert(offsetof(color_transform_params, red_min) == 80);
static_assert(offsetof(color_transform_params, red_max) == 82);
static_assert(offsetof(color_transform_params, blue_output_lut) == 88);
static_assert(offsetof(color_transform_params, blue_output_lut_enabled) == 96);
static_assert(offsetof(color_transform_params, green_output_lut) == 104);
static_assert(offsetof(color_transform_params, green_output_lut_enabled) == 112);
static_assert(offsetof(color_transform_params, red_output_lut) == 120);
static_assert(offsetof(color_transform_params, red_output_lut_enabled) == 128);
static_assert(offsetof(color_transform_params, blue_shift) == 132);
static_assert(offsetof(color_transform_params, green_shift) == 136);
static_assert(offsetof(color_transform_params, red_shift) == 140);
static_assert(offsetof(color_transform_params, output_buffer) == 144);
static_assert(offsetof(color_transform_params, output_format) == 152);
static_assert(offsetof(color_transform_params, alpha) == 156);
static_assert(offsetof(color_transform_params, pixel_count) == 160);
static_assert(offsetof(color_transform_params, input_lut_last_index) == 164);
static_assert(sizeof(color_transform_params) == 168);

}  // namespace kov::color
