// The camera object's acquisition control: the application's start, stop and trigger operations, the
// plug-in's start call-backs with the acquisition set-up, the parameter cache refresh and the trigger
// commands.
//
// Threads: the application's operations run on its thread, the IKovCameraCommon ones on the plug-in's.
// Every text command and its reply, and every sync transfer, hold the channel lock for their exchange.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "KovCameraControl.h"
#include "kov/platform.h"

namespace kov::plugin_sdk {
namespace {

// Runs acquisition from two sides. The application's calls start or stop the transport and then
// write camera state or send commands; the plug-in's StartCommon and StartTriggerCommon wait for
// the camera's calculation, prepare format, buffers and averaging, and then set the trigger lines.
// GetCameraParameter fills m_CameraParameterBlock, from which the set-up takes its sizes, so the
// cache must be filled before a start. Many steps branch on the transport's interface type.
// Transport and set-up codes are kept in m_LastError, while the results of the trigger text
// commands are not examined.
constexpr const char* kFile = "KovCameraControl";
constexpr const char* kImplFile = "KovCameraControlImpl";
// Shared by WaitUntilCalculated and the second wait in StartTriggerCommon. It is tested after a
// read, so the real wait can run past it by the length of the sleeps and transfers.
constexpr uint64_t kReadyLimitMs = 5000;
constexpr int kCommandBuffer = 256;
constexpr const char* kPardo = "pardo";

#define CONTROL_LOG(level, function, ...) m_ControlLogger.log(level, kFile, __LINE__, function, __VA_ARGS__)
#define IMPL_LOG(level, function, ...) m_ImplLogger.log(level, kImplFile, __LINE__, function, __VA_ARGS__)

// Brings 64-bit results back to 32 bits without wrapping: 65536 x 65536 = 4294967296 becomes
// 2147483647.
int32_t saturated(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v); }

}  // namespace

// ---- Helpers of this file ----

int32_t KovCameraControl::InterfaceType() { return m_Camera ? m_Camera->GetInterfaceType() : 0; }

// One text command and its reply in a 256-byte buffer, under one hold of the channel lock.
bool KovCameraControl::Command(const char* text, char* reply) {
  char local[kCommandBuffer];
  // The size of a caller's reply buffer is not passed in, so it must hold at least kCommandBuffer
  // bytes.
  char* buffer = reply ? reply : local;
  // The text is copied first because the exchange writes the reply over the command, and callers
  // pass string literals. Text beyond 255 characters is cut.
  snprintf(buffer, kCommandBuffer, "%s", text);
  return m_TextProtocol.Exchange(buffer, buffer, kCommandBuffer, 0);
}

int32_t KovCameraControl::ReadValue(int32_t index) {
  int32_t value = 0;
  // A failed read looks like a real 0 to the caller; for HW_TRIG_POLARITY that selects the "hi"
  // commands.
  if (!m_SyncTable.Get(index, &value)) value = 0;
  return value;
}

// The firmware of old revisions (SVN revision below "2", or empty) and pardo models trigger on line A only.
bool KovCameraControl::TriggerOnLineAOnly(bool first_letter_only) {
  // Only the first character counts: "1234" is old, "200" is not. The signed cast makes bytes from
  // 0x80 up negative on any platform, so they count as old too.
  const signed char first = static_cast<signed char>(m_CameraParameterBlock.m_SvnRevision[0]);
  if (first < '2') return true;
  const char* model = m_CameraParameterBlock.m_ModelName;
  // With first_letter_only any model starting with a lower-case p matches; otherwise all five
  // letters must. StartTriggerCommon uses the loose test when the hardware trigger is off.
  return first_letter_only ? model[0] == kPardo[0] : strncmp(model, kPardo, strlen(kPardo)) == 0;
}

// ---- The application's operations ----

