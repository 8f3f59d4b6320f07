// The older-camera firmware model driven by the tests' own codec over the in-process channel: golden
// bytes, every reply shape and exception, the calculation and camera states, the text commands, and the
// tap-balance flash read and written through "tb" commands.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "older_codec.h"

namespace {

using namespace older_test;

enum : int32_t {
  SERIAL_NUMBER = 4, CAMERA_STATE = 6, EXPOSURE_TIME = 9, H_SIZE = 13, H_BIN = 15, V_BIN = 16, FRAME_COUNT = 21,
  SENSOR_TEMP = 29, SENSOR_TAPS_IDX = 35, CALC_STATE = 37, BITS_PER_PIXEL = 40, CAMERA_RESET = 45,
  SVN_REVISION = 46, SW_TRIG = 49, CFA_TYPE = 77, CFA_PHASE = 78, CAMERA_NAME = 5, HW_MODEL = 3, CCM_1_1 = 67
};

class OlderCamera : public ::testing::Test {
 protected:
  void TearDown() override { kov_older_reset(); }
};

TEST_F(OlderCamera, GoldenBytesOfTheTestsCodec) {
  EXPECT_EQ(get(9), (Bytes{0x00, 0x00, 0x07, 0x4D, 0x00, 0x04, 0x09, 0x00, 0x00, 0x00}));
  EXPECT_EQ(set(9, 1000), (Bytes{0x00, 0x00, 0x0B, 0x4E, 0x00, 0x08, 0x09, 0, 0, 0, 0xE8, 0x03, 0, 0}));
  EXPECT_EQ(text("info\r\n"), (Bytes{0x09, 0x00, 0x06, 'i', 'n', 'f', 'o', '\r', '\n'}));
  EXPECT_EQ(set_bytes(5, Bytes(8, 'A')).size(), 18u);
  EXPECT_EQ(set_bytes(5, Bytes(8, 'A'))[2], 15);
  EXPECT_EQ(set_bytes(5, Bytes(8, 'A'))[5], 12);
}

TEST_F(OlderCamera, ReplyShapes) {
  Channel c(plug(KOV_OLDER_NETWELL, "NW0001", "model=zoric-5/rev=1234/kind=bayer/phase=gb"));
  // SET 9 = 1000: a value reply carrying the value in force, then an empty exception datagram.
  SyncReply r = c.sync(set(EXPOSURE_TIME, 1000));
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.kind, 1);
  EXPECT_EQ(r.length, 7);
  EXPECT_EQ(r.command, 78);
  EXPECT_EQ(r.data_length, 4);
  EXPECT_EQ(r.value(), 1000);
  EXPECT_EQ(r.exception_kind, 2);
  EXPECT_EQ(r.exception_length, 0);
  EXPECT_EQ(c.sync(get(EXPOSURE_TIME)).value(), 1000);

  // Text parameters: 32 bytes of text, zero padded.
  r = c.sync(get(HW_MODEL));
  ASSERT_EQ(r.data_length, 32);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data.data())), "zoric-5");
  r = c.sync(get(SERIAL_NUMBER));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data.data())), "NW0001");
  // SVN_REVISION is a 32-bit value whose bytes are the revision text.
  r = c.sync(get(SVN_REVISION));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data.data()), 4), "1234");
  EXPECT_EQ(c.sync(get(CFA_PHASE)).value(), 4);

  // Attributes: the 56-byte record.
  r = c.sync(get(H_SIZE, 81));
  ASSERT_EQ(r.data_length, 56);
  EXPECT_EQ(le32(r.data.data()), H_SIZE);
  EXPECT_STREQ(reinterpret_cast<const char*>(r.data.data() + 4), "H_SIZE");
  EXPECT_EQ(le32(r.data.data() + 44), 2);    // minimum
  EXPECT_EQ(le32(r.data.data() + 48), 640);  // maximum: the sensor width
  EXPECT_EQ(le32(r.data.data() + 52), 640);  // default
  EXPECT_EQ(le32(c.sync(get(SENSOR_TEMP, 81)).data.data() + 40) & 1, 1);  // read-only flag

  // SET of a text in byte form, read back.
  r = c.sync(set_bytes(CAMERA_NAME, Bytes{'C', 'a', 'm', ' ', 'B', 0, 0, 0}));
  EXPECT_EQ(r.data_length, 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.sync(get(CAMERA_NAME)).data.data())), "Cam B");
  EXPECT_TRUE(c.drained());

  // The command log decodes each datagram with the platform clock's time.
  const auto log = log_of(c.camera());
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].kind, KOV_OLDER_LOG_SET);
  EXPECT_EQ(log[0].index, EXPOSURE_TIME);
  EXPECT_EQ(log[0].value, 1000);
  EXPECT_EQ(log[0].reply, 1000);
  EXPECT_EQ(log[1].kind, KOV_OLDER_LOG_GET);
  EXPECT_LE(log[0].time_ms, log[1].time_ms);
}

