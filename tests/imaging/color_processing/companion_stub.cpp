// A stand-in for the colour processing library's AVX2 companion (zodirire_dud_erive_vuzuvuderi_ravezi_riz2),
// for tests of how the library binds and uses it. It uses no AVX2 instruction: it marks the pixels it
// claims to have finished and answers their count. Variants:
//   COMPANION_STUB_NO_TRANSFORM_16  lacks the 16-bit transform (the library's binding stops there)
//   COMPANION_STUB_INIT_FAILS       its module initialise answers 1
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <mutex>

#include "companion_stub.h"
#include "kov/export.h"

namespace {

std::mutex g_mutex;
kov_test_color_companion_state g_state{};
int32_t g_fixed_result = INT32_MIN;

// 16 x B, B whole blocks: all of them for interleaved output, all but `planar_spare` for planar output.
int32_t leading_pixels(const kov::color::color_transform_params* p, int32_t planar_spare) {
  const int32_t blocks = p->pixel_count / 16;
  const int32_t b = p->output_format == 0 ? blocks - planar_spare : blocks;
  return b > 0 ? 16 * b : 0;
}

template <class Sample>
int32_t transform(const kov::color::color_transform_params* p, int32_t planar_spare, int32_t* calls, Sample mark) {
  int32_t result;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++*calls;
    g_state.last = *p;
    memcpy(g_state.matrix, p->processor, sizeof g_state.matrix);
    result = g_fixed_result != INT32_MIN ? g_fixed_result : leading_pixels(p, planar_spare);
  }
  const int32_t n = std::max(p->pixel_count, 0);
  const int32_t marked = std::clamp(result, 0, n);
  const size_t samples = (p->alpha ? 4u : 3u) * static_cast<size_t>(n);
  Sample* out = static_cast<Sample*>(p->output_buffer);
  for (size_t k = 0; k < samples; ++k) {
    const size_t pixel = p->output_format == 0 ? k % static_cast<size_t>(n) : k / (p->alpha ? 4 : 3);
    if (pixel < static_cast<size_t>(marked)) out[k] = mark;
  }
  return result;
}

}  // namespace

KOV_API int32_t qm_color_processing_vector_avx2_module_initialize(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_state.initialize_calls;
#ifdef COMPANION_STUB_INIT_FAILS
  return 1;
#else
  return 0;
#endif
}

KOV_API int32_t qm_color_processing_transform_8_bit_output_vector_avx2(const kov::color::color_transform_params* p) {
  return transform<uint8_t>(p, 6, &g_state.transform_8_calls, kov_test_companion_mark_8);
}

#ifndef COMPANION_STUB_NO_TRANSFORM_16
KOV_API int32_t qm_color_processing_transform_16_bit_output_vector_avx2(const kov::color::color_transform_params* p) {
  return transform<uint16_t>(p, 1, &g_state.transform_16_calls, kov_test_companion_mark_16);
}
#endif

KOV_API int32_t qm_color_processing_vector_avx2_module_terminate(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_state.terminate_calls;
  return 0;
}

KOV_API void kov_test_color_companion_read(kov_test_color_companion_state* out) {
  std::lock_guard<std::mutex> lock(g_mutex);
  *out = g_state;
}

KOV_API void kov_test_color_companion_set_result(int32_t fixed) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_fixed_result = fixed;
}
