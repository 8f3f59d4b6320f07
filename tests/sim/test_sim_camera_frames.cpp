// The cameras' image streams rebuilt by the independent decoders: every packing, the Pelko line pads and
// calibration lines, the packet counts, and the worked byte examples.
#include "camera_fixture.h"
#include "decoders.h"

using namespace simtest;

// Checks the simulated cameras' packets against hand-worked values and against the simulator's own
// pictures. The frame tests plug in a camera, size a decoder to match its settings, send "arm",
// and let read_frames pass packets from the device file to the decoder. Rebuilt frames are then
// compared with the picture for the same frame count, so the settings must stay as they were until
// that comparison is done. The large-frame test uses no decoder and counts packets between two
// headers.
TEST(SimDecoders, WorkedByteExamples) {
  const uint8_t b12[] = {0x21, 0x43, 0x65};
  // Low bits come first: 0x21 takes the low nibble of 0x43 as its top, giving 0x321, and the high
  // nibble 4 sits under 0x65, giving 0x654.
  EXPECT_EQ(unpack12(b12, 2), (std::vector<uint16_t>{0x321, 0x654}));
  const uint8_t b10[] = {0x01, 0x04, 0x10, 0x40, 0x00};
  EXPECT_EQ(unpack10(b10, 4), (std::vector<uint16_t>{1, 1, 1, 1}));
  const uint8_t pelko[] = {0x80, 0x40, 0x20, 0x10, 0xE4};
  // The first four bytes hold the high 8 bits of each pixel and the fifth holds the low 2 bits,
  // first pixel lowest. 0xE4 gives 0, 1, 2, 3, so the second pixel is 0x40 * 4 + 1 = 257.
  EXPECT_EQ(unpack_pelko(pelko, 4), (std::vector<uint16_t>{512, 257, 130, 67}));
  EXPECT_EQ(pelko_pad(1440), 0u);
  EXPECT_EQ(pelko_pad(1444), 1u);
  EXPECT_EQ(pelko_pad(1448), 2u);
}

namespace {

struct Stream {
  std::string options;
  uint32_t frames;
};

// Reads packets until the decoder holds `frames` frames (or a packet does not come).
template <class Decoder>
void read_frames(kp_device_file* f, Decoder& d, size_t frames, size_t limit = 100000) {
  // The limit ends the loop if packets keep coming but never complete a frame.
  for (size_t i = 0; i < limit && d.frames.size() < frames; ++i) {
    std::vector<uint8_t> p = CameraSim::packet(f);
    ASSERT_EQ(p.size(), kPacket) << "packet " << i;
    d.feed(p);
  }
}

uint32_t number(const std::string& text) { return static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 10)); }

}  // namespace

TEST_F(CameraSim, VqFramesRebuildForEveryPacking) {
  const Stream cases[] = {
      {"vq/kind=mono/size=256x64/bits=12/rate=free", 3},
      {"vq/kind=mono/size=256x64/bits=10/rate=free", 2},
      {"vq/kind=bayer/phase=blue/size=320x96/bits=12/packed=1/rate=free", 3},
      {"vq/kind=polar/phase=45/size=256x64/bits=10/packed=1/rate=free", 3},
      {"vq/kind=bayer/phase=green_left_of_red/size=64x32/bits=10/packed=1/rate=free", 3},  // one packet a frame
  };
  int n = 0;
  for (const Stream& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string serial = "VQF" + std::to_string(n++);
    const int id = plug_camera(c.options, serial.c_str());
    kp_device_file* f = open(id);
    const uint32_t w = number(command(f, "image_width")), h = number(command(f, "image_height"));
    VqDecoder d{number(command(f, "pixel_bit_depth")), static_cast<size_t>(w) * h};
    ASSERT_EQ(command(f, "arm"), "ok");
    read_frames(f, d, c.frames);
    // A failed ASSERT inside read_frames returns only from that helper, so the count is checked
    // again before frames are indexed.
    ASSERT_EQ(d.frames.size(), c.frames);
    const bool packed = c.options.find("packed=1") != std::string::npos;
    for (uint32_t k = 0; k < c.frames; ++k) {
      const VqFrame& fr = d.frames[k];
      EXPECT_EQ(fr.frame_count, k);
      EXPECT_EQ(fr.packed, packed);
      // The camera's list: start tag, FCNT, IFMT, IWID, IHEI, IOFF = list length / 8, ENDT.
      ASSERT_EQ(fr.list.size(), 14u);
      EXPECT_EQ(fr.list[0], 0x00564F4Bu);
      EXPECT_EQ(fr.list[10], tag_of("IOFF"));
      // The 14 words are 7 pairs, or 56 bytes, and 56 / 8 = 7.
      EXPECT_EQ(fr.list[11], 7u);
      // Rounds up: 256 x 64 unpacked is 32,768 bytes, plus 56 for the list, which needs 3 packets.
      EXPECT_EQ(fr.packets, (56 + d.pixel_bytes(packed) + 16379) / 16380);
      EXPECT_TRUE(fr.pixels == picture(id, k)) << "frame " << k;
    }
    EXPECT_EQ(command(f, "stop"), "ok");
    close(f);
  }
}

