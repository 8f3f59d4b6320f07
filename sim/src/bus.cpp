// The simulated USB bus: devices, the driver's three requests, per-endpoint request queues, the
// scripted model, faults and the request log.
#include "bus.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

namespace kov_sim {

namespace {

constexpr kp_guid kInterfaceClass = USB_DRIVER_INTERFACE_GUID_INIT;
constexpr uint32_t kUsbStatusStall = 0xC0000004u;
constexpr uint32_t kUsbStatusNotResponding = 0xC0000005u;
constexpr uint32_t kUsbStatusCanceled = 0xC0010000u;

// The serial becomes one field of the device path, so '#' and '\\' are refused because they
// separate fields there. At most 64 characters also keeps the path inside plug's 160-byte buffer:
// 26 characters before the serial, 64 for it and one '#' leave 68 for the GUID text.
bool valid_serial(const char* serial) {
  if (!serial) return false;
  size_t n = strlen(serial);
  if (n == 0 || n > 64) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(serial[i]);
    if (c <= ' ' || c >= 0x7F || c == '#' || c == '\\') return false;
  }
  return true;
}

uint16_t bcd_for_speed(uint32_t speed) {
  switch (speed) {
    case USB_SPEED_FULL: return 0x0110;
    case USB_SPEED_HIGH: return 0x0200;
    case USB_SPEED_SUPER: return 0x0300;
    default: return 0x0100;
  }
}

// Bit 7 is the direction, bits 4 to 6 must be zero and the low four bits are the endpoint number,
// which may not be 0. So 0x02 and 0x81 pass, while 0x80, 0x91 and negative selectors fail.
bool data_endpoint(int address) {
  return address >= 0 && address <= 0xFF && (address & 0x70) == 0 && (address & 0x0F) != 0;
}

}  // namespace

// Built on first use, so registration works whatever order static initialisers run in, and left
// allocated so that it outlasts static destruction. Callers hold factories_lock() while they touch
// the map.
std::map<std::string, ModelEntry>& factories() {
  static auto* map = new std::map<std::string, ModelEntry>;
  return *map;
}

void register_model_product(const char* name, uint16_t product_id) {
  std::lock_guard<std::mutex> guard(factories_lock());
  factories()[name].product_id = product_id;
}

// One text per thread. load_environment clears it before each plug and, when the plug fails,
// prefers whatever it holds then to a reason worked out from the return code.
std::string& plug_refusal() {
  thread_local std::string why;
  return why;
}

std::mutex& factories_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

Bus& Bus::get() {
  static Bus* bus = new Bus;  // never destroyed: requests may end during process exit
  // The lock is recursive because loading the configuration runs model factories, which may call
  // get() again on this thread. Other threads wait here until the configured devices are in place.
  std::lock_guard<std::recursive_mutex> guard(bus->lock_);
  if (!bus->environment_loaded_) {
    bus->environment_loaded_ = true;  // set first: models plugged from the configuration use the bus
    bus->load_environment();
  }
  return *bus;
}

// KOV_SIM_DEVICES = entry[;entry...], entry = VID:PID:SERIAL[:SPEED[:MODEL]]; ',' separates entries
// as well (a ';' is awkward in some shells and build tools). An entry that cannot be plugged is skipped
// with a line on standard error saying why.
void Bus::load_environment() {
  const char* text = getenv(KOV_SIM_DEVICES_ENV);
  if (!text) return;
  std::string all(text);
  size_t start = 0;
  // The last entry sets start to size + 1, which ends the loop. Doubled or trailing separators
  // only produce empty entries, and those are passed over without a message.
  while (start <= all.size()) {
    size_t end = all.find_first_of(";,", start);
    if (end == std::string::npos) end = all.size();
    const std::string entry = all.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    auto skip = [&](const std::string& why) {
      fprintf(stderr, "kov_camera_sim: %s entry \"%s\" skipped: %s\n", KOV_SIM_DEVICES_ENV, entry.c_str(),
              why.c_str());
    };
    std::vector<std::string> fields;
    size_t f = 0;
    // Empty fields are kept, because they select defaults: "::A1" splits into "", "" and "A1",
    // which leaves both ids to be filled in.
    while (true) {
      size_t colon = entry.find(':', f);
      fields.push_back(entry.substr(f, colon == std::string::npos ? std::string::npos : colon - f));
      if (colon == std::string::npos) break;
      f = colon + 1;
    }
    if (fields.size() < 3 || fields.size() > 5) {
      skip("not VID:PID:SERIAL[:SPEED[:MODEL]]");
      continue;
    }
    // The whole field must be consumed and fit 16 bits: "12AB" gives 0x12AB, while "12G" stops at
    // the G and "12345" is too large. The output is left alone on failure.
    auto hex16 = [](const std::string& s, uint16_t* out) {
      if (s.empty()) return false;
      char* stop = nullptr;
      unsigned long v = strtoul(s.c_str(), &stop, 16);
      if (*stop != '\0' || v > 0xFFFF) return false;
      *out = static_cast<uint16_t>(v);
      return true;
    };
    kov_sim_device_config config{};
    // An empty VID is the maker's; an empty PID the model's own.
    if (!fields[0].empty() && !hex16(fields[0], &config.vendor_id)) {
      skip("bad vendor id");
      continue;
    }
    if (!fields[1].empty() && !hex16(fields[1], &config.product_id)) {
      skip("bad product id");
      continue;
    }
    // The config only borrows the text of fields, which therefore has to live until plug returns;
    // it lasts to the end of this iteration.
    config.serial = fields[2].c_str();
    config.speed = USB_SPEED_SUPER;
    if (fields.size() >= 4 && !fields[3].empty()) {
      const std::string& s = fields[3];
      if (s == "1" || strcasecmp(s.c_str(), "full") == 0) {
        config.speed = USB_SPEED_FULL;
      } else if (s == "2" || strcasecmp(s.c_str(), "high") == 0) {
        config.speed = USB_SPEED_HIGH;
      } else if (s == "4" || strcasecmp(s.c_str(), "super") == 0) {
        config.speed = USB_SPEED_SUPER;
      } else {
        skip("bad speed");
        continue;
      }
    }
    if (fields.size() == 5 && !fields[4].empty()) config.model = fields[4].c_str();
    // plug would fill in the model's id as well, but it would also accept a product id of zero.
    // Looking it up here lets an entry without any id be refused with its own message.
    if (fields[1].empty()) {  // the model's own product id; the scripted model has none
      const std::string name = config.model ? std::string(config.model).substr(0, strcspn(config.model, "/")) : "";
      // This guard must be gone before plug runs: plug takes the same mutex for a named model, and
      // a plain std::mutex cannot be locked twice by one thread.
      std::lock_guard<std::mutex> guard(factories_lock());
      auto it = factories().find(name);
      if (it == factories().end() && !name.empty() && name != "scripted") {
        skip("unknown model \"" + name + "\"");
        continue;
      }
      if (it == factories().end() || !it->second.product_id) {
        skip("no product id");
        continue;
      }
    }
    plug_refusal().clear();
    const int rc = plug(&config);
    if (rc < 0) {
      // The tests run from the most specific reason to the least. KOV_SIM_E_ARGUMENT stands for
      // both a bad serial and an unknown model, so the serial is checked again to tell them apart.
      if (!plug_refusal().empty()) skip(plug_refusal());
      else if (rc == KOV_SIM_E_EXISTS) skip("a device with this path is plugged");
      else if (!valid_serial(config.serial)) skip("bad serial");
      else if (config.model) skip("unknown model \"" + std::string(config.model, strcspn(config.model, "/")) + "\"");
      else skip("refused");
    }
  }
}

