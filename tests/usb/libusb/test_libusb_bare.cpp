// Folder: the library beside the platform layer and the simulated bus only, without the kernel and
// without the hot-plug monitor. It lists and drives devices silently; hot-plug registration fails, every
// time.
#include <gtest/gtest.h>
#include <libusb.h>

#include "kov/camera_sim.h"
#include "kov_test/symbols.h"
#include "kov_test/test_folder.h"

namespace {

using kov_test::symbol;

// Resolves each call from the loaded libraries, drives one camera through listing, a bulk write
// and a control read, then checks that hot-plug registration is refused.
TEST(BareFolder, ListsWithoutTheKernelAndRefusesHotplugWithoutTheMonitor) {
  kov_test::FolderLibraries folder(TEST_FOLDER);
  void* lib = folder.open("zuzuzuri_kov_libusb");
  void* sim = folder.open("kov_camera_sim");
  ASSERT_NE(lib, nullptr);
  ASSERT_NE(sim, nullptr);
  // decltype only borrows the prototype from <libusb.h>; the address comes from the library opened
  // in this folder, not from a linked one.
  auto init = symbol<decltype(&libusb_init)>(lib, "libusb_init");
  auto exit = symbol<decltype(&libusb_exit)>(lib, "libusb_exit");
  auto get_list = symbol<decltype(&libusb_get_device_list)>(lib, "libusb_get_device_list");
  auto free_list = symbol<decltype(&libusb_free_device_list)>(lib, "libusb_free_device_list");
  auto descriptor = symbol<decltype(&libusb_get_device_descriptor)>(lib, "libusb_get_device_descriptor");
  auto reg = symbol<decltype(&libusb_hotplug_register_callback)>(lib, "libusb_hotplug_register_callback");
  auto handle_events = symbol<decltype(&libusb_handle_events)>(lib, "libusb_handle_events");
  auto open = symbol<decltype(&libusb_open)>(lib, "libusb_open");
  auto close = symbol<decltype(&libusb_close)>(lib, "libusb_close");
  auto bulk = symbol<decltype(&libusb_bulk_transfer)>(lib, "libusb_bulk_transfer");
  auto control = symbol<decltype(&libusb_control_transfer)>(lib, "libusb_control_transfer");
  auto sim_plug = symbol<decltype(&kov_sim_plug)>(sim, "kov_sim_plug");
  ASSERT_TRUE(init && exit && get_list && free_list && descriptor && reg && handle_events && open && close && bulk &&
              control && sim_plug);

  kov_sim_device_config c{};
  c.product_id = 0x4001;
  c.serial = "BARE";
  ASSERT_GT(sim_plug(&c), 0);

  // Neither loading the library nor plugging a device may bring the kernel in.
  EXPECT_FALSE(folder.is_loaded("zuzuzuri_unified_sdk_kernel"));
  libusb_context* ctx = nullptr;
  ASSERT_EQ(init(&ctx), LIBUSB_SUCCESS);
  libusb_device** list = nullptr;
  ASSERT_EQ(get_list(ctx, &list), 1);
  libusb_device_descriptor d{};
  EXPECT_EQ(descriptor(list[0], &d), LIBUSB_SUCCESS);
  EXPECT_EQ(d.idProduct, 0x4001);
  // Handles and transfers work the same.
  libusb_device_handle* h = nullptr;
  ASSERT_EQ(open(list[0], &h), LIBUSB_SUCCESS);
  // Eighteen bytes because the buffer serves twice: the first 3 go out on endpoint 0x02, then the
  // control read fills it with the device descriptor.
  unsigned char data[18] = {1, 2, 3};
  int actual = 0;
  EXPECT_EQ(bulk(h, 0x02, data, 3, &actual, 0), LIBUSB_SUCCESS);
  EXPECT_EQ(actual, 3);
  // A standard GET_DESCRIPTOR request: 0x80 is device to host, 6 the request, 0x0100 the device
  // descriptor at index 0. The result is the byte count, 18.
  EXPECT_EQ(control(h, 0x80, 6, 0x0100, 0, data, 18, 0), 18);
  close(h);
  free_list(list, 1);

  auto callback = [](libusb_context*, libusb_device*, libusb_hotplug_event, void*) { return 0; };
  // The second round shows that a failed attempt leaves nothing behind that would let a later
  // registration or event wait succeed.
  for (int attempt = 0; attempt < 2; ++attempt) {
    libusb_hotplug_callback_handle h = 0;
    // 3 is arrived (1) or'ed with left (2); -1 matches any device class.
    EXPECT_EQ(reg(ctx, 3, 0, MAKER_USB_VENDOR_ID, 0x4001, -1, callback, nullptr, &h), LIBUSB_ERROR_OTHER) << attempt;
    EXPECT_EQ(handle_events(ctx), LIBUSB_ERROR_OTHER) << attempt;  // nothing registered
  }
  EXPECT_FALSE(folder.is_loaded("zuzuzuri_kov_usb_hotplug_monitor"));
  exit(ctx);
}

}  // namespace
