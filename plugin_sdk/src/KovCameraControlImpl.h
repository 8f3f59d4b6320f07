// KovCameraControlImpl: the members of one camera object and its implementation steps. KovCameraControl
// derives from it privately; each topic's steps live in a .cpp of their own (KovCameraControlImpl.cpp:
// construction and the monochrome steps; KovCameraControlImplDemosaic.cpp: demosaic; ...).
//
// Threads: the application's threads and the transport plug-in's threads reach the members through the
// camera object's two faces. The channel lock serialises every whole exchange on the transport's data
// channel (a sync transfer, a text command with its reply); the image manager locks its own lists.
// Owns: the protocol objects, the image manager and the parameter block for the object's whole life;
// m_Camera is borrowed (its plug-in owns and destroys it).
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ChannelLock.h"
#include "ColorPipeline.h"
#include "DownloadProgress.h"
#include "ImageManager.h"
#include "KovCameraControlImplDemosaic.h"
#include "KovCameraControlImplMono.h"
#include "SyncTable.h"
#include "TapBalance.h"
#include "TextProtocol.h"
#include "kov/module_logger.h"
#include "kov/plugin_sdk/plugin.h"

namespace kov::plugin_sdk {


// Sizes of the parameter translation tables (values in the parameter operations).
inline constexpr int kParameterTranslateCount = KOV_MAX_PARAMS;  // 73
inline constexpr int kParameterAttrTranslateCount = 7;

// A 3 x 3 colour matrix as the camera's readers give it: row-major doubles.
struct ColorMatrix3 {
  double m[9];
  static constexpr ColorMatrix3 Identity() { return {{1, 0, 0, 0, 1, 0, 0, 0, 1}}; }
};

class KovCameraControlImpl {
 public:
  explicit KovCameraControlImpl(const char* name);
  ~KovCameraControlImpl();
  KovCameraControlImpl(const KovCameraControlImpl&) = delete;
  KovCameraControlImpl& operator=(const KovCameraControlImpl&) = delete;

  // The name the object was created with: the group id of its loggers and its members' loggers.
  const char* ImplName() const { return m_Name.c_str(); }

  // ---- The camera's colour readers (KovCameraControlImplReaders.cpp) ----
  // One matrix coefficient: the sync table text at index read as a finite decimal number.
  bool GetColorMatrixCoefficient(int32_t index, double* out);
  // CCM_1_1 .. CCM_3_3 and DWB_1_1 .. DWB_3_3 row by row; the identity when any read fails.
  ColorMatrix3 GetCameraCorrectionMatrix();
  ColorMatrix3 GetDefaultWhiteBalanceMatrix();
  // CFA_PHASE when it is 1 to 4, else (and when the read fails) 0.
  int32_t GetCfaPhase();

  // Monochrome post-processing, in place, on the thread that takes the image (KovCameraControlImplMono.h).
  bool PostProcessImage(KovImageInternal* image);
  bool PostProcessTapBalance(KovImageInternal* image);
  bool PostProcessUnpack(KovImageInternal* image);
  bool DeinterleaveTaps(KovImageInternal* image);
  bool PostProcessSubImage(KovImageInternal* image, int32_t a, int32_t b, int32_t c, int32_t d);
  bool PostProcessBinImage(KovImageInternal* image, int32_t fy, int32_t fx);
  bool PostProcessAverageImage(KovImageInternal* image);
  mono::MonoSteps MonoStepValues();  // what the steps read of this object

  // Colour post-processing, in place, on the thread that takes the image (KovCameraControlImplColor.cpp):
  // mono steps, demosaic and, with mode 1, the scratch-pad callback and the main pipeline.
  KovColorImage* PostProcessColorImage(int32_t mode, KovImageInternal* image);
  // The planar form (vector flag, mode 1, samples of at most 14 bits, planes at hand) or the interleaved
  // one; true when the planar form ran, and the image then takes the vector transform.
  bool DemosaicColorImage(KovImageInternal* image, int32_t mode);
  bool DemosaicColorImageImpl(KovImageInternal* image, detail::DemosaicForm form);
  int32_t PhaseAt(int32_t row, int32_t column, int32_t x0, int32_t y0) const;
  bool ApplyInputLinearization(KovImageInternal* image, ColorPipeline& pipeline);
  bool ApplyColorTransform(KovImageInternal* image, ColorPipeline& pipeline);
  bool ApplyOutputNonLinearization(KovImageInternal* image, ColorPipeline& pipeline);
  bool ConcatenateColorTransformImpl(ColorPipeline& pipeline, int32_t type, int32_t bits);
  // The scratch-pad pipeline's active matrix on an image (input table, transform, output table), for the
  // application's scratch-pad callback; sets m_ScratchPadInvoked. The image this camera is colouring takes
  // its planes; any other takes its interleaved colour buffer only.
  bool ScratchPadPostProcessImageImpl(KovColorImage* image);
  // CCM_OUTPUT_COLOR_SPACE: "XYZ" sets both pipelines' XYZ flag, "CCIR 709" clears it, anything else
  // clears it with an error line.
  void ConfigureColorPipelineOutputColorSpace();
  // The camera's correction and white balance matrices into the four matrices of both pipelines.
  void StoreCameraColorMatrices(const ColorMatrix3& correction, const ColorMatrix3& white_balance);

