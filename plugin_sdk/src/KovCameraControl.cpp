// The camera object: creation, open, close, name, stop, text commands, destruction, and the plug-in face.
#include "KovCameraControl.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <new>

namespace kov::plugin_sdk {
namespace {

constexpr const char* kFile = "KovCameraControl";

internal::UnitLogger& ClassLogger() {
  static internal::UnitLogger logger("KovCameraControl");
  return logger;
}

#define CLASS_LOG(level, function, ...) KOV_UNIT_LOG(ClassLogger(), level, kFile, function, __VA_ARGS__)

}  // namespace

std::shared_ptr<ModuleLogger> KovCameraControl::GetLogger() { return ClassLogger().get(); }
void KovCameraControl::ReleaseLogger() { ClassLogger().release(); }

// ---- Creation and destruction ----

KovCameraControl* KovCameraControl::Create(ICameraInterface* t, const char* name) {
  CLASS_LOG(log_trace, "kov_camera_control_create", "Creating a KovCameraControl object!");
  if (!t) {
    CLASS_LOG(log_error, "KovCameraControl::Create", "ICameraInterface is NULL!");
    return nullptr;
  }
  KovCameraControl* camera = nullptr;
  try {
    camera = new KovCameraControl(name);
  } catch (...) {
    camera = nullptr;
  }
  if (!camera) {
    CLASS_LOG(log_error, "KovCameraControl::Create", "Failed to create KovCameraControl!");
    t->SetCameraCommon(nullptr);
    return nullptr;
  }
  camera->Bind(t);
  t->SetCameraCommon(static_cast<IKovCameraCommon*>(camera));
  return camera;
}

void KovCameraControl::Destroy(KovCameraControl* camera) {
  CLASS_LOG(log_trace, "kov_camera_control_destroy", "Destroying a KovCameraControl object!");
  delete camera;
  ReleaseLogger();
}

KovCameraControl::KovCameraControl(const char* name)
    : KovCameraControlImpl(name), m_ControlLogger("KovCameraControl", ImplName()) {
  LogAttrTranslateTable(m_ControlLogger, "KovCameraControl::KovCameraControl");
}

KovCameraControl::~KovCameraControl() = default;

void KovCameraControl::Bind(ICameraInterface* t) { m_Camera = t; }

void KovCameraControl::LogAttrTranslateTable(ModuleLogger& logger, const char* function) {
  for (int i = 0; i < kParameterAttrTranslateCount; ++i)
    logger.log(log_trace, kFile, __LINE__, function, "m_ParameterAttrTranslateTable[%d]  :%d", i,
               m_ParameterAttrTranslateTable[i]);
}

// ---- Open and close ----

bool KovCameraControl::Open() {
  CLASS_LOG(log_trace, "KovCameraControl::Open", "KovCameraControl::Open() - ENTRY");
  if (m_CameraOpened == 1) {
    CLASS_LOG(log_trace, "KovCameraControl::Open", "KovCameraControl::Open() - m_CameraOpened == 1");
    return true;
  }
  if (!m_Camera) return false;
  m_LastError = m_Camera->Connect();
  if (m_LastError != KOV_NO_ERROR) {
    CLASS_LOG(log_error, "KovCameraControl::Open", "KovCameraControl::Open() - m_Camera->Connect() failed");
    return false;
  }
  LogAttrTranslateTable(m_ControlLogger, "KovCameraControl::Open");
  m_LastError = m_Camera->Stop();
  if (m_LastError != KOV_NO_ERROR) {
    CLASS_LOG(log_error, "KovCameraControl::Open", "KovCameraControl::Open() - m_Camera->Stop() failed");
    return false;
  }
  m_CameraOpened = 1;
  CLASS_LOG(log_trace, "KovCameraControl::Open", "KovCameraControl::Open() - EXIT");
  return true;
}

bool KovCameraControl::Close() {
  CLASS_LOG(log_trace, "KovCameraControl::Close", "KovCameraControl::Close() - ENTRY");
  if (!m_Camera) return false;
  m_LastError = m_Camera->Disconnect();
  if (m_LastError != KOV_NO_ERROR) {
    CLASS_LOG(log_error, "KovCameraControl::Close", "KovCameraControl::Close() - m_Camera->Disconnect() failed");
    return false;
  }
  m_CameraOpened = 0;
  CLASS_LOG(log_trace, "KovCameraControl::Close", "KovCameraControl::Close() - EXIT");
  return true;
}

bool KovCameraControl::IsOpen(int32_t* open) {
  if (!open) return false;
  *open = m_CameraOpened == 1 ? 1 : 0;
  return true;
}

// ---- Name ----

const char* KovCameraControl::GetCameraName() { return m_Camera ? m_CameraParameterBlock.m_CameraName : nullptr; }

bool KovCameraControl::SetCameraName(const char* name) { return m_Camera != nullptr; }

ICameraInterface* KovCameraControl::GetCameraInterface() { return m_Camera; }

// ---- Colour operations without a default (built with the colour pipeline) ----

bool KovCameraControl::Reserved37(int32_t) { return true; }
bool KovCameraControl::ConcatenateColorTransformType(int32_t, int32_t) { return false; }
bool KovCameraControl::ConcatenateColorTransform(const double*) { return false; }
bool KovCameraControl::SetInputLinearizationLut(const int32_t*, int32_t, int32_t) { return false; }
bool KovCameraControl::SetOutputNonLinearizationLut(const int32_t*, int32_t, int32_t) { return false; }
void KovCameraControl::ClearColorPipeline() {}
bool KovCameraControl::CommitColorPipeline() { return false; }
bool KovCameraControl::FreeColorImage(KovColorImage*) { return false; }

// ---- The plug-in's face ----

int32_t KovCameraControl::ConnectCommon() { return 0; }  // connection set-up comes with its own operations
int32_t KovCameraControl::StopCommon() { return 1; }
int32_t KovCameraControl::StartCommon() { return 1; }
int32_t KovCameraControl::StartTriggerCommon() { return 1; }
int32_t KovCameraControl::SendTextCommandCommon(const char*, bool) { return 1; }
int32_t KovCameraControl::GetCameraParameter() { return 0; }
CameraParameterBlock* KovCameraControl::GetCameraParameterBlock() { return &m_CameraParameterBlock; }
int32_t KovCameraControl::UpdateTapBalanceGain() { return 0; }
KovImageInternal* KovCameraControl::GetFreeImage() { return nullptr; }
KovImageInternal* KovCameraControl::PluginGetPendingImage() { return nullptr; }
bool KovCameraControl::SetPendingImage(KovImageInternal*) { return false; }
bool KovCameraControl::ReleaseImage(KovImageInternal*) { return false; }
void KovCameraControl::FillImageInfo(KovImageInternal*) {}
void KovCameraControl::FreeAllInUseImages() {}

}  // namespace kov::plugin_sdk