TEST_F(OlderCamera, ExceptionsAndRefusals) {
  Channel c(plug(KOV_OLDER_GRABWELL, "GW0001", nullptr));  // monochrome: no CFA_TYPE
  struct Case {
    const char* what;
    Bytes command;
    uint8_t code;
    int32_t value;  // -1: not checked
  } cases[] = {
      {"index above 88", get(89), 20, -1},
      {"negative index", get(-1), 20, -1},
      {"absent entry", get(CFA_TYPE), 20, -1},
      {"absent colour matrix", get(CCM_1_1), 20, -1},
      {"attribute of index 200", get(200, 81), 20, -1},
      {"write to read-only", set(SENSOR_TEMP, 99), 21, 25},
      {"value above the maximum", set(V_BIN, 9), 17, 4},
      {"value below the minimum", set(H_SIZE, 0), 17, 2},
      {"unknown command", get(9, 79), 18, -1},
      {"GET with a value", Bytes{0, 0, 11, 77, 0, 8, 9, 0, 0, 0, 1, 0, 0, 0}, 18, -1},
      {"data length not matching", Bytes{0, 0, 7, 77, 0, 5, 9, 0, 0, 0}, 18, -1},
      {"too short", Bytes{0, 0, 3, 77, 0, 0}, 18, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const SyncReply r = c.sync(k.command);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.exception_length, 3);
    EXPECT_EQ(r.code, k.code);
    if (k.value >= 0) {
      EXPECT_EQ(r.value(), k.value);
    }
    EXPECT_TRUE(c.drained());
  }
  // A length above 255 cannot be a command: what arrived is dropped, refused once, and the stream goes on.
  SyncReply r = c.sync(Bytes{0, 1, 0, 77, 0, 4, 9, 0, 0, 0});
  EXPECT_EQ(r.code, 18);
  EXPECT_TRUE(c.drained());
  EXPECT_EQ(c.sync(get(BITS_PER_PIXEL)).value(), 12);
  // An unknown datagram kind too.
  EXPECT_EQ(c.sync(Bytes{7, 0, 2, 1, 2}).code, 18);
  EXPECT_EQ(c.sync(get(BITS_PER_PIXEL)).value(), 12);
  // A datagram split over many sends is answered once it is whole.
  const Bytes g = get(BITS_PER_PIXEL);
  for (uint8_t b : g) {
    EXPECT_TRUE(c.drained());
    kov_older_channel_send(c.camera(), &b, 1);
  }
  EXPECT_EQ(c.sync_reply().value(), 12);
  // A text longer than a datagram allows is refused and logged.
  Bytes long_text = {9, 1, 4};
  long_text.resize(3 + 260, 'x');
  c.send(long_text);
  EXPECT_EQ(c.text_reply().body.substr(0, 4), "ERR:");
  const auto log = log_of(c.camera());
  int refused = 0;
  for (const auto& e : log) refused += e.kind == KOV_OLDER_LOG_REFUSED;
  EXPECT_EQ(refused, 7);
}

TEST_F(OlderCamera, CalcStateAfterKPollsOrNever) {
  for (int k : {0, 1, 5}) {
    SCOPED_TRACE(k);
    Channel c(plug(KOV_OLDER_NETWELL, ("NWC" + std::to_string(k)).c_str(), ("calc=" + std::to_string(k)).c_str()));
    EXPECT_EQ(c.sync(set(CALC_STATE, 1)).value(), 1);
    for (int i = 0; i < k; ++i) EXPECT_EQ(c.sync(get(CALC_STATE)).value(), 1);
    EXPECT_EQ(c.sync(get(CALC_STATE)).value(), 2);
    EXPECT_EQ(c.sync(get(CALC_STATE)).value(), 2);
    EXPECT_EQ(c.sync(set(CALC_STATE, 0)).value(), 0);
    EXPECT_EQ(c.sync(get(CALC_STATE)).value(), 0);
  }
  Channel never(plug(KOV_OLDER_NETWELL, "NWNEVER", "calc=-1"));
  never.sync(set(CALC_STATE, 1));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(never.sync(get(CALC_STATE)).value(), 1);
}

