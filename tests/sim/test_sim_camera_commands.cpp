// The cameras' command channel: every command the camera modules and the camera interface library send,
// with the reply form its reader parses; column-balance downloads; the Pelko parameter store; the
// command log and the direct parameter access.
#include <math.h>

#include <functional>
#include <regex>

#include "camera_fixture.h"
#include "decoders.h"

using namespace simtest;

namespace {

// The reply transfer of one command, as bytes.
std::vector<uint8_t> exchange(kp_device_file* f, const std::string& text) {
  // The command goes out as a full 1024-byte transfer on endpoint 0x02. The zero fill terminates
  // the text, so the text must stay shorter than the buffer. The reply is read from 0x82 straight
  // away, which leaves no earlier reply queued when the next command is sent.
  std::vector<uint8_t> out(1024, 0);
  memcpy(out.data(), text.data(), text.size());
  EXPECT_EQ(CameraSim::transfer(f, 0x02, &out, 1024), 1024);
  std::vector<uint8_t> in;
  EXPECT_EQ(CameraSim::transfer(f, 0x82, &in, 1024), 1024) << text;
  return in;
}

// Bits are combined into Row::cameras, and bit number c stands for cams[c] in the table test. kVq
// is the two vq bits together, 1 + 2 = 3, and kAll adds the Pelko bit, 3 + 4 = 7.
enum : int { kVqMono = 1, kVqBayer = 2, kPelko = 4, kAll = 7, kVq = 3 };

// One command with the cameras that receive it. A row may rely on state left by the rows above it,
// so a row's place in the table is part of its meaning.
struct Row {
  int cameras;
  const char* command;
  const char* form;  // a regular expression the whole reply matches
};

// These patterns are used with regex_match, which must consume the whole reply, so they carry no
// anchors and an alternation such as "on|off" needs no parentheses.
const char* const kInt = "-?[0-9]+";
const char* const kOnOff = "on|off";
// Eight numbers each followed by a space, then a ninth without one, so a trailing space or a
// missing matrix element fails the match.
const char* const kFloats9 = "(-?[0-9.]+ ){8}-?[0-9.]+";
const char* const kInts4 = "[0-9]+ [0-9]+ [0-9]+ [0-9]+";
const char* const kText = "[^,.:]+";  // ids and serials hold no ',', '.' or ':'
const char* const kAny = ".+";

// The rows run from top to bottom on cameras that keep their state. "vstor 5" answers "hbin 3"
// only after the row that stores it, and "hwtrig none" answers "none lo" because "lo" was set just
// before. With the region 0 0 63 31 and hbin 2, image_width is 64 / 2 = 32, and both bins go back
// to 1 before the later region checks. Region corners are inclusive: "roi 0 0 65 31" is 66 columns
// wide, which is not a multiple of 4. Insert new rows where they do not disturb such chains.
const Row kTable[] = {
    // The modules' own commands (discovery, open, column balance, arm).
    {kAll, "id", kText},
    {kAll, "sernum", kText},
    {kAll, "roi", kInts4},
    {kAll, "gain", kInt},
    {kAll, "hbin", kInt},
    {kAll, "image_width", kInt},
    {kAll, "image_height", kInt},
    {kAll, "pixel_bit_depth", "10|12"},
    {kAll, "image_width.max", kInt},
    {kAll, "gain.max", kInt},
    {kVq, "prnu crc 0", "[0-9]+"},
    {kVq, "prnu r 0 0 100", "[0-9A-F]{512}"},
    {kVq, "prnu r 4 40 90", "[0-9A-F]{288}"},
    {kPelko, "num_calibration_lines", kInt},
    {kAll, "discover", "[A-Za-z_]+( [A-Za-z_]+)*"},
    {kPelko, "vstor 5", "[A-Za-z_][A-Za-z0-9_]* -?[0-9]+"},
    {kPelko, "vstor 5 hbin 3", "hbin 3"},
    {kPelko, "vstor 5", "hbin 3"},
    // The camera interface library: texts, numbers and their ranges.
    {kAll, "model", kAny},
    {kAll, "name", kAny},
    {kAll, "ver", kAny},
    {kAll, "model.min", kInt},
    {kAll, "model.max", kInt},
    {kAll, "name.min", kInt},
    {kAll, "name.max", kInt},
    {kAll, "sernum.min", kInt},
    {kAll, "sernum.max", kInt},
    {kAll, "exp", kInt},
    {kAll, "exp.min", kInt},
    {kAll, "exp.max", kInt},
    {kAll, "frametime", kInt},
    {kAll, "nframes", kInt},
    {kAll, "nframes.min", kInt},
    {kAll, "nframes.max", kInt},
    {kAll, "gain.min", kInt},
    {kAll, "gain.disc", ".*table.*"},
    {kVq, "gain.table", "0( [0-9]+)+"},
    {kPelko, "gain.table", "not applicable"},
    {kAll, "blklvl", kInt},
    {kAll, "blklvl.min", kInt},
    {kAll, "blklvl.max", kInt},
    {kAll, "roi.min", "0 0 31 31"},
    {kAll, "roi.max", "0 0 [0-9]+ [0-9]+"},
    {kAll, "hbin.min", kInt},
    {kAll, "hbin.max", kInt},
    {kAll, "vbin", kInt},
    {kAll, "vbin.min", kInt},
    {kAll, "vbin.max", kInt},
    {kAll, "image_width.min", kInt},
    {kAll, "image_height.min", kInt},
    {kAll, "image_height.max", kInt},
    {kAll, "pixel_size", kInt},
    {kAll, "pixel_width_nm", "[0-9.]+"},
    {kAll, "pixel_height_nm", "[0-9.]+"},
    {kAll, "sensor_readout_time", kInt},
    {kAll, "pixel_clock_count_base", kInt},
    {kAll, "hwtrig", "(none|std|bulb) (hi|lo)"},
    {kAll, "iosetup", "ts|!t!s"},
    {kAll, "fps", kInt},
    {kAll, "readout_frequency", "0|1"},
    {kAll, "statusled", kOnOff},
    {kAll, "eep", "off|on active|on inactive|on bulb"},
    {kAll, "hot_pixel_correction", kOnOff},
    {kAll, "hot_pixel_correction threshold", kInt},
    {kAll, "hot_pixel_correction.min", kInt},
    {kAll, "hot_pixel_correction.max", kInt},
    {kAll, "taps", "0|1|2"},
    {kAll, "tap_balance_enable", kOnOff},
    {kAll, "NIR_boost", kInt},
    {kAll, "NIR_boost.max", kInt},
    {kAll, "cooling_mode", kInt},
    {kAll, "cooling_mode.max", kInt},
    {kAll, "sfr", "(on|off) [0-9]+"},
    {kAll, "sfr.min", kInt},
    {kAll, "sfr.max", kInt},
    {kVqMono, "color", "mono"},
    {kVqBayer, "color", "bayer"},
    {kPelko, "color", "none polar"},
    {kVqBayer, "color_filter_phase", "green_left_of_blue"},
    {kPelko, "polar_phase", "135"},
    {kAll, "default_white_balance_matrix", kFloats9},
    {kAll, "color_correction_matrix", kFloats9},
    {kAll, "output_color_space", kAny},
    // Sets answer the value now in force.
    {kAll, "exp 20000", "20000"},
    {kAll, "frametime 40000", "40000"},  // the frame time in force: the period, here the setting
    {kAll, "nframes 5", "5"},
    {kVq, "gain 3", "3"},
    {kPelko, "gain 120", "120"},
    {kAll, "blklvl 100", "100"},
    {kVqMono, "roi 0 0 63 31", "0 0 63 31"},
    {kVqMono, "hbin 2", "2"},
    {kVqMono, "image_width", "32"},
    {kVqMono, "vbin 2", "2"},
    {kVqMono, "hbin 1", "1"},
    {kVqMono, "vbin 1", "1"},
    {kVq, "pixel_bit_depth 10", "10"},
    {kAll, "hwtrig std lo", "std lo"},
    {kAll, "hwtrig none", "none lo"},
    {kAll, "hwtrig none hi", "none hi"},
    {kAll, "statusled off", "off"},
    {kAll, "eep on", "on inactive"},
    {kAll, "eep off", "off"},
    {kAll, "hot_pixel_correction on", "on"},
    {kAll, "hot_pixel_correction threshold 50", "50"},
    {kAll, "taps 2", "2"},
    {kAll, "tap_balance_enable on", "on"},
    {kVqMono, "NIR_boost 1", "1"},
    {kAll, "NIR_boost 0", "0"},
    {kAll, "cooling_mode 1", "1"},
    {kAll, "readout_frequency 1", "1"},
    {kAll, "fps 50", "50"},
    {kAll, "sfr on", "on 30000"},
    {kAll, "sfr 29999", "on 29999"},
    {kAll, "sfr off", "off 29999"},
    {kAll, "unlock dl", "ok"},
    {kAll, "name Lab camera 2", "Lab camera 2"},
    {kAll, "name", "Lab camera 2"},
    {kAll, "start", "ok"},
    {kAll, "stop", "ok"},
    // Refusals carry a firmware phrase.
    {kAll, "name Other", "error: Command locked"},  // each name needs its "unlock dl"
    {kAll, "exp 5", "error: Parameter out of range"},
    {kAll, "gain 99999", "error: Parameter out of range"},
    {kAll, "exp 1 2", "error: Too many arguments"},
    {kAll, "exp fast", "error: Invalid command"},
    {kAll, "roi 0 0", "error: Not enough arguments"},
    {kAll, "roi 1 0 64 31", "error: Width must start even, end odd and be multiple of 4"},
    {kAll, "roi 0 0 65 31", "error: Width must start even, end odd and be multiple of 4"},
    {kAll, "roi 0 0 99999 31", "error: Height and/or width out of range"},
    {kAll, "roi 0 0 7 7", "error: Height and/or width out of range"},
    {kVqMono, "hbin 3", "error: Roi and bin combination invalid"},
    {kVqBayer | kPelko, "hbin 2", "error: Parameter out of range"},
    {kAll, "pixel_bit_depth 11", "error: Parameter out of range"},
    {kPelko, "pixel_bit_depth 12", "error: Parameter out of range"},
    {kAll, "image_width 100", "error: Command option not supported"},
    {kAll, "hwtrig sometimes", "error: Command option not supported"},
    {kAll, "exp.sometimes", "error: Command option not supported"},
    {kPelko, "prnu crc 0", "error: Command not found"},
    {kVq, "vstor 0", "error: Command not found"},
    {kPelko, "vstor 16", "error: Parameter out of range"},
    {kVq, "prnu r 5 0 4", "error: Parameter out of range"},
    {kVq, "prnu r 0 0 104", "error: Parameter out of range"},  // more than 64 columns
    {kAll, "usb_speed", "error: Command not found"},           // answered by the modules themselves
    {kAll, "bogus", "error: Command not found"},
    {kAll, "", "error: Command not found"},
    // While streaming the region, binning and trigger mode stay.
    {kAll, "arm", "ok"},
    {kAll, "roi 0 0 63 31", "error: Camera Running"},
    {kAll, "hwtrig std", "error: Camera Running"},
    {kAll, "eep on", "on active"},
    {kAll, "exp 30000", "30000"},
    {kAll, "stop", "ok"},
};

}  // namespace

