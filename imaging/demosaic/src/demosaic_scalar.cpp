// Scalar demosaic passes, for any x86-64: nothing beyond the baseline SSE2.
//
// The interior runs one of 12 fixed kernels (format x phase class at pixel (1, 1)), chosen once per call.
// The site kinds repeat with period 2, so rows alternate between two fixed kinds at column 1 and pixels
// along a row between two. Each row goes in blocks of 8 pixels with SSE2 (the 16-bit rounding average,
// pavgw, is exactly avg()): from nine unaligned loads of the rows above, itself and below, the pair
// averages along the row and the column, the orthogonal and the diagonal 4-candidate averages; then the
// channels by a fixed lane mask (planar) or woven straight into pixel order (interleaved). No pixel's
// kind, position or format is tested inside a row: the lanes at even offsets of a block have the kind of
// its first pixel. The pixels before the first block and after the last go one at a time by the value
// rule (demosaic_rule.h).
// Outputs below 8 MiB are written with ordinary stores, blocks from column 1. Larger outputs are written
// with streaming stores (as by the AVX2 companion): each row's blocks start and end on whole cache lines.
// The border runs fixed routines per edge and site kind, and the four corners.
#include "demosaic_scalar.h"

#include <emmintrin.h>
#include <stddef.h>

#include <array>
#include <utility>

#define KOV_DEMOSAIC_ISA scalar
#include "demosaic_rule.h"

