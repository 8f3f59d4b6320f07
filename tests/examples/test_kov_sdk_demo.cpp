// kov_sdk's demo run as scripts/demo.sh runs it: four older cameras (Camera Link 1 tap, GigE 2 taps packed,
// USB 4 taps, a Camera Link colour camera) stream consecutive frames, and the TIFF and PNG files it saves,
// read back by libtiff and by Pillow, hold exactly the pixels the application received (the checksum the
// demo printed; for the colour camera its 24-bit sRGB output, whose patches show their colours).
#include <stdio.h>
#include <stdlib.h>
#include <tiffio.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string run(const std::string& command, int* status) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  std::string out;
  char line[4096];
  while (pipe && fgets(line, sizeof line, pipe)) out += line;
  *status = pipe ? pclose(pipe) : -1;
  return out;
}

// The demo's checksum: FNV-1a over the 16-bit samples, low byte first.
uint64_t fnv(const std::vector<uint16_t>& samples) {
  uint64_t h = 1469598103934665603ull;
  for (uint16_t s : samples)
    for (int shift : {0, 8}) {
      h ^= static_cast<uint8_t>(s >> shift);
      h *= 1099511628211ull;
    }
  return h;
}

std::vector<uint16_t> read_tiff(const std::string& path) {
  std::vector<uint16_t> samples;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return samples;
  uint32_t w = 0, h = 0;
  uint16_t bits = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
  if (bits == 16) {
    samples.resize(static_cast<size_t>(w) * h);
    for (uint32_t y = 0; y < h; ++y)
      if (TIFFReadScanline(t, samples.data() + static_cast<size_t>(y) * w, y) < 0) samples.clear();
  }
  TIFFClose(t);
  return samples;
}

// Pillow's reading of a 16-bit grey PNG (its samples low byte first) or a colour PNG (its RGB bytes),
// checksummed the demo's way; a colour file adds its four patch centres.
std::string pillow_fnv(const std::string& path) {
  const std::string script =
      "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nh = 1469598103934665603\n"
      "rgb = im.mode == 'RGB'\n"
      "data = im.tobytes() if rgb else [b for v in im.getdata() for b in (v & 255, v >> 8)]\n"
      "for b in data:\n  h = ((h ^ b) * 1099511628211) % (1 << 64)\n"
      "w, hh = im.size\n"
      "extra = ' '.join('%d,%d,%d' % im.getpixel((x, y)) for x, y in ((w//4, hh//4), (3*w//4, hh//4), (w//4, 3*hh//4), (3*w//4, 3*hh//4))) if rgb else ''\n"
      "print(('%016x %dx%d ' % (h, w, hh)) + extra)\n";
  int status = 0;
  std::string out = run("/usr/bin/python3 -c \"" + script + "\" " + path, &status);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return status == 0 ? out : "failed: " + out;
}

TEST(KovSdkDemo, SavedFramesHoldWhatTheApplicationReceived) {
  setenv("KOV_SIM_OLDER_CAMERAS",
         "grabwell:GW01:older/taps=1/size=640x480,netwell:NW01:older/taps=2/size=640x480/packed=1,grabwell:GC01:older/kind=bayer/phase=red/size=640x480", 1);
  setenv("KOV_SIM_DEVICES", "::OU01:2:older/taps=4/size=640x480", 1);
  const char* old_path = getenv("LD_LIBRARY_PATH");
  setenv("LD_LIBRARY_PATH", (std::string(KIT_PLUGIN_DIR) + (old_path ? std::string(":") + old_path : "")).c_str(),
         1);
  int status = 0;
  const std::string out = run(std::string(KOV_SDK_DEMO) + " " + DEMO_OUTPUT, &status);
  SCOPED_TRACE(out);
  ASSERT_EQ(status, 0);
  EXPECT_NE(out.find("4 older cameras"), std::string::npos);
  for (const char* line : {"Camera Link", "GigE", "USB 2.0"}) EXPECT_NE(out.find(line), std::string::npos) << line;
  // Three frames per camera, counted from 0.
  auto count = [&out](const char* pattern) {
    const std::regex re(pattern);
    return std::distance(std::sregex_iterator(out.begin(), out.end(), re), std::sregex_iterator());
  };
  EXPECT_EQ(count("\n  frame 0: 640 x 480"), 3);
  EXPECT_EQ(count("\n  frame 2: 640 x 480"), 3);
  EXPECT_EQ(count("colour frame 0: 640 x 480, 24-bit sRGB"), 1);
  EXPECT_EQ(count("colour frame 2: 640 x 480, 24-bit sRGB"), 1);
  const std::regex saved("saved (\\S+) (\\d+)x(\\d+) (rgb )?fnv=([0-9a-f]{16})");
  int files = 0;
  for (auto m = std::sregex_iterator(out.begin(), out.end(), saved); m != std::sregex_iterator(); ++m, ++files) {
    const std::string path = (*m)[1], size = (*m)[2].str() + "x" + (*m)[3].str(), sum = (*m)[5];
    const bool colour = (*m)[4].matched;
    SCOPED_TRACE(path);
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".tif") == 0) {
      const std::vector<uint16_t> samples = read_tiff(path);
      ASSERT_EQ(samples.size(), 640u * 480u);
      char hex[17];
      snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv(samples)));
      EXPECT_EQ(hex, sum);
    } else {
      const std::string read = pillow_fnv(path);
      EXPECT_EQ(read.substr(0, read.find(' ', 17) + 1), sum + " " + size + " ");
      if (colour) {
        // The simulator's patches, red and green above, grey and blue below, each plainly its colour.
        int r[4], g[4], b[4];
        ASSERT_EQ(sscanf(read.c_str() + read.find(' ', 17) + 1, "%d,%d,%d %d,%d,%d %d,%d,%d %d,%d,%d", &r[0], &g[0], &b[0],
                         &r[1], &g[1], &b[1], &r[2], &g[2], &b[2], &r[3], &g[3], &b[3]),
                  12)
            << read;
        EXPECT_TRUE(r[0] > g[0] + 60 && r[0] > b[0] + 60) << read;
        EXPECT_TRUE(g[1] > r[1] + 60 && g[1] > b[1] + 60) << read;
        EXPECT_TRUE(abs(r[2] - g[2]) < 40 && abs(g[2] - b[2]) < 40 && r[2] > 60) << read;
        EXPECT_TRUE(b[3] > r[3] + 60 && b[3] > g[3] + 60) << read;
      }
    }
  }
  EXPECT_EQ(files, 7);
}

}  // namespace