TEST_F(OlderCamera, CameraStateTriggersAndReset) {
  Channel c(plug(KOV_OLDER_GRABWELL, "GW0002", "size=64x32/fps=0"));
  EXPECT_EQ(c.sync(set(CAMERA_STATE, 2)).value(), 2);
  EXPECT_EQ(c.sync(get(CAMERA_STATE)).value(), 2);
  std::vector<uint8_t> frame(64 * 32 * 2);
  EXPECT_EQ(kov_older_frame_take(c.camera(), frame.data(), static_cast<uint32_t>(frame.size()), 0, nullptr), 4096);
  EXPECT_EQ(c.sync(set(CAMERA_STATE, 0)).value(), 0);
  EXPECT_EQ(kov_older_frame_take(c.camera(), frame.data(), static_cast<uint32_t>(frame.size()), 0, nullptr), 0);

  // Armed with the software trigger: FRAME_COUNT frames per SW_TRIG.
  c.sync(set(FRAME_COUNT, 3));
  c.text_command("trig sw on\r\n");
  EXPECT_EQ(c.sync(set(SW_TRIG, 1)).value(), 1);  // not armed: no frame
  EXPECT_EQ(kov_older_frame_take(c.camera(), frame.data(), static_cast<uint32_t>(frame.size()), 0, nullptr), 0);
  c.text_command("arm\r\n");
  c.sync(set(SW_TRIG, 1));
  for (int i = 0; i < 3; ++i)
    EXPECT_GT(kov_older_frame_take(c.camera(), frame.data(), static_cast<uint32_t>(frame.size()), 0, nullptr), 0);
  EXPECT_EQ(kov_older_frame_take(c.camera(), frame.data(), static_cast<uint32_t>(frame.size()), 0, nullptr), 0);
  EXPECT_EQ(c.sync(get(SW_TRIG)).value(), 0);
  // A hardware edge counts only with a hardware trigger on.
  kov_older_trigger(c.camera());
  EXPECT_EQ(kov_older_frame_take(c.camera(), frame.data(), static_cast<uint32_t>(frame.size()), 0, nullptr), 0);
  c.text_command("trig cl on\r\n");
  kov_older_trigger(c.camera());
  EXPECT_EQ(kov_older_frames_sent(c.camera()), 4);
  EXPECT_GT(kov_older_frame_take(c.camera(), frame.data(), static_cast<uint32_t>(frame.size()), 0, nullptr), 0);
  EXPECT_EQ(kov_older_frames_sent(c.camera()), 5);

  // CAMERA_RESET brings geometry back to its defaults.
  c.sync(set(V_BIN, 2));
  c.sync(set(H_SIZE, 32));
  c.sync(set(CAMERA_RESET, 1));
  EXPECT_EQ(c.sync(get(V_BIN)).value(), 1);
  EXPECT_EQ(c.sync(get(H_SIZE)).value(), 64);
  EXPECT_EQ(c.sync(get(H_BIN)).value(), 1);
}

TEST_F(OlderCamera, TextCommands) {
  Channel c(plug(KOV_OLDER_GRABWELL, "{A1B2}", "model=kestl-40/fpga=  1a3 /name=Cam A"));
  struct Case {
    const char* command;
    const char* reply;  // as the host's receiver leaves it
  } cases[] = {
      {"name\r\n", "name \"Cam A\""},
      {"name Second\r\n", "name \"Second\""},
      {"name\r\n", "name \"Second\""},
      {"info\r\n", "info\r\nmodel: kestl-40\r\nserial: {A1B2}\r\nrev: 2000\r\nFPGA:   1a3 "},
      {"arm\r\n", "arm"},
      {"arm \r\n", "arm"},
      {"stop \r\n", "stop"},
      {"calc \r\n", "calc"},
      {"trig sw on\r\n", "trig sw on"},
      {"trig sw on \r\n", "trig sw on"},
      {"trig cl low\r\n", "trig cl low"},
      {"trig a hi\r\n", "trig a hi"},
      {"hello\r\n", "ERR: unknown command"},
      {"", "ERR: unknown command"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.command);
    const TextReply r = c.text_command(k.command);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.kind, 10);
    ASSERT_GE(r.body.size(), 3u);
    EXPECT_EQ(r.body.substr(r.body.size() - 3), "\r\n>");
    EXPECT_EQ(r.body.substr(0, r.body.size() - 3), k.reply);
  }
  int32_t polarity = -1;
  kov_older_get_value(c.camera(), 48, &polarity);
  EXPECT_EQ(polarity, 0);  // "trig a hi" last
  const auto log = log_of(c.camera());
  ASSERT_EQ(log.size(), std::size(cases));
  EXPECT_EQ(log[0].kind, KOV_OLDER_LOG_TEXT);
  EXPECT_STREQ(log[0].text, "name\r\n");
  EXPECT_STREQ(log[0].reply_text, "name \"Cam A\"");
  // The filler is configurable.
  Channel f(plug(KOV_OLDER_GRABWELL, "GWF", "filler=XYZ"));
  EXPECT_EQ(f.text_command("calc\r\n").body, "calcXYZ");
}

