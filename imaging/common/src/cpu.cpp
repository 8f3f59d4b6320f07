/*
 * Answers from the platform's feature mask whether AVX2 may run.
 */
#include "kov/imaging/cpu.h"

#include "kov/platform.h"

namespace kov::imaging {

// FMA is not tested, so true doesn't cover cpu_avx2_fma.
bool detect_avx2() { return (kp_cpu_features() & KP_CPU_AVX2) != 0; }

}  // namespace kov::imaging
