// The transport plug-in stand-ins as kov_sdk meets them, loaded by path from their own folder, with a fake
// camera object of the test's own: exports, texts, camera counts, the one transport object per camera,
// connection and camera events from the plug-in's thread, the start and acquisition flow, faults of the
// acquisition, and no thread left after Disconnect or lib_unload.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kov_test/eventually.h"
#include "kov_test/threads.h"
#include "kov/camera_sim.h"
#include "kov/older_camera_sim.h"
#include "kov/platform.h"
#include "kov/platform_device.h"
#include "kov/plugin_sdk/plugin.h"
#include "older_codec.h"

namespace {

namespace sdk = kov::plugin_sdk;
using kov_test::eventually;

// Some run-time layers (ThreadSanitizer's among them) add a thread of their own at the first thread start:
// start one before any count is taken.
const bool g_warm = [] {
  std::thread([] {}).join();
  return true;
}();

// Threads the plug-in stand-ins run: they name themselves "kov_sim <role>" as they start (the bus's own
// worker is "kov_sim_worker" and not counted). Other threads of the process come and go on their own time.
int thread_count() { return kov_test::threads_named("kov_sim ", true); }

// A started thread names itself a moment later, and one that ends itself leaves a moment later.
bool threads_become(int n) {
  return eventually([n] { return thread_count() == n; });
}

// The exports of one plug-in, bound by name from its file in the plug-in folder.
struct Plugin {
  explicit Plugin(const char* name) : file(std::string(KIT_PLUGIN_DIR) + "/lib" + name + ".so") {
    handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    num = fn<sdk::get_num_cameras_fn>("get_num_cameras");
    create = fn<sdk::create_camera_interface_fn>("create_camera_interface");
    destroy = fn<sdk::destroy_camera_interface_fn>("destroy_camera_interface");
    type = fn<sdk::get_camera_interface_type_str_fn>("get_camera_interface_type_str");
    address = fn<sdk::get_camera_address_str_fn>("get_camera_address_str");
    name_of = fn<sdk::get_camera_name_fn>("get_camera_name");
    serial = fn<sdk::get_camera_serial_num_str_fn>("get_camera_serial_num_str");
    port = fn<sdk::get_camera_port_type_fn>("get_camera_port_type");
    unload = fn<sdk::lib_unload_fn>("lib_unload");
    events = fn<sdk::set_camera_connection_event_callback_fn>("set_camera_connection_event_callback");
    version = fn<sdk::plugin_get_version_str_fn>("get_version_str");
  }
  ~Plugin() {
    if (unload) unload();
    if (handle) dlclose(handle);
  }
  template <class F>
  F fn(const char* symbol) {
    return handle ? reinterpret_cast<F>(dlsym(handle, symbol)) : nullptr;
  }
  std::string file;
  void* handle;
  sdk::get_num_cameras_fn num;
  sdk::create_camera_interface_fn create;
  sdk::destroy_camera_interface_fn destroy;
  sdk::get_camera_interface_type_str_fn type;
  sdk::get_camera_address_str_fn address;
  sdk::get_camera_name_fn name_of;
  sdk::get_camera_serial_num_str_fn serial;
  sdk::get_camera_port_type_fn port;
  sdk::lib_unload_fn unload;
  sdk::set_camera_connection_event_callback_fn events;
  sdk::plugin_get_version_str_fn version;
};

// The camera object's plug-in face, as the test needs it: a handful of images, a call journal, and calls
// back into the transport from inside the call-backs (a plug-in holding its own lock would deadlock here).
struct FakeCommon final : sdk::IKovCameraCommon {
  explicit FakeCommon(int images, int buffer_bytes) {
    for (int i = 0; i < images; ++i) {
      auto* image = new sdk::KovImageInternal;
      image->m_PixelData = static_cast<uint16_t*>(kp_pages_alloc(static_cast<size_t>(buffer_bytes)));
      image->m_PixelBufferSize = buffer_bytes;
      image->m_Width = 1;  // an old geometry the plug-in must overwrite
      all.push_back(image);
      free_list.push_back(image);
    }
  }
  ~FakeCommon() {
    for (auto* image : all) {
      kp_pages_free(image->m_PixelData);
      image->m_PixelData = nullptr;
      delete image;
    }
  }
  void note(const char* what) {
    std::lock_guard<std::mutex> guard(lock);
    journal.push_back(what);
    threads.push_back(std::this_thread::get_id());
  }
  int32_t ConnectCommon() override {
    note("ConnectCommon");
    if (transport) transport->GetInterfaceType();
    return 0;
  }
  int32_t StopCommon() override {
    note("StopCommon");
    return 0;
  }
  int32_t StartCommon() override {
    note("StartCommon");
    if (transport) transport->GetDroppedFrames();
    return start_code;
  }
  int32_t StartTriggerCommon() override {
    note("StartTriggerCommon");
    return start_code;
  }
  int32_t SendTextCommandCommon(const char*, bool) override { return 0; }
  int32_t GetCameraParameter() override {
    note("GetCameraParameter");
    return 0;
  }
  sdk::CameraParameterBlock* GetCameraParameterBlock() override { return &block; }
  int32_t UpdateTapBalanceGain() override {
    note("UpdateTapBalanceGain");
    return 0;
  }
  sdk::KovImageInternal* GetFreeImage() override {
    std::lock_guard<std::mutex> guard(lock);
    if (starve || free_list.empty()) return nullptr;
    auto* image = free_list.front();
    free_list.pop_front();
    in_use.push_back(image);
    return image;
  }
  sdk::KovImageInternal* GetPendingImage() override { return nullptr; }
  bool SetPendingImage(sdk::KovImageInternal* image) override {
    std::lock_guard<std::mutex> guard(lock);
    remove(image);
    pending.push_back(image);
    return true;
  }
  bool ReleaseImage(sdk::KovImageInternal* image) override {
    std::lock_guard<std::mutex> guard(lock);
    remove(image);
    free_list.push_back(image);
    return true;
  }
  void FillImageInfo(sdk::KovImageInternal* image) override { image->m_XBin = 1; }
  void FreeAllInUseImages() override {
    note("FreeAllInUseImages");
    std::lock_guard<std::mutex> guard(lock);
    for (auto* image : pending) free_list.push_back(image);
    for (auto* image : in_use) free_list.push_back(image);
    pending.clear();
    in_use.clear();
  }
  void remove(sdk::KovImageInternal* image) {
    for (auto it = in_use.begin(); it != in_use.end(); ++it)
      if (*it == image) {
        in_use.erase(it);
        return;
      }
  }
  size_t pending_count() {
    std::lock_guard<std::mutex> guard(lock);
    return pending.size();
  }

