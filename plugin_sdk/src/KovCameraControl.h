// KovCameraControl: the one concrete camera object. The application sees it as KovCamera (through
// KovCameraInternal), the transport plug-in as IKovCameraCommon; the members lie in KovCameraControlImpl.
// Operations of each topic are defined in a .cpp of their own: KovCameraControl.cpp (creation, open,
// close, name, stop, text command, destruction), KovCameraControlParameters.cpp, KovCameraControlConnect.cpp,
// and so on. Operations not declared here keep the KovCamera defaults.
//
// Threads: Open, Close and the name operations are meant for one application thread; the plug-in calls
// the IKovCameraCommon face from its own threads meanwhile. Every exchange on the data channel holds the
// camera's channel lock for its whole length.
// Owns: its members (KovCameraControlImpl); the transport object is borrowed from its plug-in. The camera
// manager creates, closes and deletes camera objects.
#pragma once

#include <stdint.h>

#include <memory>

#include "KovCameraControlImpl.h"
#include "UnitLogger.h"
#include "kov/module_logger.h"
#include "kov/plugin_sdk/plugin.h"

namespace kov::plugin_sdk {

namespace internal {

// KovCamera and IKovCameraCommon both have GetPendingImage() (the application's takes an image and
// post-processes it; the plug-in's moves the oldest pending image to the in-use list). One declaration in
// the camera object would override both, so each face forwards its own to a renamed operation.
class ApplicationFace : public KovCameraInternal {
 public:
  KovImage* GetPendingImage() final { return ApplicationGetPendingImage(); }

 protected:
  virtual KovImage* ApplicationGetPendingImage() { return nullptr; }
};

class PluginFace : public IKovCameraCommon {
 public:
  KovImageInternal* GetPendingImage() final { return PluginGetPendingImage(); }

