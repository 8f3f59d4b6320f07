// AVX2 demosaic companion (zuzuzuri_kov_demosaic_vector_avx2): the interior of the image, 16 pixels per
// block step, with values identical bit for bit to the scalar interior pass (the rounding average of
// AVX2, vpavgw, is the scalar avg). The one-pixel border is left to the demosaic library's scalar pass.
//
// Structure, all fixed variants generated from templates (no format or site kind tested per pixel):
//   interior_driver<format, phase class at (1, 1)>  12, each with an ordinary and a streaming row walk
//   row_avx2<format, streaming, site kind of column 1>
//   ordinary_span, blocks_from, run_blocks<format, streaming, site kind of the first block pixel>,
//   block16<start kind>
//   run_pixel_pairs<format, kind> for heads, tails and narrow images (the scalar rule, demosaic_rule.h).
// Small outputs are written with ordinary unaligned stores, blocks from column 1 and a last block that ends
// at column width - 2 (rewriting a few pixels of the one before with the same values). Outputs of 8 MiB
// and more are written with streaming stores: each row's streaming blocks start and end on whole cache
// lines, the head before and the tail after them are written with ordinary stores in the same way (fewer
// than 16 pixels one at a time). Every load stays inside rows r - 1 to r + 1 and columns 0 to width - 1;
// only interior pixels are written.
#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#include <array>
#include <utility>

#define KOV_DEMOSAIC_ISA avx2
#include "demosaic_avx2.h"
#include "demosaic_rule.h"
#include "kov/imaging/image_types.h"

namespace kov::demosaic::avx2 {

namespace {

using imaging::interleaved_bgr;
using imaging::interleaved_rgb;
using imaging::planar_bgr;

inline __m256i load(const uint16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// The three channels of 16 pixels of row r from column c (p points at input sample (r, c)): `row` is the
// colour of the row's red or blue pixels, `other` the opposite colour. Lanes at even offsets have the
// site kind of column c.
struct Block {
  __m256i row, green, other;
};

template <bool StartsOnGreen>
inline Block block16(const uint16_t* p, ptrdiff_t w) {
  const uint16_t* up = p - w;
  const uint16_t* down = p + w;
  // Rows r - 1 and r are still cached from the rows before; the row below is fetched 1 KiB ahead (a prefetch
  // never faults, so past the image's end it is harmless).
  _mm_prefetch(reinterpret_cast<const char*>(down + 512), _MM_HINT_T0);
  const __m256i own = load(p);
  const __m256i h = _mm256_avg_epu16(load(p - 1), load(p + 1));
  const __m256i v = _mm256_avg_epu16(load(up), load(down));
  const __m256i g4 = _mm256_avg_epu16(h, v);
  const __m256i d = _mm256_avg_epu16(_mm256_avg_epu16(load(up - 1), load(up + 1)),
                                     _mm256_avg_epu16(load(down - 1), load(down + 1)));
  if constexpr (!StartsOnGreen) {
    // red/blue lanes even, green lanes odd
    return {_mm256_blend_epi16(own, h, 0xAA), _mm256_blend_epi16(g4, own, 0xAA), _mm256_blend_epi16(d, v, 0xAA)};
  } else {
    return {_mm256_blend_epi16(h, own, 0xAA), _mm256_blend_epi16(own, g4, 0xAA), _mm256_blend_epi16(v, d, 0xAA)};
  }
}

// Writes 16 pixels of three channels (x first, y second, z third in each pixel) as 48 consecutive samples
// with three 32-byte stores: aligned streaming stores, or ordinary unaligned ones. Inside each 128-bit lane the
// byte shuffles (word orders A 0,3,6,1,4,7,2,5; B 5,0,3,6,1,4,7,2; C 2,5,0,3,6,1,4,7) put every sample at
// the word position it takes in its output half-lane; word blends (0x92, 0x24, 0x49) assemble the six
// output half-lanes, and the lane permutes put them in order.
template <bool Streaming>
inline void store_interleaved16(uint16_t* dst, __m256i x, __m256i y, __m256i z) {
  const __m256i mask_a = _mm256_setr_epi8(0, 1, 6, 7, 12, 13, 2, 3, 8, 9, 14, 15, 4, 5, 10, 11,  //
                                          0, 1, 6, 7, 12, 13, 2, 3, 8, 9, 14, 15, 4, 5, 10, 11);
  const __m256i mask_b = _mm256_setr_epi8(10, 11, 0, 1, 6, 7, 12, 13, 2, 3, 8, 9, 14, 15, 4, 5,  //
                                          10, 11, 0, 1, 6, 7, 12, 13, 2, 3, 8, 9, 14, 15, 4, 5);
  const __m256i mask_c = _mm256_setr_epi8(4, 5, 10, 11, 0, 1, 6, 7, 12, 13, 2, 3, 8, 9, 14, 15,  //
                                          4, 5, 10, 11, 0, 1, 6, 7, 12, 13, 2, 3, 8, 9, 14, 15);
  const __m256i xs = _mm256_shuffle_epi8(x, mask_a);
  const __m256i ys = _mm256_shuffle_epi8(y, mask_b);
  const __m256i zs = _mm256_shuffle_epi8(z, mask_c);
  // t0: half-lanes 0 (pixels 0-2) and 3 (8-10); t1: 1 and 4; t2: 2 and 5.
  const __m256i t0 = _mm256_blend_epi16(_mm256_blend_epi16(xs, ys, 0x92), zs, 0x24);
  const __m256i t1 = _mm256_blend_epi16(_mm256_blend_epi16(xs, ys, 0x24), zs, 0x49);
  const __m256i t2 = _mm256_blend_epi16(_mm256_blend_epi16(xs, ys, 0x49), zs, 0x92);
  const __m256i v0 = _mm256_permute2x128_si256(t0, t1, 0x20);
  const __m256i v1 = _mm256_permute2x128_si256(t2, t0, 0x30);
  const __m256i v2 = _mm256_permute2x128_si256(t1, t2, 0x31);
  __m256i* out = reinterpret_cast<__m256i*>(dst);
  if constexpr (Streaming) {
    _mm256_stream_si256(out, v0);
    _mm256_stream_si256(out + 1, v1);
    _mm256_stream_si256(out + 2, v2);
  } else {
    _mm256_storeu_si256(out, v0);
    _mm256_storeu_si256(out + 1, v1);
    _mm256_storeu_si256(out + 2, v2);
  }
}

template <bool Streaming>
inline void store_plane16(uint16_t* dst, __m256i v) {
  if constexpr (Streaming)
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst), v);
  else
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v);
}

