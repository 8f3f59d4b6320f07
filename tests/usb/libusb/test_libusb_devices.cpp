// Contexts, the device list, descriptors and bad input over every export.
#include <string.h>

#include "kov/usb_driver.h"
#include "kov_test/logger_readback.h"
#include "kov_test/symbols.h"
#include "libusb_fixture.h"

using namespace libusb_test;

namespace {

using DeviceList = LibusbTest;

// Plugs one device per row, then compares the synthesised descriptor and speed with the row, and
// finally checks that later lists return the same record pointers.
TEST_F(DeviceList, SynthesisesDescriptorsAndSpeedsFromEachDevicesBcdUsb) {
  // The speed word is not what counts: the device's own bcdUSB gives the max packet size.
  struct Case {
    uint32_t speed_word;
    uint16_t bcd_usb;
    int max_packet;  // shown by the synthesised bcdUSB and the speed
    uint16_t synthesised_bcd;
    int speed;
  };
  // Rows 3 and 6 share speed word 2, yet bcdUSB 0x0210 gives high speed and 0x0100 full speed. The
  // reported version is one of 0x0300, 0x0200 and 0x0110, so 0x0320 shows as 0x0300 and 0x0100 as
  // 0x0110.
  const Case cases[] = {
      {4, 0x0300, 1024, 0x0300, LIBUSB_SPEED_SUPER}, {4, 0x0320, 1024, 0x0300, LIBUSB_SPEED_SUPER},
      {2, 0x0210, 512, 0x0200, LIBUSB_SPEED_HIGH},   {4, 0x0200, 512, 0x0200, LIBUSB_SPEED_HIGH},
      {1, 0x0110, 64, 0x0110, LIBUSB_SPEED_FULL},    {2, 0x0100, 64, 0x0110, LIBUSB_SPEED_FULL},
  };
  // Product ids run from 0x5000 in plug order, which lets the loop below match list[i] to
  // cases[i].
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    plug(static_cast<uint16_t>(0x5000 + i), ("S" + std::to_string(i)).c_str(), cases[i].speed_word, cases[i].bcd_usb);

  libusb_device** list = nullptr;
  ASSERT_EQ(libusb_get_device_list(ctx, &list), 6);
  // The array holds one entry more than the count: a null that ends it.
  ASSERT_EQ(list[6], nullptr);
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(list[i], &d), LIBUSB_SUCCESS);
    EXPECT_EQ(d.bLength, 18);
    EXPECT_EQ(d.bDescriptorType, LIBUSB_DT_DEVICE);
    EXPECT_EQ(d.bcdUSB, c.synthesised_bcd);
    EXPECT_EQ(d.bDeviceClass | d.bDeviceSubClass | d.bDeviceProtocol, 0);
    EXPECT_EQ(d.bMaxPacketSize0, 64);
    EXPECT_EQ(d.idVendor, kVendor);
    EXPECT_EQ(d.idProduct, 0x5000 + i);
    EXPECT_EQ(d.bcdDevice, 0);
    EXPECT_EQ(d.iManufacturer | d.iProduct | d.iSerialNumber, 0);
    EXPECT_EQ(d.bNumConfigurations, 1);
    EXPECT_EQ(libusb_get_device_speed(list[i]), c.speed);
  }

  // The same records on a later list, also after the array was freed with unref.
  std::vector<libusb_device*> first(list, list + 6);
  // Frees the array only after its pointers were copied; the records belong to the context and
  // outlast it.
  libusb_free_device_list(list, 1);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(libusb_get_device_list(ctx, &list), 6);
    // Round 0 follows a free with unref, round 1 a free without it; both must return the same
    // pointers in the same order.
    EXPECT_EQ(std::vector<libusb_device*>(list, list + 6), first);
    libusb_free_device_list(list, round);
  }
}