bool KovCameraControl::Start() {
  static const char* const kFunction = "KovCameraControl::Start";
  if (!m_Camera) return false;
  // The transport is started before the camera state is written, and when it fails nothing is
  // written to the camera.
  m_LastError = m_Camera->Start();
  if (m_LastError != KOV_NO_ERROR) return false;
  const int32_t type = InterfaceType();
  if (type == CAMERA_INTERFACE_USB || type == CAMERA_INTERFACE_CAMERA_LINK) {
    m_StartFlag = 0;
    // The camera runs only once CAMERA_STATE 2 is written: four failed writes are a failed start.
    for (int attempt = 1; attempt <= 4; ++attempt) {
      // The pause precedes attempts 2 to 4, so giving up takes at least 300 ms.
      if (attempt > 1) {
        kp_sleep_ms(100);
        CONTROL_LOG(log_error, kFunction,
                    "***ERROR***: KovCameraControl::Start() - m_SyncTable.Set(CAMERA_STATE, 2) failed - retry attempt #%d\n",
                    attempt);
      }
      if (m_SyncTable.Set(CAMERA_STATE, 2)) return true;
    }
    return false;
  }
  // GigE gets a single write without retries; for any further type the transport's own start is
  // enough.
  if (type == CAMERA_INTERFACE_GIGE) return m_SyncTable.Set(CAMERA_STATE, 2);
  return true;
}

bool KovCameraControl::Start(int32_t value) {
  KovCamera& self = *this;
  if (!self.Start()) return false;
  return self.InterfaceOperation31(value);
}

bool KovCameraControl::Stop() {
  if (!m_Camera) return false;
  CONTROL_LOG(log_trace, "KovCameraControl::Stop", "KovCameraControl::Stop() calling m_Camera->Stop()");
  m_LastError = m_Camera->Stop();
  return m_LastError == KOV_NO_ERROR;
}

// Without a transport, this forwarder and the ones below answer 0, false or 0.0.
int32_t KovCameraControl::InterfaceOperation22() { return m_Camera ? m_Camera->InterfaceOperation22() : 0; }
bool KovCameraControl::InterfaceOperation31(int32_t value) { return m_Camera && m_Camera->InterfaceOperation31(value); }
double KovCameraControl::InterfaceValue24() { return m_Camera ? m_Camera->InterfaceValue24() : 0.0; }
double KovCameraControl::InterfaceValue25() { return m_Camera ? m_Camera->InterfaceValue25() : 0.0; }
double KovCameraControl::InterfaceValue26() { return m_Camera ? m_Camera->InterfaceValue26() : 0.0; }
double KovCameraControl::InterfaceValue27() { return m_Camera ? m_Camera->InterfaceValue27() : 0.0; }

int32_t KovCameraControl::GetCameraInterfaceType() {
  KovCameraInternal& self = *this;
  ICameraInterface* t = self.GetCameraInterface();
  if (!t) return 0;
  // The public numbers are 1 for USB, 0 for GigE and 2 for Camera Link. Since 0 also stands for a
  // missing transport or an unknown type, it does not prove a GigE camera.
  switch (t->GetInterfaceType()) {
    case CAMERA_INTERFACE_USB:
      return 1;
    case CAMERA_INTERFACE_GIGE:
      return 0;
    case CAMERA_INTERFACE_CAMERA_LINK:
      return 2;
    default:
      CONTROL_LOG(log_information, "KovCameraControl::GetCameraInterfaceType", "Invalid interface type!");
      return 0;
  }
}

bool KovCameraControl::ResetCamera() {
  if (!m_Camera) return false;
  m_SyncTable.Set(CAMERA_RESET, 1);
  // Gives the camera time after the reset before binning is put back to 1 x 1. None of the three
  // writes is checked, so true means only that a transport exists.
  kp_sleep_ms(100);
  m_SyncTable.Set(H_BIN, 1);
  m_SyncTable.Set(V_BIN, 1);
  return true;
}

bool KovCameraControl::ResetExposureTime() {
  if (!m_Camera) return false;
  SyncTableAttribute attribute{};
  m_SyncTable.GetAttribute(EXPOSURE_TIME, &attribute);
  // The cached m_ExposureTime is not changed here; GetCameraParameter reads the new value into it.
  m_SyncTable.Set(EXPOSURE_TIME, attribute.def);
  return true;
}

