// Hot-plug reports through "connect_disconnect", in a process of their own (the module keeps its last
// event for the life of the process).
#include <future>
#include <thread>

#include "vq_fixture.h"

using namespace vq_test;

namespace {

class VqHotplug : public VqModule {
 protected:
  // One "connect_disconnect" answer (a thread of its own, as the camera interface library waits).
  std::future<std::string> wait_event() {
    return std::async(std::launch::async, [] {
      char text[300];
      memset(text, 'x', sizeof text);
      text[299] = '\0';
      EXPECT_EQ(sdk.qm_device_module_get_data(kov::kVqDeviceModuleName, "connect_disconnect", text, 256), 0);
      return std::string(text);
    });
  }
  void release() {
    EXPECT_EQ(sdk.qm_device_module_set_data(kov::kVqDeviceModuleName, "connect_disconnect_release", nullptr, 0), 0);
  }
  static bool ready(std::future<std::string>& f) {
    return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
};

TEST_F(VqHotplug, ArrivalsRemovalsAndReleases) {
  // A release before any event wakes the request, which writes nothing.
  auto none = wait_event();
  release();
  ASSERT_TRUE(ready(none));
  EXPECT_EQ(none.get(), std::string(299, 'x'));

  // A camera that answers "id" with a refusal is not recorded and wakes nobody.
  kov_sim_camera_config r{};
  r.model = "vq";
  r.serial = "S-R";
  r.id = "error_camera";
  const int refusing = kov_sim_camera_plug(&r);
  ASSERT_GT(refusing, 0);
  auto nothing = wait_event();
  EXPECT_TRUE(eventually([&] { return kov_sim_camera_log_count(refusing) >= 1 && kov_sim_open_count(refusing) == 0; }));
  EXPECT_EQ(nothing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  kov_sim_unplug(refusing);  // a removal of a path never recorded: no event either
  EXPECT_EQ(nothing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release();
  ASSERT_TRUE(ready(nothing));
  EXPECT_EQ(nothing.get(), std::string(299, 'x'));

  const int a = plug({"S-A", "VQA"});
  auto arrival = wait_event();
  ASSERT_TRUE(ready(arrival));
  EXPECT_EQ(arrival.get(), "1,VQA");
  // The arrival probe asked "id" and closed the camera again (its log was read and cleared by plug()).
  EXPECT_EQ(kov_sim_open_count(a), 0);

  kov_sim_unplug(a);
  auto removal = wait_event();
  ASSERT_TRUE(ready(removal));
  EXPECT_EQ(removal.get(), "0,VQA");
  // A release after an event writes that event again.
  auto again = wait_event();
  kp_sleep_ms(20);
  EXPECT_EQ(again.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release();
  ASSERT_TRUE(ready(again));
  EXPECT_EQ(again.get(), "0,VQA");

  // Two cameras plugged at once: two answers.
  kov_sim_camera_config b{}, c{};
  b.model = c.model = "vq";
  b.serial = "S-B";
  b.id = "VQB";
  c.serial = "S-C";
  c.id = "VQC";
  ASSERT_GT(kov_sim_camera_plug(&b), 0);
  ASSERT_GT(kov_sim_camera_plug(&c), 0);
  auto first = wait_event();
  ASSERT_TRUE(ready(first));
  auto second = wait_event();
  ASSERT_TRUE(ready(second));
  EXPECT_EQ(first.get(), "1,VQB");
  EXPECT_EQ(second.get(), "1,VQC");

  // A serial in lower case: discovery records the path as enumerated, the monitor reports it in upper
  // case, and the removal is still matched.
  const int low = plug({"s-low", "VQL"});
  auto low_arrival = wait_event();
  ASSERT_TRUE(ready(low_arrival));
  EXPECT_EQ(low_arrival.get(), "1,VQL");
  EXPECT_NE(vq_ids().find("VQL,"), std::string::npos);
  kov_sim_unplug(low);
  auto low_removal = wait_event();
  ASSERT_TRUE(ready(low_removal));
  EXPECT_EQ(low_removal.get(), "0,VQL");
}

}  // namespace
