// A scripted device module for discovery tests, built in several variants (DEVICE_NAME, NO_NAME and
// NO_FUNCTIONS: see kov_test/device_module_exports.h):
//   EMPTY_PART_DOT     1: without device ids the module writes "." (like the VQ module), 0: nothing
//   INIT_RESULT        what qm_module_initialize answers
// Scripts arrive as module data: set "script_ids" (ids joined by commas), "script_raw_part" (the exact
// text written as the module's part), "script_create" ("1": create fails), "script_reset" (none of
// these). Devices answer get_data with "<id>/<key>", "last_set" with the last set, and "code=N" keys
// with the result N.
// test_device_state() and test_device_calls() report what the module saw, also after it was uninitialised.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kov/export.h"

#ifndef INIT_RESULT
#define INIT_RESULT 0
#endif

namespace {

#ifdef NO_FUNCTIONS
#define TEST_UNUSED [[maybe_unused]]
#else
#define TEST_UNUSED
#endif

int inits = 0;
int uninits = 0;
int live_devices = 0;
std::string calls;  // "I" per initialise, "U" per uninitialise, "C"/"D" per create/destroy
std::string ids;
std::string raw_part;
bool raw_part_set = false;
bool create_fails = false;
std::string last_set;

struct TestDevice {
  char id[64];
};

void put_text(void* value, int size, const std::string& text) {
  if (!value || size <= 0) return;
  snprintf(static_cast<char*>(value), static_cast<size_t>(size), "%s", text.c_str());
}

bool coded(const char* key, int* code) {
  if (strncmp(key, "code=", 5) != 0) return false;
  *code = atoi(key + 5);
  return true;
}

TEST_UNUSED int get_device_ids(char* text, unsigned int size) {
  std::string part;
  if (raw_part_set) {
    part = raw_part;
  } else if (!ids.empty()) {
    size_t start = 0;
    while (start <= ids.size()) {
      size_t comma = ids.find(',', start);
      if (comma == std::string::npos) comma = ids.size();
      part += ids.substr(start, comma - start) + ",";
      start = comma + 1;
    }
    part += ".";
  } else if (EMPTY_PART_DOT) {
    part = ".";
  }
  if (!part.empty()) snprintf(text, size, "%s", part.c_str());
  return 0;
}

TEST_UNUSED int create(const char* device_id, void** device) {
  calls += "C";
  if (create_fails) return 1;
  TestDevice* d = new TestDevice{};
  snprintf(d->id, sizeof d->id, "%s", device_id);
  *device = d;
  ++live_devices;
  return 0;
}

TEST_UNUSED int destroy(void* device) {
  calls += "D";
  delete static_cast<TestDevice*>(device);
  --live_devices;
  return 0;
}

TEST_UNUSED int get_data(void* device, const char* key, void* value, int size) {
  int code;
  if (coded(key, &code)) return code;
  const TestDevice* d = static_cast<const TestDevice*>(device);
  put_text(value, size, strcmp(key, "last_set") == 0 ? last_set : std::string(d->id) + "/" + key);
  return 0;
}

TEST_UNUSED int set_data(void* device, const char* key, void* value, int size) {
  int code;
  if (coded(key, &code)) return code;
  const TestDevice* d = static_cast<const TestDevice*>(device);
  last_set = std::string(d->id) + "/" + key + "=" + (value ? static_cast<const char*>(value) : "");
  return 0;
}

TEST_UNUSED int get_module_data(const char* key, void* value, int size) {
  int code;
  if (coded(key, &code)) return code;
#ifdef DEVICE_NAME
  put_text(value, size, std::string(DEVICE_NAME) + "/" + key);
#endif
  return 0;
}

TEST_UNUSED int set_module_data(const char* key, void* value, int size) {
  int code;
  if (coded(key, &code)) return code;
  const char* text = value ? static_cast<const char*>(value) : "";
  if (strcmp(key, "script_ids") == 0) ids = text;
  if (strcmp(key, "script_raw_part") == 0) {
    raw_part = text;
    raw_part_set = true;
  }
  if (strcmp(key, "script_create") == 0) create_fails = strcmp(text, "1") == 0;
  if (strcmp(key, "script_reset") == 0) {
    ids.clear();
    raw_part.clear();
    raw_part_set = false;
    create_fails = false;
  }
  return 0;
}

}  // namespace

KOV_API int qm_module_initialize(void) {
  ++inits;
  calls += "I";
  return INIT_RESULT;
}
KOV_API int qm_module_uninitialize(void) {
  ++uninits;
  calls += "U";
  return 0;
}
KOV_API void test_device_state(int* out_inits, int* out_uninits, int* out_live_devices) {
  *out_inits = inits;
  *out_uninits = uninits;
  *out_live_devices = live_devices;
}
KOV_API const char* test_device_calls(void) { return calls.c_str(); }

#include "kov_test/device_module_exports.h"
