// KovCameraManager: loads the three transport plug-ins (once per manager, unloaded at Close), enumerates
// their cameras into eight global slots, keeps each camera's texts and camera object, and passes the
// plug-ins' connection events on to the application's connect callback.
//
// Threads: the application's thread calls every operation; HandleCameraConnectionEvent runs on the
// reporting plug-in's thread. Enumerations wait for one another on the manager lock (5,000 ms). The
// tables, the plug-in records and the callback are guarded by one table lock, which is never held while
// a plug-in, a camera object or the application's callback is called.
// Owns: the loaded plug-ins, every camera object it made (until Close, also those an enumeration or an
// event replaced) and, through their plug-ins, their transport objects. Texts handed out point into the
// tables and stay valid until the next enumeration or event that rewrites them.
#pragma once

#include <stdint.h>

#include <memory>

#include "kov/module_logger.h"
#include "kov/platform.h"
#include "kov/plugin_sdk/plugin.h"

namespace kov::plugin_sdk {

inline constexpr int kMaxCameras = 8;
inline constexpr int kPluginSlots = 3;
inline constexpr int kKovUsbSlot = 2;  // the USB plug-in: stays loaded with no camera, owns address index 3
inline constexpr int kTextField = 64;

// The manager's lock around enumeration: an auto-reset event used as a mutex, so that its 5,000 ms wait
// runs on the platform clock.
class ManagerLock {
 public:
  ManagerLock();
  ~ManagerLock();
  ManagerLock(const ManagerLock&) = delete;
  ManagerLock& operator=(const ManagerLock&) = delete;
  bool Lock();    // false when not obtained within the time-out (or there is no lock)
  void Unlock();  // only after a successful Lock

 private:
  uint32_t m_TimeoutMs = 5000;
  ::kp_event* m_Handle = nullptr;
  bool m_Usable = false;
};

class KovCameraManager {
 public:
  static KovCameraManager* Create();
  static bool Destroy();
  static std::shared_ptr<ModuleLogger> GetLogger();

  virtual bool Init();
  virtual bool Close();
  virtual int32_t GetNumberOfCameras(int32_t a = 0, int32_t b = 0, int32_t c = 0);
  virtual KovCamera* GetCamera(int32_t index);
  virtual const char* GetCameraInterfaceTypeStr(int32_t index);
  virtual const char* GetCameraAddressStr(int32_t index, int32_t address_index);
  virtual const char* GetCameraName(int32_t index);
  virtual const char* GetCameraSerialNumStr(int32_t index);
  virtual char* GetTextArea();
  virtual int32_t SetCameraConnectCallback(CameraConnectCallback callback, void* user);
  virtual ~KovCameraManager();

  // A plug-in's connection event: camera `camera` of the plug-in in slot `slot` came (1) or went (2).
  static void HandleCameraConnectionEvent(int32_t event, int32_t camera, int32_t slot);

 private:
  KovCameraManager();

  ManagerLock m_Lock;
  char m_TextAreas[2][256] = {};
};

// The plain function handed to each plug-in's set_camera_connection_event_callback.
void CameraConnectionEventThunk(int32_t event, int32_t camera, int32_t slot);

// The file names of the plug-in slots, in loading order.
const char* PluginFileName(int32_t slot);

}  // namespace kov::plugin_sdk