bool Bus::attach_host() {
  // The lambdas capture nothing, so they convert to plain function pointers; the bus travels as
  // the host argument instead. The table is static, so it stays valid for as long as the host
  // layer may refer to it.
  static const kp_device_host_ops ops = {
      sizeof(kp_device_host_ops),
      [](void* host, const kp_guid* class_guid, kp_device_host_enum_fn fn, void* context) {
        return static_cast<Bus*>(host)->enumerate(class_guid, fn, context);
      },
      [](void* host, const char* path, uint32_t share, void** file) {
        return static_cast<Bus*>(host)->open(path, share, file);
      },
      [](void* host, void* file, kp_device_request* request, uint32_t* bytes) {
        return static_cast<Bus*>(host)->submit(static_cast<File*>(file), request, bytes);
      },
      [](void* host, void* file, kp_device_request* request) {
        static_cast<Bus*>(host)->cancel(static_cast<File*>(file), request);
      },
      [](void* host, void* file) { static_cast<Bus*>(host)->close(static_cast<File*>(file)); },
  };
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Registers at most once successfully. After a failure attached_ stays false, so a later call
  // tries again, and until then announce sends nothing.
  if (!attached_) attached_ = kp_device_host_register(&ops, this) == 1;
  return attached_;
}

void Bus::announce(int kind, const Device& device) {
  if (attached_) kp_device_host_notify(kind, &kInterfaceClass, device.path.c_str());
}

// Also finds devices that were unplugged, since their records stay in devices_. Use plugged()
// where the device has to be present.
Device* Bus::find(int id) {
  auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : it->second.get();
}

Device* Bus::plugged(int id) {
  Device* d = find(id);
  return d && d->state == DeviceState::Plugged ? d : nullptr;
}

// ---- Devices ----

int Bus::plug(const kov_sim_device_config* config) {
  if (!config || !valid_serial(config->serial)) return KOV_SIM_E_ARGUMENT;
  kov_sim_device_config c = *config;
  // A model is named by the text up to its options ("vq/kind=mono": model "vq"); the factory reads the
  // whole text.
  kov_sim_model_factory factory = nullptr;
  // An empty name or "scripted" leaves factory null, and the device is then served by the bus's
  // own scripted answers.
  const std::string name = config->model ? std::string(config->model).substr(0, strcspn(config->model, "/")) : "";
  if (!name.empty() && name != "scripted") {
    std::lock_guard<std::mutex> guard(factories_lock());
    auto it = factories().find(name);
    if (it == factories().end() || !it->second.factory) return KOV_SIM_E_ARGUMENT;
    factory = it->second.factory;
    if (c.product_id == 0) c.product_id = it->second.product_id;
  }
  if (c.vendor_id == 0) c.vendor_id = static_cast<uint16_t>(MAKER_USB_VENDOR_ID);
  // From here on config means the local copy with the vendor and product ids filled in, so the
  // path, the descriptor and the factory all see the same values.
  config = &c;
  auto device = std::make_unique<Device>();
  device->vendor_id = config->vendor_id;
  device->product_id = config->product_id;
  device->speed = config->speed ? config->speed : static_cast<uint32_t>(USB_SPEED_SUPER);
  device->serial = config->serial;
  char text[160];
  snprintf(text, sizeof text, "\\\\?\\USB#VID_%04X&PID_%04X#%s#%s", config->vendor_id, config->product_id,
           config->serial, USB_DRIVER_INTERFACE_GUID_TEXT);
  device->path = text;
  // Changes only how the path is reported. open and the duplicate check below compare without
  // regard to case, so the device is still found under either spelling.
  if (config->flags & KOV_SIM_PATH_LOWERCASE)
    for (char& c : device->path)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // A descriptor from the caller is taken byte for byte, even if its ids differ from those in the
  // path. Otherwise one is built with its 16-bit fields low byte first: super speed gives 0x0300,
  // stored as 00 03, and packet size exponent 9, meaning 512 bytes.
  if (config->descriptor) {
    memcpy(device->descriptor, config->descriptor, USB_DEVICE_DESCRIPTOR_SIZE);
  } else {
    const uint16_t bcd = config->bcd_usb ? config->bcd_usb : bcd_for_speed(device->speed);
    uint8_t* d = device->descriptor;
    d[0] = USB_DEVICE_DESCRIPTOR_SIZE;  // bLength
    d[1] = 1;                           // bDescriptorType: device
    d[2] = static_cast<uint8_t>(bcd);
    d[3] = static_cast<uint8_t>(bcd >> 8);
    d[4] = 0xFF;                        // vendor-specific class
    d[7] = bcd >= 0x0300 ? 9 : 64;      // bMaxPacketSize0 (exponent for super speed)
    d[8] = static_cast<uint8_t>(config->vendor_id);
    d[9] = static_cast<uint8_t>(config->vendor_id >> 8);
    d[10] = static_cast<uint8_t>(config->product_id);
    d[11] = static_cast<uint8_t>(config->product_id >> 8);
    d[12] = static_cast<uint8_t>(config->bcd_device);
    d[13] = static_cast<uint8_t>(config->bcd_device >> 8);
    d[17] = 1;                          // bNumConfigurations
  }

  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Only plugged devices are in order_, so the path of an unplugged device may be used again.
  for (int id : order_) {
    Device* other = find(id);
    if (other && strcasecmp(other->path.c_str(), device->path.c_str()) == 0) return KOV_SIM_E_EXISTS;
  }
  // Ids are not reused: a factory that fails still uses up its id, and reset leaves the counter
  // alone. An old id therefore cannot come to mean a newer device.
  const int id = next_id_++;
  device->id = id;
  Device* d = device.get();
  devices_[id] = std::move(device);
  // The factory runs with the device already in devices_, so attach_model can find it, but not yet
  // in order_, so enumerate and open cannot. If it fails, models it had attached are detached
  // before the record goes.
  if (factory) {
    const int rc = factory(id, config);
    if (rc < 0) {
      for (auto& [address, ep] : d->endpoints)
        if (ep.ops && ep.ops->detach) ep.ops->detach(ep.context, id, address);
      devices_.erase(id);
      return rc;
    }
  }
  d->state = DeviceState::Plugged;  // openable from here on
  order_.push_back(id);
  announce(KP_DEVICE_ARRIVAL, *d);
  return id;
}

