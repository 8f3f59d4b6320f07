// The older cameras of the process: the registry, the control API of kov/older_camera_sim.h, the USB form
// of the camera as a model of the simulated bus, plug watches and the environment configuration.
//
// Lock rule: the registry lock guards the camera table, plug order and watches; it is never held while
// the bus or a camera is called (bus model functions run under the bus lock and may take it after).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bus.h"
#include "kov/camera_sim.h"
#include "kov/older_camera_sim.h"
#include "kov/platform.h"
#include "older_camera.h"

namespace kov_sim::older {
namespace {

// One subscriber to plug changes of a transport. Each queued pair is (kind, camera id), with kind
// 1 for plugged and 2 for unplugged. `woken` is a one-shot flag that ends one kov_older_watch_next
// call without an event.
struct Watch {
  int transport;
  kp_event* event;
  std::deque<std::pair<int, int>> events;
  bool woken = false;
};

// The frame endpoint's state of a USB camera: the frame being handed out, header first.
struct UsbFrames {
  // An empty header means that no frame is in progress; the next read of the endpoint then asks
  // the camera for a new one. `position` counts the data bytes already handed out and leaves the
  // header out.
  std::vector<uint8_t> header, data;
  size_t position = 0;
  bool header_sent = false;
};

struct Registry {
  std::mutex lock;
  // Unplugged cameras stay here until kov_older_reset, so their log, flash and counters can still
  // be read by id. The USB bus is given plain Camera pointers, and this map is what keeps those
  // objects alive.
  std::map<int, std::shared_ptr<Camera>> cameras;
  std::vector<int> plugged;  // in plug order
  // Bus device number to camera id. Unplugging does not remove the entry, so a lookup may answer a
  // camera that is already gone.
  std::map<int, int> by_device;
  std::map<int, std::unique_ptr<UsbFrames>> usb_frames;  // by camera id
  std::map<int, Watch> watches;
  // Counts up through failed plugs and resets, so an old id is not handed to a new camera.
  int next_id = 1;
  int next_watch = 1;
  bool environment_loaded = false;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every other static: plug-ins may call in at exit
  return *r;
}

void load_environment();

// Looks a camera up by id, plugged or gone. The shared_ptr keeps the camera alive after the
// registry lock is released, even if a reset on another thread empties the map. It takes the
// registry lock itself, so a caller holding that lock would deadlock.
std::shared_ptr<Camera> find(int id) {
  load_environment();
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.cameras.find(id);
  return it == r.cameras.end() ? nullptr : it->second;
}

// Queues the change for the watches of this transport under the lock, then signals their events
// after releasing it. A waiter that wakes therefore finds its entry already queued and does not
// run straight into a held lock.
void announce(int transport, int kind, int camera) {
  Registry& r = registry();
  std::vector<kp_event*> wake;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    for (auto& [id, watch] : r.watches)
      if (watch.transport == transport) {
        watch.events.emplace_back(kind, camera);
        wake.push_back(watch.event);
      }
  }
  for (kp_event* e : wake) kp_event_set(e);
}

// Registers a camera made for a transport; answers its id.
int add_camera(int transport, const std::string& serial, const std::string& options, int usb_device,
               std::string* error) {
  Registry& r = registry();
  int id;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    // The id is taken before construction because the camera stores it as a constant. If the
    // options turn out bad the number is simply lost: after a failure with id 3 the next camera
    // gets 4.
    id = r.next_id++;
  }
  // Built outside the registry lock, and stored only once its options have parsed without an
  // error, so other threads do not see a half-made camera.
  auto camera = std::make_shared<Camera>(id, transport, serial, options, error);
  if (!error->empty()) return KOV_OLDER_E_ARGUMENT;
  camera->usb_device = usb_device;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    r.cameras[id] = camera;
    r.plugged.push_back(id);
    // Only the USB form passes a device number above 0; the in-process transports pass 0 and need
    // neither the device lookup nor a frame hand-out state.
    if (usb_device > 0) {
      r.by_device[usb_device] = id;
      r.usb_frames[id] = std::make_unique<UsbFrames>();
    }
  }
  return id;
}