// Sends the whole table to three cameras side by side and checks both the framing of each reply
// and its text. A failed expectation on the text lets the remaining rows run, while a framing
// failure ends the test.
TEST_F(CameraSim, EveryCommandGetsOneReplyOfItsReadersForm) {
  // The order here must follow the mask bits: index 0 is kVqMono, index 1 is kVqBayer and index 2
  // is kPelko. The bayer phase and the polar phase are the values that the color_filter_phase and
  // polar_phase rows expect.
  const int cams[3] = {plug_camera("vq/kind=mono/size=128x64/rate=free", "CMD-VQM"),
                       plug_camera("vq/kind=bayer/phase=green_left_of_blue/size=128x64/rate=free", "CMD-VQB"),
                       plug_camera("pelko/kind=polar/phase=135/size=128x64/rate=free", "CMD-PK")};
  kp_device_file* files[3] = {open(cams[0]), open(cams[1]), open(cams[2], KP_SHARE_READ_WRITE)};
  for (const Row& row : kTable) {
    for (int c = 0; c < 3; ++c) {
      // For a kVq row the mask is 3, so cameras 0 and 1 pass (3 & 1, 3 & 2) and camera 2 is
      // skipped (3 & 4 is 0).
      if (!(row.cameras & (1 << c))) continue;
      SCOPED_TRACE(std::string("camera ") + std::to_string(c) + ": \"" + row.command + "\"");
      const std::vector<uint8_t> in = exchange(files[c], row.command);
      ASSERT_EQ(in.size(), 1024u);
      // strnlen returns in.size() when there is no zero byte, so the next assertion catches an
      // unterminated reply without reading past the buffer.
      const size_t end = strnlen(reinterpret_cast<const char*>(in.data()), in.size());
      ASSERT_LT(end, in.size());  // zero-terminated within the transfer, the rest zero
      for (size_t i = end; i < in.size(); ++i) ASSERT_EQ(in[i], 0) << i;
      const std::string reply(reinterpret_cast<const char*>(in.data()), end);
      // The expression is compiled from the row's text here, and the trace set above names the
      // camera and command if it does not match.
      EXPECT_TRUE(std::regex_match(reply, std::regex(row.form))) << "reply \"" << reply << "\"";
    }
  }
  // A Pelko id never begins with "id"; the log holds each command and reply in order.
  EXPECT_NE(get(cams[2], "id").compare(0, 2, "id"), 0);
  // The expected count is the number of rows carrying the mono bit. Refused commands and the empty
  // command are among them, so they must be logged like the others.
  EXPECT_EQ(kov_sim_camera_log_count(cams[0]), static_cast<int>(std::count_if(std::begin(kTable), std::end(kTable), [](const Row& r) {
              return (r.cameras & kVqMono) != 0;
            })));
}