int Bus::unplug(int id) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Refused while model_depth_ is above zero. unplug_later is the way to ask for a removal in that
  // situation, as it leaves the work to the worker.
  if (model_depth_ > 0) return KOV_SIM_E_ARGUMENT;
  Device* d = plugged(id);
  if (!d) return KOV_SIM_E_NO_DEVICE;
  // The state changes before any request is ended, so a request submitted from now on is answered
  // with KP_ERROR_DEVICE_NOT_CONNECTED instead of joining a queue that is being emptied.
  d->state = DeviceState::Removed;
  order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
  fail_all(d, KP_ERROR_DEVICE_NOT_CONNECTED);
  // Models are detached only after the waiting requests have ended. The Device itself stays in
  // devices_, because open File objects still point to it and close will lower its counts later.
  for (auto& [address, ep] : d->endpoints) {
    if (ep.ops && ep.ops->detach) ep.ops->detach(ep.context, id, address);
    ep.ops = nullptr;
    ep.context = nullptr;
    ep.packets.clear();
  }
  d->rules.clear();
  d->control_in.clear();
  d->faults.clear();
  announce(KP_DEVICE_REMOVAL, *d);
  return KOV_SIM_OK;
}

void Bus::reset() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (model_depth_ > 0) return;
  // Works on a copy, since unplug removes ids from order_ while this loop runs.
  std::vector<int> ids = order_;
  for (int id : ids) unplug(id);
  enum_faults_.clear();
  log_.clear();
  log_first_ = log_next_ = 0;
}

int Bus::attach_model(int id, int endpoint, const kov_sim_model_ops* ops, void* context) {
  if (endpoint != KOV_SIM_EP_CONTROL && !data_endpoint(endpoint)) return KOV_SIM_E_ARGUMENT;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Device* d = find(id);
  // Tests for Removed and not for Plugged, so that a factory can attach its models before the
  // device is announced.
  if (!d || d->state == DeviceState::Removed) return KOV_SIM_E_NO_DEVICE;
  Endpoint& ep = d->endpoints[endpoint];
  const kov_sim_model_ops* old = ep.ops;
  void* old_context = ep.context;
  ep.ops = ops;
  ep.context = ops ? context : nullptr;
  // The old model is told only after the new one is in place, and not at all when the same ops and
  // context are attached again. Passing null ops detaches the model and returns the endpoint to
  // scripted answers.
  if (old && old->detach && (old != ops || old_context != context)) old->detach(old_context, id, endpoint);
  // Requests that the previous model left waiting are offered to the new one at once.
  pump(d);
  return KOV_SIM_OK;
}

int Bus::ready(int id, int endpoint) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Device* d = plugged(id);
  if (!d) return KOV_SIM_E_NO_DEVICE;
  // A model calls this when it has something for a request it earlier answered with
  // KOV_SIM_NOT_READY. All of the device's endpoints are tried again, not just the one named.
  pump(d);
  return KOV_SIM_OK;
}

// ---- Control side: queries, scripts, log and faults ----

int Bus::device_path(int id, char* out, size_t out_len) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Device* d = find(id);
  if (!d) return KOV_SIM_E_NO_DEVICE;
  // Copies what fits and terminates it, but the return value is the full length without the
  // terminator. With a 100-character path and out_len 10, nine characters are copied and 100 is
  // returned, which shows the caller that the text was cut.
  if (out && out_len) {
    const size_t n = std::min(out_len - 1, d->path.size());
    memcpy(out, d->path.data(), n);
    out[n] = '\0';
  }
  return static_cast<int>(d->path.size());
}

int Bus::find_serial(const char* serial) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (int id : order_)
    if (Device* d = plugged(id); d && d->serial == serial) return id;
  return KOV_SIM_E_NO_DEVICE;
}

int Bus::open_count(int id) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Device* d = find(id);
  return d ? d->open_count : KOV_SIM_E_NO_DEVICE;
}

