// The companion's transform path below its exports: the two tree entries and the kernel of each number,
// a plan on a shared body (avx2_family.h). An AVX2 unit: nothing in it runs before a transform.
#include "avx2_family.h"

namespace kov::color::avx2 {

template <output_width W>
int32_t run_kernel(const color_transform_params* p, const tree::kernel_options& leaf, int c4) {
  tree::kernel_options o = leaf;  // what c4 selects within the leaf
  o.green_shift = c4 / 18;
  o.red_shift = c4 / 6 % 3;
  o.alpha = c4 / 3 % 2 == 0;
  o.output_format = c4 % 3;
  const kernel_plan k = plan_of(p, o);
  const bool interleaved_output = o.output_format != planar_bgr;
  switch (o.input_format * 2 + (interleaved_output ? 1 : 0)) {
    case 0: return run_body<W, planar_bgr, false>(p, k, o.alpha);
    case 1: return run_body<W, planar_bgr, true>(p, k, o.alpha);
    case 2: return run_body<W, interleaved_bgr, false>(p, k, o.alpha);
    case 3: return run_body<W, interleaved_bgr, true>(p, k, o.alpha);
    case 4: return run_body<W, interleaved_rgb, false>(p, k, o.alpha);
    default: return run_body<W, interleaved_rgb, true>(p, k, o.alpha);
  }
}

template int32_t run_kernel<output_width::bits_16>(const color_transform_params*, const tree::kernel_options&, int);
template int32_t run_kernel<output_width::bits_8>(const color_transform_params*, const tree::kernel_options&, int);

int32_t transform_16_bit(const color_transform_params* p) { return transform_16(p); }
int32_t transform_8_bit(const color_transform_params* p) { return transform_8(p); }

}  // namespace kov::color::avx2
