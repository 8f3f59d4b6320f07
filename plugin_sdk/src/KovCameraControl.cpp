// The camera object: creation, open, close, name, stop, text commands, destruction, and the plug-in face.
#include "KovCameraControl.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <new>

namespace kov::plugin_sdk {
namespace {

// Ties a camera object to the transport of a plug-in: Create builds the object, binds it to the
// transport and registers it there, after which Open and Close pass through to that transport.
// Transport result codes land in m_LastError, and m_CameraOpened turns 1 once both connect and
// stop have succeeded. Name operations and text commands travel through m_TextProtocol, camera
// state through m_SyncTable, and image hand-over is delegated to m_ImageManager. Bind has to come
// first, since Open, Close and the name operations give false or null without m_Camera.
constexpr const char* kFile = "KovCameraControl";

// The function-local static is built on first use, with thread-safe initialisation, and is shared
// by the camera objects of the process.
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
  // Both the allocation and the constructor may throw; whatever is thrown becomes a null result,
  // so no exception from them reaches the caller.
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
  // Bind comes before SetCameraCommon: once the transport holds the pointer it may call back from
  // its own threads, and m_Camera and the protocols must be set by then.
  camera->Bind(t);
  t->SetCameraCommon(static_cast<IKovCameraCommon*>(camera));
  return camera;
}

void KovCameraControl::Destroy(KovCameraControl* camera) {
  CLASS_LOG(log_trace, "kov_camera_control_destroy", "Destroying a KovCameraControl object!");
  // Deleting null does nothing, so a null camera still releases the class logger.
  delete camera;
  ReleaseLogger();
}

KovCameraControl::KovCameraControl(const char* name)
    : KovCameraControlImpl(name), m_ControlLogger("KovCameraControl", ImplName()) {
  // The byte count is that of the member, so the static table must be at least as large.
  memcpy(m_ParameterTranslateTable, kParameterSyncIndex, sizeof m_ParameterTranslateTable);
  LogAttrTranslateTable(m_ControlLogger, "KovCameraControl::KovCameraControl");
}

KovCameraControl::~KovCameraControl() = default;

void KovCameraControl::Bind(ICameraInterface* t) {
  m_Camera = t;
  m_TextProtocol.SetCamera(t);
  // m_TapBalance reaches the camera through a sibling member, so this address holds for as long as
  // the object itself.
  m_TapBalance.SetTextProtocol(&m_TextProtocol);
  m_SyncTable.SetCamera(t);
}

void KovCameraControl::LogAttrTranslateTable(ModuleLogger& logger, const char* function) {
  for (int i = 0; i < kParameterAttrTranslateCount; ++i)
    logger.log(log_trace, kFile, __LINE__, function, "m_ParameterAttrTranslateTable[%d]  :%d", i,
               m_ParameterAttrTranslateTable[i]);
}

// ---- Open and close ----

bool KovCameraControl::Open() {
  CLASS_LOG(log_trace, "KovCameraControl::Open", "KovCameraControl::Open() - ENTRY");
  // A repeated open succeeds without touching the transport, and m_LastError keeps its earlier
  // value.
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
  // The open counts only after the stop succeeds; when it fails, m_CameraOpened is not set and a
  // later Open goes through Connect again.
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
  // A failed disconnect keeps the images and m_CameraOpened as they were, so Close can be called
  // again.
  if (m_LastError != KOV_NO_ERROR) {
    CLASS_LOG(log_error, "KovCameraControl::Close", "KovCameraControl::Close() - m_Camera->Disconnect() failed");
    return false;
  }
  // The images go only after the disconnect has succeeded, so they are not freed under a transport
  // that is still connected.
  m_ImageManager.FreeImages();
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

namespace {
constexpr int kNameBuffer = 64;
constexpr int kNameCommandChars = 7;  // "name " and "\r\n"
}  // namespace

// The name is what the camera's reply holds between its first two double quotes.
const char* KovCameraControl::GetCameraName() {
  if (!m_Camera) return nullptr;
  char reply[kNameBuffer] = "name\r\n";  // a failed read leaves the command, which holds no quote
  m_TextProtocol.Exchange(reply, reply, kNameBuffer, 0);
  // Terminates the buffer whatever the exchange wrote, so that strchr and strlen below stay inside
  // it.
  reply[kNameBuffer - 1] = '\0';
  char* name = m_CameraParameterBlock.m_CameraName;
  memset(name, 0, sizeof m_CameraParameterBlock.m_CameraName);
  if (const char* open = strchr(reply, '"')) {
    const char* begin = open + 1;
    const char* close = strchr(begin, '"');
    // A reply of name "abc" gives n = 3; without a closing quote the rest of the reply is taken.
    const size_t n = close ? static_cast<size_t>(close - begin) : strlen(begin);
    // One byte less than the field is copied at most, so the zero fill above leaves a terminator
    // even after a cut.
    memcpy(name, begin, std::min(n, sizeof m_CameraParameterBlock.m_CameraName - 1));
  }
  // Points into the parameter block, so the next call overwrites the text; a reply without a quote
  // yields an empty string, not null.
  return name;
}

// A name that does not fit the 64-byte command, or holds a control character (a line end would start
// another command), is refused: nothing is sent.
bool KovCameraControl::SetCameraName(const char* name) {
  if (!m_Camera) return false;
  // Counting stops at 64, which is already past the limit, so a very long name is not scanned to
  // its end.
  const size_t n = name ? strnlen(name, kNameBuffer) : 0;
  bool plain = name != nullptr;
  // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be negative
  // there and be refused as control characters.
  for (size_t i = 0; plain && i < n; ++i) plain = static_cast<unsigned char>(name[i]) >= 0x20;
  // 64 bytes less 7 command characters and the terminator leave 56 for the name, so snprintf below
  // cannot cut the line end off.
  if (!plain || n > static_cast<size_t>(kNameBuffer - kNameCommandChars - 1)) {
    m_ControlLogger.log(log_error, kFile, __LINE__, "KovCameraControl::SetCameraName",
                        "***ERROR***: KovCameraControl::SetCameraName() - name refused: %s",
                        !name ? "null" : !plain ? "it holds a control character" : "longer than 56 characters");
    return false;
  }
  char command[kNameBuffer];
  snprintf(command, sizeof command, "name %s\r\n", name);
  m_TextProtocol.Exchange(command, command, kNameBuffer, 0);  // the reply is not looked at
  return true;
}

ICameraInterface* KovCameraControl::GetCameraInterface() { return m_Camera; }

// ---- Colour operations without a default (the others are in KovCameraControlColor.cpp) ----

bool KovCameraControl::Reserved37(int32_t) { return true; }

// ---- The plug-in's face ----

// CAMERA_STATE 0, tried twice.
int32_t KovCameraControl::StopCommon() {
  if (m_SyncTable.Set(CAMERA_STATE, 0)) return 0;
  return m_SyncTable.Set(CAMERA_STATE, 0) ? 0 : 1;
}
// One command and, when asked for, its reply (read and dropped), under one hold of the channel.
int32_t KovCameraControl::SendTextCommandCommon(const char* text, bool wait_for_reply) {
  // Holding the lock over both steps keeps another thread's exchange from slipping in between this
  // command and its reply.
  ChannelLock::Hold hold(m_TextProtocol.channel());
  if (!m_TextProtocol.Send(text)) return 1;
  if (!wait_for_reply) return 0;
  char reply[256];
  return m_TextProtocol.Recv(reply, sizeof reply, 0) ? 0 : 1;
}
CameraParameterBlock* KovCameraControl::GetCameraParameterBlock() { return &m_CameraParameterBlock; }
// The camera's VGA gain into the tap-balance correction.
int32_t KovCameraControl::UpdateTapBalanceGain() {
  int32_t gain = 0;
  m_SyncTable.Get(VGA_GAIN, &gain);
  // Success is 1 here, whereas StopCommon and SendTextCommandCommon report success as 0.
  return m_TapBalance.SetGain(static_cast<float>(gain)) ? 1 : 0;
}
KovImageInternal* KovCameraControl::GetFreeImage() { return m_ImageManager.GetFreeImage(); }
KovImageInternal* KovCameraControl::PluginGetPendingImage() { return m_ImageManager.GetPendingImage(); }
bool KovCameraControl::SetPendingImage(KovImageInternal* image) { return m_ImageManager.SetPendingImage(image); }
bool KovCameraControl::ReleaseImage(KovImageInternal* image) { return m_ImageManager.ReleaseImage(image); }
void KovCameraControl::FreeAllInUseImages() { m_ImageManager.FreeAllInUseImages(); }

// The acquisition settings of the parameter cache into an image the plug-in is filling (no lock).
void KovCameraControl::FillImageInfo(KovImageInternal* image) {
  if (!image) return;
  const CameraParameterBlock& b = m_CameraParameterBlock;
  image->m_XBin = b.m_XBin;
  image->m_YBin = b.m_YBin;
  image->m_RoiX = b.m_RoiXOrigin;
  image->m_RoiY = b.m_RoiYOrigin;
  image->m_RoiWidth = b.m_RoiXPixels;
  image->m_RoiHeight = b.m_RoiYPixels;
  // Integer division drops the fraction: 1500 gives 1, and values below 1000 give 0.
  image->m_ExposureTimeMs = b.m_ExposureTime / 1000;
}

}  // namespace kov::plugin_sdk