  std::mutex lock;
  std::vector<sdk::KovImageInternal*> all;
  std::deque<sdk::KovImageInternal*> free_list, pending, in_use;
  std::vector<std::string> journal;
  std::vector<std::thread::id> threads;
  sdk::CameraParameterBlock block{};
  sdk::ICameraInterface* transport = nullptr;
  int32_t start_code = 0;
  bool starve = false;
};

struct Events {
  static void connection(int32_t event, int32_t camera, int32_t slot) {
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back({event, camera, slot, std::this_thread::get_id()});
  }
  static void camera_event(const sdk::CameraEvent* event, void* context) {
    static_cast<std::atomic<int>*>(context)[event->m_Type].fetch_add(1);
  }
  struct Seen {
    int32_t event, camera, slot;
    std::thread::id thread;
  };
  static size_t count() {
    std::lock_guard<std::mutex> guard(lock);
    return seen.size();
  }
  static Seen at(size_t i) {
    std::lock_guard<std::mutex> guard(lock);
    return seen[i];
  }
  static inline std::mutex lock;
  static inline std::vector<Seen> seen;
};

int plug(int transport, const std::string& serial, const char* options = "size=16x8/tapgain=1+1+1+1",
         uint32_t speed = 0) {
  kov_older_config c{};
  c.transport = transport;
  c.serial = serial.c_str();
  c.options = options;
  c.usb_speed = speed;
  return kov_older_plug(&c);
}

class TransportPlugins : public ::testing::TestWithParam<const char*> {
 protected:
  int transport() const {
    const std::string p = GetParam();
    return p == "grabwell" ? KOV_OLDER_GRABWELL : p == "netwell" ? KOV_OLDER_NETWELL : KOV_OLDER_USB;
  }
  void TearDown() override {
    unsetenv("KOV_SIM_PLUGIN_SCENARIO");
    kov_older_reset();
    kov_sim_reset();
    std::lock_guard<std::mutex> guard(Events::lock);
    Events::seen.clear();
    // Threads the test's plug-ins ended may still be listed for a moment; the next test counts from a
    // settled process.
    EXPECT_TRUE(threads_become(0)) << thread_count();
  }
};

TEST_P(TransportPlugins, ExportsTextsAndCounts) {
  Plugin p(GetParam());
  ASSERT_NE(p.handle, nullptr) << dlerror();
  const int before = thread_count();
  ASSERT_TRUE(p.num && p.create && p.destroy && p.type && p.address && p.name_of && p.serial && p.port && p.unload &&
              p.events && p.version);
  ASSERT_NE(p.version(), nullptr);  // safe on a library just loaded
  EXPECT_NE(strstr(p.version(), GetParam()), nullptr);
  EXPECT_TRUE(threads_become(before)) << thread_count();
  // No camera: 0; texts of unknown cameras are empty, never null.
  EXPECT_EQ(p.num(), 0);
  for (int32_t camera : {-1, 0, 9}) {
    EXPECT_STREQ(p.name_of(camera), "");
    EXPECT_STREQ(p.serial(camera), "");
    EXPECT_NE(p.port(camera), nullptr);
    for (int32_t a : {-1, 0, 2, 3}) EXPECT_NE(p.address(camera, a), nullptr);
  }
  EXPECT_EQ(p.create(0, nullptr), nullptr);
  EXPECT_STREQ(p.type(), transport() == 5 ? "Camera Link" : transport() == 4 ? "GigE" : "USB");
  // Ten cameras: all ten are reported (kov_sdk keeps the first eight).
  for (int i = 0; i < 10; ++i) ASSERT_GT(plug(transport(), "TC" + std::to_string(i)), 0);
  const int plugged = thread_count();
  ASSERT_EQ(p.num(), 10);
  EXPECT_TRUE(threads_become(plugged)) << thread_count();  // counting starts no thread
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(std::string(p.serial(i)), "TC" + std::to_string(i));
    EXPECT_NE(std::string(p.name_of(i)).find("TC" + std::to_string(i)), std::string::npos);
    EXPECT_STRNE(p.address(i, 0), "");
  }
  // One transport object per camera, handed out again on every enumeration.
  char name[64] = {};
  sdk::ICameraInterface* first = p.create(3, name);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(name, p.name_of(3));
  EXPECT_EQ(p.num(), 10);
  EXPECT_EQ(p.create(3, name), first);
  EXPECT_NE(p.create(4, name), first);
  EXPECT_EQ(first->GetInterfaceType(), transport());
  p.destroy(first);
  sdk::ICameraInterface* again = p.create(3, name);
  ASSERT_NE(again, nullptr);
  p.destroy(again);
  // The scenario word "skip" makes the plug-in answer -1.
  setenv("KOV_SIM_PLUGIN_SCENARIO", (std::string(GetParam()) + ":skip").c_str(), 1);
  EXPECT_EQ(p.num(), -1);
}

