// KovCameraControlImpl: construction of a camera object's members, and the implementation steps.
#include "KovCameraControlImpl.h"

#include "KovCameraControlImplColor.h"

namespace kov::plugin_sdk {

KovCameraControlImpl::KovCameraControlImpl(const char* name)
    : m_Name(name ? name : ""),
      m_ImplLogger("KovCameraControl", m_Name.c_str()),
      m_SyncTable(m_Name.c_str(), m_ChannelLock),
      m_TextProtocol(m_Name.c_str(), m_ChannelLock),
      m_TapBalance(m_Name.c_str()),
      m_ImageManager(m_Name.c_str()),
      m_InstructionSet(detail::DetectAvx2Fma(m_ImplLogger) ? 1 : 0) {
  m_CameraParameterBlock.m_NumImageBuffers = 8;
}

KovCameraControlImpl::~KovCameraControlImpl() = default;

// ---- Monochrome post-processing: the steps over this object's values ----

namespace {
// What the steps read of a camera object. The image manager's buffers and the tap-balance correction are
// bound here once those members exist; until then the unpack has only the image's own buffer and no
// correction runs.
mono::MonoSteps steps_of(ModuleLogger& logger, ICameraInterface* camera, const CameraParameterBlock& block,
                         mono::ImageAverageRing& ring, std::vector<uint16_t>& row) {
  return {&logger, camera ? camera->GetInterfaceType() : 0, &block, {nullptr, nullptr, nullptr}, {nullptr, nullptr},
          &ring, &row};
}
}  // namespace

bool KovCameraControlImpl::PostProcessImage(KovImageInternal* image) {
  return mono::PostProcessImage(image, steps_of(m_ImplLogger, m_Camera, m_CameraParameterBlock, m_ImageAvg, m_TapRow));
}

bool KovCameraControlImpl::PostProcessTapBalance(KovImageInternal* image) {
  return mono::PostProcessTapBalance(image,
                                     steps_of(m_ImplLogger, m_Camera, m_CameraParameterBlock, m_ImageAvg, m_TapRow));
}

bool KovCameraControlImpl::PostProcessUnpack(KovImageInternal* image) {
  return mono::PostProcessUnpack(image, steps_of(m_ImplLogger, m_Camera, m_CameraParameterBlock, m_ImageAvg, m_TapRow));
}

bool KovCameraControlImpl::DeinterleaveTaps(KovImageInternal* image) {
  return mono::DeinterleaveTaps(image, m_CameraParameterBlock.m_NumTaps, m_CameraParameterBlock.m_TapScratchBuffer,
                                m_CameraParameterBlock.m_TapScratchSize, m_TapRow, m_ImplLogger);
}

bool KovCameraControlImpl::PostProcessSubImage(KovImageInternal* image, int32_t a, int32_t b, int32_t c, int32_t d) {
  return mono::PostProcessSubImage(image, m_Camera ? m_Camera->GetInterfaceType() : 0, a, b, c, d, m_ImplLogger);
}

bool KovCameraControlImpl::PostProcessBinImage(KovImageInternal* image, int32_t fy, int32_t fx) {
  return mono::PostProcessBinImage(image, m_Camera ? m_Camera->GetInterfaceType() : 0, fy, fx, m_ImplLogger);
}

bool KovCameraControlImpl::PostProcessAverageImage(KovImageInternal* image) {
  return mono::PostProcessAverageImage(image, m_ImageAvg, m_ImplLogger);
}

}  // namespace kov::plugin_sdk
