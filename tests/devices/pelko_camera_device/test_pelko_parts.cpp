// The module's parts alone: unpacking, line pads, host binning, the INI reading and writing, and the
// log file's name and time stamp.
#include <gtest/gtest.h>

#include <vector>

#include "pelko_config.h"
#include "pelko_frame.h"
#include "pelko_log.h"

using namespace kov::pelko;

namespace {

TEST(PelkoParts, UnpacksTenBitGroups) {
  const uint8_t worked[] = {0x80, 0x40, 0x20, 0x10, 0xE4};
  uint16_t out[5] = {0, 0, 0, 0, 0xBEEF};
  unpack_10bit(worked, out, 4);
  EXPECT_EQ(std::vector<uint16_t>(out, out + 5), (std::vector<uint16_t>{512, 257, 130, 67, 0xBEEF}));
  // A pixel count that is not a multiple of four writes exactly that many pixels.
  const uint8_t two_groups[] = {0xFF, 0x00, 0x01, 0x02, 0x1B, 0x03, 0x04, 0x05, 0x06, 0xC6};
  uint16_t part[8];
  for (uint16_t& p : part) p = 0xBEEF;
  unpack_10bit(two_groups, part, 6);
  EXPECT_EQ(std::vector<uint16_t>(part, part + 8), (std::vector<uint16_t>{1023, 2, 5, 8, 14, 17, 0xBEEF, 0xBEEF}));
}

TEST(PelkoParts, LinePads) {
  struct Case {
    uint32_t columns, line_bytes, pad;
  } const cases[] = {{1440, 1800, 0}, {1444, 1805, 1}, {1448, 1810, 2}};
  for (const Case& c : cases) {
    FrameGeometry g;
    g.columns = c.columns;
    g.rows = 3;
    EXPECT_EQ(g.line_bytes(), c.line_bytes) << c.columns;
    EXPECT_EQ(g.line_pad(), c.pad) << c.columns;
  }
  // Lines of 5 bytes with a pad of 1 (4 columns: 40 bits, 5 bytes, odd) close up.
  FrameGeometry g;
  g.columns = 4;
  g.rows = 2;
  g.calibration_lines = 1;
  uint8_t stream[] = {1, 2, 3, 4, 5, 0xAA, 6, 7, 8, 9, 10, 0xAA, 11, 12, 13, 14, 15, 0xAA};
  remove_line_pads(stream, g);
  EXPECT_EQ(std::vector<uint8_t>(stream, stream + 15),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
}

TEST(PelkoParts, HostBinningSaturates) {
  FrameGeometry g;
  g.columns = 5;  // the fifth column and the third row fill no bin
  g.rows = 3;
  g.hbin = 2;
  g.vbin = 2;
  const std::vector<uint16_t> in = {300, 300, 100, 100, 9, 300, 300, 100, 100, 9, 7, 7, 7, 7, 7};
  std::vector<uint16_t> out(2, 0xBEEF);
  host_bin(in.data(), out.data(), g);
  EXPECT_EQ(out, (std::vector<uint16_t>{1023, 400}));
}

TEST(PelkoParts, IniReading) {
  const char text[] = " ; comment\n a=1 \n[s]\nb = two words  \nbroken\n[unclosed\nc=\n";
  const IniText m = ini_parse(text, sizeof text - 1);
  ASSERT_EQ(m.sections, (std::vector<std::string>{"", "s"}));
  ASSERT_EQ(m.entries.size(), 3u);
  EXPECT_EQ(*m.find(0, "a"), "1");
  EXPECT_EQ(m.find(0, "b "), nullptr);  // only in section 1
  EXPECT_EQ(*m.find(1, "b "), "two words");  // the key as written, up to "="
  EXPECT_EQ(*m.find(1, "c"), "");
  // The text ends at a zero byte.
  const char cut[] = "a=1\n\0b=2\n";
  EXPECT_EQ(ini_parse(cut, sizeof cut - 1).entries.size(), 1u);
  IniText w;
  w.entries.push_back({0, "k", "v"});
  w.sections.push_back("n");
  w.entries.push_back({1, "x", "y"});
  EXPECT_EQ(ini_serialise(w), std::string("k=v\n\n[n]\nx=y\n\n") + '\0');
}

TEST(PelkoParts, LogFileNameAndStamp) {
  const kp_utc_time t{2020, 3, 4, 5, 6, 7, 0};
  EXPECT_EQ(log_file_name("12345", t), "log_12345_2020_3_4_5_6_7.txt");
  char stamp[32];
  log_stamp(61500000, stamp, sizeof stamp);
  EXPECT_STREQ(stamp, "[ 1: 1:500:  0]");
  log_stamp(5ull * 3600 * 1000000 + 1, stamp, sizeof stamp);  // past 71 minutes: no wrap
  EXPECT_STREQ(stamp, "[300: 0:  0:  1]");
}

}  // namespace