 protected:
  // ---- Members, in construction order ----
  std::string m_Name;
  ModuleLogger m_ImplLogger;
  int32_t m_ExposureUnit = 0;        // KOV_PARAM_EXPOSURE_TIME unit: 0 microseconds, 1 milliseconds
  int32_t m_TapsIndex = -1;          // last KOV_PARAM_TAPS_INDEX written
  int32_t m_ReadoutSpeedIndex = -1;  // last KOV_PARAM_READOUT_SPEED_INDEX written
  ICameraInterface* m_Camera = nullptr;
  int32_t m_ParameterTranslateTable[kParameterTranslateCount] = {};
  int32_t m_ParameterAttrTranslateTable[kParameterAttrTranslateCount] = {8, 4, 5, 9, 6, 7, 10};
  int32_t m_CameraOpened = 0;

  // The application's callbacks and their context values: written by the application's thread, read by
  // the plug-in's threads (an event racing a registration reaches the old or the new callback).
  std::atomic<KovCameraControlCallback> m_CameraControlCallback{nullptr};
  std::atomic<KovCameraControlCallbackEx> m_CameraControlCallbackEx{nullptr};
  std::atomic<void*> m_CameraControlContext{nullptr};  // shared by both control callbacks
  std::atomic<KovImageNotificationCallback> m_ImageNotificationCallback{nullptr};
  std::atomic<void*> m_ImageNotificationContext{nullptr};
  std::atomic<KovImageCallback> m_ImageCallback{nullptr};
  std::atomic<void*> m_ImageCallbackContext{nullptr};

  // The attribute selection of the parameter operations.
  int32_t m_KOVParamIndex = 0;
  int32_t m_KOVAttrID = 0;
  int32_t m_SyncTableParamIndex = 0;
  int32_t m_SyncTableAttrIndex = 0;

  std::atomic<KovTextReplyCallback> m_TextReplyCallback{nullptr};
  std::atomic<void*> m_TextReplyContext{nullptr};

  std::atomic<int32_t> m_LastError{KOV_NO_ERROR};  // last transport result (the plug-in's start writes it too)
  CameraParameterBlock m_CameraParameterBlock = {};

  // The channel lock is declared before the protocols that hold it, so it outlives them.
  ChannelLock m_ChannelLock;
  SyncTable m_SyncTable;
  TextProtocol m_TextProtocol;
  TapBalance m_TapBalance;
  ImageManager m_ImageManager;

  uint8_t m_StartFlag = 0;
  DownloadProgress* m_ProgressWindow = nullptr;  // the download display while tables are fetched

  // Averaging state: depth, frames held and next slot are m_ImageAvg.m_ImageAvgFrameCountMax,
  // m_ImageAvgFrameCount and m_ImageAvgFrameIndex; the buffer update sets it with m_ImageAvg.Reset.
  mono::ImageAverageRing m_ImageAvg;
  std::vector<uint16_t> m_TapRow;  // the 2-tap reordering's scratch row

  uint8_t m_InstructionSet = 0;  // 1 when AVX2 and FMA are usable (taken once at construction)
  // The main and the scratch-pad pipeline; their four matrices take the processor test's answer.
  ColorPipeline m_MainPipeline{m_InstructionSet != 0, m_Name.c_str()};
  ColorPipeline m_ScratchPipeline{m_InstructionSet != 0, m_Name.c_str()};
  KovImageInternal* m_PlanarImage = nullptr;  // the image whose colour planes hold the last demosaic

  // Scratch-pad state.
  uint8_t m_ScratchPadInvoked = 0;
  KovScratchPadCallback m_ScratchPadCallback = nullptr;
  void* m_ScratchPadContext = nullptr;

 private:
  ColorMatrix3 ReadMatrix(int32_t first_index);
};

}  // namespace kov::plugin_sdk
