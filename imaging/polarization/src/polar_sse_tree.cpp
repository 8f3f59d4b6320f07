/*
 * Turns the flags of one call into a kernel pointer through a 1024-entry table built at compile
 * time, so the choice costs one indexed call. kernel_index packs the flags, kernel_for looks them
 * up, and compute_kernel_flags chains the two and runs the result. The bit layout is written
 * twice, in kernel_index and in table_entry with make_table, and both must change together.
 */
#include "polar_sse_tree.h"

#include <array>
#include <utility>

#include "polar_rule.h"

namespace kov::polarization {

namespace {

void write_nothing(const polar_transform_parameters*, const cell_matrix_set*) {}

template <bool Sse41, uint32_t Index>
constexpr polar_kernel_fn table_entry() {
  constexpr unsigned set = Index & kAllOutputs;
  constexpr bool full_scale = ((Index >> 6) & 1u) != 0;
  constexpr bool height_even = ((Index >> 7) & 1u) != 0;
  constexpr bool width_even = ((Index >> 8) & 1u) != 0;
  // For a set such as azimuth alone, both values of bit 6 land on the instance with Rescale false.
  constexpr bool rescale = rescales(set, !full_scale);
  if constexpr (set == 0) {
    return &write_nothing;
  } else if constexpr (Sse41) {
    return &sse41::polar_body<set, rescale, height_even, width_even>;
  } else {
    return &sse2::polar_body<set, rescale, height_even, width_even>;
  }
}

template <uint32_t... I>
constexpr std::array<polar_kernel_fn, sizeof...(I)> make_table(std::integer_sequence<uint32_t, I...>) {
  return {table_entry<((I >> 9) & 1u) != 0, (I & 511u)>()...};
}

constexpr std::array<polar_kernel_fn, 1024> kKernels = make_table(std::make_integer_sequence<uint32_t, 1024>{});

}  // namespace

// S0 alone at 12 bits with max_value 4095, even sides and SSE4.1 gives 2 + 64 + 128 + 256 + 512 =
// 962.
uint32_t kernel_index(const polar_transform_parameters& r, bool use_sse41) {
  uint32_t index = 0;
  const void* outputs[6] = {r.normalized_stokes_output, r.total_intensity_output, r.s1_output,
                            r.s2_output,                r.azimuth_output,         r.dolp_output};
  for (uint32_t k = 0; k < 6; ++k)
    if (outputs[k] != nullptr) index |= 1u << k;
  // bit_depth is at most 16 here (checked by the transform entry); 0 gives a full scale of 0.
  const int64_t full_scale = (int64_t{1} << (static_cast<uint32_t>(r.bit_depth) & 31u)) - 1;
  if (r.max_value == full_scale) index |= 1u << 6;
  if ((r.height & 1) == 0) index |= 1u << 7;
  if ((r.width & 1) == 0) index |= 1u << 8;
  if (use_sse41) index |= 1u << 9;
  return index;
}

polar_kernel_fn kernel_for(uint32_t index) { return kKernels[index & 1023u]; }

void compute_kernel_flags(const polar_transform_parameters& record, const cell_matrix_set& set, bool use_sse41) {
  kernel_for(kernel_index(record, use_sse41))(&record, &set);
}

}  // namespace kov::polarization
