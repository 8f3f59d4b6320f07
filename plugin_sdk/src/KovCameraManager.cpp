// The camera manager: plug-in loading, enumeration, connection events, teardown.
//
// Lock rule: g_lock guards every table below, the plug-in records, the list of camera objects made, the
// singleton and the application's callback. It is held only to read or write them: never while a plug-in,
// a camera object, a transport object or the application's callback is called, since each of those may
// call back into the manager (a plug-in's event thread waits for g_lock; the application's callback may
// enumerate). Enumerations build their tables apart and publish them under g_lock in one step.
#include "KovCameraManager.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "KovCameraControl.h"
#include "UnitLogger.h"
#include "kov/function_binder.h"

namespace kov::plugin_sdk {
namespace {

constexpr const char* kFile = "KovCameraManager";
constexpr const char* kPluginFiles[kPluginSlots] = {KOV_PLUGIN_GRABWELL, KOV_PLUGIN_NETWELL, KOV_PLUGIN_KOV_USB};
constexpr int kAddressTexts = 3;

internal::UnitLogger& ManagerLogger() {
  static internal::UnitLogger logger("KovCameraManager");
  return logger;
}

#define MANAGER_LOG(level, function, ...) KOV_UNIT_LOG(ManagerLogger(), level, kFile, function, __VA_ARGS__)

// Pointers in log lines: pointer-wide, through uintptr_t.
template <class P>
uintptr_t address(P p) {
  return reinterpret_cast<uintptr_t>(p);
}

// A plug-in text into a 64-character field: at most 63 characters, always terminated; null counts as empty.
void copy_text(char (&field)[kTextField], const char* text) {
  memset(field, 0, sizeof field);
  if (text) memcpy(field, text, strnlen(text, sizeof field - 1));
}

// One plug-in slot: the module and its functions as bound by name (null where the plug-in lacks them).
struct TransportLibrary {
  void* module = nullptr;
  create_camera_interface_fn create_camera_interface = nullptr;
  destroy_camera_interface_fn destroy_camera_interface = nullptr;
  lib_unload_fn lib_unload = nullptr;
  get_camera_port_type_fn get_camera_port_type = nullptr;
  get_camera_name_fn get_camera_name = nullptr;
  get_camera_serial_num_str_fn get_camera_serial_num_str = nullptr;
  // Bound with the others, used by enumeration.
  get_num_cameras_fn get_num_cameras = nullptr;
  get_camera_interface_type_str_fn get_camera_interface_type_str = nullptr;
  get_camera_address_str_fn get_camera_address_str = nullptr;
  set_camera_connection_event_callback_fn set_camera_connection_event_callback = nullptr;
};

// The camera tables of the eight global slots.
struct CameraTables {
  KovCameraControl* camera[kMaxCameras] = {};
  char address[kMaxCameras][kAddressTexts][kTextField] = {};
  int32_t offset[kPluginSlots] = {-1, -1, -1};  // first global index of each plug-in's cameras; -1 unused
  int32_t count = 0;
  char name[kMaxCameras][kTextField] = {};
  char type[kMaxCameras][kTextField] = {};
  char serial[kMaxCameras][kTextField] = {};
  int8_t lib_index[kMaxCameras] = {};                     // the camera's index within its plug-in
  int8_t lib_slot[kMaxCameras] = {-1, -1, -1, -1, -1, -1, -1, -1};  // the plug-in slot that made it
};

// A camera object the manager made, with the transport it was made for: destroyed at Close, also when
// an enumeration or an event has taken it out of the tables meanwhile (the application may still hold it).
struct MadeCamera {
  KovCameraControl* camera;
  ICameraInterface* transport;
  int32_t slot;
};

std::mutex g_lock;
CameraTables g_tables;
TransportLibrary g_libs[kPluginSlots];
std::vector<MadeCamera> g_made;
KovCameraManager* g_singleton = nullptr;
CameraConnectCallback g_callback = nullptr;  // the application's connect callback and its user value
void* g_user = nullptr;
int32_t g_callbacks_made = 0;
bool g_closing = false;  // Close is tearing down: events change nothing
int32_t g_events_in_flight = 0;
std::condition_variable g_events_done;

// The camera object bound to t, when it is one this manager made for t (a transport may still name an
// object of an earlier manager, long destroyed). Under g_lock.
KovCameraControl* made_for(ICameraInterface* t, KovCameraInternal* bound) {
  if (!bound) return nullptr;
  for (const MadeCamera& m : g_made)
    if (m.transport == t && static_cast<KovCameraInternal*>(m.camera) == bound) return m.camera;
  return nullptr;
}

// The camera object for a new transport object: the one already bound to it, else a new one bound with
// SetCamera. Null when t is null or no object can be made.
KovCameraControl* camera_for(ICameraInterface* t, const char* name, int32_t slot) {
  if (!t) return nullptr;
  KovCameraInternal* bound = t->GetCamera();
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (KovCameraControl* known = made_for(t, bound)) return known;
  }
  KovCameraControl* camera = KovCameraControl::Create(t, name);
  if (!camera) return nullptr;
  t->SetCamera(camera);
  std::lock_guard<std::mutex> guard(g_lock);
  try {
    g_made.push_back({camera, t, slot});
  } catch (...) {
    // Without a record it could not be destroyed at Close; give it up now.
    t->SetCamera(nullptr);
    t->SetCameraCommon(nullptr);
    delete camera;
    return nullptr;
  }
  return camera;
}

// Loads a plug-in and binds its exports; false (module unloaded) when it is missing or lacks a required one.
bool load_plugin(int32_t i, TransportLibrary* lib) {
  const char* file = kPluginFiles[i];
  TransportLibrary l;
  l.module = kp_lib_load(file);
  if (!l.module) {
    MANAGER_LOG(log_error, "KovCameraManager::GetNumberOfCameras", "***ERROR***: kov_load_lib(%s) failed i:%d", file, i);
    return false;
  }
  const Binding table[] = {
      required("get_num_cameras", l.get_num_cameras),
      required("create_camera_interface", l.create_camera_interface),
      required("destroy_camera_interface", l.destroy_camera_interface),
      optional("get_camera_interface_type_str", l.get_camera_interface_type_str),
      optional("get_camera_address_str", l.get_camera_address_str),
      optional("get_camera_name", l.get_camera_name),
      optional("get_camera_serial_num_str", l.get_camera_serial_num_str),
      optional("get_camera_port_type", l.get_camera_port_type),
      optional("lib_unload", l.lib_unload),
      optional("set_camera_connection_event_callback", l.set_camera_connection_event_callback),
  };
  if (!bind_functions(SymbolSource::library(l.module), table).ok()) {
    MANAGER_LOG(log_error, "KovCameraManager::GetNumberOfCameras",
                "get_num_cameras:0x%08" PRIxPTR "  create_camera_interface:0x%08" PRIxPTR
                "  destroy_camera_interface:0x%08" PRIxPTR,
                address(l.get_num_cameras), address(l.create_camera_interface), address(l.destroy_camera_interface));
    kp_lib_unload(l.module);
    return false;
  }
  *lib = l;
  return true;
}

// A plug-in that offers no camera now and was not recorded before: unloaded at once.
void drop_plugin(int32_t i, TransportLibrary& lib) {
  const char* file = kPluginFiles[i];
  if (lib.lib_unload) {
    MANAGER_LOG(log_trace, "KovCameraManager::GetNumberOfCameras", "num_cameras == 0: calling lib_unload() on \"%s\" \n", file);
    lib.lib_unload();
  }
  MANAGER_LOG(log_trace, "KovCameraManager::GetNumberOfCameras", "num_cameras == 0: calling FreeLibrary() on \"%s\" \n", file);
  kp_lib_unload(lib.module);
}

// Enumeration, one plug-in slot: its cameras into the next free slots of `fresh`.
void enumerate_plugin(int32_t i, CameraTables& fresh) {
  static const char* const kFunction = "KovCameraManager::GetNumberOfCameras";
  const char* file = kPluginFiles[i];
  fresh.offset[i] = -1;

  // 1. The plug-in: the module this manager holds, or loaded now.
  TransportLibrary lib;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    lib = g_libs[i];
  }
  const bool recorded = lib.module != nullptr;
  if (!recorded && !load_plugin(i, &lib)) return;

