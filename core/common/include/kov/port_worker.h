// The loop of a worker thread fed through a completion port of its own: each posted key is a job (a
// function of one pointer), run with the argument its owner keeps beside the port; a zero key or a
// closed port ends the loop. The worker records (the device modules' and the USB driver's) each keep
// their own flag values and argument; the loop only sets the bits it is given.
//
// Threads: runs on the worker's own thread; `flags` may be read from any thread. Owns nothing: the port,
// the flags and the owner stay the caller's.
#pragma once

#include <stdint.h>

#include <atomic>

#include "kov/platform.h"

namespace kov {

struct port_worker_bits {
  uint32_t started;  // set with `idle` as the loop begins
  uint32_t idle;     // while it waits for a job
  uint32_t busy;     // while a job runs
  uint32_t ended;    // once it has left the loop
};

// The argument the next job receives, read as the job starts.
using port_worker_argument_fn = void* (*)(void* owner);

void port_worker_run(kp_port* port, std::atomic<uint32_t>& flags, const port_worker_bits& bits,
                     port_worker_argument_fn argument, void* owner);

}  // namespace kov
