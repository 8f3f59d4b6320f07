// The vector routine of both colour transform families (AVX2 + FMA), with the table step as a template
// parameter; included only by the *_avx2.cpp units, which are compiled with -mavx2 -mfma.
//
// Per step of 8 pixels: 8 samples of each plane widened as unsigned and converted to float; per matrix row
// t = S2 x r0, t = S1 x r1 + t, t = S0 x r2 + t as fused multiply-adds; rounding to the nearest integer,
// ties to even; clamp to 0 .. m_MaxValue; the table gathers (table step only, three per step); the low
// 16 bits shifted right by S; interleaved into blue, green, red and stored as 48, 24 or 32 bytes at pixel
// 8k (steps filling whole 32-byte units together, streamed when the buffer is 32-byte aligned). The
// pixels after the last whole step follow the scalar rules (TransformTail), run by each family's routine.
//
// The 48-bit format runs two steps at a time: one 32-byte load per plane holds both steps' samples, and
// their lanes are arranged so that packing the values to 16 bits puts the 16 pixels in order; the words
// are then woven into pixel order within 128-bit lanes and stored as three 32-byte units. Each lane's
// arithmetic is that of its step.
#pragma once

#include <immintrin.h>

#include "ColorTransformKernel.h"

namespace kov::plugin_sdk::detail {
namespace {

struct VectorCoefficients {
  __m256 m[9];
  __m256 max_value;  // the clamp bound as a float (exact: bounds are at most 2^16 - 1), never below 0
  explicit VectorCoefficients(const ColorTransformFields& f)
      : max_value(_mm256_set1_ps(static_cast<float>(f.m_MaxValue > 0 ? f.m_MaxValue : 0))) {
    for (int i = 0; i < 9; ++i) m[i] = _mm256_set1_ps(f.m_Matrix[i]);
  }
};

// The planes are read this many samples (2 KiB) ahead of the step with software prefetches: with three
// input streams and a streamed output the hardware prefetchers alone leave the loads waiting. A prefetch
// never faults, so reaching past the planes' end is harmless.
constexpr uint32_t kPrefetchSamples = 1024;

inline __m256 LoadPlane(const uint16_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

// One row of the matrix as a fused multiply-add chain.
inline __m256 RowProduct(const VectorCoefficients& c, int row, __m256 s0, __m256 s1, __m256 s2) {
  __m256 t = _mm256_mul_ps(s2, c.m[3 * row]);
  t = _mm256_fmadd_ps(s1, c.m[3 * row + 1], t);
  return _mm256_fmadd_ps(s0, c.m[3 * row + 2], t);
}

// The product capped at the bound and rounded to nearest, ties to even, whatever rounding the caller's
// environment selects (the rounding is explicit; the conversion of the integral value is then exact).
// vminps returns its second operand when either is not a number, so a not-a-number stays one and
// converts, like -infinity and every product below -2^31, to the integer minimum; +infinity becomes the
// bound. Capping at the integral bound before rounding gives what rounding and then capping gives.
inline __m256i CappedRounded(const VectorCoefficients& c, __m256 product) {
  return _mm256_cvtps_epi32(
      _mm256_round_ps(_mm256_min_ps(c.max_value, product), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

// The clamped integer 0 .. m_MaxValue of one row: negative values (and the integer minimum) become 0.
inline __m256i RowIndex(const VectorCoefficients& c, int row, __m256 s0, __m256 s1, __m256 s2) {
  return _mm256_max_epi32(CappedRounded(c, RowProduct(c, row, s0, s1, s2)), _mm256_setzero_si256());
}

// The value an index stands for, shifted. Table entries count by their low 16 bits; clamped values are
// below 2^16 already.
template <class Step, uint32_t S>
inline __m256i VectorValue(const ColorTransformFields& f, __m256i index) {
  __m256i v = index;
  if constexpr (Step::kGathers) {
    v = _mm256_i32gather_epi32(reinterpret_cast<const int*>(f.m_SrgbTable), index, 4);
    v = _mm256_and_si256(v, _mm256_set1_epi32(0xFFFF));
  }
  return _mm256_srli_epi32(v, S);
}

#define KOV_M(...) _mm256_setr_epi8(__VA_ARGS__)
constexpr char Z = static_cast<char>(0x80);

// 8 pixels of 16-bit blue, green, red (8 x 32-bit lanes each, values up to 65535) as 48 bytes in the
// quads A0 A1 B0 A2 A3 B1, where a = A0 A1 A2 A3 and b = B0 - B1 -.
struct Packed48 {
  __m256i a, b;
};
inline Packed48 Pack48(__m256i blue, __m256i green, __m256i red) {
  // Per 128-bit half (4 pixels): bg = B0 B1 B2 B3 G0 G1 G2 G3, rr = R0 R1 R2 R3 R0 R1 R2 R3 (words).
  const __m256i bg = _mm256_packus_epi32(blue, green), rr = _mm256_packus_epi32(red, red);
  // Words 0..7 of the half's 12: B0 G0 R0 B1 G1 R1 B2 G2; words 8..11: R2 B3 G3 R3.
  const __m256i a = _mm256_or_si256(
      _mm256_shuffle_epi8(bg, KOV_M(0, 1, 8, 9, Z, Z, 2, 3, 10, 11, Z, Z, 4, 5, 12, 13, 0, 1, 8, 9, Z, Z, 2, 3, 10,
                                    11, Z, Z, 4, 5, 12, 13)),
      _mm256_shuffle_epi8(rr, KOV_M(Z, Z, Z, Z, 0, 1, Z, Z, Z, Z, 2, 3, Z, Z, Z, Z, Z, Z, Z, Z, 0, 1, Z, Z, Z, Z, 2,
                                    3, Z, Z, Z, Z)));
  const __m256i b = _mm256_or_si256(
      _mm256_shuffle_epi8(bg, KOV_M(Z, Z, 6, 7, 14, 15, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 6, 7, 14, 15, Z, Z, Z, Z,
                                    Z, Z, Z, Z, Z, Z)),
      _mm256_shuffle_epi8(rr, KOV_M(4, 5, Z, Z, Z, Z, 6, 7, Z, Z, Z, Z, Z, Z, Z, Z, 4, 5, Z, Z, Z, Z, 6, 7, Z, Z, Z,
                                    Z, Z, Z, Z, Z)));
  return {a, b};
}

// 8 pixels as bytes (values saturated at 255): 24 bytes in quads 0..2, or 32 with a zero byte after
// each pixel.
template <OutputFormat F>
inline __m256i PackBytes(__m256i blue, __m256i green, __m256i red) {
  const __m256i top = _mm256_set1_epi32(255);
  blue = _mm256_min_epi32(blue, top), green = _mm256_min_epi32(green, top), red = _mm256_min_epi32(red, top);
  // Per half: bytes B0..B3 G0..G3 R0..R3 R0..R3.
  const __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(blue, green), _mm256_packus_epi32(red, red));
  if constexpr (F == OutputFormat::bits32) {
    return _mm256_shuffle_epi8(
        bytes, KOV_M(0, 4, 8, Z, 1, 5, 9, Z, 2, 6, 10, Z, 3, 7, 11, Z, 0, 4, 8, Z, 1, 5, 9, Z, 2, 6, 10, Z, 3, 7, 11, Z));
  } else {
    const __m256i halves = _mm256_shuffle_epi8(
        bytes, KOV_M(0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, Z, Z, Z, Z, 0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, Z, Z, Z, Z));
    return _mm256_permutevar8x32_epi32(halves, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
  }
}
#undef KOV_M

// One step's output at `out`, byte-exact (48, 24 or 32 bytes).
template <OutputFormat F>
inline void StoreStep(uint8_t* out, __m256i blue, __m256i green, __m256i red) {
  if constexpr (F == OutputFormat::bits48) {
    const Packed48 p = Pack48(blue, green, red);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(p.a));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_castsi256_si128(p.b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24), _mm256_extracti128_si256(p.a, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 40), _mm256_extracti128_si256(p.b, 1));
  } else if constexpr (F == OutputFormat::bits32) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), PackBytes<F>(blue, green, red));
  } else {
    const __m256i p = PackBytes<F>(blue, green, red);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(p));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(p, 1));
  }
}

