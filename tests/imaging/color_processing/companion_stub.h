// The test exports of the companion stand-in (companion_stub.cpp).
#pragma once

#include <stdint.h>

#include "kov/color_transform_params.h"

struct kov_test_color_companion_state {
  int32_t initialize_calls;
  int32_t terminate_calls;
  int32_t transform_8_calls;
  int32_t transform_16_calls;
  kov::color::color_transform_params last;  // the record of the last transform call
  float matrix[9];                          // the nine floats at that record's processor
};

// The value written to every sample of the pixels the stand-in claims.
constexpr uint16_t kov_test_companion_mark_16 = 0x7777;
constexpr uint8_t kov_test_companion_mark_8 = 0x77;

extern "C" {
typedef void (*kov_test_color_companion_read_fn)(kov_test_color_companion_state*);
// INT32_MIN (the start): answer 16 x the whole blocks the real companion would do; any other value is
// answered as it is (the pixels below it, within the image, are marked).
typedef void (*kov_test_color_companion_set_result_fn)(int32_t);
}