// The common end of both unplug paths: called directly for in-process cameras and through
// usb_detach for USB ones. Removal from `plugged` decides who acts, so a second call for the same
// id returns early and neither marks nor announces the camera again.
void mark_unplugged(int id) {
  Registry& r = registry();
  std::shared_ptr<Camera> camera;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = std::find(r.plugged.begin(), r.plugged.end(), id);
    if (it == r.plugged.end()) return;
    r.plugged.erase(it);
    camera = r.cameras[id];
  }
  // The camera is marked gone before the announcement, so a watcher that reacts to the event
  // already sees it as unplugged. USB cameras are left out of the announcement, as they are in
  // plug().
  camera->gone();
  if (camera->transport() != KOV_OLDER_USB) announce(camera->transport(), 2, id);
}

// ---- The USB form: a model of the simulated bus ----

Camera* camera_of(void* context) { return static_cast<Camera*>(context); }

int32_t usb_out(void* context, int device, int endpoint, const uint8_t* data, uint32_t length) {
  if (endpoint != KOV_OLDER_EP_COMMAND) return KOV_SIM_STALL;
  const int32_t taken = camera_of(context)->send(data, static_cast<int32_t>(length));
  if (taken < 0) return KOV_SIM_STALL;
  // A command may have queued a reply or started frames, so the bus is told to ask both input
  // endpoints again. Without this a reader that was answered "not ready" could keep waiting.
  kov_sim_endpoint_ready(device, KOV_OLDER_EP_REPLY);
  kov_sim_endpoint_ready(device, KOV_OLDER_EP_FRAMES);
  return taken;
}

// Hands out one frame over several reads: first the header alone, then the data in pieces of up to
// `capacity`. With 1000 data bytes and a capacity of 512 the reads return 32, 512 and 488 bytes,
// and the next one starts a new frame. The header goes out in a single read, so the reader must
// offer at least 32 bytes for it.
int32_t usb_frames_in(Camera* camera, uint8_t* data, uint32_t capacity) {
  UsbFrames* f;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.usb_frames.find(camera->id());
    if (it == r.usb_frames.end()) return KOV_SIM_STALL;
    f = it->second.get();  // used only under the bus lock, which serialises this endpoint
  }
  if (f->header.empty()) {
    kov_older_frame_info info{};
    uint64_t wait = 0;
    // The frame is built when the host reads, not ahead of time. Its bytes stay in `f->data` until
    // they have been handed out, so settings changed meanwhile do not alter a frame in progress.
    const int rc = camera->next_frame(&f->data, &info, &wait);
    if (rc == KOV_OLDER_E_GONE) return KOV_SIM_STALL;
    if (rc != 1) return KOV_SIM_NOT_READY;
    // Frame header: "KOVF", frame number, data bytes, width, height, taps, bits, packed (LE 32 each).
    const uint32_t words[8] = {0x46564F4Bu, info.frame_number, static_cast<uint32_t>(f->data.size()),
                               static_cast<uint32_t>(info.width), static_cast<uint32_t>(info.height),
                               static_cast<uint32_t>(info.taps), static_cast<uint32_t>(info.bits),
                               static_cast<uint32_t>(info.packed)};
    f->header.resize(sizeof words);
    // Eight words of 4 bytes make 32 bytes, copied in the machine's own byte order, which is the
    // stated little-endian layout on a little-endian host. The third word tells the reader how
    // many data bytes follow.
    memcpy(f->header.data(), words, sizeof words);
    f->position = 0;
    f->header_sent = false;
  }
  if (!f->header_sent) {
    const uint32_t n = std::min<uint32_t>(capacity, static_cast<uint32_t>(f->header.size()));
    memcpy(data, f->header.data(), n);
    f->header_sent = true;
    // A frame without data ends with its header. Clearing it here lets the next read fetch a new
    // frame instead of returning an empty piece.
    if (f->data.empty()) f->header.clear();
    return static_cast<int32_t>(n);
  }
  const uint32_t n = std::min<uint32_t>(capacity, static_cast<uint32_t>(f->data.size() - f->position));
  memcpy(data, f->data.data() + f->position, n);
  f->position += n;
  // Clearing the header returns the endpoint to idle. It happens as soon as the last byte is out,
  // so the subtraction above cannot go below zero on a later read.
  if (f->position >= f->data.size()) f->header.clear();
  return static_cast<int32_t>(n);
}

