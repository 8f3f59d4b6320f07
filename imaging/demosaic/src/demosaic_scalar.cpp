// Scalar demosaic passes, for any x86-64: nothing beyond the baseline SSE2.
//
// The interior runs one of 12 fixed kernels (format x phase class at pixel (1, 1)), chosen once per call.
// The site kinds repeat with period 2, so rows alternate between two fixed kinds at column 1 and pixels
// along a row between two. The work goes through small buffers on the stack, a chunk of up to kChunk
// pixels of a row at a time, in passes that test no pixel's kind, position or format:
//   1. the pair averages: along each row (left, right), which serves the row itself and, as the average
//      of the diagonal pairs, the rows above and below, and along the column (up, down);
//   2. planar: the three channels straight into the planes, the kind of each lane chosen by an
//      alternating lane mask (red and blue lanes average two pair averages for their 4-candidate
//      colours, green lanes take a pair average); interleaved: the two 4-candidate averages;
//   3. interleaved only: the weave of the own sample and the averages into pixel order.
// Passes 1 and 2 are plain loops over 16-bit samples that the compiler vectorizes, each average reading
// loaded samples so that it becomes the rounding-average instruction, which is exactly avg(). Pass 3 is
// written with SSE2 intrinsics: the compiler has no baseline permutation for a 3-way interleave.
// Outputs below 8 MiB are done in bands of kBand rows, chunk by chunk, so that the averages along each
// input row are made once for the three rows that use them. Larger outputs are written row by row with
// streaming stores (as by the AVX2 companion), each chunk making its own averages.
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

// Pixels per chunk and rows per band (even, so that every band starts on an odd row).
constexpr ptrdiff_t kChunk = 256;
constexpr ptrdiff_t kBand = 8;

// All ones on the lanes of a row's green pixels and 0 on its red or blue pixels: from index 0 for a chunk
// that starts on red or blue, from index 1 for one that starts on green.
struct LaneMask {
  alignas(16) uint16_t lanes[kChunk + 1];
};

constexpr LaneMask make_green_lanes() {
  LaneMask m{};
  for (ptrdiff_t i = 0; i <= kChunk; ++i) m.lanes[i] = (i & 1) ? 0xFFFFu : 0u;
  return m;
}

constexpr LaneMask kGreenLanes = make_green_lanes();

// The averages of one chunk and, for planar output written with streaming stores, the channels of one
// row of it. along_row holds the averages along the rows of a band and of the rows above and below it,
// or, for a row done on its own, along the rows above, itself and below. The row colour is that of the
// row's red or blue pixels, the other colour the remaining one of red and blue.
struct ChunkBuffers {
  alignas(16) uint16_t along_row[kBand + 2][kChunk];  // avg(left, right)
  alignas(16) uint16_t along_column[kChunk];          // avg(up, down)
  alignas(16) uint16_t orthogonal[kChunk];  // avg(along row, along column): green of a red or blue pixel
  alignas(16) uint16_t diagonal[kChunk];    // avg(along row above, along row below): their other colour
  alignas(16) uint16_t row_colour[kChunk];
  alignas(16) uint16_t green[kChunk];
  alignas(16) uint16_t other_colour[kChunk];
};

// Pass 1: the averages along a row (n pixels from `row`) and along a column (`up` and `down` the rows
// above and below). avg(up-left, up-right) and avg(down-left, down-right) are the averages along the
// rows above and below.
inline void row_averages(const uint16_t* __restrict row, uint16_t* __restrict along_row, ptrdiff_t n) {
  for (ptrdiff_t i = 0; i < n; ++i) along_row[i] = avg(row[i - 1], row[i + 1]);
}

inline void column_averages(const uint16_t* __restrict up, const uint16_t* __restrict down,
                            uint16_t* __restrict along_column, ptrdiff_t n) {
  for (ptrdiff_t i = 0; i < n; ++i) along_column[i] = avg(up[i], down[i]);
}

// Pass 1 of a row on its own: the averages along the row above (up), the row (mid), the row below (down),
// and along the column.
inline void pair_averages(const uint16_t* __restrict up, const uint16_t* __restrict mid,
                          const uint16_t* __restrict down, uint16_t* __restrict above,
                          uint16_t* __restrict along_row, uint16_t* __restrict below,
                          uint16_t* __restrict along_column, ptrdiff_t n) {
  for (ptrdiff_t i = 0; i < n; ++i) {
    above[i] = avg(up[i - 1], up[i + 1]);
    along_row[i] = avg(mid[i - 1], mid[i + 1]);
    below[i] = avg(down[i - 1], down[i + 1]);
    along_column[i] = avg(up[i], down[i]);
  }
}