int Bus::pending_count(int id, int endpoint) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Device* d = find(id);
  if (!d) return KOV_SIM_E_NO_DEVICE;
  size_t n = 0;
  for (auto& [address, ep] : d->endpoints)
    if (endpoint == KOV_SIM_EP_ANY || endpoint == address) n += ep.queue.size();
  return static_cast<int>(n);
}

int Bus::script_in(int id, int endpoint, const uint8_t* data, uint32_t length) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Device* d = plugged(id);
  if (!d) return KOV_SIM_E_NO_DEVICE;
  // Each call adds one packet, and one read takes one packet. A length of 0 is a packet too: it
  // completes a read with no data, whereas an empty queue keeps the read waiting.
  d->endpoints[endpoint].packets.emplace_back(data, data + length);
  pump(d);
  return KOV_SIM_OK;
}

int Bus::script_reply(int id, Rule rule) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Device* d = plugged(id);
  if (!d) return KOV_SIM_E_NO_DEVICE;
  // No pump is needed, as a rule takes effect only when a later OUT transfer matches it.
  d->rules.push_back(std::move(rule));
  return KOV_SIM_OK;
}

int Bus::script_control_in(int id, uint8_t request, const uint8_t* data, uint32_t length) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Device* d = plugged(id);
  if (!d) return KOV_SIM_E_NO_DEVICE;
  // Replaces an earlier reply for the same request code. The reply is not used up by a read, so it
  // answers each later read of that code until it is replaced.
  d->control_in[request] = std::vector<uint8_t>(data, data + length);
  pump(d);
  return KOV_SIM_OK;
}

int Bus::script_stall(int id, int endpoint, bool stall) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Device* d = plugged(id);
  if (!d) return KOV_SIM_E_NO_DEVICE;
  d->endpoints[endpoint].stall = stall;
  // Lets reads already waiting for a scripted packet end with the stall instead of waiting on.
  pump(d);
  return KOV_SIM_OK;
}

int Bus::script_queued(int id, int endpoint) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Device* d = find(id);
  if (!d) return KOV_SIM_E_NO_DEVICE;
  auto it = d->endpoints.find(endpoint);
  return it == d->endpoints.end() ? 0 : static_cast<int>(it->second.packets.size());
}

uint64_t Bus::log_first() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return log_first_;
}

uint64_t Bus::log_next() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return log_next_;
}

int Bus::log_get(uint64_t sequence, kov_sim_log_entry* entry, void* data, uint32_t data_capacity) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (sequence < log_first_ || sequence >= log_next_) return KOV_SIM_E_ARGUMENT;
  // log_ holds the sequences from log_first_ up to but not including log_next_, so the index is
  // the distance from the first. With log_first_ 5 and log_next_ 8, sequence 6 is at index 1.
  const LogEntry& e = log_[static_cast<size_t>(sequence - log_first_)];
  *entry = e.entry;
  // Cuts the data to the caller's buffer, while data_length in the entry still gives the full
  // size.
  const size_t n = std::min<size_t>(data_capacity, e.data.size());
  if (data && n) memcpy(data, e.data.data(), n);
  return KOV_SIM_OK;
}

void Bus::log_clear() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  log_.clear();
  log_first_ = log_next_ = 0;
}

void Bus::log_set_capacity(uint32_t entries) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // At least one entry is kept, because set_result looks for the request being issued at the back
  // of the log.
  log_capacity_ = entries ? entries : 1;
  while (log_.size() > log_capacity_) {
    log_.pop_front();
    ++log_first_;
  }
}

int Bus::fault(int id, const Fault& fault) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Device* d = plugged(id);
  if (!d) return KOV_SIM_E_NO_DEVICE;
  d->faults.push_back(fault);
  return KOV_SIM_OK;
}

int Bus::fault_open(int id, uint32_t error, int count) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Device* d = plugged(id);
  if (!d) return KOV_SIM_E_NO_DEVICE;
  d->open_error = error;
  // The next count opens of this device fail; zero or less turns the fault off. An error of 0 is
  // reported as KP_ERROR_GEN_FAILURE.
  d->open_fault_remaining = count;
  return KOV_SIM_OK;
}

// An id of 0 covers all devices and the enumeration faults. Requests already held back keep their
// hold, since it was copied into the request when the fault was taken.
void Bus::fault_clear(int id) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (auto& [known, d] : devices_) {
    if (id != 0 && known != id) continue;
    d->faults.clear();
    d->open_fault_remaining = 0;
  }
  if (id == 0) enum_faults_.clear();
}

void Bus::fault_enumeration(const EnumFault& fault) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  enum_faults_.push_back(fault);
}

void Bus::wake_at(int id, uint64_t due) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (plugged(id)) schedule(due);
}

void Bus::unplug_later(int id) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  unplug_later_.push_back(id);
  // A due time of 0 is already past, so the worker goes round without waiting and does the unplug
  // on its own thread, outside the caller's call.
  schedule(0);
}

// ---- Host side ----

uint32_t Bus::enumerate(const kp_guid* class_guid, kp_device_host_enum_fn fn, void* context) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Every armed fault loses one use per enumeration, even if its index matches no device or the
  // class is a different one. The copies in active keep a fault's last use effective after it is
  // erased from the list.
  std::vector<EnumFault> active;
  for (EnumFault& f : enum_faults_)
    if (f.remaining > 0) {
      active.push_back(f);
      --f.remaining;
    }
  enum_faults_.erase(std::remove_if(enum_faults_.begin(), enum_faults_.end(),
                                    [](const EnumFault& f) { return f.remaining <= 0; }),
                     enum_faults_.end());
  for (const EnumFault& f : active)
    if (f.kind == KOV_SIM_ENUM_FAIL_LIST) return f.error ? f.error : static_cast<uint32_t>(KP_ERROR_INVALID_DATA);
  if (!kp_guid_equal(class_guid, &kInterfaceClass)) return KP_ERROR_SUCCESS;
  // Indexes count plugged devices in the order they were plugged. A device with an injected error
  // is still passed to fn, along with its error codes, and keeps its place in the count.
  uint32_t index = 0;
  for (int id : order_) {
    Device* d = plugged(id);
    if (!d) continue;
    uint32_t item_error = 0, path_error = 0;
    for (const EnumFault& f : active) {
      if (f.index != index) continue;
      const uint32_t e = f.error ? f.error : static_cast<uint32_t>(KP_ERROR_GEN_FAILURE);
      if (f.kind == KOV_SIM_ENUM_FAIL_ITEM) item_error = e;
      if (f.kind == KOV_SIM_ENUM_FAIL_PATH) path_error = e;
    }
    fn(context, d->path.c_str(), item_error, path_error);
    ++index;
  }
  return KP_ERROR_SUCCESS;
}

