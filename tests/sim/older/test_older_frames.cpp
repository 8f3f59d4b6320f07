// Frames of the older-camera model rebuilt by decoders of the tests' own (the inverse of each tap readout
// and of the 12-bit packing), bit for bit against the model's source picture, on every transport; the
// vertical window, camera binning and tap gains.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "kov/camera_sim.h"
#include "kov/older_camera_sim.h"
#include "kov/platform_device.h"

namespace {

// Reads frames from simulated cameras, turns them back into raster order and compares them sample
// by sample with the picture the model reports for the same frame number. take hides the
// transport, decode picks the unpacking and the tap order from the frame's own info, and source
// gives the expected samples under the camera's current window and binning. A camera has to be
// plugged and its state set to 2 before take yields a frame, while source also works on one not
// yet started.
enum : int { CAMERA_STATE = 6, V_BIN = 16, V_ROI_ORIGIN = 19, V_ROI_PIXELS = 20, V_RO_LINES = 55 };

using Samples = std::vector<uint16_t>;

// 12-bit unpacking: per three bytes b0 b1 b2 the samples (b0 << 4) | (b1 & 15) and (b2 << 4) | (b1 >> 4).
Samples unpack12(const std::vector<uint8_t>& bytes, size_t n) {
  // Bytes AB 3C 12 (hex) give the samples ABC and 123. With an odd n the last group of three still
  // arrives whole, and its second sample is dropped by the size check.
  Samples out;
  for (size_t i = 0; i + 2 < bytes.size() && out.size() < n; i += 3) {
    out.push_back(static_cast<uint16_t>(bytes[i] << 4 | (bytes[i + 1] & 0x0F)));
    if (out.size() < n) out.push_back(static_cast<uint16_t>(bytes[i + 2] << 4 | bytes[i + 1] >> 4));
  }
  return out;
}

Samples unpack16(const std::vector<uint8_t>& bytes) {
  // Samples are little-endian byte pairs, so bytes 34 12 (hex) give 0x1234.
  Samples out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return out;
}

// Raster order back from the readout: 2 taps read each row from both ends; 4 taps read the four
// quadrants from the corners; the middle column and row of odd sizes follow as the model sends them.
Samples raster(const Samples& in, int w, int h, int taps) {
  // One tap already sends in raster order. Any count other than 1 or 2 takes the four-tap path
  // below, and the input must hold w * h samples because p is compared with its size only at the
  // end.
  if (taps == 1) return in;
  // Every cell starts at 0xFFFF, beyond the 12-bit maximum of 4095, so a cell that no tap fills
  // shows up as a mismatch.
  Samples out(static_cast<size_t>(w) * h, 0xFFFF);
  size_t p = 0;
  auto at = [&](int x, int y) -> uint16_t& { return out[static_cast<size_t>(y) * w + x]; };
  // A row of width 5 arrives as x = 0, 4, 1, 3 and then the middle 2.
  if (taps == 2) {
    for (int y = 0; y < h; ++y) {
      for (int k = 0; k < w / 2; ++k) {
        at(k, y) = in[p++];
        at(w - 1 - k, y) = in[p++];
      }
      if (w & 1) at(w / 2, y) = in[p++];
    }
  } else {
    // For 4 x 4 the first four samples are the corners (0,0), (3,0), (0,3), (3,3); the next four
    // lie one column further in, at (1,0), (2,0), (1,3), (2,3).
    for (int r = 0; r < h / 2; ++r)
      for (int k = 0; k < w / 2; ++k) {
        at(k, r) = in[p++];
        at(w - 1 - k, r) = in[p++];
        at(k, h - 1 - r) = in[p++];
        at(w - 1 - k, h - 1 - r) = in[p++];
      }
    if (h & 1)
      for (int x = 0; x < w; ++x) at(x, h / 2) = in[p++];
    // The middle row has already taken the crossing pixel, so the column skips it. For 9 x 7 that
    // makes 48 quadrant samples, 9 of the row and 6 of the column, 63 in all.
    if (w & 1)
      for (int y = 0; y < h; ++y)
        if (!((h & 1) && y == h / 2)) at(w / 2, y) = in[p++];
  }
  EXPECT_EQ(p, in.size());
  return out;
}

int plug(int transport, const std::string& serial, const std::string& options) {
  kov_older_config c{};
  c.transport = transport;
  c.serial = serial.c_str();
  c.options = options.c_str();
  const int id = kov_older_plug(&c);
  EXPECT_GT(id, 0) << options;
  return id;
}

// One frame as the transport delivers it: in process, or header and data read from endpoint 0x86.
std::vector<uint8_t> take(int cam, kov_older_frame_info* info) {
  std::vector<uint8_t> bytes(1 << 20);
  if (kov_older_transport(cam) != KOV_OLDER_USB) {
    const int32_t n = kov_older_frame_take(cam, bytes.data(), static_cast<uint32_t>(bytes.size()), 1000, info);
    // A negative result is an error code, not a size, and becomes an empty frame.
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
  }
  char path[256];
  kov_sim_device_path(kov_older_usb_device(cam), path, sizeof path);
  kp_device_file* file = nullptr;
  EXPECT_EQ(kp_device_open(path, KP_SHARE_READ_WRITE, &file), KP_ERROR_SUCCESS);
  // One block serves as input and output: the transfer header in front, the data behind it at
  // buffer_offset. The returned count n includes the header, so the payload ends at n.
  auto read = [&](uint32_t length) {
    std::vector<uint8_t> block(USB_TRANSFER_HEADER_SIZE + length);
    UsbTransferHeader h{};
    h.endpoint_address = KOV_OLDER_EP_FRAMES;
    h.buffer_offset = USB_TRANSFER_HEADER_SIZE;
    h.buffer_length = length;
    memcpy(block.data(), &h, sizeof h);
    uint32_t n = 0;
    EXPECT_EQ(kp_device_ioctl(file, USB_IOCTL_DATA_TRANSFER, block.data(), static_cast<uint32_t>(block.size()),
                              block.data(), static_cast<uint32_t>(block.size()), &n, nullptr),
              KP_ERROR_SUCCESS);
    return std::vector<uint8_t>(block.begin() + USB_TRANSFER_HEADER_SIZE, block.begin() + n);
  };
  const std::vector<uint8_t> head = read(64);  // the header comes alone
  EXPECT_EQ(head.size(), 32u);
  uint32_t words[8] = {};
  // The copy is bounded by what arrived, so a short header leaves the remaining words zero.
  memcpy(words, head.data(), std::min<size_t>(head.size(), 32));
  EXPECT_EQ(words[0], 0x46564F4Bu);
  info->frame_number = words[1];
  info->bytes = words[2];
  info->width = static_cast<int32_t>(words[3]);
  info->height = static_cast<int32_t>(words[4]);
  info->taps = static_cast<int32_t>(words[5]);
  info->packed = static_cast<int32_t>(words[7]);
  std::vector<uint8_t> data;
  // Reads ask for at most 1000 bytes, and for no more than the frame still owes, so they stop at
  // its end. An empty part ends the loop, which would otherwise never finish.
  while (data.size() < info->bytes) {
    const std::vector<uint8_t> part = read(std::min<uint32_t>(1000, info->bytes - static_cast<uint32_t>(data.size())));
    EXPECT_FALSE(part.empty());
    if (part.empty()) break;
    data.insert(data.end(), part.begin(), part.end());
  }
  kp_device_close(file);
  return data;
}

Samples decode(const std::vector<uint8_t>& bytes, const kov_older_frame_info& info) {
  // The sample count matters for packed frames of odd size: 63 samples travel as 32 groups holding
  // 64, and the filler must go before raster checks that it used everything.
  const size_t n = static_cast<size_t>(info.width) * info.height;
  return raster(info.packed ? unpack12(bytes, n) : unpack16(bytes), info.width, info.height, info.taps);
}

Samples source(int cam, uint32_t frame) {
  kov_older_frame_info info{};
  Samples s(1 << 20);
  const int n = kov_older_source_frame(cam, frame, s.data(), s.size(), &info);
  s.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return s;
}

class OlderFrames : public ::testing::Test {
 protected:
  void TearDown() override {
    kov_older_reset();
    kov_sim_reset();
  }
};

TEST_F(OlderFrames, DecodersRebuildTheSourceOnEveryTransport) {
  int serial = 0;
  // The sizes cover both sides even, both odd, only the height odd and only the width odd, so each
  // middle-row and middle-column branch of raster runs.
  for (int transport : {KOV_OLDER_GRABWELL, KOV_OLDER_NETWELL, KOV_OLDER_USB})
    for (int taps : {1, 2, 4})
      for (const char* size : {"8x6", "9x7", "10x5", "7x8"})
        for (const char* kind : {"mono", "bayer"}) {
          SCOPED_TRACE(std::to_string(transport) + " taps " + std::to_string(taps) + " " + size + " " + kind);
          // Gains of 1 leave the samples unscaled, so the decoded frame can equal the source
          // exactly.
          const std::string options = std::string("size=") + size + "/taps=" + std::to_string(taps) +
                                      "/tapgain=1+1+1+1/fps=0/kind=" + kind;
          const int cam = plug(transport, "FR" + std::to_string(++serial), options);
          kov_older_set_value(cam, CAMERA_STATE, 2);
          for (uint32_t f = 0; f < 2; ++f) {
            kov_older_frame_info info{};
            const std::vector<uint8_t> bytes = take(cam, &info);
            ASSERT_EQ(bytes.size(), info.bytes);
            EXPECT_EQ(info.frame_number, f);
            EXPECT_EQ(info.taps, taps);
            EXPECT_EQ(info.packed, transport == KOV_OLDER_NETWELL && taps > 1 ? 1 : 0);
            const size_t n = static_cast<size_t>(info.width) * info.height;
            // Packing rounds up to whole pairs: 63 samples take 96 bytes packed and 126 unpacked.
            EXPECT_EQ(info.bytes, info.packed ? (n + 1) / 2 * 3 : 2 * n);
            EXPECT_EQ(decode(bytes, info), source(cam, f));
          }
          kov_older_unplug(cam);
        }
}

TEST_F(OlderFrames, WindowBinningAndTheMirroredFourTapWindow) {
  // 16 x 12 sensor. One tap: rows 3 .. 8 binned by 2 give 3 rows, each the sum of two sensor rows.
  const int one = plug(KOV_OLDER_GRABWELL, "WIN1", "size=16x12/fps=0");
  // Taken before the window and binning are set, so it holds the whole sensor for the sums below.
  const Samples full = source(one, 0);
  kov_older_set_value(one, V_ROI_ORIGIN, 3);
  kov_older_set_value(one, V_ROI_PIXELS, 6);
  kov_older_set_value(one, V_BIN, 2);
  const Samples binned = source(one, 0);
  ASSERT_EQ(binned.size(), 16u * 3);
  for (int r = 0; r < 3; ++r)
    for (int x = 0; x < 16; ++x)
      EXPECT_EQ(binned[r * 16 + x], std::min(full[(3 + 2 * r) * 16 + x] + full[(4 + 2 * r) * 16 + x], 4095));  // held at 2^12 - 1
  // Four taps read from the middle outward: rows 2 .. 4 need the window 2 .. 9 (8 lines).
  const int four = plug(KOV_OLDER_GRABWELL, "WIN4", "size=16x12/taps=4/tapgain=1+1+1+1/fps=0");
  const Samples sensor = source(four, 0);
  // The window grows to be symmetric about the middle of the 12 rows: first = min(origin, 12 -
  // origin - pixels) and lines = 12 - 2 * first. For {7, 3} that is min(7, 2) = 2 and 8 lines.
  struct Case {
    int origin, pixels, first, lines;
  } cases[] = {{0, 12, 0, 12}, {2, 3, 2, 8}, {7, 3, 2, 8}, {4, 6, 2, 8}, {1, 9, 1, 10}, {0, 4, 0, 12}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.origin) + "+" + std::to_string(k.pixels));
    kov_older_set_value(four, V_ROI_ORIGIN, k.origin);
    kov_older_set_value(four, V_ROI_PIXELS, k.pixels);
    kov_older_frame_info g{};
    kov_older_frame_geometry(four, &g);
    EXPECT_EQ(g.height, k.lines);
    const Samples s = source(four, 0);
    ASSERT_EQ(s.size(), 16u * k.lines);
    EXPECT_EQ(Samples(s.begin(), s.begin() + 16), Samples(sensor.begin() + 16 * k.first, sensor.begin() + 16 * (k.first + 1)));
    kov_older_set_value(four, CAMERA_STATE, 2);
    kov_older_frame_info info{};
    const std::vector<uint8_t> bytes = take(four, &info);
    EXPECT_EQ(info.height, k.lines);
    // The same camera is started again for each case, so the source is looked up by the number the
    // frame carries.
    EXPECT_EQ(decode(bytes, info), source(four, info.frame_number));
    kov_older_set_value(four, CAMERA_STATE, 0);
  }
}

