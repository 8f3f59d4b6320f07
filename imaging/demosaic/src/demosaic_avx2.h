// The AVX2 interior pass (demosaic_avx2.cpp, the only unit compiled with -mavx2): what the companion's work
// export runs. Call it only where the processor and the operating system run AVX2.
#pragma once

#include <stdint.h>

namespace kov::demosaic::avx2 {

// The interior rows and columns 1 .. size - 2; 0, or output_format - 2 / the phase for a value out of range
// (nothing written then).
int32_t transform_interior(int32_t width, int32_t height, int32_t x_origin, int32_t y_origin, int32_t phase,
                           int32_t output_format, const uint16_t* input, uint16_t* output);

}  // namespace kov::demosaic::avx2