// A flash image built the way the directory is laid out, with the digest over tap count, rows and columns.
struct FlashTable {
  int rows, taps;
  std::vector<float> mv, gains;  // gains row after row
};

Bytes read_hex_reply(const std::string& reply, size_t count) {
  // "tb r <offset> <count>" then the bytes as hexadecimal numbers separated by single spaces.
  Bytes out;
  size_t p = 0;
  for (int word = 0; word < 4 && p != std::string::npos; ++word) p = reply.find(' ', p + 1);
  while (p != std::string::npos && out.size() < count) {
    const size_t q = reply.find(' ', p + 1);
    out.push_back(static_cast<uint8_t>(strtoul(reply.substr(p + 1, q - p - 1).c_str(), nullptr, 16)));
    p = q;
  }
  return out;
}

TEST_F(OlderCamera, FlashThroughTbCommands) {
  const int cam = plug(KOV_OLDER_NETWELL, "NWFLASH", "taps=4/pagesize=64/pages=16/tbrows=5/tapgain=1+1.25+0.5+2");
  Channel c(cam);
  EXPECT_EQ(c.text_of("tb f s"), "tb f s");
  EXPECT_EQ(c.text_of("tb p s"), "tb p s 40");
  EXPECT_EQ(c.text_of("tb p n"), "tb p n 10");
  const std::string ps = c.text_of("tb p s");
  EXPECT_EQ(strtol(ps.c_str() + 7, nullptr, 16), 64);

  // The flash image the camera holds, read back byte for byte through pages and the page buffer.
  Bytes image(64 * 16);
  ASSERT_EQ(kov_older_flash_read(cam, 0, image.data(), static_cast<uint32_t>(image.size())), 0);
  Bytes through;
  for (int page = 0; page < 16; ++page) {
    char load[16];
    snprintf(load, sizeof load, "tb g %x", page);
    c.text_of(load);
    for (int off = 0; off < 64; off += 8) {
      char cmd[32];
      snprintf(cmd, sizeof cmd, "tb r %x 8", off);
      const Bytes b = read_hex_reply(c.text_of(cmd), 8);
      ASSERT_EQ(b.size(), 8u) << cmd;
      through.insert(through.end(), b.begin(), b.end());
    }
  }
  EXPECT_EQ(through, image);
  // The directory: 2 tables of 5 rows, 5 columns, rows from 57; every row 20 bytes, little-endian floats.
  EXPECT_EQ(image[0], 2);
  EXPECT_EQ(image[1] | image[2] << 8, 5);
  EXPECT_EQ(image[3] | image[4] << 8, 5);
  EXPECT_EQ(le32(&image[5]), 57);
  EXPECT_EQ(le32(&image[29 + 4]), 57 + 100);
  float g[5];
  memcpy(g, &image[57 + 20], 20);  // row 1 of table 0
  EXPECT_FLOAT_EQ(g[1], 1.0f);
  EXPECT_FLOAT_EQ(g[2], 1.25f);
  EXPECT_FLOAT_EQ(g[4], 2.0f);
  EXPECT_EQ(image[57 + 200], 0xFF);  // erased beyond the tables

  // A read of fewer than 8 bytes, and one of 0, which carries no numbers.
  c.text_of("tb g 0");
  EXPECT_EQ(c.text_of("tb r 39 3"), "tb r 39 3 " + [&] {
    char b[32];
    snprintf(b, sizeof b, "%x %x %x", image[0x39], image[0x3a], image[0x3b]);
    return std::string(b);
  }());
  EXPECT_EQ(c.text_of("tb r 39 0"), "tb r 39 0");

  // Writing a row that crosses a page end: byte writes into the buffer, the page stored, the next loaded.
  // Row 0 of table 0 starts at 57 and ends at 76: bytes 57..63 in page 0, 64..76 in page 1.
  const uint8_t row[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  c.text_of("tb g 0");
  for (int i = 0; i < 7; ++i) {
    char cmd[32];
    snprintf(cmd, sizeof cmd, "tb w %x %x", 57 + i, row[i]);
    EXPECT_EQ(c.text_of(cmd), cmd);
  }
  c.text_of("tb s 0");
  c.text_of("tb g 1");
  c.text_of("tb w 0 8 9 a b c d e f");
  for (int i = 15; i < 20; ++i) {
    char cmd[32];
    snprintf(cmd, sizeof cmd, "tb w %x %x", i - 7, row[i]);
    c.text_of(cmd);
  }
  c.text_of("tb s 1");
  uint8_t back[20];
  kov_older_flash_read(cam, 57, back, 20);
  EXPECT_EQ(Bytes(back, back + 20), Bytes(row, row + 20));
  // A page buffer that is cleared reads erased; pages past the end are refused.
  c.text_of("tb p c");
  EXPECT_EQ(read_hex_reply(c.text_of("tb r 0 8"), 8), Bytes(8, 0xFF));
  EXPECT_NE(c.text_of("tb g 10").find("ERR"), std::string::npos);
  EXPECT_NE(c.text_of("tb w 0 100").find("ERR"), std::string::npos);
}

TEST_F(OlderCamera, ErasedFlashAndBuiltTables) {
  const int cam = plug(KOV_OLDER_GRABWELL, "GWERASED", "taps=2/flash=erased");
  uint8_t first = 0;
  kov_older_flash_read(cam, 0, &first, 1);
  EXPECT_EQ(first, 0xFF);
  const float mv[4] = {0, 1000, 2000, 3000};
  const float gains[8] = {1, 1.1f, 1, 1.1f, 1, 1.1f, 1, 1.1f};
  ASSERT_EQ(kov_older_flash_build(cam, 4, 2, mv, gains), 0);
  uint8_t dir[57];
  kov_older_flash_read(cam, 0, dir, sizeof dir);
  EXPECT_EQ(dir[0], 2);
  EXPECT_EQ(dir[1], 4);
  EXPECT_EQ(dir[3], 3);
  EXPECT_EQ(le32(dir + 1 + 28 + 4), 57 + 48);
  EXPECT_EQ(memcmp(dir + 1 + 8, dir + 29 + 8, 20), 0);  // same data, same digest
  EXPECT_EQ(kov_older_flash_build(cam, 4, 3, mv, gains), KOV_OLDER_E_ARGUMENT);
}

TEST_F(OlderCamera, OptionsAreChecked) {
  const char* bad[] = {"taps=3", "size=1x10", "size=640", "bits=20", "colour=red", "tapgain=1+x", "calc=-2",
                       "filler=ab", "phase=purple", "ccm=1+2+3", "novalue"};
  for (const char* o : bad) {
    SCOPED_TRACE(o);
    kov_older_config c{};
    c.transport = KOV_OLDER_GRABWELL;
    c.serial = "GWBAD";
    c.options = o;
    EXPECT_EQ(kov_older_plug(&c), KOV_OLDER_E_ARGUMENT);
  }
  EXPECT_EQ(kov_older_count(KOV_OLDER_GRABWELL), 0);
  // Options changed on a plugged camera: the table follows.
  Channel c(plug(KOV_OLDER_GRABWELL, "GWOPT", nullptr));
  EXPECT_EQ(c.sync(get(CFA_TYPE)).code, 20);
  EXPECT_EQ(kov_older_set_option(c.camera(), "kind=bayer"), 0);
  EXPECT_EQ(kov_older_set_option(c.camera(), "model=pimsy-7"), 0);
  EXPECT_EQ(kov_older_set_option(c.camera(), "taps=7"), KOV_OLDER_E_ARGUMENT);
  EXPECT_STREQ(reinterpret_cast<const char*>(c.sync(get(CFA_TYPE)).data.data()), "Bayer");
  EXPECT_STREQ(reinterpret_cast<const char*>(c.sync(get(HW_MODEL)).data.data()), "pimsy-7");
  EXPECT_STREQ(reinterpret_cast<const char*>(c.sync(get(CCM_1_1)).data.data()), "1.0");
}

}  // namespace
