/*
 * Converts the camera's packed stream into 16-bit pixels and writes the tag block. Pads have to be
 * closed before unpacking, because unpack_10bit walks its input as one unbroken run of five-byte
 * groups and would take a pad for pixel data. Binning then works on unpacked values and needs a
 * separate output buffer, which it zeroes before reading its input.
 */
#include "pelko_frame.h"

#include <string.h>

#include "kov/device_module.h"

namespace kov::pelko {

namespace {

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

void unpack_10bit(const uint8_t* in, uint16_t* out, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4, in += 5) {
    const unsigned low = in[4];
    out[i] = static_cast<uint16_t>(in[0] * 4 + (low & 3));
    out[i + 1] = static_cast<uint16_t>(in[1] * 4 + ((low >> 2) & 3));
    out[i + 2] = static_cast<uint16_t>(in[2] * 4 + ((low >> 4) & 3));
    out[i + 3] = static_cast<uint16_t>(in[3] * 4 + (low >> 6));
  }
  // A last group of fewer than four pixels keeps its five bytes; only its pixels are written.
  for (size_t k = 0; i + k < n; ++k) out[i + k] = static_cast<uint16_t>(in[k] * 4 + ((in[4] >> (2 * k)) & 3));
}

void remove_line_pads(uint8_t* stream, const FrameGeometry& g) {
  const uint32_t pad = g.line_pad(), line = g.line_bytes();
  if (pad == 0) return;
  const uint64_t lines = static_cast<uint64_t>(g.calibration_lines) + g.rows;
  for (uint64_t l = 1; l < lines; ++l) memmove(stream + l * line, stream + l * (line + pad), line);
}

void host_bin(const uint16_t* in, uint16_t* out, const FrameGeometry& g) {
  const uint32_t width = g.binned_width();
  memset(out, 0, g.binned_pixels() * 2);
  const uint32_t rows = g.rows - g.rows % g.vbin, columns = g.columns - g.columns % g.hbin;
  for (uint32_t r = 0; r < rows; ++r) {
    const uint16_t* line = in + static_cast<uint64_t>(r) * g.columns;
    uint16_t* bins = out + static_cast<uint64_t>(r / g.vbin) * width;
    for (uint32_t c = 0; c < columns; ++c) {
      uint16_t& bin = bins[c / g.hbin];
      // Clamping at each addition keeps the 16-bit bin from wrapping: 1,000 + 100 is stored as
      // 1,023.
      const uint32_t sum = bin + line[c];
      bin = static_cast<uint16_t>(sum >= kPixelMax ? kPixelMax : sum);
    }
  }
}

void write_tag_list(uint8_t* frame, uint32_t frame_count, uint32_t low, uint32_t high) {
  const uint32_t pairs[6][2] = {{kTagStartMarker, 0}, {kTagFrameCount, frame_count}, {kTagPacketLow, low},
                                {kTagPacketHigh, high}, {kTagPixelOffset, 6},         {kTagEnd, 0}};
  // Six pairs of eight bytes fill kTagListBytes exactly.
  for (int i = 0; i < 6; ++i) {
    put32(frame + 8 * i, pairs[i][0]);
    put32(frame + 8 * i + 4, pairs[i][1]);
  }
}

}  // namespace kov::pelko