// The pair averages of the n pixels of a chunk row.
struct PairAverages {
  const uint16_t* along_row;
  const uint16_t* along_column;
  const uint16_t* above;  // along the row above: avg(up-left, up-right)
  const uint16_t* below;  // along the row below: avg(down-left, down-right)
};

// Pass 2, interleaved output: the 4-candidate averages, for every lane (the green lanes ignore them).
inline void four_candidate_averages(const uint16_t* __restrict along_row, const uint16_t* __restrict along_column,
                                    const uint16_t* __restrict above, const uint16_t* __restrict below,
                                    uint16_t* __restrict orthogonal, uint16_t* __restrict diagonal, ptrdiff_t n) {
  for (ptrdiff_t i = 0; i < n; ++i) {
    orthogonal[i] = avg(along_row[i], along_column[i]);
    diagonal[i] = avg(above[i], below[i]);
  }
}

// Pass 2, planar output: the channels of n pixels by the lane mask (green_lanes all ones where the pixel
// is green). Red or blue pixel: row colour own, green avg(along row, along column), other colour
// avg(above, below). Green pixel: row colour along the row, green own, other colour along the column.
inline void channels(const uint16_t* __restrict own, const uint16_t* __restrict along_row,
                     const uint16_t* __restrict along_column, const uint16_t* __restrict above,
                     const uint16_t* __restrict below, const uint16_t* __restrict green_lanes,
                     uint16_t* __restrict row_colour, uint16_t* __restrict green, uint16_t* __restrict other_colour,
                     ptrdiff_t n) {
  for (ptrdiff_t i = 0; i < n; ++i) {
    const uint16_t k = green_lanes[i];
    const uint16_t four_orthogonal = avg(along_row[i], along_column[i]);
    const uint16_t four_diagonal = avg(above[i], below[i]);
    row_colour[i] = static_cast<uint16_t>((own[i] & ~k) | (along_row[i] & k));
    green[i] = static_cast<uint16_t>((four_orthogonal & ~k) | (own[i] & k));
    other_colour[i] = static_cast<uint16_t>((four_diagonal & ~k) | (along_column[i] & k));
  }
}

// A planar channel row of n samples into one output plane: samples head to head + streamed - 1 (a
// multiple of 8; dst + head then 16-byte aligned) with streaming stores, the others copied.
inline void stream_plane(const uint16_t* __restrict src, uint16_t* __restrict dst, ptrdiff_t n, ptrdiff_t head,
                         ptrdiff_t streamed) {
  for (ptrdiff_t i = 0; i < head; ++i) dst[i] = src[i];
  for (ptrdiff_t i = head; i < head + streamed; i += 8)
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
  for (ptrdiff_t i = head + streamed; i < n; ++i) dst[i] = src[i];
}

// The sources of pass 3, per lane: the own sample, the pair averages along the row and the column, and
// the 4-candidate averages.
struct WeaveSources {
  const uint16_t* own;
  const uint16_t* along_row;
  const uint16_t* along_column;
  const uint16_t* orthogonal;
  const uint16_t* diagonal;

  WeaveSources from(ptrdiff_t i) const {
    return {own + i, along_row + i, along_column + i, orthogonal + i, diagonal + i};
  }
};

// The three output samples of a pixel in output order (x, y, z), as the value rule gives them: RowFirst
// when the row colour comes first (a red row in RGB order or a blue row in BGR order).
template <bool RowFirst, bool Site, class V>
inline void pixel_channels(V own, V along_row, V along_column, V orthogonal, V diagonal, V& x, V& y, V& z) {
  if constexpr (Site) {  // red or blue
    x = RowFirst ? own : diagonal;
    y = orthogonal;
    z = RowFirst ? diagonal : own;
  } else {  // green
    x = RowFirst ? along_row : along_column;
    y = own;
    z = RowFirst ? along_column : along_row;
  }
}

