// The configuration file, the console, the per-camera log file, hot-plug reports and removal, reply
// time-outs on the test clock, and repeated open, close and discovery.
#include <dirent.h>

#include "kov_test/stdout_capture.h"
#include "pelko_fixture.h"

using namespace pelko_test;

namespace {

constexpr char kDefaults[] = "num_usb_buffers=200\nlogging=0\nconsole=0\n\n";  // and a zero byte

std::string defaults_file() { return std::string(kDefaults, sizeof kDefaults); }

class Module : public PelkoTest {
 protected:
  void TearDown() override {
    PelkoTest::TearDown();
    // The values in force outlive a test: put the defaults back.
    write_config(defaults_file());
    if (qm_open_sdk() == 0) qm_close_sdk();
  }

  // The next "connect_disconnect" answer equal to want (earlier events are passed over); empty when
  // none came.
  std::string wait_event(const std::string& want) {
    std::atomic<bool> done{false};
    std::string got;
    std::thread waiter([&] {
      while (!done.load()) {
        char text[300] = {};
        qm_device_module_get_data(kModule, "connect_disconnect", text, sizeof text);
        if (want == text) {
          got = text;
          done = true;
        }
      }
    });
    if (!kov_test::eventually([&] { return done.load(); })) {
      done = true;
      qm_device_module_set_data(kModule, "connect_disconnect_release", nullptr, 0);
    }
    waiter.join();
    return got;
  }

  std::vector<std::string> log_files() {
    std::vector<std::string> names;
    DIR* dir = opendir(appdata->at("KOV").c_str());
    if (!dir) return names;
    while (dirent* e = readdir(dir))
      if (strncmp(e->d_name, "log_", 4) == 0) names.push_back(e->d_name);
    closedir(dir);
    return names;
  }
};

TEST_F(Module, DefaultsAreWrittenWhenTheFileIsMissing) {
  open_sdk();
  EXPECT_EQ(config(), defaults_file());
}

TEST_F(Module, NothingIsWrittenWithoutTheFolder) {
  ASSERT_EQ(rmdir(appdata->at("KOV").c_str()), 0);
  open_sdk();
  struct stat st;
  EXPECT_NE(stat(appdata->at("KOV").c_str(), &st), 0);  // the folder is not created
}

TEST_F(Module, KeysAreReadFromTheFirstSectionOnly) {
  write_config("num_usb_buffers=7\nlogging=0\n[more]\nconsole=1\n");
  kov_test::StdoutCapture out;
  open_sdk();
  // console was not found: the file is rewritten with the values in force, and no console opened.
  EXPECT_EQ(config(), std::string("num_usb_buffers=7\nlogging=0\nconsole=0\n\n") + '\0');
  EXPECT_EQ(out.text().find("console_created"), std::string::npos);
}

TEST_F(Module, ConsoleOnWritesTheModulesLines) {
  write_config("; settings\nnum_usb_buffers=200\nlogging=0\nconsole=1\n");
  kov_test::StdoutCapture out;
  open_sdk();
  plug({.id = "PC"});
  EXPECT_NE(open_device("PC"), nullptr);
  const std::string text = out.text();
  EXPECT_NE(text.find("console_created\n"), std::string::npos);
  EXPECT_NE(text.find("pelko_create() - device_id:\"PC\"\n"), std::string::npos);
  EXPECT_EQ(config(), "; settings\nnum_usb_buffers=200\nlogging=0\nconsole=1\n");  // read whole: left alone
}

TEST_F(Module, LoggingGivesEachOpenCameraALogFile) {
  write_config("num_usb_buffers=200\nlogging=0x1\nconsole=0\n");
  open_sdk();
  plug({.id = "12345"});
  kp_utc_time t{};
  kp_utc_now(&t);
  void* h = open_device("12345");
  ASSERT_NE(h, nullptr);
  char name[128];
  snprintf(name, sizeof name, "log_12345_%d_%d_%d_%d_%d_%d.txt", t.year, t.month, t.day, t.hour, t.minute, t.second);
  ASSERT_EQ(log_files(), std::vector<std::string>{name});
  kp_test_clock_advance_ms(61500);
  EXPECT_EQ(get(h, "image_poll_timeout_ms"), "100");
  EXPECT_EQ(get(h, "exp"), "10000");
  const std::string log = read_file(appdata->at("KOV/") + name);
  EXPECT_NE(log.find("[ 1: 1:500:  0][HOST  ] pelko_get_data() - image_poll_timeout_ms:100\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[HOST  ] pelko_get_data() - sent:\"exp\" recv:\"10000\"\r\n"), std::string::npos) << log;
}

TEST_F(Module, NoLogFileWithLoggingOff) {
  open_sdk();
  plug({.id = "PL"});
  void* h = open_device("PL");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(get(h, "exp"), "10000");
  EXPECT_TRUE(log_files().empty());
}

TEST_F(Module, ArrivalIsReportedWithTheIdAfterAPause) {
  open_sdk();
  const uint64_t before = kp_steady_ms();
  std::thread plugging([&] { plug({.id = "PA1"}); });
  EXPECT_EQ(wait_event("1,PA1"), "1,PA1");
  plugging.join();
  EXPECT_GE(kp_steady_ms() - before, 1000u);
}

TEST_F(Module, ReleaseWithoutAnEventWritesNothing) {
  open_sdk();
  std::string text = "~";
  for (int attempt = 0; attempt < 5 && text != ""; ++attempt) {  // events of the previous test pass first
    char buffer[64] = {};
    qm_device_module_set_data(kModule, "connect_disconnect_release", nullptr, 0);
    qm_device_module_get_data(kModule, "connect_disconnect", buffer, sizeof buffer);
    text = buffer;
  }
  EXPECT_EQ(text, "");
}

TEST_F(Module, RemovalFailsLaterCommandsReleasesTheWaiterAndIsReported) {
  open_sdk();
  const int cam = plug({.id = "PR1", .free_rate = false});
  void* h = open_device("PR1");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(kov_sim_camera_set(cam, "hwtrig", "std hi", nullptr, 0), 0);  // armed, but no frame comes
  std::vector<uint8_t> frames(std::stoul(get(h, "acquisition_bytes_per_frame")) * 2);
  ASSERT_EQ(qm_set_data(h, "arm", frames.data(), static_cast<int>(frames.size())), 0);
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    void* frame = nullptr;
    result = qm_get_data(h, "image_wait_per_frame", &frame, sizeof frame);
  });
  std::string event;
  std::thread reporting([&] { event = wait_event("0,PR1"); });
  ASSERT_EQ(kov_sim_unplug(cam), 0);
  waiter.join();
  reporting.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(event, "0,PR1");
  std::string text;
  EXPECT_EQ(get(h, "exp", &text), 6);
  EXPECT_EQ(set(h, "exp 100"), 7);
  EXPECT_EQ(get(h, "image_width", &text), 0);
  EXPECT_EQ(text, "~");  // the size keys answer nothing
  EXPECT_EQ(qm_set_data(h, "arm", frames.data(), static_cast<int>(frames.size())), 7);
}

