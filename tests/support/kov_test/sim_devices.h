// Devices on the simulated USB bus, for tests linked with the simulator (kov_camera_sim).
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "kov/camera_sim.h"

namespace kov_test {

// Plugs a device and answers its id; a refused plug fails the test (the message names the serial).
// vid 0 is the maker's vendor id, speed 0 the simulator's default.
inline int plug_sim_device(uint16_t vid, uint16_t pid, const char* serial, uint32_t speed, uint32_t flags) {
  kov_sim_device_config c{};
  c.vendor_id = vid;
  c.product_id = pid;
  c.speed = speed;
  c.serial = serial;
  c.flags = flags;
  const int id = kov_sim_plug(&c);
  EXPECT_GT(id, 0) << serial;
  return id;
}

// The path the bus announces for a plugged device (empty when it is not plugged).
inline std::string sim_path(int device) {
  char path[512] = {};
  kov_sim_device_path(device, path, sizeof path);
  return path;
}

}  // namespace kov_test
