// kov_sdk, the application's face: the SDK object, camera objects, images, the file writers, parameter and
// attribute ids, error codes and the callback types. An application loads libkov_sdk.so by name, binds the
// exports below and works through the interface classes; the classes are implemented inside kov_sdk.
//
// The operations of each class are virtual and called through its table, in the declaration order of this
// header (which is also the order kov_sdk and the plug-ins were built with); every one has a default body,
// except the pure ones marked so. One x86-64 layout per record, pinned by the static_asserts here and in
// plugin.h, and listed in plugin_sdk/README.md.
//
// Threads: the application's threads call KovSDK and KovCamera. Callbacks run on the transport plug-in's
// threads, concurrently with the application's calls, and may call back into the camera object. Open,
// Close and the name operations of one camera are meant for one application thread.
// Owns: the SDK object owns the camera objects (valid until Close of the SDK); a camera object owns its
// images: one handed out by GetPendingImage and its siblings belongs to the application until FreeImage
// (or Close of the camera, which destroys every image). Texts answered by the SDK object live in its
// tables until the next enumeration; texts of a camera object until its next call of the same operation.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kov::plugin_sdk {

class KovSDK;
class KovCamera;
class KovColorCamera;
class KovCameraInternal;
class KovImage;
class KovColorImage;
class KovUtil;
class ICameraInterface;

// ---- Result codes ------------------------------------------------------------------------------------
// Transport results, kept by the camera object as its last error; GetErrorStr names codes 0 to 17.
enum KovError : int32_t {
  KOV_NO_ERROR = 0,
  KOV_ERROR_UNSUPPORTED = 1,
  KOV_ERROR_PARAMETER_UNSUPPORTED = 2,
  KOV_ERROR_INVALID_ROI = 3,
  KOV_ERROR_INVALID_BINNING = 4,
  KOV_ERROR_INVALID_PARAMETER = 5,
  KOV_ERROR_INVALID_PARAMETER_SIZE = 6,
  KOV_ERROR_PARAMETER_UNDERFLOW = 7,
  KOV_ERROR_PARAMETER_OVERFLOW = 8,
  KOV_ERROR_CAMERA_COMM_FAILURE = 9,
  KOV_ERROR_CAMERA_INVALID_DATA = 10,
  KOV_ERROR_NULL_POINTER_SUPPLIED = 11,
  KOV_ERROR_CAMERA_INVALID_DATA_SIZE_OR_TYPE = 12,
  KOV_ERROR_INVALID_NUMBER_OF_IMAGE_BUFFERS = 13,
  KOV_ERROR_IMAGE_BUFFER_ALLOCATION_FAILURE = 14,
  KOV_ERROR_TOO_MANY_IMAGE_BUFFERS = 15,
  KOV_ERROR_INVALID_BINNING_SELECTION = 16,
  KOV_ERROR_UNKNOWN = 17
};

