// The bilinear value rule of one interior pixel and the placement of its three samples: the AVX2
// companion's per-pixel routines use the whole rule; the scalar passes share its rounded average, the site
// kinds and the sample placement (their interior works on blocks of pixels, the border per pixel). Also
// the rule both interior passes follow for streaming stores.
//
// Each translation unit that includes this header defines KOV_DEMOSAIC_ISA first (scalar, avx2): the
// functions then live in a namespace of their own per instruction set, so inline copies compiled with
// -mavx2 can never stand in for the scalar ones.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kov/imaging/image_types.h"

#ifndef KOV_DEMOSAIC_ISA
#error "define KOV_DEMOSAIC_ISA before including demosaic_rule.h"
#endif

namespace kov::demosaic::KOV_DEMOSAIC_ISA {

// Site kinds, equal to the color_filter_phase values.
enum site_kind : int { site_red = 0, site_blue = 1, site_green_red_row = 2, site_green_blue_row = 3 };

// The average rounded half up; the 17-bit sum cannot overflow 32 bits.
inline uint16_t avg(uint32_t a, uint32_t b) { return static_cast<uint16_t>((a + b + 1u) >> 1); }

struct bgr {
  uint16_t b, g, r;
};

// The values of an interior pixel of site kind Kind from its own sample and its eight neighbours, with 4
// candidates where a colour needs the orthogonal or the diagonal neighbours: the average of two fixed
// pair averages, (left, right) with (up, down) and (up-left, up-right) with (down-left, down-right).
template <int Kind>
inline bgr pixel_value(uint16_t own, uint16_t left, uint16_t right, uint16_t up, uint16_t down, uint16_t up_left,
                       uint16_t up_right, uint16_t down_left, uint16_t down_right) {
  if constexpr (Kind == site_red || Kind == site_blue) {
    const uint16_t green = avg(avg(left, right), avg(up, down));
    const uint16_t diagonal = avg(avg(up_left, up_right), avg(down_left, down_right));
    if constexpr (Kind == site_red)
      return {diagonal, green, own};
    else
      return {own, green, diagonal};
  } else {
    const uint16_t along_row = avg(left, right);
    const uint16_t along_column = avg(up, down);
    if constexpr (Kind == site_green_red_row)
      return {along_column, own, along_row};
    else
      return {along_row, own, along_column};
  }
}

// The interior pixel at p (its row stride is `stride` samples).
template <int Kind>
inline bgr interior_pixel(const uint16_t* p, ptrdiff_t stride) {
  if constexpr (Kind == site_red || Kind == site_blue)
    return pixel_value<Kind>(p[0], p[-1], p[1], p[-stride], p[stride], p[-stride - 1], p[-stride + 1],
                             p[stride - 1], p[stride + 1]);
  else  // the diagonals are not needed
    return pixel_value<Kind>(p[0], p[-1], p[1], p[-stride], p[stride], 0, 0, 0, 0);
}

// Writes one pixel's samples: planar at `index` of each plane (blue, green, red; `plane` samples apart),
// interleaved at 3 * index in the format's channel order.
template <int Format>
inline void store_pixel(uint16_t* __restrict out, ptrdiff_t plane, ptrdiff_t index, bgr v) {
  if constexpr (Format == imaging::planar_bgr) {
    out[index] = v.b;
    out[plane + index] = v.g;
    out[2 * plane + index] = v.r;
  } else if constexpr (Format == imaging::interleaved_bgr) {
    uint16_t* q = out + 3 * index;
    q[0] = v.b;
    q[1] = v.g;
    q[2] = v.r;
  } else {
    uint16_t* q = out + 3 * index;
    q[0] = v.r;
    q[1] = v.g;
    q[2] = v.b;
  }
}

// Runs the interior pixels of one row from column `first` to `last` (inclusive), alternating between the
// kind of `first` and the other kind of that row.
template <int Format, int FirstKind>
inline void run_pixel_pairs(const uint16_t* __restrict in, uint16_t* __restrict out, ptrdiff_t stride, ptrdiff_t plane, ptrdiff_t row,
                            ptrdiff_t first, ptrdiff_t last) {
  const ptrdiff_t base = row * stride;
  ptrdiff_t c = first;
  for (; c + 1 <= last; c += 2) {
    store_pixel<Format>(out, plane, base + c, interior_pixel<FirstKind>(in + base + c, stride));
    store_pixel<Format>(out, plane, base + c + 1, interior_pixel<FirstKind ^ 2>(in + base + c + 1, stride));
  }
  if (c <= last) store_pixel<Format>(out, plane, base + c, interior_pixel<FirstKind>(in + base + c, stride));
}

// The buffers of one call: input and output, the row stride in samples and, planar, the samples per plane.
struct Image {
  const uint16_t* in;
  uint16_t* out;
  ptrdiff_t w;
  ptrdiff_t plane;
};

// Outputs of at least this many bytes are written with streaming (non-temporal) stores: they would not
// stay in the caches anyway, and streaming saves reading every output line before it is written. Smaller
// outputs use ordinary stores and stay cached for whatever reads them next. Streaming also needs an output
// aligned to its samples (else no pixel starts a line) and, planar, every plane on the same line offset:
// planes a whole number of lines apart.
inline constexpr ptrdiff_t kStreamingBytes = ptrdiff_t{8} << 20;

inline bool streams_output(int format, ptrdiff_t width, ptrdiff_t height, const uint16_t* out) {
  return 6 * width * height >= kStreamingBytes && (reinterpret_cast<uintptr_t>(out) & 1) == 0 &&
         (format != imaging::planar_bgr || (2 * width * height) % 64 == 0);
}

// Streaming covers whole 64-byte lines only, so that no line is written both by streaming and by ordinary
// stores (which is very slow): 32 pixels are 3 lines interleaved and 1 line per plane. The head is the
// number of pixels (0 to 31) from `first` (a row's output at pixel 1; the first plane's, planar) to the
// first pixel whose output starts a line. With m the address modulo 64 (even): interleaved, 6n = -m
// modulo 64, i.e. n = 11 * (-m / 2) modulo 32 (11 is the inverse of 3); planar, 2n = -m modulo 64.
inline ptrdiff_t streaming_head(const uint16_t* first, bool interleaved) {
  const uintptr_t minus_half_m = (32 - reinterpret_cast<uintptr_t>(first) % 64 / 2) % 32;
  return static_cast<ptrdiff_t>((interleaved ? minus_half_m * 11 : minus_half_m) % 32);
}

}  // namespace kov::demosaic::KOV_DEMOSAIC_ISA
