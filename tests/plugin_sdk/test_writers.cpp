// The TIFF and PNG writers, read back by outside readers: libtiff, libpng, zlib, pngcheck and Pillow. The
// deflate vectors are decoded symbol by symbol by a small fixed-Huffman reader of the test's own.
#include <gtest/gtest.h>
#include <png.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <zlib.h>

#include <csignal>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Crc32.h"
#include "Deflate.h"
#include "KovUtil.h"
#include "kov_test/temp_folder.h"

namespace {

using kov::plugin_sdk::KovImage;
using kov::plugin_sdk::KovUtilImpl;
namespace detail = kov::plugin_sdk::detail;
using Bytes = std::vector<uint8_t>;

// An image over samples the test owns.
struct TestImage {
  // m_PixelData points into samples, so the vector must not be resized while image is in use, and
  // a copy of this struct would still point at the samples of its source. The caller passes
  // exactly w * h samples; they take two bytes each although 12 bits are declared.
  TestImage(int32_t w, int32_t h, std::vector<uint16_t> s) : samples(std::move(s)) {
    image.m_Width = w;
    image.m_Height = h;
    image.m_BitsPerPixel = 12;
    image.m_BytesPerPixel = 2;
    image.m_NumPixels = w * h;
    image.m_SizeInBytes = w * h * 2;
    image.m_PixelData = samples.data();
  }
  std::vector<uint16_t> samples;
  KovImage image;
};

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// lstat looks at the name itself, so a symbolic link counts as existing even when its target is
// gone.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The bytes are widened to unsigned before the shift, because a byte of 0x80 or more shifted by 24
// would overflow an int.
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// ---- Outside readers -----------------------------------------------------------------------------------

int g_tiff_complaints = 0;
// The libtiff handler receives no user pointer, hence the global counter. Errors and warnings both
// land here, and read_tiff sets it to zero before it opens a file.
void tiff_complaint(const char*, const char*, va_list) { ++g_tiff_complaints; }

// Every sample of a TIFF through libtiff, with the tags the writer sets; false on any complaint.
bool read_tiff(const std::string& path, int32_t w, int32_t h, std::vector<uint16_t>* samples) {
  TIFFSetErrorHandler(tiff_complaint);
  TIFFSetWarningHandler(tiff_complaint);
  g_tiff_complaints = 0;
  TIFF* tif = TIFFOpen(path.c_str(), "rc");  // c: the strip as stored, not cut into pieces
  if (!tif) return false;
  // subfile starts at 1 because the expected value is 0; the others start at values that the
  // checks below reject.
  uint32_t width = 0, length = 0, rows = 0, subfile = 1;
  uint16_t bits = 0, compression = 0, photometric = 0, spp = 0, planar = 0, unit = 0;
  float xres = 0, yres = 0;
  uint64_t* offsets = nullptr;
  uint64_t* counts = nullptr;
  // The chain stops at the first tag that is absent or wrong. The strip offset 198 is the 8-byte
  // header, a 2-byte entry count, 14 entries of 12 bytes, 4 bytes for the next-directory offset
  // and two 8-byte resolution fractions: 8 + 2 + 168 + 4 + 16.
  bool ok = TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &subfile) && subfile == 0 &&
            TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) && width == static_cast<uint32_t>(w) &&
            TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length) && length == static_cast<uint32_t>(h) &&
            TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits) && bits == 16 &&
            TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression) && compression == COMPRESSION_NONE &&
            TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) && photometric == PHOTOMETRIC_MINISBLACK &&
            TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp) && spp == 1 &&
            TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rows) && rows == static_cast<uint32_t>(h) &&
            TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &planar) && planar == PLANARCONFIG_CONTIG &&
            TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &unit) && unit == RESUNIT_INCH &&
            TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres) && xres == 1200.0f &&
            TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres) && yres == 1200.0f &&
            TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets) && offsets[0] == 198 &&
            TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts) && counts[0] == 2ull * w * h &&
            TIFFNumberOfStrips(tif) == 1;
  if (ok) {
    samples->assign(static_cast<size_t>(w) * h, 0);
    // A short read also fails: the returned byte count has to equal the full size of the samples.
    // libtiff hands them over in host byte order.
    ok = TIFFReadEncodedStrip(tif, 0, samples->data(), static_cast<tmsize_t>(samples->size() * 2)) ==
         static_cast<tmsize_t>(samples->size() * 2);
  }
  TIFFClose(tif);
  // The counter is looked at last, so a warning raised while reading the strip or closing the file
  // fails the check too.
  return ok && g_tiff_complaints == 0;
}

