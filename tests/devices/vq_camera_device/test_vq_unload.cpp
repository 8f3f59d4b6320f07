// Closing the SDK uninitialises the device modules while the hot-plug monitor lives on (here the test
// holds it open): the close waits for a hot-plug callback in progress, arrivals after it reach no module,
// and a reopened SDK is subscribed again. In a process of its own (it closes and reopens the SDK).
#include <atomic>
#include <future>

#include "kov/usb_hotplug_monitor.h"
#include "vq_fixture.h"

using namespace vq_test;

namespace {

// Cameras of product ids no module subscribes to, seen by the test's own subscriptions. The monitor
// calls its subscribers one at a time in the order of the notifications: a marker's arrival comes after
// those plugged before it, and while the gate's callback holds the monitor the later arrivals wait.
constexpr int kMarkerProduct = 0x4777, kGateProduct = 0x4778;

struct TestPair {
  std::atomic<int> arrivals{0};
  std::atomic<bool> hold{false};  // the callback waits while set
};
TestPair g_marker, g_gate;

void test_callback(int event, const char*, void* context) {
  auto* pair = static_cast<TestPair*>(context);
  if (event != HOTPLUG_CONNECT) return;
  ++pair->arrivals;
  while (pair->hold.load()) kp_sleep_ms(1);
}

// The test's own hold on the monitor, with the marker's and the gate's subscriptions.
struct MonitorHold {
  void* library = kp_lib_load("zuzuzuri_kov_usb_hotplug_monitor.dll");
  hotplug_open_fn open = library ? reinterpret_cast<hotplug_open_fn>(kp_lib_symbol(library, "open")) : nullptr;
  hotplug_close_fn close = library ? reinterpret_cast<hotplug_close_fn>(kp_lib_symbol(library, "close")) : nullptr;
  hotplug_event_subscribe_fn subscribe =
      library ? reinterpret_cast<hotplug_event_subscribe_fn>(kp_lib_symbol(library, "hotplug_event_subscribe")) : nullptr;
  bool ok() const { return open && close && subscribe; }
  bool start() {
    return ok() && open() == 0 && subscribe(MAKER_USB_VENDOR_ID, kMarkerProduct, test_callback, &g_marker) == 0 &&
           subscribe(MAKER_USB_VENDOR_ID, kGateProduct, test_callback, &g_gate) == 0;
  }
  ~MonitorHold() {
    g_gate.hold.store(false);
    if (ok()) {
      subscribe(MAKER_USB_VENDOR_ID, kMarkerProduct, nullptr, nullptr);
      subscribe(MAKER_USB_VENDOR_ID, kGateProduct, nullptr, nullptr);
      close();
    }
    if (library) kp_lib_unload(library);
  }
};

class VqUnload : public VqModule {
 protected:
  static int plug_model(const char* model, const char* serial, uint16_t product = 0) {
    kov_sim_camera_config k{};
    k.model = model;
    k.serial = serial;
    k.product_id = product;
    return kov_sim_camera_plug(&k);
  }
  std::future<std::string> wait_event(const char* module) {
    return std::async(std::launch::async, [module] {
      char text[256] = {};
      EXPECT_EQ(sdk.qm_device_module_get_data(module, "connect_disconnect", text, sizeof text), 0);
      return std::string(text);
    });
  }
};

TEST_F(VqUnload, TheCloseWaitsForAProbeArrivalsAfterItReachNoModuleAndAReopenedSdkHearsThem) {
  MonitorHold monitor;
  ASSERT_TRUE(monitor.start());

  // A camera whose answer to the arrival probe's "id" comes late: the close waits for the probe (the
  // module's reply limit ends it) instead of tearing the driver down under it. The gate holds the
  // monitor until the late reply is set up, so the probe cannot be first.
  g_gate.hold.store(true);
  ASSERT_GT(plug_model("vq", "S-GATE", kGateProduct), 0);
  ASSERT_TRUE(eventually([] { return g_gate.arrivals.load() == 1; }));
  const int slow = plug_model("vq", "S-SLOW");
  ASSERT_GT(slow, 0);
  ASSERT_EQ(kov_sim_fault(slow, 0x82, KOV_SIM_FAULT_DELAY, 1, 2000), 0);
  g_gate.hold.store(false);
  ASSERT_TRUE(eventually([&] { return kov_sim_camera_log_count(slow) >= 1; }));  // "id" is out
  ASSERT_EQ(sdk.qm_close_sdk(), 0);
  EXPECT_EQ(kov_sim_open_count(slow), 0);
  kov_sim_unplug(slow);

  // A VQ and a Pelko camera arrive while the modules are closed; the marker's arrival is reported after
  // their callbacks would have run (a Pelko arrival probe waits a second first). Nobody probes them.
  const int vq = plug_model("vq", "S-U1");
  const int pelko = plug_model("pelko", "P-U1");
  ASSERT_GT(vq, 0);
  ASSERT_GT(pelko, 0);
  ASSERT_GT(plug_model("vq", "S-MARK", kMarkerProduct), 0);
  EXPECT_TRUE(eventually([] { return g_marker.arrivals.load() == 1; }));
  EXPECT_EQ(kov_sim_camera_log_count(vq), 0);
  EXPECT_EQ(kov_sim_camera_log_count(pelko), 0);
  kov_sim_unplug(vq);
  kov_sim_unplug(pelko);

  // Reopened, both modules report arrivals again.
  ASSERT_EQ(sdk.qm_open_sdk(), 0);
  auto vq_arrival = wait_event(kov::kVqDeviceModuleName);
  plug({"S-U2", "VQU2"});
  ASSERT_EQ(vq_arrival.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(vq_arrival.get(), "1,VQU2");
  auto pelko_arrival = wait_event(kov::kPelkoDeviceModuleName);
  ASSERT_GT(plug_model("pelko", "P-U2"), 0);
  ASSERT_EQ(pelko_arrival.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(pelko_arrival.get().rfind("1,", 0), 0u);
}

}  // namespace
