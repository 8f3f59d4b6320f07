// The simulator's exported functions: the device host entry and the C control API.
#include <string.h>

#include <algorithm>

#include "bus.h"

using kov_sim::Bus;
using kov_sim::Device;
using kov_sim::DeviceState;
using Guard = std::lock_guard<std::recursive_mutex>;

namespace {

bool endpoint_address(int endpoint) {
  return endpoint >= 0 && endpoint <= 0xFF && (endpoint & 0x70) == 0;
}

bool data_endpoint(int endpoint) { return endpoint_address(endpoint) && (endpoint & 0x0F) != 0; }

}  // namespace

// Called by the platform when it loads this library as the device host.
KOV_API int kp_device_host_entry(void) { return Bus::get().attach_host() ? 1 : 0; }

KOV_API int kov_sim_plug(const kov_sim_device_config* config) { return Bus::get().plug(config); }

KOV_API int kov_sim_unplug(int device) { return Bus::get().unplug(device); }

KOV_API void kov_sim_reset(void) {
  Bus& bus = Bus::get();
  Guard guard(bus.lock);
  bus.reset();
  kov_sim_fault_clear(0);
}

KOV_API int kov_sim_device_path(int device, char* out, size_t out_len) {
  Bus& bus = Bus::get();
  Guard guard(bus.lock);
  Device* d = bus.find(device);
  if (!d) return KOV_SIM_E_NO_DEVICE;
  if (out && out_len) {
    const size_t n = std::min(out_len - 1, d->path.size());
    memcpy(out, d->path.data(), n);
    out[n] = '\0';
  }
  return static_cast<int>(d->path.size());
}

KOV_API int kov_sim_find(const char* serial) {
  if (!serial) return KOV_SIM_E_ARGUMENT;
  Bus& bus = Bus::get();
  Guard guard(bus.lock);
  for (int id : bus.order)
    if (Device* d = bus.plugged(id); d && d->serial == serial) return id;
  return KOV_SIM_E_NO_DEVICE;
}

KOV_API int kov_sim_open_count(int device) {
  Bus& bus = Bus::get();
  Guard guard(bus.lock);
  Device* d = bus.find(device);
  return d ? d->open_count : KOV_SIM_E_NO_DEVICE;
}

KOV_API int kov_sim_pending_count(int device, int endpoint) {
  Bus& bus = Bus::get();
  Guard guard(bus.lock);
  Device* d = bus.find(device);
  if (!d) return KOV_SIM_E_NO_DEVICE;
  size_t n = 0;
  for (auto& [address, ep] : d->endpoints)
    if (endpoint == KOV_SIM_EP_ANY || endpoint == address) n += ep.queue.size();
  return static_cast<int>(n);
}

KOV_API int kov_sim_attach_model(int device, int endpoint, const kov_sim_model_ops* ops, void* context) {
  return Bus::get().attach_model(device, endpoint, ops, context);
}

KOV_API int kov_sim_endpoint_ready(int device, int endpoint) { return Bus::get().ready(device, endpoint); }

KOV_API int kov_sim_register_model(const char* name, kov_sim_model_factory factory) {
  if (!name || !*name || !factory || strcmp(name, "scripted") == 0) return KOV_SIM_E_ARGUMENT;
  std::lock_guard<std::mutex> guard(kov_sim::factories_lock());
  kov_sim::factories()[name] = factory;
  return KOV_SIM_OK;
}

// ---- Scripted model ----

KOV_API int kov_sim_script_in(int device, int endpoint, const void* data, uint32_t length) {
  if (!data_endpoint(endpoint) || !(endpoint & 0x80) || (!data && length)) return KOV_SIM_E_ARGUMENT;
  Bus& bus = Bus::get();
  Guard guard(bus.lock);
  Device* d = bus.plugged(device);
  if (!d) return KOV_SIM_E_NO_DEVICE;
  bus.push_packet(d, endpoint, static_cast<const uint8_t*>(data), length);
  return KOV_SIM_OK;
}

KOV_API int kov_sim_script_reply(int device, int out_endpoint, const void* match, uint32_t match_length,
                                 int in_endpoint, const void* reply, uint32_t reply_length, int times) {
  if (!data_endpoint(out_endpoint) || (out_endpoint & 0x80) || !data_endpoint(in_endpoint) ||
      !(in_endpoint & 0x80) || (!match && match_length) || (!reply && reply_length) || times < 0)
    return KOV_SIM_E_ARGUMENT;
  Bus& bus = Bus::get();
  Guard guard(bus.lock);
  Device* d = bus.plugged(device);
  if (!d) return KOV_SIM_E_NO_DEVICE;
  const auto* m = static_cast<const uint8_t*>(match);
  const auto* r = static_cast<const uint8_t*>(reply);
  d->rules.push_back(kov_sim::Rule{out_endpoint, std::vector<uint8_t>(m, m + match_length), in_endpoint,
                                   std::vector<uint8_t>(r, r + reply_length), times});
  return KOV_SIM_OK;
}