int32_t usb_in(void* context, int device, int endpoint, uint8_t* data, uint32_t capacity) {
  Camera* camera = camera_of(context);
  if (endpoint == KOV_OLDER_EP_REPLY) {
    uint64_t wait = 0;
    const int32_t n = camera->take_reply(data, capacity, &wait);
    if (n < 0) return KOV_SIM_STALL;  // a failed receive on this transport
    // An empty queue is reported as "not ready" rather than as a transfer of zero bytes, which a
    // host would take for a completed read.
    return n > 0 ? n : KOV_SIM_NOT_READY;
  }
  if (endpoint == KOV_OLDER_EP_FRAMES) return usb_frames_in(camera, data, capacity);
  return KOV_SIM_STALL;
}

int32_t usb_control(void*, int, const kov_sim_setup*, uint8_t*, uint32_t) { return KOV_SIM_STALL; }

void usb_detach(void* context, int device, int endpoint) {
  // The same operations are attached to three endpoints. Acting on the command endpoint alone ties
  // the unplug to one of them.
  if (endpoint == KOV_OLDER_EP_COMMAND) mark_unplugged(camera_of(context)->id());
}

// The order is positional and must match the fields of kov_sim_model_ops: out, in, control,
// detach.
const kov_sim_model_ops kUsbOps = {usb_out, usb_in, usb_control, usb_detach};

// Called by the bus to create the camera behind a newly plugged device. The options are what
// follows the first '/' of the model string, so "older/KEY=VALUE" gives "KEY=VALUE", and a model
// without a slash gives the default camera.
int usb_factory(int device, const kov_sim_device_config* config) {
  const char* model = config->model ? config->model : KOV_OLDER_MODEL;
  const char* slash = strchr(model, '/');
  std::string error;
  const int id = add_camera(KOV_OLDER_USB, config->serial, slash ? slash + 1 : "", device, &error);
  if (id < 0) {
    fprintf(stderr, "kov_camera_sim: older camera %s not plugged: %s\n", config->serial, error.c_str());
    return KOV_SIM_E_ARGUMENT;
  }
  std::shared_ptr<Camera> camera = find(id);
  // The bus receives a plain pointer as context. It stays valid because the registry still owns
  // the camera when this local shared_ptr goes away.
  for (int ep : {KOV_OLDER_EP_COMMAND, KOV_OLDER_EP_REPLY, KOV_OLDER_EP_FRAMES})
    kov_sim_attach_model(device, ep, &kUsbOps, camera.get());
  return 0;
}

// Plugs a camera and answers its id or a negative result. In-process cameras are registered and
// announced here. A USB camera takes a detour: the bus plugs a device, calls usb_factory, and that
// registers the camera under the device number.
int plug(const kov_older_config* config) {
  if (!config || !config->serial || !config->serial[0] || strlen(config->serial) > 31) return KOV_OLDER_E_ARGUMENT;
  const std::string options = config->options ? config->options : "";
  if (config->transport == KOV_OLDER_USB) {
    // Kept in a local variable because `c.model` points into it and it must live until
    // kov_sim_plug returns.
    const std::string model = std::string(KOV_OLDER_MODEL) + "/" + options;
    kov_sim_device_config c{};
    c.product_id = KOV_OLDER_PRODUCT_ID;
    c.speed = config->usb_speed;
    c.serial = config->serial;
    c.model = model.c_str();
    const int device = kov_sim_plug(&c);
    if (device < 0) return KOV_OLDER_E_ARGUMENT;
    // The bus answers its own device number, so the camera id is looked up in the table that
    // add_camera filled during the plug.
    return kov_older_from_usb_device(device);
  }
  if (config->transport != KOV_OLDER_NETWELL && config->transport != KOV_OLDER_GRABWELL) return KOV_OLDER_E_ARGUMENT;
  std::string error;
  const int id = add_camera(config->transport, config->serial, options, 0, &error);
  if (id > 0) announce(config->transport, 1, id);
  return id;
}

