// TapBalance against a simulated older camera: the upload byte for byte against an image built here, the
// read-back, rows across page ends, read and write retries, page geometry, directories the camera should
// not hold, and the start-up sequence with its progress display.
#include <dirent.h>
#include <unistd.h>

#include <fstream>

#include "DownloadProgress.h"
#include "TapBalanceStartup.h"
#include "kov_test/eventually.h"
#include "tap_camera.h"

using namespace tap_test;

namespace {

const Table kT0 = make_table(4, 9, 150.0f, 450.0f, {0.97f, 1.03f, 0.55f, 1.5f}, 0.001f);
const Table kT1 = make_table(4, 7, 90.0f, 600.0f, {1.01f, 0.99f, 0.98f, 1.02f}, -0.002f);

class Transfer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(logs().ok());
    logs().start();
  }
  std::string master(const Table& t, int select) {
    const std::string path = app.root().at(select == 0 ? "CameraTable_20MHz.txt" : "CameraTable_40MHz.txt");
    write_file(path, master_text(t));
    return path;
  }
  AppData app;
};

TEST_F(Transfer, UploadLeavesTheFlashEqualToTheLayoutAndReadsBack) {
  SimCamera cam("taps=4/pagesize=64/pages=64");
  ASSERT_TRUE(cam.tap.SetBitsPerPixel(12));
  ASSERT_TRUE(cam.tap.LoadDataFromMasterFile(master(kT0, 0).c_str()));
  ASSERT_TRUE(cam.tap.LoadDataFromMasterFile(master(kT1, 1).c_str()));
  kov_older_log_clear(cam.id);
  ASSERT_TRUE(cam.tap.WriteDataToCamera());
  const std::vector<uint8_t> expected = flash_image(kT0, kT1);
  const std::vector<uint8_t> got = cam.flash(0, static_cast<uint32_t>(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) if (got[i] != expected[i]) { ADD_FAILURE() << "first difference at " << i; break; }
  EXPECT_EQ(got, expected);

  // Every page load after the directory follows the store of the page before it: a row across a page end
  // never loses its first part.
  int last_store = -1;
  for (const std::string& c : cam.commands()) {
    unsigned page = 0;
    if (sscanf(c.c_str(), "tb s %x", &page) == 1) last_store = static_cast<int>(page);
    if (sscanf(c.c_str(), "tb g %x", &page) == 1 && page > 0) {
      EXPECT_EQ(last_store, static_cast<int>(page) - 1) << c;
    }
  }
  EXPECT_GT(cam.count_prefix("tb w "), 0);

  // Read back by a second object: the same rows and digests.
  SimCamera* same = &cam;
  TapBalance back("back");
  back.SetTextProtocol(&same->text);
  ASSERT_TRUE(back.SetBitsPerPixel(12));
  ASSERT_TRUE(back.LoadDataFromCamera(0));
  for (int k = 0; k < 2; ++k) {
    const Table& t = k == 0 ? kT0 : kT1;
    back.WithTable(k, [&](const TapBalanceTable* r) {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->m_MilliVolts, t.mv);
      for (int g = 0; g < 4; ++g) EXPECT_EQ(r->m_Gains[g], t.gains[g]);
      EXPECT_EQ(std::vector<uint8_t>(r->m_Digest, r->m_Digest + 20), digest_of(t));
      EXPECT_TRUE(r->m_LutsValid);
    });
  }
  uint8_t digest[20];
  ASSERT_TRUE(back.GetTableHashFromCamera(1, digest));
  EXPECT_EQ(std::vector<uint8_t>(digest, digest + 20), digest_of(kT1));
}

