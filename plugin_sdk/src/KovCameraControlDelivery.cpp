// The camera object's errors, application callbacks, plug-in events and raw channel operations.
#include <inttypes.h>
#include <string.h>

#include <algorithm>

#include "KovCameraControl.h"
#include "kov/imaging/scope_timer.h"
#include "kov/platform.h"

namespace kov::plugin_sdk {
namespace {

// Stands between the transport plug-in and the application. Images are pulled: a getter takes one
// from m_ImageManager, post-processes it and hands it out until FreeImage gives it back. Events
// are pushed: a setter stores the application's function, then registers a free handler with
// m_Camera, which casts its context back to the camera object and enters ImageCallback or
// EventCallback on a plug-in thread. SetTextCommand frames, sends and answers a command in one
// exchange under m_ChannelLock, while SendData and RecvData pass bytes straight through.
// Operations that need the transport test m_Camera first and answer false, null or 0 without it.
constexpr const char* kFile = "KovCameraControl";

// A template because both object and function pointers are logged; the integer result matches the
// PRIxPTR conversions.
template <class P>
uintptr_t address(P p) {
  return reinterpret_cast<uintptr_t>(p);
}

// A macro so that __LINE__ is the line of the caller; it needs m_ControlLogger in scope, so it
// works only inside members.
#define CONTROL_LOG(level, function, ...) m_ControlLogger.log(level, kFile, __LINE__, function, __VA_ARGS__)

// For the free handlers, which have no member logger at hand, and for the connection events. The
// line is a parameter because __LINE__ in here would give this helper's own line. With no class
// logger the message is dropped.
void class_log(int level, int line, const char* function, const char* format, uintptr_t value = 0) {
  if (auto logger = KovCameraControl::GetLogger()) logger->log(level, kFile, line, function, format, value);
}

// Indexed directly by error code, so the order must follow the KOV_ERROR_ values.
const char* const kErrorNames[] = {
    "KOV_NO_ERROR",
    "KOV_ERROR_UNSUPPORTED",
    "KOV_ERROR_PARAMETER_UNSUPPORTED",
    "KOV_ERROR_INVALID_ROI",
    "KOV_ERROR_INVALID_BINNING",
    "KOV_ERROR_INVALID_PARAMETER",
    "KOV_ERROR_INVALID_PARAMETER_SIZE",
    "KOV_ERROR_PARAMETER_UNDERFLOW",
    "KOV_ERROR_PARAMETER_OVERFLOW",
    "KOV_ERROR_CAMERA_COMM_FAILURE",
    "KOV_ERROR_CAMERA_INVALID_DATA",
    "KOV_ERROR_NULL_POINTER_SUPPLIED",
    "KOV_ERROR_CAMERA_INVALID_DATA_SIZE_OR_TYPE",
    "KOV_ERROR_INVALID_NUMBER_OF_IMAGE_BUFFERS",
    "KOV_ERROR_IMAGE_BUFFER_ALLOCATION_FAILURE",
    "KOV_ERROR_TOO_MANY_IMAGE_BUFFERS",
    "KOV_ERROR_INVALID_BINNING_SELECTION",
    "KOV_ERROR_UNKNOWN",
};
constexpr int32_t kErrorNameCount = static_cast<int32_t>(sizeof kErrorNames / sizeof kErrorNames[0]);
// Stops the build when a code is added without a name. It checks the count only, not the order.
static_assert(kErrorNameCount == KOV_ERROR_UNKNOWN + 1, "one name per code");

// The handlers registered with the transport object; camera is the object given at registration.
void kov_image_handler(int32_t kind, void* camera) {
  if (!camera) return;
  class_log(log_trace, __LINE__, "kov_image_handler", "Handling an image callback!");
  // The cast is valid because registration passes `this` from a KovCameraControl member; a pointer
  // to another type or base must not be registered here.
  static_cast<KovCameraControl*>(camera)->ImageCallback(kind);
}

// A null event is passed on, since EventCallback itself drops it.
void kov_event_handler(const CameraEvent* event, void* camera) {
  if (!camera) return;
  class_log(log_trace, __LINE__, "kov_event_handler", "Handling an event callback!");
  static_cast<KovCameraControl*>(camera)->EventCallback(event);
}

// Holds the 3-byte reply header, up to 252 characters of text and the closing zero.
constexpr int kReplyBuffer = 256;
// Must stay at or below 255, because the command length travels in one byte.
constexpr int kTextCommandChars = 250;
constexpr int kReplyHeader = 3;
// Time allowed for each receive step of a text command, not for the whole exchange; kReceiveMs
// limits a single read within it.
constexpr uint64_t kReceiveLimitMs = 5000;
constexpr int32_t kReceiveMs = 500;

}  // namespace

// ---- Image delivery ----

KovImageInternal* KovCameraControl::GetPendingImageImpl() {
  KovImageInternal* image = m_ImageManager.GetPendingImage();
  if (!image) {
    m_ImplLogger.log(log_error, "KovCameraControlImpl", __LINE__, "KovCameraControlImpl::GetPendingImageImpl", "image is 0");
    return nullptr;
  }
  // Both readings are cut to 32 bits, which wrap after about 49.7 days. Unsigned subtraction still
  // gives the right delta across the wrap: first 0xFFFFFFFF and now 1 give 2.
  const uint32_t first = static_cast<uint32_t>(kp_steady_ms());
  const uint32_t now = static_cast<uint32_t>(kp_steady_ms());
  image->m_TimerDeltaMs = now - first;
  // Meaningful only while m_TimeStampMs is taken from the same millisecond clock as now.
  image->m_LatencyMs = now - image->m_TimeStampMs;
  image->m_HandOverTimeMs = now;
  return image;
}

// The image comes through GetPendingImageImpl, so it carries the hand-over stamps. The caller
// holds it until it calls FreeImage.
KovImage* KovCameraControl::ApplicationGetPendingImage() {
  static const char* const kFunction = "KovCameraControl::GetPendingImage";
  if (!m_Camera) {
    CONTROL_LOG(log_trace, kFunction, "m_Camera == 0");
    return nullptr;
  }
  KovImageInternal* image = GetPendingImageImpl();
  if (!image) {
    CONTROL_LOG(log_trace, kFunction, "GetPendingImage() returned 0");
    return nullptr;
  }
  // A failed post-process is only logged. The image is still returned, because the caller must get
  // it in order to free it.
  if (!PostProcessImage(image)) CONTROL_LOG(log_error, kFunction, "Failed to post process image %d!", image->m_ImageNumber);
  CONTROL_LOG(log_trace, kFunction, "KovCameraControl::GetPendingImage() - image:0x%08" PRIxPTR " w:%d h:%d",
              address(image), image->m_Width, image->m_Height);
  CONTROL_LOG(log_trace, kFunction, "KovCameraControl::GetPendingImage() - kov_image:0x%08" PRIxPTR " w:%d h:%d\n",
              address(static_cast<KovImage*>(image)), image->m_Width, image->m_Height);
  return image;
}

// Goes to the manager directly rather than through GetPendingImageImpl, so the latency and
// hand-over fields are not stamped here. As above, a post-processing failure is logged and the
// image is still handed out.
KovImage* KovCameraControl::GetLastPendingImage() {
  if (!m_Camera) return nullptr;
  KovImageInternal* image = m_ImageManager.GetLastPendingImage();
  if (!image) return nullptr;
  if (!PostProcessImage(image))
    CONTROL_LOG(log_error, "KovCameraControl::GetLastPendingImage", "Failed to post process image %d!", image->m_ImageNumber);
  return image;
}

// Needs no camera, unlike the getters, and answers true whatever the manager did.
bool KovCameraControl::FreeAllPendingImages() {
  m_ImageManager.FreeAllPendingImages();
  return true;
}

// An image handed out by this camera goes back to the free list; anything else is refused by the manager.
bool KovCameraControl::FreeImage(KovImage* image) {
  if (!m_Camera) return false;
  CONTROL_LOG(log_trace, "KovCameraControl::FreeImage", "free image!");
  if (!image) return false;
  // The downcast checks nothing at run time; whether the image belongs to this camera is left to
  // the manager. FreeColorImage also arrives here, through the virtual table.
  return m_ImageManager.ReleaseImage(static_cast<KovImageInternal*>(image));
}

// ---- Errors ----

// Codes beyond the table (a transport's own, or the camera's 18 and 19) are named KOV_ERROR_UNKNOWN.
const char* KovCameraControl::GetErrorStr() {
  // Read once, so the range test and the index use the same value. Code 17 is the last with its
  // own entry; 18 or -1 falls to KOV_ERROR_UNKNOWN.
  const int32_t code = m_LastError;
  return code >= 0 && code < kErrorNameCount ? kErrorNames[code] : kErrorNames[KOV_ERROR_UNKNOWN];
}

int32_t KovCameraControl::GetLastErrorCode() { return m_LastError; }

bool KovCameraControl::ClearError() {
  m_LastError = KOV_NO_ERROR;
  return true;
}

// ---- Callbacks ----

bool KovCameraControl::RegisterEventHandler() {
  if (!m_Camera) return false;
  // The handler is installed before events are enabled, so no event is switched on without a
  // receiver; if installing fails, EnableEvents is not called.
  return m_Camera->SetEventCallback(kov_event_handler, this) && m_Camera->EnableEvents(11);
}

// The function and context are stored before the handler is registered, so an event that arrives
// at once finds them. With no camera the answer is false, yet both stay stored. Passing null
// silences the callback but leaves the handler registered.
bool KovCameraControl::SetCameraControlCallback(KovCameraControlCallback fn, void* context) {
  m_CameraControlCallback = fn;
  m_CameraControlContext = context;
  CONTROL_LOG(log_trace, "KovCameraControl::SetCameraControlCallback",
              "KovCameraControl::SetCameraControlCallback() func:0x%08" PRIxPTR ", context:0x%08" PRIxPTR "\n",
              address(fn), address(context));
  return RegisterEventHandler();
}

bool KovCameraControl::SetCameraControlCallbackEx(KovCameraControlCallbackEx fn, void* context) {
  m_CameraControlCallbackEx = fn;
  // The plain and the extended callback share this one context field, so the latest registration
  // decides what both receive.
  m_CameraControlContext = context;
  CONTROL_LOG(log_trace, "KovCameraControl::SetCameraControlCallbackEx",
              "KovCameraControl::SetCameraControlCallbackEx() func:0x%08" PRIxPTR ", context:0x%08" PRIxPTR "\n",
              address(fn), address(context));
  return RegisterEventHandler();
}

// Has its own context, separate from the control callbacks, but is served by the same event
// handler.
bool KovCameraControl::SetImageNotificationCallback(KovImageNotificationCallback fn, void* context) {
  m_ImageNotificationCallback = fn;
  m_ImageNotificationContext = context;
  CONTROL_LOG(log_trace, "KovCameraControl::SetImageNotificationCallback",
              "KovCameraControl::SetImageNotificationCallback() func:0x%08" PRIxPTR ", context:0x%08" PRIxPTR "\n",
              address(fn), address(context));
  return RegisterEventHandler();
}

bool KovCameraControl::SetImageCallback(KovImageCallback fn, void* context) {
  m_ImageCallback = fn;
  m_ImageCallbackContext = context;
  CONTROL_LOG(log_trace, "KovCameraControl::SetImageCallback",
              "KovCameraControl::SetImageCallback() func:0x%08" PRIxPTR ", context:0x%08" PRIxPTR "\n", address(fn),
              address(context));
  if (!m_Camera) return false;
  // Image callbacks use their own handler and do not go through RegisterEventHandler, so this call
  // enables no events.
  return m_Camera->SetImageCallback(kov_image_handler, this);
}

// Nothing is registered with the transport: SetTextCommand calls the function itself once a reply
// is complete.
bool KovCameraControl::SetTextCommandResponseCallback(KovTextReplyCallback fn, void* context) {
  m_TextReplyCallback = fn;
  m_TextReplyContext = context;
  return true;
}

// ---- Events from the plug-in (on its threads) ----

void KovCameraControl::ImageCallback(int32_t kind) {
  // The local copy makes the null test and the call use the same pointer value. Kind 0 is not
  // passed to the application.
  const KovImageCallback callback = m_ImageCallback;
  if (callback && kind != 0) callback(kind, m_ImageCallbackContext);
}

// Routes each event by type: image events go to the notification callback alone, disconnect and
// reconnect to the plain control callback alone, and the remaining valid types to both control
// callbacks.
void KovCameraControl::EventCallback(const CameraEvent* event) {
  static const char* const kFunction = "KovCameraControl::EventCallback";
  if (!event || event->m_Type > CAMERA_EVENT_INVALID) return;
  const KovCameraControlCallback control = m_CameraControlCallback;
  const KovCameraControlCallbackEx control_ex = m_CameraControlCallbackEx;
  void* const context = m_CameraControlContext;
  CameraEventData data{};
  // The payload is copied only when the extended callback is set, as no other callback receives
  // it.
  if (control_ex) {
    data.m_Value = event->m_Value;
    for (int i = 0; i < 8; ++i) data.m_Words[i] = event->m_Words[i];
  }
  switch (event->m_Type) {
    case CAMERA_EVENT_IMAGE_PENDING:
      if (const KovImageNotificationCallback notify = m_ImageNotificationCallback) {
        // Lives until the end of this block, so it times the application's callback and nothing
        // else.
        imaging::ScopeTimer timer("pending image callback execution time", m_ControlLogger, __FILE__, __LINE__,
                                  kFunction);
        notify(0, m_ImageNotificationContext);
      }
      return;
    case CAMERA_EVENT_IMAGE_OTHER:
      if (const KovImageNotificationCallback notify = m_ImageNotificationCallback) notify(1, m_ImageNotificationContext);
      return;
    case CAMERA_EVENT_DISCONNECT:
    case CAMERA_EVENT_RECONNECT: {
      const bool gone = event->m_Type == CAMERA_EVENT_DISCONNECT;
      class_log(log_error, __LINE__, kFunction,
                gone ? "KovCameraControl::EventCallback() - CAMERA_EVENT_DISCONNECT - camera_control_callback:0x%08" PRIxPTR
                     : "KovCameraControl::EventCallback() - CAMERA_EVENT_RECONNECT - camera_control_callback:0x%08" PRIxPTR,
                address(control));
      if (!control) return;
      // This line and the one after the call bracket the application's code: a log that ends here
      // shows that the callback has not returned.
      class_log(log_error, __LINE__, kFunction,
                gone ? "KovCameraControl::EventCallback() - calling back into the app with KOV_CAMERA_CONTROL_DISCONNECT"
                     : "KovCameraControl::EventCallback() - calling back into the app with KOV_CAMERA_CONTROL_RECONNECT");
      control(gone ? KOV_CAMERA_CONTROL_DISCONNECT : KOV_CAMERA_CONTROL_RECONNECT, context);
      class_log(log_error, __LINE__, kFunction,
                gone ? "KovCameraControl::EventCallback() - returning from the app after KOV_CAMERA_CONTROL_DISCONNECT event"
                     : "KovCameraControl::EventCallback() - returning from the app after KOV_CAMERA_CONTROL_RECONNECT event");
      return;
    }
    case CAMERA_EVENT_INVALID:
      CONTROL_LOG(log_error, kFunction, "***ERROR***: invalid event id");
      return;
    default:  // 0 .. 5
      if (control) control(static_cast<int32_t>(event->m_Type), context);
      // Runs after the plain callback when both are set. The data is on this stack frame, so the
      // application must copy whatever it wants to keep.
      if (control_ex) control_ex(static_cast<int32_t>(event->m_Type), &data, context);
      return;
  }
}

// ---- The raw channel ----

// One free-form command and its reply, under the channel lock for the whole exchange. A text above 250
// characters is refused; a reply body longer than the buffer is read off the channel whole, and what fits
// is kept.
bool KovCameraControl::SetTextCommand(const char* text) {
  static const char* const kFunction = "KovCameraControl::SetTextCommand";
  char reply[kReplyBuffer] = {};
  CONTROL_LOG(log_trace, kFunction, "KovCameraControl::SetTextCommand(\"%s\")\n", text ? text : "");
  // Counting stops at 251, enough to tell that a text is too long without scanning the rest of it.
  const size_t n = text ? strnlen(text, kTextCommandChars + 1) : 0;
  if (!m_Camera || !text || n > static_cast<size_t>(kTextCommandChars)) {
    if (text && n > static_cast<size_t>(kTextCommandChars))
      CONTROL_LOG(log_error, kFunction, "***ERROR***: SetTextCommand() - command longer than %d characters refused",
                  kTextCommandChars);
    return false;
  }
  // Three header bytes, the last being the text length, then the text without its zero. "info"
  // gives 9, 0, 4 and four letters, 7 bytes in all; an empty text sends the header alone.
  uint8_t datagram[kTextCommandChars + kReplyHeader];
  datagram[0] = 9;
  datagram[1] = 0;
  datagram[2] = static_cast<uint8_t>(n);
  memcpy(datagram + kReplyHeader, text, n);

  // Taken only after the checks, so a refused command never waits for the channel. It is held
  // until the function returns, by whichever path.
  ChannelLock::Hold hold(m_ChannelLock);
  m_Camera->SendData(static_cast<int32_t>(n) + kReplyHeader, datagram);

  // Reads wanted bytes into `into` (null: dropped), 500 ms a call, until done or 5,000 ms passed.
  const auto receive = [&](uint8_t* into, int32_t wanted, bool log_progress) {
    const uint64_t start = kp_steady_ms();
    uint8_t sink[kReplyBuffer];
    int32_t got = 0;
    while (got < wanted) {
      // Without a destination each read is limited to the size of sink. With one, the caller must
      // have room for all wanted bytes.
      const int32_t ask = into ? wanted - got : std::min(wanted - got, kReplyBuffer);
      const int32_t n_read = m_Camera->RecvData(ask, into ? into + got : sink, kReceiveMs);
      // The count is capped at what was asked, so got cannot pass wanted or move the write
      // position beyond the buffer.
      if (n_read > 0) got += std::min(n_read, ask);
      // The text may be incomplete here, but it is terminated: reply starts zeroed and its last
      // byte is not written by the reads.
      if (log_progress && into) CONTROL_LOG(log_trace, kFunction, "rx_buffer:%s", reply + kReplyHeader);
      // Tested after the read and only while bytes are lacking, so data that completes late still
      // counts. A read begun just before the limit can stretch the wait to about 5.5 seconds.
      if (got < wanted && kp_steady_ms() - start > kReceiveLimitMs) {
        CONTROL_LOG(log_error, kFunction, "***ERROR***: SetTextCommand() failed to receive data timed out.");
        return false;
      }
    }
    return true;
  };

  uint8_t* header = reinterpret_cast<uint8_t*>(reply);
  if (!receive(header, kReplyHeader, false)) return false;
  // The length is big-endian and signed: bytes 0x01 and 0x2C give 300. From 0x8000 up it turns
  // negative, and the next step treats it as an empty body.
  const int32_t length = static_cast<int16_t>(static_cast<uint16_t>(header[1] << 8 | header[2]));
  CONTROL_LOG(log_trace, kFunction, "len:%d", length);
  const int32_t body = std::max(length, 0);
  // One byte is left for the closing zero: 256 - 3 - 1 = 252. A body of 300 keeps 252 characters
  // and drops 48.
  const int32_t kept = std::min(body, kReplyBuffer - kReplyHeader - 1);
  if (!receive(header + kReplyHeader, kept, true)) return false;
  // The surplus is read and dropped so that the next exchange does not start with the tail of this
  // reply.
  if (body > kept && !receive(nullptr, body - kept, false)) return false;
  reply[kReplyHeader + kept] = '\0';
  CONTROL_LOG(log_trace, kFunction, "rx_buffer:\"%s\"", reply + kReplyHeader);
  // Runs on the caller's thread with the channel lock still held. The text lies in this function's
  // buffer, so the callback must copy it to keep it.
  if (const KovTextReplyCallback callback = m_TextReplyCallback) callback(reply + kReplyHeader, m_TextReplyContext);
  return true;
}

// Takes no channel lock itself. The transport's count is returned as it is, so 0 can also mean
// that there is no camera.
int32_t KovCameraControl::SendData(const void* data, int32_t length) {
  static const char* const kFunction = "KovCameraControl::SendData";
  CONTROL_LOG(log_trace, kFunction, "num_tx_bytes:%d data:0x%08" PRIxPTR, length, address(data));
  if (!m_Camera) {
    CONTROL_LOG(log_error, kFunction, "m_Camera == 0, returning 0");
    return 0;
  }
  const int32_t n = m_Camera->SendData(length, data);
  CONTROL_LOG(log_trace, kFunction, "returning %d bytes", n);
  return n;
}

int32_t KovCameraControl::RecvData(void* data, int32_t length, int32_t timeout_ms) {
  static const char* const kFunction = "KovCameraControl::RecvData";
  CONTROL_LOG(log_trace, kFunction, "num_tx_bytes:%d data:0x%08" PRIxPTR " timeout_ms:%d", length, address(data),
              timeout_ms);
  if (!m_Camera) {
    CONTROL_LOG(log_error, kFunction, "m_Camera == 0, returning 0");
    return 0;
  }
  // The transport takes the length before the data pointer, the reverse of this method's own
  // parameters.
  const int32_t n = m_Camera->RecvData(length, data, timeout_ms);
  CONTROL_LOG(log_trace, kFunction, "returning %d bytes", n);
  return n;
}

}  // namespace kov::plugin_sdk