uint32_t Bus::open(const char* path, uint32_t share, void** file) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Device* d = nullptr;
  for (int id : order_) {
    Device* c = plugged(id);
    if (c && strcasecmp(c->path.c_str(), path) == 0) {
      d = c;
      break;
    }
  }
  if (!d) return KP_ERROR_FILE_NOT_FOUND;
  // The injected failure comes before the sharing check, so it is used up even by an open that
  // would have been refused anyway.
  if (d->open_fault_remaining > 0) {
    --d->open_fault_remaining;
    return d->open_error ? d->open_error : static_cast<uint32_t>(KP_ERROR_GEN_FAILURE);
  }
  // Any share value other than KP_SHARE_READ_WRITE counts as exclusive. An exclusive open needs
  // the device to have no open file, and while it lasts all other opens are refused; shared opens
  // coexist.
  const bool exclusive = share != KP_SHARE_READ_WRITE;
  if (d->exclusive_count > 0 || (exclusive && d->open_count > 0)) return KP_ERROR_SHARING_VIOLATION;
  // The host holds this object as its file handle until close deletes it.
  auto* f = new File{d, share};
  ++d->open_count;
  if (exclusive) ++d->exclusive_count;
  *file = f;
  return KP_ERROR_SUCCESS;
}

void Bus::close(File* file) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Must come before the delete: queued requests point to this File, and a null request cancels
  // all of them.
  cancel(file, nullptr);
  Device* d = file->device;
  --d->open_count;
  if (file->share != KP_SHARE_READ_WRITE) --d->exclusive_count;
  delete file;
}

// With a request, ends that one; with null, ends everything the file has queued. The matches are
// first moved out of the queues and completed afterwards, so no completion runs while a queue is
// being walked.
void Bus::cancel(File* file, kp_device_request* request) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Device* d = file->device;
  std::vector<PendingPtr> ended;
  for (auto& [address, ep] : d->endpoints) {
    for (auto it = ep.queue.begin(); it != ep.queue.end();) {
      if (request ? (*it)->request == request : (*it)->file == file) {
        ended.push_back(std::move(*it));
        it = ep.queue.erase(it);
      } else {
        ++it;
      }
    }
  }
  const bool any = !ended.empty();
  for (PendingPtr& p : ended) complete(std::move(p), KP_ERROR_OPERATION_ABORTED, 0, false);
  // A removed request may have been at the front and blocked those behind it, for example under a
  // fault that never ends, so the queues are tried again.
  if (any && d->state == DeviceState::Plugged) pump(d);
}

void Bus::fail_all(Device* d, uint32_t status) {
  for (auto& [address, ep] : d->endpoints) {
    while (!ep.queue.empty()) {
      PendingPtr p = std::move(ep.queue.front());
      ep.queue.pop_front();
      complete(std::move(p), status, 0, false);
    }
  }
}

namespace {

// Writes the header's two status words into the caller's block (the header is copied over first when
// the request has an output block apart from its input).
void write_status(const Pending* p, uint32_t status, uint32_t usb_status) {
  const kp_device_request* r = p->request;
  // A speed query has no transfer header, and an output block shorter than the header has no room
  // for the status words.
  if (p->kind == Kind::Speed || r->out_len < USB_TRANSFER_HEADER_SIZE) return;
  auto* out = static_cast<uint8_t*>(r->out);
  // Skipped when both blocks are the same memory: the header is already there, and memcpy must not
  // be given overlapping ranges.
  if (r->out != r->in) memcpy(out, r->in, USB_TRANSFER_HEADER_SIZE);
  memcpy(out + offsetof(UsbTransferHeader, status), &status, 4);
  memcpy(out + offsetof(UsbTransferHeader, usb_status), &usb_status, 4);
}

uint32_t usb_status_for(uint32_t status, bool stalled) {
  if (stalled) return kUsbStatusStall;
  if (status == KP_ERROR_OPERATION_ABORTED) return kUsbStatusCanceled;
  if (status == KP_ERROR_DEVICE_NOT_CONNECTED) return kUsbStatusNotResponding;
  return 0;
}

uint32_t byte_count(const Pending* p, uint32_t data_bytes) {
  // The header counts as transferred, so a read of 512 data bytes reports USB_TRANSFER_HEADER_SIZE
  // + 512. A speed query reports just its 4-byte value.
  return p->kind == Kind::Speed ? 4u : USB_TRANSFER_HEADER_SIZE + data_bytes;
}

}  // namespace

// Completes a request that pended: its status words, then the platform's completion.
void Bus::complete(PendingPtr p, uint32_t status, uint32_t data_bytes, bool stalled) {
  write_status(p.get(), status, usb_status_for(status, stalled));
  // A failed request reports 0 bytes. The Pending is freed on return, while the request block it
  // points to is not freed here.
  kp_device_host_complete(p->request, status, status == KP_ERROR_SUCCESS ? byte_count(p.get(), data_bytes) : 0);
}

// ---- Serving requests ----