struct PngComplaints {
  int count = 0;
};
void png_complaint(png_structp png, png_const_charp) {
  static_cast<PngComplaints*>(png_get_error_ptr(png))->count++;
}
// libpng does not allow an error handler to return, so this one counts the error and jumps back to
// the setjmp in read_png, which then takes its else branch.
[[noreturn]] void png_failure(png_structp png, png_const_charp text) {
  png_complaint(png, text);
  png_longjmp(png, 1);
}

// Every sample of a 16-bit greyscale PNG through libpng; false on any error or warning.
bool read_png(const std::string& path, int32_t w, int32_t h, std::vector<uint16_t>* samples) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  PngComplaints complaints;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &complaints, png_failure, png_complaint);
  png_infop info = png_create_info_struct(png);
  samples->assign(static_cast<size_t>(w) * h, 0);
  // samples and rows get their size before setjmp, so an error jump does not skip the destructor
  // of a vector created after it.
  std::vector<png_bytep> rows(static_cast<size_t>(h));
  // Row y starts y * w samples into the vector, so libpng writes the picture straight into the
  // result without a copy.
  for (int32_t y = 0; y < h; ++y) rows[y] = reinterpret_cast<png_bytep>(samples->data() + static_cast<size_t>(y) * w);
  bool ok = false;
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, f);
    // Quit on a bad CRC in critical and ancillary chunks alike; the default for ancillary ones is
    // to warn and drop the data.
    png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
    png_read_info(png, info);
    ok = png_get_image_width(png, info) == static_cast<png_uint_32>(w) &&
         png_get_image_height(png, info) == static_cast<png_uint_32>(h) && png_get_bit_depth(png, info) == 16 &&
         png_get_color_type(png, info) == PNG_COLOR_TYPE_GRAY &&
         png_get_interlace_type(png, info) == PNG_INTERLACE_NONE;
    if (ok) {
      // PNG stores samples high byte first. The swap has to be requested before the first row is
      // read.
      png_set_swap(png);  // samples in host order
      png_read_image(png, rows.data());
      // Reads on to the IEND chunk, so damage after the pixel data is noticed as well.
      png_read_end(png, nullptr);
    }
  } else {
    // ok may have changed since setjmp, and such a local has no defined value after the jump, so
    // it is set again.
    ok = false;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  fclose(f);
  return ok && complaints.count == 0;
}

// The chunks of a PNG file: type and data; empty when the framing or a CRC is wrong.
struct Chunk {
  std::string type;
  Bytes data;
};
std::vector<Chunk> png_chunks(const Bytes& file) {
  static const uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  std::vector<Chunk> out;
  if (file.size() < 8 || memcmp(file.data(), signature, 8) != 0) return {};
  size_t at = 8;
  // Twelve bytes are the smallest chunk: length, type and CRC of four bytes each, with no data.
  while (at + 12 <= file.size()) {
    const uint32_t len = be32(&file[at]);
    if (at + 12 + len > file.size()) return {};
    // The CRC covers type and data but not the length field, hence the start at + 4 and the size
    // len + 4. The bounds check above has to come first, as len is taken from the file.
    if (crc32(0, &file[at + 4], len + 4) != be32(&file[at + 8 + len])) return {};
    out.push_back({std::string(reinterpret_cast<const char*>(&file[at + 4]), 4),
                   Bytes(file.begin() + at + 8, file.begin() + at + 8 + len)});
    at += 12 + len;
  }
  // Up to eleven stray bytes after the last chunk end the loop early; they make the whole file
  // count as wrong.
  return at == file.size() ? out : std::vector<Chunk>{};
}

// The one spare byte lets a stream that is too long by one show as a longer result. Anything
// longer, a damaged stream or a wrong Adler-32 gives an empty vector.
Bytes zlib_inflate(const Bytes& stream, size_t expected) {
  Bytes out(expected + 1);
  uLongf len = out.size();
  if (uncompress(out.data(), &len, stream.data(), stream.size()) != Z_OK) return {};
  out.resize(len);
  return out;
}

// Error output is merged into the returned text so that a failure can be shown. status is the
// value from pclose, zero when the command ended normally with exit code 0, or -1 when no pipe
// could be opened.
std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
  *status = pclose(p);
  return out;
}