// Shows that replies belong to the camera and not to the open file that sent the command, then
// checks cut reads, unsupported endpoints and what the log keeps.
TEST_F(CameraSim, CommandTextEndsAtItsZeroByteAndRepliesKeepArrivalOrder) {
  const int id = plug_camera("pelko/size=64x32", "ORDER");
  // Two open files on one Pelko camera: commands from both, replies read afterwards in arrival order.
  kp_device_file* a = open(id, KP_SHARE_READ_WRITE);
  // Both files need KP_SHARE_READ_WRITE, since they are open on the same camera at the same time.
  kp_device_file* b = open(id, KP_SHARE_READ_WRITE);
  // Filling with 'Z' instead of zeros means that only the zero byte inside the copied text can end
  // the command.
  std::vector<uint8_t> out(1024, 'Z');  // after the zero byte the transfer is ignored
  // The 17 bytes are "exp 1234" (8), the zero byte (1), "garbage" (7) and the literal's own
  // terminator (1).
  memcpy(out.data(), "exp 1234\0garbage", 17);
  ASSERT_EQ(transfer(a, 0x02, &out, 1024), 1024);
  out.assign(1024, 0);
  // Six bytes copy the text without its terminator; the zero fill on the line before supplies it.
  memcpy(out.data(), "gain 7", 6);
  ASSERT_EQ(transfer(b, 0x02, &out, 1024), 1024);
  std::vector<uint8_t> in;
  // File b sent "gain 7" but reads first, so it receives the answer to a's "exp 1234". File a then
  // gets "7".
  ASSERT_EQ(transfer(b, 0x82, &in, 1024), 1024);
  EXPECT_STREQ(reinterpret_cast<const char*>(in.data()), "1234");
  ASSERT_EQ(transfer(a, 0x82, &in, 1024), 1024);
  EXPECT_STREQ(reinterpret_cast<const char*>(in.data()), "7");
  // A read shorter than the reply gets it cut and terminated; other endpoints stall.
  out.assign(16, 0);
  // Commands need not fill 1024 bytes: "discover" takes 8 of these 16, and the rest is the zero
  // fill that ends it.
  memcpy(out.data(), "discover", 8);
  ASSERT_EQ(transfer(a, 0x02, &out, 16), 16);
  // An 8-byte read holds 7 characters of the reply plus the terminator, which is why 7 characters
  // are compared and in[7] must be 0.
  ASSERT_EQ(transfer(a, 0x82, &in, 8), 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.data()), 7), get(id, "discover").substr(0, 7));
  EXPECT_EQ(in[7], 0);
  uint32_t status = 0;
  // 0x81 is an IN endpoint and 0x04 an OUT endpoint, so a stall is checked in both directions. The
  // helper returns -1 and passes the error code out through status.
  EXPECT_EQ(transfer(a, 0x81, &in, 64, 1000, &status), -1);
  EXPECT_EQ(status, KP_ERROR_GEN_FAILURE);
  out.assign(4, 0);
  EXPECT_EQ(transfer(a, 0x04, &out, 4, 1000, &status), -1);
  EXPECT_EQ(status, KP_ERROR_GEN_FAILURE);
  using Log = std::vector<std::pair<std::string, std::string>>;
  // The log holds the full "discover" reply although the reader received only 7 characters of it.
  // The two stalled transfers add no entry, and the garbage after the zero byte is not recorded.
  EXPECT_EQ(kov_test::sim_camera_log(id), (Log{{"exp 1234", "1234"}, {"gain 7", "7"}, {"discover", get(id, "discover")}}));
  char cmd[64], reply[64];
  // Entries are counted from 0, so with three in the log index 3 is the first one out of range.
  EXPECT_EQ(kov_sim_camera_log_get(id, 3, cmd, sizeof cmd, reply, sizeof reply), KOV_SIM_E_ARGUMENT);
  EXPECT_EQ(kov_sim_camera_log_clear(id), KOV_SIM_OK);
  EXPECT_EQ(kov_sim_camera_log_count(id), 0);
}