TEST_F(OlderFrames, TapGainsScaleEachRegionSoThatTheirInverseFlattensIt) {
  // Taps 1 to 4 clockwise from the top left; a correction of raw / gain (rounded) gives the source back.
  const float gains[4] = {1.0f, 1.0625f, 1.125f, 1.03125f};
  const int cam = plug(KOV_OLDER_GRABWELL, "GAIN4", "size=12x8/taps=4/tapgain=1+1.0625+1.125+1.03125/fps=0/bits=12");
  kov_older_set_value(cam, CAMERA_STATE, 2);
  kov_older_frame_info info{};
  const Samples raw = decode(take(cam, &info), info);
  const Samples src = source(cam, info.frame_number);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 12; ++x) {
      // Clockwise order puts index 2 at the bottom right and index 3 at the bottom left.
      const int tap = y < 4 ? (x < 6 ? 0 : 1) : (x < 6 ? 3 : 2);
      const double g = gains[tap];
      const uint16_t s = src[y * 12 + x], r = raw[y * 12 + x];
      EXPECT_EQ(r, static_cast<uint16_t>(std::min(floor(s * g + 0.5), 4095.0))) << x << "," << y;
      // A source of 1000 at gain 1.0625 is sent as 1063, and 1063 / 1.0625 = 1000.47 rounds back
      // to 1000. This works because gains of at least 1 do not enlarge the rounding error; a
      // sample clipped at 4095 could not be recovered, so at gain 1.125 the source must not exceed
      // 3640.
      EXPECT_EQ(static_cast<uint16_t>(floor(r / g + 0.5)), s) << x << "," << y;
    }
}

