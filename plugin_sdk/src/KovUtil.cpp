// The TIFF and PNG writers. Both take 16-bit samples (bytes per pixel 2) and write the whole file through
// the platform's file writer, which checks every write and undoes only a file it created itself.
#include "KovUtil.h"

#include <string.h>

#include <new>

#include "Crc32.h"
#include "Deflate.h"
#include "kov/platform.h"

namespace kov::plugin_sdk {

namespace {

constexpr size_t kTiffHeaderBytes = 198;
constexpr size_t kPngSignatureAndIhdr = 8 + 25;
constexpr size_t kPngIdatFrame = 8;  // length and type before the stream
constexpr size_t kPngTail = 4 + 12;  // IDAT's CRC and the IEND chunk

void put16le(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put32be(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The image as both writers take it: positive size, 16-bit samples, a pixel buffer.
bool usable(const char* file_name, const KovImage* image) {
  return file_name && image && image->m_Width > 0 && image->m_Height > 0 && image->m_BytesPerPixel == 2 &&
         image->m_PixelData;
}

// Writes the parts in order to a new or truncated file; false when the file cannot be opened or any write fails.
bool write_file(const char* file_name, const void* a, size_t a_len, const void* b = nullptr, size_t b_len = 0) {
  kp_file* file = kp_file_create(file_name);
  if (!file) return false;
  const bool ok = kp_file_write(file, a, a_len) && (!b_len || kp_file_write(file, b, b_len));
  return kp_file_finish(file, ok) == 1;
}

KovUtilImpl g_instance;

}  // namespace

KovUtilImpl& KovUtilImpl::Instance() { return g_instance; }

bool KovUtilImpl::SaveTiff16(const char* file_name, KovImage* image) {
  if (!usable(file_name, image)) return false;
  const uint64_t w = static_cast<uint64_t>(image->m_Width);
  const uint64_t h = static_cast<uint64_t>(image->m_Height);
  const uint64_t pixel_bytes = w * h * 2;
  if (pixel_bytes > UINT32_MAX - kTiffHeaderBytes) return false;  // offsets and counts are 32-bit

  uint8_t header[kTiffHeaderBytes] = {};
  header[0] = 'I';
  header[1] = 'I';
  put16le(header + 2, 42);
  put32le(header + 4, 8);
  put16le(header + 8, 14);
  struct Entry {
    uint16_t tag, type;
    uint32_t value;
  };
  // RowsPerStrip is a SHORT as long as the height fits one; taller images take a LONG.
  const uint16_t rows_type = h > 0xFFFF ? 4 : 3;
  const Entry entries[14] = {
      {254, 4, 0},   {256, 4, static_cast<uint32_t>(w)},    {257, 4, static_cast<uint32_t>(h)},
      {258, 3, 16},  {259, 3, 1},                           {262, 3, 1},
      {273, 4, 198}, {277, 3, 1},                           {278, rows_type, static_cast<uint32_t>(h)},
      {279, 4, static_cast<uint32_t>(pixel_bytes)},        {282, 5, 182},
      {283, 5, 190}, {284, 3, 1},                           {296, 3, 2}};
  uint8_t* e = header + 10;
  for (const Entry& entry : entries) {
    put16le(e, entry.tag);
    put16le(e + 2, entry.type);
    put32le(e + 4, 1);
    if (entry.type == 3)
      put16le(e + 8, entry.value);
    else
      put32le(e + 8, entry.value);
    e += 12;
  }
  put32le(header + 178, 0);
  put32le(header + 182, 1200000);
  put32le(header + 186, 1000);
  put32le(header + 190, 1200000);
  put32le(header + 194, 1000);
  return write_file(file_name, header, sizeof header, image->m_PixelData, static_cast<size_t>(pixel_bytes));
}

bool KovUtilImpl::SavePng16(const char* file_name, KovImage* image) {
  if (!usable(file_name, image)) return false;
  const size_t w = static_cast<size_t>(image->m_Width);
  const size_t h = static_cast<size_t>(image->m_Height);
  const size_t row = 2 * w + 1;

  // The rows as PNG filters them: filter byte 0, then each sample high byte first.
  std::unique_ptr<uint8_t[]> rows(new (std::nothrow) uint8_t[row * h]);
  if (!rows) return false;
  const uint16_t* src = image->m_PixelData;
  for (size_t y = 0; y < h; ++y) {
    uint8_t* out = rows.get() + y * row;
    out[0] = 0;
    for (size_t x = 0; x < w; ++x) {
      const uint16_t v = src[x];
      out[1 + 2 * x] = static_cast<uint8_t>(v >> 8);
      out[2 + 2 * x] = static_cast<uint8_t>(v);
    }
    src += w;
  }

  detail::DeflateStream z;
  const bool compressed = detail::DeflateCompress(rows.get(), row * h, &z, kPngSignatureAndIhdr + kPngIdatFrame, kPngTail);
  rows.reset();
  if (!compressed || z.size > 0x7FFFFFFF) return false;  // a chunk holds at most 2^31 - 1 bytes

  // Signature, IHDR and IDAT's head before the stream, IDAT's CRC and IEND after it.
  uint8_t* file = z.bytes.get();
  static const uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  memcpy(file, signature, 8);
  uint8_t* p = file + 8;
  put32be(p, 13);
  memcpy(p + 4, "IHDR", 4);
  put32be(p + 8, static_cast<uint32_t>(w));
  put32be(p + 12, static_cast<uint32_t>(h));
  p[16] = 16;  // bit depth
  p[17] = 0;   // greyscale
  p[18] = 0;   // deflate
  p[19] = 0;   // filter method
  p[20] = 0;   // no interlace
  p = detail::AppendCrc32(p + 21, 13);
  put32be(p, static_cast<uint32_t>(z.size));
  memcpy(p + 4, "IDAT", 4);
  p = detail::AppendCrc32(p + 8 + z.size, z.size);
  put32be(p, 0);
  memcpy(p + 4, "IEND", 4);
  p = detail::AppendCrc32(p + 8, 0);
  return write_file(file_name, file, static_cast<size_t>(p - file));
}

}  // namespace kov::plugin_sdk
