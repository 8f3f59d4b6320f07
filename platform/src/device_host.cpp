// The device host: registration, loading of the host library on first use, the last-error word and
// the interface class helpers.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "device_internal.h"

namespace {

std::atomic<const kp_device_host_ops*> g_ops{nullptr};
std::atomic<void*> g_context{nullptr};
std::atomic<bool> g_loaded{false};

std::mutex& register_lock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::mutex& load_lock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

thread_local uint32_t t_last_error = 0;

// Loads the host library once. The entry function registers the host from inside the load (it takes
// the register lock, never the load lock).
void load_host() {
  std::lock_guard<std::mutex> guard(load_lock());
  if (g_loaded.load(std::memory_order_acquire)) return;
  if (!g_ops.load(std::memory_order_acquire)) {
    const char* name = getenv(KP_DEVICE_HOST_ENV);
    if (!name || !*name) name = KP_DEVICE_HOST_DEFAULT;
    if (strcmp(name, "none") != 0) {
      void* library = kp_lib_load(name);
      if (library) {
        auto entry = reinterpret_cast<kp_device_host_entry_fn>(kp_lib_symbol(library, KP_DEVICE_HOST_ENTRY));
        if (entry) entry();
        // A library that registered nothing is of no use; one that did stays loaded for good.
        if (!g_ops.load(std::memory_order_acquire)) kp_lib_unload(library);
      }
    }
  }
  g_loaded.store(true, std::memory_order_release);
}

}  // namespace

namespace kp_device_internal {

Host host() {
  if (!g_loaded.load(std::memory_order_acquire)) load_host();
  const kp_device_host_ops* ops = g_ops.load(std::memory_order_acquire);
  return Host{ops, ops ? g_context.load(std::memory_order_acquire) : nullptr};
}

}  // namespace kp_device_internal

KP_API int kp_device_host_register(const kp_device_host_ops* ops, void* host) {
  if (!ops || ops->struct_size < sizeof(kp_device_host_ops) || !ops->enumerate || !ops->open || !ops->submit ||
      !ops->cancel || !ops->close)
    return 0;
  std::lock_guard<std::mutex> guard(register_lock());
  if (g_ops.load(std::memory_order_acquire)) return 0;
  g_context.store(host, std::memory_order_release);
  g_ops.store(ops, std::memory_order_release);
  return 1;
}

KP_API uint32_t kp_last_error(void) { return t_last_error; }
KP_API void kp_set_last_error(uint32_t error) { t_last_error = error; }

KP_API size_t kp_guid_format(const kp_guid* guid, char* out, size_t out_len) {
  if (!guid || !out || out_len < 39) return 0;
  snprintf(out, out_len, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid->data1, guid->data2,
           guid->data3, guid->data4[0], guid->data4[1], guid->data4[2], guid->data4[3], guid->data4[4],
           guid->data4[5], guid->data4[6], guid->data4[7]);
  return 38;
}

KP_API int kp_guid_equal(const kp_guid* a, const kp_guid* b) {
  if (!a || !b) return 0;
  return a->data1 == b->data1 && a->data2 == b->data2 && a->data3 == b->data3 &&
         memcmp(a->data4, b->data4, sizeof a->data4) == 0;
}
