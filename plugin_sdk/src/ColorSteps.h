// The colour pipeline's steps that stand on their own, written over the image record and the values they
// read, so that the camera control's members are thin calls: the processor test, the look-up tables'
// application (ChannelLut::Apply), the colour transform's buffer check.
//
// Threads/Owns: the processor test runs once per camera control, at its construction; the other steps run
// on the thread that post-processes the image and write only that image's buffers. Nothing is kept.
#pragma once

#include <stdint.h>

#include "ColorTransform.h"
#include "kov/module_logger.h"
#include "kov/plugin_sdk/plugin.h"

namespace kov::plugin_sdk::detail {

// Whether the vector routines may run: AVX2 and FMA as the platform answers it (CPUID bits and the
// operating system's support for the 256-bit state, less the features switched off by KOV_CPU_DISABLE or
// kp_cpu_set_disabled). Logs one presence line per feature.
bool DetectAvx2Fma(ModuleLogger& logger);
void LogExtendedInstructionSetPresence(ModuleLogger& logger, bool present, const char* name);

// A 3-channel look-up table (entry for value v and channel c at v x 3 + c, low 16 bits used) over the
// image's 48-bit colour: the interleaved buffer, or the three planes (blue, green, red: channels 0, 1, 2)
// of a frame on the vector path. A table without data changes nothing and answers true; one of another
// channel count, or without entries, answers false. A sample at or above the entry count takes the last
// entry. False, changing nothing, when the buffer does not hold the image's pixels.
bool ApplyChannelLut(const int32_t* data, int32_t channels, int32_t entries, KovImageInternal& image,
                     bool planes);

// The output table over what the transform wrote: the 16-bit samples of 48-bit output (bytes_per_pixel
// 6, as ApplyChannelLut), or the three bytes of each packed pixel (3 or 4), indexed by the byte, the entry
// saturated at 255.
bool ApplyChannelLutToOutput(const int32_t* data, int32_t channels, int32_t entries, KovImageInternal& image,
                             int32_t bytes_per_pixel);

// Why the colour transform cannot run over the image (the colour buffer, and on the vector path the planes,
// must hold its width x height pixels), or null.
const char* TransformRefusal(const KovImageInternal& image, bool planes);

}  // namespace kov::plugin_sdk::detail
