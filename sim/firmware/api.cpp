// The camera models' registration, their factory and the exported camera functions of kov/camera_sim.h.
#include <string.h>

#include "../src/bus.h"
#include "firmware.h"

namespace kov_sim::fw {

namespace {

// Created at first use and never deleted, so it works during static initialisation and is still
// there for threads running at process exit.
std::mutex& registry_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// Every camera ever plugged in this process, by device id (kept after unplug for its log and replug).
std::map<int, std::shared_ptr<Camera>>& registry() {
  static auto* map = new std::map<int, std::shared_ptr<Camera>>;
  return *map;
}

// The context is the raw Camera pointer that factory hands to kov_sim_attach_model; the registry's
// shared_ptr keeps it alive.
Camera* of(void* context) { return static_cast<Camera*>(context); }

const kov_sim_model_ops kCameraOps = {
    [](void* c, int, int endpoint, const uint8_t* data, uint32_t length) { return of(c)->out(endpoint, data, length); },
    [](void* c, int, int endpoint, uint8_t* data, uint32_t capacity) { return of(c)->in(endpoint, data, capacity); },
    [](void*, int, const kov_sim_setup*, uint8_t*, uint32_t) -> int32_t { return KOV_SIM_STALL; },
    [](void* c, int, int endpoint) { of(c)->detach(endpoint); },
};

// Every endpoint a camera does not serve stalls.
const kov_sim_model_ops kStallOps = {
    [](void*, int, int, const uint8_t*, uint32_t) -> int32_t { return KOV_SIM_STALL; },
    [](void*, int, int, uint8_t*, uint32_t) -> int32_t { return KOV_SIM_STALL; },
    [](void*, int, const kov_sim_setup*, uint8_t*, uint32_t) -> int32_t { return KOV_SIM_STALL; },
    nullptr,
};

// Builds the camera for a device being plugged: options are parsed, completed and checked before
// anything is registered or attached. A refusal leaves its reason in plug_refusal() and no camera
// behind.
int factory(int device, const kov_sim_device_config* dc) {
  Config c;
  std::string why;
  if (!parse_options(dc->model, &c, &why)) {
    plug_refusal() = why;
    return KOV_SIM_E_ARGUMENT;
  }
  // The identity comes from the device config and replaces whatever parsing set. It must be in
  // place before complete_config, which derives a missing id from the serial.
  c.serial = dc->serial;
  c.vendor_id = dc->vendor_id;
  c.product_id = dc->product_id;
  c.speed = dc->speed;
  if (!complete_config(&c, &why)) {
    plug_refusal() = why;
    return KOV_SIM_E_ARGUMENT;
  }
  auto camera = std::make_shared<Camera>(device, c);
  {
    std::lock_guard<std::mutex> guard(registry_lock());
    // Stored before the endpoints are attached, since they get only a raw pointer. A camera
    // already filed under this device id is replaced.
    registry()[device] = camera;
  }
  // The camera's command channel carries its life: its detach (unplug) ends the camera.
  kov_sim_attach_model(device, kDataIn, &kCameraOps, camera.get());
  kov_sim_attach_model(device, kReplyIn, &kCameraOps, camera.get());
  kov_sim_attach_model(device, kCommandOut, &kCameraOps, camera.get());
  // The stall functions ignore their context, so null will do.
  kov_sim_attach_model(device, KOV_SIM_EP_CONTROL, &kStallOps, nullptr);
  // Walks endpoint numbers 1 to 15 in both directions; bit 0x80 marks IN, so number 2 gives 0x02
  // and 0x82. The three served addresses are skipped, or the stall model would be attached to them
  // as well. Number 0 is the control endpoint, done above.
  for (int n = 1; n < 16; ++n)
    for (int in : {0, 0x80}) {
      const int address = in | n;
      if (address != kCommandOut && address != kReplyIn && address != kDataIn)
        kov_sim_attach_model(device, address, &kStallOps, nullptr);
    }
  return 0;
}

// The constructor does the work, so both models are registered during static initialisation, with
// no call needed from the user. They share one factory, which tells them apart by the model text.
struct Registration {
  Registration() {
    kov_sim_register_model("vq", factory);
    kov_sim_register_model("pelko", factory);
    register_model_product("vq", kVqProduct);
    register_model_product("pelko", kPelkoProduct);
  }
};
const Registration registration;

// Cuts the text to fit and always ends it with a zero, but returns the full length: "12345" into 4
// bytes stores "123" and returns 5. A null out or zero out_len only measures.
size_t copy_out(const std::string& text, char* out, size_t out_len) {
  if (out && out_len) {
    const size_t n = std::min(out_len - 1, text.size());
    memcpy(out, text.data(), n);
    out[n] = '\0';
  }
  return text.size();
}

// Passes the settings on as option text, which factory reads back, so format_options and
// parse_options must agree on every field. dc only borrows the strings of c and options, which
// both outlive the kov_sim_plug call.
int plug_config(const Config& c) {
  const std::string options = format_options(c);
  kov_sim_device_config dc{};
  dc.vendor_id = c.vendor_id;
  dc.product_id = c.product_id;
  dc.speed = c.speed;
  dc.serial = c.serial.c_str();
  dc.model = options.c_str();
  return kov_sim_plug(&dc);
}

}  // namespace

// Returns a shared reference taken under the lock, so the camera stays alive for the caller after
// the lock is dropped, even if its entry is replaced. Unplugged cameras are found too.
std::shared_ptr<Camera> camera_of(int device) {
  std::lock_guard<std::mutex> guard(registry_lock());
  auto it = registry().find(device);
  return it == registry().end() ? nullptr : it->second;
}

}  // namespace kov_sim::fw