// KOV_SIM_OLDER_CAMERAS = TRANSPORT:SERIAL[:older/KEY=VALUE...] entries, ',' or ';' between them.
void load_environment() {
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> guard(r.lock);
    if (r.environment_loaded) return;
    // Set before any work is done. Plugging the bus's cameras below leads through usb_factory to
    // find(), which calls this function again; that inner call must return at once instead of
    // starting over.
    r.environment_loaded = true;
  }
  kov_sim_find("");  // the bus plugs the USB cameras of its own variable when it is first used
  const char* text = getenv(KOV_OLDER_CAMERAS_ENV);
  if (!text) return;
  const std::string all(text);
  size_t start = 0;
  // `start` ends one past the text, which stops the loop. For "a;b" it goes 0, 2, 4 against a size
  // of 3. An empty variable gives one empty entry, which is skipped.
  while (start <= all.size()) {
    size_t end = all.find_first_of(";,", start);
    if (end == std::string::npos) end = all.size();
    const std::string entry = all.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    // Only the first two colons split, so later ones remain part of the options. In
    // "netwell:A1:older/KEY=1" they are at 7 and 10: the transport is the first 7 characters, the
    // serial is the 10 - 7 - 1 = 2 characters "A1", and the options start at 11.
    const size_t c1 = entry.find(':');
    const size_t c2 = c1 == std::string::npos ? std::string::npos : entry.find(':', c1 + 1);
    const std::string transport = entry.substr(0, c1);
    const std::string serial = c1 == std::string::npos ? "" : entry.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
    std::string options = c2 == std::string::npos ? "" : entry.substr(c2 + 1);
    // The model name alone means default options, and the name with a slash is stripped to the
    // bare options that Camera expects. An entry with no third part also gets the defaults; a
    // different model is reported and skipped.
    if (options == KOV_OLDER_MODEL)
      options.clear();
    else if (options.compare(0, strlen(KOV_OLDER_MODEL) + 1, std::string(KOV_OLDER_MODEL) + "/") == 0)
      options = options.substr(strlen(KOV_OLDER_MODEL) + 1);
    else if (!options.empty()) {
      fprintf(stderr, "kov_camera_sim: %s entry \"%s\" skipped: the model is \"%s\"\n", KOV_OLDER_CAMERAS_ENV,
              entry.c_str(), KOV_OLDER_MODEL);
      continue;
    }
    kov_older_config c{};
    // Only the two in-process transports are accepted. Anything else, USB included, becomes 0 and
    // is refused below, since USB cameras come from the bus's own variable.
    c.transport = transport == "grabwell" ? KOV_OLDER_GRABWELL : transport == "netwell" ? KOV_OLDER_NETWELL : 0;
    c.serial = serial.c_str();
    c.options = options.c_str();
    std::string error;
    if (!c.transport || serial.empty() || serial.size() > 31) {
      fprintf(stderr, "kov_camera_sim: %s entry \"%s\" skipped: TRANSPORT:SERIAL[:older/KEY=VALUE...]\n",
              KOV_OLDER_CAMERAS_ENV, entry.c_str());
      continue;
    }
    // Added without an announcement. kov_older_watch_open loads the environment before it creates
    // a watch, so these cameras are found by listing, not as plug events. A bad entry is reported
    // and the remaining ones are still read.
    const int id = add_camera(c.transport, serial, options, 0, &error);
    if (id < 0)
      fprintf(stderr, "kov_camera_sim: %s entry \"%s\" skipped: %s\n", KOV_OLDER_CAMERAS_ENV, entry.c_str(),
              error.c_str());
  }
}

// The model is known to the bus as soon as the simulator is loaded, before the bus reads its environment.
struct RegisterModel {
  RegisterModel() {
    kov_sim_register_model(KOV_OLDER_MODEL, usb_factory);
    kov_sim::register_model_product(KOV_OLDER_MODEL, KOV_OLDER_PRODUCT_ID);
  }
} register_model;

}  // namespace
}  // namespace kov_sim::older

