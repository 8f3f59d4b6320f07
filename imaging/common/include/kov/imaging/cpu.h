// Processor feature tests of the image libraries.
#pragma once

namespace kov::imaging {

// True when the processor reports AVX2 and the operating system saves the 256-bit register state (the
// platform's kp_cpu_features(), which also honours KOV_CPU_DISABLE and kp_cpu_set_disabled). The demosaic
// library runs it once when it is loaded; its test transform asks it again per call so that no AVX2 code
// ever runs on a processor without AVX2.
bool detect_avx2();

}  // namespace kov::imaging
