// SHA-1 (FIPS 180-4) of a byte sequence: the digest the cameras keep for each tap-balance table.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kov_sim::older {

void sha1(const uint8_t* data, size_t length, uint8_t out[20]);

}  // namespace kov_sim::older