TEST_F(CameraSim, VqBinnedRegionRebuilds) {
  const int id = plug_camera("vq/kind=mono/size=256x64/bits=12/packed=1/rate=free", "VQBIN");
  kp_device_file* f = open(id);
  // Both corners are inclusive: columns 8 to 135 are 128 and rows 2 to 33 are 32.
  EXPECT_EQ(command(f, "roi 8 2 135 33"), "8 2 135 33");
  EXPECT_EQ(command(f, "hbin 2"), "2");
  EXPECT_EQ(command(f, "vbin 2"), "2");
  EXPECT_EQ(command(f, "image_width"), "64");  // the region's 128 columns, binned by 2
  EXPECT_EQ(command(f, "image_height"), "16");
  VqDecoder d{12, 64 * 16};
  ASSERT_EQ(command(f, "arm"), "ok");
  read_frames(f, d, 2);
  ASSERT_EQ(d.frames.size(), 2u);
  // Compare before the binning is reset below, because the picture follows the camera's current
  // settings.
  EXPECT_TRUE(d.frames[1].pixels == picture(id, 1));
  // The binned pixel is the mean of the region's pixels under it.
  kov_sim_camera_set(id, "hbin", "1", nullptr, 0);
  kov_sim_camera_set(id, "vbin", "1", nullptr, 0);
  const std::vector<uint16_t> full = picture(id, 1);
  // Unbinned rows are 128 pixels wide, so index 128 is the pixel directly below index 0.
  const uint32_t sum = full[0] + full[1] + full[128] + full[129];
  EXPECT_EQ(d.frames[1].pixels[0], sum / 4);
}

// A 2,048 x 2,048 unpacked frame with the 56-byte list is 513 packets (8,388,664 bytes / 16,380).
TEST_F(CameraSim, VqPacketCountOfALargeFrame) {
  const int id = plug_camera("vq/kind=mono/size=2048x2048/bits=12/rate=free", "VQBIG");
  kp_device_file* f = open(id);
  ASSERT_EQ(command(f, "arm"), "ok");
  std::vector<uint8_t> p = packet(f);
  ASSERT_EQ(le32(p.data()), 0x00009090u);
  // Starts at 1 for the header packet already read; the next frame's header breaks out before it
  // is counted.
  size_t count = 1;
  for (;; ++count) {
    p = packet(f);
    ASSERT_EQ(p.size(), kPacket);
    if (le32(p.data()) == 0x00009090u) break;
    EXPECT_EQ(le16(p.data()), 0x9090);  // data packets start with the marker, never with the header word
  }
  EXPECT_EQ(count, 513u);
}

TEST_F(CameraSim, PelkoFramesRebuildWithEachPadAndCalibrationLines) {
  const Stream cases[] = {
      {"pelko/kind=mono/size=1440x40/rate=free", 2},                       // no pad
      {"pelko/kind=polar/phase=90/size=1444x40/calib=2/rate=free", 2},     // pad 1
      {"pelko/kind=bayer/phase=red/size=1448x36/calib=3/rate=free", 2},    // pad 2
      {"pelko/kind=mono/size=64x32/calib=1/rate=free", 3},                 // one packet a frame
  };
  int n = 0;
  for (const Stream& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string serial = "PKF" + std::to_string(n++);
    const int id = plug_camera(c.options, serial.c_str());
    kp_device_file* f = open(id, KP_SHARE_READ_WRITE);
    uint32_t roi[4];
    ASSERT_EQ(sscanf(command(f, "roi").c_str(), "%u %u %u %u", &roi[0], &roi[1], &roi[2], &roi[3]), 4);
    // The region's corners are inclusive, hence the + 1 for columns and rows.
    PelkoDecoder d{roi[2] - roi[0] + 1, roi[3] - roi[1] + 1, number(command(f, "num_calibration_lines"))};
    ASSERT_EQ(command(f, "arm"), "ok");
    read_frames(f, d, c.frames);
    ASSERT_EQ(d.frames.size(), c.frames);
    EXPECT_EQ(d.dropped, 0);
    const uint32_t line = d.columns * 10 / 8 + pelko_pad(d.columns);
    for (uint32_t k = 0; k < c.frames; ++k) {
      const PelkoFrame& fr = d.frames[k];
      EXPECT_EQ(fr.frame_count, k);
      // Calibration lines carry the pad too. For 1444 x 40 with 2 of them, 42 * 1806 = 75,852
      // bytes, which rounds up to 5 packets.
      EXPECT_EQ(fr.packets, ((d.calibration_lines + d.rows) * line + 16367) / 16368);
      EXPECT_TRUE(fr.pixels == picture(id, k)) << "frame " << k;
      std::vector<uint16_t> with = picture(id, k, KOV_SIM_PICTURE_CALIBRATION);
      // The calibration lines lead this picture, so cutting it to their size leaves only them.
      with.resize(fr.calibration.size());
      EXPECT_TRUE(fr.calibration == with);
    }
    EXPECT_EQ(command(f, "stop"), "ok");
    close(f);
  }
}