 protected:
  virtual KovImageInternal* PluginGetPendingImage() = 0;
  ~PluginFace() = default;
};

}  // namespace internal

class KovCameraControl final : public internal::ApplicationFace,
                               public internal::PluginFace,
                               private KovCameraControlImpl {
 public:
  // The camera object for transport t, bound to it (SetCameraCommon); null for a null t (nothing is
  // called on t then) or when no object can be made.
  static KovCameraControl* Create(ICameraInterface* t, const char* name);
  // Deletes a camera object and releases the class-wide logger (the manager's teardown of each object).
  static void Destroy(KovCameraControl* camera);
  // The class-wide logger (module id "KovCameraControl", empty group id) and its release.
  static std::shared_ptr<ModuleLogger> GetLogger();
  static void ReleaseLogger();

  explicit KovCameraControl(const char* name);
  ~KovCameraControl() override;

  // ---- KovCamera ----
  bool Open() override;
  bool Close() override;
  bool IsOpen(int32_t* open) override;
  const char* GetCameraName() override;
  bool SetCameraName(const char* name) override;
  // Parameters (KovCameraControlParameters.cpp).
  int32_t GetDataTypeSize(int32_t type) override;
  bool GetParameter(int32_t id, int32_t size, void* data) override;
  int32_t GetIntParameter(int32_t id) override;
  bool SetIntParameter(int32_t id, int32_t value) override;
  bool SetParameter(int32_t id, void* data) override;

  // ---- Acquisition (KovCameraControlAcquisition.cpp) ----
  bool ResetCamera() override;
  bool Start(int32_t value) override;
  bool Start() override;
  bool Stop() override;
  int32_t InterfaceOperation22() override;
  bool InterfaceOperation31(int32_t value) override;
  bool ResetExposureTime() override;
  bool StartTriggerAcquisition() override;
  bool StopTriggerAcquisition(bool rearm) override;
  bool IssueSoftwareTrigger() override;
  double InterfaceValue24() override;
  double InterfaceValue25() override;
  double InterfaceValue26() override;
  double InterfaceValue27() override;
  int32_t GetCameraInterfaceType() override;
  // "cam.calc", "cam.arm", "cam.stop", "cam.trig sw on" (or a prefix of one): the command is sent; the
  // result is the text after "cam.", null without that prefix.
  const char* CameraCommand(const char* text);
  bool EnableHWTrigger(bool enable);

  // ---- Image delivery, errors, callbacks, events, raw channel (KovCameraControlDelivery.cpp) ----
  KovImage* ApplicationGetPendingImage() override;  // KovCamera::GetPendingImage
  KovImage* GetLastPendingImage() override;
  bool FreeAllPendingImages() override;
  bool FreeImage(KovImage* image) override;
  const char* GetErrorStr() override;
  int32_t GetLastErrorCode() override;
  bool ClearError() override;
  bool SetTextCommand(const char* text) override;
  bool SetTextCommandResponseCallback(KovTextReplyCallback fn, void* context) override;
  bool SetCameraControlCallback(KovCameraControlCallback fn, void* context) override;
  bool SetCameraControlCallbackEx(KovCameraControlCallbackEx fn, void* context) override;
  bool SetImageNotificationCallback(KovImageNotificationCallback fn, void* context) override;
  bool SetImageCallback(KovImageCallback fn, void* context) override;
  int32_t SendData(const void* data, int32_t length) override;
  int32_t RecvData(void* data, int32_t length, int32_t timeout_ms) override;
  // A camera event from the plug-in (through kov_event_handler), passed to the application's callbacks.
  void EventCallback(const CameraEvent* event);
  // The handler of image callbacks from the plug-in (through kov_image_handler).
  void ImageCallback(int32_t kind);

  // ---- KovColorCamera (KovCameraControlColor.cpp): the main pipeline's edits and colour images ----
  bool Reserved37(int32_t value) override;
  bool ConcatenateColorTransformType(int32_t type, int32_t bits) override;
  bool ConcatenateColorTransform(const double* matrix) override;
  bool SetInputLinearizationLut(const int32_t* entries, int32_t channels, int32_t bits) override;
  bool SetOutputNonLinearizationLut(const int32_t* entries, int32_t channels, int32_t bits) override;
  void ClearColorPipeline() override;
  bool CommitColorPipeline() override;
  KovColorImage* GetPendingColorImage(int32_t mode) override;
  KovColorImage* GetLastPendingColorImage(int32_t mode) override;
  bool FreeColorImage(KovColorImage* image) override;
  // The scratch-pad pipeline: the same edits on its own matrices, run by the application's callback.
  bool SetScratchPadCallback(KovScratchPadCallback fn, void* context) override;
  bool ScratchPadPostProcessImageImpl(KovColorImage* image) override;
  bool ScratchPadConcatenateColorTransformType(int32_t type, int32_t bits) override;
  bool ScratchPadConcatenateColorTransform(const double* matrix) override;
  bool ScratchPadSetInputLinearizationLut(const int32_t* entries, int32_t channels, int32_t bits) override;
  bool ScratchPadSetOutputNonLinearizationLut(const int32_t* entries, int32_t channels, int32_t bits) override;
  bool ScratchPadClearColorPipeline() override;
  bool ScratchPadCommitColorPipeline() override;
  // False only when the camera's colour filter type is "mono" (true before any connection).
  bool IsColorCamera() override;

  // ---- Tap balance (KovCameraControlTapBalance.cpp) ----
  bool EnableTapBalance(int32_t selector, bool enable) override;
  bool TapBalanceSelectTable(int32_t select) override;
  bool TapBalanceGetTableConfig(int32_t* rows, int32_t* taps) override;
  bool TapBalanceGetTableData(int32_t row, float* mv, float* tap1, float* tap2, float* tap3, float* tap4) override;
  bool TapBalanceGetTableDataRow(int32_t row, float* mv, float* tap1, float* tap2) override;
  bool TapBalanceSetTableConfig(int32_t rows, int32_t taps) override;
  bool TapBalanceSetTableData(int32_t row, float mv, float tap1, float tap2, float tap3, float tap4) override;
  bool TapBalanceSetTableDataRow(int32_t row, float mv, float tap1, float tap2) override;
  bool TapBalanceOperation17() override;
  bool TapBalanceLoadDataFromMasterFile(const char* file_name) override;
  bool TapBalanceWriteDataToCamera() override;

  // ---- KovCameraInternal ----
  ICameraInterface* GetCameraInterface() override;
  int32_t GetImageAverageFrameCount() override;
  bool SetImageAverageFrameCount(int32_t count) override;

  // ---- IKovCameraCommon ----
  int32_t ConnectCommon() override;  // KovCameraControlConnect.cpp
  int32_t StopCommon() override;
  int32_t StartCommon() override;
  int32_t StartTriggerCommon() override;
  int32_t SendTextCommandCommon(const char* text, bool wait_for_reply) override;
  int32_t GetCameraParameter() override;
  CameraParameterBlock* GetCameraParameterBlock() override;
  int32_t UpdateTapBalanceGain() override;
  KovImageInternal* GetFreeImage() override;
  KovImageInternal* PluginGetPendingImage() override;  // IKovCameraCommon::GetPendingImage
  bool SetPendingImage(KovImageInternal* image) override;
  bool ReleaseImage(KovImageInternal* image) override;
  void FillImageInfo(KovImageInternal* image) override;
  void FreeAllInUseImages() override;

  // The camera's last transport result (kept in m_LastError).
  int32_t LastError() const { return m_LastError; }

 private:
  // The oldest pending image, moved to the in-use list and stamped with its hand-over times.
  KovImageInternal* GetPendingImageImpl();
  // The two colour image readers: `take` (GetPendingImageImpl or the image manager's newest) gives the
  // image, which is logged under `function` with the reader's `name` and post-processed in `mode`.
  template <class Take>
  KovColorImage* TakeColorImage(const char* function, const char* name, int32_t mode, Take take);
  // Acquisition steps.
  int32_t InterfaceType();                           // the transport's type, 0 without one
  bool Command(const char* text, char* reply = nullptr);  // one text command, its reply into 256 bytes
  int32_t ReadValue(int32_t index);                  // a sync table read, 0 when it fails
  bool TriggerOnLineAOnly(bool first_letter_only);
  bool WaitUntilCalculated(bool pause_first);
  int32_t AcquisitionSetUp(bool averaging_is_fatal);
  int32_t PrepareImageFormat();
  int32_t PrepareImageBuffers();
  int32_t UpdateImageAvgBuffer();

  // Registers kov_event_handler with the transport and enables its events (slots 29 to 31).
  bool RegisterEventHandler();
  // Binds the object to its transport: m_Camera and the protocols' channel.
  void Bind(ICameraInterface* t);
  void LogAttrTranslateTable(ModuleLogger& logger, const char* function);

  // ---- Parameters (KovCameraControlParameters.cpp) ----
  // The sync table index of each public parameter id: -1 none, -2 answered on the host.
  static const int32_t kParameterSyncIndex[KOV_MAX_PARAMS];
  static const char* ParameterName(int32_t id);
  bool GetHostParameter(int32_t id, int32_t size, void* data);
  bool GetParameterAttribute(void* data);
  bool UpdateParameters();  // the calculation handshake

  // ---- Connection set-up (KovCameraControlConnect.cpp) ----
  int32_t ParseFpgaVersion(const char* reply, char (&text)[64]);

 protected:
  // The object's own members, after those of KovCameraControlImpl.
  ModuleLogger m_ControlLogger;
  int64_t m_ModelTiming[6] = {};
};

}  // namespace kov::plugin_sdk
