// The Pelko frame: geometry of the packed stream (calibration lines, then image lines, each 10-bit
// packed and padded), the unpacking to 16 bits, the saturating host binning and the 48-byte tag list.
//
// Threads/Owns: plain functions over the caller's buffers.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kov::pelko {

inline constexpr uint32_t kPacketHeaderBytes = 16;
inline constexpr uint32_t kPacketDataBytes = 16384 - kPacketHeaderBytes;
inline constexpr uint16_t kPacketMarker = 0x9090;
inline constexpr uint32_t kTagListBytes = 48;
inline constexpr uint16_t kPixelMax = 1023;
inline constexpr uint32_t kBinMax = 16;

// Sizes of one frame, from the camera's region and calibration line count and the host binning.
struct FrameGeometry {
  uint32_t columns = 0, rows = 0;
  uint32_t calibration_lines = 0;
  uint32_t hbin = 1, vbin = 1;
  bool metadata = false;

  uint64_t pixels() const { return static_cast<uint64_t>(columns) * rows; }
  uint32_t line_bits() const { return columns * 10; }
  uint32_t line_bytes() const { return line_bits() / 8; }
  // 1 when the line bytes are odd, else 2 when line bits / 16 is odd, else 0.
  uint32_t line_pad() const { return line_bytes() % 2 ? 1 : (line_bits() / 16) % 2 ? 2 : 0; }
  uint64_t calibration_bytes() const { return static_cast<uint64_t>(calibration_lines) * line_bytes(); }
  // Bytes of the packed stream the camera sends, pads included.
  uint64_t stream_bytes() const {
    return (static_cast<uint64_t>(calibration_lines) + rows) * (line_bytes() + line_pad());
  }
  bool binning() const { return hbin != 1 || vbin != 1; }
  uint32_t binned_width() const { return columns / hbin; }
  uint32_t binned_height() const { return rows / vbin; }
  uint64_t binned_pixels() const { return static_cast<uint64_t>(binned_width()) * binned_height(); }
  uint64_t frame_bytes() const { return binned_pixels() * 2 + (metadata ? 16384 : 0); }
  uint32_t pixel_offset() const { return metadata ? kTagListBytes : 0; }
};

// Four pixels in five bytes: bytes 0 to 3 the upper eight bits of pixels 0 to 3, byte 4 their lower two
// bits (pixel k in bits 2k and 2k + 1). Writes exactly n pixels and reads ceil(n / 4) * 5 bytes at most.
void unpack_10bit(const uint8_t* in, uint16_t* out, size_t n);

// Closes the line pads of the stream in place: lines of line_bytes() follow each other from the start.
void remove_line_pads(uint8_t* stream, const FrameGeometry& g);

// Sums the columns x rows pixels of in into hbin x vbin bins of out (binned_width() x binned_height()),
// each bin saturating at 1,023; the columns and rows that do not fill a bin are left out.
void host_bin(const uint16_t* in, uint16_t* out, const FrameGeometry& g);

// The tag list: "KOV\0" 0, "FCNT" frame count, "PCKL" and "PCKH" the two words of packet 0's header,
// "IOFF" 6, "ENDT" 0.
void write_tag_list(uint8_t* frame, uint32_t frame_count, uint32_t low, uint32_t high);

inline uint32_t read32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace kov::pelko
