// The simulated USB bus: devices, endpoints, pending requests, the request log and the faults.
//
// Ownership and locking: the bus owns every device (kept after unplug, so that ids stay answerable),
// and every pending request until it completes. All of its state is guarded by one recursive lock that
// only the bus takes; model functions run while it is held, so they may call back into the bus.
#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kov/camera_sim.h"
#include "kov/platform_device.h"

namespace kov_sim {

struct Device;

// An open device file.
struct File {
  Device* device;
  uint32_t share;
};

enum class Kind { Control, Data, Speed };
enum class Hold { None, Until, Never };  // Until: served no earlier than `due` (a forced pend: due = now)

// A request that waits on an endpoint.
struct Pending {
  kp_device_request* request;
  File* file;
  Kind kind;
  int endpoint;      // the endpoint selector it waits on
  bool in;           // data flow to the host
  uint32_t offset;   // data offset in the block
  uint32_t length;   // data bytes the block can carry in the request's direction
  kov_sim_setup setup;
  Hold hold = Hold::None;
  uint64_t due = 0;
};
using PendingPtr = std::unique_ptr<Pending>;

struct Rule {
  int out_endpoint;
  std::vector<uint8_t> match;
  int in_endpoint;
  std::vector<uint8_t> reply;
  int times;  // 0: for good
};

struct Endpoint {
  std::deque<PendingPtr> queue;
  const kov_sim_model_ops* ops = nullptr;  // null: the scripted model
  void* context = nullptr;
  // Scripted model state.
  std::deque<std::vector<uint8_t>> packets;
  bool stall = false;
};

struct Fault {
  int selector;
  int kind;
  int remaining;
  uint32_t param;
};

enum class DeviceState { Attaching, Plugged, Removed };

struct Device {
  int id = 0;
  DeviceState state = DeviceState::Attaching;
  uint16_t vendor_id = 0, product_id = 0;
  uint32_t speed = 0;
  uint8_t descriptor[USB_DEVICE_DESCRIPTOR_SIZE] = {};
  std::string serial;
  std::string path;
  int open_count = 0;
  int exclusive_count = 0;
  std::map<int, Endpoint> endpoints;  // by endpoint address; KOV_SIM_EP_SPEED for the speed request
  std::vector<Rule> rules;
  std::map<uint8_t, std::vector<uint8_t>> control_in;
  std::vector<Fault> faults;
  uint32_t open_error = 0;
  int open_fault_remaining = 0;
  bool pumping = false;  // serving requests; a nested ready request re-runs the pump
  bool repump = false;
};

struct LogEntry {
  kov_sim_log_entry entry;
  std::vector<uint8_t> data;
};

struct EnumFault {
  int kind;
  uint32_t index;
  uint32_t error;
  int remaining;
};

class Bus {
 public:
  static Bus& get();

  // Host side (kov/platform_device.h).
  uint32_t enumerate(const kp_guid* class_guid, kp_device_host_enum_fn fn, void* context);
  uint32_t open(const char* path, uint32_t share, void** file);
  uint32_t submit(File* file, kp_device_request* request, uint32_t* bytes);
  void cancel(File* file, kp_device_request* request);
  void close(File* file);
  bool attach_host();

  // Control side (kov/camera_sim.h); each takes the lock itself.
  int plug(const kov_sim_device_config* config);
  int unplug(int id);
  void reset();
  int device_path(int id, char* out, size_t out_len);
  int find_serial(const char* serial);
  int open_count(int id);
  int pending_count(int id, int endpoint);
  int attach_model(int id, int endpoint, const kov_sim_model_ops* ops, void* context);
  int ready(int id, int endpoint);
  int script_in(int id, int endpoint, const uint8_t* data, uint32_t length);
  int script_reply(int id, Rule rule);
  int script_control_in(int id, uint8_t request, const uint8_t* data, uint32_t length);
  int script_stall(int id, int endpoint, bool stall);
  int script_queued(int id, int endpoint);
  uint64_t log_first();
  uint64_t log_next();
  int log_get(uint64_t sequence, kov_sim_log_entry* entry, void* data, uint32_t data_capacity);
  void log_clear();
  void log_set_capacity(uint32_t entries);
  int fault(int id, const Fault& fault);
  int fault_open(int id, uint32_t error, int count);
  void fault_clear(int id);
  void fault_enumeration(const EnumFault& fault);