bool KovCameraControl::StartTriggerAcquisition() {
  if (!m_Camera) return false;
  // For USB and Camera Link the TRIGGER_STATE write below decides the result and this code is
  // merely kept; for the other types this code is the result.
  m_LastError = m_Camera->StartTriggerAcquisition();
  const int32_t type = InterfaceType();
  if (type == CAMERA_INTERFACE_USB || type == CAMERA_INTERFACE_CAMERA_LINK) {
    if (!m_SyncTable.Set(TRIGGER_STATE, 1)) {
      CONTROL_LOG(log_error, "KovCameraControl::StartTriggerAcquisition",
                  "***ERROR***: NetwellInterface::Start() - m_SyncTable.Set(TRIGGER_STATE, 0) failed\n");
      return false;  // the camera was not switched to triggered acquisition
    }
    // Arming comes last, after the calculation has been requested and the software trigger chosen.
    CameraCommand("cam.calc");
    CameraCommand("cam.trig sw on");
    CameraCommand("cam.arm");
    return true;
  }
  CameraCommand("cam.calc");
  CameraCommand("cam.trig sw on");
  CameraCommand("cam.arm");
  return m_LastError == KOV_NO_ERROR;
}

bool KovCameraControl::StopTriggerAcquisition(bool rearm) {
  if (!m_Camera) return false;
  CameraCommand("cam.stop");
  // Rearming repeats the command sequence of StartTriggerAcquisition after the stop, and the
  // transport's own StopTriggerAcquisition is not called. Without rearm the transport's answer is
  // the result.
  if (rearm) {
    CameraCommand("cam.calc");
    CameraCommand("cam.trig sw on");
    CameraCommand("cam.arm");
    return true;
  }
  return m_Camera->StopTriggerAcquisition();
}

bool KovCameraControl::IssueSoftwareTrigger() { return m_Camera && m_SyncTable.Set(SW_TRIG, 1); }

// ---- Camera commands ----

// "cam.<name>": the first command whose first n characters equal the name is sent (an empty name is
// "calc"); the result is the name, also when nothing was sent.
const char* KovCameraControl::CameraCommand(const char* text) {
  static const char* const kFunction = "KovCameraControlImpl::CameraCommand";
  IMPL_LOG(log_trace, kFunction, " ENTER - cmd:%s", text ? text : "");
  if (!text || strncmp(text, "cam.", 4) != 0) return nullptr;
  const char* name = text + 4;
  const size_t n = strlen(name);
  IMPL_LOG(log_trace, kFunction, "len:%d", static_cast<int>(n));
  struct Known {
    const char* name;
    const char* log;
    const char* text;
  };
  static const Known kCommands[] = {
      {"calc", "sending calc command to camera", "calc \r\n"},
      {"arm", "sending arm command to camera", "arm \r\n"},
      {"stop", "sending stop command to camera", "stop \r\n"},
      {"trig sw on", nullptr, "trig sw on \r\n"},
  };
  for (const Known& k : kCommands) {
    // "cam.tr" has n = 2 and matches "trig sw on", while "cam.calcx" matches nothing. The four
    // names start with different letters, so only an empty name fits more than one, and table
    // order then picks calc.
    if (strncmp(k.name, name, n) != 0 || n > strlen(k.name)) continue;
    if (k.log) IMPL_LOG(log_trace, kFunction, "%s", k.log);
    char reply[kCommandBuffer] = {};
    {
      // The inner block keeps command and reply together under one hold and gives the channel back
      // before the reply is logged.
      ChannelLock::Hold hold(m_TextProtocol.channel());
      m_TextProtocol.Send(k.text);
      m_TextProtocol.Recv(reply, sizeof reply, 0);
    }
    IMPL_LOG(log_trace, kFunction, "recieved \"%s\" as response to %s command", reply, k.name);
    break;
  }
  // Points into the caller's text, so it lives no longer than that: "cam.stop" returns the address
  // of "stop".
  return name;
}

// ---- Hardware trigger ----

