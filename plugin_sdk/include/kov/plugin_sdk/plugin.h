// kov_sdk, the transport plug-ins' face: the transport object a plug-in hands out per camera
// (ICameraInterface), the camera object's face the plug-in calls back (IKovCameraCommon), the parameter
// block both share, the image records the plug-in fills, camera events and the plug-in's exports.
//
// Operations are called through the tables in the declaration order of this header; placeholders keep
// their places and have bodies that answer 0, so a plug-in overrides only what it implements.
//
// Threads: kov_sdk calls ICameraInterface from the application's threads and from its own call-backs;
// the plug-in calls IKovCameraCommon, the image and event handlers and the connection event callback from
// its own threads. A plug-in starts no thread before get_num_cameras or
// set_camera_connection_event_callback, joins every thread it started in Disconnect and lib_unload, and
// holds none of its own locks while it calls into kov_sdk (kov_sdk may call back into it at once).
// Owns: the transport object belongs to its plug-in (released by destroy_camera_interface); the camera
// object and its CameraParameterBlock belong to kov_sdk and stay valid while the transport object is
// bound to it. An image from GetFreeImage is lent to the plug-in until SetPendingImage or ReleaseImage;
// the plug-in writes at most m_PixelBufferSize bytes into m_PixelData. Texts a plug-in export answers
// are never null and stay valid until the plug-in is unloaded.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kov/plugin_sdk/kov_sdk.h"

namespace kov::plugin_sdk {

// ---- Image records -----------------------------------------------------------------------------------
struct ColorPlaneSet {
  uint16_t* m_Planes[3];  // blue, green, red planes, page-aligned
  int32_t m_NumPixels;    // samples per plane (0: no planes)
};

// What kov_sdk and the plug-in see of an image; the plug-in fills m_PixelData, m_BitsPerPixel,
// m_BytesPerPixel, m_FrameNumber, m_ImageNumber, m_TimeStampMs and the frame's own geometry.
class KovImageInternal : public KovColorImage {
 public:
  int32_t m_Reserved3 = 0, m_Reserved4 = 0, m_Reserved5 = 0;
  int32_t m_ImageNumber = 0;
  int32_t m_PixelBufferSize = 0;  // capacity of m_PixelData in bytes
  uint32_t m_TimerDeltaMs = 0;
  uint32_t m_HandOverTimeMs = 0;
  uint32_t m_TimeStampMs = 0;     // millisecond clock when the plug-in filled the frame
  uint32_t m_LatencyMs = 0;
  int32_t m_Reserved6 = 0;
  ColorPlaneSet m_ColorPlanes = {};
};

// ---- The parameter block shared in place ------------------------------------------------------------
struct CameraParameterBlock {
  char m_CameraName[64];
  char m_ModelName[64];
  char m_SerialNumber[64];
  int32_t m_ConnectResult;
  int32_t m_HSize;
  int32_t m_VSize;
  uint8_t m_HWTriggerEnabled;
  uint8_t m_Unused205[3];
  int32_t m_ClockSpeedIndex;
  int32_t m_ClockSpeedMHz;
  int32_t m_VReadoutLines;
  int32_t m_NumTaps;
  int32_t m_ImageWidth;
  int32_t m_ImageHeight;
  int32_t m_BitsPerPixel;
  int32_t m_BytesPerPixel;
  int32_t m_XBin;
  int32_t m_YBin;
  int32_t m_RoiXOrigin;
  int32_t m_RoiYOrigin;
  int32_t m_RoiXPixels;
  int32_t m_RoiYPixels;
  int32_t m_Unused264[6];
  int32_t m_HostYBin;
  int32_t m_HostXBin;
  int32_t m_SubImageLeft;
  int32_t m_SubImageTop;
  int32_t m_SubImageRight;
  int32_t m_SubImageBottom;
  int32_t m_ExposureTimeMs;
  int32_t m_ExposureTime;
  char m_SvnRevision[64];
  uint8_t m_TapBalanceEnable;
  uint8_t m_Unused385[3];
  int32_t m_FpgaVersion;
  int32_t m_NumImageBuffers;
  int32_t m_FrameWidth;
  int32_t m_FrameHeight;
  int32_t m_FrameBitsPerPixel;
  int32_t m_FrameBytesPerPixel;
  int32_t m_FramePixels;
  int32_t m_FrameBytes;
  int32_t m_TapScratchSize;     // bytes of m_TapScratchBuffer
  uint16_t* m_TapScratchBuffer;  // the plug-in's 4-tap reordering buffer, or null
  char m_ColorFilterType[64];
  int32_t m_ColorFilterPhase;    // 0 none, 1 red, 2 blue, 3 green in a red row, 4 green in a blue row
};

// ---- Camera events -----------------------------------------------------------------------------------
enum CameraEventId : uint32_t {
  CAMERA_EVENT_IMAGE_PENDING = 6,  // a frame was posted
  CAMERA_EVENT_IMAGE_OTHER = 7,
  CAMERA_EVENT_DISCONNECT = 8,
  CAMERA_EVENT_RECONNECT = 9,
  CAMERA_EVENT_INVALID = 10
};

// Passed by the plug-in to the event handler; owned by the plug-in, read-only, valid during the call.
struct CameraEvent {
  uint32_t m_Type;  // CameraEventId or 0..5
  int32_t m_Value;
  int16_t m_Words[8];
};

// Interface types of GetInterfaceType.
enum CameraInterfaceType : int32_t { CAMERA_INTERFACE_USB = 3, CAMERA_INTERFACE_GIGE = 4, CAMERA_INTERFACE_CAMERA_LINK = 5 };

// Handlers kov_sdk registers with a transport object; camera is the object given at registration.
typedef void (*kov_image_handler_fn)(int32_t kind, void* camera);
typedef void (*kov_event_handler_fn)(const CameraEvent* event, void* camera);

// ---- The camera object's face for the plug-in -------------------------------------------------------
class IKovCameraCommon {
 public:
  virtual int32_t ConnectCommon() = 0;
  virtual int32_t StopCommon() = 0;
  virtual int32_t StartCommon() = 0;
  virtual int32_t StartTriggerCommon() = 0;
  virtual int32_t SendTextCommandCommon(const char* text, bool wait_for_reply) = 0;
  virtual int32_t GetCameraParameter() = 0;
  virtual CameraParameterBlock* GetCameraParameterBlock() = 0;
  virtual int32_t UpdateTapBalanceGain() = 0;
  virtual KovImageInternal* GetFreeImage() = 0;
  virtual KovImageInternal* GetPendingImage() = 0;
  virtual bool SetPendingImage(KovImageInternal* image) = 0;
  virtual bool ReleaseImage(KovImageInternal* image) = 0;
  virtual void FillImageInfo(KovImageInternal* image) = 0;
  virtual void FreeAllInUseImages() = 0;