namespace kov::demosaic::scalar {

namespace {

using imaging::phase_at;

// ---- Interior ----------------------------------------------------------------------------------------

inline __m128i load8(const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Writes a vector of 8 samples: streaming (non-temporal, dst 16-byte aligned) or ordinary.
template <bool Streaming>
inline void store8(uint16_t* dst, __m128i v) {
  if constexpr (Streaming)
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst), v);
  else
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
}

// The averages of 8 pixels of a row from p (input sample (r, c)): own samples, along the row
// avg(left, right), along the column avg(up, down), the orthogonal 4-candidate average (green of a red or
// blue pixel) and the diagonal one (the opposite colour of a red or blue pixel).
struct Block {
  __m128i own, along_row, along_column, orthogonal, diagonal;
};

inline Block block8(const uint16_t* p, ptrdiff_t w) {
  const uint16_t* up = p - w;
  const uint16_t* down = p + w;
  // Rows r - 1 and r are still cached from the rows before; the row below is fetched 1 KiB ahead (a
  // prefetch never faults, so past the image's end it is harmless).
  _mm_prefetch(reinterpret_cast<const char*>(down + 512), _MM_HINT_T0);
  const __m128i along_row = _mm_avg_epu16(load8(p - 1), load8(p + 1));
  const __m128i along_column = _mm_avg_epu16(load8(up), load8(down));
  const __m128i diagonal =
      _mm_avg_epu16(_mm_avg_epu16(load8(up - 1), load8(up + 1)), _mm_avg_epu16(load8(down - 1), load8(down + 1)));
  return {load8(p), along_row, along_column, _mm_avg_epu16(along_row, along_column), diagonal};
}

// (a & ~mask) | (b & mask): SSE2 has no word blend.
inline __m128i select(__m128i a, __m128i b, __m128i mask) {
  return _mm_or_si128(_mm_andnot_si128(mask, a), _mm_and_si128(b, mask));
}

// Planar: the three channels of a block whose first pixel is red or blue (SiteFirst) or green, as the
// colour of the row's red or blue pixels, green and the other colour. Red or blue pixel: row colour own,
// green orthogonal, other colour diagonal. Green pixel: row colour along the row, green own, other colour
// along the column.
template <bool SiteFirst>
inline void planar_channels(const Block& b, __m128i& row_colour, __m128i& green, __m128i& other_colour) {
  const __m128i odd = _mm_set1_epi32(static_cast<int>(0xFFFF0000u));  // the lanes of the second kind
  const __m128i site_row = b.own, site_green = b.orthogonal, site_other = b.diagonal;
  const __m128i green_row = b.along_row, green_green = b.own, green_other = b.along_column;
  if constexpr (SiteFirst) {
    row_colour = select(site_row, green_row, odd);
    green = select(site_green, green_green, odd);
    other_colour = select(site_other, green_other, odd);
  } else {
    row_colour = select(green_row, site_row, odd);
    green = select(green_green, site_green, odd);
    other_colour = select(green_other, site_other, odd);
  }
}

// The three output samples of a pixel in output order (x, y, z), as the value rule gives them: RowFirst
// when the row colour comes first (a red row in RGB order or a blue row in BGR order).
template <bool RowFirst, bool Site>
inline void pixel_channels(const Block& b, __m128i& x, __m128i& y, __m128i& z) {
  if constexpr (Site) {  // red or blue
    x = RowFirst ? b.own : b.diagonal;
    y = b.orthogonal;
    z = RowFirst ? b.diagonal : b.own;
  } else {  // green
    x = RowFirst ? b.along_row : b.along_column;
    y = b.own;
    z = RowFirst ? b.along_column : b.along_row;
  }
}

// Interleaved: the 8 pixels of a block into pixel order, its first pixel a red or blue one (SiteFirst) or
// a green one. The kinds alternate, so the pixels pair up as (a, b) with a on the even lanes; a pair is
// six samples a_x a_y a_z b_x b_y b_z, i.e. three 32-bit units
//   u = (a_x a_y)   v = (a_z b_x)   w = (b_y b_z),
// each made from two channels with 32-bit masks and shifts (a_y and b_y move by 16 bits to the other half
// of their unit). The 4 pairs give u0..u3, v0..v3, w0..w3, woven with two-source 32-bit shuffles into the
// three output vectors (u0 v0 w0 u1) (v1 w1 u2 v2) (w2 u3 v3 w3).
template <bool Streaming, bool RowFirst, bool SiteFirst>
inline void store_interleaved8(const Block& b, uint16_t* out) {
  const __m128i low = _mm_set1_epi32(0xFFFF);
  __m128i site_x, site_y, site_z, green_x, green_y, green_z;
  pixel_channels<RowFirst, true>(b, site_x, site_y, site_z);
  pixel_channels<RowFirst, false>(b, green_x, green_y, green_z);
  const __m128i a_x = SiteFirst ? site_x : green_x, a_y = SiteFirst ? site_y : green_y;
  const __m128i a_z = SiteFirst ? site_z : green_z, b_x = SiteFirst ? green_x : site_x;
  const __m128i b_y = SiteFirst ? green_y : site_y, b_z = SiteFirst ? green_z : site_z;
  const __m128 u = _mm_castsi128_ps(_mm_or_si128(_mm_and_si128(a_x, low), _mm_slli_epi32(a_y, 16)));
  const __m128 v = _mm_castsi128_ps(_mm_or_si128(_mm_and_si128(a_z, low), _mm_andnot_si128(low, b_x)));
  const __m128 w = _mm_castsi128_ps(_mm_or_si128(_mm_srli_epi32(b_y, 16), _mm_andnot_si128(low, b_z)));
  const __m128 uv = _mm_unpacklo_ps(u, v);                           // u0 v0 u1 v1
  const __m128 wu = _mm_shuffle_ps(w, u, _MM_SHUFFLE(0, 1, 0, 0));   // w0 . u1 .
  const __m128 vw = _mm_shuffle_ps(v, w, _MM_SHUFFLE(0, 1, 0, 1));   // v1 . w1 .
  const __m128 uv2 = _mm_shuffle_ps(u, v, _MM_SHUFFLE(0, 2, 0, 2));  // u2 . v2 .
  const __m128 wu3 = _mm_shuffle_ps(w, u, _MM_SHUFFLE(0, 3, 0, 2));  // w2 . u3 .
  const __m128 vw_hi = _mm_unpackhi_ps(v, w);                        // v2 w2 v3 w3
  store8<Streaming>(out, _mm_castps_si128(_mm_shuffle_ps(uv, wu, _MM_SHUFFLE(2, 0, 1, 0))));
  store8<Streaming>(out + 8, _mm_castps_si128(_mm_shuffle_ps(vw, uv2, _MM_SHUFFLE(2, 0, 2, 0))));
  store8<Streaming>(out + 16, _mm_castps_si128(_mm_shuffle_ps(wu3, vw_hi, _MM_SHUFFLE(3, 2, 2, 0))));
}

// `blocks` blocks of 8 pixels of row r from column c, the first pixel of each of site kind Kind, then the
// pixels up to column last one at a time.
template <int Format, bool Streaming, int Kind>
inline void blocks_then_tail(const Image& im, ptrdiff_t r, ptrdiff_t c, ptrdiff_t blocks, ptrdiff_t last) {
  constexpr bool kSiteFirst = Kind == site_red || Kind == site_blue;
  constexpr bool kRedRow = Kind == site_red || Kind == site_green_red_row;
  const ptrdiff_t index = r * im.w + c;
  const uint16_t* p = im.in + index;
  if constexpr (Format == imaging::planar_bgr) {
    uint16_t* blue = im.out + index;
    for (ptrdiff_t i = 0; i < blocks; ++i, p += 8, blue += 8) {
      __m128i row_colour, green, other_colour;
      planar_channels<kSiteFirst>(block8(p, im.w), row_colour, green, other_colour);
      store8<Streaming>(blue, kRedRow ? other_colour : row_colour);
      store8<Streaming>(blue + im.plane, green);
      store8<Streaming>(blue + 2 * im.plane, kRedRow ? row_colour : other_colour);
    }
  } else {
    constexpr bool kRowFirst = kRedRow == (Format == imaging::interleaved_rgb);
    uint16_t* dst = im.out + 3 * index;
    for (ptrdiff_t i = 0; i < blocks; ++i, p += 8, dst += 24)
      store_interleaved8<Streaming, kRowFirst, kSiteFirst>(block8(p, im.w), dst);
  }
  run_pixel_pairs<Format, Kind>(im.in, im.out, im.w, im.plane, r, c + 8 * blocks, last);
}

// Interior row r, whose column 1 has site kind Kind1: (streaming only) the head pixel by pixel, then
// whole blocks of 8 (streaming: in fours, whole lines), the tail pixel by pixel.
template <int Format, bool Streaming, int Kind1>
void interior_row(const Image& im, ptrdiff_t r) {
  constexpr bool kInterleaved = Format != imaging::planar_bgr;
  const ptrdiff_t last = im.w - 2;
  ptrdiff_t head = 0;
  ptrdiff_t blocks = last / 8;
  if constexpr (Streaming) {
    head = streaming_head(im.out + (kInterleaved ? 3 : 1) * (r * im.w + 1), kInterleaved);
    blocks = last >= head + 32 ? (last - head) / 32 * 4 : 0;
    run_pixel_pairs<Format, Kind1>(im.in, im.out, im.w, im.plane, r, 1, blocks ? head : last);
    if (blocks == 0) return;
  }
  if ((head & 1) == 0)
    blocks_then_tail<Format, Streaming, Kind1>(im, r, 1 + head, blocks, last);
  else
    blocks_then_tail<Format, Streaming, Kind1 ^ 2>(im, r, 1 + head, blocks, last);
}

// Rows 1 to height - 2: odd rows have kind K at column 1, even rows K ^ 3.
template <int Format, int K, bool Streaming>
void interior_rows(const Image& im, ptrdiff_t h) {
  const ptrdiff_t last_row = h - 2;
  ptrdiff_t r = 1;
  for (; r + 1 <= last_row; r += 2) {
    interior_row<Format, Streaming, K>(im, r);
    interior_row<Format, Streaming, K ^ 3>(im, r + 1);
  }
  if (r <= last_row) interior_row<Format, Streaming, K>(im, r);
}

template <int Format, int K>
void interior_kernel(const uint16_t* in, uint16_t* out, ptrdiff_t w, ptrdiff_t h) {
  const Image im{in, out, w, w * h};
  if (streams_output(Format, w, h, out)) {
    interior_rows<Format, K, true>(im, h);
    _mm_sfence();  // order the streaming stores before the border pass and whatever the caller does next
  } else {
    interior_rows<Format, K, false>(im, h);
  }
}

using interior_fn = void (*)(const uint16_t*, uint16_t*, ptrdiff_t, ptrdiff_t);

// Index: format * 4 + phase class.
template <size_t... I>
constexpr std::array<interior_fn, sizeof...(I)> make_interior_table(std::index_sequence<I...>) {
  return {&interior_kernel<static_cast<int>(I / 4), static_cast<int>(I % 4)>...};
}

constexpr auto kInteriorKernels = make_interior_table(std::make_index_sequence<12>{});

// ---- Border ------------------------------------------------------------------------------------------

// The edges: each pixel has the neighbours of the interior rule less the missing side, so the candidates
// combine as 3 (truncated mean), 2 (avg) or 1 (copied). The kinds alternate along an edge, so each edge
// runs two fixed routines in turn.

// A pixel of the top (Top) or bottom row, columns 1 to width - 2; q is the one neighbouring row.
template <bool Top, int Kind>
inline bgr row_edge_pixel(const uint16_t* p, ptrdiff_t stride) {
  const uint16_t* q = Top ? p + stride : p - stride;
  if constexpr (Kind == site_red || Kind == site_blue) {
    const uint16_t green = static_cast<uint16_t>((static_cast<uint32_t>(p[-1]) + p[1] + q[0]) / 3u);
    const uint16_t opposite = avg(q[-1], q[1]);
    return Kind == site_red ? bgr{opposite, green, p[0]} : bgr{p[0], green, opposite};
  } else {
    const uint16_t along = avg(p[-1], p[1]);  // the colour of the row
    return Kind == site_green_red_row ? bgr{q[0], p[0], along} : bgr{along, p[0], q[0]};
  }
}

// A pixel of the left (Left) or right column, rows 1 to height - 2; h is the side of the one neighbouring
// column.
template <bool Left, int Kind>
inline bgr column_edge_pixel(const uint16_t* p, ptrdiff_t stride) {
  constexpr ptrdiff_t h = Left ? 1 : -1;
  if constexpr (Kind == site_red || Kind == site_blue) {
    const uint16_t green = static_cast<uint16_t>((static_cast<uint32_t>(p[h]) + p[-stride] + p[stride]) / 3u);
    const uint16_t opposite = avg(p[-stride + h], p[stride + h]);
    return Kind == site_red ? bgr{opposite, green, p[0]} : bgr{p[0], green, opposite};
  } else {
    const uint16_t along = avg(p[-stride], p[stride]);  // the colour of the column
    return Kind == site_green_red_row ? bgr{along, p[0], p[h]} : bgr{p[h], p[0], along};
  }
}

// Columns 1 to width - 2 of row r (0 or height - 1); First is the kind of column 1.
template <int Format, bool Top, int First>
void row_edge(const uint16_t* in, uint16_t* out, ptrdiff_t w, ptrdiff_t plane, ptrdiff_t r) {
  const ptrdiff_t base = r * w;
  ptrdiff_t c = 1;
  for (; c + 1 <= w - 2; c += 2) {
    store_pixel<Format>(out, plane, base + c, row_edge_pixel<Top, First>(in + base + c, w));
    store_pixel<Format>(out, plane, base + c + 1, row_edge_pixel<Top, First ^ 2>(in + base + c + 1, w));
  }
  if (c <= w - 2) store_pixel<Format>(out, plane, base + c, row_edge_pixel<Top, First>(in + base + c, w));
}

// Rows 1 to height - 2 of column c (0 or width - 1); First is the kind of row 1.
template <int Format, bool Left, int First>
void column_edge(const uint16_t* in, uint16_t* out, ptrdiff_t w, ptrdiff_t plane, ptrdiff_t h, ptrdiff_t c) {
  ptrdiff_t r = 1;
  for (; r + 1 <= h - 2; r += 2) {
    const ptrdiff_t i = r * w + c;
    store_pixel<Format>(out, plane, i, column_edge_pixel<Left, First>(in + i, w));
    store_pixel<Format>(out, plane, i + w, column_edge_pixel<Left, First ^ 3>(in + i + w, w));
  }
  if (r <= h - 2) store_pixel<Format>(out, plane, r * w + c, column_edge_pixel<Left, First>(in + r * w + c, w));
}

// Instantiates an edge routine for the kind found at run time.
template <template <int> class Edge, class... Args>
void with_kind(int32_t kind, Args... args) {
  switch (kind) {
    case site_red: Edge<site_red>::run(args...); break;
    case site_blue: Edge<site_blue>::run(args...); break;
    case site_green_red_row: Edge<site_green_red_row>::run(args...); break;
    default: Edge<site_green_blue_row>::run(args...); break;
  }
}

template <int Format, bool Top>
struct RowEdge {
  template <int Kind>
  struct With {
    static void run(const uint16_t* in, uint16_t* out, ptrdiff_t w, ptrdiff_t plane, ptrdiff_t r) {
      row_edge<Format, Top, Kind>(in, out, w, plane, r);
    }
  };
};

template <int Format, bool Left>
struct ColumnEdge {
  template <int Kind>
  struct With {
    static void run(const uint16_t* in, uint16_t* out, ptrdiff_t w, ptrdiff_t plane, ptrdiff_t h, ptrdiff_t c) {
      column_edge<Format, Left, Kind>(in, out, w, plane, h, c);
    }
  };
};

// A corner: its two orthogonal neighbours (red or blue: green as avg), its one diagonal neighbour, its
// horizontal neighbour for the colour of its row and its vertical neighbour for the colour of its column.
template <int Format>
void corner_pixel(const uint16_t* in, uint16_t* out, ptrdiff_t w, ptrdiff_t plane, int32_t kind, ptrdiff_t r,
                  ptrdiff_t c, ptrdiff_t dr, ptrdiff_t dc) {
  const uint16_t* p = in + r * w + c;
  const uint16_t own = p[0];
  const uint16_t horizontal = p[dc];
  const uint16_t vertical = p[dr * w];
  bgr v{};
  switch (kind) {
    case site_red:
      v = {p[dr * w + dc], avg(horizontal, vertical), own};
      break;
    case site_blue:
      v = {own, avg(horizontal, vertical), p[dr * w + dc]};
      break;
    case site_green_red_row:
      v = {vertical, own, horizontal};
      break;
    default:
      v = {horizontal, own, vertical};
      break;
  }
  store_pixel<Format>(out, plane, r * w + c, v);
}

template <int Format>
void border_pass(const uint16_t* in, uint16_t* out, ptrdiff_t w, ptrdiff_t h, int32_t x_origin, int32_t y_origin,
                 int32_t phase) {
  const ptrdiff_t plane = w * h;
  const auto kind = [&](ptrdiff_t r, ptrdiff_t c) {
    return phase_at(phase, x_origin, y_origin, static_cast<int32_t>(r), static_cast<int32_t>(c));
  };
  if (h >= 3) {
    with_kind<ColumnEdge<Format, true>::template With>(kind(1, 0), in, out, w, plane, h, ptrdiff_t{0});
    with_kind<ColumnEdge<Format, false>::template With>(kind(1, w - 1), in, out, w, plane, h, w - 1);
  }
  if (w >= 3) {
    with_kind<RowEdge<Format, true>::template With>(kind(0, 1), in, out, w, plane, ptrdiff_t{0});
    with_kind<RowEdge<Format, false>::template With>(kind(h - 1, 1), in, out, w, plane, h - 1);
  }
  corner_pixel<Format>(in, out, w, plane, kind(0, 0), 0, 0, 1, 1);
  corner_pixel<Format>(in, out, w, plane, kind(0, w - 1), 0, w - 1, 1, -1);
  corner_pixel<Format>(in, out, w, plane, kind(h - 1, 0), h - 1, 0, -1, 1);
  corner_pixel<Format>(in, out, w, plane, kind(h - 1, w - 1), h - 1, w - 1, -1, -1);
}

}  // namespace

