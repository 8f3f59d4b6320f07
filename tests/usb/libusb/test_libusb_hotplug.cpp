// Hot-plug callbacks over the hot-plug monitor, driven by the simulated bus's plug and unplug.
#include <atomic>
#include <thread>

#include "libusb_fixture.h"

using namespace libusb_test;

namespace {

constexpr uint16_t kSentinel = 0x4FFF;

class Hotplug : public LibusbTest {
 protected:
  // A second context registered for a pair of its own: once it hears a sentinel device, every
  // notification before it has been handled by the monitor.
  libusb_context* sentinel_ctx = nullptr;
  HotplugCalls sentinel;
  int sentinels = 0;

  void SetUp() override {
    LibusbTest::SetUp();
    ASSERT_EQ(libusb_init(&sentinel_ctx), LIBUSB_SUCCESS);
    libusb_hotplug_callback_handle h = 0;
    ASSERT_EQ(libusb_hotplug_register_callback(sentinel_ctx, 3, 0, kVendor, kSentinel, -1, HotplugCalls::callback,
                                               &sentinel, &h),
              LIBUSB_SUCCESS);
  }
  void TearDown() override {
    libusb_exit(sentinel_ctx);
    LibusbTest::TearDown();
  }
  void drain() {
    const size_t before = sentinel.snapshot().size();
    plug(kSentinel, ("SENTINEL" + std::to_string(sentinels++)).c_str());
    ASSERT_TRUE(sentinel.wait_for(before + 1));
  }
  int register_for(libusb_context* c, uint16_t pid, HotplugCalls* calls) {
    libusb_hotplug_callback_handle h = 0;
    EXPECT_EQ(libusb_hotplug_register_callback(c, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                                               0, kVendor, pid, LIBUSB_HOTPLUG_MATCH_ANY, HotplugCalls::callback,
                                               calls, &h),
              LIBUSB_SUCCESS);
    EXPECT_NE(h, 0);
    return h;
  }
};

TEST_F(Hotplug, ArrivalAndRemovalReachTheCallbackWithOneRecord) {
  HotplugCalls calls;
  register_for(ctx, 0x4001, &calls);
  plug(0x4002, "OTHER");                                               // another pair: not reported
  const int cam = plug(0x4001, "lowcase", 4, 0, KOV_SIM_PATH_LOWERCASE);  // the monitor upper-cases it
  ASSERT_TRUE(calls.wait_for(1));
  HotplugCall arrived = calls.snapshot()[0];
  EXPECT_EQ(arrived.ctx, ctx);
  EXPECT_EQ(arrived.event, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
  EXPECT_EQ(arrived.descriptor.idVendor, kVendor);
  EXPECT_EQ(arrived.descriptor.idProduct, 0x4001);
  EXPECT_EQ(arrived.descriptor.bcdUSB, 0x0300);
  EXPECT_EQ(listed(0x4001), arrived.device);  // the list finds the arrival's record

  ASSERT_EQ(kov_sim_unplug(cam), 0);
  ASSERT_TRUE(calls.wait_for(2));
  drain();
  const std::vector<HotplugCall> all = calls.snapshot();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].event, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
  EXPECT_EQ(all[1].device, arrived.device);
  // The removed record stays readable until libusb_exit; it cannot be opened.
  libusb_device_descriptor d{};
  EXPECT_EQ(libusb_get_device_descriptor(arrived.device, &d), LIBUSB_SUCCESS);
  libusb_device_handle* h = nullptr;
  EXPECT_EQ(libusb_open(arrived.device, &h), LIBUSB_ERROR_NO_DEVICE);

  // Plugged again: a new record; a device listed before its removal is reported with the listed record.
  const int again = plug(0x4001, "lowcase", 4, 0, KOV_SIM_PATH_LOWERCASE);
  ASSERT_TRUE(calls.wait_for(3));
  libusb_device* fresh = calls.snapshot()[2].device;
  EXPECT_NE(fresh, arrived.device);
  EXPECT_EQ(listed(0x4001), fresh);
  ASSERT_EQ(kov_sim_unplug(again), 0);
  ASSERT_TRUE(calls.wait_for(4));
  EXPECT_EQ(calls.snapshot()[3].device, fresh);
}

TEST_F(Hotplug, OneRegistrationPerContext) {
  HotplugCalls first, second;
  const int handle = register_for(ctx, 0x4001, &first);
  libusb_hotplug_callback_handle h = 0;
  EXPECT_EQ(libusb_hotplug_register_callback(ctx, 3, 0, kVendor, 0x4002, -1, HotplugCalls::callback, &second, &h),
            LIBUSB_SUCCESS);
  EXPECT_EQ(h, handle);
  plug(0x4002, "P2");
  plug(0x4001, "P1");
  ASSERT_TRUE(first.wait_for(1));
  drain();
  EXPECT_EQ(first.snapshot().size(), 1u);
  EXPECT_TRUE(second.snapshot().empty());
}

TEST_F(Hotplug, HandleEventsBlocksUntilTheRegistrationIsWithdrawn) {
  HotplugCalls calls;
  const int handle = register_for(ctx, 0x4001, &calls);
  std::atomic<int> result{1};
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    result = libusb_handle_events(ctx);
    returned = true;
  });
  const int cam = plug(0x4001, "EV");
  ASSERT_TRUE(calls.wait_for(1));  // callbacks do not end it
  kov_sim_unplug(cam);
  ASSERT_TRUE(calls.wait_for(2));
  EXPECT_FALSE(returned.load());
  libusb_hotplug_deregister_callback(ctx, handle + 1000);  // not this registration's handle
  drain();
  EXPECT_FALSE(returned.load());
  libusb_hotplug_deregister_callback(ctx, handle);
  waiter.join();
  EXPECT_EQ(result.load(), LIBUSB_SUCCESS);
  EXPECT_EQ(libusb_handle_events(ctx), LIBUSB_SUCCESS);  // withdrawn already: at once

  // No callback after the withdrawal.
  plug(0x4001, "AFTER");
  drain();
  EXPECT_EQ(calls.snapshot().size(), 2u);

  // A new registration blocks it again; libusb_exit with the registration held wakes it.
  register_for(ctx, 0x4001, &calls);
  returned = false;
  std::atomic<uint64_t> tid{0};
  std::thread again([&] {
    tid = kp_thread_id();
    result = libusb_handle_events(ctx);
    returned = true;
  });
  ASSERT_TRUE(eventually([&] { return tid.load() != 0; }));
  ASSERT_TRUE(asleep(tid.load()));  // inside libusb_handle_events (a program must not exit before that)
  EXPECT_FALSE(returned.load());
  libusb_exit(ctx);
  again.join();
  EXPECT_EQ(result.load(), LIBUSB_SUCCESS);
  ASSERT_EQ(libusb_init(&ctx), LIBUSB_SUCCESS);  // for TearDown
  plug(0x4001, "AFTER_EXIT");
  drain();
  EXPECT_EQ(calls.snapshot().size(), 2u);
}

TEST_F(Hotplug, ExitWhileTheMonitorReports) {
  // Contexts come and go while arrivals and removals are reported to them.
  std::atomic<bool> stop{false};
  std::thread bus([&] {
    for (int i = 0; !stop.load(); ++i) {
      const int id = plug(0x4001, ("CHURN" + std::to_string(i)).c_str());
      kov_sim_unplug(id);
    }
  });
  for (int round = 0; round < 20; ++round) {
    libusb_context* c = nullptr;
    ASSERT_EQ(libusb_init(&c), LIBUSB_SUCCESS);
    HotplugCalls calls;
    register_for(c, 0x4001, &calls);
    libusb_device** list = nullptr;
    libusb_get_device_list(c, &list);
    libusb_free_device_list(list, 1);
    libusb_exit(c);
  }
  stop = true;
  bus.join();
}

}  // namespace