using kov_sim::older::Camera;
using kov_sim::older::find;
using kov_sim::older::registry;

// ---- Cameras ----

KOV_API int kov_older_plug(const kov_older_config* config) {
  // Loading first gives the cameras of the environment their ids and their places in the plug
  // order ahead of this one.
  kov_sim::older::load_environment();
  return kov_sim::older::plug(config);
}

KOV_API int kov_older_unplug(int camera) {
  std::shared_ptr<Camera> c = find(camera);
  if (!c) return KOV_OLDER_E_NO_CAMERA;
  if (c->is_gone()) return KOV_OLDER_E_GONE;
  // The USB camera is unplugged through the bus, whose detach call then reaches mark_unplugged. No
  // lock is held here, because the bus takes its own lock first and the registry lock inside it.
  if (c->transport() == KOV_OLDER_USB) return kov_sim_unplug(c->usb_device) < 0 ? KOV_OLDER_E_GONE : 0;
  kov_sim::older::mark_unplugged(camera);
  return 0;
}

// Plugs a new camera with the same transport, serial and original options; the old id stays behind
// as a gone camera. Options changed later through kov_older_set_option are not carried over,
// because options() answers the text given at construction.
KOV_API int kov_older_replug(int camera) {
  std::shared_ptr<Camera> c = find(camera);
  if (!c) return KOV_OLDER_E_NO_CAMERA;
  if (!c->is_gone()) kov_older_unplug(camera);
  kov_older_config config{};
  config.transport = c->transport();
  config.serial = c->serial().c_str();
  config.options = c->options().c_str();
  return kov_sim::older::plug(&config);
}

// Unplugs the cameras and forgets them. Watches stay open and receive the unplug events of their
// transport. The environment counts as loaded afterwards, so its cameras do not come back.
KOV_API void kov_older_reset(void) {
  kov_sim::older::load_environment();
  auto& r = registry();
  std::vector<std::shared_ptr<Camera>> all;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    // Works on a copy because unplugging takes the registry lock again and may call the bus. The
    // tables are cleared only after the unplugs, as detaching a USB camera still needs its object
    // and its entry in the plug list.
    for (auto& [id, c] : r.cameras) all.push_back(c);
  }
  for (auto& c : all)
    if (!c->is_gone()) kov_older_unplug(c->id());
  std::lock_guard<std::mutex> guard(r.lock);
  r.cameras.clear();
  r.plugged.clear();
  r.by_device.clear();
  r.usb_frames.clear();
}

KOV_API int kov_older_count(int transport) {
  kov_sim::older::load_environment();
  auto& r = registry();
  std::vector<int> ids;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    // The ids are copied because find() takes the same lock, which is not recursive. A camera
    // removed in between is skipped by the null test.
    ids = r.plugged;
  }
  int n = 0;
  for (int id : ids)
    if (std::shared_ptr<Camera> c = find(id); c && c->transport() == transport) ++n;
  return n;
}

// The index counts plugged cameras of this transport in plug order. With ids 1 and 3 on one
// transport and 2 on another, index 1 of the first gives id 3. An index past the end or below zero
// finds no camera.
KOV_API int kov_older_camera_at(int transport, int index) {
  kov_sim::older::load_environment();
  auto& r = registry();
  std::vector<int> ids;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    ids = r.plugged;
  }
  int n = 0;
  for (int id : ids)
    if (std::shared_ptr<Camera> c = find(id); c && c->transport() == transport && n++ == index) return id;
  return KOV_OLDER_E_NO_CAMERA;
}

KOV_API int kov_older_transport(int camera) {
  std::shared_ptr<Camera> c = find(camera);
  return c ? c->transport() : KOV_OLDER_E_NO_CAMERA;
}

KOV_API int kov_older_is_plugged(int camera) {
  std::shared_ptr<Camera> c = find(camera);
  return c ? (c->is_gone() ? 0 : 1) : KOV_OLDER_E_NO_CAMERA;
}

KOV_API int kov_older_usb_device(int camera) {
  std::shared_ptr<Camera> c = find(camera);
  if (!c) return KOV_OLDER_E_NO_CAMERA;
  return c->transport() == KOV_OLDER_USB ? c->usb_device : KOV_OLDER_E_ARGUMENT;
}

