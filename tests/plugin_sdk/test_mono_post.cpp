// Monochrome post-processing: 12-bit unpacking, tap reordering against the simulated cameras' readouts,
// the tap-balance call, sub-image windows, host binning and averaging, and frames that do not fit.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "KovCameraControlImplMono.h"
#include "kov/older_camera_sim.h"
#include "kov/platform.h"
#include "kov_test/logger_readback.h"

namespace {

namespace sdk = kov::plugin_sdk;
namespace mono = kov::plugin_sdk::mono;
using Samples = std::vector<uint16_t>;

constexpr const char kModule[] = "KovCameraControl";
constexpr int kCameraState = 6;  // sync table index of CAMERA_STATE

// Page-aligned pixel buffers as the image manager hands them out, counted.
struct Buffers {
  static uint16_t* allocate(void* self, int32_t bytes) {
    auto* b = static_cast<Buffers*>(self);
    if (b->fail) return nullptr;
    ++b->allocated;
    b->last_size = bytes;
    return static_cast<uint16_t*>(kp_pages_alloc(static_cast<size_t>(bytes)));
  }
  static void release(void* self, uint16_t* p) {
    ++static_cast<Buffers*>(self)->released;
    kp_pages_free(p);
  }
  bool fail = false;
  int allocated = 0, released = 0;
  int32_t last_size = 0;
};

// The tap-balance call as the steps make it.
struct TapCalls {
  static bool translate(void* self, int32_t w, int32_t h, int32_t taps, int32_t select, uint16_t* pixels) {
    static_cast<TapCalls*>(self)->calls.push_back({w, h, taps, select, pixels});
    return true;
  }
  struct Call {
    int32_t w, h, taps, select;
    uint16_t* pixels;
  };
  std::vector<Call> calls;
};

// One image over a page-aligned buffer of `capacity` bytes.
struct Image {
  Image(int32_t w, int32_t h, const Samples& samples, int32_t capacity = -1) {
    if (capacity < 0) capacity = std::max<int32_t>(w * h * 2, 2);
    img.m_PixelData = static_cast<uint16_t*>(kp_pages_alloc(static_cast<size_t>(capacity)));
    img.m_PixelBufferSize = capacity;
    memcpy(img.m_PixelData, samples.data(), std::min<size_t>(samples.size() * 2, static_cast<size_t>(capacity)));
    img.m_Width = w;
    img.m_Height = h;
    img.m_BitsPerPixel = 12;
    img.m_BytesPerPixel = 2;
    img.m_NumPixels = w * h;
    img.m_SizeInBytes = w * h * 2;
  }
  ~Image() { kp_pages_free(img.m_PixelData); }
  Samples samples() const {
    return Samples(img.m_PixelData, img.m_PixelData + static_cast<size_t>(img.m_Width) * img.m_Height);
  }
  sdk::KovImageInternal img;
};

Samples ramp(size_t n, uint16_t start = 1) {
  Samples s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<uint16_t>(start + i);
  return s;
}

class Mono : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.ok());
    log_.start();
    block_.m_NumTaps = 1;
    block_.m_ClockSpeedMHz = 20;
    block_.m_HostXBin = 1;
    block_.m_HostYBin = 1;
  }
  void TearDown() override { kov_older_reset(); }
  mono::MonoSteps steps(int32_t type) {
    return {&logger_, type, &block_, {&buffers_, &Buffers::allocate, &Buffers::release},
            {&taps_, &TapCalls::translate}, &ring_, &row_};
  }
  bool logged(const std::string& text, const char* function = nullptr) const {
    return log_.logged(kModule, text, function);
  }

  void* logger_lib_ = kp_lib_load("zuzuzuri_kov_logger.dll");
  kov_test::LoggerReadBack log_{logger_lib_};
  kov::ModuleLogger logger_{kModule, "mono"};
  sdk::CameraParameterBlock block_{};
  Buffers buffers_;
  TapCalls taps_;
  mono::ImageAverageRing ring_;
  Samples row_;
};

