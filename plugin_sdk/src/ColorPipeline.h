// ColorPipeline: one colour pipeline of a camera control (the main one and the scratch-pad one): the
// pending KovColorTransformMatrix the application edits, the active one the transform reads, and the
// lock and flag of the hand-over between them. ColorTransformType and the XYZ matrices of the pipeline's
// transform types.
//
// Threads: the application's colour operations edit m_Pending and commit under m_Lock; the thread that
// post-processes images hands committed changes over (ApplyPendingChanges, under m_Lock) and then reads
// m_Active without the lock. The camera's bit depth reaches the pipeline through SetCameraBitDepth (any
// thread, under m_Lock): the pending matrix at once, the active one at the next hand-over, so that no
// table a transform is reading is ever released under it.
// Owns: both matrices (and so their tables) for the pipeline's life.
#pragma once

#include <stdint.h>

#include <mutex>

#include "KovColorTransformMatrix.h"

namespace kov::plugin_sdk {

// The transform types of ConcatenateColorTransformImpl; 4 to 7 and values outside 0 .. 10 are refused.
enum ColorTransformType : int32_t {
  COLOR_TRANSFORM_SRGB_48 = 0,         // XYZ step, output depth `bits`, 48-bit, sRGB-encoded
  COLOR_TRANSFORM_LINEAR_48 = 1,       // XYZ step, output depth `bits`, 48-bit, linear, clamped
  COLOR_TRANSFORM_SRGB_24 = 2,         // XYZ step, 8-bit output, 24-bit, sRGB-encoded
  COLOR_TRANSFORM_SRGB_32 = 3,         // as 2, 32-bit
  COLOR_TRANSFORM_CAMERA_CORRECTION = 8,
  COLOR_TRANSFORM_WHITE_BALANCE = 9,
  COLOR_TRANSFORM_CAMERA_SRGB_48 = 10  // white balance, camera correction, then as 0
};

// XYZ (as the camera reports it) to linear sRGB, in two steps; rows listed.
inline constexpr float kXyzForwardMatrix[9] = {0.41214f, 0.3576f, 0.18036f, 0.21251f, 0.71535f,
                                               0.07214f, 0.01932f, 0.11923f, 0.94988f};
inline constexpr float kXyzToSrgbMatrix[9] = {3.2406f, -1.5372f, -0.4986f, -0.9689f, 1.8758f,
                                              0.0415f, 0.0557f,  -0.2040f, 1.0570f};

class ColorPipeline {
 public:
  ColorPipeline(bool use_avx2, const char* group_id);
  ColorPipeline(const ColorPipeline&) = delete;
  ColorPipeline& operator=(const ColorPipeline&) = delete;

  // Marks the pending changes for the next hand-over.
  void Commit();
  // Post-processing thread: moves what changed from the pending to the active matrix when a commit is
  // pending (and first rebuilds the active sRGB table when the camera's depth changed).
  void ApplyPendingChanges();
  // The camera's bit depth (connection, parameter refresh): sRGB tables, maximum and the output shifts
  // of both matrices follow it, the active one at the next hand-over. 0 changes nothing.
  void SetCameraBitDepth(int32_t bits);

  KovColorTransformMatrix m_Pending;
  KovColorTransformMatrix m_Active;
  std::recursive_mutex m_Lock;  // re-entrant, as the critical section it stands for
  uint8_t m_ChangesPending = 1;
  uint8_t m_XyzOutput = 0;

 private:
  int32_t m_ActiveDepthPending = 0;  // a depth the active matrix has yet to take
};

// ColorTransformType on the pipeline's pending matrix, under its lock; false (nothing changed) for a type
// outside the table. Sets the pending m_MatrixChanged for every accepted type.
bool ConcatenateColorTransformImpl(ColorPipeline& pipeline, int32_t type, int32_t bits);

// A matrix takes a new camera depth: its sRGB table, maximum and input depth, and an output shift that
// keeps the output depth it had (an 8-bit output stays 8-bit; an output deeper than the new input
// becomes the input depth, shift 0).
void FollowCameraBitDepth(KovColorTransformMatrix& matrix, int32_t bits);

}  // namespace kov::plugin_sdk
