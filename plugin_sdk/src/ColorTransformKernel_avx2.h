// The vector routine of both colour transform families (AVX2 + FMA), with the table step as a template
// parameter; included only by the *_avx2.cpp units, which are compiled with -mavx2 -mfma.
//
// Per step of 8 pixels: 8 samples of each plane widened as unsigned and converted to float; per matrix row
// t = S2 x r0, t = S1 x r1 + t, t = S0 x r2 + t as fused multiply-adds; rounding to the nearest integer,
// ties to even; clamp to 0 .. m_MaxValue; the table gathers (table step only); the low 16 bits shifted
// right by S; interleaved into blue, green, red and stored as 48, 24 or 32 bytes at pixel 8k (steps
// filling whole 32-byte units together, streamed when the buffer is 32-byte aligned). The pixels
// after the last whole step follow the scalar rules (TransformTail), run by each family's routine.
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

inline __m256 LoadPlane(const uint16_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

// One row of the matrix as a fused multiply-add chain, then the clamped integer. Clamping to the integral
// bounds before rounding gives what rounding and then clamping gives, and defines every input: the
// maximum with 0 turns a not-a-number into 0, the minimum with the bound caps infinity.
inline __m256i RowIndex(const VectorCoefficients& c, int row, __m256 s0, __m256 s1, __m256 s2) {
  __m256 t = _mm256_mul_ps(s2, c.m[3 * row]);
  t = _mm256_fmadd_ps(s1, c.m[3 * row + 1], t);
  t = _mm256_fmadd_ps(s0, c.m[3 * row + 2], t);
  t = _mm256_min_ps(_mm256_max_ps(t, _mm256_setzero_ps()), c.max_value);
  return _mm256_cvttps_epi32(_mm256_round_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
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

// Steps are stored in groups that fill whole 32-byte units: 2 steps of 48-bit output (96 bytes), 4 of
// 24-bit (96 bytes), 1 of 32-bit; into a 32-byte aligned colour buffer with streaming stores.
template <OutputFormat F>
constexpr uint32_t kGroupSteps = F == OutputFormat::bits48 ? 2 : F == OutputFormat::bits24 ? 4 : 1;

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
  } else if constexpr (F == OutputFormat::bits48) {
    // A0 A1 B0 A2 | A3 B1 A0' A1' | B0' A2' A3' B1'
    const Packed48 p = Pack48(blue[0], green[0], red[0]), q = Pack48(blue[1], green[1], red[1]);
    const __m256i v0 = _mm256_blend_epi32(_mm256_permute4x64_epi64(p.a, _MM_SHUFFLE(2, 0, 1, 0)),
                                          _mm256_permute4x64_epi64(p.b, _MM_SHUFFLE(0, 0, 0, 0)), 0x30);
    const __m256i v1 = _mm256_blend_epi32(
        _mm256_blend_epi32(_mm256_permute4x64_epi64(p.a, _MM_SHUFFLE(3, 3, 3, 3)),
                           _mm256_permute4x64_epi64(p.b, _MM_SHUFFLE(2, 2, 2, 2)), 0x0C),
        _mm256_permute4x64_epi64(q.a, _MM_SHUFFLE(1, 0, 0, 0)), 0xF0);
    const __m256i v2 = _mm256_blend_epi32(_mm256_permute4x64_epi64(q.b, _MM_SHUFFLE(2, 0, 0, 0)),
                                          _mm256_permute4x64_epi64(q.a, _MM_SHUFFLE(0, 3, 2, 0)), 0x3C);
    StoreUnit(out, v0, stream);
    StoreUnit(out + 32, v1, stream);
    StoreUnit(out + 64, v2, stream);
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
    const __m256 s0 = LoadPlane(blue_plane + k), s1 = LoadPlane(green_plane + k), s2 = LoadPlane(red_plane + k);
    red = VectorValue<Step, S>(f, RowIndex(c, 0, s0, s1, s2));
    green = VectorValue<Step, S>(f, RowIndex(c, 1, s0, s1, s2));
    blue = VectorValue<Step, S>(f, RowIndex(c, 2, s0, s1, s2));
  };
  const bool stream = reinterpret_cast<uintptr_t>(colour) % 32 == 0;
  uint32_t k = 0;
  for (; k + 8 * kGroup <= count8; k += 8 * kGroup) {
    __m256i blue[kGroup], green[kGroup], red[kGroup];
    for (uint32_t j = 0; j < kGroup; ++j) step(k + 8 * j, blue[j], green[j], red[j]);
    StoreGroup<F>(out + kBytesPerPixel * k, blue, green, red, stream);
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
