// Scalar demosaic passes. The interior runs one of 48 fixed kernels (format x phase class at pixel (1, 1)
// x height parity x width parity), chosen once per call, each walking 2x2 cells with no per-pixel test.
// The border runs fixed routines per edge and site kind, and the four corners.
#include "demosaic_scalar.h"

#include <stddef.h>

#include <array>
#include <utility>

#define KOV_DEMOSAIC_ISA scalar
#include "demosaic_rule.h"

namespace kov::demosaic::scalar {

namespace {

using imaging::phase_at;

// ---- Interior ----------------------------------------------------------------------------------------

// Rows r and r + 1 in 2x2 cells; the top-left pixel of each cell has kind K, so the cell holds K, K^2 on
// its first row and K^3, K^1 on its second. The buffers never overlap (the library refuses the same
// buffer; overlapping ones are the caller's fault), which lets the compiler share the cell's loads.
template <int Format, int K, bool WidthOdd>
inline void cell_row_pair(const uint16_t* __restrict in, uint16_t* __restrict out, ptrdiff_t w, ptrdiff_t plane,
                          ptrdiff_t r, ptrdiff_t last_col) {
  const ptrdiff_t top = r * w;
  const ptrdiff_t bottom = top + w;
  ptrdiff_t c = 1;
  for (; c + 1 <= last_col; c += 2) {
    store_pixel<Format>(out, plane, top + c, interior_pixel<K>(in + top + c, w));
    store_pixel<Format>(out, plane, top + c + 1, interior_pixel<K ^ 2>(in + top + c + 1, w));
    store_pixel<Format>(out, plane, bottom + c, interior_pixel<K ^ 3>(in + bottom + c, w));
    store_pixel<Format>(out, plane, bottom + c + 1, interior_pixel<K ^ 1>(in + bottom + c + 1, w));
  }
  if constexpr (WidthOdd) {
    store_pixel<Format>(out, plane, top + c, interior_pixel<K>(in + top + c, w));
    store_pixel<Format>(out, plane, bottom + c, interior_pixel<K ^ 3>(in + bottom + c, w));
  }
}

template <int Format, int K, bool HeightOdd, bool WidthOdd>
void interior_kernel(const uint16_t* __restrict in, uint16_t* __restrict out, ptrdiff_t w, ptrdiff_t h) {
  const ptrdiff_t plane = w * h;
  const ptrdiff_t last_row = h - 2;
  const ptrdiff_t last_col = w - 2;
  ptrdiff_t r = 1;
  for (; r + 1 <= last_row; r += 2) cell_row_pair<Format, K, WidthOdd>(in, out, w, plane, r, last_col);
  if constexpr (HeightOdd) run_pixel_pairs<Format, K>(in, out, w, plane, r, 1, last_col);
}

using interior_fn = void (*)(const uint16_t*, uint16_t*, ptrdiff_t, ptrdiff_t);

// Index: ((format * 4 + phase class) * 2 + height odd) * 2 + width odd.
template <size_t... I>
constexpr std::array<interior_fn, sizeof...(I)> make_interior_table(std::index_sequence<I...>) {
  return {&interior_kernel<static_cast<int>(I / 16), static_cast<int>(I / 4 % 4), (I / 2 % 2) != 0,
                           (I % 2) != 0>...};
}

constexpr auto kInteriorKernels = make_interior_table(std::make_index_sequence<48>{});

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
  const size_t index = ((static_cast<size_t>(output_format) * 4 + static_cast<size_t>(phase_class)) * 2 +
                        static_cast<size_t>(height & 1)) * 2 + static_cast<size_t>(width & 1);
  kInteriorKernels[index](input, output, width, height);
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
