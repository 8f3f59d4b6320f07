// Connect and disconnect notifications through the scripted modules' blocking "connect_disconnect".
#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "camera_sdk_fixture.h"
#include "kov_test/eventually.h"

using namespace camera_test;

namespace {

struct Waiters {
  int now = 0, total = 0;
  long long last_release = 0;
};
Waiters waiters(const ScriptedModule& m) {
  Waiters w;
  kov_test::symbol<void (*)(int*, int*, long long*)>(m.library, "test_waiters")(&w.now, &w.total, &w.last_release);
  return w;
}
void event(const ScriptedModule& m, const char* text) {
  kov_test::symbol<void (*)(const char*)>(m.library, "test_event")(text);
}

struct Events {
  std::mutex mutex;
  std::vector<std::string> seen;
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
  }
};
void on_connect(const char* serial, int port, void* context) {
  Events* e = static_cast<Events*>(context);
  std::lock_guard<std::mutex> lock(e->mutex);
  e->seen.push_back(std::string("connect ") + serial + " " + std::to_string(port));
}
void on_disconnect(const char* serial, void* context) {
  Events* e = static_cast<Events*>(context);
  std::lock_guard<std::mutex> lock(e->mutex);
  e->seen.push_back(std::string("disconnect ") + serial);
}

class HotPlug : public CameraSdk {
 protected:
  void TearDown() override {
    CAM(qm_camera_set_camera_connect_callback)(nullptr, nullptr);
    CAM(qm_camera_set_camera_disconnect_callback)(nullptr, nullptr);
    CameraSdk::TearDown();
    EXPECT_EQ(waiters(vq).now, 0);
    EXPECT_EQ(waiters(pelko).now, 0);
  }
  // Each module has one thread waiting, after `more` waits since the test began.
  bool both_waiting(int vq_more, int pelko_more) {
    return kov_test::eventually([&] {
      return waiters(vq).now == 1 && waiters(pelko).now == 1 && waiters(vq).total == vq_before + vq_more &&
             waiters(pelko).total == pelko_before + pelko_more;
    });
  }
  void SetUp() override {
    CameraSdk::SetUp();
    vq_before = waiters(vq).total;
    pelko_before = waiters(pelko).total;
  }
  int vq_before = 0, pelko_before = 0;
};

TEST_F(HotPlug, ConnectMapsTheCameraAndDisconnectNamesIt) {
  Events events;
  ASSERT_EQ(CAM(qm_camera_set_camera_connect_callback)(on_connect, &events), 0);
  ASSERT_EQ(CAM(qm_camera_set_camera_disconnect_callback)(on_disconnect, &events), 0);  // no second thread
  ASSERT_TRUE(both_waiting(1, 1));
  vq.devices("D");
  vq.reply("D", "sernum", 0, "S9");
  vq.reply("D", "usb_speed", 0, "USB 3.0");
  event(vq, "1,D");
  ASSERT_TRUE(kov_test::eventually([&] { return events.size() == 1; }));
  void* cam = nullptr;
  EXPECT_EQ(CAM(qm_camera_open_camera)("S9", &cam), 0);
  EXPECT_EQ(CAM(qm_camera_close_camera)(cam), 0);
  // Not events: another kind, a missing id, no comma. Then a removal of a known and of an unknown id.
  event(vq, "2,D");
  event(vq, "1,");
  event(vq, "D");
  event(pelko, "0,never-seen");
  event(vq, "0,D");
  ASSERT_TRUE(kov_test::eventually([&] { return events.size() == 3; }));
  {
    std::lock_guard<std::mutex> lock(events.mutex);
    EXPECT_EQ(events.seen[0], "connect S9 2");
    // The two modules' threads report independently: order the removals by name.
    std::vector<std::string> removals(events.seen.begin() + 1, events.seen.end());
    std::sort(removals.begin(), removals.end());
    EXPECT_EQ(removals[0], "disconnect ");
    EXPECT_EQ(removals[1], "disconnect S9");
  }
  ASSERT_TRUE(both_waiting(6, 2));
}

TEST_F(HotPlug, CloseJoinsTheVqThreadFirstAndOpenAgainRestarts) {
  Events events;
  ASSERT_EQ(CAM(qm_camera_set_camera_connect_callback)(on_connect, &events), 0);
  ASSERT_TRUE(both_waiting(1, 1));
  // A second open releases and joins the waiting threads; a callback set then starts one thread each.
  ASSERT_EQ(CAM(qm_camera_open_sdk)(), 0);
  EXPECT_EQ(waiters(vq).now, 0);
  EXPECT_EQ(waiters(pelko).now, 0);
  ASSERT_EQ(CAM(qm_camera_set_camera_connect_callback)(on_connect, &events), 0);
  ASSERT_TRUE(both_waiting(2, 2));
  EXPECT_EQ(CAM(qm_camera_close_sdk)(), 0);
  EXPECT_EQ(waiters(vq).now, 0);
  EXPECT_EQ(waiters(pelko).now, 0);
  EXPECT_LT(waiters(vq).last_release, waiters(pelko).last_release);
  ASSERT_EQ(CAM(qm_camera_open_sdk)(), 0);  // for TearDown's close
}

}  // namespace
