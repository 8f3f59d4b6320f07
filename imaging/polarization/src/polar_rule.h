// What every polarization kernel shares, whatever instruction set it is compiled for: the output set
// bits, the constants of the per-pixel rule with their exact bits, and the views of one call's images.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <bit>
#include <type_traits>

#include "kov/polarization/polar_transform_parameters.h"

namespace kov::polarization {

// An output set: bit k for output k + 1. Kernels are instances per set; a set never changes per pixel.
enum output_bit : unsigned {
  out_normalized = 1u << 0,  // S1/S0, S2/S0 as floats
  out_s0 = 1u << 1,
  out_s1 = 1u << 2,
  out_s2 = 1u << 3,
  out_azimuth = 1u << 4,
  out_dolp = 1u << 5,
};
constexpr unsigned kAllOutputs = 63u;
constexpr unsigned kStokesImages = out_s0 | out_s1 | out_s2;

constexpr bool has(unsigned set, unsigned bit) { return (set & bit) != 0; }
// Rescaling touches only the S images: a set without them has one instance for both scalings.
constexpr bool rescales(unsigned set, bool rescale) { return rescale && (set & kStokesImages) != 0; }
// Which Stokes values a set needs at all.
constexpr bool needs_s0(unsigned set) { return has(set, out_normalized | out_s0 | out_dolp); }
constexpr bool needs_s1(unsigned set) { return has(set, out_normalized | out_s1 | out_azimuth | out_dolp); }
constexpr bool needs_s2(unsigned set) { return has(set, out_normalized | out_s2 | out_azimuth | out_dolp); }

// Constants of the rule, by their bits.
inline constexpr float kHalf = std::bit_cast<float>(0x3F000000u);      // 0.5, the factor of S0
inline constexpr float kAtanA = std::bit_cast<float>(0x3F78EED2u);     // 0.9723941
inline constexpr float kAtanB = std::bit_cast<float>(0xBE448E01u);     // -0.19194795
inline constexpr float kHalfPi = std::bit_cast<float>(0x3FC90FDBu);    // 1.5707964
inline constexpr float kPi = std::bit_cast<float>(0x40490FDBu);        // 3.1415927
inline constexpr float kDegrees = std::bit_cast<float>(0x41E52EE0u);   // 28.647888, one ulp below 90/pi
inline constexpr float kNinety = std::bit_cast<float>(0x42B40000u);    // 90
inline constexpr float kOneEighty = std::bit_cast<float>(0x43340000u); // 180

// Rows and columns of one image of the call; element (r, c) is data[r * columns + c].
template <class Sample>
struct image_view {
  Sample* data;
  int32_t rows;
  int32_t columns;
  Sample* row(ptrdiff_t r) const { return data + r * static_cast<ptrdiff_t>(columns); }
};

// The input and the 16-bit outputs of one call (the float pair has no view: it is addressed through the
// record, two floats per pixel).
struct image_view_set {
  image_view<const uint16_t> input;
  image_view<uint16_t> total_intensity, s1, s2, azimuth, dolp;

  static image_view_set of(const polar_transform_parameters& p) {
    auto view = [&](auto* data) { return image_view<std::remove_pointer_t<decltype(data)>>{data, p.height, p.width}; };
    return {view(p.input),     view(p.total_intensity_output), view(p.s1_output),
            view(p.s2_output), view(p.azimuth_output),         view(p.dolp_output)};
  }
};

}  // namespace kov::polarization