// "prnu r G C N" in pieces of at most 64 columns gives back the camera's factors in the transfer form:
// eight hexadecimal digits spelling the float's bytes least significant first (0000803F is 1.0).
TEST_F(CameraSim, ColumnBalanceDownloadGivesBackTheCamerasFactors) {
  // A width of 100 is not a multiple of 64, so each gain needs one full piece and one shorter
  // piece.
  const int id = plug_camera("vq/kind=mono/size=100x32", "PRNU");
  kp_device_file* f = open(id);
  // This command and the two below become log entries 0, 1 and 2. The check at the end of the test
  // relies on the first "prnu r" being entry 3, so a command added here would shift it.
  EXPECT_GT(strtoul(command(f, "prnu crc 0").c_str(), nullptr, 10), 0u);
  const int width = atoi(command(f, "image_width.max").c_str());
  const int gains = atoi(command(f, "gain.max").c_str());
  ASSERT_EQ(width, 100);
  // Gains run from 0 to gain.max inclusive, so at most five sets of factors are downloaded.
  ASSERT_LE(gains, 4);
  // Reverses the four byte pairs before parsing. "0000803F" becomes "3F800000", whose bits are the
  // float 1.0.
  auto word = [](const std::string& hex) {  // c6 c7 c4 c5 c2 c3 c0 c1 read as an ordinary hexadecimal word
    const std::string ordered = hex.substr(6, 2) + hex.substr(4, 2) + hex.substr(2, 2) + hex.substr(0, 2);
    const uint32_t bits = static_cast<uint32_t>(strtoul(ordered.c_str(), nullptr, 16));
    float f;
    // Copying the bits keeps the exact pattern; a numeric conversion from uint32_t would change
    // the value.
    memcpy(&f, &bits, 4);
    return f;
  };
  EXPECT_EQ(word("0000803F"), 1.0f);
  for (int g = 0; g <= gains; ++g) {
    SCOPED_TRACE(g);
    std::string text;
    for (int c = 0; c < width; c += 64) {
      // For width 100 the passes are c = 0 with k = 64 and c = 64 with k = 36.
      const int k = std::min(64, width - c);
      char cmd[64];
      // All three arguments are hexadecimal and the last is a length in bytes, four per column.
      // The first pass asks for 64 x 4 = 0x100 bytes at column 0, the second for 36 x 4 = 0x90
      // bytes at column 0x40.
      snprintf(cmd, sizeof cmd, "prnu r %x %x %x", g, c, k * 4);
      const std::string piece = command(f, cmd);
      // Each column comes back as 8 digits, so the pieces are 512 and 288 characters long. The
      // assertion stops a short piece from shifting the columns appended after it.
      ASSERT_EQ(piece.size(), static_cast<size_t>(k) * 8) << cmd;
      text += piece;
    }
    std::vector<float> factors(static_cast<size_t>(width));
    // Fetches the same factors as floats without the text form, giving an independent reference.
    // The return value is the number of columns.
    ASSERT_EQ(kov_sim_camera_column_balance(id, g, factors.data(), static_cast<uint32_t>(width)), width);
    int ones = 0;
    for (int c = 0; c < width; ++c) {
      // Exact float equality is right here because the text carries the raw bytes and no decimal
      // rounding takes place.
      EXPECT_EQ(word(text.substr(static_cast<size_t>(c) * 8, 8)), factors[static_cast<size_t>(c)]) << c;
      // The comparison adds 1 for a factor of exactly 1.0. At least one such column must exist for
      // each gain, while the others may differ from 1.0 by up to 0.05.
      ones += factors[static_cast<size_t>(c)] == 1.0f;
      EXPECT_NEAR(factors[static_cast<size_t>(c)], 1.0, 0.05);
    }
    EXPECT_GT(ones, 0);
  }
  // The download as the module asks it: per gain, first column 0 and 0x100 bytes, then 0x40 and 0x90.
  char cmd[64], reply[1024];
  // More than four entries are needed before entries 3 and 4 can be read: the three queries come
  // first, then the two pieces for gain 0.
  int n = kov_sim_camera_log_count(id);
  ASSERT_GT(n, 4);
  kov_sim_camera_log_get(id, 3, cmd, sizeof cmd, reply, sizeof reply);
  EXPECT_STREQ(cmd, "prnu r 0 0 100");
  kov_sim_camera_log_get(id, 4, cmd, sizeof cmd, reply, sizeof reply);
  EXPECT_STREQ(cmd, "prnu r 0 40 90");
}