// ---- Unpacking ---------------------------------------------------------------------------------------

std::vector<uint8_t> pack12(const Samples& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    const uint16_t s0 = s[i] & 0xFFF, s1 = i + 1 < s.size() ? s[i + 1] & 0xFFF : 0;
    out.push_back(static_cast<uint8_t>(s0 >> 4));
    out.push_back(static_cast<uint8_t>((s0 & 0xF) | (s1 & 0xF) << 4));
    out.push_back(static_cast<uint8_t>(s1 >> 4));
  }
  return out;
}

TEST_F(Mono, UnpackVectors) {
  // Three samples in two groups: AB 3C 12 | FE 0D 00.
  {
    const uint8_t packed[6] = {0xAB, 0x3C, 0x12, 0xFE, 0x0D, 0x00};
    uint16_t out[4] = {0, 0, 0, 0x7777};
    mono::Unpack12(packed, out, 3, false);
    EXPECT_EQ(Samples(out, out + 4), (Samples{0xABC, 0x123, 0xFED, 0x7777}));
    mono::Unpack12(packed, out, 3, true);
    EXPECT_EQ(out[3], 0x000);  // the spare sample of the padding
  }
  // Odd and even counts around the block size, into another buffer and over the packed bytes themselves.
  std::mt19937 rng(7);
  for (int64_t n : {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 1001}) {
    SCOPED_TRACE(n);
    Samples s(static_cast<size_t>(n));
    for (auto& v : s) v = static_cast<uint16_t>(rng() & 0xFFF);
    const std::vector<uint8_t> packed = pack12(s);
    Samples out(static_cast<size_t>(n));
    mono::Unpack12(packed.data(), out.data(), n, false);
    EXPECT_EQ(out, s);
    std::vector<uint16_t> in_place(static_cast<size_t>(n) + 1);
    memcpy(in_place.data(), packed.data(), packed.size());
    mono::Unpack12(reinterpret_cast<const uint8_t*>(in_place.data()), in_place.data(), n, false);
    in_place.resize(static_cast<size_t>(n));
    EXPECT_EQ(in_place, s);
  }
}

TEST_F(Mono, UnpackStep) {
  const Samples s = ramp(15, 4000);
  const std::vector<uint8_t> packed = pack12(s);
  Samples as_words((packed.size() + 1) / 2);
  memcpy(as_words.data(), packed.data(), packed.size());

  // A buffer with room for the samples: unpacked where it lies.
  {
    Image im(5, 3, as_words, 30);
    im.img.m_SizeInBytes = static_cast<int32_t>(packed.size());
    uint16_t* before = im.img.m_PixelData;
    ASSERT_TRUE(mono::PostProcessUnpack(&im.img, steps(sdk::CAMERA_INTERFACE_GIGE)));
    EXPECT_EQ(im.img.m_PixelData, before);
    EXPECT_EQ(im.samples(), s);
    EXPECT_EQ(im.img.m_SizeInBytes, 30);
    EXPECT_EQ(buffers_.allocated, 0);
  }
  // A buffer that holds only the packed bytes: a new buffer of 2n bytes and a spare sample.
  {
    Image im(5, 3, as_words, static_cast<int32_t>(packed.size()));
    im.img.m_SizeInBytes = static_cast<int32_t>(packed.size());
    ASSERT_TRUE(mono::PostProcessUnpack(&im.img, steps(sdk::CAMERA_INTERFACE_GIGE)));
    EXPECT_EQ(buffers_.allocated, 1);
    EXPECT_EQ(buffers_.released, 1);
    EXPECT_EQ(buffers_.last_size, 32);
    EXPECT_EQ(im.samples(), s);
    EXPECT_EQ(im.img.m_SizeInBytes, 30);
    EXPECT_EQ(im.img.m_PixelBufferSize, 30);
  }
  // No buffer to be had: the frame stays packed and the step fails with the error line.
  {
    buffers_.fail = true;
    Image im(5, 3, as_words, static_cast<int32_t>(packed.size()));
    im.img.m_SizeInBytes = static_cast<int32_t>(packed.size());
    EXPECT_FALSE(mono::PostProcessUnpack(&im.img, steps(sdk::CAMERA_INTERFACE_GIGE)));
    EXPECT_EQ(memcmp(im.img.m_PixelData, packed.data(), packed.size()), 0);
    EXPECT_TRUE(logged("***ERROR***: m_ImageManager.PixelBufferAllocate(total_num_bytes:30) failed",
                       "KovCameraControlImpl::PostProcessUnpack"));
    buffers_.fail = false;
  }
  // A geometry whose packed bytes exceed the buffer is refused before anything is read.
  {
    Image im(5, 3, as_words, 20);
    EXPECT_FALSE(mono::PostProcessUnpack(&im.img, steps(sdk::CAMERA_INTERFACE_GIGE)));
    EXPECT_EQ(buffers_.allocated, 1);
  }
}