void demosaic_interior_scalar(int32_t output_format, int32_t width, int32_t height, int32_t x_origin,
                              int32_t y_origin, int32_t phase, const uint16_t* input, uint16_t* output) {
  if (output_format < 0 || output_format > 2 || phase < 0 || phase > 3 || width < 3 || height < 3) return;
  const int32_t phase_class = phase_at(phase, x_origin, y_origin, 1, 1);
  kInteriorKernels[static_cast<size_t>(output_format) * 4 + static_cast<size_t>(phase_class)](input, output,
                                                                                             width, height);
}

void demosaic_border_scalar(int32_t output_format, int32_t width, int32_t height, int32_t x_origin,
                            int32_t y_origin, int32_t phase, const uint16_t* input, uint16_t* output) {
  if (phase < 0 || phase > 3 || width < 2 || height < 2) return;
  switch (output_format) {
    case imaging::planar_bgr:
      border_pass<imaging::planar_bgr>(input, output, width, height, x_origin, y_origin, phase);
      break;
    case imaging::interleaved_bgr:
      border_pass<imaging::interleaved_bgr>(input, output, width, height, x_origin, y_origin, phase);
      break;
    case imaging::interleaved_rgb:
      border_pass<imaging::interleaved_rgb>(input, output, width, height, x_origin, y_origin, phase);
      break;
    default:
      break;
  }
}

}  // namespace kov::demosaic::scalar