// The store follows the serial number: it survives a replug under the same serial and starts blank
// under a new one.
TEST_F(CameraSim, PelkoStoreKeepsItsSlotsAcrossReplugOfTheSameSerial) {
  const int id = plug_camera("pelko/size=64x32", "STORE-1");
  kp_device_file* f = open(id, KP_SHARE_READ_WRITE);
  // A slot that has not been written answers "none 0", which makes the later "vbin 4" proof that
  // the value was kept.
  EXPECT_EQ(command(f, "vstor 0"), "none 0");
  EXPECT_EQ(command(f, "vstor 0 vbin 4"), "vbin 4");
  close(f);
  // A null serial keeps the current one. The call returns a device id for the camera, and later
  // calls must use that id.
  const int again = kov_sim_camera_replug(id, nullptr);
  ASSERT_GT(again, 0);
  EXPECT_EQ(path(again), path(id));  // the same serial: the same path
  f = open(again, KP_SHARE_READ_WRITE);
  EXPECT_EQ(command(f, "vstor 0"), "vbin 4");
  close(f);
  // Another serial has a store of its own, and a new path.
  const int other = kov_sim_camera_replug(again, "STORE-2");
  ASSERT_GT(other, 0);
  EXPECT_NE(path(other), path(id));
  EXPECT_EQ(get(other, "sernum"), "STORE-2");
  // No id was configured, so it is built from the serial, and it changes together with it.
  EXPECT_EQ(get(other, "id"), "PK-STORE-2");
  EXPECT_EQ(get(other, "vstor 0"), "none 0");
}

