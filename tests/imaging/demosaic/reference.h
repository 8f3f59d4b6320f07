// A plain reference of the bilinear demosaic, written without the library's structure: each pixel's
// filter colour comes from the 2x2 tile of the phase, and each missing colour is made from those of the
// pixel's eight neighbours that lie inside the image and carry that colour.
#pragma once

#include <stdint.h>

#include <vector>

namespace kov_test {

enum Colour { R, G, B };

// Filter colour at (row, col): the tile of the phase, indexed by the parities of the distances to the
// origin. tile[row parity][column parity].
inline Colour colour_at(int phase, int x_origin, int y_origin, long row, long col) {
  static const Colour tiles[4][2][2] = {
      {{R, G}, {G, B}},  // red at the origin
      {{B, G}, {G, R}},  // blue
      {{G, R}, {B, G}},  // green left of red
      {{G, B}, {R, G}},  // green left of blue
  };
  const long dr = row - y_origin, dc = col - x_origin;
  return tiles[phase][dr % 2 != 0][dc % 2 != 0];
}

inline uint32_t half_up(uint32_t a, uint32_t b) { return (a + b + 1) / 2; }

struct Image {
  int width, height;
  std::vector<uint16_t> samples;
  uint16_t at(long r, long c) const { return samples[static_cast<size_t>(r * width + c)]; }
};

// The three values (blue, green, red) of pixel (row, col).
inline void reference_pixel(const Image& im, int phase, int x_origin, int y_origin, long row, long col,
                            uint16_t out[3]) {
  const Colour own = colour_at(phase, x_origin, y_origin, row, col);
  auto inside = [&](long r, long c) { return r >= 0 && r < im.height && c >= 0 && c < im.width; };
  auto is = [&](long r, long c, Colour k) { return inside(r, c) && colour_at(phase, x_origin, y_origin, r, c) == k; };
  uint32_t value[3] = {0, 0, 0};
  for (Colour want : {R, G, B}) {
    if (want == own) {
      value[want] = im.at(row, col);
      continue;
    }
    // The neighbours of that colour. Left/right and up/down (and the diagonal rows above and below) are
    // kept as pairs, because four candidates are combined pair by pair.
    const bool left = is(row, col - 1, want), right = is(row, col + 1, want);
    const bool up = is(row - 1, col, want), down = is(row + 1, col, want);
    const bool ul = is(row - 1, col - 1, want), ur = is(row - 1, col + 1, want);
    const bool dl = is(row + 1, col - 1, want), dr = is(row + 1, col + 1, want);
    std::vector<uint32_t> found;
    if (left) found.push_back(im.at(row, col - 1));
    if (right) found.push_back(im.at(row, col + 1));
    if (up) found.push_back(im.at(row - 1, col));
    if (down) found.push_back(im.at(row + 1, col));
    if (ul) found.push_back(im.at(row - 1, col - 1));
    if (ur) found.push_back(im.at(row - 1, col + 1));
    if (dl) found.push_back(im.at(row + 1, col - 1));
    if (dr) found.push_back(im.at(row + 1, col + 1));
    uint32_t v = 0;
    switch (found.size()) {
      case 4:  // (left, right) with (up, down), or (up-left, up-right) with (down-left, down-right)
        v = half_up(half_up(found[0], found[1]), half_up(found[2], found[3]));
        break;
      case 3:
        v = (found[0] + found[1] + found[2]) / 3;
        break;
      case 2:
        v = half_up(found[0], found[1]);
        break;
      case 1:
        v = found[0];
        break;
      default:
        v = 0xFFFFFFFF;  // cannot happen for images of at least 2x2
    }
    value[want] = v;
  }
  out[0] = static_cast<uint16_t>(value[B]);
  out[1] = static_cast<uint16_t>(value[G]);
  out[2] = static_cast<uint16_t>(value[R]);
}

// Where sample `channel` (0 blue, 1 green, 2 red) of pixel index i lies in an output of the format.
inline size_t sample_index(int format, size_t pixels, size_t i, int channel) {
  if (format == 0) return static_cast<size_t>(channel) * pixels + i;
  if (format == 1) return 3 * i + static_cast<size_t>(channel);
  return 3 * i + static_cast<size_t>(2 - channel);
}

inline std::vector<uint16_t> reference_demosaic(const Image& im, int phase, int x_origin, int y_origin,
                                                int format) {
  const size_t pixels = static_cast<size_t>(im.width) * static_cast<size_t>(im.height);
  std::vector<uint16_t> out(3 * pixels);
  for (long r = 0; r < im.height; ++r)
    for (long c = 0; c < im.width; ++c) {
      uint16_t v[3];
      reference_pixel(im, phase, x_origin, y_origin, r, c, v);
      const size_t i = static_cast<size_t>(r * im.width + c);
      for (int ch = 0; ch < 3; ++ch) out[sample_index(format, pixels, i, ch)] = v[ch];
    }
  return out;
}

}  // namespace kov_test
