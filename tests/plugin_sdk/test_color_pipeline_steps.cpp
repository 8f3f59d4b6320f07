// The colour pipeline's stand-alone steps: the processor test under the kit's feature switch, and the
// look-up tables over the interleaved buffer and the planes, with samples past the table's end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ColorSteps.h"
#include "color_support.h"
#include "kernel_fixture.h"
#include "kov/platform.h"

namespace {

using color_test::AlignedSamples;
using color_test::Record;
using kov::plugin_sdk::detail::ApplyChannelLut;

// Adds one lookup to the shared fixture, so that each expectation below gives only the message
// text and the logger name, source function and level 2 stay fixed in one place.
struct ProcessorTest : color_test::KernelFixture {
  bool said(const std::string& text) {
    return log.logged("KovCameraControl", text, "KovCameraControlImpl::LogExtendedInstructionSetPresence", 2);
  }
};

TEST_F(ProcessorTest, FollowsTheUsableFeaturesAndTheSwitch) {
  const uint32_t usable = kp_cpu_features();
  // Both features are needed for a true result; a processor with only one of them still gets its
  // own line in the log for each.
  const bool both = (usable & KP_CPU_AVX2) && (usable & KP_CPU_FMA);
  EXPECT_EQ(kov::plugin_sdk::detail::DetectAvx2Fma(logger), both);
  EXPECT_TRUE(said(std::string("This CPU ") + ((usable & KP_CPU_AVX2) ? "does" : "does NOT") + " support AVX2!"));
  EXPECT_TRUE(said(std::string("This CPU ") + ((usable & KP_CPU_FMA) ? "does" : "does NOT") + " support FMA!"));

  // Without the clear, a processor lacking AVX2 would already have logged the line expected below,
  // and the last check would pass on the old message.
  log.clear();
  kp_cpu_set_disabled(KP_CPU_AVX2);
  EXPECT_FALSE(kov::plugin_sdk::detail::DetectAvx2Fma(logger));
  EXPECT_TRUE(said("This CPU does NOT support AVX2!"));
}

// A 3-channel table of `bits` (entry for v, c: 1000 x c + v, high half set to show only 16 bits count).
std::vector<int32_t> Table(int bits) {
  std::vector<int32_t> t(3u << bits);
  for (int v = 0; v < (1 << bits); ++v)
    for (int c = 0; c < 3; ++c) t[3 * v + c] = static_cast<int32_t>(0x7FFF0000u | static_cast<uint32_t>(1000 * c + v));
  // Entries are interleaved by channel: v = 2, c = 2 lands at index 8 as 0x7FFF07D2, whose low 16
  // bits are 2002.
  return t;
}

TEST(ChannelLut, InterleavedAndPlanesWithSamplesPastTheEnd) {
  const auto table = Table(8);  // 256 entries
  // Three pixels of three channels. The last one lies past the table's end in every channel and
  // must read entry 255, so it gives the same 255, 1255, 2255 as the pixel before it.
  const std::vector<uint16_t> samples = {0, 1, 2, 255, 255, 255, 256, 4095, 65535};
  const std::vector<uint16_t> expected = {0, 1001, 2002, 255, 1255, 2255, 255, 1255, 2255};
  std::vector<uint16_t> none;
  {
    AlignedSamples colour(9);
    for (size_t i = 0; i < 9; ++i) colour[i] = samples[i];
    Record rec(3, 1, none.data());
    // 18 bytes are 3 pixels x 3 channels x 2 bytes.
    rec.colour(colour.data(), 18);
    EXPECT_TRUE(ApplyChannelLut(table.data(), 3, 256, rec.image, false));
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(colour[i], expected[i]) << i;
  }
  {
    AlignedSamples b(3), g(3), r(3);
    // The same samples split by channel, so one expected list serves both layouts.
    for (size_t i = 0; i < 3; ++i) b[i] = samples[3 * i], g[i] = samples[3 * i + 1], r[i] = samples[3 * i + 2];
    Record rec(3, 1, none.data());
    rec.planes(b.data(), g.data(), r.data(), 3);
    EXPECT_TRUE(ApplyChannelLut(table.data(), 3, 256, rec.image, true));
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(b[i], expected[3 * i]);
      EXPECT_EQ(g[i], expected[3 * i + 1]);
      EXPECT_EQ(r[i], expected[3 * i + 2]);
    }
  }
}

// Tables that cannot apply, and buffers that do not hold the image: false (true for no table), nothing
// changed.
TEST(ChannelLut, Refusals) {
  const auto table = Table(4);
  struct Case {
    const char* what;
    const int32_t* data;
    int32_t channels, entries, colour_bytes;
    bool planes;
    int32_t plane_samples;
    bool result;
  };
  // A 2 x 2 image needs 24 colour bytes and 4 samples per plane. Each refused row breaks one
  // condition only; 18 bytes would hold just three pixels.
  const Case cases[] = {
      {"no table", nullptr, 0, 0, 24, false, 4, true},
      {"one channel", table.data(), 1, 16, 24, false, 4, false},
      {"four channels", table.data(), 4, 16, 24, false, 4, false},
      {"no entries", table.data(), 3, 0, 24, false, 4, false},
      {"colour buffer short", table.data(), 3, 16, 18, false, 4, false},
      {"planes short", table.data(), 3, 16, 24, true, 3, false},
  };
  std::vector<uint16_t> none;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The buffers are always full size; only the sizes told to the record shrink. An applied table
    // would turn 7 into 7, 1007 and 2007, so a write shows in green and red.
    AlignedSamples colour(12, 0, 7), b(4, 0, 7), g(4, 0, 7), r(4, 0, 7);
    Record rec(2, 2, none.data());
    rec.colour(colour.data(), c.colour_bytes);
    rec.planes(b.data(), g.data(), r.data(), c.plane_samples);
    EXPECT_EQ(ApplyChannelLut(c.data, c.channels, c.entries, rec.image, c.planes), c.result);
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(colour[i], 7);
    // The sum is 3 x 7 when untouched and would be 3021 after a lookup.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(b[i] + g[i] + r[i], 21);
  }
}

}  // namespace