bool KovCameraControl::EnableHWTrigger(bool enable) {
  static const char* const kFunction = "KovCameraControlImpl::EnableHWTrigger";
  IMPL_LOG(log_trace, kFunction, "enable:%d", enable ? 1 : 0);
  // Switching off goes on after a failed HW_TRIG_SOURCE write, which is only logged: the software
  // trigger is turned on and both lines off regardless.
  if (!enable) {
    if (!m_SyncTable.Set(HW_TRIG_SOURCE, 0))
      IMPL_LOG(log_trace, kFunction,
               "***ERROR***: NetwellInterface::Start() - m_SyncTable.Set(HW_TRIG_SOURCE, HW_TRIG_OFF) failed\n");
    Command("trig sw on\r\n");
    Command("trig cl off\r\n");
    Command("trig a off\r\n");
    return true;
  }
  // These cameras get no "trig cl" command at all; just line A is switched on and given its
  // polarity.
  if (TriggerOnLineAOnly(false)) {
    Command("trig sw off\r\n");
    Command("trig a on\r\n");
    Command(ReadValue(HW_TRIG_POLARITY) != 0 ? "trig a lo\r\n" : "trig a hi\r\n");
    return true;
  }
  IMPL_LOG(log_trace, kFunction, "Turning trig sw off, and trig cl/a on");
  Command("trig sw off\r\n");
  Command("trig cl on\r\n");
  Command("trig a on\r\n");
  // Read once and used for both lines, so they cannot end up with different polarities.
  const bool low = ReadValue(HW_TRIG_POLARITY) != 0;
  Command(low ? "trig cl lo\r\n" : "trig cl hi\r\n");
  Command(low ? "trig a lo\r\n" : "trig a hi\r\n");
  return true;
}

// ---- The plug-in's start ----

// Waits for CALC_STATE 2 after writing it 1 (GigE: 0 first). pause_first: the free-running start sleeps
// 100 ms before each read. False when a write fails or 5,000 ms pass.
bool KovCameraControl::WaitUntilCalculated(bool pause_first) {
  // The clock starts before the writes, so their duration counts towards the limit.
  const uint64_t start = kp_steady_ms();
  if (InterfaceType() == CAMERA_INTERFACE_GIGE && !m_SyncTable.Set(CALC_STATE, 0)) return false;
  if (!m_SyncTable.Set(CALC_STATE, 1)) return false;
  // Starting at 1 guarantees at least one read. The result of the read is not checked, so a read
  // that stores nothing simply leaves the loop running until the limit.
  int32_t state = 1;
  while (state != 2) {
    if (pause_first) kp_sleep_ms(100);
    m_SyncTable.Get(CALC_STATE, &state);
    // A state of 2 that arrives late still counts as success, since the limit applies only to
    // other states. With pause_first, and ignoring transfer time, reads fall at 100, 220, 340 ms
    // and so on, and the 42nd at 5020 ms gives up.
    if (state != 2 && kp_steady_ms() - start > kReadyLimitMs) return false;
    kp_sleep_ms(20);
  }
  return true;
}

int32_t KovCameraControl::PrepareImageFormat() {
  CameraParameterBlock& b = m_CameraParameterBlock;
  // The m_Frame fields are a snapshot taken at the start. GetCameraParameter rewrites the image
  // fields but not these, so a cache refresh does not change the geometry the buffers were made
  // for.
  b.m_FrameWidth = b.m_ImageWidth;
  b.m_FrameHeight = b.m_ImageHeight;
  b.m_FrameBitsPerPixel = b.m_BitsPerPixel;
  b.m_FrameBytesPerPixel = b.m_BytesPerPixel;
  b.m_FramePixels = saturated(int64_t{b.m_FrameWidth} * b.m_FrameHeight);
  // Multiplied in 64 bits and then clamped: 2048 x 2048 at 2 bytes gives 8388608, while a product
  // too large for 32 bits becomes INT32_MAX.
  b.m_FrameBytes = saturated(int64_t{b.m_FrameWidth} * b.m_FrameHeight * b.m_FrameBytesPerPixel);
  return m_Camera->SetupImageFormat(&b);
}

// The image set for the frame geometry: rebuilt when the image size changed, or the count differs.
int32_t KovCameraControl::PrepareImageBuffers() {
  const CameraParameterBlock& b = m_CameraParameterBlock;
  const int64_t size = int64_t{b.m_FrameWidth} * b.m_FrameHeight * b.m_FrameBytesPerPixel;
  // Has to be taken before SetImageFormat hands the manager the new width and height. Totals are
  // compared, so going from 1024 x 512 to 512 x 1024 asks for no reallocation.
  const int64_t previous = int64_t{m_ImageManager.Width()} * m_ImageManager.Height() * b.m_FrameBytesPerPixel;
  m_ImageManager.SetImageFormat(b.m_FrameWidth, b.m_FrameHeight, b.m_FrameBitsPerPixel, b.m_FrameBytesPerPixel,
                                saturated(size));
  if (size != previous) m_ImageManager.SetReallocate(true);
  const int32_t allocated = m_ImageManager.AllocateImages(b.m_NumImageBuffers);
  // The plug-in is called even when the allocation failed, with 0 as its first argument; the
  // allocation's own code then takes precedence over the plug-in's.
  const int32_t code = m_Camera->SetupImageBuffers(allocated == ImageManager::kAllocated ? 1 : 0, &m_CameraParameterBlock);
  return allocated != ImageManager::kAllocated ? allocated : code;
}

