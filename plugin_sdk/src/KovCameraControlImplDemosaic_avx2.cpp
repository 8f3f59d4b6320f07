// The planar demosaic's interior with AVX2: per interior row, a head of 1 to 16 pixels by the per-pixel
// rule up to the first output position 32-byte aligned in plane 0, then blocks of 16 pixels written with
// streaming stores, then the pixels short of a whole block by the per-pixel rule again. Rows of width 17
// and less, and planes whose offsets differ modulo 32 bytes, take the per-pixel rule throughout.
//
// A block stops at the last interior column: no sample beyond the row is written and no sample beyond
// the frame is read (a block over the last interior row reads the bottom row only up to its last
// column). Where a row begins and ends on 32-byte units (w a multiple of 16), the head and the tail are
// streamed as whole units together with the row's border columns 0 and w-1, which the edge passes write
// again afterwards: no line is then written partly by ordinary stores, which would read it in first.
//
// Sums are 16-bit lane additions: four samples of at most 14 bits fit; the caller sends deeper frames to
// the interleaved form.
#include <immintrin.h>

#include "DemosaicPixelRule.h"
#include "KovCameraControlImplDemosaic.h"

namespace kov::plugin_sdk::detail {
namespace {

constexpr int32_t kBlock = 16;

// Columns first .. last of row `row` by the per-pixel rule, KindA at `first`, KindB at the next column.
template <int32_t KindA, int32_t KindB>
void PixelSpan(const uint16_t* row, ptrdiff_t stride, int32_t first, int32_t last, uint16_t* const out[3],
               ptrdiff_t row_start) {
  for (int32_t c = first; c <= last; ++c) {
    const Bgr v = ((c - first) & 1) ? InteriorPixel<KindB>(row + c, stride) : InteriorPixel<KindA>(row + c, stride);
    out[0][row_start + c] = v.b;
    out[1][row_start + c] = v.g;
    out[2][row_start + c] = v.r;
  }
}

void PixelSpanOfKind(int32_t kind, const uint16_t* row, ptrdiff_t stride, int32_t first, int32_t last,
                     uint16_t* const out[3], ptrdiff_t row_start) {
  switch (kind) {
    case 1: return PixelSpan<1, RemapColumn(1)>(row, stride, first, last, out, row_start);
    case 2: return PixelSpan<2, RemapColumn(2)>(row, stride, first, last, out, row_start);
    case 3: return PixelSpan<3, RemapColumn(3)>(row, stride, first, last, out, row_start);
    default: return PixelSpan<4, RemapColumn(4)>(row, stride, first, last, out, row_start);
  }
}

// The 32-byte aligned unit of 16 samples from column `unit` whose first or last sample is a border
// column (0 or w-1, written again by the edge passes after the interior): the interior columns first ..
// last by the per-pixel rule (KindA at `first`), the border sample 0, stored with streaming stores like
// the blocks beside it. Ordinary stores into a line the blocks stream to would first read the line in.
template <int32_t KindA, int32_t KindB>
void PixelUnit(const uint16_t* row, ptrdiff_t stride, int32_t unit, int32_t first, int32_t last, uint16_t* const out[3],
               ptrdiff_t row_start) {
  alignas(32) uint16_t values[3][kBlock] = {};
  for (int32_t c = first; c <= last; ++c) {
    const Bgr v = ((c - first) & 1) ? InteriorPixel<KindB>(row + c, stride) : InteriorPixel<KindA>(row + c, stride);
    values[0][c - unit] = v.b;
    values[1][c - unit] = v.g;
    values[2][c - unit] = v.r;
  }
  for (int i = 0; i < 3; ++i)
    _mm256_stream_si256(reinterpret_cast<__m256i*>(out[i] + row_start + unit),
                        _mm256_load_si256(reinterpret_cast<const __m256i*>(values[i])));
}

void PixelUnitOfKind(int32_t kind, const uint16_t* row, ptrdiff_t stride, int32_t unit, int32_t first, int32_t last,
                     uint16_t* const out[3], ptrdiff_t row_start) {
  switch (kind) {
    case 1: return PixelUnit<1, RemapColumn(1)>(row, stride, unit, first, last, out, row_start);
    case 2: return PixelUnit<2, RemapColumn(2)>(row, stride, unit, first, last, out, row_start);
    case 3: return PixelUnit<3, RemapColumn(3)>(row, stride, unit, first, last, out, row_start);
    default: return PixelUnit<4, RemapColumn(4)>(row, stride, unit, first, last, out, row_start);
  }
}

// 16 pixels from p (first lane of kind Kind), stored at offset i of the three planes, aligned.
template <int32_t Kind>
inline void Block(const uint16_t* p, ptrdiff_t stride, uint16_t* const out[3], ptrdiff_t i) {
  const auto load = [](const uint16_t* q) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)); };
  const __m256i up = load(p - stride), up_left = load(p - stride - 1), up_right = load(p - stride + 1);
  const __m256i own = load(p), left = load(p - 1), right = load(p + 1);
  const __m256i down = load(p + stride), down_left = load(p + stride - 1), down_right = load(p + stride + 1);

  const __m256i across_sum = _mm256_add_epi16(left, right);
  const __m256i along_sum = _mm256_add_epi16(up, down);
  const __m256i cross = _mm256_srli_epi16(_mm256_add_epi16(across_sum, along_sum), 2);
  const __m256i diagonal =
      _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(up_left, up_right), _mm256_add_epi16(down_left, down_right)), 2);
  const __m256i across = _mm256_srli_epi16(across_sum, 1);
  const __m256i along = _mm256_srli_epi16(along_sum, 1);

  // Lanes of green pixels: the odd lanes when the block starts on red or blue, the even ones otherwise.
  constexpr int kGreenLanes = (Kind == 1 || Kind == 2) ? 0xAA : 0x55;
  const __m256i own_colour = _mm256_blend_epi16(own, across, kGreenLanes);  // red in a red row, blue in a blue row
  const __m256i green = _mm256_blend_epi16(cross, own, kGreenLanes);
  const __m256i other = _mm256_blend_epi16(diagonal, along, kGreenLanes);
  constexpr bool kRedRow = Kind == 1 || Kind == 3;
  const __m256i blue = kRedRow ? other : own_colour, red = kRedRow ? own_colour : other;
  _mm256_stream_si256(reinterpret_cast<__m256i*>(out[0] + i), blue);
  _mm256_stream_si256(reinterpret_cast<__m256i*>(out[1] + i), green);
  _mm256_stream_si256(reinterpret_cast<__m256i*>(out[2] + i), red);
}

