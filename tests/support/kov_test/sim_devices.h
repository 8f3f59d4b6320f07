// Devices on the simulated USB bus, for tests linked with the simulator (kov_camera_sim).
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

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

// Plugs a simulated camera from its model text ("vq/kind=bayer/size=640x480", "pelko/calib=2"); the
// product id is the model's own. A refused plug fails the test.
inline int plug_sim_camera(const char* model, const char* serial) {
  kov_sim_device_config c{};
  c.serial = serial;
  c.model = model;
  const int id = kov_sim_plug(&c);
  EXPECT_GT(id, 0) << model << " " << serial;
  return id;
}

// A simulated camera's command log: (command, reply) in arrival order; a command that got no reply has
// the reply "<none>".
inline std::vector<std::pair<std::string, std::string>> sim_camera_log(int device) {
  std::vector<std::pair<std::string, std::string>> out;
  const int n = kov_sim_camera_log_count(device);
  for (int i = 0; i < n; ++i) {
    char command[1024] = {}, reply[1024] = {};
    const int rc = kov_sim_camera_log_get(device, i, command, sizeof command, reply, sizeof reply);
    if (rc < 0) break;
    out.emplace_back(command, rc ? reply : "<none>");
  }
  return out;
}

}  // namespace kov_test
