// Frame decoders for the two cameras' image packets, written from the packet formats alone (not from the
// models): the VQ header and data packets with their tag list and 10/12-bit packings, and the Pelko
// numbered packets with padded 10-bit lines.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace simtest {

inline uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t tag_of(const char* four) { return le32(reinterpret_cast<const uint8_t*>(four)); }

// Two pixels in three bytes: the 24-bit little-endian word holds the first in bits 0-11, the second in 12-23.
inline std::vector<uint16_t> unpack12(const uint8_t* in, size_t pixels) {
  std::vector<uint16_t> out(pixels);
  for (size_t i = 0; i + 1 < pixels; i += 2, in += 3) {
    const uint32_t w = in[0] | in[1] << 8 | in[2] << 16;
    out[i] = w & 0xFFF;
    out[i + 1] = (w >> 12) & 0xFFF;
  }
  return out;
}

// Four pixels in five bytes: the 40-bit little-endian word holds them in bits 0-9, 10-19, 20-29, 30-39.
inline std::vector<uint16_t> unpack10(const uint8_t* in, size_t pixels) {
  std::vector<uint16_t> out(pixels);
  for (size_t i = 0; i + 3 < pixels; i += 4, in += 5) {
    uint64_t w = 0;
    for (int b = 0; b < 5; ++b) w |= static_cast<uint64_t>(in[b]) << (8 * b);
    for (int k = 0; k < 4; ++k) out[i + k] = (w >> (10 * k)) & 0x3FF;
  }
  return out;
}

// Pelko: bytes 0-3 are the upper eight bits of pixels 0-3, byte 4 their lower two bits (pixel k in
// bits 2k and 2k+1).
inline std::vector<uint16_t> unpack_pelko(const uint8_t* in, size_t pixels) {
  std::vector<uint16_t> out(pixels);
  for (size_t i = 0; i + 3 < pixels; i += 4, in += 5)
    for (int k = 0; k < 4; ++k) out[i + k] = static_cast<uint16_t>(in[k] * 4 + ((in[4] >> (2 * k)) & 3));
  return out;
}

inline uint32_t pelko_pad(uint32_t columns) {
  const uint32_t bits = columns * 10, bytes = bits / 8;
  return bytes % 2 ? 1 : (bits / 16) % 2 ? 2 : 0;
}

struct VqFrame {
  std::vector<uint32_t> list;  // the tag list's words, start tag to the end of "ENDT"
  uint32_t frame_count = 0;
  bool packed = false;
  size_t packets = 0;
  std::vector<uint16_t> pixels;
};

// Assembles VQ frames from 16,384-byte packets: a header packet (first word 0x00009090) carries the tag
// list and the first stream bytes, data packets carry 16,380 stream bytes after a 4-byte lead.
struct VqDecoder {
  VqDecoder(uint32_t bit_depth, size_t pixels) : bits(bit_depth), pixel_count(pixels) {}
  uint32_t bits;
  size_t pixel_count;
  // Set when a frame is complete.
  std::vector<VqFrame> frames;
  bool receiving = false;
  std::vector<uint8_t> stream;
  size_t list_bytes = 0, expected = 0, got = 0;
  VqFrame current;

  size_t pixel_bytes(bool packed) const {
    if (!packed) return pixel_count * 2;
    return bits == 12 ? pixel_count * 3 / 4 * 2 : pixel_count * 10 / 8;
  }

