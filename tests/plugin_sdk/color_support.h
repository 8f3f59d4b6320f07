// Test helpers of the colour kernels: buffers against inaccessible pages, and an image record over
// buffers the test owns.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "kov/plugin_sdk/plugin.h"
#include "kov_test/guarded.h"

namespace color_test {

using kov_test::Guarded;  // buffers against inaccessible pages

// An image record over the test's buffers; the pointers are cleared before the record goes, so no
// destructor of the record's class ever releases them.
struct Record {
  kov::plugin_sdk::KovImageInternal image;
  Record(int32_t w, int32_t h, uint16_t* pixels, int32_t bits = 14) {
    image.m_Width = w;
    image.m_Height = h;
    image.m_NumPixels = w * h;
    image.m_SizeInBytes = 2 * w * h;
    image.m_BitsPerPixel = bits;
    image.m_BytesPerPixel = 2;
    image.m_PixelData = pixels;
  }
  void colour(uint16_t* data, int32_t bytes) {
    image.m_ColorData = data;
    image.m_ColorSizeInBytes = bytes;
  }
  void planes(uint16_t* b, uint16_t* g, uint16_t* r, int32_t samples) {
    image.m_ColorPlanes.m_Planes[0] = b;
    image.m_ColorPlanes.m_Planes[1] = g;
    image.m_ColorPlanes.m_Planes[2] = r;
    image.m_ColorPlanes.m_NumPixels = samples;
  }
  ~Record() {
    image.m_PixelData = nullptr;
    image.m_ColorData = nullptr;
    image.m_ColorPlanes = {};
  }
};

// 32-byte aligned samples with a start offset in samples (to vary the vector blocks' heads).
class AlignedSamples {
 public:
  AlignedSamples(size_t count, size_t offset = 0, uint16_t fill = 0)
      : storage_(static_cast<uint16_t*>(aligned_alloc(64, ((count + offset) * 2 + 63) / 64 * 64))),
        data_(storage_ + offset),
        count_(count) {
    for (size_t i = 0; i < count; ++i) data_[i] = fill;
  }
  ~AlignedSamples() { free(storage_); }
  AlignedSamples(const AlignedSamples&) = delete;
  AlignedSamples& operator=(const AlignedSamples&) = delete;
  uint16_t* data() { return data_; }
  uint16_t& operator[](size_t i) { return data_[i]; }
  size_t size() const { return count_; }

 private:
  uint16_t* storage_;
  uint16_t* data_;
  size_t count_;
};

inline std::vector<uint16_t> random_samples(size_t count, uint32_t seed, uint32_t max_value) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> dist(0, max_value);
  std::vector<uint16_t> out(count);
  for (auto& s : out) s = static_cast<uint16_t>(dist(rng));
  return out;
}

}  // namespace color_test