  // For models inside this library: have the device's endpoints served again no earlier than `due`
  // (kp_steady_ms), and unplug a device soon from the bus's worker thread (a model may not unplug the
  // device while one of its functions runs).
  void wake_at(int id, uint64_t due);
  void unplug_later(int id);

 private:
  Bus() = default;
  void load_environment();
  void announce(int kind, const Device& device);
  Device* find(int id);  // any known device
  Device* plugged(int id);
  void fail_all(Device* device, uint32_t status);
  void complete(PendingPtr p, uint32_t status, uint32_t data_bytes, bool stalled);

  // The three steps of a request. parse: what the request asks and whether it is well formed;
  // hold_by_fault: an injected fault fails it or holds it back; serve_or_queue: served at once, or
  // queued behind its endpoint.
  uint32_t parse(File* file, kp_device_request* request, Pending* p, uint32_t* buffer_length);
  uint32_t hold_by_fault(Device* device, Pending* p);
  uint32_t serve_or_queue(Device* device, PendingPtr p, uint32_t* bytes);

  // Serves one request: data bytes moved (>= 0), KOV_SIM_NOT_READY or KOV_SIM_STALL.
  int32_t serve(Device* device, Pending* p);
  void pump(Device* device);
  void pump_endpoint(Device* device, Endpoint& ep);
  void schedule(uint64_t due);
  void worker();
  static void worker_main(void* self);
  bool take_fault(Device* device, int selector, Fault* out);
  uint64_t record(Device* device, const kp_device_request* request, const Pending& p, uint32_t buffer_length,
                  bool parsed);
  uint32_t set_result(uint64_t sequence, uint32_t result);
  int32_t scripted_out(Device* device, int endpoint, const uint8_t* data, uint32_t length);
  int32_t scripted_in(Device* device, int endpoint, uint8_t* data, uint32_t capacity);
  int32_t scripted_control(Device* device, const kov_sim_setup& setup, uint8_t* data, uint32_t capacity);

  std::recursive_mutex lock_;
  std::deque<LogEntry> log_;
  uint64_t log_first_ = 0;
  uint64_t log_next_ = 0;
  size_t log_capacity_ = 65536;
  std::vector<EnumFault> enum_faults_;
  std::vector<int> order_;  // plugged device ids in plug order
  std::map<int, std::unique_ptr<Device>> devices_;
  std::vector<int> unplug_later_;  // unplugged by the worker
  int model_depth_ = 0;  // > 0 while a model function runs on the locking thread
  bool attached_ = false;
  bool environment_loaded_ = false;
  kp_event* worker_event_ = nullptr;
  kp_thread* worker_thread_ = nullptr;
  uint64_t worker_due_ = UINT64_MAX;
  bool in_worker_ = false;
  int next_id_ = 1;

  friend struct ModelCall;
};

// Depth counter around model functions: while one runs, the bus refuses to unplug or reset.
struct ModelCall {
  explicit ModelCall(Bus& bus) : bus(bus) { ++bus.model_depth_; }
  ~ModelCall() { --bus.model_depth_; }
  Bus& bus;
};

// Model factories live apart from the bus so that registering one never loads the configuration.
// A model may also name the product id its devices get when their configuration gives none.
struct ModelEntry {
  kov_sim_model_factory factory = nullptr;
  uint16_t product_id = 0;
};
std::map<std::string, ModelEntry>& factories();
std::mutex& factories_lock();
void register_model_product(const char* name, uint16_t product_id);

// Why a model factory refused the last plug on this thread (said on standard error for a refused entry
// of the configuration); the factory sets it.
std::string& plug_refusal();

}  // namespace kov_sim