// kov_sim_camera_set and kov_sim_camera_get reach the parameters without an open file or a USB
// transfer. A refusal returns KOV_SIM_E_REFUSED and leaves the firmware's phrase in the reply
// buffer.
TEST_F(CameraSim, DirectParameterAccess) {
  const int id = plug_camera("vq/kind=mono/size=128x64", "DIRECT");
  char reply[256];
  // Bounds and read-only values are settable past the checks; the region is still checked.
  EXPECT_EQ(kov_sim_camera_set(id, "gain.max", "6", reply, sizeof reply), KOV_SIM_OK);
  EXPECT_EQ(get(id, "gain.max"), "6");
  EXPECT_EQ(kov_sim_camera_set(id, "gain", "6", reply, sizeof reply), KOV_SIM_OK);
  EXPECT_EQ(kov_sim_camera_set(id, "pixel_size", "4", reply, sizeof reply), KOV_SIM_OK);
  EXPECT_EQ(get(id, "pixel_size"), "4");
  EXPECT_EQ(kov_sim_camera_set(id, "id", "Other-id", reply, sizeof reply), KOV_SIM_OK);
  EXPECT_EQ(get(id, "id"), "Other-id");
  EXPECT_EQ(kov_sim_camera_set(id, "discover", "gain color", reply, sizeof reply), KOV_SIM_OK);
  EXPECT_EQ(get(id, "discover"), "gain color");
  // Columns 1 to 64 are 64 wide, which is a multiple of 4, so it is the odd start and the even end
  // that get this region refused.
  EXPECT_EQ(kov_sim_camera_set(id, "roi", "1 0 64 31", reply, sizeof reply), KOV_SIM_E_REFUSED);
  EXPECT_STREQ(reply, "error: Width must start even, end odd and be multiple of 4");
  EXPECT_EQ(kov_sim_camera_get(id, "arm", reply, sizeof reply), KOV_SIM_E_REFUSED);  // no actions here
  EXPECT_EQ(kov_sim_camera_get(id, "bogus", reply, sizeof reply), KOV_SIM_E_REFUSED);
  EXPECT_STREQ(reply, "error: Command not found");
  EXPECT_EQ(kov_sim_camera_log_count(id), 0);  // nothing of this went through the channel
  // An unknown device id gives a result of its own, distinct from a parameter the camera refuses.
  EXPECT_EQ(kov_sim_camera_get(9999, "exp", reply, sizeof reply), KOV_SIM_E_NO_DEVICE);
}

