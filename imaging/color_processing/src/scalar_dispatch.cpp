// Entries of the two scalar dispatch trees. The entry and level-2 nodes are instantiated here; the level-3
// nodes, their leaves and kernels in the generated translation units (ColorKernels.cmake).
#include "scalar_kernels.h"

namespace kov::color::scalar {

void transform_dispatch_16(const color_transform_params* p, int32_t start) {
  tree::dispatch<family_16>(p, start);
}

void transform_dispatch_8(const color_transform_params* p, int32_t start) {
  tree::dispatch<family_8>(p, start);
}

}  // namespace kov::color::scalar