TEST_F(Transfer, ReadsEndWithTheRemainderCommandAndRetryOnce) {
  kp_test_clock_enable(1);
  SimCamera cam("taps=2");
  ASSERT_TRUE(cam.tap.SelectTable(0));
  ASSERT_TRUE(cam.tap.ReadPageFromFlash(0));
  kov_older_log_clear(cam.id);
  uint8_t b[16];
  ASSERT_TRUE(cam.tap.ReadData(0x10, b, 16));
  std::vector<std::string> c = cam.commands();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], "tb r 10 8");
  EXPECT_EQ(c[1], "tb r 18 8");
  EXPECT_EQ(c[2], "tb r 20 0");
  EXPECT_EQ(std::vector<uint8_t>(b, b + 16), cam.flash(0x10, 16));
  // A lost reply is asked once more; a second loss fails the read.
  kov_older_log_clear(cam.id);
  kov_older_fault_text(cam.id, "tb r", 1);
  EXPECT_TRUE(cam.tap.ReadData(0, b, 3));
  EXPECT_EQ(cam.commands().size(), 2u);
  kov_older_fault_text(cam.id, "tb r", 2);
  EXPECT_FALSE(cam.tap.ReadData(0, b, 3));
  EXPECT_TRUE(tap_logged("***ERROR***: \"tb r 0 3\" retry failed. Giving up", 0));
  kp_test_clock_enable(0);
}

