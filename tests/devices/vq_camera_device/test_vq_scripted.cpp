// Exact bytes through a scripted camera: the column-balance factors it answers and the packets it
// sends are the test's own, so the worked values of the packing and the balancing are checked as they are.
#include <math.h>
#include <stdlib.h>

#include "vq_fixture.h"

using namespace vq_test;

namespace {

// The transfer form of a factor: its four bytes, least significant first, two hexadecimal digits each.
std::string factor_hex(float f) {
  uint8_t b[4];
  memcpy(b, &f, 4);
  char out[9];
  snprintf(out, sizeof out, "%02X%02X%02X%02X", b[0], b[1], b[2], b[3]);
  return out;
}

struct Script {
  int bits = 10;
  int width = 8, height = 2;  // "image_width", "image_height"
  int table_width = 8;        // "image_width.max"
  std::string gain_max = "1";
  std::vector<float> gain0, gain1;  // factors answered for gains 0 and 1 (fewer: a short reply)
  std::string gain = "0", hbin = "1", roi = "0 0 7 1";
};

class VqScripted : public VqModule {
 protected:
  int device = 0;
  void* handle = nullptr;
  std::vector<uint8_t> buffer;

  void reply(const std::string& command, const std::string& text) {
    ASSERT_EQ(kov_sim_script_reply(device, 0x02, command.c_str(), static_cast<uint32_t>(command.size() + 1), 0x82,
                                   text.c_str(), static_cast<uint32_t>(text.size() + 1), 0),
              0);
  }
  // OUT transfers the scripted camera has received on its command endpoint.
  int commands_sent() {
    int n = 0;
    for (uint64_t q = kov_sim_log_first(); q < kov_sim_log_next(); ++q) {
      kov_sim_log_entry e{};
      if (kov_sim_log_get(q, &e, nullptr, 0) == 0 && e.device == device && e.endpoint == 0x02) ++n;
    }
    return n;
  }
  std::string prnu(const std::vector<float>& factors) {
    std::string s;
    for (float f : factors) s += factor_hex(f);
    return s;
  }

  // Plugs a scripted camera "VQS", opens and arms it (metadata on, room for two frames).
  void start(const Script& s, bool column_balance) {
    kov_sim_device_config c{};
    c.product_id = 0x4001;
    c.serial = "S-SCRIPTED";
    device = kov_sim_plug(&c);
    ASSERT_GT(device, 0);
    reply("id", "VQS");
    reply("prnu crc 0", "0");
    reply("image_width.max", std::to_string(s.table_width));
    reply("gain.max", s.gain_max);
    char command[64];
    snprintf(command, sizeof command, "prnu r 0 0 %x", s.table_width * 4);
    reply(command, prnu(s.gain0));
    snprintf(command, sizeof command, "prnu r 1 0 %x", s.table_width * 4);
    reply(command, prnu(s.gain1));
    reply("pixel_bit_depth", std::to_string(s.bits));
    reply("image_width", std::to_string(s.width));
    reply("image_height", std::to_string(s.height));
    reply("gain", s.gain);
    reply("hbin", s.hbin);
    reply("roi", s.roi);
    reply("arm", "0");
    reply("ccoff", "off");
    // The arrival probe (an "id" on the monitor's thread) holds the camera while it runs: wait for it.
    ASSERT_TRUE(eventually([&] { return commands_sent() >= 1 && kov_sim_open_count(device) == 0; }));
    ASSERT_EQ(vq_ids(), "VQS,.");
    handle = open("VQS");
    ASSERT_NE(handle, nullptr);
    // The tables are cached per camera id for the process: each case downloads its own.
    if (column_balance) {
      ASSERT_EQ(get(handle, "ccload"), "reloaded column balance data from camera (prnu)");
    } else {
      ASSERT_EQ(get(handle, "ccoff"), "off");
    }
    ASSERT_EQ(set(handle, "image_metadata", "on"), 0);
    const size_t frame = static_cast<size_t>(atoll(get(handle, "acquisition_bytes_per_frame").c_str()));
    ASSERT_EQ(frame, static_cast<size_t>(s.width * s.height * 2 + 16384));
    buffer.assign(2 * frame, 0);
    ASSERT_EQ(sdk.qm_set_data(handle, "arm", buffer.data(), static_cast<int>(buffer.size())), 0);
  }

