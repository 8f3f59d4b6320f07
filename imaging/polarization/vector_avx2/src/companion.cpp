// Exports of the polarization library's AVX2 companion (zuzuzuri_kov_polarization_processor_vector_avx2).
//
// This unit is built for the baseline processor: the library loads the companion and calls its module
// initialise on any x86-64 CPU. It holds the module functions, the transform export and the kernel table;
// the bodies it points to live in the generated AVX2 units, which hold no static state, so loading the
// companion runs no AVX2 instruction. The library calls the transform only where AVX2 runs.
#include <stdint.h>

#include <array>
#include <utility>

#include "kov/imaging/module_refs.h"
#include "kov/polarization/polarization_vector_avx2.h"
#include "polar_avx2_tree.h"
#include "polar_rule.h"

namespace kov::polarization {

namespace {

void write_nothing(const polar_transform_parameters*, const cell_matrix_set*) {}

template <uint32_t Index>
constexpr polar_avx2_kernel_fn table_entry() {
  constexpr unsigned set = Index & kAllOutputs;
  constexpr bool full_scale = ((Index >> 6) & 1u) != 0;
  constexpr bool height_even = ((Index >> 7) & 1u) != 0;
  constexpr bool width_even = ((Index >> 8) & 1u) != 0;
  if constexpr (set == 0) return &write_nothing;
  else return &avx2::polar_body<set, rescales(set, !full_scale), height_even, width_even>;
}

template <uint32_t... I>
constexpr std::array<polar_avx2_kernel_fn, sizeof...(I)> make_table(std::integer_sequence<uint32_t, I...>) {
  return {table_entry<I>()...};
}

constexpr std::array<polar_avx2_kernel_fn, 512> kKernels = make_table(std::make_integer_sequence<uint32_t, 512>{});

}  // namespace

uint32_t avx2_kernel_index(const polar_transform_parameters& r) {
  uint32_t index = 0;
  const void* outputs[6] = {r.normalized_stokes_output, r.total_intensity_output, r.s1_output,
                            r.s2_output,                r.azimuth_output,         r.dolp_output};
  for (uint32_t k = 0; k < 6; ++k)
    if (outputs[k] != nullptr) index |= 1u << k;
  // The library passes bit depths 0..16; a direct caller's larger value only makes the scale "not full".
  const uint32_t depth = static_cast<uint32_t>(r.bit_depth);
  const int64_t full_scale = depth < 32 ? (int64_t{1} << depth) - 1 : -1;
  if (r.max_value == full_scale) index |= 1u << 6;
  if ((r.height & 1) == 0) index |= 1u << 7;
  if ((r.width & 1) == 0) index |= 1u << 8;
  return index;
}

polar_avx2_kernel_fn avx2_kernel_for(uint32_t index) { return kKernels[index & 511u]; }

}  // namespace kov::polarization

// The module functions: a reference count and the companion's logger, which writes no entries.
KOV_IMAGING_COMPANION_MODULE("ZUZUZURI_KOV_POLARIZATION_PROCESSOR_VECTOR_AVX2",
                             qm_polarization_processor_vector_avx2_module_initialize,
                             qm_polarization_processor_vector_avx2_module_terminate)

KOV_API int32_t qm_polarization_processor_transform_vector_avx2(
    const kov::polarization::polar_transform_parameters* record, const kov::polarization::cell_matrix_set* matrices) {
  kov::polarization::avx2_kernel_for(kov::polarization::avx2_kernel_index(*record))(record, matrices);
  return 0;
}
