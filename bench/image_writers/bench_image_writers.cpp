// SavePng16 and SaveTiff16 against libpng and libtiff writing the same image to the same memory-backed
// folder (/dev/shm), so the figures are the writers' own work, not a disk's. The image is what a 12-bit
// camera gives: a lit scene with a vignette, edges and fine detail, shot noise and read noise.
// After the run each writer is printed in bytes per second (of 16-bit pixel data) and its file size, as
// ratios to its peer. A run with a very short minimum time (the CI smoke) takes a 1-megapixel image.
#include <benchmark/benchmark.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "KovUtil.h"
#include "rate_reporter.h"

namespace {

using kov::plugin_sdk::KovImage;
using kov::plugin_sdk::KovUtilImpl;

// The one image that every benchmark here writes, with the results that main prints. The image
// member borrows the buffer of samples, so samples must not be resized or moved once make has run.
struct Frame {
  int32_t width = 5472, height = 3648;
  std::vector<uint16_t> samples;
  KovImage image;
  std::string folder;
  // Filled by finish under the benchmark's name without the "/real_time" ending, for example
  // "BM_LibPng/-1"; main looks sizes up by the same text.
  std::map<std::string, double> file_bytes;

  // Sizes the buffer from width and height, so a smaller image has to be chosen before this call.
  // The fixed seed gives the same pixels in each run with the same build, which keeps file sizes
  // comparable.
  void make() {
    samples.resize(static_cast<size_t>(width) * height);
    std::mt19937 rng(20);
    std::normal_distribution<float> unit(0.0f, 1.0f);
    const float cx = width / 2.0f, cy = height / 2.0f, r2 = cx * cx + cy * cy;
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        const float dx = x - cx, dy = y - cy;
        // r2 is the squared distance from centre to corner, so the factor falls from 1.0 in the
        // middle to 0.55 in the corners.
        const float vignette = 1.0f - 0.45f * (dx * dx + dy * dy) / r2;
        float scene = 900.0f + 700.0f * std::sin(x * 0.004f) * std::cos(y * 0.003f);  // broad shading
        // Tiles of 400 x 300 pixels, one in three brightened along diagonals: in the top row,
        // tiles 0, 3, 6 and so on.
        if (((x / 400) + (y / 300)) % 3 == 0) scene += 900.0f;                       // objects with edges
        scene += 120.0f * std::sin(x * 0.21f + y * 0.05f);                              // fine texture
        const float signal = 64.0f + scene * vignette;
        // The scene never drops below 900 - 700 - 120 = 80, so signal stays above 64 and the root
        // is real. The signal-dependent noise has a variance of half the signal: at 800 its
        // deviation is 20.
        const float value = signal + std::sqrt(signal * 0.5f) * unit(rng) + 2.5f * unit(rng);
        // Clamping comes before the cast because a negative value would wrap to a large 16-bit
        // sample, and one above 4095 would not fit the 12 bits declared below.
        samples[static_cast<size_t>(y) * width + x] =
            static_cast<uint16_t>(std::lround(std::fmin(std::fmax(value, 0.0f), 4095.0f)));
      }
    }
    image.m_Width = width;
    image.m_Height = height;
    image.m_BitsPerPixel = 12;
    image.m_BytesPerPixel = 2;
    image.m_NumPixels = width * height;
    // At full size this is 39,923,712, well inside 32 bits; a much larger frame would need the
    // product checked.
    image.m_SizeInBytes = width * height * 2;
    image.m_PixelData = samples.data();
  }
  double pixel_bytes() const { return 2.0 * static_cast<double>(samples.size()); }
  std::string path(const char* name) const { return folder + "/" + name; }
};

Frame g_frame;

// Runs after the timed loop, so the stat call costs the writer nothing. Each iteration rewrites
// the same path, and the size recorded is that of the last file.
void finish(benchmark::State& state, const char* file, const std::string& name) {
  struct stat st;
  if (stat(g_frame.path(file).c_str(), &st) != 0) {
    state.SkipWithError("no file written");
    return;
  }
  // The reporter keeps "px/s"; bytes per second of pixel data are twice that.
  state.counters["px/s"] = benchmark::Counter(static_cast<double>(g_frame.samples.size()),
                                              benchmark::Counter::kIsIterationInvariantRate);
  state.counters["file_MB"] = static_cast<double>(st.st_size) / 1e6;
  g_frame.file_bytes[name] = static_cast<double>(st.st_size);
}

void BM_SavePng16(benchmark::State& state) {
  const std::string path = g_frame.path("ours.png");
  for (auto _ : state)
    if (!KovUtilImpl::Instance().SavePng16(path.c_str(), &g_frame.image)) state.SkipWithError("SavePng16 failed");
  finish(state, "ours.png", "BM_SavePng16");
}

bool libpng_write(const std::string& path, int level) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  bool ok = false;
  // libpng reports an error by jumping back here with a non-zero value. The block is then skipped,
  // ok is still false, and the cleanup below runs on both paths.
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, f);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(png, level);
    png_set_IHDR(png, info, static_cast<png_uint_32>(g_frame.width), static_cast<png_uint_32>(g_frame.height), 16,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    // PNG stores 16-bit samples high byte first. The swap is requested after the header is written
    // and before the first row, so it covers all the pixel data.
    png_set_swap(png);  // samples in memory are little-endian
    for (int32_t y = 0; y < g_frame.height; ++y)
      png_write_row(png, reinterpret_cast<png_const_bytep>(g_frame.samples.data() + static_cast<size_t>(y) * g_frame.width));
    png_write_end(png, nullptr);
    ok = true;
  }
  png_destroy_write_struct(&png, &info);
  // fclose stands first so that the file is closed even when ok is false; a failed final flush
  // also counts as a failed write.
  return fclose(f) == 0 && ok;
}

