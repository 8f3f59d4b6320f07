// Shared by the platform's timed waits: how long to wait for real, and what a time-out does to the clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace kp_internal {

// Real time a wait of timeout_ms may take: the time-out itself, or a short stand-in under the test clock.
std::chrono::steady_clock::duration real_wait(uint32_t timeout_ms);
// Called when a timed wait ran out: advances the test clock by the time-out when it is enabled.
void on_timeout(uint32_t timeout_ms);

}  // namespace kp_internal
