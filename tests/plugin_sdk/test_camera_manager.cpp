// The camera manager through libkov_sdk.so, as one table of scenarios. Each scenario runs in a child
// process of its own over a test folder that holds exactly the plug-ins it needs (the simulator's
// stand-ins, their variants lacking exports, or the scripted plug-in), with the environment it names set
// before anything is loaded; the child's exit also runs the leak check of the sanitizer builds.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "color_reference.h"
#include "kov/older_camera_sim.h"
#include "kov/platform.h"
#include "kov/plugin_sdk/wire.h"
#include "kov_test/eventually.h"
#include "kov_test/logger_readback.h"
#include "kov_test/test_folder.h"
#include "kov_test/threads.h"
#include "sdk_library.h"

namespace {

namespace sdk = kov::plugin_sdk;
using kov_test::eventually;

// ---- What a scenario sees ----

struct Event {
  int32_t event, index;
  std::string name, serial, type;
  std::thread::id thread;
};

std::mutex g_events_lock;
std::vector<Event> g_events;

void record_event(int32_t event, int32_t index, const char* name, const char* serial, const char* type, void* user) {
  std::lock_guard<std::mutex> guard(g_events_lock);
  g_events.push_back({event, index, name ? name : "(null)", serial ? serial : "(null)", type ? type : "(null)",
                      std::this_thread::get_id()});
  ++*static_cast<int*>(user);
}

std::vector<Event> events() {
  std::lock_guard<std::mutex> guard(g_events_lock);
  return g_events;
}

// Threads of the simulator's plug-in stand-ins: they name themselves "kov_sim <role>".
int plugin_threads() { return kov_test::threads_named("kov_sim ", true); }

std::string text(const char* s) { return s ? s : "(null)"; }

struct Session {
  explicit Session(const std::string& name)
      : dir(std::string(KIT_TEST_FOLDERS) + "/" + name), folder(dir), lib(dir), log(folder.open("zuzuzuri_kov_logger")) {
    log.start();
    sdk = lib.create ? lib.create() : nullptr;
  }
  ~Session() {
    if (sdk) lib.destroy(sdk);
  }
  // The folder's simulator (null when the folder has none): its controls, bound by name.
  template <class F>
  F sim(const char* name) {
    if (!sim_handle) sim_handle = folder.open("kov_camera_sim");
    return kov_test::symbol<F>(sim_handle, name);
  }
  // A scripted plug-in's control export, while the plug-in is loaded (takes no load of its own).
  template <class F>
  F scripted(const char* plugin, const char* name) {
    void* h = dlopen(folder.path(plugin).c_str(), RTLD_NOW | RTLD_NOLOAD);
    F f = kov_test::symbol<F>(h, name);
    if (h) dlclose(h);  // the manager's load keeps it mapped
    return f;
  }
  bool logged(const std::string& line, int level = -1) { return log.logged("KovCameraManager", line, nullptr, level); }
  int lines_containing(const std::string& part) {
    int n = 0;
    for (const auto& e : log.entries_of("KovCameraManager"))
      n += e.text.find(part) != std::string::npos;
    return n;
  }
  // Close of the SDK leaves no plug-in loaded and no plug-in thread running.
  void expect_closed_clean(const std::vector<const char*>& plugins) {
    EXPECT_TRUE(sdk->Close());
    for (const char* p : plugins) EXPECT_FALSE(folder.is_loaded(p)) << p;
    EXPECT_TRUE(eventually([] { return plugin_threads() == 0; })) << plugin_threads() << " plug-in threads";
  }

