// Older cameras described in the environment: KOV_SIM_OLDER_CAMERAS for grabwell and netwell, the
// "older" model in KOV_SIM_DEVICES for kov_usb. Malformed entries are skipped, the others plug.
#include <gtest/gtest.h>

#include <string>

#include "kov/camera_sim.h"
#include "kov/older_camera_sim.h"

namespace {

TEST(OlderEnvironment, EntriesPlugWithTheirOptions) {
  ASSERT_EQ(kov_older_count(KOV_OLDER_GRABWELL), 1);  // GWBAD (3 taps) skipped
  ASSERT_EQ(kov_older_count(KOV_OLDER_NETWELL), 2);   // NWE3 names another model
  ASSERT_EQ(kov_older_count(KOV_OLDER_USB), 2);       // OUBAD (20 bits) skipped
  kov_older_frame_info g{};
  const int gw = kov_older_camera_at(KOV_OLDER_GRABWELL, 0);
  char serial[64];
  kov_older_get_text(gw, 4, serial, sizeof serial);
  EXPECT_STREQ(serial, "GWE1");
  kov_older_frame_geometry(gw, &g);
  EXPECT_EQ(g.width, 32);
  EXPECT_EQ(g.height, 16);
  EXPECT_EQ(g.taps, 4);
  kov_older_frame_geometry(kov_older_camera_at(KOV_OLDER_NETWELL, 0), &g);
  EXPECT_EQ(g.taps, 2);
  EXPECT_EQ(g.packed, 1);
  kov_older_frame_geometry(kov_older_camera_at(KOV_OLDER_NETWELL, 1), &g);
  EXPECT_EQ(g.taps, 1);
  EXPECT_EQ(kov_older_find("NWE2"), kov_older_camera_at(KOV_OLDER_NETWELL, 1));
  // USB: both on the bus under the older cameras' product id, with their speed and options.
  const int u1 = kov_older_find("OUE1"), u2 = kov_older_find("OUE2");
  ASSERT_GT(u1, 0);
  ASSERT_GT(u2, 0);
  char path[256];
  kov_sim_device_path(kov_older_usb_device(u2), path, sizeof path);
  EXPECT_NE(std::string(path).find("PID_4010#OUE2#"), std::string::npos);
  kov_older_frame_geometry(u2, &g);
  EXPECT_EQ(g.width, 64);
  EXPECT_EQ(g.height, 48);
  kov_older_frame_geometry(u1, &g);
  EXPECT_EQ(g.taps, 2);
  EXPECT_EQ(g.packed, 0);
}

}  // namespace