void BM_LibPng(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const std::string path = g_frame.path("libpng.png");
  for (auto _ : state)
    if (!libpng_write(path, level)) state.SkipWithError("libpng failed");
  finish(state, "libpng.png", "BM_LibPng/" + std::to_string(level));
}

void BM_SaveTiff16(benchmark::State& state) {
  const std::string path = g_frame.path("ours.tif");
  for (auto _ : state)
    if (!KovUtilImpl::Instance().SaveTiff16(path.c_str(), &g_frame.image)) state.SkipWithError("SaveTiff16 failed");
  finish(state, "ours.tif", "BM_SaveTiff16");
}

bool libtiff_write(const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return false;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(g_frame.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(g_frame.height));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // One strip holds all the rows, which lets the single write to strip 0 below carry the whole
  // image.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(g_frame.height));
  // TIFFSetField takes variable arguments and reads this tag as a double, so the decimal point
  // matters: a plain integer would be misread.
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, 1200.0);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, 1200.0);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  const tmsize_t bytes = static_cast<tmsize_t>(g_frame.pixel_bytes());
  const bool ok = TIFFWriteEncodedStrip(tif, 0, g_frame.samples.data(), bytes) == bytes;
  TIFFClose(tif);
  return ok;
}

void BM_LibTiff(benchmark::State& state) {
  const std::string path = g_frame.path("libtiff.tif");
  for (auto _ : state)
    if (!libtiff_write(path)) state.SkipWithError("libtiff failed");
  finish(state, "libtiff.tif", "BM_LibTiff");
}

// Ours and the peers alternate, so that both see the same machine state.
BENCHMARK(BM_SavePng16)->Unit(benchmark::kMillisecond)->UseRealTime();
// Z_DEFAULT_COMPRESSION is -1, which gives the names "BM_LibPng/-1" and "BM_LibPng/1". UseRealTime
// bases the rates on wall time and appends "/real_time", which the lookup in main relies on.
BENCHMARK(BM_LibPng)->Arg(Z_DEFAULT_COMPRESSION)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveTiff16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibTiff)->Unit(benchmark::kMillisecond)->UseRealTime();

// atof stops at the first character that is not part of the number, so "0.01s" reads as 0.01 and
// selects the small image, while "0.5s" does not.
bool smoke_run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* prefix = "--benchmark_min_time=";
    if (strncmp(argv[i], prefix, strlen(prefix)) == 0 && atof(argv[i] + strlen(prefix)) < 0.05) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Must look at the arguments before benchmark::Initialize, which removes the flags it recognises
  // from argv.
  if (smoke_run(argc, argv)) {
    g_frame.width = 1216;
    g_frame.height = 912;
  }
  g_frame.make();
  // mkdtemp replaces the X characters in place, so this has to be a writable array; afterwards it
  // holds the real folder name, used again by rmdir.
  char folder[] = "/dev/shm/kov_bench_writers_XXXXXX";
  if (!mkdtemp(folder)) {
    fprintf(stderr, "cannot make a folder under /dev/shm\n");
    return 1;
  }
  g_frame.folder = folder;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kov_bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // Bytes of pixel data per second.
  auto rate = [&](const char* name) { return 2.0 * reporter.rate(std::string(name) + "/real_time"); };
  auto size = [&](const char* name) {
    auto it = g_frame.file_bytes.find(name);
    return it == g_frame.file_bytes.end() ? 0.0 : it->second;
  };
  printf("\n%d x %d 12-bit image (%.1f MB of 16-bit pixels) in %s\n", g_frame.width, g_frame.height,
         g_frame.pixel_bytes() / 1e6, "/dev/shm");
  // Both names serve as keys for rate and size, so they must match the registered benchmarks,
  // arguments included.
  struct Pair {
    const char* ours;
    const char* peer;
    const char* label;
  } pairs[] = {{"BM_SavePng16", "BM_LibPng/-1", "SavePng16 vs libpng, no filter, default level"},
               {"BM_SavePng16", "BM_LibPng/1", "SavePng16 vs libpng, no filter, level 1"},
               {"BM_SaveTiff16", "BM_LibTiff", "SaveTiff16 vs libtiff, one strip"}};
  for (const Pair& p : pairs) {
    const double ours = rate(p.ours), peer = rate(p.peer);
    if (ours == 0.0 || peer == 0.0) continue;  // filtered out
    // Speed above 1 means ours is faster, and size below 1 means ours is smaller: 200 MB/s against
    // 50 prints x4.00.
    printf("  %-48s %8.1f MB/s vs %8.1f MB/s  speed x%.2f   file %.2f MB vs %.2f MB  size x%.3f\n", p.label,
           ours / 1e6, peer / 1e6, ours / peer, size(p.ours) / 1e6, size(p.peer) / 1e6,
           size(p.peer) > 0 ? size(p.ours) / size(p.peer) : 0.0);
  }
  // rmdir removes only an empty folder, so a new output file must be added to this list. Names
  // that a filtered run never wrote just make unlink fail, which is ignored.
  for (const char* name : {"ours.png", "libpng.png", "ours.tif", "libtiff.tif"}) unlink(g_frame.path(name).c_str());
  rmdir(folder);
  benchmark::Shutdown();
  return 0;
}