  // 2. Its camera count. A plug-in the manager holds stays loaded until Close, whatever it answers now:
  // transport objects it made may still be bound to camera objects.
  const int32_t n = lib.get_num_cameras();
  MANAGER_LOG(log_trace, kFunction, "get_num_cameras() %s returned %d", file, n);
  if (n < -1) MANAGER_LOG(log_error, kFunction, "***ERROR***: get_num_cameras() %s returned %d: skipped", file, n);
  if (n < 0 || (n == 0 && i != kKovUsbSlot)) {
    if (!recorded) drop_plugin(i, lib);
    return;
  }

  // 3. Recorded: its cameras start at the next free global index. kov_usb stays even with no camera, so
  // that its connection events arrive.
  fresh.offset[i] = fresh.count;
  if (!recorded) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_libs[i] = lib;
  }
  MANAGER_LOG(log_trace, kFunction, "KovCameraManager::GetNumberOfCameras() [%s] - returned %d cameras\n", file, n);

  // 4. One slot per camera, as long as slots are free; the others get no transport object.
  for (int32_t j = 0; j < n && fresh.count < kMaxCameras; ++j) {
    const int32_t s = fresh.count;
    fresh.lib_index[s] = static_cast<int8_t>(j);
    memset(fresh.name[s], 0, kTextField);
    if (lib.get_camera_name) copy_text(fresh.name[s], lib.get_camera_name(j));
    ICameraInterface* t = lib.create_camera_interface(j, fresh.name[s]);
    fresh.name[s][kTextField - 1] = '\0';  // the plug-in may have written its 64 bytes
    if (!t) {
      memset(fresh.name[s], 0, kTextField);  // the slot stays free for the next camera
      continue;
    }
    if (lib.get_camera_interface_type_str) {
      copy_text(fresh.type[s], lib.get_camera_interface_type_str());
      MANAGER_LOG(log_trace, kFunction, "get_camera_interface_type_str() returned:%s", fresh.type[s]);
    } else {
      copy_text(fresh.type[s], "unknown");
      MANAGER_LOG(log_trace, kFunction, "get_camera_interface_type_str() is 0 - WTF?!!");
    }
    if (lib.get_camera_port_type) {
      const char* port = lib.get_camera_port_type(j);
      MANAGER_LOG(log_trace, kFunction, "get_camera_port_type(%d) : %s", j, port ? port : "");
      copy_text(fresh.type[s], port);
    }
    fresh.camera[s] = camera_for(t, fresh.name[s], i);
    MANAGER_LOG(log_trace, kFunction, "_kov_camera_array[%d] : 0x%08" PRIxPTR, s, address(fresh.camera[s]));
    fresh.lib_slot[s] = static_cast<int8_t>(i);
    if (lib.get_camera_address_str)
      for (int k = 0; k < kAddressTexts; ++k) copy_text(fresh.address[s][k], lib.get_camera_address_str(j, k));
    if (lib.get_camera_serial_num_str) {
      const char* serial = lib.get_camera_serial_num_str(j);
      MANAGER_LOG(log_trace, kFunction, "get_camera_serial_num_str(%d) : %s", j, serial ? serial : "");
      copy_text(fresh.serial[s], serial);
    }
    MANAGER_LOG(log_trace, kFunction, "%d: name:%s", s, fresh.name[s]);
    ++fresh.count;
  }

  // 5. Its connection events.
  if (lib.set_camera_connection_event_callback) lib.set_camera_connection_event_callback(CameraConnectionEventThunk, i);
}