 protected:
  ~IKovCameraCommon() = default;  // nothing is deleted through this face
};

// ---- The transport object ----------------------------------------------------------------------------
// Codes are KOV_NO_ERROR or a KOV_ERROR_* code; kov_sdk keeps them as the camera's last error.
class ICameraInterface {
 public:
  virtual void SetCameraCommon(IKovCameraCommon* common) = 0;
  virtual int32_t InterfaceSlot1() { return 0; }
  virtual int32_t InterfaceSlot2() { return 0; }
  virtual int32_t Connect() = 0;
  virtual int32_t Disconnect() = 0;
  virtual int32_t InterfaceSlot5() { return 0; }
  virtual int32_t SendData(int32_t length, const void* data) = 0;              // bytes sent
  virtual int32_t RecvData(int32_t length, void* buffer, int32_t timeout_ms) = 0;  // bytes read; < 0 none
  virtual int32_t InterfaceSlot8() { return 0; }
  virtual int32_t Start() = 0;
  virtual int32_t Stop() = 0;
  virtual int32_t GetInterfaceType() = 0;
  virtual int32_t PrepareAcquisition(CameraParameterBlock* block) = 0;
  virtual int32_t SetupImageBuffers(int32_t allocated, CameraParameterBlock* block) = 0;
  virtual int32_t SetupImageFormat(CameraParameterBlock* block) = 0;
  virtual void SetFrameCount(int32_t count) = 0;
  virtual int32_t InterfaceSlot16() { return 0; }
  virtual bool SetImageCallback(kov_image_handler_fn handler, void* camera) = 0;
  virtual bool SetEventCallback(kov_event_handler_fn handler, void* camera) = 0;
  virtual bool EnableEvents(int32_t mask) = 0;
  virtual int32_t InterfaceSlot20() { return 0; }
  virtual int32_t InterfaceSlot21() { return 0; }
  virtual int32_t InterfaceOperation22() = 0;
  virtual int32_t GetDroppedFrames() = 0;
  virtual double InterfaceValue24() = 0;
  virtual double InterfaceValue25() = 0;
  virtual double InterfaceValue26() = 0;
  virtual double InterfaceValue27() = 0;
  virtual int32_t InterfaceSlot28() { return 0; }
  virtual int32_t StartTriggerAcquisition() = 0;
  virtual bool StopTriggerAcquisition() = 0;
  virtual bool InterfaceOperation31(int32_t value) = 0;
  virtual bool GetLedEnable(uint8_t* enabled) = 0;
  virtual bool SetLedEnable(bool on) = 0;
  virtual void SetCamera(KovCameraInternal* camera) = 0;
  virtual KovCameraInternal* GetCamera() = 0;

 protected:
  ~ICameraInterface() = default;  // destroyed by its plug-in's destroy_camera_interface
};

// ---- Plug-in exports ---------------------------------------------------------------------------------
// The first three are required. Camera numbers count from 0 within the plug-in; texts are never null.
typedef void (*CameraConnectionEventCallback)(int32_t event, int32_t camera, int32_t slot);  // 1 connect, 2 gone
typedef int32_t (*get_num_cameras_fn)(void);                        // cameras; -1: skip this plug-in
typedef ICameraInterface* (*create_camera_interface_fn)(int32_t camera, char* name /* 64 bytes */);
typedef void (*destroy_camera_interface_fn)(ICameraInterface* camera);
typedef const char* (*get_camera_interface_type_str_fn)(void);
typedef const char* (*get_camera_address_str_fn)(int32_t camera, int32_t address_index);  // 0..2
typedef const char* (*get_camera_name_fn)(int32_t camera);
typedef const char* (*get_camera_serial_num_str_fn)(int32_t camera);
typedef const char* (*get_camera_port_type_fn)(int32_t camera);
typedef void (*lib_unload_fn)(void);
typedef void (*set_camera_connection_event_callback_fn)(CameraConnectionEventCallback callback, int32_t slot);
typedef const char* (*plugin_get_version_str_fn)(void);

// File names kov_sdk asks for, in its loading order (mapped by the platform to libgrabwell.so and so on).
#define KOV_PLUGIN_GRABWELL "grabwell.dll"
#define KOV_PLUGIN_NETWELL "netwell.dll"
#define KOV_PLUGIN_KOV_USB "kov_usb.dll"

}  // namespace kov::plugin_sdk

#include "kov/plugin_sdk/layout.h"