// ---- A fixed-Huffman reader: the symbols of one deflate block ------------------------------------------

struct Symbol {
  int literal = -1;  // a byte, or -1 for a match
  int length = 0, distance = 0;
  bool operator==(const Symbol&) const = default;
};
// Lets a failed comparison print readable symbols, such as "match 4@6" for four bytes copied from
// six back.
std::ostream& operator<<(std::ostream& os, const Symbol& s) {
  return s.literal >= 0 ? os << "lit " << s.literal : os << "match " << s.length << "@" << s.distance;
}

// Holds a reference to the stream, which must outlive the reader. The position only moves forward,
// so a reader serves for one pass over one block.
class FixedBlockReader {
 public:
  explicit FixedBlockReader(const Bytes& zlib) : data_(zlib) { pos_ = 16; }  // after the two header bytes
  // Deflate packs fields from the least significant bit of each byte, so the first bit read
  // becomes bit 0 of the value. at() throws at the end of the data, which turns a truncated stream
  // into a test failure instead of a read past the vector.
  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos_) v |= ((data_.at(pos_ / 8) >> (pos_ % 8)) & 1u) << i;
    return v;
  }
  // For "abc" the bytes 0x4B, 0x4C give, after the three block header bits, 1 0 0 1 0 and 0 0 1.
  // Read in that order they form 0x91, and 0x91 - 0x30 is 97, the letter a.
  uint32_t code(int n) {  // Huffman codes come most significant bit first
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bits(1);
    return v;
  }
  // False when the block is not one final fixed block ending in the end-of-block code.
  bool read(std::vector<Symbol>* out) {
    // One bit says this is the last block, two more give its type, where 1 means fixed codes. The
    // first byte 0x4B ends in binary 011, which passes both checks.
    if (bits(1) != 1 || bits(2) != 1) return false;
    // Base values and extra bit counts, indexed by symbol less 257. A length of 225 is symbol 283:
    // base 195 plus 30 in five extra bits. The greatest length, 258, has its own symbol without
    // extra bits.
    static const int lbase[29] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const int lextra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const int dbase[30] = {1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,   49,    65,    97,    129,
                                  193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    for (;;) {
      uint32_t c = code(7);
      int sym;
      // The shortest codes have seven bits, and 0x00 to 0x17 stand for symbols 256 to 279. A
      // larger value is the start of a longer code, so another bit is fetched.
      if (c <= 0x17) {
        sym = 256 + static_cast<int>(c);
      } else {
        c = (c << 1) | bits(1);
        // Eight-bit codes 0x30 to 0xBF are the bytes 0 to 143, and 0xC0 to 0xC7 the symbols 280 to
        // 287. What remains has nine bits: byte 200 is 0x1C8, and 0x1C8 - 0x190 + 144 gives 200
        // again.
        if (c >= 0x30 && c <= 0xBF) sym = static_cast<int>(c - 0x30);
        else if (c >= 0xC0 && c <= 0xC7) sym = 280 + static_cast<int>(c - 0xC0);
        else sym = 144 + static_cast<int>(((c << 1) | bits(1)) - 0x190);
      }
      if (sym < 256) {
        out->push_back({sym, 0, 0});
        continue;
      }
      if (sym == 256) return true;
      const int li = sym - 257;
      const int length = lbase[li] + static_cast<int>(bits(lextra[li]));
      // The order of reads is that of the stream: length code, its extra bits, distance code, its
      // extra bits. The distance code is five bits, most significant first, while the extra bits
      // are least significant first.
      const int di = static_cast<int>(code(5));
      // Codes 0 to 3 are exact distances; after that the extra bits grow by one every two codes.
      // Distance 258 is code 16: base 257, (16 - 2) / 2 = 7 extra bits, holding 1.
      const int dextra = di < 4 ? 0 : (di - 2) / 2;
      out->push_back({-1, length, dbase[di] + static_cast<int>(bits(dextra))});
    }
  }

 private:
  const Bytes& data_;
  size_t pos_;
};

// Copies the whole zlib stream, header and checksum included, out of z before z is destroyed.
// Empty means that compression failed, since even empty input gives eight bytes.
Bytes deflate(const Bytes& in) {
  detail::DeflateStream z;
  if (!detail::DeflateCompress(in.data(), in.size(), &z)) return {};
  return Bytes(z.stream(), z.stream() + z.size);
}