  std::string dir;
  kov_test::FolderLibraries folder;
  sdk_test::SdkLibrary lib;
  kov_test::LoggerReadBack log;
  sdk::KovSDK* sdk = nullptr;
  void* sim_handle = nullptr;
};

using plug_fn = int (*)(const kov_older_config*);
using fire_fn = int (*)(int32_t, int32_t, int32_t);
using counts_fn = void (*)(int*, int*, int*, int*, int*);
using slot_fn = int32_t (*)();

int plug(Session& r, int transport, const char* serial, uint32_t speed = 0) {
  kov_older_config c{};
  c.transport = transport;
  c.serial = serial;
  c.usb_speed = speed;
  auto f = r.sim<plug_fn>("kov_older_plug");
  return f ? f(&c) : -1;
}

// ---- The scenarios ----

struct Scenario {
  const char* name;
  const char* folder;
  std::vector<std::pair<const char*, const char*>> env;
  void (*body)(Session&);
};

void no_plugin(Session& r) {
  ASSERT_TRUE(r.sdk->Open());
  EXPECT_EQ(r.sdk->GetNumberOfCameras(), 0);
  EXPECT_TRUE(r.logged("***ERROR***: kov_load_lib(grabwell.dll) failed i:0", 0));
  EXPECT_TRUE(r.logged("***ERROR***: kov_load_lib(netwell.dll) failed i:1", 0));
  EXPECT_TRUE(r.logged("***ERROR***: kov_load_lib(kov_usb.dll) failed i:2", 0));
  EXPECT_EQ(r.lines_containing("kov_load_lib"), 3);
  for (int i = -1; i <= 8; ++i) {
    EXPECT_EQ(r.sdk->GetCamera(i), nullptr) << i;
    EXPECT_EQ(r.sdk->GetCameraName(i), nullptr) << i;
    EXPECT_EQ(r.sdk->GetCameraSerialNumStr(i), nullptr) << i;
    EXPECT_EQ(r.sdk->GetCameraInterfaceTypeStr(i), nullptr) << i;
    for (int k = 0; k <= 4; ++k) EXPECT_EQ(r.sdk->GetCameraAddressStr(i, k), nullptr) << i << " " << k;
  }
  EXPECT_TRUE(r.sdk->Close());
}

std::atomic<int> g_control_events{0};
std::atomic<int32_t> g_control_code{-1};
void control_event(int32_t event, void*) {
  g_control_code = event;
  g_control_events.fetch_add(1);
}

void usb_alone(Session& r) {
  ASSERT_TRUE(r.sdk->Open());
  int calls = 0;
  ASSERT_EQ(r.lib.set_callback(record_event, &calls), 1);
  EXPECT_EQ(r.sdk->GetNumberOfCameras(), 0);
  EXPECT_TRUE(r.folder.is_loaded("kov_usb"));  // stays loaded with no camera, its events registered
  EXPECT_EQ(r.sdk->GetCamera(0), nullptr);

  // A connect fills slot 0 (offset 0), on the plug-in's thread.
  const int usb_first = plug(r, KOV_OLDER_USB, "OU01");
  ASSERT_GT(usb_first, 0);
  ASSERT_TRUE(eventually([&] { return events().size() == 1; }));
  Event e = events()[0];
  EXPECT_EQ(e.event, 1);
  EXPECT_EQ(e.index, 0);
  EXPECT_EQ(e.name, "kov_usb camera OU01");
  EXPECT_EQ(e.serial, "OU01");
  EXPECT_EQ(e.type, "USB 3.0");  // the port type
  EXPECT_NE(e.thread, std::this_thread::get_id());
  EXPECT_NE(r.sdk->GetCamera(0), nullptr);
  EXPECT_EQ(text(r.sdk->GetCameraName(0)), "kov_usb camera OU01");
  EXPECT_EQ(text(r.sdk->GetCameraAddressStr(0, 3)), "USB 3.0");

  // On a USB 2.0 port the application is told, and no camera object is made.
  ASSERT_GT(plug(r, KOV_OLDER_USB, "OU02", 2), 0);
  ASSERT_TRUE(eventually([&] { return events().size() == 2; }));
  e = events()[1];
  EXPECT_EQ(e.event, 1);
  EXPECT_EQ(e.index, 1);
  EXPECT_EQ(e.serial, "OU02");
  EXPECT_EQ(e.type, "USB 2.0");
  EXPECT_EQ(r.sdk->GetCamera(1), nullptr);
  EXPECT_EQ(text(r.sdk->GetCameraInterfaceTypeStr(1)), "USB 2.0");
  EXPECT_EQ(calls, 2);

  // The first camera, opened, is pulled out: its control callback hears 6 and the application's connect
  // callback event 2, both on the plug-in's thread; the slot keeps its object and texts.
  sdk::KovCamera* first = r.sdk->GetCamera(0);
  ASSERT_TRUE(first->Open());
  ASSERT_TRUE(first->SetCameraControlCallback(control_event, nullptr));
  auto unplug = r.sim<int (*)(int)>("kov_older_unplug");
  ASSERT_NE(unplug, nullptr);
  ASSERT_EQ(unplug(usb_first), 0);
  ASSERT_TRUE(eventually([&] { return events().size() == 3 && g_control_events.load() == 1; }));
  e = events()[2];
  EXPECT_EQ(e.event, 2);
  EXPECT_EQ(e.index, 0);
  EXPECT_EQ(e.serial, "OU01");
  EXPECT_EQ(g_control_code.load(), sdk::KOV_CAMERA_CONTROL_DISCONNECT);
  EXPECT_EQ(r.sdk->GetCamera(0), first);
  EXPECT_EQ(calls, 3);
  r.expect_closed_clean({"kov_usb"});
}

void two_and_one(Session& r) {
  ASSERT_TRUE(r.sdk->Open());
  ASSERT_EQ(r.sdk->GetNumberOfCameras(), 3);
  EXPECT_EQ(text(r.sdk->GetCameraSerialNumStr(0)), "GW01");
  EXPECT_EQ(text(r.sdk->GetCameraSerialNumStr(1)), "GW02");
  EXPECT_EQ(text(r.sdk->GetCameraSerialNumStr(2)), "NW01");  // netwell's offset is 2
  EXPECT_EQ(text(r.sdk->GetCameraName(2)), "netwell camera NW01");
  EXPECT_EQ(text(r.sdk->GetCameraInterfaceTypeStr(2)), "GigE");
  EXPECT_EQ(text(r.sdk->GetCameraAddressStr(2, 0)), "192.168.10.10");
  EXPECT_EQ(text(r.sdk->GetCameraAddressStr(2, 1)), "NW01");
  EXPECT_EQ(r.sdk->GetCameraAddressStr(2, 3), nullptr);  // no USB port type on GigE
  EXPECT_EQ(r.sdk->GetCameraAddressStr(2, 4), nullptr);
  EXPECT_EQ(r.sdk->GetCamera(3), nullptr);
  sdk::KovCamera* cameras[3];
  for (int i = 0; i < 3; ++i) ASSERT_NE(cameras[i] = r.sdk->GetCamera(i), nullptr) << i;
  EXPECT_NE(cameras[0], cameras[1]);

  // A camera opened through its plug-in, named and closed.
  ASSERT_TRUE(cameras[2]->Open());
  EXPECT_TRUE(cameras[2]->SetCameraName("Lab camera"));
  EXPECT_EQ(text(cameras[2]->GetCameraName()), "Lab camera");
  int32_t open = 0;
  EXPECT_TRUE(cameras[2]->IsOpen(&open));
  EXPECT_EQ(open, 1);

  // Again: the same camera objects, and each plug-in still loaded once.
  ASSERT_EQ(r.sdk->GetNumberOfCameras(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.sdk->GetCamera(i), cameras[i]) << i;
  EXPECT_EQ(r.lines_containing("kov_load_lib"), 0);
  r.expect_closed_clean({"grabwell", "netwell", "kov_usb"});  // each loaded once: one unload releases it
}

void grabwell_skips(Session& r) {
  ASSERT_TRUE(r.sdk->Open());
  ASSERT_EQ(r.sdk->GetNumberOfCameras(), 1);
  EXPECT_EQ(text(r.sdk->GetCameraSerialNumStr(0)), "NW01");
  EXPECT_FALSE(r.folder.is_loaded("grabwell"));  // answered -1: not kept loaded
  EXPECT_TRUE(r.folder.is_loaded("netwell"));
  r.expect_closed_clean({"grabwell", "netwell", "kov_usb"});
}

void ten_cameras(Session& r) {
  ASSERT_TRUE(r.sdk->Open());
  ASSERT_EQ(r.sdk->GetNumberOfCameras(), 8);
  EXPECT_EQ(r.sdk->GetCamera(8), nullptr);
  EXPECT_EQ(r.sdk->GetCameraName(8), nullptr);
  EXPECT_EQ(text(r.sdk->GetCameraSerialNumStr(3)), "GW04");
  EXPECT_EQ(text(r.sdk->GetCameraSerialNumStr(4)), "NW01");
  EXPECT_EQ(text(r.sdk->GetCameraSerialNumStr(7)), "OU01");  // kov_usb from offset 7: one of its three placed
  EXPECT_EQ(text(r.sdk->GetCameraInterfaceTypeStr(7)), "USB 2.0");  // the port type over "USB"
  EXPECT_EQ(text(r.sdk->GetCameraAddressStr(7, 3)), "USB 2.0");
  EXPECT_EQ(text(r.sdk->GetCameraInterfaceTypeStr(0)), "Camera Link");
  EXPECT_EQ(r.sdk->GetCameraAddressStr(0, 3), nullptr);
  for (int i = 0; i < 8; ++i) EXPECT_NE(r.sdk->GetCamera(i), nullptr) << i;
  r.expect_closed_clean({"grabwell", "netwell", "kov_usb"});
}

void version_with_standins(Session& r) {
  EXPECT_EQ(text(r.lib.version()),
            "kov_sdk.dll         - 3.6.0.0.\n"
            "grabwell.dll        - 1.0.0.0 (simulated)\n"
            "netwell.dll         - 1.0.0.0 (simulated)\n"
            "kov_usb.dll         - 1.0.0.0 (simulated)");
  for (const char* p : {"grabwell", "netwell", "kov_usb"}) EXPECT_FALSE(r.folder.is_loaded(p)) << p;
  // While the manager holds the plug-ins, the same text, and they stay loaded.
  ASSERT_TRUE(r.sdk->Open());
  EXPECT_EQ(r.sdk->GetNumberOfCameras(), 0);
  EXPECT_TRUE(r.folder.is_loaded("kov_usb"));
  EXPECT_NE(text(r.lib.version()).find("kov_usb.dll         - 1.0.0.0 (simulated)"), std::string::npos);
  EXPECT_TRUE(r.folder.is_loaded("kov_usb"));
  r.expect_closed_clean({"kov_usb"});
}

void version_cut(Session& r) {
  const std::string v = text(r.lib.version());
  EXPECT_EQ(v.size(), 1023u);
  EXPECT_EQ(v.rfind("kov_sdk.dll         - 3.6.0.0.\nGGGG", 0), 0u);
  EXPECT_NE(v.find("\nNNNN"), std::string::npos);
}

void required_export_missing(Session& r) {
  ASSERT_TRUE(r.sdk->Open());
  ASSERT_EQ(r.sdk->GetNumberOfCameras(), 1);
  bool found = false;
  for (const auto& e : r.log.entries_of("KovCameraManager"))
    found |= e.level == 0 && e.text.rfind("get_num_cameras:0x", 0) == 0 &&
             e.text.find("  create_camera_interface:0x00000000  destroy_camera_interface:0x") != std::string::npos;
  EXPECT_TRUE(found);
  EXPECT_FALSE(r.folder.is_loaded("grabwell"));
  EXPECT_EQ(text(r.sdk->GetCameraSerialNumStr(0)), "NW01");  // netwell takes offset 0
  r.expect_closed_clean({"grabwell", "netwell"});
}

void type_unknown(Session& r) {
  ASSERT_TRUE(r.sdk->Open());
  ASSERT_EQ(r.sdk->GetNumberOfCameras(), 1);
  EXPECT_EQ(text(r.sdk->GetCameraInterfaceTypeStr(0)), "unknown");
  EXPECT_TRUE(r.logged("get_camera_interface_type_str() is 0 - WTF?!!"));
  r.expect_closed_clean({"grabwell"});
}

void stays_without_unload(Session& r) {
  ASSERT_TRUE(r.sdk->Open());
  ASSERT_EQ(r.sdk->GetNumberOfCameras(), 1);
  EXPECT_TRUE(r.sdk->Close());
  // Without lib_unload the plug-in cannot stop its threads: it stays loaded.
  EXPECT_TRUE(r.folder.is_loaded("netwell"));
}

void null_transport(Session& r) {
  ASSERT_TRUE(r.sdk->Open());
  ASSERT_EQ(r.sdk->GetNumberOfCameras(), 2);
  EXPECT_EQ(text(r.sdk->GetCameraName(0)), "GRABWELL name 0");
  EXPECT_EQ(text(r.sdk->GetCameraName(1)), "GRABWELL name 2");  // camera 1 had no transport: its slot reused
  EXPECT_EQ(text(r.sdk->GetCameraSerialNumStr(1)), "GRABWELL serial 2");
  EXPECT_EQ(text(r.sdk->GetCameraAddressStr(1, 2)), "GRABWELL address2 2");
  r.expect_closed_clean({"grabwell"});
}

void nonsense_counts(Session& r) {
  ASSERT_TRUE(r.sdk->Open());
  int calls = 0;
  r.lib.set_callback(record_event, &calls);
  ASSERT_EQ(r.sdk->GetNumberOfCameras(), 8);  // grabwell -7: skipped; netwell two billion: eight placed
  EXPECT_FALSE(r.folder.is_loaded("grabwell"));
  EXPECT_TRUE(r.logged("***ERROR***: get_num_cameras() grabwell.dll returned -7: skipped", 0));
  EXPECT_EQ(text(r.sdk->GetCameraName(7)), "NETWELL name 7");
  // kov_usb starts at offset 8: its events have no slot and are refused.
  auto fire = r.scripted<fire_fn>("kov_usb", "scripted_fire");
  ASSERT_NE(fire, nullptr);
  EXPECT_EQ(fire(1, 0, 2), 1);
  EXPECT_EQ(calls, 0);
  int created, destroyed, live, unloads, disconnects;
  auto counts = r.scripted<counts_fn>("netwell", "scripted_counts");
  ASSERT_NE(counts, nullptr);
  counts(&created, &destroyed, &live, &unloads, &disconnects);
  EXPECT_EQ(created, 8);
  r.expect_closed_clean({"grabwell", "netwell", "kov_usb"});
}

void bad_events(Session& r) {
  ASSERT_TRUE(r.sdk->Open());
  int calls = 0;
  r.lib.set_callback(record_event, &calls);
  ASSERT_EQ(r.sdk->GetNumberOfCameras(), 2);
  sdk::KovCamera* first = r.sdk->GetCamera(0);
  auto fire = r.scripted<fire_fn>("grabwell", "scripted_fire");
  auto slot = r.scripted<slot_fn>("grabwell", "scripted_slot");
  ASSERT_TRUE(fire && slot);
  EXPECT_EQ(slot(), 0);
  fire(1, 0, -1);
  EXPECT_TRUE(r.logged("KovCameraManagerConnectionEvent(event_id:1, offset:-1) offset is -1 so we bail\n"));
  fire(1, 0, 3);   // no such plug-in slot
  fire(1, 0, 1);   // a slot without cameras
  fire(1, 8, 0);   // beyond the eight slots
  fire(2, -1, 0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(r.lines_containing("***ERROR***: event_id:"), 4);

  fire(2, 1, 0);  // a disconnect changes nothing and is passed on
  fire(1, 0, 0);  // a connect of a camera whose transport is bound already gets its object back
  ASSERT_EQ(calls, 2);
  const std::vector<Event> e = events();
  EXPECT_EQ(e[0].event, 2);
  EXPECT_EQ(e[0].index, 1);
  EXPECT_EQ(e[0].name, "GRABWELL name 1");
  EXPECT_EQ(e[1].event, 1);
  EXPECT_EQ(e[1].index, 0);
  EXPECT_EQ(e[1].type, "Scripted");
  EXPECT_NE(e[1].thread, std::this_thread::get_id());
  EXPECT_EQ(r.sdk->GetCamera(0), first);
  EXPECT_NE(r.sdk->GetCamera(1), nullptr);
  r.expect_closed_clean({"grabwell"});
}

void fresh_transports(Session& r) {
  ASSERT_TRUE(r.sdk->Open());
  ASSERT_EQ(r.sdk->GetNumberOfCameras(), 2);
  sdk::KovCamera* a = r.sdk->GetCamera(0);
  ASSERT_NE(a, nullptr);
  auto fire = r.scripted<fire_fn>("grabwell", "scripted_fire");
  ASSERT_NE(fire, nullptr);
  fire(1, 0, 0);  // a new transport: a new camera object in slot 0
  sdk::KovCamera* b = r.sdk->GetCamera(0);
  EXPECT_NE(b, a);
  ASSERT_EQ(r.sdk->GetNumberOfCameras(), 2);  // and new ones again
  EXPECT_NE(r.sdk->GetCamera(0), b);
  int32_t open = -1;
  EXPECT_TRUE(a->IsOpen(&open));  // replaced objects live until Close
  EXPECT_EQ(open, 0);
  auto counts = r.scripted<counts_fn>("grabwell", "scripted_counts");
  ASSERT_NE(counts, nullptr);
  int created, destroyed, live, unloads, disconnects;
  counts(&created, &destroyed, &live, &unloads, &disconnects);
  EXPECT_EQ(created, 5);
  // Close closes and destroys all five objects, each one's transport once, before the plug-in goes.
  char report[] = "/tmp/kov_scripted_XXXXXX";
  const int fd = mkstemp(report);
  ASSERT_GE(fd, 0);
  close(fd);
  setenv("KOV_SCRIPTED_REPORT", report, 1);
  r.expect_closed_clean({"grabwell"});
  std::string line(256, '\0');
  if (FILE* f = fopen(report, "r")) {
    if (!fgets(line.data(), static_cast<int>(line.size()), f)) line.clear();
    fclose(f);
  }
  unlink(report);
  EXPECT_EQ(std::string(line.c_str()), "GRABWELL created=5 destroyed=5 live=0 disconnects=5\n");
}

// A camera streams through its plug-in: notifications on the plug-in's thread, images taken and given back.
std::atomic<int> g_notified{0};
void notified(int32_t kind, void*) {
  if (kind == 0) g_notified.fetch_add(1);
}

void streaming(Session& r) {
  ASSERT_TRUE(r.sdk->Open());
  ASSERT_EQ(r.sdk->GetNumberOfCameras(), 1);
  sdk::KovCamera* camera = r.sdk->GetCamera(0);
  ASSERT_NE(camera, nullptr);
  ASSERT_TRUE(camera->Open());
  EXPECT_TRUE(camera->SetImageNotificationCallback(notified, nullptr));
  ASSERT_TRUE(camera->Start());
  ASSERT_TRUE(eventually([] { return g_notified.load() >= 3; }));
  EXPECT_FALSE(static_cast<sdk::KovCameraInternal*>(camera)->IsColorCamera());
  sdk::KovImage* image = camera->GetPendingImage();
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->m_Width, 64);
  EXPECT_EQ(image->m_Height, 48);
  EXPECT_NE(image->m_PixelData, nullptr);
  EXPECT_GE(image->m_SizeInBytes, 64 * 48 * 2);
  EXPECT_TRUE(camera->FreeImage(image));
  EXPECT_FALSE(camera->FreeImage(image));  // it is free already
  EXPECT_TRUE(camera->Stop());
  EXPECT_EQ(camera->GetLastErrorCode(), 0);
  EXPECT_TRUE(camera->Close());
  r.expect_closed_clean({"grabwell", "netwell", "kov_usb"});
}

// Every transport delivers whole, flat frames: a Camera Link camera with one tap, a GigE camera with two
// (12-bit packed) and a USB camera with four, the taps of differing gain (the simulator's default: 1, 1.04,
// 0.97, 1.02) and their tables taken at connection (downloaded, or from the per-user file a run before wrote),
// each polled for five frames after a notification; every frame is the simulator's source picture of its
// frame number (unpacked, back in raster order, tap balanced), numbered without a gap or a repeat.
using find_fn = int (*)(const char*);
using source_fn = int (*)(int, uint32_t, uint16_t*, size_t, kov_older_frame_info*);

void frames_on_each_transport(Session& r) {
  ASSERT_TRUE(r.sdk->Open());
  ASSERT_EQ(r.sdk->GetNumberOfCameras(), 3);
  auto find = r.sim<find_fn>("kov_older_find");
  auto source = r.sim<source_fn>("kov_older_source_frame");
  ASSERT_TRUE(find && source);
  for (int32_t i = 0; i < 3; ++i) {
    const std::string serial = text(r.sdk->GetCameraSerialNumStr(i));
    SCOPED_TRACE(serial);
    const int id = find(serial.c_str());
    ASSERT_GT(id, 0);
    sdk::KovCamera* camera = r.sdk->GetCamera(i);
    ASSERT_NE(camera, nullptr);
    ASSERT_TRUE(camera->Open());
    g_notified = 0;
    EXPECT_TRUE(camera->SetImageNotificationCallback(notified, nullptr));
    ASSERT_TRUE(camera->Start());
    ASSERT_TRUE(eventually([] { return g_notified.load() >= 1; }));
    int32_t last = -1;
    for (int n = 0; n < 5; ++n) {
      sdk::KovImage* image = nullptr;
      ASSERT_TRUE(eventually([&] { return (image = camera->GetPendingImage()) != nullptr; }));
      std::vector<uint16_t> expected(static_cast<size_t>(image->m_Width) * image->m_Height);
      kov_older_frame_info info{};
      EXPECT_EQ(source(id, static_cast<uint32_t>(image->m_FrameNumber), expected.data(), expected.size(), &info),
                static_cast<int>(expected.size()));
      EXPECT_EQ(image->m_Width, 96);
      EXPECT_EQ(image->m_Height, 64);
      // Tap balance divides by each tap's gain through 16-bit tables: a corrected sample may lie one count
      // from the source (the one-tap camera's are exact).
      int worst = 0;
      for (size_t k = 0; k < expected.size(); ++k) worst = std::max(worst, abs(expected[k] - image->m_PixelData[k]));
      EXPECT_LE(worst, serial == "GW01" ? 0 : 1) << "frame " << image->m_FrameNumber;
      EXPECT_EQ(image->m_FrameNumber, last + 1);
      last = image->m_FrameNumber;
      EXPECT_TRUE(camera->FreeImage(image));
    }
    EXPECT_TRUE(camera->Stop());
    EXPECT_TRUE(camera->Close());
  }
  r.expect_closed_clean({"grabwell", "netwell", "kov_usb"});
}

// The scratch-pad callback runs the scratch-pad pipeline on the image being coloured and keeps the red
// patch's middle pixel (24, 16 of a 96 x 64 frame) as that pipeline left it.
std::atomic<sdk::KovCameraInternal*> g_scratch_camera{nullptr};
std::atomic<int> g_scratch_red{-1};
void scratch_pad(sdk::KovColorImage* image, int32_t value) {
  if (value != 0 || !g_scratch_camera.load()->ScratchPadPostProcessImageImpl(image)) return;
  g_scratch_red = image->m_ColorData[3 * (16 * 96 + 24) + 2];
}

// A colour camera (phase red: red at the top left of each 2 x 2 cell) through the main pipeline: each
// patch's middle pixel is the patch's colour (read from the simulator's mosaic) times the committed
// matrix, held at the 12-bit maximum. Two matrices concatenated after a hand-over leave the next image as
// it was until the commit, which brings their product. FreeColorImage gives each image back. The
// scratch-pad pipeline, run from its callback on the first image, has a matrix of its own and leaves the
// main pipeline's result as it is.
void colour_images(Session& r) {
  ASSERT_TRUE(r.sdk->Open());
  ASSERT_EQ(r.sdk->GetNumberOfCameras(), 1);
  auto find = r.sim<find_fn>("kov_older_find");
  auto source = r.sim<source_fn>("kov_older_source_frame");
  ASSERT_TRUE(find && source);
  const int id = find("GW01");
  ASSERT_GT(id, 0);
  // Every camera object of kov_sdk is an internal camera object (its colour slots follow KovCamera's).
  auto* camera = static_cast<sdk::KovCameraInternal*>(r.sdk->GetCamera(0));
  ASSERT_NE(camera, nullptr);
  ASSERT_TRUE(camera->Open());
  const double half[9] = {0.5, 0, 0, 0, 0.5, 0, 0, 0, 0.5};
  const double twice[9] = {2, 0, 0, 0, 2, 0, 0, 0, 2};
  camera->ClearColorPipeline();
  EXPECT_TRUE(camera->ConcatenateColorTransform(half));
  EXPECT_TRUE(camera->ConcatenateColorTransform(nullptr));  // changes nothing
  EXPECT_TRUE(camera->CommitColorPipeline());
  EXPECT_FALSE(camera->ConcatenateColorTransformType(5, 0));
  EXPECT_TRUE(camera->IsColorCamera());
  const double quarter[9] = {0.25, 0, 0, 0, 0.25, 0, 0, 0, 0.25};
  g_scratch_camera = camera;
  EXPECT_TRUE(camera->SetScratchPadCallback(scratch_pad, nullptr));
  EXPECT_TRUE(camera->ScratchPadClearColorPipeline());
  EXPECT_TRUE(camera->ScratchPadConcatenateColorTransform(nullptr));  // changes nothing
  EXPECT_TRUE(camera->ScratchPadConcatenateColorTransform(quarter));
  EXPECT_TRUE(camera->ScratchPadCommitColorPipeline());
  EXPECT_FALSE(camera->ScratchPadPostProcessImageImpl(nullptr));
  g_notified = 0;
  EXPECT_TRUE(camera->SetImageNotificationCallback(notified, nullptr));
  ASSERT_TRUE(camera->Start());
  // One image with the matrix in force (a scale), the edit of `then` made before the next one.
  auto check = [&](double scale, const std::function<void()>& then) {
    sdk::KovColorImage* image = nullptr;
    ASSERT_TRUE(eventually([&] { return (image = camera->GetPendingColorImage(1)) != nullptr; }));
    const int32_t w = image->m_Width, h = image->m_Height;
    ASSERT_EQ(w, 96);
    ASSERT_EQ(h, 64);
    ASSERT_NE(image->m_ColorData, nullptr);
    ASSERT_GE(image->m_ColorSizeInBytes, w * h * 6);
    std::vector<uint16_t> mosaic(static_cast<size_t>(w) * h);
    ASSERT_EQ(source(id, static_cast<uint32_t>(image->m_FrameNumber), mosaic.data(), mosaic.size(), nullptr),
              w * h);
    const std::pair<int, int> centres[] = {{h / 4, w / 4}, {h / 4, 3 * w / 4}, {3 * h / 4, 3 * w / 4}, {3 * h / 4, w / 4}};
    for (auto [y, x] : centres) {
      SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y << " frame " << image->m_FrameNumber);
      const int32_t cy = y & ~1, cx = x & ~1;  // the 2 x 2 cell: R G / G B
      const uint16_t red = mosaic[cy * w + cx], green = mosaic[cy * w + cx + 1], blue = mosaic[(cy + 1) * w + cx + 1];
      const uint16_t* p = image->m_ColorData + 3 * (static_cast<size_t>(y) * w + x);
      // The vector road rounds to nearest, the scalar one truncates.
      const auto expected = [&](uint16_t v) { return std::min(v * scale, 4095.0); };
      EXPECT_NEAR(p[0], expected(blue), 1.0);
      EXPECT_NEAR(p[1], expected(green), 1.0);
      EXPECT_NEAR(p[2], expected(red), 1.0);
    }
    if (g_scratch_red.load() >= 0) {  // the first image: the scratch pad ran on it, and now goes
      EXPECT_NEAR(g_scratch_red.load(), mosaic[16 * w + 24] * 0.25, 1.0);
      EXPECT_TRUE(camera->SetScratchPadCallback(nullptr, nullptr));
      g_scratch_red = -2;
    }
    then();
    EXPECT_TRUE(camera->FreeColorImage(image));
    EXPECT_FALSE(camera->FreeColorImage(image));  // it is free already
  };
  check(0.5, [&] {
    EXPECT_TRUE(camera->ConcatenateColorTransform(twice));
    EXPECT_TRUE(camera->ConcatenateColorTransform(twice));
  });
  check(0.5, [&] { EXPECT_TRUE(camera->CommitColorPipeline()); });
  check(4.0, [] {});
  EXPECT_EQ(g_scratch_red.load(), -2);
  EXPECT_TRUE(camera->Stop());
  EXPECT_TRUE(camera->Close());
  EXPECT_EQ(camera->GetPendingColorImage(1), nullptr);
  r.expect_closed_clean({"grabwell"});
}

// ---- Colour frames end to end ----
//
// Colour cameras of each filter phase, of 8, 12, 14 and 16 bits and of several output colour space texts (one
// on GigE, whose crop gives the image a pixel count of its own), each with the simulator's noise scene
// and the same correction and white balance matrices, streamed at several regions of interest (both
// origin parities in x and y, a 2 x 2 window, a width of 17); at each, one frame under each of several
// committed transforms. Every frame's whole output equals the simulator's mosaic of that frame, cropped
// to the window, demosaicked with the phase of the window's origin and transformed by the references of
// color_reference.h, with the XYZ step exactly for the camera that reports "XYZ": on the vector road (the
// processor has AVX2 and FMA, samples of at most 14 bits) the 8-pixel steps by the vector rules and the
// last count mod 8 pixels by the scalar ones, else every pixel by the scalar rules. Each camera object
// logs its colour space text (the undefined ones, an unreadable one among them, with the error line) and
// its processor test. Run once as the machine allows and once with KOV_CPU_DISABLE forcing the scalar road.
struct ColourCamera {
  const char* transport;
  const char* serial;
  int32_t phase, bits, width, height;
  const char* colour_space;  // the camera's CCM_OUTPUT_COLOR_SPACE text; null: the entry cannot be read
  bool xyz;                  // whether it brings the XYZ step
};
const ColourCamera kColourCameras[] = {
    {"grabwell", "GW01", 1, 12, 37, 29, "CCIR 709", false},
    {"grabwell", "GW02", 2, 14, 61, 37, "XYZ", true},
    {"grabwell", "GW03", 3, 12, 36, 26, "XYZ ", false},  // a trailing blank is another text
    {"grabwell", "GW04", 4, 16, 45, 31, "sRGB", false},
    {"netwell", "NW01", 3, 12, 38, 27, "XYZ", true},
    {"grabwell", "GW05", 2, 8, 36, 26, nullptr, false},
};
const color_ref::Matrix kCameraCorrection = {1.5f, -0.25f, -0.25f, -0.125f, 1.375f, -0.25f, 0.0f, -0.5f, 1.5f};
const color_ref::Matrix kCameraWhiteBalance = {1.25f, 0, 0, 0, 1, 0, 0, 0, 1.75f};

std::string colour_cameras_env() {
  const auto joined = [](const color_ref::Matrix& m) {
    std::string out;
    for (float v : m) out += (out.empty() ? "" : "+") + std::to_string(v);
    return out;
  };
  std::string env;
  for (const ColourCamera& c : kColourCameras) {
    env += std::string(env.empty() ? "" : ",") + c.transport + ":" + c.serial + ":older/taps=1/kind=bayer";
    env += "/scene=noise/fps=200/phase=" + std::to_string(c.phase) + "/bits=" + std::to_string(c.bits);
    env += "/size=" + std::to_string(c.width) + "x" + std::to_string(c.height);
    if (c.colour_space) env += std::string("/colorspace=") + c.colour_space;
    env += "/ccm=" + joined(kCameraCorrection) + "/dwb=" + joined(kCameraWhiteBalance);
  }
  return env;
}
const std::string kColourCamerasEnv = colour_cameras_env();

struct Window {
  int32_t x0, y0, width, height;  // width 0: the rest of the sensor's row and column
};
const Window kWindows[] = {{0, 0, 0, 0}, {1, 0, 20, 9}, {0, 1, 17, 14}, {3, 5, 33, 21}, {2, 2, 2, 2}};

struct ColourTransform {
  const char* what;
  std::vector<int32_t> types;
  bool tables = false;  // with the input and output tables below
};
const ColourTransform kColourTransforms[] = {
    {"white balance and correction, 48-bit sRGB (type 10)", {10}},
    {"white balance and correction, 48-bit linear clamped", {9, 8, 1}},
    {"white balance and correction, 24-bit sRGB", {9, 8, 2}},
    {"correction, 32-bit sRGB", {8, 3}},
    {"correction, 48-bit sRGB (type 0)", {8, 0}},
    {"no matrix, 24-bit sRGB", {2}},  // all zero unless the XYZ step brings one
    {"input table, white balance and correction, 48-bit linear clamped, output table", {9, 8, 1}, true},
    {"input table, white balance and correction, 48-bit sRGB, output table", {10}, true},
};

// The tables of a depth, three channels in memory order (blue, green, red); only the low 16 bits of an
// entry count. The input table bends and offsets each channel its own way, the output table inverts.
std::vector<int32_t> input_table(int32_t bits) {
  std::vector<int32_t> t(size_t{3} << bits);
  for (size_t i = 0; i < t.size(); ++i) {
    const int32_t v = static_cast<int32_t>(i / 3), j = static_cast<int32_t>(i % 3);
    t[i] = (((v * (5 + j)) / 6 + 3 * j) & 0xFFFF) | 0x5A0000;
  }
  return t;
}
std::vector<int32_t> output_table(int32_t bits) {
  std::vector<int32_t> t(size_t{3} << bits);
  for (size_t i = 0; i < t.size(); ++i) {
    const int32_t v = static_cast<int32_t>(i / 3), j = static_cast<int32_t>(i % 3);
    t[i] = ((((1 << bits) - 1 - v) + 5 * j) & 0xFFFF) | 0x3C0000;
  }
  return t;
}

// The output the application must receive: the frame's bytes in the transform's format.
std::vector<uint8_t> expected_colour(const ColourCamera& camera, const std::vector<uint16_t>& mosaic,
                                     int32_t mosaic_width, int32_t x0, int32_t y0, int32_t w, int32_t h,
                                     const ColourTransform& transform, bool vector) {
  std::vector<uint16_t> cropped(static_cast<size_t>(w) * h);
  for (int32_t r = 0; r < h; ++r)
    for (int32_t c = 0; c < w; ++c)
      cropped[static_cast<size_t>(r) * w + c] = mosaic[static_cast<size_t>(r) * mosaic_width + x0 + c];
  const auto pixels = color_ref::Reference(cropped, w, h, camera.phase, x0, y0);
  std::vector<uint16_t> bgr;
  for (const auto& p : pixels)
    for (int v : p) bgr.push_back(static_cast<uint16_t>(v));
  const auto look = [](const std::vector<int32_t>& table, uint16_t* samples, size_t count) {
    for (size_t k = 0; k < count; ++k) samples[k] = static_cast<uint16_t>(table[3 * size_t{samples[k]} + k % 3]);
  };
  if (transform.tables) look(input_table(camera.bits), bgr.data(), bgr.size());

  // The pipeline: cleared, the types concatenated in order, committed.
  color_ref::Matrix m{};
  bool empty = true;
  const auto concatenate = [&](const color_ref::Matrix& g) {
    m = empty ? g : color_ref::Multiply(m, g);
    empty = false;
  };
  color_ref::Config config;
  config.max_value = (1 << camera.bits) - 1;
  bool srgb = false;
  for (int32_t type : transform.types) {
    if (type == 8) concatenate(kCameraCorrection);
    if (type == 9 || type == 10) concatenate(kCameraWhiteBalance);
    if (type == 10) concatenate(kCameraCorrection);
    if (type > 3 && type != 10) continue;
    if (camera.xyz) {
      concatenate(color_ref::kXyzForward);
      concatenate(color_ref::kXyzToSrgb);
    }
    srgb = type != 1;
    config.format = type == 2 ? 1 : type == 3 ? 2 : 0;
    config.shift = type == 2 || type == 3 ? camera.bits - 8 : 0;
  }
  config.matrix.assign(m.begin(), m.end());
  if (srgb) config.table = color_ref::SrgbTable(camera.bits);
  const uint32_t n = static_cast<uint32_t>(w) * static_cast<uint32_t>(h);
  std::vector<uint8_t> out =
      color_ref::RefOutput(config, bgr, n, vector ? color_ref::StepsThenScalar : color_ref::AllScalar);
  if (transform.tables) {  // 48-bit output: the table over its words
    std::vector<uint16_t> words(out.size() / 2);
    memcpy(words.data(), out.data(), out.size());
    look(output_table(camera.bits), words.data(), words.size());
    memcpy(out.data(), words.data(), out.size());
  }
  return out;
}

void colour_end_to_end(Session& r) {
  const bool forced_scalar = getenv("KOV_CPU_DISABLE") != nullptr;
  void* platform = r.folder.open("kov_platform");
  auto features = kov_test::symbol<uint32_t (*)()>(platform, "kp_cpu_features");
  ASSERT_NE(features, nullptr);
  const uint32_t both = KP_CPU_AVX2 | KP_CPU_FMA;
  const bool machine_vector = (features() & both) == both;
  EXPECT_FALSE(forced_scalar && machine_vector) << "KOV_CPU_DISABLE did not reach the platform";
  if (!forced_scalar && !machine_vector) printf("note: no AVX2 and FMA here: the scalar road alone is checked\n");

  auto find = r.sim<find_fn>("kov_older_find");
  auto source = r.sim<source_fn>("kov_older_source_frame");
  auto set_present = r.sim<int (*)(int, int, int)>("kov_older_set_present");
  ASSERT_TRUE(find && source && set_present);
  for (const ColourCamera& c : kColourCameras) {
    if (!c.colour_space) {
      ASSERT_EQ(set_present(find(c.serial), sdk::CCM_OUTPUT_COLOR_SPACE, 0), 0);
    }
  }
  ASSERT_TRUE(r.sdk->Open());
  ASSERT_EQ(r.sdk->GetNumberOfCameras(), static_cast<int32_t>(std::size(kColourCameras)));
  // The lines of one camera object (its loggers' group id names the camera).
  const auto logged = [&](const ColourCamera& c, const std::string& text, int level, const char* function) {
    for (const auto& e : r.log.entries_of("KovCameraControl"))
      if (e.group_id.find(c.serial) != std::string::npos && e.text == text && e.level == level &&
          e.function == function)
        return true;
    return false;
  };
  for (int32_t index = 0; index < r.sdk->GetNumberOfCameras(); ++index) {
    const std::string serial = text(r.sdk->GetCameraSerialNumStr(index));
    const ColourCamera* found = nullptr;
    for (const ColourCamera& c : kColourCameras)
      if (serial == c.serial) found = &c;
    ASSERT_NE(found, nullptr) << serial;
    const ColourCamera& c = *found;
    const std::string colour_space = c.colour_space ? c.colour_space : "";
    SCOPED_TRACE(testing::Message() << serial << " phase " << c.phase << ", " << c.bits << " bits, colour space \""
                                    << colour_space << "\"");
    const int id = find(c.serial);
    ASSERT_GT(id, 0);
    auto* camera = static_cast<sdk::KovCameraInternal*>(r.sdk->GetCamera(index));
    ASSERT_NE(camera, nullptr);
    ASSERT_TRUE(camera->Open());
    ASSERT_TRUE(camera->IsColorCamera());
    // The connection's colour space and the processor test, as this camera object logged them.
    EXPECT_TRUE(logged(c, "output color space is " + colour_space, 2, "KovCameraControlImpl::GetOutputColorSpace"));
    const bool undefined = !c.xyz && colour_space != "CCIR 709";
    EXPECT_EQ(logged(c, "The color space has not been defined for this camera model/unit", 0,
                     "KovCameraControlImpl::ConfigureColorPipelineOutputColorSpace"),
              undefined);
    for (auto [feature, name] : {std::pair{KP_CPU_AVX2, "AVX2"}, {KP_CPU_FMA, "FMA"}})
      EXPECT_TRUE(logged(c, std::string("This CPU ") + (features() & feature ? "does" : "does NOT") + " support " +
                                name + "!", 2, "KovCameraControlImpl::LogExtendedInstructionSetPresence"));
    const bool vector = machine_vector && c.bits <= 14;

    for (const Window& win : kWindows) {
      kov::plugin_sdk::KovRoiBin roi{win.x0, win.y0, win.width ? win.width : c.width - win.x0,
                                     win.height ? win.height : c.height - win.y0, 1, 1};
      SCOPED_TRACE(testing::Message() << "window " << roi.XPixels << " x " << roi.YPixels << " at (" << roi.XOrigin
                                      << ", " << roi.YOrigin << ")");
      ASSERT_TRUE(camera->SetParameter(sdk::KOV_PARAM_ROI_BIN, &roi));
      ASSERT_TRUE(camera->Start());
      for (const ColourTransform& t : kColourTransforms) {
        SCOPED_TRACE(t.what);
        camera->ClearColorPipeline();
        for (int32_t type : t.types) {
          ASSERT_TRUE(camera->ConcatenateColorTransformType(type, 0)) << type;
        }
        if (t.tables) {
          EXPECT_TRUE(camera->SetInputLinearizationLut(input_table(c.bits).data(), 3, c.bits));
          EXPECT_TRUE(camera->SetOutputNonLinearizationLut(output_table(c.bits).data(), 3, c.bits));
        }
        ASSERT_TRUE(camera->CommitColorPipeline());
        sdk::KovColorImage* image = nullptr;
        ASSERT_TRUE(eventually([&] { return (image = camera->GetPendingColorImage(1)) != nullptr; }));
        const int32_t w = image->m_Width, h = image->m_Height;
        EXPECT_EQ(w, roi.XPixels);
        EXPECT_EQ(h, roi.YPixels);
        kov_older_frame_info info{};
        std::vector<uint16_t> mosaic(static_cast<size_t>(c.width) * c.height);
        const int samples =
            source(id, static_cast<uint32_t>(image->m_FrameNumber), mosaic.data(), mosaic.size(), &info);
        ASSERT_EQ(samples, info.width * info.height);
        ASSERT_EQ(info.height, roi.YPixels);
        if (w == roi.XPixels && h == roi.YPixels) {
          const auto expected = expected_colour(c, mosaic, info.width, roi.XOrigin, roi.YOrigin, w, h, t, vector);
          ASSERT_GE(image->m_ColorSizeInBytes, static_cast<int32_t>(expected.size()));
          const auto* got = reinterpret_cast<const uint8_t*>(image->m_ColorData);
          size_t differing = 0, first = expected.size();
          for (size_t k = 0; k < expected.size(); ++k)
            if (got[k] != expected[k] && differing++ == 0) first = k;
          const size_t bytes_per_pixel = expected.size() / (static_cast<size_t>(w) * h);
          EXPECT_EQ(differing, 0u) << "first at pixel " << first / bytes_per_pixel % w << ","
                                   << first / bytes_per_pixel / w << " byte " << first % bytes_per_pixel << ": "
                                   << (first < expected.size() ? int{got[first]} : -1) << " for "
                                   << (first < expected.size() ? int{expected[first]} : -1) << " (frame "
                                   << image->m_FrameNumber << (vector ? ", vector road)" : ", scalar road)");
        }
        EXPECT_TRUE(camera->FreeColorImage(image));
        if (t.tables) {
          // A clear keeps the active tables, but tables set and then cleared are handed over as empty
          // ones: from the next commit on there are none.
          const std::vector<int32_t> any(3 * 16, 1);
          EXPECT_TRUE(camera->SetInputLinearizationLut(any.data(), 3, 4));
          EXPECT_TRUE(camera->SetOutputNonLinearizationLut(any.data(), 3, 4));
        }
      }
      ASSERT_TRUE(camera->Stop());
    }
    EXPECT_TRUE(camera->Close());
  }
  if (platform) dlclose(platform);
  r.expect_closed_clean({"grabwell", "netwell"});
}

const Scenario kScenarios[] = {
    {"frames on each transport", "manager_standins",
     {{"KOV_SIM_OLDER_CAMERAS",
       "grabwell:GW01:older/taps=1/size=96x64/fps=100,netwell:NW01:older/taps=2/size=96x64/packed=1/fps=100"},
      {"KOV_SIM_DEVICES", "::OU01:2:older/taps=4/size=96x64/fps=100"}},
     frames_on_each_transport},
    {"colour images through the main pipeline", "manager_standins",
     {{"KOV_SIM_OLDER_CAMERAS", "grabwell:GW01:older/taps=1/kind=bayer/phase=red/size=96x64/fps=100"}}, colour_images},
    {"colour frames end to end", "manager_standins", {{"KOV_SIM_OLDER_CAMERAS", kColourCamerasEnv.c_str()}},
     colour_end_to_end},
    {"colour frames end to end, scalar road forced", "manager_standins",
     {{"KOV_SIM_OLDER_CAMERAS", kColourCamerasEnv.c_str()}, {"KOV_CPU_DISABLE", "avx2,fma"}}, colour_end_to_end},
    {"a camera streams", "manager_standins", {{"KOV_SIM_OLDER_CAMERAS", "grabwell:GW01:older/size=64x48/fps=200"}},
     streaming},
    {"no plug-in", "kov_sdk_none", {}, no_plugin},
    {"kov_usb alone: connect events, a USB 2.0 port", "manager_usb", {}, usb_alone},
    {"2 + 1 cameras, enumerated twice", "manager_standins",
     {{"KOV_SIM_OLDER_CAMERAS", "grabwell:GW01,grabwell:GW02,netwell:NW01"}}, two_and_one},
    {"a plug-in answering -1", "manager_standins",
     {{"KOV_SIM_OLDER_CAMERAS", "grabwell:GW01,netwell:NW01"}, {"KOV_SIM_PLUGIN_SCENARIO", "grabwell:skip"}},
     grabwell_skips},
    {"ten cameras", "manager_standins",
     {{"KOV_SIM_OLDER_CAMERAS", "grabwell:GW01,grabwell:GW02,grabwell:GW03,grabwell:GW04,netwell:NW01,netwell:NW02,"
                                "netwell:NW03"},
      {"KOV_SIM_DEVICES", "::OU01:2:older,::OU02:2:older,::OU03:2:older"}},
     ten_cameras},
    {"version text with the stand-ins", "manager_standins", {}, version_with_standins},
    {"version text cut", "manager_scripted",
     {{"KOV_SCRIPTED_GRABWELL", "version=700"}, {"KOV_SCRIPTED_NETWELL", "version=700"},
      {"KOV_SCRIPTED_KOV_USB", "version=700"}},
     version_cut},
    {"a required export missing", "manager_no_create", {{"KOV_SIM_OLDER_CAMERAS", "grabwell:GW01,netwell:NW01"}},
     required_export_missing},
    {"no type texts", "manager_no_types", {{"KOV_SIM_OLDER_CAMERAS", "grabwell:GW01"}}, type_unknown},
    {"a plug-in without lib_unload", "manager_no_unload", {{"KOV_SIM_OLDER_CAMERAS", "netwell:NW01"}},
     stays_without_unload},
    {"a null transport for one camera", "manager_scripted", {{"KOV_SCRIPTED_GRABWELL", "count=3,null=1"}},
     null_transport},
    {"nonsense counts", "manager_scripted",
     {{"KOV_SCRIPTED_GRABWELL", "count=-7"}, {"KOV_SCRIPTED_NETWELL", "count=2000000000"},
      {"KOV_SCRIPTED_KOV_USB", "count=3"}},
     nonsense_counts},
    {"connection events out of place", "manager_scripted", {{"KOV_SCRIPTED_GRABWELL", "count=2"}}, bad_events},
    {"new transport objects every time", "manager_scripted", {{"KOV_SCRIPTED_GRABWELL", "count=2,fresh"}},
     fresh_transports},
};

class CameraManager : public testing::TestWithParam<Scenario> {};

TEST_P(CameraManager, Scenario) {
  const Scenario& s = GetParam();
  fflush(stdout);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (const auto& [key, value] : s.env) setenv(key, value, 1);
    {
      Session run(s.folder);
      if (!run.lib.ok() || !run.sdk || !run.log.ok())
        ADD_FAILURE() << "cannot load kov_sdk and the logger from " << run.dir;
      else
        s.body(run);
    }
    fflush(stdout);
    exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << s.name << ": the child failed (status " << status << "); its messages are above";
}

INSTANTIATE_TEST_SUITE_P(Table, CameraManager, testing::ValuesIn(kScenarios), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p) name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

}  // namespace