// A table text for the application: null for an index outside 0..7 or an empty text.
const char* table_text(int32_t index, char (CameraTables::*table)[kMaxCameras][kTextField]) {
  if (index < 0 || index >= kMaxCameras) return nullptr;
  std::lock_guard<std::mutex> guard(g_lock);
  const char* text = (g_tables.*table)[index];
  return text[0] ? text : nullptr;
}

}  // namespace

const char* PluginFileName(int32_t slot) { return slot >= 0 && slot < kPluginSlots ? kPluginFiles[slot] : nullptr; }

// ---- The manager lock ----

ManagerLock::ManagerLock() {
  m_Handle = kp_event_create(0, 1);  // set: free
  m_Usable = m_Handle != nullptr;
}

ManagerLock::~ManagerLock() {
  if (m_Handle) kp_event_destroy(m_Handle);
}

// A wait that times out leaves the lock usable: the next enumeration waits again.
bool ManagerLock::Lock() { return m_Usable && kp_event_wait(m_Handle, m_TimeoutMs) == 0; }

void ManagerLock::Unlock() {
  if (m_Handle) kp_event_set(m_Handle);
}

// ---- Creation and teardown ----

KovCameraManager::KovCameraManager() = default;
KovCameraManager::~KovCameraManager() = default;

KovCameraManager* KovCameraManager::Create() {
  MANAGER_LOG(log_trace, "KovCameraManager::Create", "Enter");
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_singleton) {
    g_singleton = new (std::nothrow) KovCameraManager;
    g_callback = nullptr;
    g_user = nullptr;
  }
  MANAGER_LOG(log_trace, "KovCameraManager::Create", "Exit");
  return g_singleton;
}

