// A scripted camera device module: each device answers the replies a test gave it and records every
// command it receives. Built under the VQ and the Pelko module names (DEVICE_NAME; EMPTY_PART_DOT 1 writes
// "." without devices, as the VQ module does).
//
// The test calls the test_* exports directly on the same library the SDK main library loaded:
//   test_reset()                         no devices, no replies, empty command log
//   test_devices("A,B")                  the device ids, in order
//   test_reply(id, key, code, text)      get/set of key on device id ("*": any) answers code, writes text
//   test_sent()                          the command log, one "id get key" / "id set key" per line
// Threads: every export and module function holds one lock.
#include <stdio.h>
#include <string.h>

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

struct Device {
  std::string id;
};

void put_text(void* value, int size, const std::string& text) {
  if (value && size > 0) snprintf(static_cast<char*>(value), static_cast<size_t>(size), "%s", text.c_str());
}

int answer(void* device, const char* kind, const char* key, void* value, int size) {
  std::lock_guard<std::mutex> guard(lock);
  const std::string& id = static_cast<Device*>(device)->id;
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
int get_module_data(const char*, void*, int) { return 0; }
int set_module_data(const char*, void*, int) { return 0; }

}  // namespace

KOV_API const char* qm_module_get_type(void) { return "DEVICE"; }
KOV_API const char* qm_module_get_name(void) { return DEVICE_NAME; }
KOV_API const char* qm_module_get_version(void) { return "test"; }
KOV_API int qm_module_initialize(void) { return 0; }
KOV_API int qm_module_uninitialize(void) { return 0; }
KOV_API void* qm_get_function(const char* name) {
  struct Entry {
    const char* name;
    void* function;
  };
  static const Entry table[] = {
      {"get_device_ids", reinterpret_cast<void*>(&get_device_ids)},
      {"create", reinterpret_cast<void*>(&create)},
      {"destroy", reinterpret_cast<void*>(&destroy)},
      {"get_data", reinterpret_cast<void*>(&get_data)},
      {"set_data", reinterpret_cast<void*>(&set_data)},
      {"get_module_data", reinterpret_cast<void*>(&get_module_data)},
      {"set_module_data", reinterpret_cast<void*>(&set_module_data)},
  };
  for (const Entry& e : table)
    if (strcmp(e.name, name) == 0) return e.function;
  return nullptr;
}

KOV_API void test_reset(void) {
  std::lock_guard<std::mutex> guard(lock);
  ids.clear();
  replies.clear();
  sent.clear();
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
