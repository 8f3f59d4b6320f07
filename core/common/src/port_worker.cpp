/*
 * Takes keys from a port and calls each as a function, publishing its state in shared flag bits.
 */
#include "kov/port_worker.h"

namespace kov {

void port_worker_run(kp_port* port, std::atomic<uint32_t>& flags, const port_worker_bits& bits,
                     port_worker_argument_fn argument, void* owner) {
  flags.fetch_or(bits.started | bits.idle);
  for (;;) {
    uintptr_t key = 0;
    // A zero key or a failed get ends the loop.
    if (kp_port_get(port, KP_INFINITE, &key, nullptr, nullptr) != 1 || key == 0) break;
    flags.fetch_and(~bits.idle);
    flags.fetch_or(bits.busy);
    reinterpret_cast<void (*)(void*)>(key)(argument(owner));
    flags.fetch_and(~bits.busy);
    flags.fetch_or(bits.idle);
  }
  flags.fetch_or(bits.ended);
}

}  // namespace kov
