// Entries of the two scalar dispatch trees, and the identity table of the shared kernel bodies. The entry
// and level-2 nodes are instantiated here; the level-3 nodes, their leaves and kernels in the generated
// translation units (ColorKernels.cmake).
#include "scalar_kernels.h"

namespace kov::color::scalar {

namespace {
constexpr std::array<uint32_t, 65536> make_identity() {
  std::array<uint32_t, 65536> table{};
  for (uint32_t i = 0; i < table.size(); ++i) table[i] = i;
  return table;
}
}  // namespace

alignas(64) const std::array<uint32_t, 65536> identity_table = make_identity();

void transform_dispatch_16(const color_transform_params* p, int32_t start) {
  tree::dispatch<family_16>(p, start);
}

void transform_dispatch_8(const color_transform_params* p, int32_t start) {
  tree::dispatch<family_8>(p, start);
}

}  // namespace kov::color::scalar