// Opens one camera through libusb_open and the other through the driver module, so that both are
// held; the list must then be empty and must show both records again after the release.
TEST_F(DeviceList, LeavesOutDevicesOpenWithoutSharing) {
  const int a = plug(0x4001, "A");
  const int b = plug(0x4001, "B");
  libusb_device** list = nullptr;
  // Plug order is list order, so list[0] is camera A and list[1] camera B.
  ASSERT_EQ(libusb_get_device_list(ctx, &list), 2);
  libusb_device* dev_a = list[0];
  libusb_device* dev_b = list[1];
  libusb_free_device_list(list, 1);

  // Held by libusb_open, and by the USB driver module.
  libusb_device_handle* h = nullptr;
  ASSERT_EQ(libusb_open(dev_a, &h), LIBUSB_SUCCESS);
  void* driver = kp_lib_load("zuzuzuri_kov_usb_driver.dll");
  auto create = kov_test::symbol<kv_driver_device_create_path_fn>(driver, "kv_driver_device_create_path");
  auto destroy = kov_test::symbol<kv_driver_device_destroy_fn>(driver, "kv_driver_device_destroy");
  auto dev_open = kov_test::symbol<kv_dev_open_fn>(driver, "kv_dev_open");
  ASSERT_TRUE(create && destroy && dev_open);
  kv_device* held = create(sim_path(b).c_str());
  ASSERT_EQ(dev_open(held), 1);
  EXPECT_EQ(libusb_get_device_list(ctx, &list), 0);
  // An empty result is still an array to be freed, holding just the closing null.
  EXPECT_EQ(list[0], nullptr);
  libusb_free_device_list(list, 1);
  // The failed open must leave h alone: h still holds camera A's handle, and were it overwritten,
  // the close below would not release A and the next list would have one entry instead of two.
  EXPECT_EQ(libusb_open(dev_b, &h), LIBUSB_ERROR_NO_DEVICE);

  libusb_close(h);
  destroy(held);  // closes it
  kp_lib_unload(driver);
  ASSERT_EQ(libusb_get_device_list(ctx, &list), 2);
  EXPECT_EQ(list[0], dev_a);
  EXPECT_EQ(list[1], dev_b);
  libusb_free_device_list(list, 1);
  EXPECT_EQ(kov_sim_open_count(a), 0);
}

// Two contexts see the same camera through records of their own, so ending one must not touch the
// other's. The second half makes one device mute and checks what listing leaves behind.
TEST_F(DeviceList, KeepsRecordsPerContextAndPassesOverSilentDevices) {
  const int cam = plug(0x4001, "CAM");
  libusb_context* other = nullptr;
  ASSERT_EQ(libusb_init(&other), LIBUSB_SUCCESS);
  libusb_device** mine = nullptr;
  libusb_device** theirs = nullptr;
  ASSERT_EQ(libusb_get_device_list(ctx, &mine), 1);
  ASSERT_EQ(libusb_get_device_list(other, &theirs), 1);
  EXPECT_NE(mine[0], theirs[0]);
  libusb_free_device_list(theirs, 1);
  libusb_exit(other);
  libusb_device_descriptor d{};
  EXPECT_EQ(libusb_get_device_descriptor(mine[0], &d), LIBUSB_SUCCESS);  // this context's record lives on
  libusb_free_device_list(mine, 1);

  // A device that never answers its descriptor read is given up after 5 s and left out; the rest lists.
  kp_test_clock_enable(1);
  const int silent = plug(0x4002, "SILENT");
  ASSERT_EQ(kov_sim_fault(silent, KOV_SIM_EP_CONTROL, KOV_SIM_FAULT_NEVER, 1, 0), 0);
  const uint64_t start = kp_steady_ms();
  EXPECT_EQ(libusb_get_device_list(ctx, &mine), 1);
  // Only a lower bound: the wait must last at least 5000 ms. Time is read through kp_steady_ms
  // because the test clock is on.
  EXPECT_GE(kp_steady_ms() - start, 5000u);
  libusb_free_device_list(mine, 1);
  // Giving up must also cancel the unanswered request and close the device; otherwise it would
  // stay open and be missing from later lists.
  EXPECT_EQ(kov_sim_pending_count(silent, KOV_SIM_EP_ANY), 0);
  EXPECT_EQ(kov_sim_open_count(silent), 0);
  EXPECT_EQ(kov_sim_open_count(cam), 0);
}