inline __m128i load8(const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Writes a vector of 8 samples: streaming (non-temporal, dst 16-byte aligned) or ordinary.
template <bool Streaming>
inline void store8(uint16_t* dst, __m128i v) {
  if constexpr (Streaming)
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst), v);
  else
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
}

// Pass 3, interleaved output: `blocks` blocks of 8 pixels into pixel order, the first pixel of each block
// a red or blue one (SiteFirst) or a green one. The kinds alternate, so the pixels pair up as (a, b) with
// a on the even lanes; a pair is six samples a_x a_y a_z b_x b_y b_z, i.e. three 32-bit units
//   u = (a_x a_y)   v = (a_z b_x)   w = (b_y b_z),
// each made from two channels with 32-bit masks and shifts (a_y and b_y move by 16 bits to the other half
// of their unit). The 4 pairs of a block give u0..u3, v0..v3, w0..w3, woven with two-source 32-bit shuffles
// into the three output vectors (u0 v0 w0 u1) (v1 w1 u2 v2) (w2 u3 v3 w3).
template <bool Streaming, bool RowFirst, bool SiteFirst>
inline void weave_blocks(const WeaveSources& s, uint16_t* __restrict out, ptrdiff_t blocks) {
  const __m128i low = _mm_set1_epi32(0xFFFF);
  for (ptrdiff_t i = 0; i < 8 * blocks; i += 8, out += 24) {
    const __m128i own = load8(s.own + i);
    const __m128i along_row = load8(s.along_row + i);
    const __m128i along_column = load8(s.along_column + i);
    const __m128i orthogonal = load8(s.orthogonal + i);
    const __m128i diagonal = load8(s.diagonal + i);
    __m128i site_x, site_y, site_z, green_x, green_y, green_z;
    pixel_channels<RowFirst, true>(own, along_row, along_column, orthogonal, diagonal, site_x, site_y, site_z);
    pixel_channels<RowFirst, false>(own, along_row, along_column, orthogonal, diagonal, green_x, green_y, green_z);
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
}

template <bool RowFirst, bool Site>
inline void weave_pixel(const WeaveSources& s, ptrdiff_t i, uint16_t* out) {
  pixel_channels<RowFirst, Site>(s.own[i], s.along_row[i], s.along_column[i], s.orthogonal[i], s.diagonal[i],
                                 out[0], out[1], out[2]);
}

// Pass 3 for n pixels from the kind SiteFirst (streaming: n a multiple of 8 and out 16-byte aligned):
// whole blocks, then the last pixels one pair at a time with ordinary stores.
template <bool Streaming, bool RowFirst, bool SiteFirst>
inline void weave_run(const WeaveSources& s, uint16_t* __restrict out, ptrdiff_t n) {
  weave_blocks<Streaming, RowFirst, SiteFirst>(s, out, n / 8);
  ptrdiff_t i = n / 8 * 8;
  for (; i + 2 <= n; i += 2) {
    weave_pixel<RowFirst, SiteFirst>(s, i, out + 3 * i);
    weave_pixel<RowFirst, !SiteFirst>(s, i + 1, out + 3 * i + 3);
  }
  if (i < n) weave_pixel<RowFirst, SiteFirst>(s, i, out + 3 * i);
}

// Pixels first to first + n - 1 of a chunk whose pixel 0 is red or blue (site_first) or green, out being
// the output of the chunk's pixel 0.
template <bool Streaming, bool RowFirst>
inline void weave_part(const WeaveSources& s, bool site_first, uint16_t* out, ptrdiff_t first, ptrdiff_t n) {
  if (n <= 0) return;
  if (site_first == ((first & 1) == 0))
    weave_run<Streaming, RowFirst, true>(s.from(first), out + 3 * first, n);
  else
    weave_run<Streaming, RowFirst, false>(s.from(first), out + 3 * first, n);
}

struct Image {
  const uint16_t* in;
  uint16_t* out;
  ptrdiff_t w;
  ptrdiff_t plane;  // samples per output plane (planar output)
};

// Outputs of at least this many bytes are written with streaming (non-temporal) stores, as by the AVX2
// companion: they would not stay in the caches anyway, and streaming saves reading every output line
// before it is written. Smaller outputs use ordinary stores and stay cached for whatever reads them next.
constexpr ptrdiff_t kStreamingBytes = ptrdiff_t{8} << 20;

// Streaming covers whole 64-byte lines only, so that no line is written both by streaming and by
// ordinary stores: 32 pixels are 3 lines interleaved and 1 line per plane. The head is the number of
// pixels (0 to 31) before the first pixel whose output starts a line; m is the output address of the
// chunk's first pixel modulo 64 (even). Interleaved, 6n = -m modulo 64, i.e. n = 11 * (-m / 2) modulo 32
// (11 is the inverse of 3); planar, 2n = -m modulo 64.
inline ptrdiff_t streaming_head(uintptr_t m, bool interleaved) {
  const uintptr_t minus_half_m = (32 - m / 2) % 32;
  return static_cast<ptrdiff_t>((interleaved ? minus_half_m * 11 : minus_half_m) % 32);
}

// Passes 2 and 3 for n pixels of row r from column c, which has a red or blue pixel (site_first) or a
// green one. Streaming writes the whole lines of the chunk's output with streaming stores, the part
// before the first and after the last with ordinary ones.
template <int Format, bool RedRow, bool Streaming>
inline void chunk_row(const Image& im, ChunkBuffers& b, const PairAverages& a, ptrdiff_t r, ptrdiff_t c,
                      ptrdiff_t n, bool site_first) {
  constexpr bool kInterleaved = Format != imaging::planar_bgr;
  const ptrdiff_t index = r * im.w + c;
  const uint16_t* p = im.in + index;
  uint16_t* dst = im.out + (kInterleaved ? 3 : 1) * index;
  ptrdiff_t head = n, streamed = 0;
  if constexpr (Streaming) {
    head = streaming_head(reinterpret_cast<uintptr_t>(dst) % 64, kInterleaved);
    streamed = n > head ? (n - head) / 32 * 32 : 0;
    if (streamed == 0) head = n;
  }
  if constexpr (Format == imaging::planar_bgr) {
    const uint16_t* green_lanes = kGreenLanes.lanes + (site_first ? 0 : 1);
    uint16_t* blue = dst;
    uint16_t* green = blue + im.plane;
    uint16_t* red = green + im.plane;
    if (streamed > 0) {
      channels(p, a.along_row, a.along_column, a.above, a.below, green_lanes, b.row_colour, b.green,
               b.other_colour, n);
      stream_plane(RedRow ? b.other_colour : b.row_colour, blue, n, head, streamed);
      stream_plane(b.green, green, n, head, streamed);
      stream_plane(RedRow ? b.row_colour : b.other_colour, red, n, head, streamed);
    } else {
      channels(p, a.along_row, a.along_column, a.above, a.below, green_lanes, RedRow ? red : blue, green,
               RedRow ? blue : red, n);
    }
  } else {
    four_candidate_averages(a.along_row, a.along_column, a.above, a.below, b.orthogonal, b.diagonal, n);
    const WeaveSources sources{p, a.along_row, a.along_column, b.orthogonal, b.diagonal};
    constexpr bool kRowFirst = RedRow == (Format == imaging::interleaved_rgb);
    weave_part<false, kRowFirst>(sources, site_first, dst, 0, head);
    if constexpr (Streaming) {
      weave_part<true, kRowFirst>(sources, site_first, dst, head, streamed);
      weave_part<false, kRowFirst>(sources, site_first, dst, head + streamed, n - head - streamed);
    }
  }
}

// Row r of a band, its j-th, in the chunk of n columns from column c (odd, so of the kind Kind1 of
// column 1): the averages along the rows r - 1 to r + 1 are those of the band's rows j to j + 2.
template <int Format, int Kind1>
inline void band_row(const Image& im, ChunkBuffers& b, ptrdiff_t r, ptrdiff_t j, ptrdiff_t c, ptrdiff_t n) {
  constexpr bool kRedRow = Kind1 == site_red || Kind1 == site_green_red_row;
  constexpr bool kSiteFirst = Kind1 == site_red || Kind1 == site_blue;
  const uint16_t* p = im.in + r * im.w + c;
  column_averages(p - im.w, p + im.w, b.along_column, n);
  const PairAverages a{b.along_row[j + 1], b.along_column, b.along_row[j], b.along_row[j + 2]};
  chunk_row<Format, kRedRow, false>(im, b, a, r, c, n, kSiteFirst);
}

// Ordinary stores: rows 1 to height - 2 in bands of up to kBand rows, each band chunk by chunk, so that
// the averages along each input row are made once and serve the row itself and the rows above and below
// it. Odd rows have kind K at column 1, even rows K ^ 3; when the number of interior rows is odd the last
// band ends on an odd row.
template <int Format, int K>
void interior_bands(const Image& im, ptrdiff_t h) {
  const ptrdiff_t last_row = h - 2;
  const ptrdiff_t last = im.w - 2;
  ChunkBuffers b;
  for (ptrdiff_t r0 = 1; r0 <= last_row; r0 += kBand) {
    const ptrdiff_t rows = last_row - r0 + 1 < kBand ? last_row - r0 + 1 : kBand;
    for (ptrdiff_t c = 1; c <= last; c += kChunk) {
      const ptrdiff_t n = last - c + 1 < kChunk ? last - c + 1 : kChunk;
      for (ptrdiff_t j = 0; j < rows + 2; ++j) row_averages(im.in + (r0 - 1 + j) * im.w + c, b.along_row[j], n);
      ptrdiff_t j = 0;
      for (; j + 1 < rows; j += 2) {
        band_row<Format, K>(im, b, r0 + j, j, c, n);
        band_row<Format, K ^ 3>(im, b, r0 + j + 1, j + 1, c, n);
      }
      if (j < rows) band_row<Format, K>(im, b, r0 + j, j, c, n);
    }
  }
}

// Streaming stores: one row at a time, in chunks that start on line boundaries. The pixels before the
// row's first line boundary are a chunk of their own; after it, each chunk streams its whole lines, and
// only the row's last, partial line is left to ordinary stores. Each chunk makes its own pair averages.
template <int Format, int Kind1>
void streaming_row(const Image& im, ChunkBuffers& b, ptrdiff_t r) {
  constexpr bool kRedRow = Kind1 == site_red || Kind1 == site_green_red_row;
  constexpr bool kSiteFirst = Kind1 == site_red || Kind1 == site_blue;
  constexpr bool kInterleaved = Format != imaging::planar_bgr;
  const ptrdiff_t last = im.w - 2;
  const uint16_t* first = im.out + (kInterleaved ? 3 : 1) * (r * im.w + 1);
  const ptrdiff_t head = streaming_head(reinterpret_cast<uintptr_t>(first) % 64, kInterleaved);
  const PairAverages a{b.along_row[1], b.along_column, b.along_row[0], b.along_row[2]};
  for (ptrdiff_t c = 1; c <= last;) {
    const ptrdiff_t size = c == 1 && head > 0 ? head : kChunk;
    const ptrdiff_t n = last - c + 1 < size ? last - c + 1 : size;
    const uint16_t* p = im.in + r * im.w + c;
    pair_averages(p - im.w, p, p + im.w, b.along_row[0], b.along_row[1], b.along_row[2], b.along_column, n);
    chunk_row<Format, kRedRow, true>(im, b, a, r, c, n, kSiteFirst == (((c - 1) & 1) == 0));
    c += n;
  }
}

template <int Format, int K>
void interior_streaming(const Image& im, ptrdiff_t h) {
  const ptrdiff_t last_row = h - 2;
  ChunkBuffers b;
  ptrdiff_t r = 1;
  for (; r + 1 <= last_row; r += 2) {
    streaming_row<Format, K>(im, b, r);
    streaming_row<Format, K ^ 3>(im, b, r + 1);
  }
  if (r <= last_row) streaming_row<Format, K>(im, b, r);
}

template <int Format, int K>
void interior_kernel(const uint16_t* in, uint16_t* out, ptrdiff_t w, ptrdiff_t h) {
  const Image im{in, out, w, w * h};
  // Streaming needs an output aligned to its samples (else no pixel starts a line) and, planar, every
  // plane on the same line offset: planes a whole number of lines apart.
  const bool streaming = 6 * w * h >= kStreamingBytes && (reinterpret_cast<uintptr_t>(out) & 1) == 0 &&
                         (Format != imaging::planar_bgr || (2 * im.plane) % 64 == 0);
  if (streaming) {
    interior_streaming<Format, K>(im, h);
    _mm_sfence();  // order the streaming stores before the border pass and whatever the caller does next
  } else {
    interior_bands<Format, K>(im, h);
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