// ---- Reordering against the simulated cameras ---------------------------------------------------------

struct SimFrame {
  kov_older_frame_info info{};
  int32_t bytes = 0;
  uint16_t* pixels = nullptr;
  int32_t capacity = 0;
  Samples source;
};

// Plugs a camera with unit tap gains, takes one frame into a page-aligned buffer and reads its source.
SimFrame take_frame(int transport, const std::string& options) {
  SimFrame f;
  kov_older_config c{};
  c.transport = transport;
  c.serial = "MONO1";
  c.options = options.c_str();
  const int cam = kov_older_plug(&c);
  EXPECT_GT(cam, 0) << options;
  EXPECT_EQ(kov_older_set_value(cam, kCameraState, 2), 0);
  kov_older_frame_info g{};
  kov_older_frame_geometry(cam, &g);
  f.capacity = g.width * g.height * 2;
  f.pixels = static_cast<uint16_t*>(kp_pages_alloc(static_cast<size_t>(f.capacity)));
  f.bytes = kov_older_frame_take(cam, f.pixels, static_cast<uint32_t>(f.capacity), 1000, &f.info);
  EXPECT_GT(f.bytes, 0);
  f.source.resize(static_cast<size_t>(g.width) * g.height);
  EXPECT_EQ(kov_older_source_frame(cam, f.info.frame_number, f.source.data(), f.source.size(), nullptr),
            static_cast<int>(f.source.size()));
  kov_older_unplug(cam);
  return f;
}