KOV_API int kov_sim_script_control_in(int device, uint8_t request, const void* data, uint32_t length) {
  if (!data && length) return KOV_SIM_E_ARGUMENT;
  Bus& bus = Bus::get();
  Guard guard(bus.lock);
  Device* d = bus.plugged(device);
  if (!d) return KOV_SIM_E_NO_DEVICE;
  const auto* p = static_cast<const uint8_t*>(data);
  d->control_in[request] = std::vector<uint8_t>(p, p + length);
  bus.pump(d);
  return KOV_SIM_OK;
}

KOV_API int kov_sim_script_stall(int device, int endpoint, int stall) {
  if (!endpoint_address(endpoint)) return KOV_SIM_E_ARGUMENT;
  Bus& bus = Bus::get();
  Guard guard(bus.lock);
  Device* d = bus.plugged(device);
  if (!d) return KOV_SIM_E_NO_DEVICE;
  d->endpoints[endpoint].stall = stall != 0;
  bus.pump(d);
  return KOV_SIM_OK;
}

KOV_API int kov_sim_script_queued(int device, int endpoint) {
  Bus& bus = Bus::get();
  Guard guard(bus.lock);
  Device* d = bus.find(device);
  if (!d) return KOV_SIM_E_NO_DEVICE;
  auto it = d->endpoints.find(endpoint);
  return it == d->endpoints.end() ? 0 : static_cast<int>(it->second.packets.size());
}

// ---- Log ----

KOV_API uint64_t kov_sim_log_first(void) {
  Bus& bus = Bus::get();
  Guard guard(bus.lock);
  return bus.log_first;
}

KOV_API uint64_t kov_sim_log_next(void) {
  Bus& bus = Bus::get();
  Guard guard(bus.lock);
  return bus.log_next;
}

KOV_API int kov_sim_log_get(uint64_t sequence, kov_sim_log_entry* entry, void* data, uint32_t data_capacity) {
  if (!entry) return KOV_SIM_E_ARGUMENT;
  Bus& bus = Bus::get();
  Guard guard(bus.lock);
  if (sequence < bus.log_first || sequence >= bus.log_next) return KOV_SIM_E_ARGUMENT;
  const kov_sim::LogEntry& e = bus.log[static_cast<size_t>(sequence - bus.log_first)];
  *entry = e.entry;
  const size_t n = std::min<size_t>(data_capacity, e.data.size());
  if (data && n) memcpy(data, e.data.data(), n);
  return KOV_SIM_OK;
}

KOV_API void kov_sim_log_clear(void) {
  Bus& bus = Bus::get();
  Guard guard(bus.lock);
  bus.log.clear();
  bus.log_first = bus.log_next = 0;
}

KOV_API void kov_sim_log_set_capacity(uint32_t entries) {
  Bus& bus = Bus::get();
  Guard guard(bus.lock);
  bus.log_capacity = entries ? entries : 1;
  while (bus.log.size() > bus.log_capacity) {
    bus.log.pop_front();
    ++bus.log_first;
  }
}

// ---- Faults ----

KOV_API int kov_sim_fault(int device, int endpoint, int kind, int count, uint32_t param) {
  if (kind < KOV_SIM_FAULT_FAIL || kind > KOV_SIM_FAULT_NEVER || count < 1) return KOV_SIM_E_ARGUMENT;
  if (endpoint != KOV_SIM_EP_ANY && endpoint != KOV_SIM_EP_SPEED && !endpoint_address(endpoint))
    return KOV_SIM_E_ARGUMENT;
  Bus& bus = Bus::get();
  Guard guard(bus.lock);
  Device* d = bus.plugged(device);
  if (!d) return KOV_SIM_E_NO_DEVICE;
  d->faults.push_back(kov_sim::Fault{endpoint, kind, count, param});
  return KOV_SIM_OK;
}

KOV_API int kov_sim_fault_open(int device, uint32_t error, int count) {
  if (count < 0) return KOV_SIM_E_ARGUMENT;
  Bus& bus = Bus::get();
  Guard guard(bus.lock);
  Device* d = bus.plugged(device);
  if (!d) return KOV_SIM_E_NO_DEVICE;
  d->open_error = error;
  d->open_fault_remaining = count;
  return KOV_SIM_OK;
}

KOV_API void kov_sim_fault_clear(int device) {
  Bus& bus = Bus::get();
  Guard guard(bus.lock);
  for (auto& [id, d] : bus.devices) {
    if (device != 0 && id != device) continue;
    d->faults.clear();
    d->open_fault_remaining = 0;
  }
  if (device == 0) bus.enum_faults.clear();
}

KOV_API int kov_sim_fault_enumeration(int kind, uint32_t index, uint32_t error, int count) {
  if (kind < KOV_SIM_ENUM_FAIL_LIST || kind > KOV_SIM_ENUM_FAIL_PATH || count < 1) return KOV_SIM_E_ARGUMENT;
  Bus& bus = Bus::get();
  Guard guard(bus.lock);
  bus.enum_faults.push_back(kov_sim::EnumFault{kind, index, error, count});
  return KOV_SIM_OK;
}
