// The colour pipeline's stand-alone steps: processor test, look-up tables over the image, buffer check.
#include "ColorSteps.h"

#include <string>

#include "kov/platform.h"

namespace kov::plugin_sdk::detail {
namespace {

// These steps check an image's buffers against its size and run look-up tables over its samples in
// place. The table steps cover the image's whole pixel count and test everything before the first
// write, so a refusal leaves the image untouched. TransformRefusal instead measures width times
// height, the area a transform needs.
constexpr const char kSource[] = "KovCameraControlImpl";

// One sample through the table: values past the last entry take the last one.
inline uint16_t Look(const int32_t* data, uint32_t last, uint32_t channel, uint16_t v) {
  // With 4096 entries, a sample of 5000 uses entry 4095, which for channel 2 is element 12287.
  const uint32_t index = v < last ? v : last;
  return static_cast<uint16_t>(data[index * 3 + channel]);
}

}  // namespace

void LogExtendedInstructionSetPresence(ModuleLogger& logger, bool present, const char* name) {
  const std::string text = std::string("This CPU ") + (present ? "does" : "does NOT") + " support " + name + "!";
  logger.log(log_trace, kSource, __LINE__, "KovCameraControlImpl::LogExtendedInstructionSetPresence", "%s",
             text.c_str());
}

bool DetectAvx2Fma(ModuleLogger& logger) {
  const uint32_t usable = kp_cpu_features();
  const bool avx2 = (usable & KP_CPU_AVX2) != 0, fma = (usable & KP_CPU_FMA) != 0;
  LogExtendedInstructionSetPresence(logger, avx2, "AVX2");
  LogExtendedInstructionSetPresence(logger, fma, "FMA");
  // Both features are needed, but each is logged first, so a missing AVX2 does not hide the answer
  // for FMA.
  return avx2 && fma;
}

bool ApplyChannelLut(const int32_t* data, int32_t channels, int32_t entries, KovImageInternal& image,
                     bool planes) {
  // Tested before the channel and entry counts, so that an unset table passes whatever its counts
  // are.
  if (!data) return true;
  if (channels != 3 || entries <= 0) return false;
  const int64_t n = image.m_NumPixels;
  if (n <= 0) return true;
  // The entry count is at least 1 here, so the subtraction cannot wrap to a huge unsigned index.
  const uint32_t last = static_cast<uint32_t>(entries - 1);
  if (planes) {
    ColorPlaneSet& set = image.m_ColorPlanes;
    if (!set.m_Planes[0] || !set.m_Planes[1] || !set.m_Planes[2] || set.m_NumPixels < n) return false;
    for (uint32_t c = 0; c < 3; ++c) {
      uint16_t* plane = set.m_Planes[c];
      for (int64_t i = 0; i < n; ++i) plane[i] = Look(data, last, c, plane[i]);
    }
    return true;
  }
  // Three 16-bit samples make 6 bytes per pixel.
  if (!image.m_ColorData || image.m_ColorSizeInBytes < 6 * n) return false;
  uint16_t* samples = image.m_ColorData;
  for (int64_t i = 0; i < 3 * n; i += 3)
    for (uint32_t c = 0; c < 3; ++c) samples[i + c] = Look(data, last, c, samples[i + c]);
  return true;
}

bool ApplyChannelLutToOutput(const int32_t* data, int32_t channels, int32_t entries, KovImageInternal& image,
                             int32_t bytes_per_pixel) {
  if (bytes_per_pixel == 6) return ApplyChannelLut(data, channels, entries, image, false);
  if (!data) return true;
  if (channels != 3 || entries <= 0) return false;
  const int64_t n = image.m_NumPixels;
  if (n <= 0) return true;
  if (!image.m_ColorData || image.m_ColorSizeInBytes < bytes_per_pixel * n) return false;
  const uint32_t last = static_cast<uint32_t>(entries - 1);
  uint8_t* bytes = reinterpret_cast<uint8_t*>(image.m_ColorData);
  for (int64_t i = 0; i < n; ++i)
    for (uint32_t c = 0; c < 3; ++c) {
      // At 4 bytes per pixel, channel 1 of pixel 2 is byte 9; the fourth byte of each pixel is
      // left as it was.
      uint8_t& b = bytes[bytes_per_pixel * i + c];
      const uint16_t v = Look(data, last, c, b);
      // An entry of 300 is stored as 255, where a plain cast would give 44.
      b = static_cast<uint8_t>(v > 255 ? 255 : v);
    }
  return true;
}

const char* TransformRefusal(const KovImageInternal& image, bool planes) {
  // Widening one factor first keeps the product from overflowing 32 bits. The sign tests below are
  // still needed, since -2 by -3 would give a plausible 6.
  const int64_t n = int64_t{image.m_Width} * image.m_Height;
  if (image.m_Width < 0 || image.m_Height < 0 || n > image.m_NumPixels) return "larger than its pixel count";
  // Needed with planes too, because the vector path writes its result here.
  if (!image.m_ColorData || 6 * n > image.m_ColorSizeInBytes) return "larger than its colour buffer";
  if (planes) {
    const ColorPlaneSet& set = image.m_ColorPlanes;
    if (!set.m_Planes[0] || !set.m_Planes[1] || !set.m_Planes[2] || n > set.m_NumPixels)
      return "larger than its colour planes";
  }
  return nullptr;
}

}  // namespace kov::plugin_sdk::detail