// ---- Parameter ids -----------------------------------------------------------------------------------
enum KovParamId : int32_t {
  KOV_PARAM_CMD_ID_ATTR_ID = 0, KOV_PARAM_ATTR = 1, KOV_PARAM_PROTOCOL = 2, KOV_PARAM_FW_VER = 3,
  KOV_PARAM_HW_VER = 4, KOV_PARAM_HW_MODEL = 5, KOV_PARAM_HW_SER_NUM = 6, KOV_PARAM_CAMSTATE = 7,
  KOV_PARAM_CAM_EXPOSURE_STATE = 8, KOV_PARAM_CAM_TRIGGER_STATE = 9, KOV_PARAM_EXPOSURE_UNIT = 10,
  KOV_PARAM_EXPOSURE_TIME = 11, KOV_PARAM_ACTUAL_EXPOSURE_TIME = 12, KOV_PARAM_HSIZE = 13, KOV_PARAM_VSIZE = 14,
  KOV_PARAM_ROI_BIN = 15, KOV_PARAM_FRAME_COUNT = 16, KOV_PARAM_CURRENT_FRAME = 17, KOV_PARAM_OP_MODE = 18,
  KOV_PARAM_CDS_GAIN_INDEX = 19, KOV_PARAM_VGA_GAIN = 20, KOV_PARAM_GAIN = 21, KOV_PARAM_OPTICAL_BLACK_LEVEL = 22,
  KOV_PARAM_PIXEL_OFFSET = 23, KOV_PARAM_READOUT_SPEED_INDEX = 24, KOV_PARAM_READOUT_SPEED = 25,
  KOV_PARAM_FRAME_TIME = 26, KOV_PARAM_FRAME_RATE = 27, KOV_PARAM_COOLING_MODE = 28,
  KOV_PARAM_COOLING_SETPOINT = 29, KOV_PARAM_TEMPERATURE = 30, KOV_PARAM_QX_OPTION_MODE = 31,
  KOV_PARAM_TURBO_MODE = 32, KOV_PARAM_XORIGIN = 33, KOV_PARAM_YORIGIN = 34, KOV_PARAM_XPIXELS = 35,
  KOV_PARAM_YPIXELS = 36, KOV_PARAM_XBIN = 37, KOV_PARAM_YBIN = 38, KOV_PARAM_IMAGE_ACQUISTION_MODE = 39,
  KOV_PARAM_NAMED_VALUE = 40, KOV_PARAM_TAPS_INDEX = 41, KOV_PARAM_TAPS_VALUE = 42, KOV_PARAM_RESERVED_1 = 43,
  KOV_PARAM_RESERVED_2 = 44, KOV_PARAM_RESERVED_3 = 45, KOV_PARAM_RESERVED_4 = 46,
  KOV_PARAM_GLOBAL_CAMERA_NAME = 47, KOV_PARAM_CDS_GAIN_VALUE = 48, KOV_PARAM_PIXEL_SIZE = 49,
  KOV_PARAM_BITS_PER_PIXEL = 50, KOV_PARAM_BYTES_PER_PIXEL = 51, KOV_PARAM_READOUT_TIME = 52,
  KOV_PARAM_HW_TRIGGER_ACTIVE = 53, KOV_PARAM_HW_TRIG_SOURCE = 54, KOV_PARAM_HW_TRIG_POLARITY = 55,
  KOV_PARAM_TAP_BALANCE_ENABLE = 56, KOV_PARAM_DROPPED_FRAMES = 57, KOV_PARAM_EXPOSURE_TIME_US = 58,
  KOV_PARAM_RESERVED_5 = 59, KOV_PARAM_RESERVED_6 = 60, KOV_PARAM_RESERVED_7 = 61,
  KOV_PARAM_UPDATE_PARAMETERS = 62, KOV_PARAM_FEATURE_LIST = 63, KOV_PARAM_FEATURE_VALID = 64,
  KOV_PARAM_NUM_IMAGE_BUFFERS = 65, KOV_PARAM_COLOR_FILTER_TYPE = 66, KOV_PARAM_COLOR_FILTER_PHASE = 67,
  KOV_PARAM_COLOR_IR_FILTER_TYPE = 68, KOV_PARAM_COLOR_CAMERA_CORRECTION_MATRIX = 69,
  KOV_PARAM_CCM_OUTPUT_COLOR_SPACE = 70, KOV_PARAM_DEFAULT_WHITE_BALANCE_MATRIX = 71,
  KOV_PARAM_USB_ENABLE_LED = 72
};
inline constexpr int32_t KOV_MAX_PARAMS = 73;
// Read-only extended ids (as unsigned 32-bit values): six signed 64-bit model timing values.
inline constexpr uint32_t KOV_PARAM_MODEL_TIMING_FIRST = 0x80000001u;
inline constexpr uint32_t KOV_PARAM_MODEL_TIMING_LAST = 0x80000006u;

enum KovAttrId : int32_t {
  KOV_ATTR_NAME = 0, KOV_ATTR_DATA_TYPE = 1, KOV_ATTR_ARRAY_COUNT = 2, KOV_ATTR_FLAGS = 3,
  KOV_ATTR_MIN_VALUE = 4, KOV_ATTR_MAX_VALUE = 5, KOV_ATTR_DEFAULT_VALUE = 6
};

// The data of a write to KOV_PARAM_CMD_ID_ATTR_ID.
struct KovParamAttrId {
  int32_t ParamID;  // a KOV_PARAM_* id
  int32_t AttrID;   // a KOV_ATTR_* id
};
static_assert(sizeof(KovParamAttrId) == 8, "KovParamAttrId is 8 bytes");