// `blocks` blocks of 16 pixels of row r from column c, the first pixel of each of site kind Kind.
template <int Format, bool Streaming, int Kind>
inline void run_blocks(const Image& im, ptrdiff_t r, ptrdiff_t c, ptrdiff_t blocks) {
  constexpr bool kStartsOnGreen = Kind >= site_green_red_row;
  constexpr bool kRedRow = (Kind == site_red || Kind == site_green_red_row);
  const ptrdiff_t base = r * im.w;
  const uint16_t* p = im.in + base + c;
  if constexpr (Format == planar_bgr) {
    uint16_t* blue = im.out + base + c;
    for (ptrdiff_t i = 0; i < blocks; ++i, p += 16, blue += 16) {
      const Block b = block16<kStartsOnGreen>(p, im.w);
      store_plane16<Streaming>(blue, kRedRow ? b.other : b.row);
      store_plane16<Streaming>(blue + im.plane, b.green);
      store_plane16<Streaming>(blue + 2 * im.plane, kRedRow ? b.row : b.other);
    }
  } else {
    // The channel stored first is the row colour when the row is red and the order RGB, or the row is
    // blue and the order BGR.
    constexpr bool kRowFirst = kRedRow == (Format == interleaved_rgb);
    uint16_t* dst = im.out + 3 * (base + c);
    for (ptrdiff_t i = 0; i < blocks; ++i, p += 16, dst += 48) {
      const Block b = block16<kStartsOnGreen>(p, im.w);
      if constexpr (kRowFirst)
        store_interleaved16<Streaming>(dst, b.row, b.green, b.other);
      else
        store_interleaved16<Streaming>(dst, b.other, b.green, b.row);
    }
  }
}

// The same from any column c of a row whose column 1 has kind Kind1 (column c has Kind1 when c - 1 is even,
// the row's other kind when odd).
template <int Format, bool Streaming, int Kind1>
inline void blocks_from(const Image& im, ptrdiff_t r, ptrdiff_t c, ptrdiff_t blocks) {
  if (((c - 1) & 1) == 0)
    run_blocks<Format, Streaming, Kind1>(im, r, c, blocks);
  else
    run_blocks<Format, Streaming, Kind1 ^ 2>(im, r, c, blocks);
}

