// Cameras configured by KOV_SIM_DEVICES alone, in a program that links only the platform: the README's
// example line plugs its three cameras with their kinds and sizes; malformed entries are skipped with a
// reason on standard error and the others still plug.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kov/platform.h"
#include "kov/platform_device.h"
#include "kov_test/temp_folder.h"

namespace {

// Sends one command and returns its reply using platform calls alone. Header and data share one
// block, with the data at offset 38. A failed call returns a marker text in angle brackets, which
// then shows up in the caller's comparison.
std::string transfer_text(kp_device_file* f, const std::string& text) {
  std::vector<uint8_t> block(38 + 1024, 0);
  UsbTransferHeader h{};
  h.endpoint_address = 0x02;
  h.buffer_offset = 38;
  h.buffer_length = 1024;
  memcpy(block.data(), &h, sizeof h);
  memcpy(block.data() + 38, text.data(), text.size());
  uint32_t bytes = 0;
  if (kp_device_ioctl(f, USB_IOCTL_DATA_TRANSFER, block.data(), 38 + 1024, block.data(), 38 + 1024, &bytes, nullptr))
    return "<send failed>";
  // Clears the command text so it cannot be taken for part of the reply, then reuses the header
  // with just the endpoint changed to 0x82.
  memset(block.data() + 38, 0, 1024);
  h.endpoint_address = 0x82;
  memcpy(block.data(), &h, sizeof h);
  if (kp_device_ioctl(f, USB_IOCTL_DATA_TRANSFER, block.data(), 38 + 1024, block.data(), 38 + 1024, &bytes, nullptr))
    return "<no reply>";
  return reinterpret_cast<const char*>(block.data() + 38);
}

}  // namespace

// Captures standard error around the first platform call, then compares the listed cameras and the
// captured reasons with what the configuration should give.
TEST(SimCameraEnvironment, TheReadmeLinePlugsItsCameras) {
  // The simulator reads its configuration when the platform first loads it: catch what it says.
  kov_test::TempFolder folder("sim_env");
  const std::string log = folder.path() + "/stderr.txt";
  fflush(stderr);
  // Keeps a duplicate of the real standard error so descriptor 2 can be put back. Working on the
  // descriptor catches output whichever way the simulator writes it.
  const int saved = dup(2);
  FILE* sink = fopen(log.c_str(), "w");
  ASSERT_NE(sink, nullptr);
  dup2(fileno(sink), 2);
  // This must be the first platform call in the process; otherwise the skip messages would be
  // written before the redirection.
  kp_device_list* list = kp_device_list_create(&USB_DRIVER_INTERFACE_GUID, nullptr);
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  fclose(sink);
  // Checked only after standard error is restored, because a failed assertion returns at once and
  // would leave it redirected.
  ASSERT_NE(list, nullptr);
  std::vector<std::string> paths;
  for (uint32_t i = 0;; ++i) {
    kp_device_interface_data item{};
    item.cb_size = sizeof item;
    // The list gives no count, so the index runs until a call is refused. The paths are copied
    // into strings before the list is destroyed.
    if (kp_device_list_interface(list, i, &item) != KP_ERROR_SUCCESS) break;
    char p[300];
    ASSERT_EQ(kp_device_list_path(list, &item, p, sizeof p, nullptr), KP_ERROR_SUCCESS);
    paths.push_back(p);
  }
  kp_device_list_destroy(list);

  struct Expect {
    const char* serial;
    unsigned pid;
    const char* width;
    const char* height;
    const char* color;
    const char* extra_command;
    const char* extra_reply;
  };
  // Compared with the paths by index, so the cameras must be listed in this order.
  const Expect cameras[] = {
      {"VQ1001", 0x4001, "2048", "1536", "bayer", "color_filter_phase", "red"},
      {"VQ1002", 0x4001, "1440", "1080", "mono", "pixel_bit_depth", "12"},
      {"PK2001", 0x4002, "1440", "1080", "none polar", "num_calibration_lines", "2"},
  };
  // Exactly three, so none of the BAD entries checked below may have produced a device.
  ASSERT_EQ(paths.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const Expect& e = cameras[i];
    SCOPED_TRACE(e.serial);
    char expect[200];
    snprintf(expect, sizeof expect, "\\\\?\\USB#VID_%04X&PID_%04X#%s#" USB_DRIVER_INTERFACE_GUID_TEXT,
             MAKER_USB_VENDOR_ID, e.pid, e.serial);
    EXPECT_EQ(paths[i], expect);
    kp_device_file* f = nullptr;
    ASSERT_EQ(kp_device_open(paths[i].c_str(), KP_SHARE_READ_WRITE, &f), KP_ERROR_SUCCESS);
    EXPECT_EQ(transfer_text(f, "sernum"), e.serial);
    EXPECT_EQ(transfer_text(f, "image_width"), e.width);
    EXPECT_EQ(transfer_text(f, "image_height"), e.height);
    EXPECT_EQ(transfer_text(f, "color"), e.color);
    // Checks one setting particular to the camera's entry, such as the colour phase or the number
    // of calibration lines.
    EXPECT_EQ(transfer_text(f, e.extra_command), e.extra_reply);
    kp_device_close(f);
  }
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  const std::string said = text.str();
  // Each message must quote the whole entry and give its reason. The full captured text is printed
  // if one is absent.
  EXPECT_NE(said.find("\"::BAD1:4:vq/size=1442x1080\" skipped: size 1442x1080"), std::string::npos) << said;
  EXPECT_NE(said.find("\"::BAD2:4:vq/colour=red\" skipped: unknown key \"colour\""), std::string::npos) << said;
  EXPECT_NE(said.find("\"::BAD3:4:pelko/bits=12\" skipped: a pelko camera sends 10-bit pixels"), std::string::npos)
      << said;
  EXPECT_NE(said.find("\"::BAD4:4:lens\" skipped: unknown model \"lens\""), std::string::npos) << said;
}