TEST_F(Mono, ReorderingInvertsTheReadouts) {
  struct Case {
    int transport, taps;
    int32_t w, h;
  } cases[] = {
      {KOV_OLDER_GRABWELL, 2, 64, 8},  {KOV_OLDER_GRABWELL, 2, 33, 5},  {KOV_OLDER_GRABWELL, 2, 4097, 3},
      {KOV_OLDER_GRABWELL, 4, 32, 16}, {KOV_OLDER_GRABWELL, 4, 31, 15}, {KOV_OLDER_GRABWELL, 4, 30, 9},
      {KOV_OLDER_GRABWELL, 4, 9, 30},  {KOV_OLDER_NETWELL, 2, 33, 7},   {KOV_OLDER_NETWELL, 4, 31, 13},
      {KOV_OLDER_NETWELL, 4, 64, 48},
  };
  std::vector<uint16_t> scratch;
  ASSERT_TRUE(ring_.Reset(1, 0));  // averaging of one frame: the frame itself
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.taps) + " taps, " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                 (c.transport == KOV_OLDER_NETWELL ? " packed" : ""));
    const std::string gains = c.taps == 2 ? "1+1" : "1+1+1+1";
    SimFrame f = take_frame(c.transport, "size=" + std::to_string(c.w) + "x" + std::to_string(c.h) +
                                             "/taps=" + std::to_string(c.taps) + "/tapgain=" + gains + "/fps=0");
    ASSERT_EQ(f.info.width, c.w);
    ASSERT_EQ(f.info.height, c.h);
    EXPECT_EQ(f.info.packed, c.transport == KOV_OLDER_NETWELL ? 1 : 0);
    sdk::KovImageInternal img;
    img.m_Width = f.info.width;
    img.m_Height = f.info.height;
    img.m_BitsPerPixel = f.info.bits;
    img.m_BytesPerPixel = 2;
    img.m_NumPixels = c.w * c.h;
    img.m_SizeInBytes = f.bytes;
    img.m_PixelData = f.pixels;
    img.m_PixelBufferSize = f.capacity;
    scratch.assign(static_cast<size_t>(c.w) * c.h, 0);
    block_.m_NumTaps = c.taps;
    block_.m_TapScratchBuffer = scratch.data();
    block_.m_TapScratchSize = static_cast<int32_t>(scratch.size() * 2);
    taps_.calls.clear();
    const int32_t type = c.transport;  // the simulator's transports carry the interface types
    EXPECT_TRUE(mono::PostProcessImage(&img, steps(type)));
    EXPECT_EQ(Samples(img.m_PixelData, img.m_PixelData + img.m_NumPixels), f.source);
    EXPECT_EQ(img.m_SizeInBytes, c.w * c.h * 2);
    ASSERT_EQ(taps_.calls.size(), 1u);
    EXPECT_EQ(taps_.calls[0].w, c.w);
    EXPECT_EQ(taps_.calls[0].h, c.h);
    EXPECT_EQ(taps_.calls[0].taps, c.taps);
    EXPECT_EQ(taps_.calls[0].select, 0);
    EXPECT_EQ(taps_.calls[0].pixels, img.m_PixelData);
    kp_pages_free(img.m_PixelData);
  }
  EXPECT_EQ(buffers_.allocated, 0);  // the packed frames unpacked in their own buffers
}