  // Sends one header packet (start tag, "FCNT" 0, "IFMT", "ENDT": 32 bytes) with the pixel stream, and
  // answers the frame's 16-bit pixels.
  std::vector<uint16_t> frame(const std::vector<uint8_t>& stream, uint32_t format, size_t pixels) {
    std::vector<uint8_t> packet(16384, 0);
    const uint32_t words[] = {0x00009090, kov::kTagStartMarker, 0, kov::kTagFrameCount, 0, kov::kTagImageFormat,
                              format, kov::kTagEnd, 0};
    memcpy(packet.data(), words, sizeof words);
    memcpy(packet.data() + sizeof words, stream.data(), stream.size());
    EXPECT_EQ(kov_sim_script_in(device, 0x83, packet.data(), static_cast<uint32_t>(packet.size())), 0);
    void* f = nullptr;
    EXPECT_EQ(sdk.qm_get_data(handle, "image_wait_per_frame", &f, sizeof f), 0);
    std::vector<uint16_t> out(pixels);
    if (f) memcpy(out.data(), static_cast<uint8_t*>(f) + 32, pixels * 2);
    return out;
  }
  static std::vector<uint8_t> unpacked(const std::vector<uint16_t>& pixels) {
    std::vector<uint8_t> b(pixels.size() * 2);
    memcpy(b.data(), pixels.data(), b.size());
    return b;
  }
};

TEST_F(VqScripted, PackedPixelsOfTheWorkedBytes) {
  Script s;
  s.bits = 12;
  s.width = 4;
  s.height = 1;
  start(s, false);
  EXPECT_EQ(frame({0x21, 0x43, 0x65, 0x21, 0x43, 0x65}, 1 | 12 << 8, 4),
            std::vector<uint16_t>({0x321, 0x654, 0x321, 0x654}));
  close(handle);
  kov_sim_reset();
  s.bits = 10;
  start(s, false);
  EXPECT_EQ(frame({0x01, 0x04, 0x10, 0x40, 0x00}, 1 | 10 << 8, 4), std::vector<uint16_t>({1, 1, 1, 1}));
}

TEST_F(VqScripted, ColumnBalanceValues) {
  const std::vector<uint16_t> row = {600, 1000, 0, 1, 2, 3, 4, 5};
  std::vector<uint16_t> pixels = row;
  pixels.insert(pixels.end(), row.begin(), row.end());
  const std::vector<float> factors = {1.0f, 2.0f, 1.5f, 0.5f, 1.25f, 0.75f, 3.0f, 1.0f};
  struct Row {
    const char* what;
    int bits;
    std::string gain_max, gain, hbin, roi;
    int width;
    std::vector<uint16_t> expected;  // the first row
  };
  const Row rows[] = {
      // 1.5 on 600 gives 900; on 1,000 it gives 1,023 for 10-bit pixels and 1,500 for 12-bit ones.
      {"factor 1.5, 10 bits", 10, "1", "0", "1", "0 0 7 1", 8, {900, 1023, 0, 1, 3, 4, 6, 7}},
      {"factor 1.5, 12 bits", 12, "1", "0", "1", "0 0 7 1", 8, {900, 1500, 0, 1, 3, 4, 6, 7}},
      // Gain 1's reply holds two factors: the other columns have the factor 0.0.
      {"short reply", 10, "1", "1", "1", "0 0 7 1", 8, {600, 1000, 0, 0, 0, 0, 0, 0}},
      // Bin 2 over a region of width 7: three columns of means (1.5, 1.0, 1.0); the seventh is dropped.
      {"binning", 12, "1", "2", "2", "0 0 6 1", 3, {900, 1000, 0}},
      // A region from column 2: its factors start there.
      {"region", 12, "1", "2", "1", "2 0 5 1", 4, {900, 500, 0, 0}},
      // What the camera answers out of range leaves the frame uncorrected.
      {"gain.max above 4", 12, "5", "0", "1", "0 0 7 1", 8, {600, 1000, 0, 1, 2, 3, 4, 5}},
      {"bin factor 0", 12, "1", "0", "0", "0 0 7 1", 8, {600, 1000, 0, 1, 2, 3, 4, 5}},
      {"region past the table", 12, "1", "0", "1", "0 0 8 1", 8, {600, 1000, 0, 1, 2, 3, 4, 5}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Script s;
    s.bits = r.bits;
    s.gain_max = r.gain_max;
    s.gain0 = std::vector<float>(8, 1.5f);
    s.gain1 = {1.0f, 1.0f};
    s.gain = r.gain;
    s.hbin = r.hbin;
    s.roi = r.roi;
    s.width = r.width;
    if (r.gain == "2") {  // the binning and region rows read gain 0's table of distinct factors
      s.gain = "0";
      s.gain0 = factors;
    }
    start(s, true);
    std::vector<uint16_t> in(pixels.begin(), pixels.begin() + 2 * r.width);
    if (r.width != 8) {
      in.assign(2 * static_cast<size_t>(r.width), 0);
      for (int x = 0; x < r.width; ++x) in[x] = in[r.width + x] = row[static_cast<size_t>(x)];
    }
    const std::vector<uint16_t> out = frame(unpacked(in), 12 << 8, in.size());
    EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.begin() + r.width), r.expected);
    EXPECT_EQ(std::vector<uint16_t>(out.begin() + r.width, out.end()), r.expected);  // every row alike
    close(handle);
    kov_sim_reset();
  }
}

// Rows wider than one block of eight: every column against the plain rule (the product truncated, 0 when
// it is not above 0, at most the depth's largest value), with factors that are 0, negative, NaN, infinite,
// just below and above 1, and pixels up to 65,535.
TEST_F(VqScripted, ColumnBalanceWideRowsFollowThePlainRule) {
  const int width = 37;
  std::vector<float> factors(40);
  const float special[] = {0.0f, -1.0f, NAN, INFINITY, 0.99999994f, 1.0000001f, 2.5f, 0.5f, 1e30f};
  for (size_t i = 0; i < factors.size(); ++i)
    factors[i] = i % 4 == 3 ? special[(i / 4) % 9] : 0.25f + 0.125f * static_cast<float>(i % 11);
  std::vector<uint16_t> in(2 * width);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint16_t>(i * 997 % 5000 + (i == 5 ? 60535 : 0));
  for (int bits : {10, 12}) {
    SCOPED_TRACE(bits);
    Script s;
    s.bits = bits;
    s.table_width = 40;
    s.width = width;
    s.roi = "0 0 36 1";
    s.gain0 = factors;
    s.gain1 = factors;
    start(s, true);
    const std::vector<uint16_t> out = frame(unpacked(in), 12 << 8, in.size());
    const float top = static_cast<float>((1 << bits) - 1);
    for (size_t i = 0; i < in.size(); ++i) {
      const float v = static_cast<float>(in[i]) * factors[i % width];
      const uint16_t expected = !(v > 0.0f) ? 0 : v >= top ? static_cast<uint16_t>(top) : static_cast<uint16_t>(v);
      EXPECT_EQ(out[i], expected) << "pixel " << i;
    }
    close(handle);
    kov_sim_reset();
  }
}

}  // namespace