TEST_F(CameraSim, PlugFromAConfigurationRecord) {
  // Value initialisation zeroes the record, and fields left at zero take the camera's defaults.
  // bits is not set here, and the camera reports 10.
  kov_sim_camera_config c{};
  c.model = "pelko";
  c.serial = "REC-1";
  c.kind = KOV_SIM_KIND_BAYER;
  // 3 is the highest phase number used with success here; it reads back as "green_left_of_blue",
  // and the list below shows 4 refused.
  c.phase = 3;
  c.width = 640;
  c.height = 480;
  c.calibration_lines = 2;
  c.id = "cam-one";
  const int id = kov_sim_camera_plug(&c);
  ASSERT_GT(id, 0);
  EXPECT_EQ(kov_sim_find("REC-1"), id);  // the bus device id
  char expect[200];
  snprintf(expect, sizeof expect, "\\\\?\\USB#VID_%04X&PID_4002#REC-1#" USB_DRIVER_INTERFACE_GUID_TEXT, MAKER_USB_VENDOR_ID);
  EXPECT_EQ(path(id), expect);
  EXPECT_EQ(get(id, "id"), "cam-one");
  // The region defaults to the full sensor with inclusive corners, so 640 x 480 ends at 639 and
  // 479.
  EXPECT_EQ(get(id, "roi"), "0 0 639 479");
  EXPECT_EQ(get(id, "color_filter_phase"), "green_left_of_blue");
  EXPECT_EQ(get(id, "num_calibration_lines"), "2");
  EXPECT_EQ(get(id, "pixel_bit_depth"), "10");
  // The first camera is still plugged, so the same record is refused for its serial rather than
  // for its contents.
  EXPECT_EQ(kov_sim_camera_plug(&c), KOV_SIM_E_EXISTS);

  // Records the cameras cannot be.
  struct Bad {
    // Names the case in the trace, since the records otherwise give the same error code.
    const char* why;
    kov_sim_camera_config c;
  };
  // Gives a record with just a model and a serial, so that what a case changes is the reason for
  // its refusal. The strings are literals and outlive the copies kept in the vector.
  auto base = [](const char* model) {
    kov_sim_camera_config b{};
    b.model = model;
    b.serial = "REC-BAD";
    return b;
  };
  std::vector<Bad> bad;
  // The change parameter is auto because each lambda passed in has its own type. It edits a local
  // record, which is then copied into the list.
  auto add = [&](const char* why, const char* model, auto change) {
    kov_sim_camera_config b = base(model);
    change(b);
    bad.push_back({why, b});
  };
  // 1442 leaves 2 when divided by 4. The height is set to a usable 1080 because a width alone is
  // refused too, as a later case shows.
  add("width not a multiple of 4", "pelko", [](auto& b) { b.width = 1442, b.height = 1080; });
  add("odd height", "vq", [](auto& b) { b.width = 640, b.height = 481; });
  // 16 x 16 meets the multiple-of-4 and even-height rules, so the minimum size is what refuses it.
  // The smallest region, 0 0 31 31, is 32 x 32.
  add("too small", "vq", [](auto& b) { b.width = 16, b.height = 16; });
  add("only a width", "vq", [](auto& b) { b.width = 640; });
  add("12-bit pelko", "pelko", [](auto& b) { b.bits = 12; });
  add("11 bits", "vq", [](auto& b) { b.bits = 11; });
  add("packed pelko", "pelko", [](auto& b) { b.packed = 1; });
  add("calibration lines on vq", "vq", [](auto& b) { b.calibration_lines = 2; });
  add("a phase on mono", "vq", [](auto& b) { b.phase = 1; });
  // The kind is set to polar so that the phase number is what gets refused, not the presence of a
  // phase as in the mono case.
  add("phase 4", "vq", [](auto& b) { b.kind = KOV_SIM_KIND_POLAR, b.phase = 4; });
  add("kind 3", "vq", [](auto& b) { b.kind = 3; });
  // Replies to "id" and "sernum" must hold no ',', '.' or ':', so a record that would break this
  // is refused at plug time.
  add("a ',' in the id", "vq", [](auto& b) { b.id = "a,b"; });
  add("a ':' in the serial", "vq", [](auto& b) { b.serial = "A:B"; });
  add("a pelko id beginning with id", "pelko", [](auto& b) { b.id = "id42"; });
  add("fps 2000", "vq", [](auto& b) { b.fps = 2000; });
  add("another model", "lens", [](auto&) {});
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.why);
    EXPECT_EQ(kov_sim_camera_plug(&b.c), KOV_SIM_E_ARGUMENT);
  }
  // A refused record must leave no device behind on the bus under its serial.
  EXPECT_EQ(kov_sim_find("REC-BAD"), KOV_SIM_E_NO_DEVICE);
  EXPECT_EQ(kov_sim_camera_plug(nullptr), KOV_SIM_E_ARGUMENT);
}