// The averaging ring for the whole sensor, made at the first start with averaging on and reused after.
int32_t KovCameraControl::UpdateImageAvgBuffer() {
  static const char* const kFunction = "KovCameraControlImpl::UpdateImageAvgBuffer";
  IMPL_LOG(log_trace, kFunction, "\n-------------------------------------------------------------------\n");
  IMPL_LOG(log_trace, kFunction, "-------------------------------------------------------------------\n");
  IMPL_LOG(log_trace, kFunction, " ENTER");
  // A maximum of 0 means averaging is off, which counts as success.
  if (m_ImageAvg.m_ImageAvgFrameCountMax == 0) {
    IMPL_LOG(log_trace, kFunction, "m_ImageAvgFrameCountMax == 0");
    return 0;
  }
  if (!m_ImageAvg.allocated()) {
    // Two bytes per pixel over the full sensor, not the region of interest, so the ring still fits
    // when the region changes: 2048 x 2048 needs 8388608 bytes. Sizes beyond INT32_MAX are refused
    // before the cast could cut them.
    const int64_t bytes = int64_t{2} * m_CameraParameterBlock.m_HSize * m_CameraParameterBlock.m_VSize;
    if (bytes < 0 || bytes > INT32_MAX || !m_ImageAvg.Reset(m_ImageAvg.m_ImageAvgFrameCountMax, static_cast<int32_t>(bytes))) {
      m_ImageAvg.Reset(0, 0);  // averaging off from now on
      IMPL_LOG(log_error, kFunction, "malloc() failed");
      return 1;
    }
  }
  IMPL_LOG(log_trace, kFunction, "returning true");
  return 0;
}

// Steps 1 to 4 of a start; the code of the first failing step (the averaging buffers' failure only ends a
// triggered start).
int32_t KovCameraControl::AcquisitionSetUp(bool averaging_is_fatal) {
  m_LastError = m_Camera->PrepareAcquisition(&m_CameraParameterBlock);
  if (m_LastError != KOV_NO_ERROR) return m_LastError;
  // Must precede PrepareImageBuffers, which sizes the images from the m_Frame fields set here.
  m_LastError = PrepareImageFormat();
  if (m_LastError != KOV_NO_ERROR) return m_LastError;
  m_LastError = PrepareImageBuffers();
  if (m_LastError != KOV_NO_ERROR) return m_LastError;
  m_LastError = UpdateImageAvgBuffer();
  // For a free-running start an averaging failure stays visible in m_LastError, yet the start goes
  // on. The explicit load gives both branches of the conditional a plain integer.
  return averaging_is_fatal ? m_LastError.load() : KOV_NO_ERROR;
}

int32_t KovCameraControl::StartCommon() {
  static const char* const kFunction = "KovCameraControl::StartCommon";
  // A missing transport or a calculation that does not finish gives 1 and leaves m_LastError
  // alone.
  if (!m_Camera || !WaitUntilCalculated(true)) return 1;
  // The condition treats any nonzero code as failure, so it relies on KOV_NO_ERROR being 0.
  if (const int32_t code = AcquisitionSetUp(false)) return code;
  const bool hw = m_CameraParameterBlock.m_HWTriggerEnabled == 1;
  switch (InterfaceType()) {
    case CAMERA_INTERFACE_USB:
    case CAMERA_INTERFACE_CAMERA_LINK:
      CONTROL_LOG(log_trace, kFunction,
                  hw ? "CAMERA_TYPE_USB or CAMERA_LINK - Calling EnableHWTrigger(true)"
                     : "CAMERA_TYPE_USB or CAMERA_LINK - Calling EnableHWTrigger(false)");
      EnableHWTrigger(hw);
      break;
    case CAMERA_INTERFACE_GIGE:
      CONTROL_LOG(log_trace, kFunction,
                  hw ? "CAMERA_TYPE_NETWELL - Calling EnableHWTrigger(true)"
                     : "CAMERA_TYPE_NETWELL - Calling EnableHWTrigger(false)");
      EnableHWTrigger(hw);
      // Arming is sent here only for GigE, and after the trigger lines are configured; the USB and
      // Camera Link branch sends none.
      if (hw) Command("arm\r\n");
      break;
    default:
      break;
  }
  return 0;
}

