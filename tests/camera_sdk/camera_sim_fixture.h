// The camera interface library end to end: loaded by name from the kit's folder, it binds the SDK main
// library, which finds the real VQ and Pelko device modules; they reach the simulated cameras on the
// simulated bus through the USB driver module and the Pelko USB layer. Tests plug and inspect the cameras
// through the simulator's control API.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kov/camera/camera_sdk.h"
#include "kov/camera_sim.h"
#include "kov/platform.h"
#include "kov_test/eventually.h"

namespace road_test {

inline void* sdk_library() {
  static void* library = kp_lib_load("zuzuzuri_kov_camera_sdk");
  return library;
}

template <class F>
F sdk_function(const char* name) {
  F f = reinterpret_cast<F>(kp_lib_symbol(sdk_library(), name));
  EXPECT_NE(f, nullptr) << name;
  return f;
}

// A simulated camera as a test plugs it: small sensors, so frames are quick to compare.
struct Sim {
  const char* model;  // "vq" or "pelko"
  const char* serial;
  int kind = KOV_SIM_KIND_MONO;
  int phase = 0;
  uint32_t width = 128, height = 64, bits = 12;
  int packed = 0;
  uint32_t speed = 0;
  uint32_t fps = 100;
};

inline kov_sim_camera_config config_of(const Sim& s) {
  kov_sim_camera_config c{};
  c.model = s.model;
  c.serial = s.serial;
  c.speed = s.speed;
  c.kind = s.kind;
  c.phase = s.phase;
  c.width = s.width;
  c.height = s.height;
  c.bits = strcmp(s.model, "pelko") == 0 ? 10 : s.bits;
  c.packed = s.packed;
  c.fps = s.fps;
  return c;
}

// Plugs the camera and waits until its module has probed it on arrival (the probe opens and closes it).
// The camera queues up to 64 frames the host has not read yet, so a test thread stalled on a loaded
// machine sees every frame.
inline int plug(const Sim& s) {
  const kov_sim_camera_config c = config_of(s);
  const int device = kov_sim_camera_plug(&c);
  EXPECT_GT(device, 0) << s.serial;
  EXPECT_EQ(kov_sim_camera_set(device, "sim.queue_frames", "64", nullptr, 0), 0);
  EXPECT_TRUE(kov_test::eventually(
      [&] { return kov_sim_camera_log_count(device) >= 1 && kov_sim_open_count(device) == 0; }))
      << "the arrival probe of " << s.serial;
  return device;
}

// The camera's own picture of a frame count, for the current region and binning.
inline std::vector<uint16_t> source_picture(int device, uint32_t frame_count) {
  std::vector<uint16_t> picture(static_cast<size_t>(kov_sim_camera_picture(device, frame_count, 0, nullptr, 0)));
  kov_sim_camera_picture(device, frame_count, 0, picture.data(), picture.size());
  return picture;
}

}  // namespace road_test

// A function of the camera interface library by its own name and type.
#define SDK(name) (road_test::sdk_function<decltype(&::name)>(#name))