TEST_F(Mono, TapStepByTapsAndClock) {
  // 1 tap: nothing at all; 2 taps on USB: reordered and corrected, not unpacked; the clock picks the table.
  struct Case {
    int32_t taps, type, clock;
    bool reordered;
    int select;  // -1: no correction
  } cases[] = {{1, sdk::CAMERA_INTERFACE_GIGE, 20, false, -1}, {2, sdk::CAMERA_INTERFACE_USB, 20, true, 0},
               {2, sdk::CAMERA_INTERFACE_CAMERA_LINK, 40, true, 1}, {2, sdk::CAMERA_INTERFACE_USB, 30, true, -1},
               {3, sdk::CAMERA_INTERFACE_USB, 20, false, 0}};
  const Samples readout = {1, 6, 2, 5, 3, 4, 11, 16, 12, 15, 13, 14};  // 6 x 2, 2-tap order
  for (const Case& c : cases) {
    SCOPED_TRACE(c.taps * 1000 + c.type * 100 + c.clock);
    Image im(6, 2, readout);
    block_.m_NumTaps = c.taps;
    block_.m_ClockSpeedMHz = c.clock;
    taps_.calls.clear();
    EXPECT_TRUE(mono::PostProcessTapBalance(&im.img, steps(c.type)));
    const Samples raster = {1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(im.samples(), c.reordered ? raster : readout);
    ASSERT_EQ(taps_.calls.size(), c.select < 0 ? 0u : 1u);
    if (c.select >= 0) {
      EXPECT_EQ(taps_.calls[0].select, c.select);
    }
  }
  EXPECT_EQ(buffers_.allocated, 0);
}

TEST_F(Mono, FourTapsWithoutScratch) {
  // No usable scratch: the frame stays in tap order, nothing corrects it, the failure is logged, and the
  // frame stays out of the averaging ring.
  ASSERT_TRUE(ring_.Reset(2, 32));
  block_.m_NumTaps = 4;
  const Samples readout = ramp(16);
  std::vector<uint16_t> small(7);
  for (uint16_t* scratch : {static_cast<uint16_t*>(nullptr), small.data()}) {
    Image im(4, 4, readout);
    block_.m_TapScratchBuffer = scratch;
    block_.m_TapScratchSize = 14;
    taps_.calls.clear();
    log_.clear();
    EXPECT_TRUE(mono::PostProcessImage(&im.img, steps(sdk::CAMERA_INTERFACE_CAMERA_LINK)));
    EXPECT_EQ(im.samples(), readout);
    EXPECT_TRUE(taps_.calls.empty());
    EXPECT_TRUE(logged("Failed to tap balance the image!", "KovCameraControlImpl::PostProcessImage"));
    EXPECT_EQ(ring_.m_ImageAvgFrameCount, 0);
  }
}

// ---- Sub-image ---------------------------------------------------------------------------------------

TEST_F(Mono, SubImageWindows) {
  // An 8 x 6 frame of values 100 * row + column.
  Samples frame;
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) frame.push_back(static_cast<uint16_t>(100 * y + x));
  auto window = [&](int x0, int y0, int w, int h) {
    Samples s;
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) s.push_back(static_cast<uint16_t>(100 * y + x));
    return s;
  };
  constexpr int32_t U = sdk::CAMERA_INTERFACE_USB, G = sdk::CAMERA_INTERFACE_GIGE, C = sdk::CAMERA_INTERFACE_CAMERA_LINK;
  struct Case {
    int32_t type, a, b, c, d;
    bool ok;
    int32_t w, h, num_pixels;  // after; w 0: unchanged
    Samples expected;
  } cases[] = {
      {C, 2, 1, 6, 4, true, 4, 3, 48, window(2, 1, 4, 3)},    // both ways; sizes stay the delivered ones
      {U, 0, 2, 8, 5, true, 8, 3, 48, window(0, 2, 8, 3)},    // rows only
      {U, 3, 4, 7, 10, true, 4, 6, 48, window(3, 0, 4, 6)},   // columns only: the top is not used
      {C, 0, 0, 8, 6, true, 0, 0, 48, {}},                    // the whole frame
      {C, 0, 0, 100, 100, true, 0, 0, 48, {}},                // larger than the frame
      {C, 5, 0, 2, 6, true, 0, 0, 48, {}},                    // a negative width is no crop (unsigned)
      {C, 4, 0, 10, 6, false, 0, 0, 48, {}},                  // past the right edge: refused
      {U, -1, 0, 3, 6, false, 0, 0, 48, {}},                  // left of the frame
      {U, 0, 4, 8, 7, false, 0, 0, 48, {}},                   // rows 4 to 6 of 6: past the bottom
      {U, 2, 2, 2, 4, false, 0, 0, 48, {}},                   // an empty window
      {G, 2, 1, 4, 3, true, 4, 3, 12, window(2, 1, 4, 3)},    // GigE: origin and size; sizes follow
      {G, 0, 2, 8, 3, false, 0, 0, 48, {}},                   // as wide as the frame: false, untouched
      {G, 6, 0, 4, 3, false, 0, 0, 48, {}},                   // past the right edge
      {G, 0, 4, 4, 3, false, 0, 0, 48, {}},                   // past the bottom
      {G, 0, 0, 4, 0, false, 0, 0, 48, {}},                   // no rows
      {7, 2, 1, 4, 3, true, 0, 0, 48, {}},                    // another transport: nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + ": " + std::to_string(c.a) + "," + std::to_string(c.b) + "," +
                 std::to_string(c.c) + "," + std::to_string(c.d));
    Image im(8, 6, frame);
    EXPECT_EQ(mono::PostProcessSubImage(&im.img, c.type, c.a, c.b, c.c, c.d, logger_), c.ok);
    EXPECT_EQ(im.img.m_Width, c.w ? c.w : 8);
    EXPECT_EQ(im.img.m_Height, c.h ? c.h : 6);
    EXPECT_EQ(im.samples(), c.w ? c.expected : frame);
    EXPECT_EQ(im.img.m_NumPixels, c.num_pixels);
    EXPECT_EQ(im.img.m_SizeInBytes, c.num_pixels * 2);
  }
  EXPECT_TRUE(logged("PostProcessSubImage(): image_w:8 image_h:6, [2:6, 1:4] roi_width:4  roi_height:3\n",
                     "KovCameraControlImpl::PostProcessSubImage"));
  EXPECT_FALSE(mono::PostProcessSubImage(nullptr, C, 0, 0, 1, 1, logger_));
}

