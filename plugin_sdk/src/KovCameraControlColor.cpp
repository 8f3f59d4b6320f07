// KovCameraControl: the application's colour operations. Edits of the main pipeline go to its pending
// matrix under the pipeline's lock; a commit marks them, and the next colour image hands them over
// (ColorPipeline::ApplyPendingChanges). Colour images are taken from the pending list and coloured by
// PostProcessColorImage on the caller's thread.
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
  std::lock_guard<std::recursive_mutex> lock(m_MainPipeline.m_Lock);
  m_MainPipeline.m_Pending.SetInputLut(entries, channels, bits);
  return true;
}

bool KovCameraControl::SetOutputNonLinearizationLut(const int32_t* entries, int32_t channels, int32_t bits) {
  std::lock_guard<std::recursive_mutex> lock(m_MainPipeline.m_Lock);
  m_MainPipeline.m_Pending.SetOutputLut(entries, channels, bits);
  return true;
}

void KovCameraControl::ClearColorPipeline() {
  std::lock_guard<std::recursive_mutex> lock(m_MainPipeline.m_Lock);
  m_MainPipeline.m_Pending.ClearColorTransform();
}

bool KovCameraControl::CommitColorPipeline() {
  m_MainPipeline.Commit();
  return true;
}

KovColorImage* KovCameraControl::GetPendingColorImage(int32_t mode) {
  static const char* const kFunction = "KovCameraControl::GetPendingColorImage";
  if (!m_Camera) {
    m_ControlLogger.log(log_trace, kFile, __LINE__, kFunction, "m_Camera == 0");
    return nullptr;
  }
  KovImageInternal* image = GetPendingImageImpl();
  if (!image) {
    m_ControlLogger.log(log_trace, kFile, __LINE__, kFunction, "GetPendingColorImage() returned 0");
    return nullptr;
  }
  m_ControlLogger.log(log_trace, kFile, __LINE__, kFunction, "GetPendingColorImage() returned frame number: %d",
                      image->m_FrameNumber);
  return PostProcessColorImage(mode, image);
}

// The newest pending image (the older ones go back to the free list); no hand-over stamps.
KovColorImage* KovCameraControl::GetLastPendingColorImage(int32_t mode) {
  static const char* const kFunction = "KovCameraControl::GetLastPendingColorImage";
  if (!m_Camera) {
    m_ControlLogger.log(log_trace, kFile, __LINE__, kFunction, "m_Camera == 0");
    return nullptr;
  }
  KovImageInternal* image = m_ImageManager.GetLastPendingImage();
  if (!image) {
    m_ControlLogger.log(log_trace, kFile, __LINE__, kFunction, "GetLastPendingColorImage() returned 0");
    return nullptr;
  }
  m_ControlLogger.log(log_trace, kFile, __LINE__, kFunction, "GetLastPendingColorImage() returned frame number: %d",
                      image->m_FrameNumber);
  return PostProcessColorImage(mode, image);
}

// Through the virtual table, as slot 14 (its log line names KovCameraControl::FreeImage).
bool KovCameraControl::FreeColorImage(KovColorImage* image) {
  KovCamera& self = *this;
  return self.FreeImage(image);
}

}  // namespace kov::plugin_sdk