int32_t KovCameraControl::StartTriggerCommon() {
  static const char* const kFunction = "KovCameraControl::StartTriggerCommon";
  if (!m_Camera || !WaitUntilCalculated(false)) return 1;
  if (const int32_t code = AcquisitionSetUp(true)) return code;
  const bool hw = m_CameraParameterBlock.m_HWTriggerEnabled == 1;
  const int32_t type = InterfaceType();
  if (type == CAMERA_INTERFACE_GIGE) {
    CONTROL_LOG(log_trace, kFunction, "CAMERA_TYPE_NETWELL\n");
    if (hw) {
      CONTROL_LOG(log_trace, kFunction, "m_HWTriggerEnabled is true\n");
      // The software trigger goes off before a hardware line comes on, so the two sources are not
      // enabled together.
      Command("trig sw off\r\n");
      if (TriggerOnLineAOnly(false)) {
        CONTROL_LOG(log_trace, kFunction, "turning on trig a");
        Command("trig a on\r\n");
        Command(ReadValue(HW_TRIG_POLARITY) != 0 ? "trig a lo\r\n" : "trig a hi\r\n");
      } else {
        CONTROL_LOG(log_trace, kFunction, "turning on trig cl");
        Command("trig cl on\r\n");
        Command("trig a on\r\n");
        const bool low = ReadValue(HW_TRIG_POLARITY) != 0;
        Command(low ? "trig cl lo\r\n" : "trig cl hi\r\n");
        Command(low ? "trig a lo\r\n" : "trig a hi\r\n");
      }
      char reply[kCommandBuffer] = {};
      // Passing a buffer lets the camera's answer be logged; its size matches what Command
      // expects.
      Command("arm\r\n", reply);
      CONTROL_LOG(log_trace, kFunction, "arm returned %s\n", reply);
      return 0;
    }
    // This test is looser than the one above. Cameras it matches get line A switched off and no
    // HW_TRIG_SOURCE write; the others get the write and "trig cl off".
    if (TriggerOnLineAOnly(true)) {
      Command("trig a off\r\n");
    } else {
      CONTROL_LOG(log_trace, kFunction, "m_HWTriggerEnabled is false\n");
      if (!m_SyncTable.Set(HW_TRIG_SOURCE, 0))
        CONTROL_LOG(log_error, kFunction,
                    "***ERROR***: NetwellInterface::Start() - m_SyncTable.Set(HW_TRIG_SOURCE, HW_TRIG_OFF) failed\n");
      Command("trig cl off\r\n");
    }
    CONTROL_LOG(log_trace, kFunction, "m_HWTriggerEnabled is false\n");
    Command("trig sw on\r\n");
    return 0;
  }
  // Other interface types need no trigger commands, so the start is already complete.
  if (type != CAMERA_INTERFACE_USB && type != CAMERA_INTERFACE_CAMERA_LINK) return 0;

  CONTROL_LOG(log_trace, kFunction, "CAMERA_TYPE_USB or CAMERA_TYPE_GRABWELL\n");
  if (auto logger = GetLogger()) logger->log(log_trace, kFile, __LINE__, kFunction, "CAMERA_TYPE_USB or CAMERA_TYPE_GRABWELL\n");
  if (!hw) {
    if (!m_SyncTable.Set(HW_TRIG_SOURCE, 0))
      CONTROL_LOG(log_error, kFunction, "***ERROR***: SyncTable.Set(HW_TRIG_SOURCE, HW_TRIG_CL) failed\n");
    Command("trig sw on\r\n");
    Command("trig cl off\r\n");
    return 0;
  }
  // Requests a second calculation, after the set-up. Four failed writes do not end the start by
  // themselves; the wait that follows decides.
  for (int attempt = 1; attempt <= 4; ++attempt) {
    if (attempt > 1) {
      kp_sleep_ms(100);
      CONTROL_LOG(log_error, kFunction,
                  "***ERROR***: GrabwellInterface::Start() - m_SyncTable.Set(CALC_STATE, 1) failed - retry attempt #%d  "
                  "line:%d\n",
                  attempt, __LINE__);
    }
    if (m_SyncTable.Set(CALC_STATE, 1)) break;
  }
  const uint64_t start = kp_steady_ms();
  int32_t state = 1;
  while (state != 2) {
    kp_sleep_ms(100);
    // Unlike WaitUntilCalculated, this wait gives up at the first failed read.
    if (!m_SyncTable.Get(CALC_STATE, &state)) {
      CONTROL_LOG(log_error, kFunction, "***ERROR***: GrabwellInterface::Start() - m_SyncTable.Get(CALC_STATE) failed - halting\n");
      return 1;
    }
    kp_sleep_ms(20);
    if (state != 2 && kp_steady_ms() - start > kReadyLimitMs) return 1;
  }
  int32_t mode = 0;
  if (!m_SyncTable.Get(OP_MODE, &mode)) CONTROL_LOG(log_error, kFunction, "***ERROR***: m_SyncTable.Get(OP_MODE) failed");
  const bool link = type == CAMERA_INTERFACE_CAMERA_LINK;
  // Camera Link drives line A along with cl, while USB sets cl alone; the polarity commands below
  // follow the same split.
  if (link) {
    Command("trig sw off\r\n");
    Command("trig cl on\r\n");
    Command("trig a on\r\n");
  } else {
    Command("trig cl on\r\n");
  }
  if (ReadValue(HW_TRIG_POLARITY) == 1) {
    Command("trig cl low\r\n");
    if (link) Command("trig a lo\r\n");
  } else {
    Command("trig cl hi\r\n");
    if (link) Command("trig a hi\r\n");
  }
  return 0;
}

