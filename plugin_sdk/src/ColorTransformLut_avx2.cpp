// The colour transform with the sRGB output table: the 45 vector routines (AVX2 + FMA), each the 8-pixel
// steps followed by the remainder step TransformWithLutTail.
#include "ColorTransformKernel_avx2.h"

namespace kov::plugin_sdk::detail {
namespace {

// Pixels first .. count-1, from the planes, by the scalar rules.
template <uint32_t S, OutputFormat F>
void TransformWithLutTail(const ColorTransformFields& matrix, uint16_t* colour, const ColorPlaneSet& planes,
                          uint32_t count, uint32_t first) {
  TransformTail<LutStep, S, F>(matrix, colour, planes, count, first);
}

struct TransformWithLutVector {
  template <uint32_t S, OutputFormat F>
  static void Run(const ColorTransformFields& matrix, uint16_t* colour, const ColorPlaneSet& planes, uint32_t count) {
    const uint32_t first = TransformVectorSteps<LutStep, S, F>(matrix, colour, planes, count);
    TransformWithLutTail<S, F>(matrix, colour, planes, count, first);
  }
};

constexpr auto kRoutines = VectorFamily<TransformWithLutVector>(std::make_integer_sequence<uint32_t, kShifts>{});

}  // namespace

VectorRoutine TransformWithLutVectorOf(uint32_t shift, OutputFormat format) {
  return kRoutines[shift < kShifts ? shift : 0][FormatIndex(format)];
}

}  // namespace kov::plugin_sdk::detail
