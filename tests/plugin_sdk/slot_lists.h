// Every operation of the plug-in and application interfaces as X-lists: (label, name, result, parameters,
// arguments). The probe library (a stand-in plug-in) and the test (a stand-in application) are compiled
// apart from these lists and each implements one side, so a call through a table that lands anywhere but
// on the operation of the same label shows as a wrong label.
#pragma once

#include <type_traits>

#include "kov/plugin_sdk/plugin.h"

namespace slots {
namespace sdk = kov::plugin_sdk;
}

// The transport side, which the plug-in implements. ProbeTransport expands each row into an
// override, so SetFrameCount becomes `void SetFrameCount(int32_t) override`, with a body that
// stores its label and returns zero<void>(). The override keyword makes a row whose parameters or
// result do not match the interface a compile error. The row order here does not set the table
// order, which comes from the interface's own declaration. Parameters and arguments keep their
// parentheses so that their commas pass as one macro argument. A // comment inside the list would
// swallow the remaining rows, because continued lines are joined before comments are removed.
#define ICAMERA_INTERFACE_SLOTS(X)                                                                  \
  X("SetCameraCommon", SetCameraCommon, void, (sdk::IKovCameraCommon*), (nullptr))                 \
  X("InterfaceSlot1", InterfaceSlot1, int32_t, (), ())                                             \
  X("InterfaceSlot2", InterfaceSlot2, int32_t, (), ())                                             \
  X("Connect", Connect, int32_t, (), ())                                                           \
  X("Disconnect", Disconnect, int32_t, (), ())                                                     \
  X("InterfaceSlot5", InterfaceSlot5, int32_t, (), ())                                             \
  X("SendData", SendData, int32_t, (int32_t, const void*), (0, nullptr))                           \
  X("RecvData", RecvData, int32_t, (int32_t, void*, int32_t), (0, nullptr, 0))                     \
  X("InterfaceSlot8", InterfaceSlot8, int32_t, (), ())                                             \
  X("Start", Start, int32_t, (), ())                                                               \
  X("Stop", Stop, int32_t, (), ())                                                                 \
  X("GetInterfaceType", GetInterfaceType, int32_t, (), ())                                         \
  X("PrepareAcquisition", PrepareAcquisition, int32_t, (sdk::CameraParameterBlock*), (nullptr))    \
  X("SetupImageBuffers", SetupImageBuffers, int32_t, (int32_t, sdk::CameraParameterBlock*), (1, nullptr)) \
  X("SetupImageFormat", SetupImageFormat, int32_t, (sdk::CameraParameterBlock*), (nullptr))        \
  X("SetFrameCount", SetFrameCount, void, (int32_t), (3))                                          \
  X("InterfaceSlot16", InterfaceSlot16, int32_t, (), ())                                           \
  X("SetImageCallback", SetImageCallback, bool, (sdk::kov_image_handler_fn, void*), (nullptr, nullptr)) \
  X("SetEventCallback", SetEventCallback, bool, (sdk::kov_event_handler_fn, void*), (nullptr, nullptr)) \
  X("EnableEvents", EnableEvents, bool, (int32_t), (11))                                           \
  X("InterfaceSlot20", InterfaceSlot20, int32_t, (), ())                                           \
  X("InterfaceSlot21", InterfaceSlot21, int32_t, (), ())                                           \
  X("InterfaceOperation22", InterfaceOperation22, int32_t, (), ())                                 \
  X("GetDroppedFrames", GetDroppedFrames, int32_t, (), ())                                         \
  X("InterfaceValue24", InterfaceValue24, double, (), ())                                          \
  X("InterfaceValue25", InterfaceValue25, double, (), ())                                          \
  X("InterfaceValue26", InterfaceValue26, double, (), ())                                          \
  X("InterfaceValue27", InterfaceValue27, double, (), ())                                          \
  X("InterfaceSlot28", InterfaceSlot28, int32_t, (), ())                                           \
  X("StartTriggerAcquisition", StartTriggerAcquisition, int32_t, (), ())                           \
  X("StopTriggerAcquisition", StopTriggerAcquisition, bool, (), ())                                \
  X("InterfaceOperation31", InterfaceOperation31, bool, (int32_t), (5))                            \
  X("GetLedEnable", GetLedEnable, bool, (uint8_t*), (nullptr))                                     \
  X("SetLedEnable", SetLedEnable, bool, (bool), (true))                                            \
  X("SetCamera", SetCamera, void, (sdk::KovCameraInternal*), (nullptr))                            \
  X("GetCamera", GetCamera, sdk::KovCameraInternal*, (), ())