TEST_F(Module, RemovalOfACameraOnlyDiscoveredIsReported) {
  open_sdk();
  const int cam = plug({.id = "PR2"});
  EXPECT_EQ(ids(), "PR2,.");
  std::string event;
  std::thread reporting([&] { event = wait_event("0,PR2"); });
  ASSERT_EQ(kov_sim_unplug(cam), 0);
  reporting.join();
  EXPECT_EQ(event, "0,PR2");
}

TEST_F(Module, AReplyTimesOutAfterTenSecondsAndALateReplyIsDropped) {
  open_sdk();
  const int cam = plug({.id = "PT"});
  void* h = open_device("PT");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(kov_sim_camera_fault(cam, KOV_SIM_CAM_REPLY_NONE, 1, 0, 0, "exp"), 0);
  uint64_t before = kp_steady_ms();
  {
    kov_test::StdoutCapture out;  // written with the console off
    EXPECT_EQ(get(h, "exp", nullptr), 6);
    EXPECT_NE(out.text().find("***ERROR***: kv_usb_recv(DEV_CHANNEL_COMM) failed. sent \"exp\"\n"), std::string::npos);
  }
  EXPECT_GE(kp_steady_ms() - before, 10000u);
  // The next command's reply is taken for the owed one at first; once no other follows, it is its own.
  EXPECT_EQ(get(h, "gain"), "0");
  EXPECT_EQ(get(h, "blklvl"), "64");
  // A reply 12 seconds late: its command fails (unless the simulator's own wait moved the test clock past
  // the reply's time first), and the next commands still get their own replies.
  ASSERT_EQ(kov_sim_camera_fault(cam, KOV_SIM_CAM_REPLY_LATE, 1, 0, 12000, "exp"), 0);
  std::string late;
  const int late_result = get(h, "exp", &late);
  EXPECT_TRUE(late_result == 6 || (late_result == 0 && late == "10000")) << late_result << " " << late;
  // The late reply is due 2 seconds after its command gave up: the test moves the clock there, so that it
  // has come by the next command (read and dropped first). Left to the simulator's own wait, its coming
  // would race the next command's time-out on the test clock.
  kp_test_clock_advance_ms(2000);
  EXPECT_EQ(get(h, "gain"), "0");
  EXPECT_EQ(get(h, "blklvl"), "64");
  EXPECT_EQ(get(h, "exp"), "10000");
}

TEST_F(Module, UnterminatedRepliesAreCut) {
  open_sdk();
  const int cam = plug({.id = "PU"});
  void* h = open_device("PU");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(kov_sim_camera_fault(cam, KOV_SIM_CAM_REPLY_UNTERMINATED, 1, 0, 0, "exp"), 0);
  std::string text;
  EXPECT_EQ(get(h, "exp", &text, 2048), 0);
  EXPECT_EQ(text.size(), 1023u);
  EXPECT_EQ(text.rfind("10000XX", 0), 0u);
}

TEST_F(Module, RepeatedOpenCloseAndDiscoveryLeaveAnOpenCameraAlone) {
  open_sdk();
  const int kept = plug({.id = "PK1"});
  const int other = plug({.id = "PK2"});
  void* h = open_device("PK1");
  ASSERT_NE(h, nullptr);
  kov_sim_camera_log_clear(kept);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ids(), "PK1,PK2,.");
    void* o = open_device("PK2");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(get(o, "blklvl"), "64");
    close_device(o);
    EXPECT_EQ(get(h, "exp"), "10000");
  }
  // The open camera was never probed: it received its own commands only.
  for (const std::string& c : commands(kept)) EXPECT_EQ(c, "exp");
  EXPECT_EQ(kov_sim_open_count(other), 0);
  EXPECT_EQ(kov_sim_open_count(kept), 1);
}

}  // namespace
