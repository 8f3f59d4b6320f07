// What the polarization companion stand-in (companion_stub.cpp) reports to its test. The test puts the
// address of one kov_test_polar_companion_state in the environment variable KOV_TEST_POLAR_COMPANION_STATE
// (as %p) before the library loads the stand-in; every load of the stand-in then counts into that one
// record, so the counts outlive each unloading.
#pragma once

#include <stdint.h>

#include <atomic>

#include "kov/polarization/polar_transform_parameters.h"

struct kov_test_polar_companion_state {
  std::atomic<int32_t> initialize_calls{0};
  std::atomic<int32_t> transform_calls{0};
  std::atomic<int32_t> terminate_calls{0};
  unsigned char last_record[sizeof(kov::polarization::polar_transform_parameters)] = {};
  float last_matrices[4][16] = {};  // the four matrices the last call's set pointed to
};

// What the stand-in writes to every element of each requested output.
constexpr uint16_t kov_test_companion_mark = 0x7777;
constexpr uint32_t kov_test_companion_float_mark = 0x77777777u;
