// The colour transform with clamping: the 45 vector routines (AVX2 + FMA), each transforming its own
// remainder by the scalar rules after the 8-pixel steps.
#include "ColorTransformKernel_avx2.h"

namespace kov::plugin_sdk::detail {
namespace {

struct TransformWithClampVector {
  template <uint32_t S, OutputFormat F>
  static void Run(const ColorTransformFields& matrix, uint16_t* colour, const ColorPlaneSet& planes, uint32_t count) {
    const uint32_t first = TransformVectorSteps<ClampStep, S, F>(matrix, colour, planes, count);
    TransformTail<ClampStep, S, F>(matrix, colour, planes, count, first);
  }
};

constexpr auto kRoutines = VectorFamily<TransformWithClampVector>(std::make_integer_sequence<uint32_t, kShifts>{});

}  // namespace

VectorRoutine TransformWithClampVectorOf(uint32_t shift, OutputFormat format) {
  return kRoutines[shift < kShifts ? shift : 0][FormatIndex(format)];
}

}  // namespace kov::plugin_sdk::detail
