// Monochrome post-processing of KovCameraControlImpl: 12-bit unpacking, reordering of 2- and 4-tap
// readouts, the tap-balance correction call, cropping to the sub-image window, host binning and averaging
// over the latest frames. Each step is a function over the image record and the values it reads, so the
// camera control's members are thin calls:
//
//   KovCameraControlImpl::PostProcessImage(image) -> mono::PostProcessImage(image, steps)
//
// with `steps` naming the camera control's logger, transport type, parameter block, image manager buffers,
// tap-balance object, averaging ring and 2-tap scratch row.
//
// Every step works in place on the image and checks the image's geometry against its buffer first: a
// frame that does not fit its buffer, a window that reaches past the image, a bin wider than the image or
// a bit depth outside 1 to 16 is refused with a level-0 log line and leaves the image unchanged.
//
// Threads: the steps run on the thread that takes the image; they lock nothing. The image belongs to that
// thread between taking and freeing it; the averaging ring and the scratch row are shared by every image
// of one camera control, so one camera's images are post-processed one at a time.
// Owns: nothing beyond the call, except that the unpack may replace the image's pixel buffer by one taken
// from the image manager (the old one goes back to it); the ring owns its slots.
#pragma once

#include <stdint.h>

#include <vector>

#include "kov/module_logger.h"
#include "kov/plugin_sdk/plugin.h"

namespace kov::plugin_sdk::mono {

// The image manager's page-aligned pixel buffers (ImageManager::PixelBufferAllocate and its release).
struct PixelBufferSource {
  void* context;
  uint16_t* (*allocate)(void* context, int32_t bytes);  // null when none could be had
  void (*release)(void* context, uint16_t* buffer);
};

// TapBalance::TranslatePixels of the camera's tap-balance object.
struct TapCorrection {
  void* context;
  bool (*translate)(void* context, int32_t width, int32_t height, int32_t taps, int32_t select, uint16_t* pixels);
};

// The averaging state of one camera control: depth N, one slot per frame, frames held, next slot.
class ImageAverageRing {
 public:
  // What the acquisition's buffer update asks for: depth n (0: off) with slots of slot_bytes each; the
  // ring starts empty. False (ring off) for a negative depth or size or when the slots cannot be had.
  bool Reset(int32_t n, int32_t slot_bytes);
  // A new depth (0: off), the frames held dropped and the slots released until the next Reset.
  void SetDepth(int32_t n);
  bool allocated() const { return !slots_.empty(); }

  int32_t m_ImageAvgFrameCountMax = 0;
  int32_t m_ImageAvgFrameCount = 0;
  int32_t m_ImageAvgFrameIndex = 0;

  // Averages one frame of `bytes` bytes (samples as the first half of them) in place: it enters the ring
  // and is replaced by the truncated mean of the frames held. A frame whose size differs from the frames
  // held starts the ring afresh (slots grown when needed). False when the slots cannot be had.
  bool Average(uint16_t* pixels, int32_t samples, int32_t bytes);

 private:
  std::vector<std::vector<uint16_t>> slots_;
  int32_t frame_bytes_ = -1;  // size of the frames held, -1 none
};

// Everything a step reads besides the image.
struct MonoSteps {
  ModuleLogger* logger;                 // the camera control's
  int32_t interface_type;               // ICameraInterface::GetInterfaceType of the transport
  const CameraParameterBlock* block;    // as the last parameter refresh left it
  PixelBufferSource buffers;
  TapCorrection tap;
  ImageAverageRing* ring;
  std::vector<uint16_t>* row;           // the 2-tap scratch row, grown to the widest row seen
};

// Tap balance, sub-image, host binning, averaging (skipped for a frame whose unpacking or reordering
// failed). Always true; a null image does nothing.
bool PostProcessImage(KovImageInternal* image, const MonoSteps& steps);
// For 2 and 4 taps: unpacking (transports other than USB and Camera Link), reordering, then the
// correction with the 20 MHz (clock 20) or 40 MHz (clock 40) table. False when the unpacking or the
// reordering failed; the correction then does not run.
bool PostProcessTapBalance(KovImageInternal* image, const MonoSteps& steps);
// 12-bit packed frame to 16-bit samples: in place when the buffer holds 2 bytes per pixel, else into a
// new buffer from the image manager.
bool PostProcessUnpack(KovImageInternal* image, const MonoSteps& steps);
// 2 taps: A0 B0 A1 B1 ... per row, A from the left, B from the right. 4 taps: groups t0 t1 t2 t3 from the
// four corners inwards, built in the plug-in's scratch buffer. The samples the taps leave (an odd width's
// middle column, an odd height's middle row) come last in the readout and go to their places.
bool DeinterleaveTaps(KovImageInternal* image, int32_t taps, uint16_t* scratch, int32_t scratch_bytes,
                      std::vector<uint16_t>& row, ModuleLogger& logger);
// USB and Camera Link: window (left, top, right, bottom); GigE: (left, top, width, height).
bool PostProcessSubImage(KovImageInternal* image, int32_t interface_type, int32_t a, int32_t b, int32_t c,
                         int32_t d, ModuleLogger& logger);
// Factors of 0 or below count as 1, above 128 are refused; sums saturate at 2^bits - 1.
bool PostProcessBinImage(KovImageInternal* image, int32_t interface_type, int32_t fy, int32_t fx,
                         ModuleLogger& logger);
bool PostProcessAverageImage(KovImageInternal* image, ImageAverageRing& ring, ModuleLogger& logger);

// The kernels, over plain sample arrays.
// n samples from ceil(n/2) packed 3-byte groups at src into dst; src may be dst's own bytes (in place).
// Writes the spare sample of an odd n only when `spare` is true.
void Unpack12(const uint8_t* src, uint16_t* dst, int64_t n, bool spare);
// One 2-tap row of w samples into out (w samples, not overlapping in).
void DeinterleaveRow2(const uint16_t* in, uint16_t* out, int32_t w);
// A 4-tap frame of w x h samples into out (not overlapping in).
void Deinterleave4(const uint16_t* in, uint16_t* out, int32_t w, int32_t h);

}  // namespace kov::plugin_sdk::mono
