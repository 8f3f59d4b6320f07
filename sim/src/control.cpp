// The simulator's exported functions: the device host entry and the C control API. Arguments are
// checked here; the bus does the rest under its own lock.
#include <string.h>

#include "bus.h"

using kov_sim::Bus;

namespace {

// Checks the plain arguments of the C API and passes each call to the single Bus object, handing
// back the bus's answer where it gives one. The two helpers decide what an endpoint number may be:
// an address lies in 0 to 0xFF with bits 4 to 6 clear, so 0x81 passes and 0x10 does not. Tests
// that need no device state are made here, so such a call returns KOV_SIM_E_ARGUMENT without
// reaching the bus. Device ids are passed on untested, since only the bus knows which exist.
bool endpoint_address(int endpoint) {
  return endpoint >= 0 && endpoint <= 0xFF && (endpoint & 0x70) == 0;
}

// The low four bits are the endpoint number, and number 0 is the control pipe: 0x00 and 0x80 are
// refused here, 0x01 and 0x81 pass.
bool data_endpoint(int endpoint) { return endpoint_address(endpoint) && (endpoint & 0x0F) != 0; }

}  // namespace

// Called by the platform when it loads this library as the device host.
KOV_API int kp_device_host_entry(void) { return Bus::get().attach_host() ? 1 : 0; }

KOV_API int kov_sim_plug(const kov_sim_device_config* config) { return Bus::get().plug(config); }

KOV_API int kov_sim_unplug(int device) { return Bus::get().unplug(device); }

// The two bus calls take the lock separately, so the pair is not one atomic step. Device ids start
// at 1, so the 0 names no single device.
KOV_API void kov_sim_reset(void) {
  Bus& bus = Bus::get();
  bus.reset();
  bus.fault_clear(0);
}

KOV_API int kov_sim_device_path(int device, char* out, size_t out_len) {
  return Bus::get().device_path(device, out, out_len);
}

KOV_API int kov_sim_find(const char* serial) {
  if (!serial) return KOV_SIM_E_ARGUMENT;
  return Bus::get().find_serial(serial);
}

KOV_API int kov_sim_open_count(int device) { return Bus::get().open_count(device); }

KOV_API int kov_sim_pending_count(int device, int endpoint) { return Bus::get().pending_count(device, endpoint); }

KOV_API int kov_sim_attach_model(int device, int endpoint, const kov_sim_model_ops* ops, void* context) {
  return Bus::get().attach_model(device, endpoint, ops, context);
}

KOV_API int kov_sim_endpoint_ready(int device, int endpoint) { return Bus::get().ready(device, endpoint); }

KOV_API int kov_sim_register_model(const char* name, kov_sim_model_factory factory) {
  // The name "scripted" is reserved for the built-in model, so it cannot be registered over.
  if (!name || !*name || !factory || strcmp(name, "scripted") == 0) return KOV_SIM_E_ARGUMENT;
  std::lock_guard<std::mutex> guard(kov_sim::factories_lock());
  // Only the factory is written: registering a name again replaces it and leaves the entry's
  // product_id as it was.
  kov_sim::factories()[name].factory = factory;
  return KOV_SIM_OK;
}

// ---- Scripted model ----

KOV_API int kov_sim_script_in(int device, int endpoint, const void* data, uint32_t length) {
  // Only IN data endpoints hold scripted packets: 0x81 passes, 0x01 and 0x80 are refused. Null
  // data is accepted with length 0, which gives an empty packet.
  if (!data_endpoint(endpoint) || !(endpoint & 0x80) || (!data && length)) return KOV_SIM_E_ARGUMENT;
  return Bus::get().script_in(device, endpoint, static_cast<const uint8_t*>(data), length);
}