// Steps of the packed formats are stored in groups that fill whole 32-byte units: 4 steps of 24-bit
// output (96 bytes), 1 of 32-bit; into a 32-byte aligned colour buffer with streaming stores. (The
// 48-bit format goes two steps at a time, DoubleStep48.)
template <OutputFormat F>
constexpr uint32_t kGroupSteps = F == OutputFormat::bits24 ? 4 : 1;

inline void StoreUnit(uint8_t* out, __m256i v, bool stream) {
  if (stream)
    _mm256_stream_si256(reinterpret_cast<__m256i*>(out), v);
  else
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
}

template <OutputFormat F>
inline void StoreGroup(uint8_t* out, const __m256i (&blue)[kGroupSteps<F>], const __m256i (&green)[kGroupSteps<F>],
                       const __m256i (&red)[kGroupSteps<F>], bool stream) {
  if constexpr (F == OutputFormat::bits32) {
    StoreUnit(out, PackBytes<F>(blue[0], green[0], red[0]), stream);
  } else {
    // P0q0 P0q1 P0q2 P1q0 | P1q1 P1q2 P2q0 P2q1 | P2q2 P3q0 P3q1 P3q2
    __m256i p[4];
    for (int i = 0; i < 4; ++i) p[i] = PackBytes<F>(blue[i], green[i], red[i]);
    const __m256i v0 = _mm256_blend_epi32(p[0], _mm256_permute4x64_epi64(p[1], _MM_SHUFFLE(0, 0, 0, 0)), 0xC0);
    const __m256i v1 = _mm256_blend_epi32(_mm256_permute4x64_epi64(p[1], _MM_SHUFFLE(0, 0, 2, 1)),
                                          _mm256_permute4x64_epi64(p[2], _MM_SHUFFLE(1, 0, 0, 0)), 0xF0);
    const __m256i v2 = _mm256_blend_epi32(_mm256_permute4x64_epi64(p[2], _MM_SHUFFLE(0, 0, 0, 2)),
                                          _mm256_permute4x64_epi64(p[3], _MM_SHUFFLE(2, 1, 0, 0)), 0xFC);
    StoreUnit(out, v0, stream);
    StoreUnit(out + 32, v1, stream);
    StoreUnit(out + 64, v2, stream);
  }
}

