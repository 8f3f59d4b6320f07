// The cameras' pictures and pixel packings. Every value is integer arithmetic on the frame count and the
// sensor position, so a frame is the same in every run and tests can rebuild it.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "firmware.h"

namespace kov_sim::fw {

namespace {

// Polarizer angle index (0, 45, 90, 135 degrees as 0 to 3) at a sensor position. The cell of phase 0 has
// 0 at its top left, 135 right of it, 45 below it and 90 on the diagonal; a phase names the angle of
// the sensor's origin, which sits where that angle sits in the cell.
int polarizer(int phase, uint32_t x, uint32_t y) {
  static const int cell[2][2] = {{0, 3}, {1, 2}};            // [row][column] of phase 0
  static const int origin[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};  // (row, column) of each angle
  return cell[(y + origin[phase][0]) & 1][(x + origin[phase][1]) & 1];
}

// Colour (0 red, 1 green, 2 blue) under the filter at a sensor position.
int filter_colour(int phase, uint32_t x, uint32_t y) {
  static const int pattern[4][2][2] = {
      {{0, 1}, {1, 2}},  // red at the origin: R G / G B
      {{2, 1}, {1, 0}},  // blue: B G / G R
      {{1, 0}, {2, 1}},  // green left of red: G R / B G
      {{1, 2}, {0, 1}},  // green left of blue: G B / R G
  };
  return pattern[phase][y & 1][x & 1];
}

struct Scene {
  const Geometry& g;
  uint32_t frame;
  uint32_t max;
  uint32_t bar_x, bar_w;
  uint32_t band_y;  // bayer and polar: the bar runs in the rows from here
  uint32_t patch[4][3];
  uint32_t polar[4][4];  // [region][polarizer angle]

  Scene(const Geometry& geometry, uint32_t frame_count) : g(geometry), frame(frame_count) {
    max = (1u << g.bits) - 1;
    const uint32_t w = g.sensor_width;
    bar_w = std::max<uint32_t>(w / 32, 4);
    bar_x = static_cast<uint32_t>((static_cast<uint64_t>(frame) * std::max<uint32_t>(w / 64, 1)) % w);
    band_y = g.sensor_height - std::max<uint32_t>(g.sensor_height / 16, 2);
    // Patches in thousandths of full scale: red, green, blue, grey.
    static const uint32_t colours[4][3] = {{750, 100, 100}, {100, 750, 100}, {100, 100, 750}, {450, 450, 450}};
    for (int q = 0; q < 4; ++q)
      for (int c = 0; c < 3; ++c) patch[q][c] = colours[q][c] * max / 1000;
    // Intensity 0.7, degree of polarization 0.6, angle 45 degrees times the region number; the pixel
    // behind a polarizer at angle a reads I / 2 (1 + d cos 2 (a - region angle)).
    static const int cos2[4] = {1000, 0, -1000, 0};  // cos of 2 x (45 degrees x k), in thousandths
    for (int q = 0; q < 4; ++q)
      for (int a = 0; a < 4; ++a) {
        const int c = cos2[((a - q) % 4 + 4) % 4];
        polar[q][a] = static_cast<uint32_t>(700 * (1000 + 6 * c / 10) / 2) * max / 1000000;
      }
  }

  uint32_t region(uint32_t x, uint32_t y) const {
    return (x >= g.sensor_width / 2 ? 1u : 0u) + (y >= g.sensor_height / 2 ? 2u : 0u);
  }
  bool on_bar(uint32_t x) const { return x >= bar_x && x < bar_x + bar_w; }