Symbol lit(int c) { return {c, 0, 0}; }
Symbol match(int length, int distance) { return {-1, length, distance}; }

// ---- The writers' own formats --------------------------------------------------------------------------

class Writers : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so nothing is written
  // without a folder.
  void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }
  KovUtilImpl& util_ = KovUtilImpl::Instance();
  kov_test::TempFolder folder_{"kov_writers"};
};

TEST_F(Writers, GoldenTwoByTwoTiff) {
  TestImage t(2, 2, {0x0102, 0x0304, 0x0506, 0x0708});
  const std::string path = folder_.at("golden.tif");
  ASSERT_TRUE(util_.SaveTiff16(path.c_str(), &t.image));
  const Bytes file = read_file(path);
  // 198 bytes before the pixels plus four samples of two bytes.
  ASSERT_EQ(file.size(), 206u);
  EXPECT_EQ(Bytes(file.end() - 8, file.end()), (Bytes{0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07}));
  // Little-endian mark, the number 42, the directory at offset 8, and there its count of 14
  // entries.
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 10), (Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 14, 0}));
  // TIFF wants the directory entries in ascending tag order. Each takes 12 bytes and begins with
  // its tag, so entry 1 has it at bytes 22 and 23.
  const uint16_t tags[14] = {254, 256, 257, 258, 259, 262, 273, 277, 278, 279, 282, 283, 284, 296};
  for (int i = 0; i < 14; ++i) EXPECT_EQ(file[10 + 12 * i] | file[11 + 12 * i] << 8, tags[i]) << "entry " << i;
  // Four zero bytes say that no directory follows. Then come the two resolutions as fractions:
  // 0x124F80 / 0x3E8 is 1,200,000 / 1,000, or 1200.
  EXPECT_EQ(Bytes(file.begin() + 178, file.begin() + 198),
            (Bytes{0, 0, 0, 0, 0x80, 0x4F, 0x12, 0, 0xE8, 3, 0, 0, 0x80, 0x4F, 0x12, 0, 0xE8, 3, 0, 0}));
  std::vector<uint16_t> back;
  ASSERT_TRUE(read_tiff(path, 2, 2, &back));
  EXPECT_EQ(back, t.samples);
}

TEST_F(Writers, GoldenTwoByTwoPng) {
  TestImage t(2, 2, {0x0102, 0x0304, 0x0506, 0x0708});
  const std::string path = folder_.at("golden.png");
  ASSERT_TRUE(util_.SavePng16(path.c_str(), &t.image));
  const Bytes file = read_file(path);
  const std::vector<Chunk> chunks = png_chunks(file);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].type, "IHDR");
  // Width and height as four bytes each, high byte first, then 16 bits per sample, colour type 0
  // for grey, and zeros for compression, filter method and interlace.
  EXPECT_EQ(chunks[0].data, (Bytes{0, 0, 0, 2, 0, 0, 0, 2, 16, 0, 0, 0, 0}));
  EXPECT_EQ(chunks[1].type, "IDAT");
  // A zlib header read as one big-endian number must be a multiple of 31: 0x785E is 30814, or 31 *
  // 994.
  EXPECT_EQ(Bytes(chunks[1].data.begin(), chunks[1].data.begin() + 2), (Bytes{0x78, 0x5E}));
  // Each row is a filter byte 0 followed by its samples, high byte first: 1 + 2 * 2 bytes, twice.
  EXPECT_EQ(zlib_inflate(chunks[1].data, 10), (Bytes{0, 1, 2, 3, 4, 0, 5, 6, 7, 8}));
  EXPECT_EQ(chunks[2].type, "IEND");
  // The fixed part is 8 bytes of signature, 12 + 13 for IHDR, 12 around the IDAT data and 12 for
  // the empty IEND.
  EXPECT_EQ(file.size(), 57 + chunks[1].data.size());
  EXPECT_EQ(Bytes(file.end() - 4, file.end()), (Bytes{0xAE, 0x42, 0x60, 0x82}));
  std::vector<uint16_t> back;
  ASSERT_TRUE(read_png(path, 2, 2, &back));
  EXPECT_EQ(back, t.samples);
}