// Rows long enough for the vector paths (whole and partial runs of eight, aligned and not).
TEST_F(Mono, WideFramesFollowThePlainRules) {
  std::mt19937 rng(3);
  for (int32_t w : {208, 203}) {
    SCOPED_TRACE(w);
    const int32_t h = 40;
    Samples frame(static_cast<size_t>(w) * h);
    for (auto& v : frame) v = static_cast<uint16_t>(rng() & 0xFFF);
    // Crop to columns 8 .. 8 + cw - 1, rows 3 .. 32, then bin by 2 across (Camera Link form).
    const int32_t cw = w - 40;
    Samples cropped, binned;
    for (int y = 3; y < 33; ++y)
      for (int x = 8; x < 8 + cw; ++x) cropped.push_back(frame[static_cast<size_t>(y) * w + x]);
    for (int y = 0; y < 30; ++y)
      for (int k = 0; k < cw / 2; ++k)
        binned.push_back(static_cast<uint16_t>(std::min<uint32_t>(
            uint32_t{cropped[static_cast<size_t>(y) * cw + 2 * k]} + cropped[static_cast<size_t>(y) * cw + 2 * k + 1],
            4095u)));
    Image im(w, h, frame);
    ASSERT_TRUE(
        mono::PostProcessSubImage(&im.img, sdk::CAMERA_INTERFACE_CAMERA_LINK, 8, 3, 8 + cw, 33, logger_));
    EXPECT_EQ(im.samples(), cropped);
    ASSERT_TRUE(mono::PostProcessBinImage(&im.img, sdk::CAMERA_INTERFACE_CAMERA_LINK, 1, 2, logger_));
    EXPECT_EQ(im.img.m_Width, cw / 2);
    EXPECT_EQ(im.samples(), binned);
  }
}

// ---- Binning -----------------------------------------------------------------------------------------