// Operations that a plug-in calls on the object it is given. probe_call_common turns each row into
// a statement and drops the result, so the fifth becomes `p->SendTextCommandCommon ("x", true);`.
// The calls run in list order, which lets a receiver compare its recorded sequence with these
// labels row by row. That order is not a working camera session: StopCommon comes before
// StartCommon. SetPendingImage, ReleaseImage and FillImageInfo are passed null images, so the
// object behind p must record the call without dereferencing its argument.
#define ICAMERA_COMMON_SLOTS(X)                                                                          \
  X("ConnectCommon", ConnectCommon, int32_t, (), ())                                                     \
  X("StopCommon", StopCommon, int32_t, (), ())                                                           \
  X("StartCommon", StartCommon, int32_t, (), ())                                                         \
  X("StartTriggerCommon", StartTriggerCommon, int32_t, (), ())                                           \
  X("SendTextCommandCommon", SendTextCommandCommon, int32_t, (const char*, bool), ("x", true))          \
  X("GetCameraParameter", GetCameraParameter, int32_t, (), ())                                           \
  X("GetCameraParameterBlock", GetCameraParameterBlock, sdk::CameraParameterBlock*, (), ())             \
  X("UpdateTapBalanceGain", UpdateTapBalanceGain, int32_t, (), ())                                       \
  X("GetFreeImage", GetFreeImage, sdk::KovImageInternal*, (), ())                                        \
  X("GetPendingImage", GetPendingImage, sdk::KovImageInternal*, (), ())                                  \
  X("SetPendingImage", SetPendingImage, bool, (sdk::KovImageInternal*), (nullptr))                       \
  X("ReleaseImage", ReleaseImage, bool, (sdk::KovImageInternal*), (nullptr))                             \
  X("FillImageInfo", FillImageInfo, void, (sdk::KovImageInternal*), (nullptr))                           \
  X("FreeAllInUseImages", FreeAllInUseImages, void, (), ())

