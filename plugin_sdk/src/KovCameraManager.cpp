// The camera manager: plug-in loading, enumeration, connection events, teardown.
#include "KovCameraManager.h"

#include "KovCameraControl.h"
#include "UnitLogger.h"

namespace kov::plugin_sdk {
namespace {

constexpr const char* kPluginFiles[kPluginSlots] = {KOV_PLUGIN_GRABWELL, KOV_PLUGIN_NETWELL, KOV_PLUGIN_KOV_USB};

internal::UnitLogger& ManagerLogger() {
  static internal::UnitLogger logger("KovCameraManager");
  return logger;
}

KovCameraManager* g_singleton = nullptr;

}  // namespace

const char* PluginFileName(int32_t slot) { return slot >= 0 && slot < kPluginSlots ? kPluginFiles[slot] : nullptr; }

ManagerLock::ManagerLock() {
  m_Handle = kp_event_create(0, 1);
  m_Usable = m_Handle != nullptr;
}
ManagerLock::~ManagerLock() {
  if (m_Handle) kp_event_destroy(m_Handle);
}
bool ManagerLock::Lock() { return m_Usable && kp_event_wait(m_Handle, m_TimeoutMs) == 0; }
void ManagerLock::Unlock() {
  if (m_Handle) kp_event_set(m_Handle);
}

KovCameraManager::KovCameraManager() = default;
KovCameraManager::~KovCameraManager() = default;

KovCameraManager* KovCameraManager::Create() {
  if (!g_singleton) g_singleton = new (std::nothrow) KovCameraManager;
  return g_singleton;
}

bool KovCameraManager::Destroy() {
  delete g_singleton;
  g_singleton = nullptr;
  ManagerLogger().release();
  return true;
}

std::shared_ptr<ModuleLogger> KovCameraManager::GetLogger() { return ManagerLogger().get(); }

bool KovCameraManager::Init() { return true; }
bool KovCameraManager::Close() { return true; }
int32_t KovCameraManager::GetNumberOfCameras(int32_t, int32_t, int32_t) { return 0; }
KovCamera* KovCameraManager::GetCamera(int32_t) { return nullptr; }
const char* KovCameraManager::GetCameraInterfaceTypeStr(int32_t) { return nullptr; }
const char* KovCameraManager::GetCameraAddressStr(int32_t, int32_t) { return nullptr; }
const char* KovCameraManager::GetCameraName(int32_t) { return nullptr; }
const char* KovCameraManager::GetCameraSerialNumStr(int32_t) { return nullptr; }
char* KovCameraManager::GetTextArea() { return m_TextAreas[1]; }
int32_t KovCameraManager::SetCameraConnectCallback(CameraConnectCallback, void*) { return 1; }
void KovCameraManager::HandleCameraConnectionEvent(int32_t, int32_t, int32_t) {}

void CameraConnectionEventThunk(int32_t event, int32_t camera, int32_t slot) {
  KovCameraManager::HandleCameraConnectionEvent(event, camera, slot);
}

}  // namespace kov::plugin_sdk