bool KovCameraManager::Destroy() {
  KovCameraManager* gone;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    gone = g_singleton;
    g_singleton = nullptr;
    g_callback = nullptr;
    g_user = nullptr;
  }
  delete gone;
  ManagerLogger().release();
  return true;
}

std::shared_ptr<ModuleLogger> KovCameraManager::GetLogger() { return ManagerLogger().get(); }

bool KovCameraManager::Init() {
  std::lock_guard<std::mutex> guard(g_lock);
  std::fill(std::begin(g_tables.camera), std::end(g_tables.camera), nullptr);
  std::fill(std::begin(g_tables.lib_slot), std::end(g_tables.lib_slot), -1);
  for (TransportLibrary& lib : g_libs) lib = TransportLibrary{};
  return true;
}

bool KovCameraManager::Close() {
  static const char* const kFunction = "KovCameraManager::Close";
  // 1. Take everything out of the tables; events arriving from now on change nothing.
  std::vector<MadeCamera> made;
  TransportLibrary libs[kPluginSlots];
  {
    std::unique_lock<std::mutex> guard(g_lock);
    g_closing = true;
    g_events_done.wait(guard, [] { return g_events_in_flight == 0; });
    made.swap(g_made);
    std::fill(std::begin(g_tables.camera), std::end(g_tables.camera), nullptr);
    std::copy(std::begin(g_libs), std::end(g_libs), libs);
  }

  // 2. Close and destroy every camera object made, then the transport objects through their plug-ins.
  std::vector<MadeCamera> transports;
  for (const MadeCamera& m : made) {
    m.camera->Close();
    ICameraInterface* t = m.camera->GetCameraInterface();
    t->SetCamera(nullptr);
    t->SetCameraCommon(nullptr);
    KovCameraControl::Destroy(m.camera);
    const bool seen = std::any_of(transports.begin(), transports.end(),
                                  [&](const MadeCamera& o) { return o.transport == t; });
    if (!seen) transports.push_back({nullptr, t, m.slot});
  }
  for (const MadeCamera& m : transports)
    if (libs[m.slot].destroy_camera_interface) libs[m.slot].destroy_camera_interface(m.transport);

  // 3. The plug-ins, in slot order: each that can stop its threads (lib_unload) is unloaded; one that
  // cannot stays loaded rather than have its code pulled from under its threads.
  for (int32_t i = 0; i < kPluginSlots; ++i) {
    TransportLibrary& lib = libs[i];
    if (!lib.module || !lib.lib_unload) continue;
    lib.lib_unload();
    kp_lib_unload(lib.module);
  }

  std::lock_guard<std::mutex> guard(g_lock);
  for (TransportLibrary& lib : g_libs) lib = TransportLibrary{};
  g_closing = false;
  MANAGER_LOG(log_trace, kFunction, "KovCameraManager::Close() - closed %d camera objects", static_cast<int>(made.size()));
  return true;
}

