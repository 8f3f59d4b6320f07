// Bilinear demosaic of an older colour camera's frame: one 16-bit sample per pixel under a 2 x 2 Bayer
// filter in, 48-bit colour out, either interleaved (m_ColorData: blue, green, red per pixel, all scalar)
// or planar (m_ColorPlanes: AVX2 interior, scalar borders). Both forms give the same samples for data of
// at most 14 bits; the planar form adds in 16-bit lanes, so deeper frames run the interleaved form.
//
// The camera control's members are thin calls of these functions; they read the colour filter phase and
// the ROI origin from the parameter block and the vector flag from the processor test.
//
// Phases are numbered 1 red, 2 blue, 3 green with red left and right, 4 green with blue left and right,
// 0 none: the colour of the sensor's pixel (0, 0).
//
// Threads/Owns: runs on the thread that post-processes the image; reads the frame and writes only the
// image's colour buffer or planes, which it neither allocates nor keeps. The planar form expects planes
// of m_NumPixels samples, sized by the caller (KovImageInternal::ResizeColorPlanes).
#pragma once

#include <stdint.h>

#include "kov/module_logger.h"
#include "kov/plugin_sdk/plugin.h"

namespace kov::plugin_sdk::detail {

enum class DemosaicForm { interleaved, planar };

// What the demosaic reads besides the image: the phase of sensor pixel (0, 0) and the image's origin on
// the sensor.
struct DemosaicGeometry {
  int32_t phase;     // m_ColorFilterPhase
  int32_t x_origin;  // m_RoiXOrigin
  int32_t y_origin;  // m_RoiYOrigin
};

// The phase of image pixel (row, column): the sensor phase changed by the parities of the distances to
// the origin. Out-of-range phases stay as they are at even distances and become 0 otherwise.
int32_t PhaseAt(int32_t phase, int32_t x_origin, int32_t y_origin, int32_t row, int32_t column);

// Deepest samples the planar form takes: four of them must add up within a 16-bit lane.
constexpr int32_t kPlanarMaxBits = 14;

// Whether a frame may take the vector road (planar demosaic, vector transform): the processor test
// passed, the whole pipeline is wanted (mode 1) and the frame's samples fit the 16-bit lane sums.
bool FrameTakesVectorPath(const KovImageInternal& image, bool vector_flag, int32_t mode);

// One form over the image, timed as "Demosaic". Returns true, also for phase 0 (interior left unwritten,
// borders zero). Refuses with false and a level-0 line, writing zeros to the form's output where that
// output exists, when the image is narrower or lower than 2 pixels, its counts disagree with its buffers
// (w x h above m_NumPixels or the pixel bytes, a colour buffer under 6 bytes per pixel, planes shorter
// than the image) or the planar form is asked for samples deeper than 14 bits.
bool DemosaicColorImageImpl(KovImageInternal& image, const DemosaicGeometry& geometry, DemosaicForm form,
                            ModuleLogger& logger);

// The scalar interior of the interleaved form: rows 1 .. h-2, columns 1 .. w-2, by one of the 16
// kernels chosen by the phase at (1, 1) and the parities of h and w. A phase outside 1 .. 4 writes
// nothing. h and w are at least 2.
void DemosaicInterior(const uint16_t* source, int32_t h, int32_t w, uint16_t* interleaved,
                      const DemosaicGeometry& geometry);

// The planar interior (AVX2, *_avx2.cpp): same rows and columns, written into the three planes. Only
// called where the processor and the operating system offer AVX2.
void DemosaicInteriorPlanarAvx2(const uint16_t* source, int32_t h, int32_t w, uint16_t* const planes[3],
                                int32_t phase_at_1_1);

}  // namespace kov::plugin_sdk::detail