TEST_P(TransportPlugins, ConnectionEventsComeFromThePluginsThread) {
  const int before = thread_count();
  {
    Plugin p(GetParam());
    ASSERT_EQ(p.num(), 0);
    p.events(Events::connection, 2);
    EXPECT_TRUE(threads_become(before + 1)) << thread_count();
    const int cam = plug(transport(), "EV1");
    ASSERT_TRUE(eventually([] { return Events::count() >= 1; }));
    Events::Seen s = Events::at(0);
    EXPECT_EQ(s.event, 1);
    EXPECT_EQ(s.camera, 0);
    EXPECT_EQ(s.slot, 2);
    EXPECT_NE(s.thread, std::this_thread::get_id());
    EXPECT_STREQ(p.serial(0), "EV1");
    // Camera events on the transport object: 8 when the camera goes, 9 when it comes back.
    std::atomic<int> camera_events[16] = {};
    sdk::ICameraInterface* t = p.create(0, nullptr);
    ASSERT_NE(t, nullptr);
    t->SetEventCallback(Events::camera_event, camera_events);
    kov_older_unplug(cam);
    ASSERT_TRUE(eventually([] { return Events::count() >= 2; }));
    EXPECT_EQ(Events::at(1).event, 2);
    EXPECT_EQ(Events::at(1).camera, 0);
    EXPECT_EQ(camera_events[8].load(), 1);
    kov_older_replug(cam);
    ASSERT_TRUE(eventually([] { return Events::count() >= 3; }));
    EXPECT_EQ(Events::at(2).event, 1);
    EXPECT_EQ(camera_events[9].load(), 1);
    EXPECT_EQ(p.create(0, nullptr), t);  // the same object for the same camera
    p.destroy(t);
    p.unload();
    p.unload = nullptr;
    EXPECT_TRUE(threads_become(before)) << thread_count();
  }
  EXPECT_TRUE(threads_become(before)) << thread_count();
}

