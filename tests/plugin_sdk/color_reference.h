// Plainly written references of the older stack's colour rules, shared by the kernel, pipeline and end-to-end
// tests: the phase of a pixel, the bilinear demosaic (interior, edges with /3, corners, no phase), the
// per-pixel transform (scalar: separate rounding and truncation; vector steps: fused multiply-adds and
// nearest-even rounding; clamp, table, shift, the three formats), the sRGB table, the single-precision
// matrix product and the XYZ matrices. Nothing here calls the product's code. Files that include it are
// built with separate rounding (no contraction of multiply and add).
#pragma once

#include <stdint.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace color_ref {

constexpr int kUnwritten = -1;

// ---- Demosaic --------------------------------------------------------------------------------------

inline int RefPhase(int p, int x0, int y0, int row, int column) {
  const bool dy = std::llabs(static_cast<long long>(row) - y0) % 2 == 1;
  const bool dx = std::llabs(static_cast<long long>(column) - x0) % 2 == 1;
  static const int column_odd[5] = {0, 3, 4, 1, 2}, row_odd[5] = {0, 4, 3, 2, 1}, both_odd[5] = {0, 2, 1, 4, 3};
  if (!dy && !dx) return p;
  if (p < 1 || p > 4) return 0;
  return dy && dx ? both_odd[p] : dy ? row_odd[p] : column_odd[p];
}

using Pixel = std::array<int, 3>;  // blue, green, red; kUnwritten in all three: not written

// Every output pixel by the rules: interior, edges (/3), corners, no phase giving zeros on the border and
// an unwritten interior.
inline std::vector<Pixel> Reference(const std::vector<uint16_t>& in, int w, int h, int p, int x0, int y0) {
  std::vector<Pixel> out(static_cast<size_t>(w) * h);
  const auto s = [&](int r, int c) { return static_cast<int>(in[static_cast<size_t>(r) * w + c]); };
  const bool interior_phase_known = RefPhase(p, x0, y0, 1, 1) >= 1 && RefPhase(p, x0, y0, 1, 1) <= 4;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const int kind = RefPhase(p, x0, y0, r, c);
      const int own = s(r, c);
      int red = 0, green = 0, blue = 0;
      const bool top = r == 0, bottom = r == h - 1, left = c == 0, right = c == w - 1;
      const bool on_row_edge = top || bottom, on_column_edge = left || right;
      Pixel& o = out[static_cast<size_t>(r) * w + c];
      if (!on_row_edge && !on_column_edge) {
        if (!interior_phase_known) {
          o = {kUnwritten, kUnwritten, kUnwritten};
          continue;
        }
        const int cross = s(r - 1, c) + s(r + 1, c) + s(r, c - 1) + s(r, c + 1);
        const int diagonal = s(r - 1, c - 1) + s(r - 1, c + 1) + s(r + 1, c - 1) + s(r + 1, c + 1);
        const int horizontal = (s(r, c - 1) + s(r, c + 1)) / 2, vertical = (s(r - 1, c) + s(r + 1, c)) / 2;
        if (kind == 1) red = own, green = cross / 4, blue = diagonal / 4;
        if (kind == 2) blue = own, green = cross / 4, red = diagonal / 4;
        if (kind == 3) green = own, red = horizontal, blue = vertical;
        if (kind == 4) green = own, blue = horizontal, red = vertical;
      } else if (kind < 1 || kind > 4) {
        // black
      } else if (on_row_edge && on_column_edge) {
        const int inward_column = left ? c + 1 : c - 1, inward_row = top ? r + 1 : r - 1;
        const int horizontal = s(r, inward_column), vertical = s(inward_row, c);
        const int diagonal = s(inward_row, inward_column);
        const int corner_green = (r == 0 && c == 0) ? own : (own + diagonal) / 2;
        if (kind == 1) red = own, green = (horizontal + vertical) / 2, blue = diagonal;
        if (kind == 2) blue = own, green = (horizontal + vertical) / 2, red = diagonal;
        if (kind == 3) green = corner_green, red = horizontal, blue = vertical;
        if (kind == 4) green = corner_green, blue = horizontal, red = vertical;
      } else if (on_column_edge) {  // left or right column: the pair runs vertically
        const int inward = s(r, left ? c + 1 : c - 1);
        const int pair = (s(r - 1, c) + s(r + 1, c)) / 2;
        const int diagonals = (s(r - 1, left ? c + 1 : c - 1) + s(r + 1, left ? c + 1 : c - 1)) / 2;
        const int three = (s(r - 1, c) + s(r + 1, c) + inward) / 3;
        if (kind == 1) red = own, green = three, blue = diagonals;
        if (kind == 2) blue = own, green = three, red = diagonals;
        if (kind == 3) green = own, red = inward, blue = pair;
        if (kind == 4) green = own, blue = inward, red = pair;
      } else {  // top or bottom row: the pair runs horizontally
        const int inward = s(top ? r + 1 : r - 1, c);
        const int pair = (s(r, c - 1) + s(r, c + 1)) / 2;
        const int diagonals = (s(top ? r + 1 : r - 1, c - 1) + s(top ? r + 1 : r - 1, c + 1)) / 2;
        const int three = (s(r, c - 1) + s(r, c + 1) + inward) / 3;
        if (kind == 1) red = own, green = three, blue = diagonals;
        if (kind == 2) blue = own, green = three, red = diagonals;
        if (kind == 3) green = own, red = pair, blue = inward;
        if (kind == 4) green = own, blue = pair, red = inward;
      }
      o = {blue, green, red};
    }
  return out;
}

// ---- Colour transform -----------------------------------------------------------------------------