// ---- The 48-bit format, two steps at a time ----

// Byte masks that move one channel's words (pixels 0 .. 7 of a 128-bit lane) to their places in 128-bit
// chunk `chunk` (words 8 x chunk .. 8 x chunk + 7) of the 24 words blue, green, red of the 8 pixels.
struct WeaveMask {
  alignas(32) int8_t bytes[32];
};
constexpr WeaveMask MakeWeaveMask(int chunk, int channel) {
  WeaveMask m{};
  for (int lane = 0; lane < 2; ++lane)
    for (int j = 0; j < 8; ++j) {
      const int word = 8 * chunk + j, pixel = word / 3;
      const bool mine = word % 3 == channel;
      m.bytes[16 * lane + 2 * j] = static_cast<int8_t>(mine ? 2 * pixel : -128);
      m.bytes[16 * lane + 2 * j + 1] = static_cast<int8_t>(mine ? 2 * pixel + 1 : -128);
    }
  return m;
}
inline constexpr WeaveMask kWeave[3][3] = {
    {MakeWeaveMask(0, 0), MakeWeaveMask(0, 1), MakeWeaveMask(0, 2)},
    {MakeWeaveMask(1, 0), MakeWeaveMask(1, 1), MakeWeaveMask(1, 2)},
    {MakeWeaveMask(2, 0), MakeWeaveMask(2, 1), MakeWeaveMask(2, 2)}};

struct Weave {
  __m256i m[3][3];
  Weave() {
    for (int c = 0; c < 3; ++c)
      for (int ch = 0; ch < 3; ++ch)
        m[c][ch] = _mm256_load_si256(reinterpret_cast<const __m256i*>(kWeave[c][ch].bytes));
  }
  __m256i chunk(int c, __m256i blue, __m256i green, __m256i red) const {
    return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(blue, m[c][0]), _mm256_shuffle_epi8(green, m[c][1])),
                           _mm256_shuffle_epi8(red, m[c][2]));
  }
};

// One channel's 16 values as words in pixel order, from the products of the lanes lo (pixels 0 .. 3 and
// 8 .. 11) and hi (pixels 4 .. 7 and 12 .. 15): clamped, through the table step, shifted right by S.
template <class Step, uint32_t S>
inline __m256i ChannelWords(const ColorTransformFields& f, const VectorCoefficients& c, __m256 lo, __m256 hi) {
  __m256i a = CappedRounded(c, lo), b = CappedRounded(c, hi);
  if constexpr (Step::kGathers) {
    const __m256i zero = _mm256_setzero_si256(), low16 = _mm256_set1_epi32(0xFFFF);
    const int* table = reinterpret_cast<const int*>(f.m_SrgbTable);
    a = _mm256_and_si256(_mm256_i32gather_epi32(table, _mm256_max_epi32(a, zero), 4), low16);
    b = _mm256_and_si256(_mm256_i32gather_epi32(table, _mm256_max_epi32(b, zero), 4), low16);
  }
  // Unsigned saturation gives 0 for the negative values and the integer minimum; clamped values and
  // table values are at most 65535 already.
  const __m256i words = _mm256_packus_epi32(a, b);
  return S == 0 ? words : _mm256_srli_epi16(words, S);
}

