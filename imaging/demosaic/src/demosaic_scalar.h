// Scalar bilinear demosaic: the interior pass (every pixel with a full 3x3 neighbourhood) and the border
// pass (the one-pixel frame). Together they write every output sample exactly once.
//
// Preconditions (checked by the library before either runs): width, height >= 2; format 0 to 2; phase 0
// to 3; distinct buffers of width*height input and 3*width*height output samples.
#pragma once

#include <stdint.h>

namespace kov::demosaic::scalar {

// Rows 1 to height - 2, columns 1 to width - 2; nothing else is written.
void demosaic_interior_scalar(int32_t output_format, int32_t width, int32_t height, int32_t x_origin,
                              int32_t y_origin, int32_t phase, const uint16_t* input, uint16_t* output);

// Row 0, row height - 1, column 0 and column width - 1; nothing else is written.
void demosaic_border_scalar(int32_t output_format, int32_t width, int32_t height, int32_t x_origin,
                            int32_t y_origin, int32_t phase, const uint16_t* input, uint16_t* output);

}  // namespace kov::demosaic::scalar