// ---- Enumeration ----

int32_t KovCameraManager::GetNumberOfCameras(int32_t, int32_t, int32_t) {
  static const char* const kFunction = "KovCameraManager::GetNumberOfCameras";
  MANAGER_LOG(log_trace, kFunction, "- enter -");
  if (!m_Lock.Lock()) {
    MANAGER_LOG(log_error, kFunction, "***ERROR***: Lock() failed");
    return 0;
  }
  CameraTables fresh;
  for (int32_t i = 0; i < kPluginSlots; ++i) enumerate_plugin(i, fresh);
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_tables = fresh;
  }
  MANAGER_LOG(log_trace, kFunction, "KovCameraManager::GetNumberOfCameras()  returning %d cameras\n", fresh.count);
  m_Lock.Unlock();
  return fresh.count;
}

// ---- Getters ----

KovCamera* KovCameraManager::GetCamera(int32_t index) {
  MANAGER_LOG(log_trace, "KovCameraManager::GetCamera", "Enter : camera_number:%d [0-%d]", index, kMaxCameras);
  if (index < 0 || index >= kMaxCameras) return nullptr;
  KovCameraControl* camera;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    camera = g_tables.camera[index];
  }
  MANAGER_LOG(log_trace, "KovCameraManager::GetCamera", "Exit - camera: 0x%08" PRIxPTR, address(camera));
  return camera;
}

const char* KovCameraManager::GetCameraInterfaceTypeStr(int32_t index) {
  const char* text = table_text(index, &CameraTables::type);
  if (text) MANAGER_LOG(log_trace, "KovCameraManager::GetCameraInterfaceTypeStr", "Camera Interface Type:%s", text);
  return text;
}

const char* KovCameraManager::GetCameraName(int32_t index) {
  const char* text = table_text(index, &CameraTables::name);
  if (text) MANAGER_LOG(log_trace, "KovCameraManager::GetCameraName", "Camera Name:%s", text);
  return text;
}

const char* KovCameraManager::GetCameraSerialNumStr(int32_t index) {
  MANAGER_LOG(log_trace, "KovCameraManager::GetCameraSerialNumStr", "GetCameraSerialNumStr(camera_number:%d)", index);
  const char* text = table_text(index, &CameraTables::serial);
  if (text) MANAGER_LOG(log_trace, "KovCameraManager::GetCameraSerialNumStr", "Camera Serial Number:%s", text);
  return text;
}

const char* KovCameraManager::GetCameraAddressStr(int32_t index, int32_t address_index) {
  static const char* const kFunction = "KovCameraManager::GetCameraAddressStr";
  if (index < 0 || index >= kMaxCameras || address_index < 0 || address_index > kAddressTexts) return nullptr;
  get_camera_port_type_fn port_type = nullptr;
  int32_t lib_index = 0;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (address_index < kAddressTexts) {
      const char* text = g_tables.address[index][address_index];
      if (!text[0]) return nullptr;
      MANAGER_LOG(log_trace, kFunction, "Camera Address:%s", text);
      return text;
    }
    // Address index 3: the USB port type, from the USB plug-in.
    if (!strstr(g_tables.type[index], "USB")) return nullptr;
    port_type = g_libs[kKovUsbSlot].get_camera_port_type;
    lib_index = g_tables.lib_index[index];
    if (g_libs[kKovUsbSlot].module && !port_type) {
      MANAGER_LOG(log_trace, kFunction, "***ERROR***: icamera_libs[offset:%d] didnt have 'get_port_type'\n", kKovUsbSlot);
      return nullptr;
    }
  }
  if (!port_type) return nullptr;
  MANAGER_LOG(log_trace, kFunction, "_icamera_libs[%d].get_camera_port_type(cam_index:%d)", kKovUsbSlot, lib_index);
  return port_type(lib_index);
}

