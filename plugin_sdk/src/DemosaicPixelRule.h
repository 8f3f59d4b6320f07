// The demosaic's per-pixel interior rule and the phase arithmetic, shared by the scalar unit and the AVX2
// unit. Everything here has internal linkage (an unnamed namespace): each unit compiles its own copy with
// its own instruction set, so the linker can never hand baseline code the AVX2 unit's copy.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kov::plugin_sdk::detail {
namespace {

// Phase numbers: 1 red, 2 blue, 3 green in a red row, 4 green in a blue row; anything else is none.
constexpr bool IsColourPhase(int32_t phase) { return phase >= 1 && phase <= 4; }

// The phase one column over (odd column distance), one row over, and one diagonal step over.
constexpr int32_t RemapColumn(int32_t p) { return p == 1 ? 3 : p == 2 ? 4 : p == 3 ? 1 : p == 4 ? 2 : 0; }
constexpr int32_t RemapRow(int32_t p) { return p == 1 ? 4 : p == 2 ? 3 : p == 3 ? 2 : p == 4 ? 1 : 0; }
constexpr int32_t RemapBoth(int32_t p) { return p == 1 ? 2 : p == 2 ? 1 : p == 3 ? 4 : p == 4 ? 3 : 0; }

struct Bgr {
  uint16_t b, g, r;
};

// The interior rule for a pixel of kind Kind at p (a sample with all eight neighbours; rows are
// `stride` samples apart). Sums in 32 bits, shifts truncate.
template <int32_t Kind>
inline Bgr InteriorPixel(const uint16_t* p, ptrdiff_t stride) {
  static_assert(IsColourPhase(Kind));
  const uint16_t own = p[0];
  if constexpr (Kind == 1 || Kind == 2) {
    const uint32_t cross = uint32_t{p[-stride]} + p[stride] + p[-1] + p[1];
    const uint32_t diagonal = uint32_t{p[-stride - 1]} + p[-stride + 1] + p[stride - 1] + p[stride + 1];
    const auto green = static_cast<uint16_t>(cross >> 2), opposite = static_cast<uint16_t>(diagonal >> 2);
    return Kind == 1 ? Bgr{opposite, green, own} : Bgr{own, green, opposite};
  } else {
    const auto across = static_cast<uint16_t>((uint32_t{p[-1]} + p[1]) >> 1);
    const auto along = static_cast<uint16_t>((uint32_t{p[-stride]} + p[stride]) >> 1);
    return Kind == 3 ? Bgr{along, own, across} : Bgr{across, own, along};
  }
}

// The same rule chosen at run time (the planar form's per-pixel columns).
inline Bgr InteriorPixelOfKind(int32_t kind, const uint16_t* p, ptrdiff_t stride) {
  switch (kind) {
    case 1: return InteriorPixel<1>(p, stride);
    case 2: return InteriorPixel<2>(p, stride);
    case 3: return InteriorPixel<3>(p, stride);
    default: return InteriorPixel<4>(p, stride);
  }
}

}  // namespace
}  // namespace kov::plugin_sdk::detail