TEST_F(DeviceList, ConfigurationDescriptorWithTheFourBulkEndpoints) {
  plug(0x4001, "CFG", 2, 0x0200);
  libusb_device* dev = listed(0x4001);
  ASSERT_NE(dev, nullptr);
  libusb_config_descriptor* config = nullptr;
  ASSERT_EQ(libusb_get_config_descriptor(dev, 0, &config), LIBUSB_SUCCESS);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->bLength, 9);
  EXPECT_EQ(config->bDescriptorType, LIBUSB_DT_CONFIG);
  // 9 bytes of configuration, 9 of interface and 7 for each of four endpoints: 46.
  EXPECT_EQ(config->wTotalLength, 9 + 9 + 4 * 7);
  ASSERT_EQ(config->bNumInterfaces, 1);
  EXPECT_EQ(config->extra, nullptr);
  EXPECT_EQ(config->extra_length, 0);
  ASSERT_EQ(config->interface[0].num_altsetting, 1);
  const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
  EXPECT_EQ(alt.bLength, 9);
  EXPECT_EQ(alt.bDescriptorType, LIBUSB_DT_INTERFACE);
  EXPECT_EQ(alt.bInterfaceNumber, 0);
  EXPECT_EQ(alt.bAlternateSetting, 0);
  ASSERT_EQ(alt.bNumEndpoints, 4);
  // The order counts, as the loop compares by index. Bit 7 set means IN: 0x02 is the OUT endpoint,
  // while 0x82, 0x81 and 0x83 are IN.
  const uint8_t addresses[] = {0x02, 0x82, 0x81, 0x83};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const libusb_endpoint_descriptor& ep = alt.endpoint[i];
    EXPECT_EQ(ep.bLength, 7);
    EXPECT_EQ(ep.bDescriptorType, LIBUSB_DT_ENDPOINT);
    EXPECT_EQ(ep.bEndpointAddress, addresses[i]);
    EXPECT_EQ(ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK, LIBUSB_ENDPOINT_TRANSFER_TYPE_BULK);
    // 1024 is expected even though this camera was plugged with bcdUSB 0x0200, which the library
    // reports as high speed, so this field does not tell the speed.
    EXPECT_EQ(ep.wMaxPacketSize, 1024);
    EXPECT_EQ(ep.extra, nullptr);
  }
  libusb_free_config_descriptor(config);  // the sanitizer build sees a leak or a bad release

  // By value: the one configuration carries 0; any other value is not there.
  ASSERT_EQ(libusb_get_config_descriptor_by_value(dev, 0, &config), LIBUSB_SUCCESS);
  EXPECT_EQ(config->bNumInterfaces, 1);
  libusb_free_config_descriptor(config);
  // Starts config at a non-null address, so the null check after the failed lookup proves that the
  // call itself wrote null.
  libusb_config_descriptor placeholder{};
  config = &placeholder;
  EXPECT_EQ(libusb_get_config_descriptor_by_value(dev, 1, &config), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(config, nullptr);
  libusb_free_config_descriptor(nullptr);
}

TEST_F(DeviceList, SmallFunctions) {
  plug(0x4001, "SMALL");
  libusb_device** list = nullptr;
  libusb_device_handle* h = nullptr;
  ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
  ASSERT_EQ(libusb_open(list[0], &h), LIBUSB_SUCCESS);
  // Pointer identity: the handle refers to the listed record, not to a copy.
  EXPECT_EQ(libusb_get_device(h), list[0]);
  EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_SUCCESS);
  EXPECT_EQ(libusb_release_interface(h, 0), LIBUSB_SUCCESS);
  libusb_unref_device(list[0]);  // does nothing: the record stays
  libusb_device_descriptor d{};
  EXPECT_EQ(libusb_get_device_descriptor(list[0], &d), LIBUSB_SUCCESS);
  libusb_free_device_list(list, 1);
  libusb_close(h);
  EXPECT_EQ(libusb_has_capability(LIBUSB_CAP_HAS_CAPABILITY), 1);
  EXPECT_EQ(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG), 1);
  EXPECT_EQ(libusb_has_capability(LIBUSB_CAP_HAS_HID_ACCESS), 0);
  EXPECT_EQ(libusb_has_capability(LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER), 0);
  // Answers 1 though no thread is handling events for this context.
  EXPECT_EQ(libusb_event_handler_active(ctx), 1);
  // The camera is plugged and closed again at this point, so null is not a matter of sharing: this
  // call finds nothing even for a present device.
  EXPECT_EQ(libusb_open_device_with_vid_pid(ctx, kVendor, 0x4001), nullptr);
}

using BadInput = LibusbTest;

