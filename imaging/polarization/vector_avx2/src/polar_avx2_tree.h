// The companion's kernel tree: from the record of one call to the one AVX2 body that serves it.
//
// The flags of a call are packed as a table index: bits 0..5 the output set (bit k: output k + 1 not null),
// bit 6 full scale (max_value == (1 << bit_depth) - 1 as integers), bit 7 even height, bit 8 even width.
// The polar phase selects the matrix set the caller passes and nothing in a body, so the four phase
// subtrees share one table; the rescaled subtree takes the full-scale bodies for the sets without S images.
// The table's entries are addresses only: building it runs no AVX2 instruction.
#pragma once

#include <stdint.h>

#include "kov/polarization/polar_transform_parameters.h"

namespace kov::polarization {

using polar_avx2_kernel_fn = void (*)(const polar_transform_parameters*, const cell_matrix_set*);

namespace avx2 {
template <unsigned Set, bool Rescale, bool HeightEven, bool WidthEven>
void polar_body(const polar_transform_parameters* record, const cell_matrix_set* matrices);
}

uint32_t avx2_kernel_index(const polar_transform_parameters& record);

// The body for an index; the empty output set writes nothing.
polar_avx2_kernel_fn avx2_kernel_for(uint32_t index);

}  // namespace kov::polarization