  uint32_t at(uint32_t x, uint32_t y) const {
    switch (g.kind) {
      case KOV_SIM_KIND_BAYER:
        if (y >= band_y) return on_bar(x) ? max : max / 16;
        return patch[region(x, y)][filter_colour(g.phase, x, y)];
      case KOV_SIM_KIND_POLAR:
        if (y >= band_y) return on_bar(x) ? max : max / 16;
        return polar[region(x, y)][polarizer(g.phase, x, y)];
      default: {
        const uint32_t ramp = static_cast<uint32_t>(static_cast<uint64_t>(x + y) * max /
                                                    (g.sensor_width + g.sensor_height - 2));
        return on_bar(x) ? max - ramp : ramp;
      }
    }
  }
};

// Columns c_from .. c_to - 1 of the region's lines, each pixel the truncated mean of its hbin x vbin
// sensor pixels as at(x, y) gives them.
template <class At>
void render_binned_columns(const Geometry& g, uint32_t c_from, uint32_t c_to, uint16_t* out, const At& at) {
  const uint32_t w = g.width(), h = g.height();
  const uint32_t n = g.hbin * g.vbin;
  for (uint32_t r = 0; r < h; ++r) {
    uint16_t* line = out + static_cast<size_t>(r) * w;
    for (uint32_t c = c_from; c < c_to; ++c) {
      uint32_t sum = 0;
      for (uint32_t j = 0; j < g.vbin; ++j)
        for (uint32_t i = 0; i < g.hbin; ++i) sum += at(g.x0 + c * g.hbin + i, g.y0 + r * g.vbin + j);
      line[c] = static_cast<uint16_t>(sum / n);
    }
  }
}

// The monochrome picture: the ramp depends on x + y alone, so it is taken from a table of its values
// (one division per diagonal instead of one per pixel), the bar inverts it.
void render_mono_columns(const Scene& scene, uint32_t c_from, uint32_t c_to, uint16_t* out) {
  const Geometry& g = scene.g;
  const uint32_t w = g.width(), h = g.height();
  const uint32_t diagonals = g.sensor_width + g.sensor_height - 1;
  const uint64_t span = g.sensor_width + g.sensor_height - 2;
  std::vector<uint32_t> ramp(diagonals);
  for (uint32_t s = 0; s < diagonals; ++s) ramp[s] = static_cast<uint32_t>(static_cast<uint64_t>(s) * scene.max / span);
  auto at = [&](uint32_t x, uint32_t y) { return scene.on_bar(x) ? scene.max - ramp[x + y] : ramp[x + y]; };
  if (g.hbin == 1 && g.vbin == 1) {
    for (uint32_t r = 0; r < h; ++r) {
      uint16_t* line = out + static_cast<size_t>(r) * w;
      const uint32_t y = g.y0 + r;
      for (uint32_t c = c_from; c < c_to; ++c) line[c] = static_cast<uint16_t>(at(g.x0 + c, y));
    }
    return;
  }
  render_binned_columns(g, c_from, c_to, out, at);
}

}  // namespace

void render_columns(const Geometry& g, uint32_t frame_count, uint32_t c_from, uint32_t c_to, uint16_t* out) {
  const Scene scene(g, frame_count);
  if (g.kind != KOV_SIM_KIND_BAYER && g.kind != KOV_SIM_KIND_POLAR) return render_mono_columns(scene, c_from, c_to, out);
  render_binned_columns(g, c_from, c_to, out, [&](uint32_t x, uint32_t y) { return scene.at(x, y); });
}

void render(const Geometry& g, uint32_t frame_count, uint16_t* out) { render_columns(g, frame_count, 0, g.width(), out); }

void bar_columns(const Geometry& g, uint32_t frame_count, uint32_t* c_from, uint32_t* c_to) {
  const Scene scene(g, frame_count);
  const uint32_t a = std::max(scene.bar_x, g.x0), b = std::min(scene.bar_x + scene.bar_w, g.x0 + g.width() * g.hbin);
  if (a >= b) {
    *c_from = *c_to = 0;
    return;
  }
  *c_from = (a - g.x0) / g.hbin;
  *c_to = (b - g.x0 + g.hbin - 1) / g.hbin;
}

void render_calibration(const Geometry& g, uint32_t lines, uint16_t* out) {
  const uint32_t w = g.width();
  for (uint32_t l = 0; l < lines; ++l)
    for (uint32_t c = 0; c < w; ++c) out[static_cast<size_t>(l) * w + c] = static_cast<uint16_t>(40 + (c + 3 * l) % 8);
}

void pack_vq12(const uint16_t* in, size_t n, uint8_t* out) {
  for (size_t i = 0; i + 1 < n; i += 2, out += 3) {
    const uint32_t word = (in[i] & 0xFFFu) | (static_cast<uint32_t>(in[i + 1] & 0xFFFu) << 12);
    out[0] = static_cast<uint8_t>(word);
    out[1] = static_cast<uint8_t>(word >> 8);
    out[2] = static_cast<uint8_t>(word >> 16);
  }
}

void pack_vq10(const uint16_t* in, size_t n, uint8_t* out) {
  for (size_t i = 0; i + 3 < n; i += 4, out += 5) {
    uint64_t word = 0;
    for (int k = 0; k < 4; ++k) word |= static_cast<uint64_t>(in[i + k] & 0x3FFu) << (10 * k);
    for (int b = 0; b < 5; ++b) out[b] = static_cast<uint8_t>(word >> (8 * b));
  }
}

void pack_pelko10(const uint16_t* in, size_t n, uint8_t* out) {
  for (size_t i = 0; i + 3 < n; i += 4, out += 5) {
    uint8_t low = 0;
    for (int k = 0; k < 4; ++k) {
      const uint16_t p = in[i + k] & 0x3FFu;
      out[k] = static_cast<uint8_t>(p >> 2);
      low = static_cast<uint8_t>(low | ((p & 3u) << (2 * k)));
    }
    out[4] = low;
  }
}

uint32_t pelko_line_pad(uint32_t columns) {
  const uint32_t bits = columns * 10, bytes = bits / 8;
  if (bytes % 2) return 1;
  return (bits / 16) % 2 ? 2 : 0;
}

float column_factor(int gain, uint32_t column) {
  // Within a few per cent of 1.0, different per gain; exactly 1.0 on every 21st column.
  const int step = static_cast<int>((column * 37u + static_cast<uint32_t>(gain) * 11u) % 21u) - 10;
  return 1.0f + 0.0025f * static_cast<float>(step);
}

}  // namespace kov_sim::fw