// Camera operations, called through a KovCameraInternal pointer by probe_call_camera. Start is
// overloaded, so its two rows share a name and differ in label: "Start(value)" expands to
// `p->Start (1)` and "Start()" to `p->Start ()`, which shows if the overloads are swapped in the
// table. A label identifies an operation only within its own list, since GetPendingImage, SendData
// and others appear in more than one. Signatures differ between lists too: SendData takes data
// then length here but length then data on the transport, and StopTriggerAcquisition takes a bool
// only here. Copying a row from one list to another therefore needs its types and arguments
// checked.
#define KOV_CAMERA_SLOTS(X)                                                                                   \
  X("Open", Open, bool, (), ())                                                                              \
  X("Close", Close, bool, (), ())                                                                            \
  X("IsOpen", IsOpen, bool, (int32_t*), (nullptr))                                                           \
  X("GetCameraName", GetCameraName, const char*, (), ())                                                     \
  X("SetCameraName", SetCameraName, bool, (const char*), ("n"))                                              \
  X("GetDataTypeSize", GetDataTypeSize, int32_t, (int32_t), (7))                                             \
  X("GetParameter", GetParameter, bool, (int32_t, int32_t, void*), (1, 4, nullptr))                          \
  X("GetIntParameter", GetIntParameter, int32_t, (int32_t), (2))                                             \
  X("SetIntParameter", SetIntParameter, bool, (int32_t, int32_t), (2, 3))                                    \
  X("SetParameter", SetParameter, bool, (int32_t, void*), (2, nullptr))                                      \
  X("ResetCamera", ResetCamera, bool, (), ())                                                                \
  X("GetPendingImage", GetPendingImage, sdk::KovImage*, (), ())                                              \
  X("GetLastPendingImage", GetLastPendingImage, sdk::KovImage*, (), ())                                      \
  X("FreeAllPendingImages", FreeAllPendingImages, bool, (), ())                                              \
  X("FreeImage", FreeImage, bool, (sdk::KovImage*), (nullptr))                                               \
  X("Start(value)", Start, bool, (int32_t), (1))                                                             \
  X("Start()", Start, bool, (), ())                                                                          \
  X("Stop", Stop, bool, (), ())                                                                              \
  X("Reserved18", Reserved18, int32_t, (), ())                                                               \
  X("Reserved19", Reserved19, int32_t, (), ())                                                               \
  X("InterfaceOperation22", InterfaceOperation22, int32_t, (), ())                                           \
  X("InterfaceOperation31", InterfaceOperation31, bool, (int32_t), (4))                                      \
  X("ResetExposureTime", ResetExposureTime, bool, (), ())                                                    \
  X("GetErrorStr", GetErrorStr, const char*, (), ())                                                         \
  X("GetLastErrorCode", GetLastErrorCode, int32_t, (), ())                                                   \
  X("ClearError", ClearError, bool, (), ())                                                                  \
  X("Reserved26", Reserved26, bool, (int32_t, int32_t, int32_t), (1, 2, 3))                                  \
  X("SetTextCommand", SetTextCommand, bool, (const char*), ("t"))                                            \
  X("SetTextCommandResponseCallback", SetTextCommandResponseCallback, bool, (sdk::KovTextReplyCallback, void*), (nullptr, nullptr)) \
  X("SetCameraControlCallback", SetCameraControlCallback, bool, (sdk::KovCameraControlCallback, void*), (nullptr, nullptr)) \
  X("SetCameraControlCallbackEx", SetCameraControlCallbackEx, bool, (sdk::KovCameraControlCallbackEx, void*), (nullptr, nullptr)) \
  X("SetImageNotificationCallback", SetImageNotificationCallback, bool, (sdk::KovImageNotificationCallback, void*), (nullptr, nullptr)) \
  X("SetImageCallback", SetImageCallback, bool, (sdk::KovImageCallback, void*), (nullptr, nullptr))          \
  X("StartTriggerAcquisition", StartTriggerAcquisition, bool, (), ())                                        \
  X("StopTriggerAcquisition", StopTriggerAcquisition, bool, (bool), (true))                                  \
  X("IssueSoftwareTrigger", IssueSoftwareTrigger, bool, (), ())                                              \
  X("Reserved37", Reserved37, bool, (int32_t), (0))                                                          \
  X("ConcatenateColorTransformType", ConcatenateColorTransformType, bool, (int32_t, int32_t), (0, 14))      \
  X("ConcatenateColorTransform", ConcatenateColorTransform, bool, (const double*), (nullptr))               \
  X("SetInputLinearizationLut", SetInputLinearizationLut, bool, (const int32_t*, int32_t, int32_t), (nullptr, 3, 12)) \
  X("SetOutputNonLinearizationLut", SetOutputNonLinearizationLut, bool, (const int32_t*, int32_t, int32_t), (nullptr, 3, 12)) \
  X("ClearColorPipeline", ClearColorPipeline, void, (), ())                                                  \
  X("CommitColorPipeline", CommitColorPipeline, bool, (), ())                                                \
  X("GetPendingColorImage", GetPendingColorImage, sdk::KovColorImage*, (int32_t), (1))                       \
  X("GetLastPendingColorImage", GetLastPendingColorImage, sdk::KovColorImage*, (int32_t), (1))               \
  X("FreeColorImage", FreeColorImage, bool, (sdk::KovColorImage*), (nullptr))                                \
  X("EnableTapBalance", EnableTapBalance, bool, (int32_t, bool), (0, true))                                  \
  X("TapBalanceSelectTable", TapBalanceSelectTable, bool, (int32_t), (1))                                    \
  X("TapBalanceGetTableConfig", TapBalanceGetTableConfig, bool, (int32_t*, int32_t*), (nullptr, nullptr))    \
  X("TapBalanceGetTableData", TapBalanceGetTableData, bool, (int32_t, float*, float*, float*, float*, float*), (0, nullptr, nullptr, nullptr, nullptr, nullptr)) \
  X("TapBalanceGetTableDataRow", TapBalanceGetTableDataRow, bool, (int32_t, float*, float*, float*), (0, nullptr, nullptr, nullptr)) \
  X("TapBalanceSetTableConfig", TapBalanceSetTableConfig, bool, (int32_t, int32_t), (4, 2))                 \
  X("TapBalanceSetTableData", TapBalanceSetTableData, bool, (int32_t, float, float, float, float, float), (0, 1.f, 1.f, 1.f, 1.f, 1.f)) \
  X("TapBalanceSetTableDataRow", TapBalanceSetTableDataRow, bool, (int32_t, float, float, float), (0, 1.f, 1.f, 1.f)) \
  X("TapBalanceOperation17", TapBalanceOperation17, bool, (), ())                                            \
  X("TapBalanceLoadDataFromMasterFile", TapBalanceLoadDataFromMasterFile, bool, (const char*), ("m"))       \
  X("TapBalanceWriteDataToCamera", TapBalanceWriteDataToCamera, bool, (), ())                                \
  X("Reserved58", Reserved58, bool, (), ())                                                                  \
  X("InterfaceValue24", InterfaceValue24, double, (), ())                                                    \
  X("InterfaceValue25", InterfaceValue25, double, (), ())                                                    \
  X("InterfaceValue26", InterfaceValue26, double, (), ())                                                    \
  X("InterfaceValue27", InterfaceValue27, double, (), ())                                                    \
  X("GetCameraInterfaceType", GetCameraInterfaceType, int32_t, (), ())                                       \
  X("SendData", SendData, int32_t, (const void*, int32_t), (nullptr, 0))                                     \
  X("RecvData", RecvData, int32_t, (void*, int32_t, int32_t), (nullptr, 0, 0))                               \
  X("GetImageAverageFrameCount", GetImageAverageFrameCount, int32_t, (), ())                                 \
  X("SetImageAverageFrameCount", SetImageAverageFrameCount, bool, (int32_t), (3))                            \
  X("IsColorCamera", IsColorCamera, bool, (), ())                                                            \
  X("SetScratchPadCallback", SetScratchPadCallback, bool, (sdk::KovScratchPadCallback, void*), (nullptr, nullptr)) \
  X("ScratchPadPostProcessImageImpl", ScratchPadPostProcessImageImpl, bool, (sdk::KovColorImage*), (nullptr)) \
  X("ScratchPadConcatenateColorTransformType", ScratchPadConcatenateColorTransformType, bool, (int32_t, int32_t), (8, 14)) \
  X("ScratchPadConcatenateColorTransform", ScratchPadConcatenateColorTransform, bool, (const double*), (nullptr)) \
  X("ScratchPadSetInputLinearizationLut", ScratchPadSetInputLinearizationLut, bool, (const int32_t*, int32_t, int32_t), (nullptr, 3, 12)) \
  X("ScratchPadSetOutputNonLinearizationLut", ScratchPadSetOutputNonLinearizationLut, bool, (const int32_t*, int32_t, int32_t), (nullptr, 3, 12)) \
  X("ScratchPadClearColorPipeline", ScratchPadClearColorPipeline, bool, (), ())                              \
  X("ScratchPadCommitColorPipeline", ScratchPadCommitColorPipeline, bool, (), ())                            \
  X("GetCameraInterface", GetCameraInterface, sdk::ICameraInterface*, (), ())

