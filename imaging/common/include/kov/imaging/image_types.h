// Enumerations shared by the image libraries (demosaic, colour processing, polarization).
//
// All of them travel through the exported functions as 32-bit signed integers; the enumerators give the
// values their names. They are plain enums on purpose: callers compare and pass them as int.
//
// Threads/Owns: constants and a pure function only; nothing is held.
#pragma once

#include <stdint.h>

namespace kov::imaging {

// Layout of a buffer of 16-bit colour samples of a width x height image (rows top to bottom, pixels left
// to right).
//   planar_bgr:      three planes of width*height samples, blue then green then red; pixel (row, column)
//                    is sample row*width + column of each plane.
//   interleaved_bgr: three consecutive samples per pixel, blue, green, red; pixel (row, column) starts at
//                    sample 3*(row*width + column).
//   interleaved_rgb: as interleaved_bgr with red first and blue last.
enum color_format : int32_t {
  planar_bgr = 0,
  interleaved_bgr = 1,
  interleaved_rgb = 2,
};

// Filter colour of the origin pixel (column x_origin, row y_origin) of a 2x2 Bayer mosaic.
//   green_left_of_red:  a green pixel in a row of red and green pixels;
//   green_left_of_blue: a green pixel in a row of blue and green pixels.
enum color_filter_phase : int32_t {
  phase_red = 0,
  phase_blue = 1,
  phase_green_left_of_red = 2,
  phase_green_left_of_blue = 3,
};

// Only the Bayer mosaic is known.
enum color_filter_type : int32_t {
  filter_bayer = 0,
};

// Result codes of the image libraries. The demosaic library returns 0, 1, 3 to 8, 10, 13 and 14; the
// colour processing library 0 to 5 and 9 to 12.
enum image_processing_error : int32_t {
  success = 0,
  module_not_initialized = 1,
  null_processor_handle = 2,
  null_input_buffer = 3,
  null_output_buffer = 4,
  same_input_and_output_buffer = 5,
  invalid_color_filter_phase = 6,
  unknown_color_filter_type = 7,
  unsupported_bit_depth = 8,
  invalid_input_format = 9,
  invalid_output_format = 10,
  invalid_shift_distance = 11,
  invalid_clamp_range = 12,
  invalid_width = 13,
  invalid_height = 14,
};

// Filter colour of the pixel at (row, column) for a mosaic whose origin pixel (x_origin, y_origin) has
// the given phase. The distances are taken as 32-bit differences (wrapping), and only their parities
// matter: odd column distance flips bit 1 (red <-> green_left_of_red, blue <-> green_left_of_blue), odd
// row distance flips both bits (red <-> green_left_of_blue, blue <-> green_left_of_red), both odd flips
// bit 0 (red <-> blue). The phase must be 0 to 3.
constexpr int32_t phase_at(int32_t phase, int32_t x_origin, int32_t y_origin, int32_t row, int32_t column) {
  const uint32_t odd_row = (static_cast<uint32_t>(row) - static_cast<uint32_t>(y_origin)) & 1u;
  const uint32_t odd_column = (static_cast<uint32_t>(column) - static_cast<uint32_t>(x_origin)) & 1u;
  return phase ^ static_cast<int32_t>((odd_column << 1) ^ (odd_row * 3u));
}

}  // namespace kov::imaging
