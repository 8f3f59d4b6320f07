// A scripted camera device module: each device answers the replies a test gave it and records every
// command it receives. Built under the VQ and the Pelko module names (DEVICE_NAME; EMPTY_PART_DOT 1 writes
// "." without devices, as the VQ module does).
//
// The test calls the test_* exports directly on the same library the SDK main library loaded:
//   test_reset()                         no devices, no replies, empty command log
//   test_devices("A,B")                  the device ids, in order
//   test_reply(id, key, code, text)      get/set of key on device id ("*": any) answers code, writes text
//                                        ("arm": the text is written into the area, the code is 0)
//   test_sent()                          the command log, one "id get key" / "id set key" per line
//                                        ("id set arm <bytes>"; frame waits are not logged)
//   test_frames(n, bytes, kind)          n frames of `bytes` bytes each become ready, written into the arm
//                                        area in turn with counts 1, 2, ... (kind 0: a tag list with a
//                                        32-byte pixel offset; 1: no tag list; 2: an offset past the frame;
//                                        3: no "ENDT", pairs to the frame's end: "FCNT" the count at pair
//                                        2,047, then "FCNT" 0xFFFF and "IOFF" past the frame)
//   test_arm_area()                      the area of the last "arm"
//   test_event("1,D")                    the next "connect_disconnect" answer
//   test_waiters(&now, &total, &stamp)   waiters on "connect_disconnect", waits so far, last release time
// Threads: every export and module function holds one lock.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kov/export.h"

namespace {

struct Reply {
  int code;
  std::string text;
};

std::mutex lock;
std::vector<std::string> ids;
std::map<std::string, Reply> replies;  // "id\nkey"
std::string sent;
unsigned char* arm_area = nullptr;
long long arm_size = 0;
int frames_ready = 0;
int frame_bytes = 0;
int frame_kind = 0;
unsigned frames_made = 0;

void put_word(unsigned char* p, uint32_t v) { memcpy(p, &v, sizeof v); }

// The next ready frame written into the arm area; null when none is ready.
void* next_frame() {
  if (frames_ready == 0 || !arm_area || frame_bytes < 64 || arm_size < frame_bytes) return nullptr;
  --frames_ready;
  const long long slots = arm_size / frame_bytes;
  unsigned char* frame = arm_area + (frames_made % slots) * frame_bytes;
  ++frames_made;
  memset(frame, 0, static_cast<size_t>(frame_bytes));
  if (frame_kind == 3) {
    for (int i = 0; i < frame_bytes / 8; ++i) {
      const uint32_t pair[2] = {0x4C4B4350, static_cast<uint32_t>(i)};  // "PCKL"
      put_word(frame + 8 * i, pair[0]);
      put_word(frame + 8 * i + 4, pair[1]);
    }
    const uint32_t words[][3] = {{0, 0x00564F4B, 0}, {1, 0x46464F49, 4}, {2047, 0x544E4346, frames_made},
                                 {2048, 0x544E4346, 0xFFFF}, {2049, 0x46464F49, 0x10000000u}};
    for (const auto& w : words) {
      if (static_cast<int>(w[0]) >= frame_bytes / 8) continue;
      put_word(frame + 8 * w[0], w[1]);
      put_word(frame + 8 * w[0] + 4, w[2]);
    }
  } else if (frame_kind != 1) {
    const uint32_t words[8] = {0x00564F4B, 0, 0x544E4346, frames_made, 0x46464F49,
                               frame_kind == 2 ? 0x10000000u : 4u, 0x54444E45, 0};
    for (int i = 0; i < 8; ++i) put_word(frame + 4 * i, words[i]);
  }
  return frame;
}

struct Device {
  std::string id;
};

void put_text(void* value, int size, const std::string& text) {
  if (value && size > 0) snprintf(static_cast<char*>(value), static_cast<size_t>(size), "%s", text.c_str());
}

int answer(void* device, const char* kind, const char* key, void* value, int size) {
  const bool wait = strcmp(key, "image_wait_per_frame") == 0;
  if (wait || strcmp(key, "image_poll") == 0) {
    void* frame;
    {
      std::lock_guard<std::mutex> guard(lock);
      frame = next_frame();
    }
    if (!frame && wait) {
      struct timespec pause {0, 1000000};
      nanosleep(&pause, nullptr);
    }
    if (value) memcpy(value, &frame, sizeof frame);
    return 0;
  }
  std::lock_guard<std::mutex> guard(lock);
  const std::string& id = static_cast<Device*>(device)->id;
  if (strcmp(key, "arm") == 0) {
    sent += id + " set arm " + std::to_string(size) + "\n";
    arm_area = static_cast<unsigned char*>(value);
    arm_size = size;
    // A scripted "arm" text lands in the area, as pixels would.
    auto found = replies.find(id + "\narm");
    if (found != replies.end()) put_text(value, size, found->second.text);
    return 0;
  }
  if (strcmp(key, "stop") == 0) {
    arm_area = nullptr;
    frames_ready = 0;
  }
  sent += id + " " + kind + " " + key + "\n";
  auto found = replies.find(id + "\n" + key);
  if (found == replies.end()) found = replies.find(std::string("*\n") + key);
  if (found == replies.end()) {
    if (strcmp(kind, "get") == 0) put_text(value, size, "");
    return 0;
  }
  put_text(value, size, found->second.text);
  return found->second.code;
}

int get_device_ids(char* text, unsigned int size) {
  std::lock_guard<std::mutex> guard(lock);
  std::string part;
  for (const std::string& id : ids) part += id + ",";
  if (!ids.empty() || EMPTY_PART_DOT) part += ".";
  if (!part.empty()) snprintf(text, size, "%s", part.c_str());
  return 0;
}

int create(const char* device_id, void** device) {
  std::lock_guard<std::mutex> guard(lock);
  for (const std::string& id : ids) {
    if (id == device_id) {
      *device = new Device{id};
      return 0;
    }
  }
  return 9;
}

int destroy(void* device) {
  delete static_cast<Device*>(device);
  return 0;
}

int get_data(void* device, const char* key, void* value, int size) { return answer(device, "get", key, value, size); }
int set_data(void* device, const char* key, void* value, int size) { return answer(device, "set", key, value, size); }
std::condition_variable events_changed;
std::vector<std::string> events;
bool released = false;
int waiting = 0;
int waits = 0;
long long release_stamp = 0;

// "connect_disconnect" blocks until an event or a release.
int get_module_data(const char* key, void* value, int size) {
  if (strcmp(key, "connect_disconnect") != 0) return 0;
  std::unique_lock<std::mutex> guard(lock);
  ++waiting;
  ++waits;
  events_changed.notify_all();
  events_changed.wait(guard, [] { return released || !events.empty(); });
  --waiting;
  if (released) {
    released = false;
    put_text(value, size, "");
    return 0;
  }
  put_text(value, size, events.front());
  events.erase(events.begin());
  return 0;
}
int set_module_data(const char* key, void*, int) {
  if (strcmp(key, "connect_disconnect_release") != 0) return 0;
  std::lock_guard<std::mutex> guard(lock);
  released = true;
  release_stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  events_changed.notify_all();
  return 0;
}

}  // namespace