TEST_F(Transfer, WritesAreRetriedAndAnUnconfirmedWriteIsReported) {
  kp_test_clock_enable(1);
  SimCamera cam("taps=2");
  ASSERT_TRUE(cam.tap.SelectTable(0));
  ASSERT_TRUE(cam.tap.ReadPageFromFlash(1));
  const uint8_t bytes[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (int lost : {0, 1, 2, 3}) {
    SCOPED_TRACE(lost);
    kov_older_fault_clear(cam.id);
    kov_older_log_clear(cam.id);
    if (lost) kov_older_fault_text(cam.id, "tb w", lost);
    const bool ok = cam.tap.WriteData(0x20, bytes, 9);
    // A group of 8 is sent up to three times; the single byte after it always gets through here, except
    // when all three replies of the group were lost and the byte's first one with them.
    EXPECT_EQ(ok, lost < 3);
    EXPECT_EQ(cam.count_prefix("tb w 20 "), std::min(lost + 1, 3));
    uint8_t back[9] = {};
    kov_older_fault_clear(cam.id);
    ASSERT_TRUE(cam.tap.ReadData(0x20, back, 9));
    EXPECT_EQ(std::vector<uint8_t>(back, back + 9), std::vector<uint8_t>(bytes, bytes + 9));
  }
  EXPECT_TRUE(tap_logged("rx: TOTALLY FAILED\n", 0));
  kp_test_clock_enable(0);
}

TEST_F(Transfer, PageGeometryAndItsAbsence) {
  {
    SimCamera cam("taps=2/pagesize=512/pages=64");
    ASSERT_TRUE(cam.tap.SelectTable(1));
    EXPECT_TRUE(tap_logged("EXIT - page size: 512", 2));
    EXPECT_TRUE(tap_logged("num pages: 64", 2));
    EXPECT_EQ(cam.commands(), (std::vector<std::string>{"tb f s", "tb p s", "tb p n"}));
    ASSERT_TRUE(cam.tap.SelectTable(0));  // asked once
    EXPECT_EQ(cam.commands().size(), 3u);
    EXPECT_FALSE(cam.tap.SelectTable(2));
  }
  kp_test_clock_enable(1);
  SimCamera cam("taps=2");
  kov_older_fault_text(cam.id, "tb p s", 1);
  EXPECT_FALSE(cam.tap.SelectTable(0));
  EXPECT_TRUE(cam.tap.IsDataFault());
  EXPECT_FALSE(cam.tap.IsDataValid());
  EXPECT_TRUE(tap_logged("***ERROR***: m_TextProtocol->Recv(rx_buffer, 5000) failed", 0));
  // Every later select asks again; the fault stays.
  EXPECT_TRUE(cam.tap.SelectTable(0));
  EXPECT_TRUE(cam.tap.IsDataFault());
  EXPECT_FALSE(cam.tap.Enable(true));
  kp_test_clock_enable(0);
}

TEST_F(Transfer, RowsArePlausibilityCheckedAndDirectoriesBounded) {
  // A gain of 2.5 is read twice and the second reading kept.
  {
    SimCamera cam("taps=2");
    Table t = make_table(2, 6, 100.0f, 700.0f, {1.0f, 1.02f});
    t.gains[1][2] = 2.5f;
    std::vector<float> g;
    for (int r = 0; r < 6; ++r) g.insert(g.end(), {t.gains[0][r], t.gains[1][r]});
    ASSERT_GE(kov_older_flash_build(cam.id, 6, 2, t.mv.data(), g.data()), 0);
    ASSERT_TRUE(cam.tap.SetBitsPerPixel(12));
    kov_older_log_clear(cam.id);
    ASSERT_TRUE(cam.tap.LoadDataTableFromCamera(0, 1));
    EXPECT_TRUE(tap_logged("             Re-reading the data\n", 0));
    const int row2 = 57 + 2 * 12;
    char first[32];
    snprintf(first, sizeof first, "tb r %x 8", row2);
    EXPECT_EQ(cam.count_prefix(first), 2);
    cam.tap.WithTable(0, [&](const TapBalanceTable* r) {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->m_Gains[1][2], 2.5f);
      EXPECT_EQ(std::vector<uint8_t>(r->m_Digest, r->m_Digest + 20), digest_of(t));
      EXPECT_TRUE(r->m_LutsValid);  // a downloaded table corrects frames at once
    });
  }
  struct Case {
    const char* what;
    uint16_t rows, cols;
    uint32_t offset;
    std::string line;
  };
  const std::string bounds = "is out of bounds returning false";
  const Case cases[] = {
      {"erased flash", 0, 0, 0, "***ERROR***: Invalid table data."},
      {"0 rows", 0, 3, 57, "***ERROR***: rows:0 (<= 0 || > 1000) || num_taps:2 (<= 0 || > 4) " + bounds},
      {"1,001 rows", 1001, 3, 57, "***ERROR***: rows:1001 (<= 0 || > 1000) || num_taps:2 (<= 0 || > 4) " + bounds},
      {"65,535 rows", 65535, 5, 57, "***ERROR***: rows:65535 (<= 0 || > 1000) || num_taps:4 (<= 0 || > 4) " + bounds},
      {"5 taps", 10, 6, 57, "***ERROR***: rows:10 (<= 0 || > 1000) || num_taps:5 (<= 0 || > 4) " + bounds},
      {"3 taps", 10, 4, 57, "***ERROR***: rows:10 (<= 0 || > 1000) || num_taps:3 (<= 0 || > 4) " + bounds},
      {"rows beyond the flash", 1000, 5, 0x7FFFFF00u, "***ERROR***: rows:1000 (<= 0 || > 1000) || num_taps:4 (<= 0 || > 4) " + bounds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logs().clear();
    SimCamera cam("taps=2");
    if (c.cols == 0) {
      kov_older_flash_erase(cam.id);
    } else {
      uint8_t e[8] = {uint8_t(c.rows), uint8_t(c.rows >> 8), uint8_t(c.cols), 0, uint8_t(c.offset),
                      uint8_t(c.offset >> 8), uint8_t(c.offset >> 16), uint8_t(c.offset >> 24)};
      kov_older_flash_write(cam.id, 1, e, 8);
    }
    ASSERT_TRUE(cam.tap.SetBitsPerPixel(12));
    EXPECT_FALSE(cam.tap.LoadDataTableFromCamera(0, 1));
    EXPECT_TRUE(tap_logged(c.line, 0)) << c.line;
    EXPECT_FALSE(cam.tap.IsDataValid());
    EXPECT_FALSE(cam.tap.IsDataFault());
    EXPECT_EQ(cam.tap.WithTable(0, [](const TapBalanceTable* t) { return t != nullptr; }), false);
  }
}

// ---- Progress display ----

int progress_threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == "kov_progress") ++n;
    }
    closedir(d);
  }
  return n;
}