using kov_sim::fw::camera_of;
using kov_sim::fw::copy_out;

KOV_API int kov_sim_camera_plug(const kov_sim_camera_config* config) {
  using namespace kov_sim::fw;
  // Checked first, since strcmp and the std::string assignment below must not see null.
  if (!config || !config->model || !config->serial) return KOV_SIM_E_ARGUMENT;
  Config c;
  if (strcmp(config->model, "vq") == 0) c.family = Family::Vq;
  else if (strcmp(config->model, "pelko") == 0) c.family = Family::Pelko;
  else return KOV_SIM_E_ARGUMENT;
  c.serial = config->serial;
  c.vendor_id = config->vendor_id;
  c.product_id = config->product_id;
  c.speed = config->speed;
  c.kind = config->kind;
  c.phase = config->phase;
  c.width = config->width;
  c.height = config->height;
  c.bits = config->bits;
  c.packed = config->packed != 0;
  c.calibration_lines = config->calibration_lines;
  // A missing id becomes empty, which lets complete_config derive one.
  c.id = config->id ? config->id : "";
  c.fps = config->fps;
  c.free_rate = config->free_rate != 0;
  std::string why;
  // Width and height are given together or both left 0: 640 by 0 is refused here, while 0 by 0
  // goes on to complete_config.
  if ((config->width == 0) != (config->height == 0) || !complete_config(&c, &why)) return KOV_SIM_E_ARGUMENT;
  return plug_config(c);
}

// Unplugs the camera if need be and plugs a new one with the same settings, under a new serial if
// one is given. It works from a copy of the config, and also for a camera that was unplugged
// earlier.
KOV_API int kov_sim_camera_replug(int device, const char* serial) {
  using namespace kov_sim::fw;
  auto camera = camera_of(device);
  if (!camera) return KOV_SIM_E_NO_DEVICE;
  Config c = camera->config();
  if (camera->plugged()) {
    const int rc = kov_sim_unplug(device);
    // No device is not an error here: the camera may have been unplugged since the plugged() test.
    if (rc < 0 && rc != KOV_SIM_E_NO_DEVICE) return rc;
  }
  if (serial) {
    // Compared before the serial changes, because default_id works from the current one. An id the
    // user chose differs from it and is kept.
    if (c.id == default_id(c)) c.id.clear();  // a derived id follows the new serial
    c.serial = serial;
    std::string why;
    if (!complete_config(&c, &why)) return KOV_SIM_E_ARGUMENT;
  }
  return plug_config(c);
}

