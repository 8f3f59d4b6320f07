// KovCameraControl: the application's colour operations. Edits of the main pipeline go to its pending
// matrix under the pipeline's lock; a commit marks them, and the next colour image hands them over
// (ColorPipeline::ApplyPendingChanges). Colour images are taken from the pending list and coloured by
// PostProcessColorImage on the caller's thread.
#include <string.h>

#include <mutex>

#include "KovCameraControl.h"

namespace kov::plugin_sdk {
namespace {

constexpr const char* kFile = "KovCameraControl";

// Nine doubles, row-major, onto the pending matrix (null: nothing changes).
void ConcatenateOnPending(ColorPipeline& pipeline, const double* matrix) {
  if (!matrix) return;
  float g[9];
  for (int i = 0; i < 9; ++i) g[i] = static_cast<float>(matrix[i]);
  std::lock_guard<std::recursive_mutex> lock(pipeline.m_Lock);
  pipeline.m_Pending.ConcatenateMatrix(MatrixView{g, 3, 3});
  pipeline.m_Pending.m_MatrixChanged = 1;
}

void SetInputLut(ColorPipeline& pipeline, const int32_t* entries, int32_t channels, int32_t bits) {
  std::lock_guard<std::recursive_mutex> lock(pipeline.m_Lock);
  pipeline.m_Pending.SetInputLut(entries, channels, bits);
}

void SetOutputLut(ColorPipeline& pipeline, const int32_t* entries, int32_t channels, int32_t bits) {
  std::lock_guard<std::recursive_mutex> lock(pipeline.m_Lock);
  pipeline.m_Pending.SetOutputLut(entries, channels, bits);
}

void Clear(ColorPipeline& pipeline) {
  std::lock_guard<std::recursive_mutex> lock(pipeline.m_Lock);
  pipeline.m_Pending.ClearColorTransform();
}

}  // namespace

bool KovCameraControl::ConcatenateColorTransformType(int32_t type, int32_t bits) {
  return ConcatenateColorTransformImpl(m_MainPipeline, type, bits);
}

bool KovCameraControl::ConcatenateColorTransform(const double* matrix) {
  if (matrix)
    m_ControlLogger.log(log_information, kFile, __LINE__, "KovCameraControl::ConcatenateColorTransform",
                        "Color transform coefficients (diagonal): %f, %f, %f", matrix[0], matrix[4], matrix[8]);
  ConcatenateOnPending(m_MainPipeline, matrix);
  return true;
}

// Tables the matrix refuses are logged there and change nothing; the answer is true either way.
bool KovCameraControl::SetInputLinearizationLut(const int32_t* entries, int32_t channels, int32_t bits) {
  SetInputLut(m_MainPipeline, entries, channels, bits);
  return true;
}

bool KovCameraControl::SetOutputNonLinearizationLut(const int32_t* entries, int32_t channels, int32_t bits) {
  SetOutputLut(m_MainPipeline, entries, channels, bits);
  return true;
}

void KovCameraControl::ClearColorPipeline() { Clear(m_MainPipeline); }

bool KovCameraControl::CommitColorPipeline() {
  m_MainPipeline.Commit();
  return true;
}

template <class Take>
KovColorImage* KovCameraControl::TakeColorImage(const char* function, const char* name, int32_t mode, Take take) {
  if (!m_Camera) {
    m_ControlLogger.log(log_trace, kFile, __LINE__, function, "m_Camera == 0");
    return nullptr;
  }
  KovImageInternal* image = take();
  if (!image) {
    m_ControlLogger.log(log_trace, kFile, __LINE__, function, "%s() returned 0", name);
    return nullptr;
  }
  m_ControlLogger.log(log_trace, kFile, __LINE__, function, "%s() returned frame number: %d", name,
                      image->m_FrameNumber);
  return PostProcessColorImage(mode, image);
}

KovColorImage* KovCameraControl::GetPendingColorImage(int32_t mode) {
  return TakeColorImage("KovCameraControl::GetPendingColorImage", "GetPendingColorImage", mode,
                        [this] { return GetPendingImageImpl(); });
}

// The newest pending image (the older ones go back to the free list); no hand-over stamps.
KovColorImage* KovCameraControl::GetLastPendingColorImage(int32_t mode) {
  return TakeColorImage("KovCameraControl::GetLastPendingColorImage", "GetLastPendingColorImage", mode,
                        [this] { return m_ImageManager.GetLastPendingImage(); });
}

// Through the virtual table, as slot 14 (its log line names KovCameraControl::FreeImage).
bool KovCameraControl::FreeColorImage(KovColorImage* image) {
  KovCamera& self = *this;
  return self.FreeImage(image);
}

// ---- The scratch-pad pipeline ----

// The context is kept for the application; nothing reads it.
bool KovCameraControl::SetScratchPadCallback(KovScratchPadCallback fn, void* context) {
  m_ScratchPadCallback = fn;
  m_ScratchPadContext = context;
  return true;
}

bool KovCameraControl::ScratchPadPostProcessImageImpl(KovColorImage* image) {
  return KovCameraControlImpl::ScratchPadPostProcessImageImpl(image);
}

bool KovCameraControl::ScratchPadConcatenateColorTransformType(int32_t type, int32_t bits) {
  return ConcatenateColorTransformImpl(m_ScratchPipeline, type, bits);
}

bool KovCameraControl::ScratchPadConcatenateColorTransform(const double* matrix) {
  ConcatenateOnPending(m_ScratchPipeline, matrix);
  return true;
}

bool KovCameraControl::ScratchPadSetInputLinearizationLut(const int32_t* entries, int32_t channels, int32_t bits) {
  SetInputLut(m_ScratchPipeline, entries, channels, bits);
  return true;
}

bool KovCameraControl::ScratchPadSetOutputNonLinearizationLut(const int32_t* entries, int32_t channels, int32_t bits) {
  SetOutputLut(m_ScratchPipeline, entries, channels, bits);
  return true;
}

bool KovCameraControl::ScratchPadClearColorPipeline() {
  Clear(m_ScratchPipeline);
  return true;
}

bool KovCameraControl::ScratchPadCommitColorPipeline() {
  m_ScratchPipeline.Commit();
  return true;
}

bool KovCameraControl::IsColorCamera() {
  const char* type = m_CameraParameterBlock.m_ColorFilterType;
  return strncmp(type, "mono", sizeof m_CameraParameterBlock.m_ColorFilterType) != 0;
}

}  // namespace kov::plugin_sdk