// Searches plugged cameras only. The loop runs to the end on purpose of its result: when a serial
// occurs twice, the camera plugged last is answered. A null serial matches nothing.
KOV_API int kov_older_find(const char* serial) {
  kov_sim::older::load_environment();
  auto& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  int found = KOV_OLDER_E_NO_CAMERA;
  for (int id : r.plugged)
    if (serial && r.cameras[id]->serial() == serial) found = id;
  return found;
}

// plug() relies on this directly after the bus has plugged a device. A device whose camera was
// unplugged still gives its old id until a reset.
KOV_API int kov_older_from_usb_device(int device) {
  auto& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.by_device.find(device);
  return it == r.by_device.end() ? KOV_OLDER_E_NO_CAMERA : it->second;
}

// Returns the sync table and the flash to their power-on state under the new option, so values set
// earlier through the control API must be set again. The reason for a refusal is not passed on.
KOV_API int kov_older_set_option(int camera, const char* option) {
  std::shared_ptr<Camera> c = find(camera);
  if (!c) return KOV_OLDER_E_NO_CAMERA;
  std::string error;
  return option && c->change_option(option, &error) ? 0 : KOV_OLDER_E_ARGUMENT;
}

// ---- Sync table, flash, frames ----

#define WITH_CAMERA(id)                        \
  std::shared_ptr<Camera> c = find(id);        \
  if (!c) return KOV_OLDER_E_NO_CAMERA

// WITH_CAMERA leaves a shared_ptr named `c` in scope, or returns early for an unknown id. An
// unplugged camera still passes, so its state can be read after the unplug.
KOV_API int kov_older_get_value(int camera, int index, int32_t* value) {
  WITH_CAMERA(camera);
  return c->get_value(index, value) ? 0 : KOV_OLDER_E_ARGUMENT;
}
KOV_API int kov_older_set_value(int camera, int index, int32_t value) {
  WITH_CAMERA(camera);
  if (!c->set_value(index, value)) return KOV_OLDER_E_ARGUMENT;
  // The new value may make a frame due, so the bus is told to ask the frame endpoint again. The
  // call comes after set_value has returned, because the bus lock must be taken before the
  // camera's lock, never while it is held.
  if (c->transport() == KOV_OLDER_USB && !c->is_gone()) kov_sim_endpoint_ready(c->usb_device, KOV_OLDER_EP_FRAMES);
  return 0;
}
KOV_API int kov_older_set_text(int camera, int index, const char* text) {
  WITH_CAMERA(camera);
  return c->set_text(index, text) ? 0 : KOV_OLDER_E_ARGUMENT;
}
KOV_API int kov_older_get_text(int camera, int index, char* out, size_t out_len) {
  WITH_CAMERA(camera);
  return c->get_text(index, out, out_len) ? 0 : KOV_OLDER_E_ARGUMENT;
}
KOV_API int kov_older_get_attribute(int camera, int index, kov_older_attribute* out) {
  WITH_CAMERA(camera);
  return c->get_attribute(index, out) ? 0 : KOV_OLDER_E_ARGUMENT;
}
KOV_API int kov_older_set_attribute(int camera, int index, const kov_older_attribute* attribute) {
  WITH_CAMERA(camera);
  return attribute && c->set_attribute(index, *attribute) ? 0 : KOV_OLDER_E_ARGUMENT;
}
KOV_API int kov_older_set_present(int camera, int index, int present) {
  WITH_CAMERA(camera);
  return c->set_present(index, present != 0) ? 0 : KOV_OLDER_E_ARGUMENT;
}
KOV_API int kov_older_flash_geometry(int camera, int32_t* page_size, int32_t* pages) {
  WITH_CAMERA(camera);
  c->flash_geometry(page_size, pages);
  return 0;
}
KOV_API int kov_older_flash_read(int camera, uint32_t address, void* out, uint32_t length) {
  WITH_CAMERA(camera);
  return c->flash_read(address, out, length) ? 0 : KOV_OLDER_E_ARGUMENT;
}
KOV_API int kov_older_flash_write(int camera, uint32_t address, const void* data, uint32_t length) {
  WITH_CAMERA(camera);
  return c->flash_write(address, data, length) ? 0 : KOV_OLDER_E_ARGUMENT;
}
KOV_API int kov_older_flash_erase(int camera) {
  WITH_CAMERA(camera);
  c->flash_erase();
  return 0;
}
KOV_API int kov_older_flash_build(int camera, int rows, int taps, const float* millivolts, const float* gains) {
  WITH_CAMERA(camera);
  return c->flash_build(rows, taps, millivolts, gains) ? 0 : KOV_OLDER_E_ARGUMENT;
}
KOV_API int kov_older_source_frame(int camera, uint32_t frame_number, uint16_t* out, size_t capacity,
                                   kov_older_frame_info* info) {
  WITH_CAMERA(camera);
  return c->source_frame(frame_number, out, capacity, info);
}
KOV_API int kov_older_frame_geometry(int camera, kov_older_frame_info* info) {
  WITH_CAMERA(camera);
  return info ? c->geometry(info) : KOV_OLDER_E_ARGUMENT;
}
KOV_API int kov_older_trigger(int camera) {
  WITH_CAMERA(camera);
  c->trigger();
  // Lets a pending USB read pick up the triggered frame. The in-process transports need no such
  // call, as frame_take waits on the camera's own event.
  if (c->transport() == KOV_OLDER_USB) kov_sim_endpoint_ready(c->usb_device, KOV_OLDER_EP_FRAMES);
  return 0;
}
KOV_API int kov_older_frames_sent(int camera) {
  WITH_CAMERA(camera);
  return c->frames_sent();
}
KOV_API int kov_older_frames_refused(int camera) {
  WITH_CAMERA(camera);
  return c->frames_refused();
}