KOV_API int kov_sim_camera_get(int device, const char* name, char* out, size_t out_len) {
  auto camera = camera_of(device);
  if (!camera) return KOV_SIM_E_NO_DEVICE;
  if (!name) return KOV_SIM_E_ARGUMENT;
  std::string reply;
  const int rc = camera->get(name, &reply);
  // Copied whatever rc says, so a text the camera gives with an error reaches the caller too.
  copy_out(reply, out, out_len);
  return rc;
}

KOV_API int kov_sim_camera_set(int device, const char* name, const char* value, char* reply, size_t reply_len) {
  auto camera = camera_of(device);
  if (!camera) return KOV_SIM_E_NO_DEVICE;
  if (!name || !value) return KOV_SIM_E_ARGUMENT;
  std::string text;
  const int rc = camera->set(name, value, &text);
  copy_out(text, reply, reply_len);
  return rc;
}

KOV_API int kov_sim_camera_log_count(int device) {
  auto camera = camera_of(device);
  return camera ? camera->log_count() : KOV_SIM_E_NO_DEVICE;
}

KOV_API int kov_sim_camera_log_get(int device, int index, char* command, size_t command_len, char* reply,
                                   size_t reply_len) {
  auto camera = camera_of(device);
  if (!camera) return KOV_SIM_E_NO_DEVICE;
  kov_sim::fw::LogLine line;
  const int rc = camera->log_get(index, &line);
  // On an error both output buffers stay untouched.
  if (rc < 0) return rc;
  kov_sim::fw::copy_out(line.command, command, command_len);
  kov_sim::fw::copy_out(line.reply, reply, reply_len);
  return rc;
}

KOV_API int kov_sim_camera_log_clear(int device) {
  auto camera = camera_of(device);
  if (!camera) return KOV_SIM_E_NO_DEVICE;
  camera->log_clear();
  return KOV_SIM_OK;
}

KOV_API int kov_sim_camera_trigger(int device, int level) {
  auto camera = camera_of(device);
  return camera ? camera->trigger(level) : KOV_SIM_E_NO_DEVICE;
}

KOV_API int64_t kov_sim_camera_dropped(int device) {
  auto camera = camera_of(device);
  // Both arms are int64_t, so the counter and the error code share one signed type.
  return camera ? static_cast<int64_t>(camera->dropped()) : int64_t{KOV_SIM_E_NO_DEVICE};
}

KOV_API int64_t kov_sim_camera_frames_sent(int device) {
  auto camera = camera_of(device);
  return camera ? static_cast<int64_t>(camera->frames_sent()) : int64_t{KOV_SIM_E_NO_DEVICE};
}

KOV_API int kov_sim_camera_picture(int device, uint32_t frame_count, uint32_t flags, uint16_t* out, size_t count) {
  auto camera = camera_of(device);
  return camera ? camera->picture(frame_count, flags, out, count) : KOV_SIM_E_NO_DEVICE;
}

KOV_API int kov_sim_camera_column_balance(int device, int gain, float* out, uint32_t columns) {
  auto camera = camera_of(device);
  if (!camera) return KOV_SIM_E_NO_DEVICE;
  if (!out) return KOV_SIM_E_ARGUMENT;
  return camera->column_balance(gain, out, columns);
}

KOV_API int kov_sim_camera_fault(int device, int kind, int count, uint32_t where, uint32_t value, const char* match) {
  auto camera = camera_of(device);
  if (!camera) return KOV_SIM_E_NO_DEVICE;
  // The braces fill CameraFault by position, so their order must follow its fields. A null match
  // becomes an empty text.
  return camera->fault(kov_sim::fw::CameraFault{kind, count, where, value, match ? match : ""});
}

KOV_API int kov_sim_camera_fault_clear(int device) {
  auto camera = camera_of(device);
  if (!camera) return KOV_SIM_E_NO_DEVICE;
  camera->fault_clear();
  return KOV_SIM_OK;
}
