// Connect and disconnect notifications of simulated cameras plugged, pulled out and plugged again. A
// process of its own: the VQ module queues every hot-plug event from its first initialise, so cameras of
// other tests would be reported here too.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "camera_sim_fixture.h"

using namespace road_test;

namespace {

// The events in order, as "connect SERIAL PORT" and "disconnect SERIAL". While `hold` is set a connect
// callback waits, so the module's next events queue behind it.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
  bool hold = false;

  // True once the event has been seen `times` times.
  bool wait_for(const std::string& event, long times = 1) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20),
                            [&] { return std::count(seen.begin(), seen.end(), event) >= times; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    hold = false;
    changed.notify_all();
  }
};

void on_connect(const char* serial, int port, void* context) {
  Events* e = static_cast<Events*>(context);
  std::unique_lock<std::mutex> lock(e->mutex);
  e->seen.push_back(std::string("connect ") + serial + " " + std::to_string(port));
  e->changed.notify_all();
  e->changed.wait(lock, [e] { return !e->hold; });
}
void on_disconnect(const char* serial, void* context) {
  Events* e = static_cast<Events*>(context);
  std::lock_guard<std::mutex> lock(e->mutex);
  e->seen.push_back(std::string("disconnect ") + serial);
  e->changed.notify_all();
}

class RoadHotPlug : public ::testing::Test {
 protected:
  void SetUp() override {
    kov_sim_reset();
    ASSERT_NE(sdk_library(), nullptr);
    ASSERT_EQ(SDK(qm_camera_open_sdk)(), 0);
  }
  // Closing the library releases and joins both waiting threads (a held callback is let go first).
  void TearDown() override {
    events.release();
    EXPECT_EQ(SDK(qm_camera_close_sdk)(), 0);
    kov_sim_reset();
  }
  // Outlives the waiting threads whatever a failing test leaves.
  Events& events = *new Events;
};

TEST_F(RoadHotPlug, CamerasPluggedPulledAndReplugged) {
  ASSERT_EQ(SDK(qm_camera_set_camera_connect_callback)(on_connect, &events), 0);
  ASSERT_EQ(SDK(qm_camera_set_camera_disconnect_callback)(on_disconnect, &events), 0);

  // A VQ camera on USB 3 and a Pelko camera on USB 2, reported with their serial numbers and port types,
  // and openable at once, before any discovery.
  const int vq = plug({"vq", "HV1"});
  ASSERT_TRUE(events.wait_for("connect HV1 2"));
  const int pelko = plug({"pelko", "HK1", KOV_SIM_KIND_MONO, 0, 128, 64, 10, 0, 2});
  ASSERT_TRUE(events.wait_for("connect HK1 1"));
  for (const char* serial : {"HV1", "HK1"}) {
    void* camera = nullptr;
    EXPECT_EQ(SDK(qm_camera_open_camera)(serial, &camera), 0) << serial;
    int port = -1;
    EXPECT_EQ(SDK(qm_camera_get_usb_port_type)(camera, &port), 0);
    EXPECT_EQ(port, serial[1] == 'V' ? KOV_CAMERA_USB_3_0 : KOV_CAMERA_USB_2_0);
    EXPECT_EQ(SDK(qm_camera_close_camera)(camera), 0);
  }

  // Pulled out and plugged in again.
  ASSERT_EQ(kov_sim_unplug(vq), 0);
  EXPECT_TRUE(events.wait_for("disconnect HV1"));
  const int vq_again = kov_sim_camera_replug(vq, nullptr);
  ASSERT_GT(vq_again, 0);
  EXPECT_TRUE(events.wait_for("connect HV1 2", 2));
  ASSERT_EQ(kov_sim_unplug(pelko), 0);
  EXPECT_TRUE(events.wait_for("disconnect HK1"));

  // A camera whose serial number cannot be read when it is reported: its device id stands in for the
  // serial number and the port type is 3, as the speed was not read. The first camera's callback holds
  // the waiting thread while the second camera's serial number is made unreadable.
  {
    std::lock_guard<std::mutex> lock(events.mutex);
    events.hold = true;
  }
  plug({"vq", "HV2"});
  ASSERT_TRUE(events.wait_for("connect HV2 2"));
  const int unreadable = plug({"vq", "HV3"});
  ASSERT_EQ(kov_sim_camera_set(unreadable, "sernum", "Command locked", nullptr, 0), 0);
  events.release();
  EXPECT_TRUE(events.wait_for("connect VQ-HV3 3"));
  void* camera = nullptr;
  EXPECT_EQ(SDK(qm_camera_open_camera)("VQ-HV3", &camera), 0);
  EXPECT_EQ(SDK(qm_camera_close_camera)(camera), 0);
}

}  // namespace