struct Config {
  std::vector<float> matrix = std::vector<float>(9, 0.0f);
  int32_t max_value = 16383;
  std::vector<int32_t> table;  // empty: the clamp family
  int32_t shift = 0;
  int32_t format = 0;
};

enum class Rules { scalar, vector };

// One output value: the product by the rules, the integer, the clamp, the table and the shift.
inline uint32_t RefValue(const Config& s, Rules rules, const float* row, uint16_t blue, uint16_t green, uint16_t red) {
  const float b = blue, g = green, r = red;
  float product;
  if (rules == Rules::scalar) {
    const float first = row[0] * r;
    const float second = row[1] * g;
    const float third = row[2] * b;
    const float partial = first + second;
    product = partial + third;
  } else {
    product = std::fma(b, row[2], std::fma(g, row[1], r * row[0]));
  }
  int64_t v;
  if (std::isnan(product)) {
    v = 0;
  } else if (rules == Rules::scalar) {
    const double t = std::trunc(static_cast<double>(product));
    v = t >= 2147483647.0 ? 2147483647 : t <= -2147483648.0 ? -2147483648LL : static_cast<int64_t>(t);
  } else {
    v = static_cast<int64_t>(std::nearbyint(std::min(static_cast<double>(product), 2147483520.0)));
    if (v < -2147483648LL) v = -2147483648LL;
  }
  if (v > s.max_value) v = s.max_value;
  if (v < 0) v = 0;
  uint32_t value = s.table.empty() ? static_cast<uint32_t>(v) : static_cast<uint32_t>(s.table[static_cast<size_t>(v)]);
  value &= 0xFFFF;
  const int32_t shift = (s.shift >= 0 && s.shift <= 14) ? s.shift : 0;
  return value >> shift;
}

// The colour buffer the transform must leave: pixel i by `rules_of(i)`, in the setup's format; the bytes
// after the packed output are not compared (scratch).
inline std::vector<uint8_t> RefOutput(const Config& s, const std::vector<uint16_t>& bgr, uint32_t count,
                               Rules (*rules_of)(uint32_t, uint32_t)) {
  const int bytes_per_pixel = s.format == 1 ? 3 : s.format == 2 ? 4 : 6;
  std::vector<uint8_t> out(static_cast<size_t>(bytes_per_pixel) * count);
  for (uint32_t i = 0; i < count; ++i) {
    const Rules rules = rules_of(i, count);
    const uint16_t b = bgr[3 * i], g = bgr[3 * i + 1], r = bgr[3 * i + 2];
    const uint32_t red = RefValue(s, rules, &s.matrix[0], b, g, r);
    const uint32_t green = RefValue(s, rules, &s.matrix[3], b, g, r);
    const uint32_t blue = RefValue(s, rules, &s.matrix[6], b, g, r);
    uint8_t* o = out.data() + static_cast<size_t>(bytes_per_pixel) * i;
    if (bytes_per_pixel == 6) {
      const uint16_t words[3] = {static_cast<uint16_t>(blue), static_cast<uint16_t>(green), static_cast<uint16_t>(red)};
      std::memcpy(o, words, 6);
    } else {
      o[0] = static_cast<uint8_t>(std::min(blue, 255u));
      o[1] = static_cast<uint8_t>(std::min(green, 255u));
      o[2] = static_cast<uint8_t>(std::min(red, 255u));
      if (bytes_per_pixel == 4) o[3] = 0;
    }
  }
  return out;
}

inline Rules AllScalar(uint32_t, uint32_t) { return Rules::scalar; }
inline Rules StepsThenScalar(uint32_t i, uint32_t count) { return i < (count & ~7u) ? Rules::vector : Rules::scalar; }

// ---- Matrices and the sRGB table ------------------------------------------------------------------

using Matrix = std::array<float, 9>;  // row-major

// Row-major single-precision product, each product and sum rounded: ((a0 b0 + a1 b1) + a2 b2).
inline Matrix Multiply(const Matrix& a, const Matrix& b) {
  Matrix r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const float p0 = a[3 * i] * b[j], p1 = a[3 * i + 1] * b[3 + j], p2 = a[3 * i + 2] * b[6 + j];
      const float s = p0 + p1;
      r[3 * i + j] = s + p2;
    }
  return r;
}

constexpr Matrix kXyzForward = {0.41214f, 0.3576f, 0.18036f, 0.21251f, 0.71535f, 0.07214f,
                                0.01932f, 0.11923f, 0.94988f};
constexpr Matrix kXyzToSrgb = {3.2406f, -1.5372f, -0.4986f, -0.9689f, 1.8758f, 0.0415f, 0.0557f, -0.2040f, 1.0570f};

// The sRGB encoding table of a bit depth: i / max in single precision, the linear piece in single
// precision widened, the power piece in double, scaled by max in double and truncated to 16 bits.
inline std::vector<int32_t> SrgbTable(int bits) {
  const int32_t max = (1 << bits) - 1;
  std::vector<int32_t> table(static_cast<size_t>(max) + 1);
  for (int32_t i = 0; i <= max; ++i) {
    const float a = static_cast<float>(i) / static_cast<float>(max);
    double e;
    if (static_cast<double>(a) <= 0.0031308) {
      const float linear = a * 12.92f;
      e = linear;
    } else {
      e = 1.055 * std::pow(static_cast<double>(a), 1.0 / 2.4) - 0.055;
    }
    const double scaled = static_cast<double>(static_cast<float>(max)) * e;
    table[static_cast<size_t>(i)] = static_cast<int32_t>(static_cast<int64_t>(scaled) & 0xFFFF);
  }
  return table;
}

}  // namespace color_ref
