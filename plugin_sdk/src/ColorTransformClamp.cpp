// The colour transform with clamping (no table): the 15 scalar kernels and the dispatcher (the vector
// routines are in ColorTransformClamp_avx2.cpp).
#include "ColorTransformKernel.h"

namespace kov::plugin_sdk::detail {
namespace {

template <uint32_t S>
void TransformWithClampScalar(const ColorTransformFields& matrix, uint16_t* colour, uint32_t count) {
  TransformScalar<ClampStep, S>(matrix, colour, count);
}

template <uint32_t... S>
constexpr std::array<ScalarKernel, kShifts> Family(std::integer_sequence<uint32_t, S...>) {
  return {TransformWithClampScalar<S>...};
}
constexpr auto kKernels = Family(std::make_integer_sequence<uint32_t, kShifts>{});

}  // namespace

ScalarKernel TransformWithClampScalarOf(uint32_t shift) { return kKernels[shift < kShifts ? shift : 0]; }

void TransformWithClamp(const ColorTransformFields& matrix, uint16_t* colour, const ColorPlaneSet& planes,
                      uint32_t count) {
  const uint32_t shift = ShiftOf(matrix.m_OutputShift);
  if (!matrix.m_UseAvx2)
    TransformWithClampScalarOf(shift)(matrix, colour, count);
  else
    TransformWithClampVectorOf(shift, OutputFormatOf(matrix.m_OutputFormat))(matrix, colour, planes, count);
}

}  // namespace kov::plugin_sdk::detail