// ---- The parameter cache ----

int32_t KovCameraControl::GetCameraParameter() {
  CameraParameterBlock& b = m_CameraParameterBlock;
  // A failed read leaves the field as it was and says so on standard output.
  const auto read = [&](int32_t index, int32_t* field) {
    int32_t value = 0;
    if (m_SyncTable.Get(index, &value)) {
      // With a null field, as for CLOCK_SPEED_VAL and FRAME_COUNT, the value is read and dropped,
      // though a failure is still reported.
      if (field) *field = value;
      return true;
    }
    kp_stdout_write("***ERROR***: KovCameraControlImpl::GetCameraParameter() - m_SyncTable.Get() failed\n");
    return false;
  };
  const int32_t type = InterfaceType();

  // 1. Sensor and clock.
  read(H_SIZE, &b.m_HSize);
  read(V_SIZE, &b.m_VSize);
  read(CLOCK_SPEED_IDX, &b.m_ClockSpeedIndex);
  // Index 1 means 40 MHz; any other index falls back to 20.
  b.m_ClockSpeedMHz = b.m_ClockSpeedIndex == 1 ? 40 : 20;
  read(CLOCK_SPEED_VAL, nullptr);

  // 2. Binning and region of interest.
  read(H_BIN, &b.m_XBin);
  read(V_BIN, &b.m_YBin);
  read(H_ROI_ORIGIN, &b.m_RoiXOrigin);
  read(V_ROI_ORIGIN, &b.m_RoiYOrigin);
  read(H_ROI_PIXELS, &b.m_RoiXPixels);
  read(V_ROI_PIXELS, &b.m_RoiYPixels);
  read(FRAME_COUNT, nullptr);

  // 3, 4. Sample format; the colour matrices' sRGB tables and output shifts follow the bits (the active
  // matrices at their pipeline's next hand-over, on the thread that post-processes the frames).
  read(BITS_PER_PIXEL, &b.m_BitsPerPixel);
  m_MainPipeline.SetCameraBitDepth(b.m_BitsPerPixel);
  m_ScratchPipeline.SetCameraBitDepth(b.m_BitsPerPixel);
  read(BYTES_PER_PIXEL, &b.m_BytesPerPixel);

  // 5. Taps.
  int32_t taps = -1;
  if (!read(SENSOR_TAPS_IDX, &taps)) taps = -1;
  // The camera reports an index, not a count: 1 means two taps, 2 means four, and anything else,
  // including the -1 of a failed read, one.
  b.m_NumTaps = taps == 1 ? 2 : taps == 2 ? 4 : 1;

  // 6, 7. Delivered frame; a vertical binning not read yet (0) leaves the rows unbinned.
  if (type == CAMERA_INTERFACE_USB) read(V_RO_LINES, &b.m_VReadoutLines);
  b.m_ImageWidth = b.m_HSize;
  // 1024 region rows at a vertical binning of 4 give 256 rows. The width stays that of the full
  // sensor; columns are narrowed by the crop window instead.
  b.m_ImageHeight = b.m_YBin > 0 ? b.m_RoiYPixels / b.m_YBin : b.m_RoiYPixels;

  // 8. Crop window.
  if (type == CAMERA_INTERFACE_USB || type == CAMERA_INTERFACE_CAMERA_LINK) {
    b.m_SubImageLeft = b.m_RoiXOrigin;
    b.m_SubImageTop = b.m_RoiYOrigin;
    // Right and bottom are exclusive edges: origin 100 with 200 pixels gives 300.
    b.m_SubImageRight = saturated(int64_t{b.m_RoiXOrigin} + b.m_RoiXPixels);
    b.m_SubImageBottom = saturated(int64_t{b.m_RoiYOrigin} + b.m_RoiYPixels);
  } else if (type == CAMERA_INTERFACE_GIGE) {
    b.m_SubImageLeft = b.m_RoiXOrigin;
    b.m_SubImageTop = 0;
    b.m_SubImageRight = b.m_RoiXPixels;
    b.m_SubImageBottom = b.m_ImageHeight;
  }

  // 9. Four taps are read from the middle outward: the frame holds V_RO_LINES rows.
  if ((type == CAMERA_INTERFACE_USB || type == CAMERA_INTERFACE_CAMERA_LINK) && b.m_NumTaps == 4) {
    read(V_RO_LINES, &b.m_VReadoutLines);
    const int32_t lines = b.m_VReadoutLines;
    // Saved because the next line replaces m_RoiYPixels with the readout rows, while the
    // full-height test below needs the region's own rows.
    const int32_t roi_rows = b.m_RoiYPixels;
    b.m_RoiYPixels = b.m_ImageHeight = lines;
    const int32_t t = b.m_SubImageTop, bottom = b.m_SubImageBottom, h = b.m_VSize / 2;
    const int32_t ybin = b.m_YBin > 0 ? b.m_YBin : 1;
    int32_t top = t, end = bottom;
    if (b.m_VSize == roi_rows) {
      top = 0, end = lines;
    } else if (t >= h && bottom >= h) {
      top = lines / 2, end = lines;
    } else if (t > h) {
      // window unchanged
    } else if (bottom <= h) {
      top = 0, end = lines / 2;
    } else {
      // The window spans the middle, with a rows above it and c below, and the longer side sets
      // the readout. For h = 500 and no binning, window 300 to 600 gives a = 200, c = 100 and crop
      // 0 to 300; window 400 to 700 gives a = 100, c = 200 and a crop from 100 to the last line.
      const int32_t a = h - t, c = bottom - h;
      if (a > c)
        top = 0, end = (bottom - t) / ybin;
      else if (a < c)
        top = (c - a) / ybin, end = lines;
      else
        top = 0, end = lines;
    }
    b.m_SubImageTop = top;
    b.m_SubImageBottom = end;
  }

  // 10. Host binning: the requested horizontal binning.
  int32_t xbin = 0;
  m_SyncTable.GetTargetValue(H_BIN, &xbin);
  b.m_HostYBin = 1;
  // A target below 1, including the initial 0, becomes 1, meaning no host binning. m_XBin keeps
  // the value read from the camera.
  b.m_HostXBin = xbin > 0 ? xbin : 1;

  // 11. Exposure.
  read(EXPOSURE_TIME, &b.m_ExposureTime);
  // Whole units only: 2500 gives 2 and 999 gives 0.
  b.m_ExposureTimeMs = b.m_ExposureTime / 1000;

  // 12. The GigE tap correction follows the pixel depth.
  if (type == CAMERA_INTERFACE_GIGE && b.m_NumTaps > 1) m_TapBalance.SetBitsPerPixel(b.m_BitsPerPixel);
  // The result is 0 even when reads failed; those show only on standard output and as fields that
  // kept their old values.
  return 0;
}

}  // namespace kov::plugin_sdk
