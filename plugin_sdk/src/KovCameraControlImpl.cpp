// KovCameraControlImpl: construction of a camera object's members, and the implementation steps.
#include "KovCameraControlImpl.h"

#include "ColorSteps.h"

namespace kov::plugin_sdk {

// Builds the members of a camera object and forwards each monochrome step to the free functions in
// mono, which work on values handed to them rather than on this class. Members are built in
// declaration order: m_Name comes first because the others take its text, the channel lock
// precedes the two protocols that hold it, and m_InstructionSet precedes the two pipelines, whose
// initialisers read it. MonoStepValues gathers the object's values afresh for the steps that need
// the whole set; the other steps get just the arguments they use.
KovCameraControlImpl::KovCameraControlImpl(const char* name)
    : m_Name(name ? name : ""),
      m_ImplLogger("KovCameraControl", m_Name.c_str()),
      m_SyncTable(m_Name.c_str(), m_ChannelLock),
      m_TextProtocol(m_Name.c_str(), m_ChannelLock),
      m_TapBalance(m_Name.c_str()),
      m_ImageManager(m_Name.c_str()),
      m_InstructionSet(detail::DetectAvx2Fma(m_ImplLogger) ? 1 : 0) {
  m_CameraParameterBlock.m_NumImageBuffers = 8;
  m_CameraParameterBlock.m_TapBalanceEnable = 1;  // tap balance requested until the application says otherwise
}

KovCameraControlImpl::~KovCameraControlImpl() = default;

// ---- Monochrome post-processing: the steps over this object's values ----

// What the steps read of this object: its logger, transport type, parameter block, the image manager's
// page-aligned buffers, tap-balance correction, averaging ring and 2-tap row.
mono::MonoSteps KovCameraControlImpl::MonoStepValues() {
  // The lambdas capture nothing and get their object back through the first argument, so the set
  // holds bare pointers into this object and must not outlive it.
  const mono::PixelBufferSource buffers = {
      &m_ImageManager,
      [](void* manager, int32_t bytes) {
        return static_cast<uint16_t*>(static_cast<ImageManager*>(manager)->PixelBufferAllocate(
            static_cast<size_t>(bytes)));
      },
      [](void*, uint16_t* buffer) { ImageManager::PixelBufferFree(buffer); }};
  const mono::TapCorrection tap = {
      &m_TapBalance, [](void* tap_balance, int32_t w, int32_t h, int32_t taps, int32_t select, uint16_t* pixels) {
        return static_cast<TapBalance*>(tap_balance)->TranslatePixels(w, h, taps, select, pixels);
      }};
  // Without a camera the transport type is 0. The block, ring and row go by address, so the steps
  // see current values and not copies.
  return {&m_ImplLogger, m_Camera ? m_Camera->GetInterfaceType() : 0, &m_CameraParameterBlock, buffers, tap,
          &m_ImageAvg, &m_TapRow};
}

bool KovCameraControlImpl::PostProcessImage(KovImageInternal* image) {
  return mono::PostProcessImage(image, MonoStepValues());
}

bool KovCameraControlImpl::PostProcessTapBalance(KovImageInternal* image) {
  return mono::PostProcessTapBalance(image, MonoStepValues());
}

bool KovCameraControlImpl::PostProcessUnpack(KovImageInternal* image) {
  return mono::PostProcessUnpack(image, MonoStepValues());
}

bool KovCameraControlImpl::DeinterleaveTaps(KovImageInternal* image) {
  return mono::DeinterleaveTaps(image, m_CameraParameterBlock.m_NumTaps, m_CameraParameterBlock.m_TapScratchBuffer,
                                m_CameraParameterBlock.m_TapScratchSize, m_TapRow, m_ImplLogger);
}

// PostProcessColorImage passes left, top, right and bottom as a to d, in that order.
bool KovCameraControlImpl::PostProcessSubImage(KovImageInternal* image, int32_t a, int32_t b, int32_t c, int32_t d) {
  return mono::PostProcessSubImage(image, m_Camera ? m_Camera->GetInterfaceType() : 0, a, b, c, d, m_ImplLogger);
}

bool KovCameraControlImpl::PostProcessBinImage(KovImageInternal* image, int32_t fy, int32_t fx) {
  return mono::PostProcessBinImage(image, m_Camera ? m_Camera->GetInterfaceType() : 0, fy, fx, m_ImplLogger);
}

// The ring belongs to the object, so frames held from earlier calls count in this one.
bool KovCameraControlImpl::PostProcessAverageImage(KovImageInternal* image) {
  return mono::PostProcessAverageImage(image, m_ImageAvg, m_ImplLogger);
}

}  // namespace kov::plugin_sdk