// Runs the calls that return a code with bad arguments first, then the void calls, then the
// transfer errors that need an open device.
TEST_F(BadInput, EveryExportAnswersItsCode) {
  plug(0x4001, "BAD");
  libusb_device* dev = listed(0x4001);
  ASSERT_NE(dev, nullptr);
  libusb_device** list = nullptr;
  libusb_device_descriptor desc{};
  libusb_config_descriptor* config = nullptr;
  libusb_device_handle* h = nullptr;
  unsigned char data[8] = {};
  int actual = 0;
  libusb_hotplug_callback_handle hp = 0;

  struct Case {
    const char* call;
    int result;
    int expected;
  };
  // The calls run in row order while the array is being filled, before any result is compared, so
  // one wrong code does not hide the others. dev stays closed through this, since both opens here
  // must fail.
  const Case cases[] = {
      {"libusb_init(NULL)", libusb_init(nullptr), LIBUSB_ERROR_INVALID_PARAM},
      {"libusb_get_device_list(NULL, &list)", static_cast<int>(libusb_get_device_list(nullptr, &list)),
       LIBUSB_ERROR_INVALID_PARAM},
      {"libusb_get_device_list(ctx, NULL)", static_cast<int>(libusb_get_device_list(ctx, nullptr)),
       LIBUSB_ERROR_INVALID_PARAM},
      {"libusb_get_device_descriptor(NULL, &desc)", libusb_get_device_descriptor(nullptr, &desc),
       LIBUSB_ERROR_INVALID_PARAM},
      {"libusb_get_device_descriptor(dev, NULL)", libusb_get_device_descriptor(dev, nullptr),
       LIBUSB_ERROR_INVALID_PARAM},
      {"libusb_get_config_descriptor(NULL, 0, &config)", libusb_get_config_descriptor(nullptr, 0, &config),
       LIBUSB_ERROR_INVALID_PARAM},
      {"libusb_get_config_descriptor(dev, 0, NULL)", libusb_get_config_descriptor(dev, 0, nullptr),
       LIBUSB_ERROR_INVALID_PARAM},
      {"libusb_get_config_descriptor_by_value(NULL, 0, &config)",
       libusb_get_config_descriptor_by_value(nullptr, 0, &config), LIBUSB_ERROR_INVALID_PARAM},
      {"libusb_get_device_speed(NULL)", libusb_get_device_speed(nullptr), LIBUSB_ERROR_INVALID_PARAM},
      {"libusb_open(NULL, &h)", libusb_open(nullptr, &h), LIBUSB_ERROR_INVALID_PARAM},
      {"libusb_open(dev, NULL)", libusb_open(dev, nullptr), LIBUSB_ERROR_INVALID_PARAM},
      {"libusb_claim_interface(NULL, 0)", libusb_claim_interface(nullptr, 0), LIBUSB_ERROR_INVALID_PARAM},
      {"libusb_release_interface(NULL, 0)", libusb_release_interface(nullptr, 0), LIBUSB_ERROR_INVALID_PARAM},
      {"libusb_submit_transfer(NULL)", libusb_submit_transfer(nullptr), LIBUSB_ERROR_INVALID_PARAM},
      {"libusb_cancel_transfer(NULL)", libusb_cancel_transfer(nullptr), LIBUSB_ERROR_OTHER},
      {"libusb_control_transfer(NULL, ...)",
       libusb_control_transfer(nullptr, 0x80, 6, 0x0100, 0, data, sizeof data, 0), LIBUSB_ERROR_INVALID_PARAM},
      {"libusb_bulk_transfer(NULL, ...)", libusb_bulk_transfer(nullptr, 0x81, data, 8, &actual, 0),
       LIBUSB_ERROR_INVALID_PARAM},
      {"libusb_hotplug_register_callback(NULL, ...)",
       libusb_hotplug_register_callback(nullptr, 3, 0, kVendor, 0x4001, -1, HotplugCalls::callback, nullptr, &hp),
       LIBUSB_ERROR_OTHER},
      {"libusb_hotplug_register_callback(ctx, ..., NULL callback, ...)",
       libusb_hotplug_register_callback(ctx, 3, 0, kVendor, 0x4001, -1, nullptr, nullptr, &hp),
       LIBUSB_ERROR_INVALID_PARAM},
      {"libusb_handle_events(NULL)", libusb_handle_events(nullptr), LIBUSB_ERROR_INVALID_PARAM},
      {"libusb_handle_events(ctx) without registration", libusb_handle_events(ctx), LIBUSB_ERROR_OTHER},
      {"libusb_get_device(NULL) is null", libusb_get_device(nullptr) == nullptr ? 0 : 1, 0},
      {"libusb_alloc_transfer(-1) is null", libusb_alloc_transfer(-1) == nullptr ? 0 : 1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.call;

  // Calls that answer nothing: no effect, no crash.
  libusb_exit(nullptr);
  libusb_close(nullptr);
  libusb_free_transfer(nullptr);
  libusb_free_device_list(nullptr, 1);
  libusb_unref_device(nullptr);
  libusb_hotplug_deregister_callback(nullptr, hp);
  libusb_hotplug_deregister_callback(ctx, hp);  // nothing registered

  // A device that cannot be opened.
  libusb_device_handle* first = nullptr;
  ASSERT_EQ(libusb_open(dev, &first), LIBUSB_SUCCESS);
  // The device is held by the first handle of this same process; that is enough to refuse a second
  // one.
  EXPECT_EQ(libusb_open(dev, &h), LIBUSB_ERROR_NO_DEVICE);
  // A control transfer with data announced but no buffer.
  EXPECT_EQ(libusb_control_transfer(first, 0x80, 6, 0x0100, 0, nullptr, 18, 0), LIBUSB_ERROR_INVALID_PARAM);

  // Transfers: unsubmitted, without handle, on an endpoint without slot.
  libusb_transfer* t = libusb_alloc_transfer(0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_OTHER);  // no handle
  // Endpoint, buffer and length are valid here, so the missing handle alone causes the error.
  libusb_fill_bulk_transfer(t, nullptr, 0x02, data, 8, nullptr, nullptr, 0);
  EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_IO);
  EXPECT_EQ(t->status, LIBUSB_TRANSFER_ERROR);
  libusb_fill_bulk_transfer(t, first, 0x02, data, 8, nullptr, nullptr, 0);
  EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_OTHER);  // never submitted
  // Puts a different status in place, so the check below shows that the submit wrote the error
  // itself.
  t->status = LIBUSB_TRANSFER_COMPLETED;
  // 0x01 is not one of the four endpoints in the configuration descriptor.
  t->endpoint = 0x01;
  EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_IO);
  EXPECT_EQ(t->status, LIBUSB_TRANSFER_ERROR);
  t->endpoint = 0x02;
  t->buffer = nullptr;
  EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_INVALID_PARAM);
  t->buffer = data;
  // The buffer was put back first, so only the negative length can cause the refusal.
  t->length = -1;
  EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_INVALID_PARAM);
  libusb_free_transfer(t);
  libusb_close(first);
}