TEST_P(TransportPlugins, StartStreamsFramesIntoLentImages) {
  const int cam = plug(transport(), "ACQ1", "size=16x8/taps=2/tapgain=1+1");
  ASSERT_GT(cam, 0);
  FakeCommon common(4, 16 * 8 * 2);  // outlives the plug-in, whose unload joins its threads
  Plugin p(GetParam());
  ASSERT_EQ(p.num(), 1);
  sdk::ICameraInterface* t = p.create(0, nullptr);
  ASSERT_NE(t, nullptr);
  common.transport = t;
  t->SetCameraCommon(&common);
  std::atomic<int> camera_events[16] = {};
  t->SetEventCallback(Events::camera_event, camera_events);
  const int before = thread_count();
  ASSERT_EQ(t->Connect(), 0);
  ASSERT_EQ(common.journal, std::vector<std::string>{"ConnectCommon"});
  EXPECT_EQ(common.threads[0], std::this_thread::get_id());  // inside the call by default
  ASSERT_EQ(t->Start(), 0);
  EXPECT_EQ(common.journal, (std::vector<std::string>{"ConnectCommon", "GetCameraParameter", "UpdateTapBalanceGain",
                                                      "StartCommon"}));
  EXPECT_TRUE(threads_become(before + 1)) << thread_count();
  // The camera starts streaming when kov_sdk writes CAMERA_STATE 2 over the transport's data channel.
  const older_test::Bytes go = older_test::set(6, 2);
  EXPECT_EQ(t->SendData(static_cast<int32_t>(go.size()), go.data()), static_cast<int32_t>(go.size()));
  uint8_t reply[13];
  int32_t got = 0;
  while (got < 13) {
    const int32_t n = t->RecvData(13 - got, reply + got, 500);
    ASSERT_GT(n, 0);
    got += n;
  }
  EXPECT_EQ(older_test::le32(reply + 6), 2);
  ASSERT_TRUE(eventually([&] { return common.pending_count() >= 4; }))
      << "sent " << kov_older_frames_sent(cam) << " dropped " << t->GetDroppedFrames() << " pending "
      << common.pending_count();
  EXPECT_TRUE(eventually([&] { return camera_events[6].load() >= 4; })) << camera_events[6].load();  // raised on the plug-in's thread
  {
    std::lock_guard<std::mutex> guard(common.lock);
    for (size_t i = 0; i < 4; ++i) {
      sdk::KovImageInternal* image = common.pending[i];
      EXPECT_EQ(image->m_Width, 16);  // the frame's own geometry, not the old one
      EXPECT_EQ(image->m_Height, 8);
      EXPECT_EQ(image->m_NumPixels, 128);
      EXPECT_EQ(image->m_BitsPerPixel, 12);
      EXPECT_EQ(image->m_XBin, 1);  // FillImageInfo ran
      EXPECT_EQ(image->m_FrameNumber, static_cast<int32_t>(i));
      const int32_t packed = transport() == KOV_OLDER_NETWELL ? 1 : 0;
      EXPECT_EQ(image->m_SizeInBytes, packed ? 192 : 256);
      if (!packed) {
        // Row 0 of the readout: A0 B0 ... = columns 0 and 15 of the source.
        std::vector<uint16_t> src(128);
        kov_older_source_frame(cam, static_cast<uint32_t>(i), src.data(), src.size(), nullptr);
        EXPECT_EQ(image->m_PixelData[0], src[0]);
        EXPECT_EQ(image->m_PixelData[1], src[15]);
      }
    }
  }
  // With every image held the plug-in drops frames and says so.
  ASSERT_TRUE(eventually([&] { return t->GetDroppedFrames() > 0; }));
  ASSERT_EQ(t->Stop(), 0);
  EXPECT_TRUE(threads_become(before)) << thread_count();
  EXPECT_EQ(common.journal.back(), "StopCommon");
  EXPECT_EQ(common.journal[common.journal.size() - 2], "FreeAllInUseImages");
  bool noted = false;
  for (const auto& e : older_test::log_of(cam)) noted |= strstr(e.text, "no free image") != nullptr;
  EXPECT_TRUE(noted);
  // A start whose set-up fails answers its code and starts no thread.
  common.start_code = sdk::KOV_ERROR_IMAGE_BUFFER_ALLOCATION_FAILURE;
  EXPECT_EQ(t->Start(), sdk::KOV_ERROR_IMAGE_BUFFER_ALLOCATION_FAILURE);
  EXPECT_TRUE(threads_become(before)) << thread_count();
  EXPECT_EQ(t->Disconnect(), 0);
  EXPECT_TRUE(threads_become(before)) << thread_count();
  p.destroy(t);
}