// The Pelko layer reads vendor and product ids from the standard device descriptor; every other control
// request of a camera stalls.
TEST_F(CameraSim, DeviceDescriptorAndOtherControlRequests) {
  // One camera of each model, because the product id in the descriptor has to tell them apart.
  const int pelko = plug_camera("pelko/size=64x32", "DESC-PK");
  const int vq = plug_camera("vq/size=64x32", "DESC-VQ");
  for (int id : {pelko, vq}) {
    SCOPED_TRACE(id);
    kp_device_file* f = open(id, KP_SHARE_READ_WRITE);
    // The standard GET_DESCRIPTOR request: 0x80 is device to host, 6 the request, 0x0100
    // descriptor type 1 with index 0, and 18 the length of a device descriptor.
    Block d = Block::control(0x80, 6, 0x0100, 0, 18);
    uint32_t bytes = 0;
    ASSERT_EQ(issue(f, d, nullptr, &bytes, USB_IOCTL_CONTROL_TRANSFER), KP_ERROR_SUCCESS);
    // The byte count includes the 38-byte transfer header in front of the 18 descriptor bytes.
    EXPECT_EQ(bytes, 38u + 18u);
    // In a device descriptor the vendor id is at offset 8 and the product id at offset 10, both
    // little-endian.
    EXPECT_EQ(le16(d.data() + 8), MAKER_USB_VENDOR_ID);
    EXPECT_EQ(le16(d.data() + 10), id == pelko ? 0x4002 : 0x4001);
    // A vendor request to the device without a data stage. The call fails with the general error,
    // and the block's own USB status identifies the stall.
    Block v = Block::control(0x40, 0xAA, 1, 0x81, 0);
    EXPECT_EQ(issue(f, v, nullptr, &bytes, USB_IOCTL_CONTROL_TRANSFER), KP_ERROR_GEN_FAILURE);
    EXPECT_EQ(v.usb_status(), 0xC0000004u);
    close(f);
  }
}