int32_t Bus::scripted_out(Device* d, int endpoint, const uint8_t* data, uint32_t length) {
  Endpoint& ep = d->endpoints[endpoint];
  if (ep.stall) return KOV_SIM_STALL;
  // Rules are tried oldest first and only the first match fires. The match is a prefix: {01 02}
  // accepts 01 02 03 but not 01, and an empty match accepts any data. Without a match the transfer
  // still succeeds.
  for (auto it = d->rules.begin(); it != d->rules.end(); ++it) {
    if (it->out_endpoint != endpoint || length < it->match.size()) continue;
    if (!it->match.empty() && memcmp(data, it->match.data(), it->match.size()) != 0) continue;
    d->endpoints[it->in_endpoint].packets.push_back(it->reply);
    // A positive times counts down and removes the rule after its last use, so 2 gives two
    // replies. Zero or a negative value keeps the rule for good. The iterator is dead after the
    // erase, which is why the loop leaves right after.
    if (it->times > 0 && --it->times == 0) d->rules.erase(it);
    d->repump = true;  // the reply's endpoint may have a read waiting
    break;
  }
  return static_cast<int32_t>(length);
}

int32_t Bus::scripted_in(Device* d, int endpoint, uint8_t* data, uint32_t capacity) {
  Endpoint& ep = d->endpoints[endpoint];
  if (ep.stall) return KOV_SIM_STALL;
  if (ep.packets.empty()) return KOV_SIM_NOT_READY;
  std::vector<uint8_t> packet = std::move(ep.packets.front());
  ep.packets.pop_front();
  // The packet has already left the queue, so bytes beyond the capacity are dropped with it: a
  // 4-byte read of a 10-byte packet uses up all ten.
  const uint32_t n = std::min<uint32_t>(capacity, static_cast<uint32_t>(packet.size()));
  if (n) memcpy(data, packet.data(), n);
  return static_cast<int32_t>(n);
}

int32_t Bus::scripted_control(Device* d, const kov_sim_setup& setup, uint8_t* data, uint32_t capacity) {
  if (d->endpoints[KOV_SIM_EP_CONTROL].stall) return KOV_SIM_STALL;
  // Bit 7 of request_type marks a read. Writes are accepted in full whatever they ask for, while a
  // read without a prepared reply stalls at once instead of waiting for one.
  if (!(setup.request_type & 0x80)) return static_cast<int32_t>(capacity);
  auto it = d->control_in.find(setup.request);
  if (it == d->control_in.end()) return KOV_SIM_STALL;
  const uint32_t n = std::min<uint32_t>(capacity, static_cast<uint32_t>(it->second.size()));
  if (n) memcpy(data, it->second.data(), n);
  return static_cast<int32_t>(n);
}

// Answers the number of data bytes moved, KOV_SIM_NOT_READY to leave the request waiting, or
// KOV_SIM_STALL. It completes nothing itself; that is left to pump_endpoint and serve_or_queue.
int32_t Bus::serve(Device* d, Pending* p) {
  const kp_device_request* r = p->request;
  auto* out = static_cast<uint8_t*>(r->out);
  const auto* in = static_cast<const uint8_t*>(r->in);
  int32_t n;
  switch (p->kind) {
    case Kind::Speed:
      memcpy(out, &d->speed, 4);
      return 0;
    case Kind::Control: {
      const kov_sim_setup& s = p->setup;
      // The bus answers this request itself, before any model or scripted stall is consulted. The
      // high byte of value is the descriptor type, so 0x0100 asks for the device descriptor, and a
      // short read gets only its first bytes.
      if (s.request_type == 0x80 && s.request == 6 && (s.value >> 8) == 1) {  // device descriptor
        const uint32_t count = std::min<uint32_t>(p->length, USB_DEVICE_DESCRIPTOR_SIZE);
        memcpy(out + p->offset, d->descriptor, count);
        return static_cast<int32_t>(count);
      }
      // OUT data go to the model in a copy: it gets a writable buffer, the caller's block is input.
      std::vector<uint8_t> scratch;
      uint8_t* data;
      if (p->in) {
        data = out + p->offset;
      } else {
        scratch.assign(in + p->offset, in + p->offset + p->length);
        data = scratch.data();
      }
      const Endpoint& ep = d->endpoints[KOV_SIM_EP_CONTROL];
      ModelCall call(*this);
      n = ep.ops && ep.ops->control ? ep.ops->control(ep.context, d->id, &s, data, p->length)
                                    : scripted_control(d, s, data, p->length);
      break;
    }
    case Kind::Data: {
      const Endpoint& ep = d->endpoints[p->endpoint];
      ModelCall call(*this);
      if (p->in)
        n = ep.ops && ep.ops->in ? ep.ops->in(ep.context, d->id, p->endpoint, out + p->offset, p->length)
                                 : scripted_in(d, p->endpoint, out + p->offset, p->length);
      else
        n = ep.ops && ep.ops->out ? ep.ops->out(ep.context, d->id, p->endpoint, in + p->offset, p->length)
                                  : scripted_out(d, p->endpoint, in + p->offset, p->length);
      break;
    }
    default:
      return KOV_SIM_STALL;
  }
  if (n > static_cast<int32_t>(p->length)) n = static_cast<int32_t>(p->length);  // a model never moves more
  // Turns any other negative answer into a stall, so callers have just two special values to test
  // for.
  if (n < 0 && n != KOV_SIM_NOT_READY) n = KOV_SIM_STALL;
  return n;
}

void Bus::pump(Device* d) {
  // Serving can lead back here, for instance when a model calls ready(). Running a second pump
  // inside the first could serve the same front request twice, so the inner call only leaves a
  // note.
  if (d->pumping) {  // nested: the running pump goes round once more
    d->repump = true;
    return;
  }
  d->pumping = true;
  do {
    d->repump = false;
    for (auto& [address, ep] : d->endpoints) pump_endpoint(d, ep);
  } while (d->repump);
  d->pumping = false;
}