TEST(Progress, LabelsRepaintsAndLines) {
  sdk::DownloadProgress* d = sdk::OpenDownloadProgress();
  ASSERT_NE(d, nullptr);
  sdk::ProgressWindow* w = d->m_Window.load();
  ASSERT_NE(w, nullptr);
  EXPECT_STREQ(d->m_Title, "KOV Camera Data Download");
  std::vector<std::string> labels;
  const uintptr_t context = reinterpret_cast<uintptr_t>(&d);
  int requests = 0;
  for (int row = 0; row < 10; ++row) {
    sdk::ReportDownloadProgress(context, row, 10);
    sdk::ReportDownloadProgress(context, row, 10);  // the same percent: no repaint
    std::lock_guard<std::mutex> guard(w->m_Lock);
    labels.push_back(std::string(w->m_Bar->m_Text, static_cast<size_t>(w->m_Bar->m_TextLength)));
    EXPECT_EQ(w->m_RepaintRequests, ++requests);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"0 % Complete", "10 % Complete", "20 % Complete", "30 % Complete",
                                              "40 % Complete", "50 % Complete", "60 % Complete", "70 % Complete",
                                              "80 % Complete", "90 % Complete"}));
  EXPECT_EQ(sdk::SetProgressText(d, 2, "x"), 0);
  EXPECT_EQ(sdk::SetProgressText(nullptr, 0, "x"), 0);
  EXPECT_EQ(sdk::SetProgressText(d, 1, std::string(100, 'y').c_str()), 1);
  EXPECT_EQ(w->m_LineLengths[1], 63);
  sdk::CloseDownloadProgress(d);
  d = nullptr;
  sdk::ReportDownloadProgress(context, 5, 10);  // no display: nothing happens
  EXPECT_TRUE(kov_test::eventually([] { return progress_threads() == 0; }));
}

// ---- Start-up sequence ----

class Startup : public Transfer {
 protected:
  void SetUp() override {
    Transfer::SetUp();
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    cwd_ = here;
    ASSERT_EQ(chdir(app.root().path().c_str()), 0);  // master files are looked for here
    sink_ = app.root().at("progress.txt");
    setenv(sdk::kProgressEnv, ("file:" + sink_).c_str(), 1);
  }
  void TearDown() override {
    unsetenv(sdk::kProgressEnv);
    ASSERT_EQ(chdir(cwd_.c_str()), 0);
  }
  // Runs the sequence as ConnectCommon does: depth, correction off, model and serial.
  void run(SimCamera& cam, const char* model = "kovcam", int fpga = 0, int type = sdk::CAMERA_INTERFACE_CAMERA_LINK) {
    sdk::CameraParameterBlock block{};
    snprintf(block.m_ModelName, sizeof block.m_ModelName, "%s", model);
    snprintf(block.m_SerialNumber, sizeof block.m_SerialNumber, "TB01");
    block.m_FpgaVersion = fpga;
    cam.tap.SetBitsPerPixel(12);
    cam.tap.Enable(false);
    cam.tap.SetCameraModel(block.m_ModelName);
    cam.tap.SetCameraSerial(block.m_SerialNumber);
    sdk::DownloadProgress* window = reinterpret_cast<sdk::DownloadProgress*>(1);  // set by the sequence
    window = nullptr;
    kov_older_log_clear(cam.id);
    sdk::RunTapBalanceStartup(cam.tap, &block, type, &window);
    connect_result = block.m_ConnectResult;
    EXPECT_EQ(window, nullptr);
    EXPECT_TRUE(kov_test::eventually([] { return progress_threads() == 0; }));
  }
  std::string user_file(int select) { return app.path(select == 0 ? "kov_kovcam_TB01_20MHz.txt" : "kov_kovcam_TB01_40MHz.txt"); }
  int connect_result = 0;
  std::string sink_, cwd_;
};