KOV_API int kov_sim_script_reply(int device, int out_endpoint, const void* match, uint32_t match_length,
                                 int in_endpoint, const void* reply, uint32_t reply_length, int times) {
  // The match side must be an OUT endpoint and the reply side an IN endpoint. A times of 0 is
  // valid and means that the rule does not run out.
  if (!data_endpoint(out_endpoint) || (out_endpoint & 0x80) || !data_endpoint(in_endpoint) ||
      !(in_endpoint & 0x80) || (!match && match_length) || (!reply && reply_length) || times < 0)
    return KOV_SIM_E_ARGUMENT;
  const auto* m = static_cast<const uint8_t*>(match);
  const auto* r = static_cast<const uint8_t*>(reply);
  // The vectors copy both byte ranges, so the caller may reuse its buffers after the call. A null
  // pointer with length 0 gives an empty range.
  return Bus::get().script_reply(device, kov_sim::Rule{out_endpoint, std::vector<uint8_t>(m, m + match_length),
                                                       in_endpoint, std::vector<uint8_t>(r, r + reply_length),
                                                       times});
}

KOV_API int kov_sim_script_control_in(int device, uint8_t request, const void* data, uint32_t length) {
  if (!data && length) return KOV_SIM_E_ARGUMENT;
  return Bus::get().script_control_in(device, request, static_cast<const uint8_t*>(data), length);
}

KOV_API int kov_sim_script_stall(int device, int endpoint, int stall) {
  // This uses the looser test on purpose: endpoint 0 is accepted, so control requests can be
  // stalled too.
  if (!endpoint_address(endpoint)) return KOV_SIM_E_ARGUMENT;
  return Bus::get().script_stall(device, endpoint, stall != 0);
}

KOV_API int kov_sim_script_queued(int device, int endpoint) { return Bus::get().script_queued(device, endpoint); }

// ---- Log ----

KOV_API uint64_t kov_sim_log_first(void) { return Bus::get().log_first(); }

KOV_API uint64_t kov_sim_log_next(void) { return Bus::get().log_next(); }

KOV_API int kov_sim_log_get(uint64_t sequence, kov_sim_log_entry* entry, void* data, uint32_t data_capacity) {
  if (!entry) return KOV_SIM_E_ARGUMENT;
  return Bus::get().log_get(sequence, entry, data, data_capacity);
}

KOV_API void kov_sim_log_clear(void) { Bus::get().log_clear(); }

KOV_API void kov_sim_log_set_capacity(uint32_t entries) { Bus::get().log_set_capacity(entries); }

// ---- Faults ----

KOV_API int kov_sim_fault(int device, int endpoint, int kind, int count, uint32_t param) {
  // The range test relies on the fault kinds being numbered without gaps from FAIL to NEVER. The
  // count becomes the fault's remaining uses, so it must be at least 1.
  if (kind < KOV_SIM_FAULT_FAIL || kind > KOV_SIM_FAULT_NEVER || count < 1) return KOV_SIM_E_ARGUMENT;
  if (endpoint != KOV_SIM_EP_ANY && endpoint != KOV_SIM_EP_SPEED && !endpoint_address(endpoint))
    return KOV_SIM_E_ARGUMENT;
  return Bus::get().fault(device, kov_sim::Fault{endpoint, kind, count, param});
}

KOV_API int kov_sim_fault_open(int device, uint32_t error, int count) {
  // Unlike kov_sim_fault, a count of 0 is passed on to the bus.
  if (count < 0) return KOV_SIM_E_ARGUMENT;
  return Bus::get().fault_open(device, error, count);
}

KOV_API void kov_sim_fault_clear(int device) { Bus::get().fault_clear(device); }

KOV_API int kov_sim_fault_enumeration(int kind, uint32_t index, uint32_t error, int count) {
  if (kind < KOV_SIM_ENUM_FAIL_LIST || kind > KOV_SIM_ENUM_FAIL_PATH || count < 1) return KOV_SIM_E_ARGUMENT;
  // The bus call returns nothing, so once the arguments pass, the answer is KOV_SIM_OK.
  Bus::get().fault_enumeration(kov_sim::EnumFault{kind, index, error, count});
  return KOV_SIM_OK;
}