// Strictly first in, first out: a front request that is held or not ready also keeps back
// everything behind it. The device state is tested again for each request, so serving stops once
// the device is removed.
void Bus::pump_endpoint(Device* d, Endpoint& ep) {
  const uint64_t now = kp_steady_ms();
  while (!ep.queue.empty() && d->state == DeviceState::Plugged) {
    Pending* p = ep.queue.front().get();
    if (p->hold == Hold::Never) break;
    if (p->hold == Hold::Until && p->due > now) {
      schedule(p->due);
      break;
    }
    const int32_t n = serve(d, p);
    if (n == KOV_SIM_NOT_READY) break;
    // Taken off the queue before completion, so that anything the completion sets off does not
    // find a finished request at the front.
    PendingPtr done = std::move(ep.queue.front());
    ep.queue.pop_front();
    if (n == KOV_SIM_STALL)
      complete(std::move(done), KP_ERROR_GEN_FAILURE, 0, true);
    else
      complete(std::move(done), KP_ERROR_SUCCESS, static_cast<uint32_t>(n), false);
  }
}

// ---- Deferred completions ----

void Bus::schedule(uint64_t due) {
  // worker_due_ is the earliest wake-up already arranged, so a later one needs nothing now. With
  // 300 arranged, a call for 500 returns here; when the worker wakes at 300, its pump meets the
  // held request and schedules 500 again.
  if (due >= worker_due_) return;
  worker_due_ = due;
  if (!worker_event_) {
    worker_event_ = kp_event_create(0, 0);
    worker_thread_ = kp_thread_start(worker_main, this, "kov_sim_worker");
  }
  // The worker reads worker_due_ after its own pass, so it does not have to signal itself.
  if (!in_worker_) kp_event_set(worker_event_);
}

void Bus::worker_main(void* self) { static_cast<Bus*>(self)->worker(); }

// Serves held requests when they fall due. Waits without limit while nothing is due, so that it never
// moves a test clock on its own.
void Bus::worker() {
  std::unique_lock<std::recursive_mutex> guard(lock_);
  for (;;) {
    in_worker_ = true;
    // Cleared before the pass, so that the pumps below and any call to schedule during the pass
    // build up the next due time afresh.
    worker_due_ = UINT64_MAX;
    std::vector<int> leaving;
    leaving.swap(unplug_later_);
    for (int id : leaving) unplug(id);
    std::vector<int> ids = order_;
    for (int id : ids)
      if (Device* d = plugged(id)) pump(d);
    in_worker_ = false;
    // Copied while the lock is still held, as other threads may change worker_due_ once it is
    // released.
    const uint64_t due = worker_due_;
    kp_event* event = worker_event_;
    guard.unlock();
    if (due == UINT64_MAX) {
      kp_event_wait(event, KP_INFINITE);
    } else {
      const uint64_t now = kp_steady_ms();
      // Cut to fit the 32-bit wait argument. Waking too early does no harm, since the next pass
      // simply schedules the remaining time again. A due time already past skips the wait
      // altogether.
      if (due > now) kp_event_wait(event, static_cast<uint32_t>(std::min<uint64_t>(due - now, 0xFFFFFFFEull)));
    }
    guard.lock();
  }
}

// ---- Faults and log ----

bool Bus::take_fault(Device* d, int selector, Fault* out) {
  // Runs from the newest fault to the oldest, so a later fault hides an earlier one for the same
  // endpoint until it is used up. KOV_SIM_EP_ANY matches each selector.
  for (auto it = d->faults.rbegin(); it != d->faults.rend(); ++it) {
    if ((it->selector != selector && it->selector != KOV_SIM_EP_ANY) || it->remaining <= 0) continue;
    *out = *it;
    // erase needs a forward iterator, and the base of the next reverse position is the very
    // element that it refers to. A fault armed for 3 uses is removed when the third request takes
    // it.
    if (--it->remaining == 0) d->faults.erase(std::next(it).base());
    return true;
  }
  return false;
}

// Logs a request as it arrives; answers its sequence. OUT data are kept only for a request that parsed.
uint64_t Bus::record(Device* d, const kp_device_request* r, const Pending& p, uint32_t buffer_length, bool parsed) {
  LogEntry e{};
  const uint64_t sequence = log_next_++;
  e.entry.sequence = sequence;
  e.entry.device = d->id;
  e.entry.code = r->code;
  e.entry.endpoint = p.endpoint;
  e.entry.setup = p.setup;
  e.entry.in_length = r->in_len;
  e.entry.out_length = r->out_len;
  e.entry.buffer_length = buffer_length;
  e.entry.overlapped = r->overlapped;
  // Stands until set_result fills in the answer given at issue. A request that is queued keeps
  // this value, because complete does not write to the log.
  e.entry.result = KP_ERROR_IO_PENDING;
  if (parsed && p.kind != Kind::Speed && !p.in && p.length) {
    const auto* data = static_cast<const uint8_t*>(r->in) + p.offset;
    e.entry.data_length = p.length;
    e.data.assign(data, data + p.length);
  }
  log_.push_back(std::move(e));
  while (log_.size() > log_capacity_ && !log_.empty()) {
    log_.pop_front();
    ++log_first_;
  }
  return sequence;
}

// Notes the request's result at issue in its log entry (when it is still held) and answers it.
uint32_t Bus::set_result(uint64_t sequence, uint32_t result) {
  if (!log_.empty() && log_.back().entry.sequence == sequence) log_.back().entry.result = result;
  return result;
}