char* KovCameraManager::GetTextArea() { return m_TextAreas[1]; }

int32_t KovCameraManager::SetCameraConnectCallback(CameraConnectCallback callback, void* user) {
  MANAGER_LOG(log_trace, "KovCameraManager::SetCameraConnectCallback",
              "KovCameraManager::SetCameraConnectCallback() cb:0x%08" PRIxPTR, address(callback));
  std::lock_guard<std::mutex> guard(g_lock);
  g_callback = callback;
  g_user = user;
  return 1;
}

// ---- Connection events (on the plug-in's thread) ----

void KovCameraManager::HandleCameraConnectionEvent(int32_t event, int32_t camera, int32_t slot) {
  static const char* const kFunction = "KovCameraManager::HandleCameraConnectionEvent";
  MANAGER_LOG(log_trace, kFunction, "KovCameraManager::HandleConnectionEvent(event_id:%d, offset:%d, cam_index:%d)\n",
              event, slot, camera);

  // 1. Where the camera belongs. Events with no place in the tables are refused, never written.
  TransportLibrary lib;
  int32_t g = -1;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_singleton || g_closing) return;
    if (slot == -1) {
      MANAGER_LOG(log_trace, kFunction,
                  "KovCameraManagerConnectionEvent(event_id:%d, offset:%d) offset is -1 so we bail\n", event, slot);
      return;
    }
    if (slot < 0 || slot >= kPluginSlots || !g_libs[slot].module || g_tables.offset[slot] < 0) {
      MANAGER_LOG(log_error, kFunction, "***ERROR***: event_id:%d from plug-in slot %d, which has no cameras: ignored",
                  event, slot);
      return;
    }
    MANAGER_LOG(log_trace, kFunction, "_kov_camera_index_offset[offset:%d]:%d\n", slot, g_tables.offset[slot]);
    if (camera < 0 || camera >= kMaxCameras - g_tables.offset[slot]) {
      MANAGER_LOG(log_error, kFunction, "***ERROR***: event_id:%d for camera %d of plug-in slot %d: no such slot",
                  event, camera, slot);
      return;
    }
    g = g_tables.offset[slot] + camera;
    lib = g_libs[slot];
    ++g_events_in_flight;  // Close waits for this event's table work
  }
  const char* file = kPluginFiles[slot];

  // 2. A connect: the camera's texts and, unless it sits on a USB 2.0 port, its camera object.
  char name[kTextField] = {}, serial[kTextField] = {}, port[kTextField] = {};
  bool have_port = false, make_object = false;
  KovCameraControl* object = nullptr;
  if (event == KOV_CAMERA_CONNECT) {
    MANAGER_LOG(log_trace, kFunction, "---------ICAMERA_INTERFACE_EVENT_ID_CONNECT-------------");
    if (lib.get_camera_name) {
      copy_text(name, lib.get_camera_name(camera));
      MANAGER_LOG(log_trace, kFunction, "%s - get_camera_name(%d) returned %s ", file, camera, name);
    } else {
      MANAGER_LOG(log_trace, kFunction, "***ERROR***: %s - does not have a get_camera_name() func.)", file);
    }
    if (lib.get_camera_serial_num_str) {
      copy_text(serial, lib.get_camera_serial_num_str(camera));
      MANAGER_LOG(log_trace, kFunction, "%s - get_camera_serial_num_str(%d) returned %s ", file, camera, serial);
    } else {
      MANAGER_LOG(log_trace, kFunction, "***ERROR***: %s - does not have a get_camera_serial_num_str() func.)", file);
    }
    make_object = true;
    if (lib.get_camera_port_type) {
      MANAGER_LOG(log_trace, kFunction, "_icamera_libs[%d].get_camera_port_type(cam_index:%d)", slot, camera);
      copy_text(port, lib.get_camera_port_type(camera));
      have_port = true;
      MANAGER_LOG(log_trace, kFunction, "port_type_str:%s   copying into _kov_camera_interface_type_str[index:%d]", port, g);
      make_object = strstr(port, "USB 2.0") == nullptr;
    }
    if (make_object) {
      MANAGER_LOG(log_trace, kFunction, "calling %s - create_camera_interface(cam_dll_index:%d)\n", file, camera);
      char object_name[kTextField];
      memcpy(object_name, name, sizeof object_name);
      ICameraInterface* t = lib.create_camera_interface(camera, object_name);
      object_name[kTextField - 1] = '\0';
      if (!t) MANAGER_LOG(log_error, kFunction, "***ERROR***: failed to create camera interface\n");
      MANAGER_LOG(log_trace, kFunction, "calling kov_camera_control_create(camera:0x%08" PRIxPTR ", str:%s)", address(t),
                  object_name);
      object = camera_for(t, object_name, slot);
      MANAGER_LOG(log_trace, kFunction,
                  "returned from kov_camera_control_create(camera:0x%08" PRIxPTR ", str:%s) _kov_camera_array[%d]:0x%08" PRIxPTR,
                  address(t), object_name, g, address(object));
    }
  } else if (event == KOV_CAMERA_DISCONNECT) {
    MANAGER_LOG(log_trace, kFunction, "---------ICAMERA_INTERFACE_EVENT_ID_DISCONNECT-------------");
  }

  // 3. Publish the slot. The object it held before stays with the manager until Close.
  CameraConnectCallback callback;
  void* user;
  int32_t made;
  const char *name_text, *serial_text, *type_text;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (event == KOV_CAMERA_CONNECT) {
      if (lib.get_camera_name) copy_text(g_tables.name[g], name);
      if (lib.get_camera_serial_num_str) copy_text(g_tables.serial[g], serial);
      if (have_port) copy_text(g_tables.type[g], port);
      if (make_object) {
        g_tables.camera[g] = object;
        g_tables.lib_index[g] = static_cast<int8_t>(camera);
        g_tables.lib_slot[g] = static_cast<int8_t>(slot);
      }
    }
    --g_events_in_flight;
    g_events_done.notify_all();
    callback = g_callback;
    user = g_user;
    made = g_callbacks_made;
    if (callback) ++g_callbacks_made;
    name_text = g_tables.name[g];
    serial_text = g_tables.serial[g];
    type_text = g_tables.type[g];
  }

  // 4. The application, on this thread, without the lock.
  MANAGER_LOG(log_trace, kFunction, "KovCameraManager::HandleCameraConnectionEvent() - event_id:%d index:%d ", event, g);
  MANAGER_LOG(log_trace, kFunction,
              "KovCameraManager::HandleCameraConnectionEvent() - _kovCameraManager->m_CameraConnectCallback:0x%08" PRIxPTR,
              address(callback));
  if (!callback) return;
  MANAGER_LOG(log_trace, kFunction,
              "KovCameraManager::HandleCameraConnectionEvent() %d - CALLING _kovCameraManager->m_CameraConnectCallback()", made);
  callback(event, g, name_text, serial_text, type_text, user);
  MANAGER_LOG(log_trace, kFunction,
              "KovCameraManager::HandleCameraConnectionEvent() %d - RETURNED from _kovCameraManager->m_CameraConnectCallback()",
              made);
}

void CameraConnectionEventThunk(int32_t event, int32_t camera, int32_t slot) {
  KovCameraManager::HandleCameraConnectionEvent(event, camera, slot);
}

}  // namespace kov::plugin_sdk