// Pixels k .. k+15 as 96 bytes at out.
template <class Step, uint32_t S>
inline void DoubleStep48(const ColorTransformFields& f, const VectorCoefficients& c, const Weave& weave,
                         const uint16_t* const plane[3], uint32_t k, uint8_t* out, bool stream) {
  const __m256i zero = _mm256_setzero_si256();
  __m256 lo[3], hi[3];
  for (int i = 0; i < 3; ++i) {
    _mm_prefetch(reinterpret_cast<const char*>(plane[i] + k + kPrefetchSamples), _MM_HINT_T0);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plane[i] + k));
    lo[i] = _mm256_cvtepi32_ps(_mm256_unpacklo_epi16(v, zero));
    hi[i] = _mm256_cvtepi32_ps(_mm256_unpackhi_epi16(v, zero));
  }
  const auto row = [&](int r) {
    return ChannelWords<Step, S>(f, c, RowProduct(c, r, lo[0], lo[1], lo[2]), RowProduct(c, r, hi[0], hi[1], hi[2]));
  };
  const __m256i red = row(0), green = row(1), blue = row(2);
  // Chunk j of each lane holds words 8j .. 8j+7 of that lane's 8 pixels; the 96 bytes are chunks 0, 1, 2
  // of the low lane, then of the high lane.
  const __m256i c0 = weave.chunk(0, blue, green, red), c1 = weave.chunk(1, blue, green, red),
                c2 = weave.chunk(2, blue, green, red);
  StoreUnit(out, _mm256_permute2x128_si256(c0, c1, 0x20), stream);
  StoreUnit(out + 32, _mm256_permute2x128_si256(c2, c0, 0x30), stream);
  StoreUnit(out + 64, _mm256_permute2x128_si256(c1, c2, 0x31), stream);
}

// The whole 8-pixel steps; returns the first pixel after them (count rounded down to a multiple of 8),
// where the remainder starts.
template <class Step, uint32_t S, OutputFormat F>
uint32_t TransformVectorSteps(const ColorTransformFields& f, uint16_t* colour, const ColorPlaneSet& planes,
                              uint32_t count) {
  const VectorCoefficients c(f);
  const uint16_t* blue_plane = planes.m_Planes[0];
  const uint16_t* green_plane = planes.m_Planes[1];
  const uint16_t* red_plane = planes.m_Planes[2];
  const uint32_t count8 = count & ~7u;
  uint8_t* out = reinterpret_cast<uint8_t*>(colour);
  constexpr size_t kBytesPerPixel = F == OutputFormat::bits48 ? 6 : F == OutputFormat::bits24 ? 3 : 4;
  constexpr uint32_t kGroup = kGroupSteps<F>;
  const auto step = [&](uint32_t k, __m256i& blue, __m256i& green, __m256i& red) {
    for (const uint16_t* plane : {blue_plane, green_plane, red_plane})
      _mm_prefetch(reinterpret_cast<const char*>(plane + k + kPrefetchSamples), _MM_HINT_T0);
    const __m256 s0 = LoadPlane(blue_plane + k), s1 = LoadPlane(green_plane + k), s2 = LoadPlane(red_plane + k);
    red = VectorValue<Step, S>(f, RowIndex(c, 0, s0, s1, s2));
    green = VectorValue<Step, S>(f, RowIndex(c, 1, s0, s1, s2));
    blue = VectorValue<Step, S>(f, RowIndex(c, 2, s0, s1, s2));
  };
  const bool stream = reinterpret_cast<uintptr_t>(colour) % 32 == 0;
  uint32_t k = 0;
  if constexpr (F == OutputFormat::bits48) {
    const Weave weave;
    const uint16_t* const plane[3] = {blue_plane, green_plane, red_plane};
    for (; k + 16 <= count8; k += 16) DoubleStep48<Step, S>(f, c, weave, plane, k, out + kBytesPerPixel * k, stream);
  } else {
    for (; k + 8 * kGroup <= count8; k += 8 * kGroup) {
      __m256i blue[kGroup], green[kGroup], red[kGroup];
      for (uint32_t j = 0; j < kGroup; ++j) step(k + 8 * j, blue[j], green[j], red[j]);
      StoreGroup<F>(out + kBytesPerPixel * k, blue, green, red, stream);
    }
  }
  for (; k < count8; k += 8) {
    __m256i blue, green, red;
    step(k, blue, green, red);
    StoreStep<F>(out + kBytesPerPixel * k, blue, green, red);
  }
  if (stream) _mm_sfence();
  return count8;
}

// The 45 routines of a family, [shift][format] with the formats in the order 24, 32, 48 bits. Family
// is a type with a static member template Run<S, F> (the routine of shift S and format F).
template <class Family, uint32_t S>
constexpr std::array<VectorRoutine, kFormats> VectorRoutinesOfShift = {
    Family::template Run<S, OutputFormat::bits24>, Family::template Run<S, OutputFormat::bits32>,
    Family::template Run<S, OutputFormat::bits48>};

template <class Family, uint32_t... S>
constexpr auto VectorFamily(std::integer_sequence<uint32_t, S...>) {
  return std::array<std::array<VectorRoutine, kFormats>, sizeof...(S)>{VectorRoutinesOfShift<Family, S>...};
}

constexpr int FormatIndex(OutputFormat format) {
  return format == OutputFormat::bits24 ? 0 : format == OutputFormat::bits32 ? 1 : 2;
}

}  // namespace
}  // namespace kov::plugin_sdk::detail
