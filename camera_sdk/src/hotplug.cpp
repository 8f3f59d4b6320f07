// Camera connect and disconnect notifications: one waiting thread per device module blocks on the
// module's "connect_disconnect" and calls the application's callbacks.
//
// Threads: the callbacks and contexts are set by the application and read by the waiting threads
// (atomics); each Waiter is started, released and joined on the application's thread that sets a
// callback or opens or closes the library. A thread is always joined before it is replaced, and the
// library is never unloaded while one still runs (see still_running()).
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "camera_sdk_internal.h"
#include "hotplug.h"

namespace kov::camera {
namespace {

std::atomic<qm_camera_connect_callback> connect_callback{nullptr};
std::atomic<void*> connect_context{nullptr};
std::atomic<qm_camera_disconnect_callback> disconnect_callback{nullptr};
std::atomic<void*> disconnect_context{nullptr};

struct Waiter {
  Waiter(const char* name) : module(name) {}
  const char* module;
  std::atomic<bool> stop{true};   // set: no thread is to run (the running one ends at its next answer)
  std::atomic<bool> ended{true};  // the thread function has returned
  std::thread thread;
};

// Never destroyed: a thread object that is still joinable at exit must not be destroyed.
Waiter* waiters() {
  static Waiter* w = new Waiter[2]{kVqModule, kPelkoModule};
  return w;
}

int module_get(const char* module, const char* key, void* value, int size) {
  SdkBinding* b = binding();
  return b && b->qm_device_module_get_data ? b->qm_device_module_get_data(module, key, value, size) : 1;
}
int module_set(const char* module, const char* key, void* value, int size) {
  SdkBinding* b = binding();
  return b && b->qm_device_module_set_data ? b->qm_device_module_set_data(module, key, value, size) : 1;
}

int port_type(const std::string& speed) {
  if (speed == "USB 1.0") return 0;
  if (speed == "USB 2.0") return 1;
  if (speed == "USB 3.0") return 2;
  return 3;
}

// "1,<id>" is a connect, "0,<id>" a disconnect; anything else, or an empty id, is no event (kind -1).
int parse_connect_disconnect_reply(const char* text, std::string* id) {
  if ((text[0] != '0' && text[0] != '1') || text[1] != ',' || text[2] == '\0') return -1;
  *id = text + 2;
  return text[0] - '0';
}

void camera_connect_disconnect_loop(Waiter* w) {
  char answer[1024];
  while (!w->stop.load()) {
    LOG_INFO(" Listening for connects and disconnects");
    answer[0] = '\0';
    const int code = module_get(w->module, "connect_disconnect", answer, sizeof answer);
    if (code != 0) {
      LOG_ERROR("%s module connect_disconnect command failed with error %d", w->module, code);
      w->stop.store(true);
      w->ended.store(true);
      return;
    }
    if (w->stop.load()) {
      LOG_INFO("Breaking out of connect_disconnect loop");
      break;
    }
    answer[sizeof answer - 1] = '\0';
    std::string id;
    const int kind = parse_connect_disconnect_reply(answer, &id);
    const auto t0 = std::chrono::steady_clock::now();
    if (kind == 1) {
      LOG_TRACE("Camera Connect with device ID %s", id.c_str());
      std::string serial, speed;
      open_camera_and_get_serial_number_and_usb_speed(w->module, id.c_str(), &serial, &speed);
      if (serial.empty()) serial = id;
      {
        std::lock_guard<std::mutex> lock(serial_map().mutex);
        serial_map().map[id] = serial;
      }
      LOG_TRACE("Camera Connect with usb speed %s", speed.c_str());
      const int port = port_type(speed);
      LOG_TRACE("Camera Connect with usb speed enum %d", port);
      if (qm_camera_connect_callback callback = connect_callback.load())
        callback(serial.c_str(), port, connect_context.load());
    } else if (kind == 0) {
      LOG_TRACE("Camera Disonnect");
      std::string serial;
      {
        std::lock_guard<std::mutex> lock(serial_map().mutex);
        serial = serial_map().map[id];
      }
      if (qm_camera_disconnect_callback callback = disconnect_callback.load())
        callback(serial.c_str(), disconnect_context.load());
    }
    LOG_INFO("Bottom of connect_disconnect loop time elapsed = %f",
             std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  LOG_INFO("Leaving connect_disconnect thread function");
  w->ended.store(true);
}

int stop_connect_disconnect_thread(Waiter* w) {
  if (w->stop.load() && !w->thread.joinable()) return 0;
  if (w->stop.load() && w->ended.load()) {  // ended by itself: only the join is left
    w->thread.join();
    return 0;
  }
  w->stop.store(true);
  const int code = module_set(w->module, "connect_disconnect_release", nullptr, 0);
  if (code != 0) {
    LOG_ERROR("%s module connect_disconnect_release command failed with error %d", w->module, code);
    set_last_error(error_text(code));
    return code;
  }
  LOG_INFO("Before join");
  if (w->thread.joinable()) w->thread.join();
  LOG_INFO("After join");
  return 0;
}

int start_connect_disconnect_threads() {
  Waiter* w = waiters();
  if (!connect_callback.load() && !disconnect_callback.load()) {
    const int vq = stop_connect_disconnect_thread(&w[0]);
    const int pelko = stop_connect_disconnect_thread(&w[1]);
    return vq != 0 ? vq : pelko;
  }
  for (Waiter* m : {&w[1], &w[0]}) {  // the Pelko module's first
    if (!m->stop.load()) continue;
    if (m->thread.joinable()) {
      if (!m->ended.load()) continue;  // a release failed and the thread still waits: keep it
      m->thread.join();
    }
    m->stop.store(false);
    m->ended.store(false);
    try {
      m->thread = std::thread(camera_connect_disconnect_loop, m);
    } catch (...) {
      m->stop.store(true);
      m->ended.store(true);
      return fail(1001);
    }
  }
  return 0;
}

}  // namespace

int stop_waiting_threads() {
  Waiter* w = waiters();
  const int vq = stop_connect_disconnect_thread(&w[0]);
  const int pelko = stop_connect_disconnect_thread(&w[1]);
  return vq != 0 ? vq : pelko;
}

bool waiting_thread_still_runs() {
  Waiter* w = waiters();
  return (w[0].thread.joinable() && !w[0].ended.load()) || (w[1].thread.joinable() && !w[1].ended.load());
}

}  // namespace kov::camera

using namespace kov::camera;

KOV_API int qm_camera_set_camera_connect_callback(qm_camera_connect_callback callback, void* context) {
  connect_context.store(context);
  connect_callback.store(callback);
  return callback ? start_connect_disconnect_threads() : 0;
}

KOV_API int qm_camera_set_camera_disconnect_callback(qm_camera_disconnect_callback callback, void* context) {
  disconnect_context.store(context);
  disconnect_callback.store(callback);
  return callback ? start_connect_disconnect_threads() : 0;
}