TEST_F(Startup, DecisionTable) {
  // First connection: nothing on the host; both tables downloaded and kept.
  {
    SimCamera cam("taps=2/tapgain=1.0+1.05");
    run(cam);
    EXPECT_EQ(tap_count_prefix(" ENTER"), 2);
    EXPECT_TRUE(cam.tap.IsEnabled());
    EXPECT_FALSE(read_file(user_file(0)).empty());
    EXPECT_FALSE(read_file(user_file(1)).empty());
    const std::string shown = read_file(sink_);
    EXPECT_NE(shown.find("Loading primary data..."), std::string::npos);
    EXPECT_NE(shown.find("Loading secondary data..."), std::string::npos);
  }
  // Reconnect: both per-user files agree with the camera; no download, no display.
  {
    logs().clear();
    remove(sink_.c_str());
    SimCamera cam("taps=2/tapgain=1.0+1.05");
    run(cam);
    EXPECT_EQ(tap_count_prefix(" ENTER"), 0);
    EXPECT_EQ(cam.count_prefix("tb r 38 1"), 2);  // the two directory reads for the digests
    EXPECT_TRUE(cam.tap.IsEnabled());
    EXPECT_TRUE(read_file(sink_).empty());
  }
  // A valid per-user file for 20 MHz only: only the 40 MHz table is downloaded, shown and written.
  {
    logs().clear();
    remove(user_file(1).c_str());
    SimCamera cam("taps=2/tapgain=1.0+1.05");
    run(cam);
    EXPECT_EQ(tap_count_prefix(" ENTER"), 1);
    EXPECT_EQ(tap_count_prefix("file_path:" + user_file(0)), 1);  // read, not written
    EXPECT_EQ(tap_count_prefix("file_path:" + user_file(1)), 2);  // tried, then written
    const std::string shown = read_file(sink_);
    EXPECT_EQ(shown.find("Loading primary data..."), std::string::npos);
    EXPECT_NE(shown.find("Stopping camera... | Loading secondary data..."), std::string::npos);
    EXPECT_TRUE(cam.tap.IsEnabled());
  }
  // Another camera table (other gains): the per-user files disagree and both are downloaded again.
  {
    logs().clear();
    SimCamera cam("taps=2/tapgain=1.0+0.9");
    run(cam);
    EXPECT_TRUE(tap_logged("***ERROR***. hash values do not match", 0));
    EXPECT_EQ(tap_count_prefix(" ENTER"), 2);
    EXPECT_TRUE(cam.tap.IsEnabled());
  }
  // Master files for both clocks: neither the camera nor the per-user files are consulted.
  {
    logs().clear();
    write_file("CameraTable_20MHz.txt", master_text(kT0));
    write_file("CameraTable_40MHz.txt", master_text(kT1));
    SimCamera cam("taps=4");
    run(cam);
    EXPECT_TRUE(cam.commands().empty());
    EXPECT_EQ(tap_count_prefix("TapBalance::LoadDataFromFile("), 0);
    EXPECT_TRUE(cam.tap.IsEnabled());
    remove("CameraTable_20MHz.txt");
    remove("CameraTable_40MHz.txt");
  }
}