// ---- In-process channel ----

KOV_API int32_t kov_older_channel_send(int camera, const void* data, int32_t length) {
  WITH_CAMERA(camera);
  if (c->is_gone()) return KOV_OLDER_E_GONE;
  return c->send(static_cast<const uint8_t*>(data), length);
}
// May block up to the timeout. find() has released the registry lock by then, so other threads can
// still send, inject or unplug, which is what ends the wait early.
KOV_API int32_t kov_older_channel_recv(int camera, void* buffer, int32_t length, uint32_t timeout_ms) {
  WITH_CAMERA(camera);
  return c->recv(static_cast<uint8_t*>(buffer), length, timeout_ms);
}
KOV_API int32_t kov_older_frame_take(int camera, void* buffer, uint32_t capacity, uint32_t timeout_ms,
                                     kov_older_frame_info* info) {
  WITH_CAMERA(camera);
  return c->frame_take(static_cast<uint8_t*>(buffer), capacity, timeout_ms, info);
}
KOV_API int kov_older_frame_cancel(int camera) {
  WITH_CAMERA(camera);
  c->frame_cancel();
  return 0;
}

// ---- Watches ----

KOV_API int kov_older_watch_open(int transport) {
  kov_sim::older::load_environment();
  auto& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  const int id = r.next_watch++;
  // The watch starts with an empty queue: it reports changes from now on, not the cameras already
  // plugged. A watch on the USB transport opens normally but gets no events from this registry.
  r.watches[id] = kov_sim::older::Watch{transport, kp_event_create(0, 0), {}, false};
  return id;
}

