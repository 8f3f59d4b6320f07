// The colour transforms of the older stack's colour pipeline: 48-bit colour (blue, green, red samples)
// through a 3 x 3 matrix into 48-, 24- or 32-bit pixels, either through the sRGB encoding table
// (TransformWithLut) or clamped to the data's range (TransformWithClamp).
//
// Each family is one template with the table step as its parameter: 15 scalar kernels (one per output
// shift 0 .. 14, testing the format once before the pixel loop) and 45 vector routines (shift x format,
// AVX2 + FMA, 8 pixels per step from the three colour planes, the remaining pixels by the scalar rules).
// The scalar path transforms the interleaved colour buffer in place; the vector path reads the planes and
// writes the colour buffer. The paths agree except where the vector steps round to nearest (ties to even)
// with fused multiply-adds and the scalar rules truncate a separately rounded sum.
//
// Products beyond 32-bit integers (huge or non-finite coefficients) are defined here: not-a-number gives
// 0, anything above the range the largest value, anything below it 0, on both paths. A packed byte
// whose shifted value exceeds 255 is written as 255.
//
// Threads/Owns: no lock, no allocation, no log; reads the matrix fields and the table, writes only the
// colour buffer (at most 6 bytes per pixel). The caller guarantees 6 x count bytes of colour buffer,
// on the vector path three planes of count samples, and for the table step a table of m_MaxValue + 1
// entries.
#pragma once

#include <stdint.h>

#include "kov/plugin_sdk/plugin.h"

namespace kov::plugin_sdk::detail {

// What the transforms read of a KovColorTransformMatrix.
struct ColorTransformFields {
  const float* m_Matrix;        // 9 coefficients, row-major; row 0 gives red, 1 green, 2 blue
  int32_t m_MaxValue;           // clamp bound and largest table index
  const int32_t* m_SrgbTable;   // m_MaxValue + 1 entries, 16-bit values (table step only)
  int32_t m_OutputShift;        // right shift of every output value; outside 0 .. 14 means none
  int32_t m_OutputFormat;       // 1: 24-bit, 2: 32-bit, anything else: 48-bit
  uint8_t m_UseAvx2;            // non-zero: the vector routines
};

template <class Matrix>
ColorTransformFields TransformFieldsOf(const Matrix& m) {
  return {m.m_Matrix, m.m_MaxValue, m.m_SrgbTable, m.m_OutputShift, m.m_OutputFormat, m.m_UseAvx2};
}

enum class OutputFormat { bits24, bits32, bits48 };
constexpr OutputFormat OutputFormatOf(int32_t format) {
  return format == 1 ? OutputFormat::bits24 : format == 2 ? OutputFormat::bits32 : OutputFormat::bits48;
}
// The shift a routine is chosen by: the output shift when it is 0 .. 14 as an unsigned number, else 0.
constexpr uint32_t ShiftOf(int32_t shift) { return static_cast<uint32_t>(shift) <= 14 ? static_cast<uint32_t>(shift) : 0; }

constexpr int kShifts = 15;
constexpr int kFormats = 3;

using ScalarKernel = void (*)(const ColorTransformFields&, uint16_t* colour, uint32_t count);
using VectorRoutine = void (*)(const ColorTransformFields&, uint16_t* colour, const ColorPlaneSet& planes,
                               uint32_t count);

// The dispatchers: the matrix's vector flag picks the path, the shift (and on the vector path the
// format) the routine.
void TransformWithLut(const ColorTransformFields& matrix, uint16_t* colour, const ColorPlaneSet& planes,
                      uint32_t count);
void TransformWithClamp(const ColorTransformFields& matrix, uint16_t* colour, const ColorPlaneSet& planes,
                        uint32_t count);

// The members of each family by shift (and format), for the dispatchers and the tests; a shift beyond
// 14 gives the member of shift 0. Vector routines live in the *_avx2 units: run them only where AVX2
// and FMA may run.
ScalarKernel TransformWithLutScalarOf(uint32_t shift);
ScalarKernel TransformWithClampScalarOf(uint32_t shift);
VectorRoutine TransformWithLutVectorOf(uint32_t shift, OutputFormat format);
VectorRoutine TransformWithClampVectorOf(uint32_t shift, OutputFormat format);

}  // namespace kov::plugin_sdk::detail