// Step 1: kind, endpoint and data span from the request's code and header. Answers 0 or the refusal.
uint32_t Bus::parse(File* file, kp_device_request* r, Pending* p, uint32_t* buffer_length) {
  p->request = r;
  p->file = file;
  // Stays -1 for a code that is not recognised, so the log entry shows no endpoint for it.
  p->endpoint = -1;
  switch (r->code) {
    case USB_IOCTL_GET_SPEED:
      p->kind = Kind::Speed;
      p->in = true;
      p->endpoint = KOV_SIM_EP_SPEED;
      return !r->out || r->out_len < 4 ? KP_ERROR_INSUFFICIENT_BUFFER : KP_ERROR_SUCCESS;
    case USB_IOCTL_CONTROL_TRANSFER:
    case USB_IOCTL_DATA_TRANSFER:
      break;
    default:
      return KP_ERROR_INVALID_FUNCTION;
  }
  if (!r->in || r->in_len < USB_TRANSFER_HEADER_SIZE) return KP_ERROR_INVALID_PARAMETER;
  UsbTransferHeader h;
  memcpy(&h, r->in, sizeof h);
  *buffer_length = h.buffer_length;
  // Errors found after this point are collected instead of returned at once, so that the remaining
  // fields are still filled in for the log.
  uint32_t rc = KP_ERROR_SUCCESS;
  if (r->code == USB_IOCTL_CONTROL_TRANSFER) {
    p->kind = Kind::Control;
    p->endpoint = KOV_SIM_EP_CONTROL;
    p->setup = kov_sim_setup{h.request_type, h.request, h.value, h.index, h.length};
    p->in = (h.request_type & 0x80) != 0;
  } else {
    p->kind = Kind::Data;
    p->endpoint = h.endpoint_address;
    p->in = (h.endpoint_address & 0x80) != 0;
    if (!data_endpoint(p->endpoint)) rc = KP_ERROR_INVALID_PARAMETER;
  }
  p->offset = h.buffer_offset;
  if (h.buffer_offset < USB_TRANSFER_HEADER_SIZE) rc = KP_ERROR_INVALID_PARAMETER;
  if (p->in && (!r->out || r->out_len < USB_TRANSFER_HEADER_SIZE)) rc = KP_ERROR_INVALID_PARAMETER;
  // The data run for the header's buffer length, cut to the block of the data's direction.
  const uint32_t block = p->in ? r->out_len : r->in_len;
  // The comparison keeps the unsigned subtraction from wrapping when the offset lies past the
  // block. With a block of 104 bytes, offset 40 and an announced length of 512, the room is 64 and
  // so is the length. A control transfer is limited by the setup's length as well.
  const uint32_t room = block > p->offset ? block - p->offset : 0;
  const uint32_t announced = h.buffer_length;  // a copy: packed fields never bind to references
  const uint32_t setup_length = h.length;
  p->length = std::min(announced, room);
  if (p->kind == Kind::Control) p->length = std::min(p->length, setup_length);
  return rc;
}

// Step 2: the newest fault of the request's endpoint fails it (answered) or holds it back (0).
uint32_t Bus::hold_by_fault(Device* d, Pending* p) {
  Fault fault{};
  // Taking the fault uses it up, whatever kind it is. Only KOV_SIM_FAULT_FAIL ends the request
  // here; the other kinds mark it, and serve_or_queue acts on the mark.
  if (!take_fault(d, p->endpoint, &fault)) return KP_ERROR_SUCCESS;
  switch (fault.kind) {
    case KOV_SIM_FAULT_FAIL:
      return fault.param ? fault.param : static_cast<uint32_t>(KP_ERROR_GEN_FAILURE);
    case KOV_SIM_FAULT_PEND:
      p->hold = Hold::Until;
      // Due at once, yet the hold still sends the request through the queue. The caller therefore
      // sees KP_ERROR_IO_PENDING first and the completion later, even if the data are ready.
      p->due = kp_steady_ms();
      break;
    case KOV_SIM_FAULT_DELAY:
      p->hold = Hold::Until;
      p->due = kp_steady_ms() + fault.param;
      break;
    case KOV_SIM_FAULT_NEVER:
      // Neither pump nor the worker will serve this one. It ends through a cancel, the closing of
      // its file or an unplug.
      p->hold = Hold::Never;
      break;
  }
  return KP_ERROR_SUCCESS;
}

// Step 3: a request that is not held and finds its endpoint idle is served at once if its model is
// ready; otherwise it waits at the back of its endpoint's queue.
uint32_t Bus::serve_or_queue(Device* d, PendingPtr p, uint32_t* bytes) {
  Endpoint& ep = d->endpoints[p->endpoint];
  if (p->hold != Hold::None || !ep.queue.empty()) {
    // Read before the move below, which leaves p empty.
    const Hold hold = p->hold;
    const uint64_t due = p->due;
    ep.queue.push_back(std::move(p));
    if (hold == Hold::Until) schedule(due);
    return KP_ERROR_IO_PENDING;
  }
  // Marking the device as pumping turns any pump reached from the model into a repump note, picked
  // up at the end. If a pump is already running further out, that one picks up the note instead.
  const bool outer = !d->pumping;
  d->pumping = true;
  const int32_t n = serve(d, p.get());
  if (outer) d->pumping = false;
  uint32_t rc = KP_ERROR_IO_PENDING;
  if (n != KOV_SIM_NOT_READY) {
    const bool stalled = n == KOV_SIM_STALL;
    rc = stalled ? static_cast<uint32_t>(KP_ERROR_GEN_FAILURE) : KP_ERROR_SUCCESS;
    // A request served at once is answered through the return value and *bytes, so
    // kp_device_host_complete is not called for it; that call is only for requests that pended.
    write_status(p.get(), rc, usb_status_for(rc, stalled));
    if (!stalled) *bytes = byte_count(p.get(), static_cast<uint32_t>(n));
  } else {
    ep.queue.push_back(std::move(p));
  }
  if (outer && d->repump) pump(d);
  return rc;
}

uint32_t Bus::submit(File* file, kp_device_request* r, uint32_t* bytes) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Device* d = file->device;
  auto p = std::make_unique<Pending>();
  uint32_t buffer_length = 0;
  uint32_t rc = parse(file, r, p.get(), &buffer_length);
  // Logged before the checks below, so malformed requests and those sent to a removed device
  // appear in the log too.
  const uint64_t sequence = record(d, r, *p, buffer_length, rc == KP_ERROR_SUCCESS);
  if (rc == KP_ERROR_SUCCESS && d->state != DeviceState::Plugged) rc = KP_ERROR_DEVICE_NOT_CONNECTED;
  // Reached only by a well-formed request to a plugged device, so refused requests do not use up a
  // fault.
  if (rc == KP_ERROR_SUCCESS) rc = hold_by_fault(d, p.get());
  if (rc != KP_ERROR_SUCCESS) return set_result(sequence, rc);
  return set_result(sequence, serve_or_queue(d, std::move(p), bytes));
}

}  // namespace kov_sim