// Answers 1 with the oldest event, 0 on timeout, or -1 when woken or when the watch does not
// exist. The queue is examined before the clock, so a timeout of 0 works as a poll and still
// delivers an event that is waiting.
KOV_API int kov_older_watch_next(int watch, uint32_t timeout_ms, int* kind, int* camera) {
  auto& r = registry();
  // A fixed deadline keeps repeated wake-ups from stretching the wait. With 500 ms starting at
  // 1000 it is 1500; a wake-up at 1200 that finds nothing waits only 300 more.
  const uint64_t deadline = timeout_ms == KP_INFINITE ? UINT64_MAX : kp_steady_ms() + timeout_ms;
  while (true) {
    kp_event* event;
    {
      std::lock_guard<std::mutex> guard(r.lock);
      auto it = r.watches.find(watch);
      if (it == r.watches.end()) return -1;
      // Checked before the queue, so a wake wins over waiting events. Those stay queued for the
      // next call, and the flag is cleared so that it ends just one call.
      if (it->second.woken) {
        it->second.woken = false;
        return -1;
      }
      if (!it->second.events.empty()) {
        if (kind) *kind = it->second.events.front().first;
        if (camera) *camera = it->second.events.front().second;
        it->second.events.pop_front();
        return 1;
      }
      event = it->second.event;
    }
    const uint64_t now = kp_steady_ms();
    if (deadline != UINT64_MAX && now >= deadline) return 0;
    // Waits with the registry lock released, since announce() and kov_older_watch_wake need that
    // lock to deliver anything. The remaining time never exceeds the 32-bit timeout, so the cast
    // loses nothing.
    kp_event_wait(event, deadline == UINT64_MAX ? KP_INFINITE : static_cast<uint32_t>(deadline - now));
  }
}

KOV_API void kov_older_watch_wake(int watch) {
  auto& r = registry();
  kp_event* event = nullptr;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.watches.find(watch);
    if (it == r.watches.end()) return;
    // Set before the event is signalled, so the woken thread finds it. The flag also persists: a
    // wake sent while nobody waits ends the next call, and several such wakes count as one.
    it->second.woken = true;
    event = it->second.event;
  }
  kp_event_set(event);
}

KOV_API void kov_older_watch_close(int watch) {
  auto& r = registry();
  kp_event* event = nullptr;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.watches.find(watch);
    if (it == r.watches.end()) return;
    event = it->second.event;
    // Removed from the table before the event is destroyed, so later lookups no longer find the
    // watch. Closing the same id twice does nothing the second time.
    r.watches.erase(it);
  }
  kp_event_destroy(event);
}

// ---- Log and faults ----

KOV_API int kov_older_log_count(int camera) {
  WITH_CAMERA(camera);
  return c->log_count();
}
KOV_API int kov_older_log_get(int camera, int position, kov_older_log_entry* out) {
  WITH_CAMERA(camera);
  return c->log_get(position, out) ? 0 : KOV_OLDER_E_ARGUMENT;
}
KOV_API int kov_older_log_clear(int camera) {
  WITH_CAMERA(camera);
  c->log_clear();
  return 0;
}
KOV_API int kov_older_log_note(int camera, const char* text) {
  WITH_CAMERA(camera);
  c->log_note(text);
  return 0;
}
KOV_API int kov_older_fault(int camera, int kind, int count, uint32_t param) {
  WITH_CAMERA(camera);
  // The kinds are checked as one range, so a new kind must lie between these two constants to be
  // accepted. A count of 0 is valid and keeps the fault active until it is cleared.
  if (kind < KOV_OLDER_FAULT_PARTIAL || kind > KOV_OLDER_FAULT_FRAME_OVERSIZE || count < 0)
    return KOV_OLDER_E_ARGUMENT;
  c->add_fault(kov_sim::older::Fault{kind, count, param, {}});
  return 0;
}
KOV_API int kov_older_fault_text(int camera, const char* prefix, int count) {
  WITH_CAMERA(camera);
  if (!prefix || count < 0) return KOV_OLDER_E_ARGUMENT;
  // Text faults are stored with kind 0 and carry their prefix, while the kinds accepted by
  // kov_older_fault carry a parameter and an empty prefix. Both share one list and are removed
  // together by kov_older_fault_clear.
  c->add_fault(kov_sim::older::Fault{0, count, 0, prefix});
  return 0;
}
KOV_API int kov_older_inject(int camera, const void* data, uint32_t length) {
  WITH_CAMERA(camera);
  // A null pointer is accepted with a length of 0, when there is nothing to read from it.
  if (!data && length) return KOV_OLDER_E_ARGUMENT;
  c->inject(static_cast<const uint8_t*>(data), length);
  return 0;
}
KOV_API int kov_older_fault_clear(int camera) {
  WITH_CAMERA(camera);
  c->clear_faults();
  return 0;
}
