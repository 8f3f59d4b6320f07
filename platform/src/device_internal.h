// The device host as the platform's device code sees it.
#pragma once

#include "kov/platform_device.h"

namespace kp_device_internal {

struct Host {
  const kp_device_host_ops* ops;
  void* context;
};

// The registered host, loading the host library at the first call. ops is null when there is none.
Host host();

}  // namespace kp_device_internal