// The data of KOV_PARAM_ROI_BIN.
struct KovRoiBin {
  int32_t XOrigin, YOrigin, XPixels, YPixels, XBin, YBin;
};
static_assert(sizeof(KovRoiBin) == 24 && offsetof(KovRoiBin, XBin) == 16, "KovRoiBin is six 32-bit fields");

// Colour transform types of ConcatenateColorTransformType (4 to 7 and others are refused).
enum KovColorTransformType : int32_t {
  KOV_COLOR_TRANSFORM_SRGB_48 = 0, KOV_COLOR_TRANSFORM_LINEAR_48 = 1, KOV_COLOR_TRANSFORM_SRGB_24 = 2,
  KOV_COLOR_TRANSFORM_SRGB_32 = 3, KOV_COLOR_TRANSFORM_CAMERA_CORRECTION = 8,
  KOV_COLOR_TRANSFORM_WHITE_BALANCE = 9, KOV_COLOR_TRANSFORM_FULL_SRGB_48 = 10
};

// Codes the camera control callback receives for a lost and a regained camera.
enum : int32_t { KOV_CAMERA_CONTROL_DISCONNECT = 6, KOV_CAMERA_CONTROL_RECONNECT = 7 };
// Connect callback events.
enum : int32_t { KOV_CAMERA_CONNECT = 1, KOV_CAMERA_DISCONNECT = 2 };

// What the extended control callback receives: the event value and its eight words, sign-extended; valid
// only during the call.
struct CameraEventData {
  int32_t m_Value;
  int32_t m_Words[8];
};
static_assert(sizeof(CameraEventData) == 36, "CameraEventData is nine 32-bit values");

// ---- Callback types ----------------------------------------------------------------------------------
// Context values are pointer-sized and handed back unchanged.
typedef void (*CameraConnectCallback)(int32_t event, int32_t camera_index, const char* name, const char* serial,
                                      const char* interface_type, void* user);
typedef void (*KovCameraControlCallback)(int32_t event, void* context);
typedef void (*KovCameraControlCallbackEx)(int32_t event, const CameraEventData* data, void* context);
typedef void (*KovImageNotificationCallback)(int32_t kind, void* context);  // 0 pending image, 1 second kind
typedef void (*KovImageCallback)(int32_t kind, void* context);
typedef void (*KovTextReplyCallback)(const char* reply, void* context);
typedef void (*KovScratchPadCallback)(KovColorImage* image, int32_t value);

// ---- Images ------------------------------------------------------------------------------------------
// The application reads the fields directly. Images handed out by a camera are not constructed objects:
// never delete one; give it back with FreeImage / FreeColorImage.
class KovImage {
 public:
  virtual ~KovImage() {}
  int32_t m_Width = 0;          // pixels per row of m_PixelData
  int32_t m_Height = 0;         // rows
  int32_t m_BitsPerPixel = 0;   // significant bits of each sample
  int32_t m_BytesPerPixel = 0;  // bytes per sample (2 for 16-bit samples)
  int32_t m_NumPixels = 0;      // width x height
  int32_t m_SizeInBytes = 0;    // bytes of pixel data in m_PixelData
  int32_t m_XBin = 0, m_YBin = 0;
  int32_t m_RoiX = 0, m_RoiY = 0, m_RoiWidth = 0, m_RoiHeight = 0;
  int32_t m_ExposureTimeMs = 0;
  int32_t m_FrameNumber = 0;
  uint16_t* m_PixelData = nullptr;  // page-aligned pixel buffer
  int32_t m_Reserved1 = 0, m_Reserved2 = 0;
};

class KovColorImage : public KovImage {
 public:
  uint16_t* m_ColorData = nullptr;  // three samples per pixel (blue, green, red), or the output pixels
  int32_t m_ColorSizeInBytes = 0;
};

// ---- Image file writers ------------------------------------------------------------------------------
class KovUtil {
 public:
  virtual bool SaveTiff16(const char* file_name, KovImage* image) = 0;
  virtual bool SavePng16(const char* file_name, KovImage* image) = 0;
  virtual ~KovUtil() {}
};

