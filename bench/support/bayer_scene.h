// The benchmarks' realistic Bayer frame: a smooth scene with edges and sensor noise, mosaicked as R G / G B
// with 12-bit samples. Shared by the demosaic benchmarks so that every path sees the same content.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace kov_bench {

inline std::vector<uint16_t> bayer_scene_12bit(int width, int height) {
  std::vector<uint16_t> samples(static_cast<size_t>(width) * height);
  std::mt19937 rng(1234);
  std::normal_distribution<double> noise(0.0, 12.0);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) {
      const double x = static_cast<double>(c) / width, y = static_cast<double>(r) / height;
      const double base = 1800 + 1200 * std::sin(9 * x + 3 * y) * std::cos(5 * y);
      const double edge = ((c / 97 + r / 61) % 2) ? 600 : 0;
      const double gain = (r % 2 == 0 && c % 2 == 0) ? 0.8 : (r % 2 == 1 && c % 2 == 1) ? 0.6 : 1.0;
      const double v = gain * (base + edge) + noise(rng);
      samples[static_cast<size_t>(r) * width + c] = static_cast<uint16_t>(std::clamp(v, 0.0, 4095.0));
    }
  return samples;
}

}  // namespace kov_bench
