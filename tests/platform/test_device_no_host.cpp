// Without a device host library there are no devices, and nothing fails for want of one.
#include <gtest/gtest.h>

#include "kov/platform.h"
#include "kov/platform_device.h"

// With no host registered the list is still created, just empty, opening a well-formed path
// reports that it isn't found, and a listener can register but receives nothing. The error
// variable starts at 99, so reading 0 proves that list creation wrote it.
TEST(DeviceNoHost, NoDevices) {
  uint32_t error = 99;
  kp_device_list* list = kp_device_list_create(&USB_DRIVER_INTERFACE_GUID, &error);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(error, 0u);
  kp_device_interface_data item{};
  item.cb_size = sizeof item;
  EXPECT_EQ(kp_device_list_interface(list, 0, &item), KP_ERROR_NO_MORE_ITEMS);
  kp_device_list_destroy(list);
  kp_device_file* f = nullptr;
  EXPECT_EQ(kp_device_open("\\\\?\\USB#VID_1D6B&PID_4001#X#" USB_DRIVER_INTERFACE_GUID_TEXT, KP_SHARE_NONE, &f),
            KP_ERROR_FILE_NOT_FOUND);
  kp_device_notify* n = kp_device_notify_register(&USB_DRIVER_INTERFACE_GUID,
                                                  [](void*, int, const kp_guid*, char*) {}, nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(kp_device_notify_dispatch(n, 0), 0);
  kp_device_notify_unregister(n);
}
