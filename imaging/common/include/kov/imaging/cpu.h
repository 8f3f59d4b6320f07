// Processor features of the image libraries: the one question "may this instruction set run here?".
//
//   if (kov::imaging::cpu_supports(kov::imaging::cpu_avx2_fma)) ... use the AVX2 companion ...
//
// cpu_supports(set) is true when the processor reports every feature of the set AND the operating system
// saves the registers they need (the platform's kp_cpu_features(): CPUID bits, the XGETBV check for the
// 256-bit state, minus the features turned off by KOV_CPU_DISABLE or kp_cpu_set_disabled()). Every image
// library asks here, never CPUID itself, so one environment variable forces the scalar paths everywhere
// and no AVX2 code runs where the operating system has not enabled it.
//
// The answer is a few loads (the platform caches CPUID); a library may ask once when it is loaded or per
// call. Asking per call honours a mask set later (tests switch features off at run time).
//
// Threads/Owns: may be asked from any thread at any time; it holds nothing.
#pragma once

#include <stdint.h>

#include "kov/platform.h"

namespace kov::imaging {

// Feature sets, one per kernel family. A set is a bit mask of KP_CPU_* values; combine with |.
using cpu_feature_set = uint32_t;
inline constexpr cpu_feature_set cpu_avx2 = KP_CPU_AVX2;                 // AVX2 demosaic companion
inline constexpr cpu_feature_set cpu_avx2_fma = KP_CPU_AVX2 | KP_CPU_FMA;  // AVX2 colour companion
inline constexpr cpu_feature_set cpu_sse41 = KP_CPU_SSE41;               // polarization SSE kernels

// True when every feature of `features` may run now (an empty set: true).
inline bool cpu_supports(cpu_feature_set features) { return (kp_cpu_features() & features) == features; }

}  // namespace kov::imaging
