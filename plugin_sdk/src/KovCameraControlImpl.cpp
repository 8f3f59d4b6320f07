// KovCameraControlImpl: construction of a camera object's members, and the implementation steps.
#include "KovCameraControlImpl.h"

namespace kov::plugin_sdk {

KovCameraControlImpl::KovCameraControlImpl(const char* name)
    : m_Name(name ? name : ""),
      m_ImplLogger("KovCameraControl", m_Name.c_str()),
      m_SyncTable(m_Name.c_str(), m_ChannelLock),
      m_TextProtocol(m_Name.c_str(), m_ChannelLock),
      m_ImageManager(m_Name.c_str()) {
  m_CameraParameterBlock.m_NumImageBuffers = 8;
}

KovCameraControlImpl::~KovCameraControlImpl() = default;

}  // namespace kov::plugin_sdk
