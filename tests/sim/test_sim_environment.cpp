// A program that knows nothing of the simulator sees the cameras its environment configures: the
// platform loads the simulator as its device host by name.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "kov/platform.h"
#include "kov/platform_device.h"

TEST(SimEnvironment, ConfiguredDevicesAreVisible) {
  kp_device_list* list = kp_device_list_create(&USB_DRIVER_INTERFACE_GUID, nullptr);
  ASSERT_NE(list, nullptr);
  std::vector<std::string> paths;
  for (uint32_t i = 0;; ++i) {
    kp_device_interface_data item{};
    item.cb_size = sizeof item;
    if (kp_device_list_interface(list, i, &item) != KP_ERROR_SUCCESS) break;
    char p[300];
    ASSERT_EQ(kp_device_list_path(list, &item, p, sizeof p, nullptr), KP_ERROR_SUCCESS);
    paths.push_back(p);
  }
  kp_device_list_destroy(list);
  // KOV_SIM_DEVICES: two good entries and three malformed ones, which are skipped.
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0], "\\\\?\\USB#VID_ABCD&PID_4001#ENV-ONE#{AE18AA60-7F6A-11D4-97DD-00010229B959}");
  char second[128];  // an empty vendor field is the maker's vendor id
  snprintf(second, sizeof second, "\\\\?\\USB#VID_%04X&PID_4002#ENV-TWO#" USB_DRIVER_INTERFACE_GUID_TEXT,
           MAKER_USB_VENDOR_ID);
  EXPECT_EQ(paths[1], second);

  const uint32_t speeds[] = {USB_SPEED_HIGH, USB_SPEED_SUPER};
  for (size_t i = 0; i < 2; ++i) {
    kp_device_file* f = nullptr;
    ASSERT_EQ(kp_device_open(paths[i].c_str(), KP_SHARE_NONE, &f), KP_ERROR_SUCCESS);
    uint32_t word = 0;
    EXPECT_EQ(kp_device_ioctl(f, USB_IOCTL_GET_SPEED, &word, 4, &word, 4, nullptr, nullptr), KP_ERROR_SUCCESS);
    EXPECT_EQ(word, speeds[i]);
    kp_device_close(f);
  }
}
