// The SSE kernel tree: from the values of one call to the one kernel body that serves it.
//
// Every option that is fixed for an image is resolved before the first pixel: the output set (63 non-empty
// sets), full scale or not (a set without S images has one kernel for both), the parities of height and
// width, and SSE4.1. The polar phase reaches the kernels only through the cell_matrix_set the transform
// entry picked, so the four phases share their kernels. The choice is one look-up in a table indexed by the
// flags; the bodies are explicit instantiations in generated translation units (PolarKernels.cmake).
#pragma once

#include <stdint.h>

#include "kov/polarization/polar_transform_parameters.h"

namespace kov::polarization {

using polar_kernel_fn = void (*)(const polar_transform_parameters*, const cell_matrix_set*);

namespace sse2 {
template <unsigned Set, bool Rescale, bool HeightEven, bool WidthEven>
void polar_body(const polar_transform_parameters* record, const cell_matrix_set* matrices);
}
namespace sse41 {
template <unsigned Set, bool Rescale, bool HeightEven, bool WidthEven>
void polar_body(const polar_transform_parameters* record, const cell_matrix_set* matrices);
}

// The flags of one call, packed as the table index: bits 0..5 the output set (bit k: output k + 1 not
// null), bit 6 full scale (max_value == (1 << bit_depth) - 1 as integers), bit 7 even height, bit 8 even
// width, bit 9 SSE4.1.
uint32_t kernel_index(const polar_transform_parameters& record, bool use_sse41);

// The kernel for an index; an empty output set (never passed by the transform entry) writes nothing.
polar_kernel_fn kernel_for(uint32_t index);

// Computes the flags and runs the kernel they select: the SSE path of one transform.
void compute_kernel_flags(const polar_transform_parameters& record, const cell_matrix_set& set, bool use_sse41);

}  // namespace kov::polarization