// Columns first to last of row r with ordinary stores: blocks of 16 from first, and where pixels remain, one
// more block that ends at last (it rewrites some pixels of the block before with the same values). Fewer
// than 16 pixels go one at a time.
template <int Format, int Kind1>
inline void ordinary_span(const Image& im, ptrdiff_t r, ptrdiff_t first, ptrdiff_t last) {
  const ptrdiff_t n = last - first + 1;
  if (n <= 0) return;
  if (n < 16) {
    if (((first - 1) & 1) == 0)
      run_pixel_pairs<Format, Kind1>(im.in, im.out, im.w, im.plane, r, first, last);
    else
      run_pixel_pairs<Format, Kind1 ^ 2>(im.in, im.out, im.w, im.plane, r, first, last);
    return;
  }
  blocks_from<Format, false, Kind1>(im, r, first, n / 16);
  if (n % 16) blocks_from<Format, false, Kind1>(im, r, last - 15, 1);
}

// One interior row whose column 1 has site kind Kind1 (width - 2 >= 16). Ordinary stores: columns 1 to
// width - 2 in blocks. Streaming: the head (the columns before the first line boundary) and the tail (after
// the last) with ordinary stores, the whole lines between with streaming blocks.
template <int Format, bool Streaming, int Kind1>
void row_avx2(const Image& im, ptrdiff_t r) {
  constexpr bool kInterleaved = Format != planar_bgr;
  const ptrdiff_t last = im.w - 2;
  if constexpr (Streaming) {
    const ptrdiff_t head = streaming_head(im.out + (kInterleaved ? 3 : 1) * (r * im.w + 1), kInterleaved);
    // The blocks end on a line boundary too: 2 blocks are 3 lines interleaved, 1 line per plane.
    const ptrdiff_t blocks = last >= head + 32 ? (last - head) / 32 * 2 : 0;
    if (blocks == 0) {
      ordinary_span<Format, Kind1>(im, r, 1, last);
      return;
    }
    ordinary_span<Format, Kind1>(im, r, 1, head);
    blocks_from<Format, true, Kind1>(im, r, 1 + head, blocks);
    ordinary_span<Format, Kind1>(im, r, 1 + head + 16 * blocks, last);
  } else {
    ordinary_span<Format, Kind1>(im, r, 1, last);
  }
}

// Rows 1 to height - 2; odd rows have the kinds of row 1 (phase class K at column 1), even rows those of
// row 2 (K ^ 3).
template <int Format, int K, bool Streaming>
void interior_rows(const Image& im, ptrdiff_t h) {
  const ptrdiff_t last_row = h - 2;
  if (im.w - 2 < 16) {
    for (ptrdiff_t r = 1; r <= last_row; ++r) {
      if (r & 1)
        run_pixel_pairs<Format, K>(im.in, im.out, im.w, im.plane, r, 1, im.w - 2);
      else
        run_pixel_pairs<Format, K ^ 3>(im.in, im.out, im.w, im.plane, r, 1, im.w - 2);
    }
    return;
  }
  for (ptrdiff_t r = 1; r <= last_row; ++r) {
    if (r & 1)
      row_avx2<Format, Streaming, K>(im, r);
    else
      row_avx2<Format, Streaming, K ^ 3>(im, r);
  }
}

template <int Format, int K>
void interior_driver(const uint16_t* in, uint16_t* out, ptrdiff_t w, ptrdiff_t h) {
  const Image im{in, out, w, w * h};
  if (streams_output(Format, w, h, out))
    interior_rows<Format, K, true>(im, h);
  else
    interior_rows<Format, K, false>(im, h);
}

using driver_fn = void (*)(const uint16_t*, uint16_t*, ptrdiff_t, ptrdiff_t);

template <size_t... I>
constexpr std::array<driver_fn, sizeof...(I)> make_drivers(std::index_sequence<I...>) {
  return {&interior_driver<static_cast<int>(I / 4), static_cast<int>(I % 4)>...};
}

constexpr auto kDrivers = make_drivers(std::make_index_sequence<12>{});  // index: format * 4 + phase class

}  // namespace

int32_t transform_interior(int32_t width, int32_t height, int32_t x_origin, int32_t y_origin, int32_t phase,
                           int32_t output_format, const uint16_t* input, uint16_t* output) {
  if (output_format < 0 || output_format > 2) return output_format - 2;
  if (phase < 0 || phase > 3) return phase;
  if (width < 3 || height < 3) return 0;
  const int32_t phase_class = imaging::phase_at(phase, x_origin, y_origin, 1, 1);
  kDrivers[static_cast<size_t>(output_format) * 4 + static_cast<size_t>(phase_class)](input, output, width,
                                                                                       height);
  // Order the streaming stores before whatever the caller does next (the border pass, another thread).
  _mm_sfence();
  return 0;
}

}  // namespace kov::demosaic::avx2