// ---- The SDK object ----------------------------------------------------------------------------------
class KovSDK {
 public:
  virtual bool Open() { return true; }
  virtual bool Close() { return true; }
  virtual int32_t GetNumberOfCameras() { return 0; }
  virtual KovCamera* GetCamera(int32_t index) { return nullptr; }
  virtual const char* GetCameraInterfaceTypeStr(int32_t index) { return nullptr; }
  virtual const char* GetCameraAddressStr(int32_t index, int32_t address_index) { return nullptr; }
  virtual const char* GetCameraName(int32_t index) { return nullptr; }
  virtual const char* GetCameraSerialNumStr(int32_t index) { return nullptr; }
  virtual int64_t Reserved8(int32_t a, int32_t b) { return 0; }
  virtual int32_t Reserved9() { return 0; }
  virtual int32_t Reserved10() { return 0; }
  virtual bool Reserved11() { return true; }
  virtual bool Reserved12(int32_t a, int32_t b, int32_t c) { return true; }
  virtual KovUtil* GetUtil() = 0;  // kov_sdk's body answers its one writer object
  virtual ~KovSDK() {}
};

// ---- The camera object -------------------------------------------------------------------------------
class KovCamera {
 public:
  virtual bool Open() { return true; }
  virtual bool Close() { return true; }
  virtual bool IsOpen(int32_t* open) { return open != nullptr; }
  virtual const char* GetCameraName() { return nullptr; }
  virtual bool SetCameraName(const char* name) { return true; }
  virtual int32_t GetDataTypeSize(int32_t type) { return 0; }
  virtual bool GetParameter(int32_t id, int32_t size, void* data) { return true; }
  virtual int32_t GetIntParameter(int32_t id) { return 0; }
  virtual bool SetIntParameter(int32_t id, int32_t value) { return true; }
  virtual bool SetParameter(int32_t id, void* data) { return true; }
  virtual bool ResetCamera() { return true; }
  virtual KovImage* GetPendingImage() { return nullptr; }
  virtual KovImage* GetLastPendingImage() { return nullptr; }
  virtual bool FreeAllPendingImages() { return true; }
  virtual bool FreeImage(KovImage* image) { return false; }
  virtual bool Start(int32_t value) { return true; }
  virtual bool Start() { return true; }
  virtual bool Stop() { return true; }
  virtual int32_t Reserved18() { return 0; }
  virtual int32_t Reserved19() { return 0; }
  virtual int32_t InterfaceOperation22() { return 0; }
  virtual bool InterfaceOperation31(int32_t value) { return true; }
  virtual bool ResetExposureTime() { return true; }
  virtual const char* GetErrorStr() { return nullptr; }
  virtual int32_t GetLastErrorCode() { return 0; }
  virtual bool ClearError() { return true; }
  virtual bool Reserved26(int32_t a, int32_t b, int32_t c) { return true; }
  virtual bool SetTextCommand(const char* text) { return true; }
  virtual bool SetTextCommandResponseCallback(KovTextReplyCallback fn, void* context) { return true; }
  virtual bool SetCameraControlCallback(KovCameraControlCallback fn, void* context) { return true; }
  virtual bool SetCameraControlCallbackEx(KovCameraControlCallbackEx fn, void* context) { return true; }
  virtual bool SetImageNotificationCallback(KovImageNotificationCallback fn, void* context) { return true; }
  virtual bool SetImageCallback(KovImageCallback fn, void* context) { return true; }
  virtual bool StartTriggerAcquisition() { return true; }
  virtual bool StopTriggerAcquisition(bool rearm) { return true; }
  virtual bool IssueSoftwareTrigger() { return true; }
  virtual ~KovCamera() {}
};