TEST_F(Startup, FailuresKeepTheCorrectionOff) {
  // Erased flash: the download fails, no file, correction off.
  {
    SimCamera cam("taps=2/flash=erased");
    run(cam);
    EXPECT_TRUE(tap_logged("***ERROR***: Invalid table data.", 0));
    EXPECT_EQ(tap_count_prefix(" ENTER"), 1);  // the 40 MHz table is not tried after the 20 MHz one failed
    EXPECT_TRUE(read_file(user_file(0)).empty());
    EXPECT_TRUE(read_file(user_file(1)).empty());
    EXPECT_FALSE(cam.tap.IsEnabled());
    EXPECT_FALSE(cam.tap.IsDataFault());
  }
  // An out-of-bounds 20 MHz table: no 40 MHz download either.
  {
    logs().clear();
    SimCamera cam("taps=2");
    const uint8_t rows[2] = {0xE9, 0x03};  // 1,001
    kov_older_flash_write(cam.id, 1, rows, 2);
    run(cam);
    EXPECT_EQ(tap_count_prefix(" ENTER"), 1);
    EXPECT_FALSE(cam.tap.IsEnabled());
  }
  // The page geometry cannot be read: a fault, nothing downloaded, correction off.
  {
    logs().clear();
    kp_test_clock_enable(1);
    SimCamera cam("taps=2");
    kov_older_fault_text(cam.id, "tb p s", 0);
    run(cam);
    kp_test_clock_enable(0);
    EXPECT_EQ(tap_count_prefix(" ENTER"), 1);  // the 20 MHz download stops at the page geometry
    EXPECT_TRUE(read_file(user_file(0)).empty());
    EXPECT_TRUE(cam.tap.IsDataFault());
    EXPECT_FALSE(cam.tap.IsEnabled());
  }
  // The application's switch: selector 1 is refused; on a faulted camera the request is kept while the
  // correction stays off.
  {
    kp_test_clock_enable(1);
    SimCamera cam("taps=2");
    kov_older_fault_text(cam.id, "tb p n", 0);
    run(cam);
    kp_test_clock_enable(0);
    ASSERT_TRUE(cam.tap.IsDataFault());
    sdk::CameraParameterBlock block{};
    EXPECT_FALSE(sdk::EnableTapBalance(cam.tap, &block, 1, true));
    EXPECT_EQ(block.m_TapBalanceEnable, 0);
    EXPECT_FALSE(sdk::EnableTapBalance(cam.tap, nullptr, 0, true));
    EXPECT_TRUE(sdk::EnableTapBalance(cam.tap, &block, 0, true));
    EXPECT_EQ(block.m_TapBalanceEnable, 1);
    EXPECT_FALSE(cam.tap.IsEnabled());
    EXPECT_TRUE(tap_logged("enable:1  m_DataValid:0 m_DataFault:1", 2));
  }
  // A display that cannot start (its file cannot be opened) leaves the download unchanged.
  {
    logs().clear();
    remove(user_file(0).c_str());
    setenv(sdk::kProgressEnv, "file:/nonexistent-folder/progress.txt", 1);
    EXPECT_EQ(sdk::OpenDownloadProgress(), nullptr);
    SimCamera cam("taps=2");
    run(cam);
    EXPECT_EQ(tap_count_prefix(" ENTER"), 2);
    EXPECT_TRUE(cam.tap.IsEnabled());
  }
}

TEST_F(Startup, CamerasWithoutTapBalanceEndEarly) {
  struct Case {
    const char* model;
    int fpga, type;
    bool early;
  };
  const Case cases[] = {
      {"vemorq-2", 0, sdk::CAMERA_INTERFACE_CAMERA_LINK, true}, {"vemorq", 0, sdk::CAMERA_INTERFACE_USB, true},
      {"kovcam", 1, sdk::CAMERA_INTERFACE_USB, true},           {"kovcam", 4095, sdk::CAMERA_INTERFACE_CAMERA_LINK, true},
      {"kovcam", 4096, sdk::CAMERA_INTERFACE_USB, false},       {"vemorq", 7, sdk::CAMERA_INTERFACE_GIGE, false},
      {"avemorq", 0, sdk::CAMERA_INTERFACE_USB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model << " fpga " << c.fpga << " type " << c.type);
    logs().clear();
    SimCamera cam("taps=2", c.type);
    run(cam, c.model, c.fpga, c.type);
    EXPECT_EQ(connect_result, c.early ? 2 : 0);
    EXPECT_EQ(cam.commands().empty(), c.early);
    EXPECT_EQ(cam.tap.IsEnabled(), !c.early);
  }
}

}  // namespace
