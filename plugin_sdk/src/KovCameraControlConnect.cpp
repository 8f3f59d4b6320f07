// Connection set-up: what the host must know of a camera before anything else (pixel depth, revision,
// model, colour filter and matrices, phase, serial number, FPGA version), full frame for old firmware,
// the entries the host answers itself, the model timings and the tap-balance object's identity. The
// transport plug-in calls it on its own thread when it connects the camera.
//
// Each text read starts from a cleared buffer, so a failed read leaves an empty field rather than the
// bytes of the read before it; the "info" command and its reply are one exchange under the channel lock.
#include <ctype.h>
#include <string.h>

#include "KovCameraControl.h"
#include "TapBalanceStartup.h"

namespace kov::plugin_sdk {
namespace {

constexpr const char* kFile = "KovCameraControl";
constexpr const char* kConnect = "KovCameraControl::ConnectCommon";

struct ModelTimingRow {
  const char* model;
  int64_t values[6];
};
constexpr ModelTimingRow kModelTimings[] = {
    {"vemor", {35000000, 63400000, -1, 68900000, 123000000, -1}},
    {"pimsy", {34700000, -1, -1, 66500000, -1, -1}},
    {"kestl", {34300000, 62000000, 124000000, 64500000, 109000000, 216000000}},
    {"zoric", {37000000, 72300000, 144050000, 74900000, 138600000, 278000000}},
};

// At most 63 characters of a zero-terminated text into a 64-byte field, which is cleared first.
void copy_field(char (&field)[64], const char* text) {
  memset(field, 0, sizeof field);
  memcpy(field, text, strnlen(text, sizeof field - 1));
}

}  // namespace

#define CTRL_LOG(level, ...) m_ControlLogger.log(level, kFile, __LINE__, kConnect, __VA_ARGS__)

// The version text after "FPGA:" in an "info" reply, and its value read as hexadecimal.
int32_t KovCameraControl::ParseFpgaVersion(const char* reply, char (&text)[64]) {
  memset(text, 0, sizeof text);
  const char* at = reply ? strstr(reply, "FPGA:") : nullptr;
  if (at) {
    const char* p = at + 5;
    CTRL_LOG(log_trace, "c+0: %c (0x%02x)\n", *p ? *p : ' ', static_cast<unsigned char>(*p));
    while (*p == ' ') ++p;
    CTRL_LOG(log_trace, "c+0: %c (0x%02x)\n", *p ? *p : ' ', static_cast<unsigned char>(*p));
    size_t n = 0;
    while (n < sizeof text - 1 && isalnum(static_cast<unsigned char>(p[n])) && static_cast<unsigned char>(p[n]) < 0x80) {
      text[n] = p[n];
      ++n;
    }
  }
  uint32_t value = 0;
  for (const char* c = text; isxdigit(static_cast<unsigned char>(*c)); ++c)
    value = value << 4 | static_cast<uint32_t>(isdigit(static_cast<unsigned char>(*c)) ? *c - '0' : (tolower(*c) - 'a' + 10));
  return static_cast<int32_t>(value);
}

int32_t KovCameraControl::ConnectCommon() {
  CameraParameterBlock& block = m_CameraParameterBlock;
  char text[64];
  SyncTableAttribute attribute{};

  // 1-2. Pixel depth, and V_BIN's attributes (read once here so later answers come from memory).
  int32_t bits = 0;
  if (m_SyncTable.Get(BITS_PER_PIXEL, &bits) && bits >= 1 && bits <= 16) m_TapBalance.SetBitsPerPixel(bits);
  m_SyncTable.GetAttribute(V_BIN, &attribute);

  // 3-4. Revision (the four bytes of a 32-bit value, up to the first zero) and model.
  memset(text, 0, sizeof text);
  m_SyncTable.Get(SVN_REVISION, text);
  copy_field(block.m_SvnRevision, text);
  memset(text, 0, sizeof text);
  m_SyncTable.Get(HW_MODEL, text);
  copy_field(block.m_ModelName, text);

  // 5-7. Colour filter, the camera's matrices, phase and the sRGB tables.
  memset(block.m_ColorFilterType, 0, sizeof block.m_ColorFilterType);
  memset(text, 0, sizeof text);
  if (m_SyncTable.Get(CFA_TYPE, text)) {
    copy_field(block.m_ColorFilterType, text);
    const ColorMatrix3 correction = GetCameraCorrectionMatrix();
    const ColorMatrix3 white_balance = GetDefaultWhiteBalanceMatrix();
    StoreCameraColorMatrices(correction, white_balance);
    ConfigureColorPipelineOutputColorSpace();
  } else {
    copy_field(block.m_ColorFilterType, "mono");
  }
  block.m_ColorFilterPhase = GetCfaPhase();
  CTRL_LOG(log_trace, "CFA Phase: %d", block.m_ColorFilterPhase);
  block.m_BitsPerPixel = 14;
  // The sRGB tables of the four matrices for 14 bits (the active ones at their next hand-over).
  m_MainPipeline.SetCameraBitDepth(14);
  m_ScratchPipeline.SetCameraBitDepth(14);

  // 8. Old firmware (revision below "2"): full frame, no region of interest, no binning.
  if (block.m_SvnRevision[0] != '\0' && static_cast<signed char>(block.m_SvnRevision[0]) < '2') {
    const auto add_flag = [&](int32_t index, uint32_t flag) {
      m_SyncTable.SetFlags(index, m_SyncTable.GetFlags(index) | flag);
    };
    const auto set_and_read = [&](int32_t index, int32_t value) {
      m_SyncTable.Set(index, value);
      int32_t read = 0;
      m_SyncTable.Get(index, &read);
    };
    struct Step {
      int32_t index;
      bool to_maximum;  // else the value 0 (origins) or 1 (bins)
      bool host_target;
    };
    const Step steps[] = {{H_SIZE, true, true},        {V_SIZE, true, true},       {H_ROI_ORIGIN, false, false},
                          {V_ROI_ORIGIN, false, false}, {H_ROI_PIXELS, true, false}, {V_ROI_PIXELS, true, true},
                          {V_BIN, false, false},        {H_BIN, false, false}};
    for (const Step& s : steps) {
      SyncTableAttribute a{};
      m_SyncTable.GetAttribute(s.index, &a);
      if (s.host_target) add_flag(s.index, SYNC_TABLE_FLAG_USE_TARGET_VALUE);
      const bool bin = s.index == H_BIN || s.index == V_BIN;
      set_and_read(s.index, s.to_maximum ? a.max : bin ? 1 : 0);
    }
    SyncTableAttribute h_bin{};
    m_SyncTable.GetAttribute(H_BIN, &h_bin);
    if (h_bin.flags & SYNC_ATTR_FLAG_SHARE_V_BIN) {
      SyncTableAttribute v_bin{};
      m_SyncTable.GetAttribute(V_BIN, &v_bin);
      h_bin.min = v_bin.min;
      h_bin.max = v_bin.max;
      h_bin.def = v_bin.def;
      m_SyncTable.OverloadAttr(H_BIN, &h_bin);
      add_flag(H_BIN, SYNC_TABLE_FLAG_USE_TARGET_VALUE);
      m_SyncTable.Set(H_BIN, 1);
    }
  }

  // 9. The pixel depth does not change while the camera runs.
  m_SyncTable.SetFlags(BITS_PER_PIXEL, m_SyncTable.GetFlags(BITS_PER_PIXEL) | SYNC_TABLE_FLAG_CACHE_WHILE_RUNNING);

  // 10. Model timings, for Camera Link cameras.
  CTRL_LOG(log_trace, "Checking for Interface type\n");
  if (m_Camera && m_Camera->GetInterfaceType() == CAMERA_INTERFACE_CAMERA_LINK) {
    CTRL_LOG(log_trace, "CameraModelStr:%s\n", block.m_ModelName);
    const ModelTimingRow* row = nullptr;
    for (const ModelTimingRow& r : kModelTimings)
      if (strstr(block.m_ModelName, r.model)) {
        row = &r;
        break;
      }
    if (row) {
      CTRL_LOG(log_trace, "%s\n", row->model);
      memcpy(m_ModelTiming, row->values, sizeof m_ModelTiming);
    } else {
      CTRL_LOG(log_trace, "***ERROR****: uknown camera type\n");
    }
  }

  // 11-12. Tap balance switched off by the application, or a camera with one readout tap: done.
  if (block.m_TapBalanceEnable == 0) {
    CTRL_LOG(log_error, "EXIT");
    return 0;
  }
  memset(&attribute, 0, sizeof attribute);
  m_SyncTable.GetAttribute(SENSOR_TAPS_IDX, &attribute);
  if (attribute.max == 0) {
    CTRL_LOG(log_information, "EXIT");
    return 0;
  }

  // 13-15. Stop the camera; serial number (without its braces); the tap-balance object's identity.
  m_SyncTable.Set(CAMERA_STATE, 0);
  memset(block.m_SerialNumber, 0, sizeof block.m_SerialNumber);
  m_SyncTable.Get(SERIAL_NUMBER, block.m_SerialNumber);
  block.m_SerialNumber[sizeof block.m_SerialNumber - 1] = '\0';
  if (block.m_SerialNumber[0] == '{') {
    const size_t n = strlen(block.m_SerialNumber);
    memmove(block.m_SerialNumber, block.m_SerialNumber + 1, n - 1);
    block.m_SerialNumber[n >= 2 ? n - 2 : 0] = '\0';
  }
  m_TapBalance.Enable(false);
  m_TapBalance.SetCameraModel(block.m_ModelName);
  m_TapBalance.SetCameraSerial(block.m_SerialNumber);

  // 16. FPGA version from the "info" reply.
  char reply[4096] = {};
  m_TextProtocol.Exchange("info\r\n", reply, sizeof reply, 5000);
  CTRL_LOG(log_trace, "1.-------------------------");
  CTRL_LOG(log_trace, "info returned :%s \n", reply);
  char version[64];
  block.m_FpgaVersion = ParseFpgaVersion(reply, version);
  CTRL_LOG(log_trace, "fpga version str:%s\n", version);
  CTRL_LOG(log_trace, "fpga version    :%d\n", block.m_FpgaVersion);

  // 17. The tap-balance start-up sequence: tables from the master or per-user files, or downloaded
  // behind the progress display; then the correction is switched on unless the flash could not be read.
  RunTapBalanceStartup(m_TapBalance, &block, m_Camera ? m_Camera->GetInterfaceType() : 0, &m_ProgressWindow);
  return 0;
}

}  // namespace kov::plugin_sdk