KOV_API int qm_module_initialize(void) { return 0; }
KOV_API int qm_module_uninitialize(void) { return 0; }

KOV_API void test_reset(void) {
  std::lock_guard<std::mutex> guard(lock);
  ids.clear();
  replies.clear();
  sent.clear();
  arm_area = nullptr;
  frames_ready = 0;
  frames_made = 0;
  events.clear();
  released = false;
}
KOV_API void test_frames(int n, int bytes, int kind) {
  std::lock_guard<std::mutex> guard(lock);
  frames_ready += n;
  frame_bytes = bytes;
  frame_kind = kind;
}
KOV_API void test_event(const char* text) {
  std::lock_guard<std::mutex> guard(lock);
  events.push_back(text);
  events_changed.notify_all();
}
// Threads waiting on "connect_disconnect" now, waits begun so far, and the time of the last release.
KOV_API void test_waiters(int* now, int* total, long long* last_release) {
  std::lock_guard<std::mutex> guard(lock);
  *now = waiting;
  *total = waits;
  *last_release = release_stamp;
}
KOV_API void* test_arm_area(void) {
  std::lock_guard<std::mutex> guard(lock);
  return arm_area;
}
KOV_API void test_devices(const char* list) {
  std::lock_guard<std::mutex> guard(lock);
  ids.clear();
  std::string text = list;
  size_t start = 0;
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    ids.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}
KOV_API void test_reply(const char* id, const char* key, int code, const char* text) {
  std::lock_guard<std::mutex> guard(lock);
  replies[std::string(id) + "\n" + key] = Reply{code, text};
}
// The log so far, then cleared; the text stays valid until the next call.
KOV_API const char* test_sent(void) {
  static std::string copy;
  std::lock_guard<std::mutex> guard(lock);
  copy = sent;
  sent.clear();
  return copy.c_str();
}

#include "kov_test/device_module_exports.h"
