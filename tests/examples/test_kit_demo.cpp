// The demo run as scripts/demo.sh runs it, with the script's cameras: it streams every camera with
// consecutive frame counts, and the colour camera's first picture shows the simulator's patches in their
// true colours.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stb_image.h"

namespace {

// The cameras the script sets.
std::string script_cameras() {
  std::ifstream script(DEMO_SCRIPT);
  std::stringstream text;
  text << script.rdbuf();
  std::smatch m;
  const std::string s = text.str();
  return std::regex_search(s, m, std::regex("KOV_SIM_DEVICES=\"([^\"]+)\"")) ? m[1].str() : "";
}

std::string run_demo(const std::string& cameras, int* status) {
  setenv("KOV_SIM_DEVICES", cameras.c_str(), 1);
  FILE* pipe = popen((std::string(KIT_DEMO) + " " + KIT_DEMO_OUTPUT + " 2>&1").c_str(), "r");
  std::string out;
  char line[4096];
  while (pipe && fgets(line, sizeof line, pipe)) out += line;
  *status = pipe ? pclose(pipe) : -1;
  return out;
}

std::vector<int> numbers(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  int n;
  while (in >> n) out.push_back(n);
  return out;
}

// The sRGB curve the demo puts on the way to 8 bits.
double srgb(double x) {
  x = x < 0 ? 0 : x > 1 ? 1 : x;
  return 255.0 * (x <= 0.0031308 ? 12.92 * x : 1.055 * pow(x, 1 / 2.4) - 0.055);
}

TEST(KitDemo, StreamsEveryCameraAndShowsThePatchesInTrueColours) {
  // The script's cameras at 10 frames per second: a sanitizer build (Debug) unpacks and balances a
  // 3-Mpixel frame more slowly than the cameras' 30 frames per second would need.
  std::string cameras = std::regex_replace(script_cameras(), std::regex("(,|$)"), "/fps=10$1");
  ASSERT_NE(cameras, "/fps=10");
  int status = -1;
  const std::string out = run_demo(cameras, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("cameras found: VQ1001 VQ1002 PK2001"), std::string::npos) << out;

  // Frame counts, by callback and by polling, consecutive for each camera.
  std::istringstream lines(out);
  std::string line;
  int streams = 0;
  while (std::getline(lines, line)) {
    if (line.find("callback:") == std::string::npos && line.find("polling:") == std::string::npos) continue;
    SCOPED_TRACE(line);
    std::string counts = line.substr(line.find("counts") + 6);
    counts = counts.substr(0, counts.find(','));
    const std::vector<int> n = numbers(counts);
    EXPECT_GE(n.size(), 2u);  // a sanitizer build on a loaded machine streams few frames in its second
    EXPECT_EQ(n.empty() ? -1 : n[0], 0);  // the count starts at 0 at each arm
    // Consecutive. A host that stalls for longer than the camera's four-frame queue (a machine loaded far
    // beyond its cores) loses frames as with a real camera, which the count shows as a gap: at most two
    // such gaps are let pass in the second-long callback stream.
    int gaps = 0;
    for (size_t i = 1; i < n.size(); ++i) {
      EXPECT_GT(n[i], n[i - 1]);
      if (n[i] != n[i - 1] + 1) ++gaps;
    }
    EXPECT_LE(gaps, line.find("callback:") != std::string::npos ? 2 : 0);
    ++streams;
  }
  EXPECT_EQ(streams, 6) << out;
  EXPECT_NE(out.find("[disconnect] VQ1002"), std::string::npos) << out;
  EXPECT_NE(out.find("[connect] VQ1002 on USB port type 2"), std::string::npos) << out;

  // The colour camera's first frame: red, green, blue and grey patches in the four quadrants (the
  // simulator's fractions of full scale), through the camera's colour correction matrix.
  int w = 0, h = 0, channels = 0;
  unsigned char* png = stbi_load(KIT_DEMO_OUTPUT "/VQ1001_first_frame.png", &w, &h, &channels, 3);
  ASSERT_NE(png, nullptr);
  EXPECT_EQ(w, 2048);
  EXPECT_EQ(h, 1536);
  const double matrix[3][3] = {{1.2, -0.1, -0.1}, {-0.1, 1.2, -0.1}, {-0.1, -0.1, 1.2}};
  struct Patch {
    const char* name;
    double cx, cy;  // centre, as a fraction of the picture
    double rgb[3];
  } const patches[] = {{"red", 0.25, 0.25, {0.75, 0.10, 0.10}},
                       {"green", 0.75, 0.25, {0.10, 0.75, 0.10}},
                       {"blue", 0.25, 0.70, {0.10, 0.10, 0.75}},
                       {"grey", 0.75, 0.70, {0.45, 0.45, 0.45}}};
  for (const Patch& p : patches) {
    SCOPED_TRACE(p.name);
    double mean[3] = {0, 0, 0};
    const int x0 = static_cast<int>(p.cx * w) - 32, y0 = static_cast<int>(p.cy * h) - 32;
    for (int y = y0; y < y0 + 64; ++y)
      for (int x = x0; x < x0 + 64; ++x)
        for (int c = 0; c < 3; ++c) mean[c] += png[(static_cast<size_t>(y) * w + x) * 3 + c] / 4096.0;
    for (int c = 0; c < 3; ++c) {
      const double linear = matrix[c][0] * p.rgb[0] + matrix[c][1] * p.rgb[1] + matrix[c][2] * p.rgb[2];
      EXPECT_NEAR(mean[c], srgb(linear), 6.0) << "channel " << c;
    }
  }
  stbi_image_free(png);
  for (const char* grey : {"/VQ1002_first_frame.png", "/PK2001_first_frame.png"}) {
    unsigned char* image = stbi_load((std::string(KIT_DEMO_OUTPUT) + grey).c_str(), &w, &h, &channels, 0);
    EXPECT_NE(image, nullptr) << grey;
    EXPECT_EQ(channels, 1) << grey;
    stbi_image_free(image);
  }
}

}  // namespace