TEST_F(OlderFrames, FramesFollowThePaceAndStopWithTheCamera) {
  kp_test_clock_enable(1);
  const int cam = plug(KOV_OLDER_NETWELL, "PACE", "size=8x4/fps=50");
  // Exactly one frame: 8 x 4 samples of two bytes, since a single tap is sent unpacked.
  std::vector<uint8_t> buf(64);
  EXPECT_EQ(kov_older_frame_take(cam, buf.data(), 64, 100, nullptr), 0);  // not running
  kov_older_set_value(cam, CAMERA_STATE, 2);
  const uint64_t t0 = kp_steady_ms();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(kov_older_frame_take(cam, buf.data(), 64, 1000, nullptr), 64);
  EXPECT_GE(kp_steady_ms() - t0, 80u);  // 20 ms apart after the first, on the test clock
  // Too small a buffer: the frame is refused and logged; a null buffer drops it quietly.
  EXPECT_EQ(kov_older_frame_take(cam, buf.data(), 63, 1000, nullptr), KOV_OLDER_E_TOO_LARGE);
  EXPECT_EQ(kov_older_frames_refused(cam), 1);
  EXPECT_EQ(kov_older_frame_take(cam, nullptr, 0, 1000, nullptr), 64);
  kov_older_log_entry e{};
  // The refusal is expected as the newest entry even though another frame was dropped since, which
  // shows that the drop logged nothing.
  ASSERT_EQ(kov_older_log_get(cam, kov_older_log_count(cam) - 1, &e), 0);
  EXPECT_EQ(e.kind, KOV_OLDER_LOG_NOTE);
  EXPECT_NE(strstr(e.text, "refused"), nullptr);
  kov_older_frame_cancel(cam);
  // With the longest possible wait, the cancel has to end the call; unplugging then takes
  // precedence over it in the next one.
  EXPECT_EQ(kov_older_frame_take(cam, buf.data(), 64, 0xFFFFFFFFu, nullptr), KOV_OLDER_E_CANCELLED);
  kov_older_unplug(cam);
  EXPECT_EQ(kov_older_frame_take(cam, buf.data(), 64, 1000, nullptr), KOV_OLDER_E_GONE);
  // TearDown does not touch the clock, so the test switches it back itself.
  kp_test_clock_enable(0);
}

}  // namespace