// Operations of the top-level SDK object, called by probe_call_sdk in this order with the results
// ignored. Open and Close both run before the first query, so a receiver that records every row
// must answer GetCamera(0) and the name look-ups without depending on an open state. Ignoring the
// results matters for the rows that return pointers: a receiver that answers with zero<const
// char*>() hands back null, not an empty string, and nothing here may read it. Arguments are small
// fixed values that fit the parameter types, as in `p->GetCameraAddressStr (0, 1);`.
#define KOV_SDK_SLOTS(X)                                                                                      \
  X("Open", Open, bool, (), ())                                                                              \
  X("Close", Close, bool, (), ())                                                                            \
  X("GetNumberOfCameras", GetNumberOfCameras, int32_t, (), ())                                               \
  X("GetCamera", GetCamera, sdk::KovCamera*, (int32_t), (0))                                                 \
  X("GetCameraInterfaceTypeStr", GetCameraInterfaceTypeStr, const char*, (int32_t), (0))                     \
  X("GetCameraAddressStr", GetCameraAddressStr, const char*, (int32_t, int32_t), (0, 1))                     \
  X("GetCameraName", GetCameraName, const char*, (int32_t), (0))                                             \
  X("GetCameraSerialNumStr", GetCameraSerialNumStr, const char*, (int32_t), (0))                             \
  X("Reserved8", Reserved8, int64_t, (int32_t, int32_t), (1, 2))                                             \
  X("Reserved9", Reserved9, int32_t, (), ())                                                                 \
  X("Reserved10", Reserved10, int32_t, (), ())                                                               \
  X("Reserved11", Reserved11, bool, (), ())                                                                  \
  X("Reserved12", Reserved12, bool, (int32_t, int32_t, int32_t), (1, 2, 3))                                  \
  X("GetUtil", GetUtil, sdk::KovUtil*, (), ())

namespace slots {
// A zero of any result type (void included), for bodies that only record their label.
template <class T>
T zero() {
  // The condition is settled at compile time for each T. For a result type, T{} value-initialises
  // it: 0 for int32_t, 0.0 for double, false for bool, null for a pointer. For void the return is
  // discarded and the function simply runs off its end, which is allowed only because it returns
  // nothing. Since `return zero<void>();` is itself legal in a void function, one macro body
  // serves every row and the lists need no separate form for void operations. A class type used as
  // a result would have to be constructible from empty braces.
  if constexpr (!std::is_void_v<T>) return T{};
}
}  // namespace slots