  // false for a packet that starts nothing and belongs to no frame.
  bool feed(const std::vector<uint8_t>& p) {
    if (p.size() < 4) return false;
    if (le32(p.data()) == 0x00009090u) {
      current = VqFrame{};
      size_t start = 0, end = 0;
      bool have_start = false;
      for (size_t i = 0; i < 2047 && 4 + 8 * i + 8 <= p.size(); ++i) {
        const uint32_t t = le32(&p[4 + 8 * i]), v = le32(&p[8 + 8 * i]);
        if (t == 0x00564F4Bu && !have_start) {
          have_start = true;
          start = 8 * i;
        }
        if (t == tag_of("FCNT")) current.frame_count = v;
        if (t == tag_of("IFMT")) current.packed = v & 1;
        if (t == tag_of("ENDT")) {
          end = 8 * i + 8;
          break;
        }
      }
      if (!end) return false;
      list_bytes = end - start;
      for (size_t i = start; i < end; i += 4) current.list.push_back(le32(&p[4 + i]));
      expected = (list_bytes + pixel_bytes(current.packed) + 16379) / 16380;
      stream.assign(p.begin() + 4, p.begin() + 4 + 16380);
      got = 1;
      receiving = true;
    } else {
      if (!receiving) return false;
      stream.insert(stream.end(), p.begin() + 4, p.begin() + 4 + 16380);
      ++got;
    }
    if (got == expected) {
      const uint8_t* px = stream.data() + list_bytes;
      if (!current.packed) {
        current.pixels.resize(pixel_count);
        for (size_t i = 0; i < pixel_count; ++i) current.pixels[i] = le16(px + 2 * i);
      } else {
        current.pixels = bits == 12 ? unpack12(px, pixel_count) : unpack10(px, pixel_count);
      }
      current.packets = got;
      frames.push_back(std::move(current));
      receiving = false;
    }
    return true;
  }
};

struct PelkoFrame {
  uint32_t frame_count = 0;
  uint32_t stamp_low = 0, stamp_high = 0;
  size_t packets = 0;
  std::vector<uint16_t> calibration;
  std::vector<uint16_t> pixels;
};

// Assembles Pelko frames: 16-byte headers (marker 0x9090, packet number with bit 15 on the last packet,
// frame count, two words) and 16,368 data bytes: the calibration lines, then the image lines, each line
// packed and followed by its pad. A packet out of sequence drops the frame being assembled.
struct PelkoDecoder {
  PelkoDecoder(uint32_t c, uint32_t r, uint32_t calib) : columns(c), rows(r), calibration_lines(calib) {}
  uint32_t columns, rows, calibration_lines;
  std::vector<PelkoFrame> frames;
  int dropped = 0;
  bool receiving = false;
  uint32_t expected = 0;
  std::vector<uint8_t> data;
  PelkoFrame current;

  void feed(const std::vector<uint8_t>& p) {
    if (p.size() < 16 || le16(p.data()) != 0x9090) {
      ++dropped;
      return;
    }
    const uint16_t word = le16(&p[2]);
    const uint32_t n = word & 0x7FFF;
    if (n == 0) {
      if (receiving) ++dropped;
      receiving = true;
      expected = 0;
      data.clear();
      current = PelkoFrame{};
      current.frame_count = le32(&p[4]);
      current.stamp_low = le32(&p[8]);
      current.stamp_high = le32(&p[12]);
    }
    if (!receiving || n != expected) {
      if (receiving) ++dropped;
      receiving = false;
      return;
    }
    data.insert(data.end(), p.begin() + 16, p.end());
    ++expected;
    if (!(word & 0x8000)) return;
    const uint32_t line_bytes = columns * 10 / 8, line = line_bytes + pelko_pad(columns);
    std::vector<uint8_t> lines;
    for (uint32_t l = 0; l < calibration_lines + rows; ++l)
      lines.insert(lines.end(), data.begin() + static_cast<size_t>(l) * line, data.begin() + static_cast<size_t>(l) * line + line_bytes);
    current.calibration = unpack_pelko(lines.data(), static_cast<size_t>(calibration_lines) * columns);
    current.pixels = unpack_pelko(lines.data() + static_cast<size_t>(calibration_lines) * line_bytes,
                                  static_cast<size_t>(rows) * columns);
    current.packets = expected;
    frames.push_back(std::move(current));
    receiving = false;
  }
};

}  // namespace simtest
