// Connection set-up as one table of simulated camera identities, checked through the simulator's command
// log and the parameter block: old and new firmware revisions, colour and monochrome cameras, serial
// numbers in braces, FPGA versions, model timings by interface type, one-tap cameras, failed reads.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "KovCameraControl.h"
#include "kov/platform.h"
#include "kov_test/temp_folder.h"
#include "sim_channel.h"

namespace {

using namespace kov::plugin_sdk;
using kov_sdk_test::older_log;
using kov_sdk_test::SimChannel;

struct Case {
  const char* what;
  const char* serial;
  const char* options;
  int32_t interface_type;
  int fault_index;  // a sync index answered with the bad-index exception, -1 none
  // Expected:
  const char* revision;
  const char* model;
  const char* filter;
  const char* serial_read;  // null: not read (the set-up ended before)
  int32_t fpga;
  bool full_frame;
  bool matrices;
  int64_t timing0;
};

const Case kCases[] = {
    {"revision 1: full-frame writes", "GW-C1", "rev=1234/taps=2/hbinshare=1", 5, -1, "1234", "kovcam", "mono",
     "GW-C1", 0x2a00, true, false, 0},
    {"revision 2: none", "GW-C2", "rev=2000/taps=2", 4, -1, "2000", "kovcam", "mono", "GW-C2", 0x2a00, false, false,
     0},
    {"empty revision: none", "GW-C3", "rev=/taps=2", 3, -1, "", "kovcam", "mono", "GW-C3", 0x2a00, false, false, 0},
    {"colour camera reads its matrices", "GW-C4", "kind=bayer/taps=2", 4, -1, "2000", "kovcam", "Bayer", "GW-C4",
     0x2a00, false, true, 0},
    {"serial in braces loses them", "{A1B2}", "taps=2", 4, -1, "2000", "kovcam", "mono", "A1B2", 0x2a00, false,
     false, 0},
    {"FPGA after two blanks", "GW-C6", "taps=2/fpga= 1a3 ", 4, -1, "2000", "kovcam", "mono", "GW-C6", 419, false,
     false, 0},
    {"FPGA not hexadecimal", "GW-C7", "taps=2/fpga=G7", 4, -1, "2000", "kovcam", "mono", "GW-C7", 0, false, false, 0},
    {"kestl inside a longer model, Camera Link", "GW-C8", "taps=2/model=xkestly-2", 5, -1, "2000", "xkestly-2", "mono",
     "GW-C8", 0x2a00, false, false, 34300000},
    {"kestl on GigE: no timings", "GW-C9", "taps=2/model=xkestly-2", 4, -1, "2000", "xkestly-2", "mono", "GW-C9",
     0x2a00, false, false, 0},
    {"one tap: ends before CAMERA_STATE, serial and info", "GW-C10", "taps=1/model=zoric-1", 5, -1, "2000", "zoric-1",
     "mono", nullptr, 0, false, false, 37000000},
    {"failed model read leaves no stale text", "GW-C11", "taps=2", 4, HW_MODEL, "2000", "", "mono", "GW-C11", 0x2a00,
     false, false, 0},
};

TEST(CameraConnect, IdentitiesTable) {
  // The tap-balance start-up at the end keeps its per-user files in a folder of the test's own.
  kov_test::TempFolder appdata("kov_connect");
  setenv("LOCALAPPDATA", appdata.path().c_str(), 1);
  kp_test_clock_enable(1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    kov_older_config config{};
    config.transport = KOV_OLDER_GRABWELL;
    config.serial = c.serial;
    config.options = c.options;
    const int id = kov_older_plug(&config);
    ASSERT_GT(id, 0);
    if (c.fault_index >= 0) kov_older_fault(id, KOV_OLDER_FAULT_BAD_INDEX, 0, static_cast<uint32_t>(c.fault_index));
    SimChannel channel(id);
    channel.type = c.interface_type;
    KovCameraControl* camera = KovCameraControl::Create(&channel, c.serial);
    ASSERT_NE(camera, nullptr);
    CameraParameterBlock* block = camera->GetCameraParameterBlock();
    block->m_TapBalanceEnable = 1;
    kov_older_log_clear(id);

    EXPECT_EQ(camera->ConnectCommon(), 0);
    EXPECT_STREQ(block->m_SvnRevision, c.revision);
    EXPECT_STREQ(block->m_ModelName, c.model);
    EXPECT_STREQ(block->m_ColorFilterType, c.filter);
    EXPECT_STREQ(block->m_SerialNumber, c.serial_read ? c.serial_read : "");
    EXPECT_EQ(block->m_FpgaVersion, c.fpga);
    EXPECT_EQ(block->m_BitsPerPixel, 14);
    int64_t timing = -7;
    ASSERT_TRUE(camera->GetParameter(static_cast<int32_t>(KOV_PARAM_MODEL_TIMING_FIRST), 8, &timing));
    EXPECT_EQ(timing, c.timing0);

    // What the camera was asked.
    std::vector<std::pair<int, int32_t>> sets;
    int matrix_reads = 0, info = 0, serial_reads = 0, stops = 0, tap_commands = 0;
    for (const kov_older_log_entry& e : older_log(id)) {
      if (e.kind == KOV_OLDER_LOG_SET) {
        if (e.index == CAMERA_STATE) ++stops;
        else sets.emplace_back(e.index, e.value);
      }
      if (e.kind == KOV_OLDER_LOG_GET && ((e.index >= CCM_1_1 && e.index <= CCM_3_3) || e.index >= DWB_1_1))
        ++matrix_reads;
      if (e.kind == KOV_OLDER_LOG_GET && e.index == SERIAL_NUMBER) ++serial_reads;
      if (e.kind == KOV_OLDER_LOG_TEXT && std::string(e.text) == "info\r\n") ++info;
      if (e.kind == KOV_OLDER_LOG_TEXT && std::string(e.text).compare(0, 3, "tb ") == 0) ++tap_commands;
    }
    const std::vector<std::pair<int, int32_t>> full = {{H_SIZE, 640}, {V_SIZE, 480}, {H_ROI_ORIGIN, 0},
                                                       {V_ROI_ORIGIN, 0}, {H_ROI_PIXELS, 640}, {V_ROI_PIXELS, 480},
                                                       {V_BIN, 1}, {H_BIN, 1}, {H_BIN, 1}};
    EXPECT_EQ(sets, (c.full_frame ? full : std::vector<std::pair<int, int32_t>>{}));
    EXPECT_EQ(matrix_reads, c.matrices ? 18 : 0);
    EXPECT_EQ(stops, c.serial_read ? 1 : 0);
    EXPECT_EQ(serial_reads, c.serial_read ? 1 : 0);
    EXPECT_EQ(info, c.serial_read ? 1 : 0);
    // The tap-balance start-up follows the FPGA version (it reads the camera's table directory first).
    EXPECT_EQ(tap_commands > 0, c.serial_read != nullptr);
    // Old firmware: H_BIN takes V_BIN's range (the simulator's H_BIN goes to 8, V_BIN to 4), and the host
    // answers the sizes from the targets it wrote.
    KovParamAttrId max_of_xbin{KOV_PARAM_XBIN, KOV_ATTR_MAX_VALUE};
    ASSERT_TRUE(camera->SetParameter(KOV_PARAM_CMD_ID_ATTR_ID, &max_of_xbin));
    EXPECT_EQ(camera->GetIntParameter(KOV_PARAM_ATTR), c.full_frame ? 4 : 8);
    if (c.full_frame) {
      kov_older_log_clear(id);
      EXPECT_EQ(camera->GetIntParameter(KOV_PARAM_HSIZE), 640);
      EXPECT_EQ(camera->GetIntParameter(KOV_PARAM_YPIXELS), 480);
      EXPECT_EQ(kov_older_log_count(id), 0);
    }
    delete camera;
  }
  kov_older_reset();
  kp_test_clock_enable(0);
  unsetenv("LOCALAPPDATA");
}

}  // namespace
