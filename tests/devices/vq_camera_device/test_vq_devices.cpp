// Discovery, opening, the data keys and column balance, end to end through the SDK main library.
#include <stdlib.h>

#include "kov_test/threads.h"

#include "vq_fixture.h"

using namespace vq_test;

namespace {

TEST_F(VqModule, DiscoveryListsEveryCameraNotOpenedHere) {
  EXPECT_EQ(vq_ids(), ".");
  const int a = plug({"S-A", "VQA"});
  EXPECT_EQ(vq_ids(), "VQA,.");
  plug({"S-B", "VQB"});
  plug({"S-C", "VQC"});
  EXPECT_EQ(vq_ids(), "VQA,VQB,VQC,.");
  // Each probe asked "id" once and closed the camera again.
  EXPECT_EQ(command_texts(a), std::vector<std::string>({"id", "id"}));
  EXPECT_EQ(kov_sim_open_count(a), 0);
  // An opened camera is held exclusively: discovery cannot probe it and leaves it out.
  void* b = open("VQB");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(vq_ids(), "VQA,VQC,.");
  close(b);
  EXPECT_EQ(vq_ids(), "VQA,VQB,VQC,.");
  // A camera that refuses "id" is not listed.
  kov_sim_camera_fault(a, KOV_SIM_CAM_ID_REFUSED, 1, 0, 0, "id");
  EXPECT_EQ(vq_ids(), "VQB,VQC,.");
  // A camera that never answers "id" is given up at the probe's own 200 ms (on the test clock), not at
  // the driver's 30 seconds, and is not listed. (It is alone: on the test clock every other reply would
  // come late too.)
  kov_sim_unplug(kov_sim_find("S-B"));
  kov_sim_unplug(kov_sim_find("S-C"));
  kp_test_clock_enable(1);
  kov_sim_camera_fault(a, KOV_SIM_CAM_REPLY_NONE, 1, 0, 0, "id");
  // The probe's give-up and the stale-reply waits after it advance the test clock by their time-outs, a
  // number of them that depends on how the threads meet; the driver's own bound would be 30 seconds.
  const uint64_t before = kp_steady_ms();
  EXPECT_EQ(vq_ids(), ".");
  EXPECT_LT(kp_steady_ms() - before, 30000u);
  kp_test_clock_enable(0);
  EXPECT_EQ(kov_sim_open_count(a), 0);
}

TEST_F(VqModule, CreateTakesTheIdWithOneLeadingBlank) {
  plug({"S-A", "VQA"});
  EXPECT_EQ(vq_ids(), "VQA,.");
  const char* ids[] = {"VQA", " VQA", "  VQA", "VQX", ""};
  const bool opens[] = {true, true, false, false, false};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(ids[i]);
    void* h = open(ids[i]);
    EXPECT_EQ(h != nullptr, opens[i]);
    if (h) close(h);
  }
  // The module's own create refuses null arguments.
  void* m = kp_lib_load("zuzuzuri_kov_vq_camera_device");
  ASSERT_NE(m, nullptr);
  auto get_function = reinterpret_cast<void* (*)(const char*)>(kp_lib_symbol(m, "qm_get_function"));
  auto create = reinterpret_cast<kov::device_create_fn>(get_function("create"));
  void* device = &device;
  EXPECT_EQ(create(nullptr, &device), 1);
  EXPECT_EQ(create("VQA", nullptr), 1);
  EXPECT_EQ(get_function("get_device_module_ids"), nullptr);
  EXPECT_EQ(get_function("get_data "), nullptr);
  for (const char* name : {"get_devices", "get_device_ids", "close_device", "create", "destroy", "get_data",
                           "set_data", "get_module_data", "set_module_data"})
    EXPECT_NE(get_function(name), nullptr) << name;
  auto get_data = reinterpret_cast<kov::device_get_data_fn>(get_function("get_data"));
  auto set_data = reinterpret_cast<kov::device_set_data_fn>(get_function("set_data"));
  char value[16];
  EXPECT_EQ(get_data(nullptr, "id", value, sizeof value), 1);
  EXPECT_EQ(set_data(nullptr, "id", value, sizeof value), 1);
  auto get_module_data = reinterpret_cast<kov::device_get_module_data_fn>(get_function("get_module_data"));
  EXPECT_EQ(get_module_data("version", nullptr, 0), 1);
  EXPECT_EQ(get_module_data("version", value, sizeof value), 0);
  EXPECT_STREQ(value, "1.0");
  kp_lib_unload(m);
}

