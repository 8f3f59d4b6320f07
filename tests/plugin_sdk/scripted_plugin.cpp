// A scripted transport plug-in for kov_sdk's manager tests, built under each plug-in's file name
// (SCRIPTED_NAME). What the simulator's stand-ins cannot be made to do, this one does on request, read
// from KOV_SCRIPTED_<NAME> at each get_num_cameras as comma-separated words:
//   count=N     answer N cameras (any number, nonsense included)
//   null=J      camera J gets no transport object
//   port=TEXT   the port type text of every camera (default: no port-type export behaviour, the type text)
//   version=N   a version text of N characters
//   fresh       a new transport object at every create_camera_interface
// Control exports (scripted_*) fire connection events on a thread of the plug-in's own and count calls;
// lib_unload writes the counts into the file KOV_SCRIPTED_REPORT names (before it releases anything).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "inert_transport.h"
#include "kov/export.h"
#include "kov/plugin_sdk/plugin.h"

namespace sdk = kov::plugin_sdk;

namespace {

struct Script {
  int count = 0;
  int null_camera = -1;
  std::string port;
  int version = 0;
  bool fresh = false;
};

Script read_script() {
  Script s;
  const char* env = getenv("KOV_SCRIPTED_" SCRIPTED_ENV);
  std::string text = env ? env : "";
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    if (word.rfind("count=", 0) == 0) s.count = atoi(word.c_str() + 6);
    if (word.rfind("null=", 0) == 0) s.null_camera = atoi(word.c_str() + 5);
    if (word.rfind("port=", 0) == 0) s.port = word.substr(5);
    if (word.rfind("version=", 0) == 0) s.version = atoi(word.c_str() + 8);
    if (word == "fresh") s.fresh = true;
    at = end + 1;
  }
  return s;
}

std::atomic<int> g_created{0}, g_destroyed{0}, g_unloads{0}, g_disconnects{0};

class Transport final : public kov_sdk_test::InertTransport {
 public:
  void SetCameraCommon(sdk::IKovCameraCommon* common) override { common_ = common; }
  int32_t Disconnect() override {
    g_disconnects.fetch_add(1);
    return 0;
  }
  int32_t SendData(int32_t length, const void*) override { return length; }
  int32_t RecvData(int32_t, void*, int32_t) override { return -1; }
  int32_t GetInterfaceType() override { return 5; }
  void SetCamera(sdk::KovCameraInternal* camera) override { camera_ = camera; }
  sdk::KovCameraInternal* GetCamera() override { return camera_; }

 private:
  sdk::IKovCameraCommon* common_ = nullptr;
  sdk::KovCameraInternal* camera_ = nullptr;
};

std::mutex g_lock;
Script g_script;
Transport* g_objects[64] = {};     // one per camera unless "fresh"
std::set<Transport*> g_live;       // every object not yet destroyed
std::string g_texts[64][6];
std::string g_version;
sdk::CameraConnectionEventCallback g_callback = nullptr;
int32_t g_slot = -1;

const char* text_of(int32_t camera, int which, const char* fallback) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (camera < 0 || camera >= 64) return fallback;
  std::string& t = g_texts[camera][which];
  if (t.empty()) {
    const char* kinds[] = {"name", "serial", "address0", "address1", "address2", "port"};
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%s %s %d", SCRIPTED_ENV, kinds[which], camera);  // no std::to_string: its
    t = buffer;  // digit table is a unique symbol, which would keep the library from ever unloading
    if (which == 5) t = g_script.port.empty() ? "Scripted" : g_script.port;
  }
  return t.c_str();
}

}  // namespace

KOV_API int32_t get_num_cameras(void) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_script = read_script();
  return g_script.count;
}

KOV_API sdk::ICameraInterface* create_camera_interface(int32_t camera, char* name) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (camera < 0 || camera >= 64 || camera == g_script.null_camera) return nullptr;
  Transport*& slot = g_objects[camera];
  if (!slot || g_script.fresh) {
    slot = new Transport;
    g_live.insert(slot);
    g_created.fetch_add(1);
  }
  return slot;
}

KOV_API void destroy_camera_interface(sdk::ICameraInterface* camera) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto* t = static_cast<Transport*>(camera);
  if (!g_live.erase(t)) return;
  for (Transport*& o : g_objects)
    if (o == t) o = nullptr;
  delete t;
  g_destroyed.fetch_add(1);
}

KOV_API const char* get_camera_interface_type_str(void) { return "Scripted"; }
KOV_API const char* get_camera_name(int32_t camera) { return text_of(camera, 0, ""); }
KOV_API const char* get_camera_serial_num_str(int32_t camera) { return text_of(camera, 1, ""); }
KOV_API const char* get_camera_address_str(int32_t camera, int32_t index) {
  return index >= 0 && index < 3 ? text_of(camera, 2 + index, "") : "";
}
KOV_API const char* get_camera_port_type(int32_t camera) { return text_of(camera, 5, "Scripted"); }

KOV_API void lib_unload(void) {
  g_unloads.fetch_add(1);
  std::lock_guard<std::mutex> guard(g_lock);
  if (const char* report = getenv("KOV_SCRIPTED_REPORT")) {
    if (FILE* f = fopen(report, "a")) {
      fprintf(f, "%s created=%d destroyed=%d live=%zu disconnects=%d\n", SCRIPTED_ENV, g_created.load(),
              g_destroyed.load(), g_live.size(), g_disconnects.load());
      fclose(f);
    }
  }
  g_callback = nullptr;
  for (Transport* t : g_live) delete t;
  g_live.clear();
  for (Transport*& o : g_objects) o = nullptr;
}

KOV_API void set_camera_connection_event_callback(sdk::CameraConnectionEventCallback callback, int32_t slot) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_callback = callback;
  g_slot = slot;
}

KOV_API const char* get_version_str(void) {
  std::lock_guard<std::mutex> guard(g_lock);
  const Script s = read_script();
  g_version = s.version > 0 ? std::string(static_cast<size_t>(s.version), SCRIPTED_ENV[0]) : std::string(SCRIPTED_ENV);
  return g_version.c_str();
}

// ---- Controls ----

// The slot the manager registered with, -1 before any registration.
KOV_API int32_t scripted_slot(void) {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_callback ? g_slot : -1;
}

// Raises a connection event on a thread of the plug-in's own and waits for the manager to return;
// 0 when no callback is registered.
KOV_API int scripted_fire(int32_t event, int32_t camera, int32_t slot) {
  sdk::CameraConnectionEventCallback callback;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    callback = g_callback;
  }
  if (!callback) return 0;
  std::thread([=] { callback(event, camera, slot); }).join();
  return 1;
}

// Transport objects made, destroyed by the host, still alive; lib_unload calls; Disconnect calls.
KOV_API void scripted_counts(int* created, int* destroyed, int* live, int* unloads, int* disconnects) {
  std::lock_guard<std::mutex> guard(g_lock);
  *created = g_created.load();
  *destroyed = g_destroyed.load();
  *live = static_cast<int>(g_live.size());
  *unloads = g_unloads.load();
  *disconnects = g_disconnects.load();
}