// Entries go through the kernel's logger under the module id "KV_LIBUSB", pointers at full width.
TEST(Logging, EntriesGoThroughTheKernel) {
  kov_test::LoggerReadBack log(kp_lib_load("zuzuzuri_kov_logger.dll"));
  ASSERT_TRUE(log.ok());
  // Must come before libusb_init, whose own entry is checked below.
  log.start();
  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), LIBUSB_SUCCESS);
  libusb_device** list = nullptr;
  libusb_get_device_list(ctx, &list);
  libusb_free_device_list(list, 1);
  libusb_transfer* t = libusb_alloc_transfer(0);
  // The transfer has no handle either, but the entry checked below names the endpoint, so that is
  // what gets reported.
  t->endpoint = 0x01;
  EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_IO);
  libusb_free_transfer(t);
  EXPECT_EQ(libusb_handle_events(ctx), LIBUSB_ERROR_OTHER);
  libusb_exit(ctx);

  char text[128];
  // ctx was released above and serves here only as a number. %08llx sets a minimum width: 0x1234
  // prints as 0x00001234, while a longer pointer keeps its upper digits.
  snprintf(text, sizeof text, "*** QMLIBUSB ***: libusb_init(context:0x%08llx)",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(ctx)));
  // The last argument is 2 for the entries of calls that succeed and 0 for the two failures.
  EXPECT_TRUE(log.logged("KV_LIBUSB", text, "libusb_init", 2));
  EXPECT_TRUE(log.logged("KV_LIBUSB", "get device list!", "libusb_get_device_list", 2));
  // Logged by the enumeration helper beneath libusb_get_device_list, under the same module id.
  EXPECT_TRUE(log.logged("KV_LIBUSB", "no more items!", "kv_dev_get_usb_tree", 2));
  EXPECT_TRUE(log.logged("KV_LIBUSB", "Unknown endpoint ID specified! 1", "libusb_submit_transfer", 0));
  // Without a registration the event value is 0, printed as 0x00000000; the trailing newline
  // belongs to the logged text.
  snprintf(text, sizeof text, "*** QMLIBUSB ***: libusb_handle_events() - ctx->event:0x%08llx\n", 0ull);
  EXPECT_TRUE(log.logged("KV_LIBUSB", text, "libusb_handle_events", 0));
  snprintf(text, sizeof text, "libusb_exit ctx = %llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(ctx)));
  EXPECT_TRUE(log.logged("KV_LIBUSB", text, "libusb_exit", 2));
  const std::vector<kov_test::LogEntry> entries = log.entries_of("KV_LIBUSB");
  // Stops here if nothing was logged, as entries[0] would then read past the end.
  ASSERT_FALSE(entries.empty());
  EXPECT_NE(entries[0].file.find("usb/libusb/src/"), std::string::npos);  // the source file's path
}

}  // namespace