TEST_F(VqModule, DataKeysAnswerOrForward) {
  const int cam = plug({"S-A", "VQA", 64, 32, 12});
  ASSERT_EQ(vq_ids(), "VQA,.");
  void* h = open("VQA");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(get(h, "ccoff"), "off");
  struct Row {
    const char* key;
    int result;
    const char* value;     // written into the value
    const char* commands;  // what the camera received, joined by '|'
  };
  const Row rows[] = {
      {"image_poll_timeout_ms", 0, "100", ""},
      {"usb_speed", 0, "USB 3.0", ""},
      {"image_metadata", 0, "on", ""},
      {"acquisition_bytes_per_frame", 0, "4096", "image_width|image_height"},
      {"ccon", 0, "on", ""},
      {"ccoff", 0, "off", ""},
      {"ccdump", 0, "dump", ""},
      {"exp", 0, "", "exp"},
      {"image_width.max", 0, "64", "image_width.max"},
      {"no_such_word", 0, "error: Command not found", "no_such_word"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    kov_sim_camera_log_clear(cam);
    int result = -1;
    const std::string value = get(h, r.key, &result);
    EXPECT_EQ(result, r.result);
    if (strcmp(r.key, "exp") == 0) {
      char direct[64] = {};
      kov_sim_camera_get(cam, "exp", direct, sizeof direct);
      EXPECT_EQ(value, direct);  // the reply comes back unchanged
    } else {
      EXPECT_EQ(value, r.value);
    }
    std::string sent;
    for (const std::string& c : command_texts(cam)) sent += (sent.empty() ? "" : "|") + c;
    EXPECT_EQ(sent, r.commands);
  }
  // Sets: the module's own keys send nothing; others go to the camera and its reply comes back.
  kov_sim_camera_log_clear(cam);
  EXPECT_EQ(set(h, "image_poll_timeout_ms", "250"), 0);
  EXPECT_EQ(get(h, "image_poll_timeout_ms"), "250");
  EXPECT_EQ(set(h, "image_metadata", "on"), 0);
  EXPECT_EQ(get(h, "acquisition_bytes_per_frame"), "20480");  // 64 x 32 x 2 + 16,384
  EXPECT_EQ(get(h, "image_metadata"), "on");
  EXPECT_EQ(set(h, "image_metadata", "yes"), 0);
  EXPECT_EQ(get(h, "acquisition_bytes_per_frame"), "4096");
  char reply[1024] = {};
  EXPECT_EQ(sdk.qm_set_data(h, "gain 3", reply, sizeof reply), 0);
  EXPECT_STREQ(reply, "3");
  EXPECT_EQ(command_texts(cam),
            std::vector<std::string>({"image_width", "image_height", "image_width", "image_height", "gain 3"}));
  // Null arguments and a closed device.
  char value[64];
  EXPECT_EQ(sdk.qm_get_data(h, "image_poll", nullptr, 0), 6);
  EXPECT_EQ(sdk.qm_get_data(h, "image_wait_per_frame", nullptr, 0), 6);
  // A reply that comes after the time-out is not taken as the next command's answer (on the real clock:
  // the reply is 0.4 seconds late, the module gives up at 0.2 and drops it when it comes).
  kov_sim_camera_fault(cam, KOV_SIM_CAM_REPLY_LATE, 1, 0, 400, "exp.max");
  int result = -1;
  EXPECT_EQ(get(h, "exp.max", &result), "");
  EXPECT_EQ(result, 6);
  EXPECT_EQ(get(h, "image_width"), "64");
  EXPECT_EQ(get(h, "image_height"), "32");
  // Replies without their zero byte are cut to the caller's buffer.
  kov_sim_camera_fault(cam, KOV_SIM_CAM_REPLY_UNTERMINATED, 1, 0, 0, "exp");
  memset(value, 'x', sizeof value);
  EXPECT_EQ(sdk.qm_get_data(h, "exp", value, 8), 0);
  EXPECT_EQ(strlen(value), 7u);
  // A command text that does not fit one transfer is refused before it is sent.
  const std::string long_key(1024, 'a');
  kov_sim_camera_log_clear(cam);
  EXPECT_EQ(sdk.qm_get_data(h, long_key.c_str(), value, sizeof value), 6);
  EXPECT_TRUE(command_texts(cam).empty());
  // A failed forwarded command: no reply within the 200 ms (on the test clock; last, since every healthy
  // reply would also come late on it).
  kp_test_clock_enable(1);
  kov_sim_camera_fault(cam, KOV_SIM_CAM_REPLY_NONE, 1, 0, 0, "exp");
  const uint64_t before = kp_steady_ms();
  EXPECT_EQ(get(h, "exp", &result), "");
  EXPECT_EQ(result, 6);
  EXPECT_LT(kp_steady_ms() - before, 5000u);  // the module's own time-out, not the driver's 30 seconds
  kov_sim_camera_fault(cam, KOV_SIM_CAM_REPLY_NONE, 1, 0, 0, "exp 10");
  EXPECT_EQ(set(h, "exp 10"), 7);
  kp_test_clock_enable(0);
  close(h);
}

// Commands from several threads to one camera: each exchange is whole, so every thread reads its own reply.
TEST_F(VqModule, CommandsFromSeveralThreadsGetTheirOwnReplies) {
  const int cam = plug({"S-A", "VQA", 64, 32, 12});
  ASSERT_EQ(vq_ids(), "VQA,.");
  void* h = open("VQA");
  ASSERT_NE(h, nullptr);
  const char* keys[] = {"image_width", "image_height", "image_width.max", "pixel_bit_depth"};
  std::string expected[4];
  for (int i = 0; i < 4; ++i) {
    char direct[64] = {};
    kov_sim_camera_get(cam, keys[i], direct, sizeof direct);
    expected[i] = direct;
  }
  std::atomic<int> wrong{0};
  kov_test::run_together(4, [&](int i) {
    for (int n = 0; n < 50; ++n)
      if (get(h, keys[i]) != expected[i]) ++wrong;
  });
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(VqModule, UsbSpeedOfEachBusSpeed) {
  const std::pair<uint32_t, const char*> speeds[] = {{1, "USB 1.0"}, {2, "USB 2.0"}, {4, "USB 3.0"}, {3, "UNKNOWN"}};
  for (const auto& [speed, text] : speeds) {
    SCOPED_TRACE(text);
    Camera c{"S-A", "VQA"};
    c.speed = speed;
    plug(c);
    ASSERT_EQ(vq_ids(), "VQA,.");
    void* h = open("VQA");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(get(h, "usb_speed"), text);
    close(h);
    kov_sim_reset();
  }
}

// Column balance: a camera of width 100 with gains 0 to 4.
TEST_F(VqModule, ColumnBalanceDownloadsOnceAndOnRequest) {
  const int cam = plug({"S-CC", "VQCC", 100, 32, 10});
  ASSERT_EQ(vq_ids(), "VQCC,.");
  kov_sim_camera_log_clear(cam);
  void* h = open("VQCC");
  ASSERT_NE(h, nullptr);
  std::vector<std::string> expected = {"prnu crc 0", "image_width.max", "gain.max"};
  for (int g = 0; g <= 4; ++g) {
    expected.push_back("prnu r " + std::to_string(g) + " 0 100");
    expected.push_back("prnu r " + std::to_string(g) + " 40 90");
  }
  std::vector<std::string> sent = command_texts(cam);
  EXPECT_EQ(sent, expected);
  close(h);
  // Opened again: the tables come from the cache.
  kov_sim_camera_log_clear(cam);
  h = open("VQCC");
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(command_texts(cam).empty());
  // "ccload" downloads again.
  EXPECT_EQ(get(h, "ccload"), "reloaded column balance data from camera (prnu)");
  EXPECT_EQ(command_texts(cam), expected);
  close(h);
}

}  // namespace

namespace {

// Closing the SDK uninitialises the module (the driver and the kernel are unbound); opening it again
// binds them afresh, and the cameras answer as before.
TEST_F(VqModule, WorksAgainAfterTheSdkIsClosedAndOpened) {
  const int cam = plug({"S-A", "VQA"});
  ASSERT_EQ(vq_ids(), "VQA,.");
  void* h = open("VQA");
  ASSERT_NE(h, nullptr);
  close(h);
  ASSERT_EQ(sdk.qm_close_sdk(), 0);
  ASSERT_EQ(sdk.qm_open_sdk(), 0);
  EXPECT_EQ(vq_ids(), "VQA,.");
  h = open("VQA");
  ASSERT_NE(h, nullptr);
  kov_sim_camera_log_clear(cam);
  EXPECT_EQ(get(h, "image_width"), "64");
  EXPECT_EQ(command_texts(cam), std::vector<std::string>({"image_width"}));
  close(h);
}

}  // namespace