TEST(Deflate, Vectors) {
  EXPECT_EQ(deflate({'a', 'b', 'c'}), (Bytes{0x78, 0x5E, 0x4B, 0x4C, 0x4A, 0x06, 0x00, 0x02, 0x4D, 0x01, 0x27}));
  // Three header bits and the seven-bit end code 0000000 fill two bytes, 0x03 and 0x00. The
  // Adler-32 of no data is 1.
  EXPECT_EQ(deflate({}), (Bytes{0x78, 0x5E, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));

  // Expected symbols, byte for byte. The 1,000 equal bytes add up as 1 + 258 * 3 + 225, the first
  // match copying from one byte back. A repeat of just the last three bytes stays literal, while
  // four at the end become a match.
  struct Case {
    const char* what;
    Bytes in;
    std::vector<Symbol> symbols;
  } cases[] = {
      {"one byte", {7}, {lit(7)}},
      {"three equal bytes", {9, 9, 9}, {lit(9), lit(9), lit(9)}},
      {"1,000 equal bytes", Bytes(1000, 'z'), {lit('z'), match(258, 1), match(258, 258), match(258, 258), match(225, 258)}},
      // At "abc" a 3-byte match waits, but "bcde" one byte on is longer: "a" goes out as a literal.
      {"look-ahead", {'a', 'b', 'c', '_', 'b', 'c', 'd', 'e', '_', 'a', 'b', 'c', 'd', 'e'},
       {lit('a'), lit('b'), lit('c'), lit('_'), lit('b'), lit('c'), lit('d'), lit('e'), lit('_'), lit('a'), match(4, 6)}},
      // A match is at least three bytes and at most what is left.
      {"short tail", {1, 2, 3, 4, 1, 2, 3}, {lit(1), lit(2), lit(3), lit(4), lit(1), lit(2), lit(3)}},
      {"match to the end", {1, 2, 3, 4, 1, 2, 3, 4}, {lit(1), lit(2), lit(3), lit(4), match(4, 4)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes z = deflate(c.in);
    std::vector<Symbol> symbols;
    ASSERT_TRUE(FixedBlockReader(z).read(&symbols));
    EXPECT_EQ(symbols, c.symbols);
    EXPECT_EQ(zlib_inflate(z, c.in.size()), c.in);
    // The fixed-block reader stops at the end code and does not look at the checksum, which is the
    // last four bytes, high byte first.
    EXPECT_EQ(be32(&z[z.size() - 4]), adler32(1, c.in.data(), static_cast<uInt>(c.in.size())));
  }
}

TEST(Deflate, ChecksumsAgainstZlib) {
  std::mt19937 rng(5);
  // zlib's Adler-32 can add at most 5552 bytes before its 32-bit sums have to be reduced, so the
  // sizes lie just below, at and just above that number, with one far beyond it.
  for (size_t n : {size_t{0}, size_t{1}, size_t{5551}, size_t{5552}, size_t{5553}, size_t{200000}}) {
    SCOPED_TRACE(n);
    Bytes data(n);
    for (uint8_t& b : data) b = 0xF0 | (rng() & 0x0F);  // large bytes make the Adler sums grow fastest
    EXPECT_EQ(detail::Adler32(data.data(), n), adler32(1, data.data(), static_cast<uInt>(n)));
    EXPECT_EQ(detail::Crc32(data.data(), n), crc32(0, data.data(), static_cast<uInt>(n)));
  }
  uint8_t iend[8] = {'I', 'E', 'N', 'D'};
  // The pointer passed in is where the data starts, and the CRC also covers the four type bytes
  // before it. With no data the CRC goes right behind the type, and the returned pointer is the
  // end of the chunk.
  EXPECT_EQ(detail::AppendCrc32(iend + 4, 0), iend + 8);
  EXPECT_EQ(Bytes(iend + 4, iend + 8), (Bytes{0xAE, 0x42, 0x60, 0x82}));
}

// Round trips through every reader: random and flat samples at the sizes that stress the formats.
TEST_F(Writers, RoundTrips) {
  // A PNG row takes 2 * w + 1 bytes. Deflate reaches back at most 32768 bytes, so a repeat one row
  // up is just in reach at width 16000 (32001 bytes) and out of reach at 33000 (66001 bytes).
  struct Size {
    int32_t w, h;
  } sizes[] = {{1, 1}, {1, 777}, {777, 1}, {333, 217}, {33000, 3}, {16000, 6}, {1, 70000}};  // 70,000 rows: a LONG RowsPerStrip
  // A fixed seed, so a failure comes back with the same samples.
  std::mt19937 rng(11);
  std::string python_args;
  int index = 0;
  for (const Size& s : sizes) {
    for (const char* content : {"random", "flat", "repeated rows"}) {
      const std::string name = std::to_string(s.w) + "x" + std::to_string(s.h) + " " + content;
      SCOPED_TRACE(name);
      // The two bytes of 0x0ABC differ, so even the flat picture shows a swapped byte order.
      std::vector<uint16_t> samples(static_cast<size_t>(s.w) * s.h, 0x0ABC);
      // True for "random" and for "repeated rows", which needs a random first row; "flat" keeps
      // the constant.
      if (content[0] == 'r') {
        for (uint16_t& v : samples) v = static_cast<uint16_t>(rng() & 0x0FFF);
      }
      if (content[1] == 'e') {  // "repeated rows": matches one row back, near or beyond the longest distance
        // Going upwards, each sample is taken from the row above after that row was itself
        // replaced, so row 0 spreads to the bottom. With a single row the loop does nothing.
        for (size_t i = static_cast<size_t>(s.w); i < samples.size(); ++i) samples[i] = samples[i - s.w];
      }
      TestImage t(s.w, s.h, samples);
      // The index is not reset between sizes, because the files of all 21 pictures have to be
      // there for the Python check at the end.
      const std::string base = folder_.at(("img" + std::to_string(index++)).c_str());
      ASSERT_TRUE(util_.SaveTiff16((base + ".tif").c_str(), &t.image));
      ASSERT_TRUE(util_.SavePng16((base + ".png").c_str(), &t.image));
      std::vector<uint16_t> back;
      ASSERT_TRUE(read_tiff(base + ".tif", s.w, s.h, &back));
      EXPECT_TRUE(back == samples);
      ASSERT_TRUE(read_png(base + ".png", s.w, s.h, &back));
      EXPECT_TRUE(back == samples);
      int status = 0;
      const std::string check = run("pngcheck -v " + base + ".png", &status);
      EXPECT_EQ(status, 0) << check;
      EXPECT_NE(check.find("No errors detected"), std::string::npos) << check;
      // The expected samples for the Python check, little-endian.
      std::ofstream(base + ".raw", std::ios::binary)
          .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
      // Three arguments per picture, which the script takes in steps of three. One Python process
      // then serves them all.
      python_args += " " + base + " " + std::to_string(s.w) + " " + std::to_string(s.h);
    }
  }
  // Pillow reads both files and Python's zlib inflates the PNG's data; the system's own Python, with
  // Debian's Pillow and NumPy.
  const char* script =
      "import sys, struct, zlib\n"
      "import numpy as np\n"
      "from PIL import Image\n"
      "a = sys.argv[1:]\n"
      "for i in range(0, len(a), 3):\n"
      "    base, w, h = a[i], int(a[i + 1]), int(a[i + 2])\n"
      "    want = np.fromfile(base + '.raw', dtype='<u2').reshape(h, w)\n"
      "    for ext in ('.tif', '.png'):\n"
      "        im = Image.open(base + ext)\n"
      "        im.load()\n"
      "        got = np.array(im).astype(np.uint32)\n"
      "        assert im.size == (w, h) and im.mode.startswith('I'), (base + ext, im.size, im.mode)\n"
      "        assert (got == want).all(), base + ext\n"
      "    data = open(base + '.png', 'rb').read()\n"
      "    at, idat = 8, b''\n"
      "    while at < len(data):\n"
      "        n, = struct.unpack('>I', data[at:at + 4])\n"
      "        if data[at + 4:at + 8] == b'IDAT': idat += data[at + 8:at + 8 + n]\n"
      "        at += 12 + n\n"
      "    rows = zlib.decompress(idat)\n"
      "    assert len(rows) == (2 * w + 1) * h, base\n"
      "    for y in range(h):\n"
      "        row = rows[y * (2 * w + 1):(y + 1) * (2 * w + 1)]\n"
      "        assert row[0] == 0 and row[1:] == want[y].astype('>u2').tobytes(), base\n"
      "print('all read')\n";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before Python starts.
  std::ofstream(folder_.at("check.py")) << script;
  int status = 0;
  const std::string out = run("/usr/bin/python3 " + folder_.at("check.py") + python_args, &status);
  EXPECT_EQ(status, 0) << out;
  // The script prints this after its loop, so the text shows that it got through the whole list.
  EXPECT_NE(out.find("all read"), std::string::npos) << out;
}

TEST_F(Writers, RefusedImagesWriteNothing) {
  TestImage good(4, 3, std::vector<uint16_t>(12, 1));
  struct Case {
    const char* what;
    const char* name;  // null: no name
    // Lambdas without captures convert to this plain function pointer; null leaves the image as it
    // is.
    void (*spoil)(KovImage&);
    bool no_image;
  } cases[] = {
      {"no image", "a", nullptr, true},
      {"no file name", nullptr, nullptr, false},
      {"missing folder", "missing/a", nullptr, false},
      {"one byte per pixel", "a", [](KovImage& i) { i.m_BytesPerPixel = 1; }, false},
      {"four bytes per pixel", "a", [](KovImage& i) { i.m_BytesPerPixel = 4; }, false},
      {"no pixel buffer", "a", [](KovImage& i) { i.m_PixelData = nullptr; }, false},
      {"zero width", "a", [](KovImage& i) { i.m_Width = 0; }, false},
      {"zero height", "a", [](KovImage& i) { i.m_Height = 0; }, false},
      {"negative width", "a", [](KovImage& i) { i.m_Width = -4; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so one spoiled field does not carry over. The copy shares the
    // pixel buffer of good, which stays alive throughout.
    KovImage image = good.image;
    if (c.spoil) c.spoil(image);
    KovImage* arg = c.no_image ? nullptr : &image;
    // path has to stay in scope as long as name, which points into it.
    const std::string path = c.name ? folder_.at(c.name) : std::string();
    const char* name = c.name ? path.c_str() : nullptr;
    EXPECT_FALSE(util_.SaveTiff16(name, arg));
    EXPECT_FALSE(util_.SavePng16(name, arg));
    if (c.name) {
      EXPECT_FALSE(exists(path));
    }
  }
}

// A full disk: the writer answers false; a file it created goes again, a path it did not create stays.
TEST_F(Writers, FullDiskAnswersFalseAndRemovesOnlyItsOwnFile) {
  std::mt19937 rng(3);
  std::vector<uint16_t> samples(300 * 200);
  // Full 16-bit random values hardly compress, so the PNG also grows far past the 4096-byte limit
  // set below.
  for (uint16_t& v : samples) v = static_cast<uint16_t>(rng());
  TestImage t(300, 200, samples);
  // Opening /dev/full works, but writing to it fails with "no space left", so the writers fail
  // after they have opened the file.
  folder_.link("full", "/dev/full");
  const std::string full = folder_.at("full");
  EXPECT_FALSE(util_.SaveTiff16(full.c_str(), &t.image));
  EXPECT_FALSE(util_.SavePng16(full.c_str(), &t.image));
  struct stat st;
  // lstat looks at the link and stat at the device itself: neither may have been removed or
  // replaced by the failed writes.
  ASSERT_EQ(lstat(full.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  // A file size limit stands in for a disk that fills up part way through the pixels.
  folder_.file("existing.tif");
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process. When it is ignored, a write beyond the limit fails with
  // an error that the writer can report.
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old_limit;
  // Lowers the soft limit alone, so the old value can be set again later. The TIFF needs 198 +
  // 120,000 bytes; 4096 leaves room for 1949 samples, which ends inside the seventh row.
  limit.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  // Results are kept and checked after the limit is lifted, because a failure message written to a
  // log file would be subject to the same limit.
  const bool new_tiff = util_.SaveTiff16(folder_.at("new.tif").c_str(), &t.image);
  const bool new_png = util_.SavePng16(folder_.at("new.png").c_str(), &t.image);
  const bool old_tiff = util_.SaveTiff16(folder_.at("existing.tif").c_str(), &t.image);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(new_tiff);
  EXPECT_FALSE(new_png);
  EXPECT_FALSE(old_tiff);
  EXPECT_FALSE(exists(folder_.at("new.tif")));
  EXPECT_FALSE(exists(folder_.at("new.png")));
  // Only the presence of the file is checked here, not what the failed write left in it.
  EXPECT_TRUE(exists(folder_.at("existing.tif")));

  // With room again the same names are written, the existing one in place.
  EXPECT_TRUE(util_.SaveTiff16(folder_.at("existing.tif").c_str(), &t.image));
  std::vector<uint16_t> back;
  // Reads the file in full, so remains of the failed attempt in the tags or the samples would
  // show.
  ASSERT_TRUE(read_tiff(folder_.at("existing.tif"), 300, 200, &back));
  EXPECT_TRUE(back == samples);
}

}  // namespace