template <int32_t Kind>
void Blocks(const uint16_t* row, ptrdiff_t stride, int32_t first, int32_t count, uint16_t* const out[3],
            ptrdiff_t row_start) {
  for (int32_t b = 0; b < count; ++b) {
    const int32_t c = first + b * kBlock;
    Block<Kind>(row + c, stride, out, row_start + c);
  }
}

void BlocksOfKind(int32_t kind, const uint16_t* row, ptrdiff_t stride, int32_t first, int32_t count,
                  uint16_t* const out[3], ptrdiff_t row_start) {
  switch (kind) {
    case 1: return Blocks<1>(row, stride, first, count, out, row_start);
    case 2: return Blocks<2>(row, stride, first, count, out, row_start);
    case 3: return Blocks<3>(row, stride, first, count, out, row_start);
    default: return Blocks<4>(row, stride, first, count, out, row_start);
  }
}

}  // namespace

void DemosaicInteriorPlanarAvx2(const uint16_t* source, int32_t h, int32_t w, uint16_t* const planes[3],
                                int32_t phase_at_1_1) {
  const ptrdiff_t stride = w;
  const auto address = [](const uint16_t* p) { return reinterpret_cast<uintptr_t>(p); };
  const bool blocks = w > 17 && address(planes[0]) % 2 == 0 && (address(planes[1]) - address(planes[0])) % 32 == 0 &&
                      (address(planes[2]) - address(planes[0])) % 32 == 0;
  for (int32_t r = 1; r <= h - 2; ++r) {
    const uint16_t* row = source + r * stride;
    const ptrdiff_t row_start = r * stride;
    const int32_t first_kind = (r & 1) ? phase_at_1_1 : RemapRow(phase_at_1_1);
    if (!blocks) {
      PixelSpanOfKind(first_kind, row, stride, 1, w - 2, planes, row_start);
      continue;
    }
    // Head: up to the first column whose plane-0 address is a multiple of 32 bytes (16 pixels when
    // column 1 already is).
    const int32_t misalignment = static_cast<int32_t>((address(planes[0] + row_start + 1) % 32) / 2);
    const int32_t head = kBlock - misalignment;
    const int32_t block_start = 1 + head;
    const int32_t count = (w - 1 - block_start) / kBlock;  // whole blocks within columns block_start .. w-2
    const int32_t tail = block_start + count * kBlock;
    const int32_t tail_kind = (tail - 1) & 1 ? RemapColumn(first_kind) : first_kind;
    // Where the row starts and ends on 32-byte units (w a multiple of 16 on aligned planes), the head
    // and the tail fill whole units with the border columns, and go out streamed.
    const bool whole_units = block_start == kBlock && tail + kBlock == w;
    if (whole_units)
      PixelUnitOfKind(first_kind, row, stride, 0, 1, head, planes, row_start);
    else
      PixelSpanOfKind(first_kind, row, stride, 1, head, planes, row_start);
    const int32_t block_kind = (head & 1) ? RemapColumn(first_kind) : first_kind;
    BlocksOfKind(block_kind, row, stride, block_start, count, planes, row_start);
    if (whole_units)
      PixelUnitOfKind(tail_kind, row, stride, tail, tail, w - 2, planes, row_start);
    else if (tail <= w - 2)
      PixelSpanOfKind(tail_kind, row, stride, tail, w - 2, planes, row_start);
  }
  _mm_sfence();
}

}  // namespace kov::plugin_sdk::detail