TEST_F(Mono, Binning) {
  // 10 x 10 frame: value 10 * row + column + 1.
  const Samples frame = ramp(100);
  auto sum = [&](int y0, int x0, int fy, int fx, uint32_t max) {
    uint32_t s = 0;
    for (int y = y0; y < y0 + fy; ++y)
      for (int x = x0; x < x0 + fx; ++x) s += frame[static_cast<size_t>(y) * 10 + x];
    return static_cast<uint16_t>(std::min(s, max));
  };
  auto binned = [&](int fy, int fx, uint32_t max) {
    Samples s;
    for (int r = 0; r < 10 / fy; ++r)
      for (int k = 0; k < 10 / fx; ++k) s.push_back(sum(r * fy, k * fx, fy, fx, max));
    return s;
  };
  constexpr int32_t G = sdk::CAMERA_INTERFACE_GIGE, C = sdk::CAMERA_INTERFACE_CAMERA_LINK;
  struct Case {
    int32_t type, fy, fx, bits, bytes_per_pixel;
    bool ok;
    int32_t w, h;  // 0: unchanged
  } cases[] = {
      {G, 1, 1, 12, 2, true, 0, 0},   {G, 0, 0, 12, 2, true, 0, 0},    {G, -3, 1, 12, 2, true, 0, 0},
      {G, 1, 129, 12, 2, false, 0, 0}, {G, 129, 1, 12, 2, false, 0, 0}, {G, 1, 3, 12, 2, true, 3, 10},
      {C, 1, 3, 12, 2, true, 3, 10},  {G, 3, 1, 12, 2, true, 10, 3},   {G, 2, 2, 12, 2, true, 5, 5},
      {G, 4, -3, 12, 2, true, 10, 2}, {G, 1, 2, 6, 2, true, 5, 10},     // sums held at 63
      {G, 1, 2, 12, 1, false, 0, 0},  {G, 1, 2, 0, 2, false, 0, 0},    {G, 1, 2, 17, 2, false, 0, 0},
      {G, 1, 11, 12, 2, false, 0, 0}, {G, 1, 128, 12, 2, false, 0, 0},  // wider than the frame
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + ": " + std::to_string(c.fy) + " x " + std::to_string(c.fx) + ", " +
                 std::to_string(c.bits) + " bits");
    Image im(10, 10, frame);
    im.img.m_BitsPerPixel = c.bits;
    im.img.m_BytesPerPixel = c.bytes_per_pixel;
    EXPECT_EQ(mono::PostProcessBinImage(&im.img, c.type, c.fy, c.fx, logger_), c.ok);
    const int32_t w = c.w ? c.w : 10, h = c.h ? c.h : 10;
    EXPECT_EQ(im.img.m_Width, w);
    EXPECT_EQ(im.img.m_Height, h);
    EXPECT_EQ(im.samples(), c.w ? binned(std::max(c.fy, 1), std::max(c.fx, 1), (1u << c.bits) - 1) : frame);
    const int32_t n = c.type == G ? w * h : 100;  // Camera Link keeps the delivered sizes
    EXPECT_EQ(im.img.m_NumPixels, n);
    EXPECT_EQ(im.img.m_SizeInBytes, 2 * n);
  }
  // A full-scale 16-bit bin saturates at 65535.
  Image full(4, 1, Samples(4, 0xF000));
  full.img.m_BitsPerPixel = 16;
  ASSERT_TRUE(mono::PostProcessBinImage(&full.img, G, 1, 2, logger_));
  EXPECT_EQ(full.samples(), (Samples{0xFFFF, 0xFFFF}));
  EXPECT_FALSE(mono::PostProcessBinImage(nullptr, G, 1, 2, logger_));
}

// ---- Averaging ---------------------------------------------------------------------------------------

TEST_F(Mono, Averaging) {
  ASSERT_TRUE(ring_.Reset(3, 2 * 5000));
  std::mt19937 rng(11);
  std::vector<Samples> frames(5, Samples(5000));
  for (auto& f : frames)
    for (auto& v : f) v = static_cast<uint16_t>(rng() % 2 ? 65535 - rng() % 3 : rng() & 0xFFFF);
  auto mean = [&](std::initializer_list<int> of) {
    Samples m(5000);
    for (size_t i = 0; i < m.size(); ++i) {
      uint32_t s = 0;
      for (int f : of) s += frames[static_cast<size_t>(f)][i];
      m[i] = static_cast<uint16_t>(s / of.size());
    }
    return m;
  };
  const Samples expected[5] = {frames[0], mean({0, 1}), mean({0, 1, 2}), mean({1, 2, 3}), mean({2, 3, 4})};
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    Image im(100, 50, frames[static_cast<size_t>(k)]);
    ASSERT_TRUE(mono::PostProcessAverageImage(&im.img, ring_, logger_));
    EXPECT_EQ(im.samples(), expected[k]);
    EXPECT_EQ(ring_.m_ImageAvgFrameCount, std::min(k + 1, 3));
    EXPECT_EQ(ring_.m_ImageAvgFrameIndex, k % 3 + 1);
  }
  EXPECT_TRUE(logged("m_ImageAvgFrameCount:   3  m_ImageAvgFrameIndex:   2 ",
                     "KovCameraControlImpl::PostProcessAverageImage"));

  // Constant frames give their value.
  for (int k = 0; k < 4; ++k) {
    Image im(100, 50, Samples(5000, 1234));
    ASSERT_TRUE(mono::PostProcessAverageImage(&im.img, ring_, logger_));
    if (k >= 2) {
      EXPECT_EQ(im.samples(), Samples(5000, 1234));
    }
  }

  // A frame of another geometry (larger than the slots) starts the ring afresh with itself.
  Image other(120, 60, ramp(7200));
  ASSERT_TRUE(mono::PostProcessAverageImage(&other.img, ring_, logger_));
  EXPECT_EQ(other.samples(), ramp(7200));
  EXPECT_EQ(ring_.m_ImageAvgFrameCount, 1);
  Image again(120, 60, Samples(7200, 1));
  ASSERT_TRUE(mono::PostProcessAverageImage(&again.img, ring_, logger_));
  Samples half(7200);
  for (size_t i = 0; i < half.size(); ++i) half[i] = static_cast<uint16_t>((ramp(7200)[i] + 1) / 2);
  EXPECT_EQ(again.samples(), half);

  // Depth 0, or a ring never allocated: nothing changes.
  mono::ImageAverageRing off;
  Image im(4, 1, ramp(4));
  EXPECT_TRUE(mono::PostProcessAverageImage(&im.img, off, logger_));
  EXPECT_EQ(im.samples(), ramp(4));
  EXPECT_FALSE(mono::PostProcessAverageImage(nullptr, ring_, logger_));
  EXPECT_FALSE(off.Reset(-1, 10));
}

