// The scalar arithmetic of both colour transform families, with the table step as a template parameter:
// the per-pixel rule, the scalar kernel over the interleaved buffer and the per-pixel remainder of the
// vector routines over the planes. Internal linkage (an unnamed namespace): the baseline units and the
// AVX2 units each compile their own copy, so no AVX2 code can stand in for a baseline function.
//
// Per pixel (samples S0 blue, S1 green, S2 red): product = (m0 x S2 + m1 x S1) + m2 x S0 for row 0 (red),
// likewise rows 1 (green) and 2 (blue), each multiplication and addition rounded to single precision
// (built with -ffp-contract=off); truncation toward zero; min with m_MaxValue, then 0 when negative; the
// table step (or none); the low 16 bits shifted right by S; bytes saturate at 255.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <utility>

#include "ColorTransform.h"

namespace kov::plugin_sdk::detail {
namespace {

// Table steps: the value an index (already clamped to 0 .. m_MaxValue) stands for.
struct LutStep {
  const int32_t* table;
  explicit LutStep(const ColorTransformFields& f) : table(f.m_SrgbTable) {}
  uint32_t operator()(int32_t index) const { return static_cast<uint32_t>(table[index]); }
  static constexpr bool kGathers = true;
};
struct ClampStep {
  explicit ClampStep(const ColorTransformFields&) {}
  uint32_t operator()(int32_t value) const { return static_cast<uint32_t>(value); }
  static constexpr bool kGathers = false;
};

struct Coefficients {
  float m[9];
  float bound;  // m_MaxValue as a float (exact: bounds are at most 2^16 - 1), never below 0
  explicit Coefficients(const ColorTransformFields& f)
      : bound(static_cast<float>(f.m_MaxValue > 0 ? f.m_MaxValue : 0)) {
    for (int i = 0; i < 9; ++i) m[i] = f.m_Matrix[i];
  }
};

struct Values {
  uint32_t blue, green, red;  // 16-bit values, shifted
};

template <class Step, uint32_t S>
inline Values PixelValues(const Coefficients& c, const Step& step, uint16_t s0, uint16_t s1, uint16_t s2) {
  const float b = s0, g = s1, r = s2;
  // Truncating and then clamping to the integral bounds equals clamping first and then truncating, which
  // is defined for every float: not-a-number and negative products give 0, the bound caps the rest.
  const auto index = [&](float product) {
    float p = product > 0.0f ? product : 0.0f;
    p = p < c.bound ? p : c.bound;
    return (step(static_cast<int32_t>(p)) & 0xFFFFu) >> S;
  };
  const float red = (c.m[0] * r + c.m[1] * g) + c.m[2] * b;
  const float green = (c.m[3] * r + c.m[4] * g) + c.m[5] * b;
  const float blue = (c.m[6] * r + c.m[7] * g) + c.m[8] * b;
  return {index(blue), index(green), index(red)};
}

inline uint8_t Byte(uint32_t value) { return static_cast<uint8_t>(value > 255u ? 255u : value); }

// Pixel i of the output in format F.
template <OutputFormat F>
inline void Store(uint16_t* colour, uint32_t i, const Values& v) {
  if constexpr (F == OutputFormat::bits48) {
    colour[3 * size_t{i}] = static_cast<uint16_t>(v.blue);
    colour[3 * size_t{i} + 1] = static_cast<uint16_t>(v.green);
    colour[3 * size_t{i} + 2] = static_cast<uint16_t>(v.red);
  } else {
    uint8_t* out = reinterpret_cast<uint8_t*>(colour) + (F == OutputFormat::bits24 ? 3 : 4) * size_t{i};
    out[0] = Byte(v.blue);
    out[1] = Byte(v.green);
    out[2] = Byte(v.red);
    if constexpr (F == OutputFormat::bits32) out[3] = 0;
  }
}

// In place, ascending: the packed output of pixel i ends before byte 6i + 6, where pixel i + 1 begins,
// so no sample is overwritten before it is read.
template <class Step, uint32_t S, OutputFormat F>
void ScalarLoop(const ColorTransformFields& f, uint16_t* colour, uint32_t count) {
  const Coefficients c(f);
  const Step step(f);
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t* p = colour + 3 * size_t{i};
    Store<F>(colour, i, PixelValues<Step, S>(c, step, p[0], p[1], p[2]));
  }
}

template <class Step, uint32_t S>
void TransformScalar(const ColorTransformFields& f, uint16_t* colour, uint32_t count) {
  switch (OutputFormatOf(f.m_OutputFormat)) {
    case OutputFormat::bits24: return ScalarLoop<Step, S, OutputFormat::bits24>(f, colour, count);
    case OutputFormat::bits32: return ScalarLoop<Step, S, OutputFormat::bits32>(f, colour, count);
    case OutputFormat::bits48: return ScalarLoop<Step, S, OutputFormat::bits48>(f, colour, count);
  }
}

// Pixels first .. count-1 from the planes by the scalar rules; nothing when first is not below count.
template <class Step, uint32_t S, OutputFormat F>
void TransformTail(const ColorTransformFields& f, uint16_t* colour, const ColorPlaneSet& planes, uint32_t count,
                   uint32_t first) {
  const Coefficients c(f);
  const Step step(f);
  for (uint32_t i = first; i < count; ++i)
    Store<F>(colour, i, PixelValues<Step, S>(c, step, planes.m_Planes[0][i], planes.m_Planes[1][i], planes.m_Planes[2][i]));
}

}  // namespace
}  // namespace kov::plugin_sdk::detail