TEST_P(TransportPlugins, FramesLargerThanTheLentBufferAreRefused) {
  const int cam = plug(transport(), "BIG1", "size=16x8");
  FakeCommon common(2, 100);  // smaller than a 256-byte frame
  Plugin p(GetParam());
  ASSERT_EQ(p.num(), 1);
  sdk::ICameraInterface* t = p.create(0, nullptr);
  t->SetCameraCommon(&common);
  ASSERT_EQ(t->Connect(), 0);
  ASSERT_EQ(t->Start(), 0);
  kov_older_set_value(cam, 6, 2);
  ASSERT_TRUE(eventually([&] { return t->GetDroppedFrames() >= 2; }));
  t->Stop();
  EXPECT_EQ(common.pending_count(), 0u);
  int refused = 0;
  for (const auto& e : older_test::log_of(cam)) refused += strstr(e.text, "refused") != nullptr;
  EXPECT_GE(refused, 2);
  t->Disconnect();
  p.destroy(t);
}

TEST_P(TransportPlugins, ConnectOnThePluginsOwnThreadAndUnplugMidStream) {
  setenv("KOV_SIM_PLUGIN_SCENARIO", (std::string(GetParam()) + ":connect_thread").c_str(), 1);
  const int cam = plug(transport(), "THR1", "size=64x64");
  FakeCommon common(3, 64 * 64 * 2);
  Plugin p(GetParam());
  ASSERT_EQ(p.num(), 1);
  sdk::ICameraInterface* t = p.create(0, nullptr);
  t->SetCameraCommon(&common);
  const int before = thread_count();
  ASSERT_EQ(t->Connect(), 0);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> guard(common.lock);
    return !common.journal.empty();
  }));
  EXPECT_NE(common.threads[0], std::this_thread::get_id());
  ASSERT_EQ(t->Start(), 0);
  kov_older_set_value(cam, 6, 2);
  ASSERT_TRUE(eventually([&] { return common.pending_count() >= 1; }));
  kov_older_unplug(cam);  // mid-stream: the acquisition ends, nothing hangs
  EXPECT_LT(t->RecvData(4, common.block.m_CameraName, 500), 1);
  t->Stop();
  EXPECT_EQ(t->Disconnect(), 0);
  EXPECT_TRUE(threads_become(before)) << thread_count();
  EXPECT_EQ(t->Connect(), sdk::KOV_ERROR_CAMERA_COMM_FAILURE);  // the camera is gone
  p.destroy(t);
}

INSTANTIATE_TEST_SUITE_P(All, TransportPlugins, ::testing::Values("grabwell", "netwell", "kov_usb"));

TEST(KovUsbPlugin, PortTypeFollowsTheBusSpeed) {
  Plugin p("kov_usb");
  ASSERT_GT(plug(KOV_OLDER_USB, "SPD1", nullptr, USB_SPEED_HIGH), 0);
  ASSERT_GT(plug(KOV_OLDER_USB, "SPD2", nullptr, USB_SPEED_SUPER), 0);
  ASSERT_GT(plug(KOV_OLDER_USB, "SPD3", nullptr, USB_SPEED_FULL), 0);
  ASSERT_EQ(p.num(), 3);
  EXPECT_STREQ(p.port(0), "USB 2.0");
  EXPECT_STREQ(p.port(1), "USB 3.0");
  EXPECT_STREQ(p.port(2), "USB 1.0");
  // Other devices of the bus are not older cameras.
  kov_sim_device_config other{};
  other.product_id = 0x4001;
  other.serial = "VQ1";
  ASSERT_GT(kov_sim_plug(&other), 0);
  EXPECT_EQ(p.num(), 3);
  kov_older_reset();
  kov_sim_reset();
}

}  // namespace