// ---- Frames that do not fit their buffers ------------------------------------------------------------

TEST_F(Mono, FramesLargerThanTheirBuffers) {
  // Geometry of 64 x 64 over a buffer of 64 x 8 samples: every step refuses, nothing is read past it.
  const Samples data = ramp(512);
  std::vector<uint16_t> scratch(64 * 64);
  block_.m_TapScratchBuffer = scratch.data();
  block_.m_TapScratchSize = 64 * 64 * 2;
  for (int32_t taps : {2, 4}) {
    SCOPED_TRACE(taps);
    Image im(64, 64, data, 1024);
    EXPECT_FALSE(mono::DeinterleaveTaps(&im.img, taps, scratch.data(), block_.m_TapScratchSize, row_, logger_));
    EXPECT_EQ(Samples(im.img.m_PixelData, im.img.m_PixelData + 512), data);
  }
  Image im(64, 64, data, 1024);
  EXPECT_FALSE(mono::PostProcessSubImage(&im.img, sdk::CAMERA_INTERFACE_USB, 0, 0, 32, 32, logger_));
  EXPECT_FALSE(mono::PostProcessSubImage(&im.img, sdk::CAMERA_INTERFACE_GIGE, 0, 0, 32, 32, logger_));
  EXPECT_FALSE(mono::PostProcessBinImage(&im.img, sdk::CAMERA_INTERFACE_GIGE, 2, 2, logger_));
  Image packed(64, 64, data, 1024);  // 12-bit form: 6,144 bytes
  EXPECT_FALSE(mono::PostProcessUnpack(&packed.img, steps(sdk::CAMERA_INTERFACE_GIGE)));
  EXPECT_EQ(Samples(im.img.m_PixelData, im.img.m_PixelData + 512), data);
  EXPECT_EQ(im.img.m_Width, 64);
  EXPECT_EQ(im.img.m_Height, 64);
  // Averaging reads only what the buffer holds.
  ASSERT_TRUE(ring_.Reset(2, 1024));
  im.img.m_SizeInBytes = 1 << 20;
  im.img.m_NumPixels = 1 << 19;
  EXPECT_TRUE(mono::PostProcessAverageImage(&im.img, ring_, logger_));
  EXPECT_TRUE(mono::PostProcessAverageImage(&im.img, ring_, logger_));
  EXPECT_EQ(Samples(im.img.m_PixelData, im.img.m_PixelData + 512), data);
}

}  // namespace