// Colour and tap-balance operations. Matrices are nine doubles, row-major; look-up tables are (entries,
// channels, bit depth).
class KovColorCamera : public KovCamera {
 public:
  virtual bool Reserved37(int32_t value) = 0;
  virtual bool ConcatenateColorTransformType(int32_t type, int32_t bits) = 0;
  virtual bool ConcatenateColorTransform(const double* matrix) = 0;
  virtual bool SetInputLinearizationLut(const int32_t* entries, int32_t channels, int32_t bits) = 0;
  virtual bool SetOutputNonLinearizationLut(const int32_t* entries, int32_t channels, int32_t bits) = 0;
  virtual void ClearColorPipeline() = 0;
  virtual bool CommitColorPipeline() = 0;
  virtual KovColorImage* GetPendingColorImage(int32_t mode) { return nullptr; }
  virtual KovColorImage* GetLastPendingColorImage(int32_t mode) { return nullptr; }
  virtual bool FreeColorImage(KovColorImage* image) = 0;
  virtual bool EnableTapBalance(int32_t selector, bool enable) { return true; }
  virtual bool TapBalanceSelectTable(int32_t select) { return true; }
  virtual bool TapBalanceGetTableConfig(int32_t* rows, int32_t* taps) { return true; }
  virtual bool TapBalanceGetTableData(int32_t row, float* mv, float* tap1, float* tap2, float* tap3, float* tap4) {
    return true;
  }
  virtual bool TapBalanceGetTableDataRow(int32_t row, float* mv, float* tap1, float* tap2) { return true; }
  virtual bool TapBalanceSetTableConfig(int32_t rows, int32_t taps) { return true; }
  virtual bool TapBalanceSetTableData(int32_t row, float mv, float tap1, float tap2, float tap3, float tap4) {
    return true;
  }
  virtual bool TapBalanceSetTableDataRow(int32_t row, float mv, float tap1, float tap2) { return true; }
  virtual bool TapBalanceOperation17() { return true; }
  virtual bool TapBalanceLoadDataFromMasterFile(const char* file_name) { return true; }
  virtual bool TapBalanceWriteDataToCamera() { return true; }
  virtual bool Reserved58() { return true; }
};

// Internal operations, for tools and kov_sdk's own tests.
class KovCameraInternal : public KovColorCamera {
 public:
  virtual double InterfaceValue24() { return 0.0; }
  virtual double InterfaceValue25() { return 0.0; }
  virtual double InterfaceValue26() { return 0.0; }
  virtual double InterfaceValue27() { return 0.0; }
  virtual int32_t GetCameraInterfaceType() { return 0; }
  virtual int32_t SendData(const void* data, int32_t length) { return 0; }
  virtual int32_t RecvData(void* data, int32_t length, int32_t timeout_ms) { return 0; }
  virtual int32_t GetImageAverageFrameCount() { return 0; }
  virtual bool SetImageAverageFrameCount(int32_t count) { return true; }
  virtual bool IsColorCamera() { return false; }
  virtual bool SetScratchPadCallback(KovScratchPadCallback fn, void* context) { return false; }
  virtual bool ScratchPadPostProcessImageImpl(KovColorImage* image) { return false; }
  virtual bool ScratchPadConcatenateColorTransformType(int32_t type, int32_t bits) { return false; }
  virtual bool ScratchPadConcatenateColorTransform(const double* matrix) { return false; }
  virtual bool ScratchPadSetInputLinearizationLut(const int32_t* entries, int32_t channels, int32_t bits) {
    return false;
  }
  virtual bool ScratchPadSetOutputNonLinearizationLut(const int32_t* entries, int32_t channels, int32_t bits) {
    return false;
  }
  virtual bool ScratchPadClearColorPipeline() { return false; }
  virtual bool ScratchPadCommitColorPipeline() { return false; }
  virtual ICameraInterface* GetCameraInterface() { return nullptr; }
};

// ---- Exports of libkov_sdk.so ------------------------------------------------------------------------
// Bound by name with the platform's symbol look-up. get_version_str exists twice: under its plain name it
// builds the version text of kov_sdk and of each transport plug-in (valid until the next call); under
// the C++ decoration of a function without arguments returning a character pointer it answers a fixed text.
typedef KovSDK* (*kov_create_sdk_fn)(void);
typedef void (*kov_destroy_sdk_fn)(KovSDK* sdk);
typedef int32_t (*kov_set_camera_connect_callback_fn)(CameraConnectCallback callback, void* user);
typedef const char* (*kov_get_version_str_fn)(void);
#define KOV_SDK_LIBRARY "kov_sdk.dll"
#define KOV_SDK_DECORATED_VERSION_SYMBOL "_Z15get_version_strv"

}  // namespace kov::plugin_sdk
