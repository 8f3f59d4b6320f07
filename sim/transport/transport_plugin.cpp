// The transport plug-in stand-in (see transport_plugin.h): camera list, transport objects, threads.
#include "transport_plugin.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kov/older_camera_sim.h"
#include "kov/platform.h"
#include "kov/platform_device.h"

#ifndef KOV_PLUGIN_TYPE
#error "KOV_PLUGIN_TYPE selects the transport: 3 USB, 4 GigE, 5 Camera Link"
#endif

namespace kov_sim::transport {
namespace {

// Presents simulated cameras to a host as a transport plug-in, for the one transport chosen at
// build time. The exports share one Plugin object: an enumeration fills its camera list, and
// create_camera_interface makes or reuses the TransportCamera for the serial at an index. Commands
// and replies pass through the camera's Channel on the caller's thread, while an acquisition
// thread fills the host's images, posts them and raises events. Setting the connection callback
// starts an event thread that follows arrivals and departures. lib_unload joins that thread before
// it deletes the remaining cameras.
constexpr int kType = KOV_PLUGIN_TYPE;
constexpr bool kUsb = kType == sdk::CAMERA_INTERFACE_USB;
// This name is also the prefix of the scenario entries and of the camera names.
constexpr const char* kPluginName = kType == 5 ? "grabwell" : kType == 4 ? "netwell" : "kov_usb";
constexpr const char* kTypeText = kType == 5 ? "Camera Link" : kType == 4 ? "GigE" : "USB";
constexpr uint32_t kForever = 0xFFFFFFFFu;

// Looks for "<plug-in>:<word>" in a comma-separated environment variable. Both sides are wrapped
// in commas so that only whole entries match: "kov_usb:skip,netwell:connect_thread" turns on skip
// for USB, but an entry "kov_usb:skipped" would not. Spaces are not trimmed, and the variable is
// read anew on each call.
bool scenario(const char* word) {
  const char* text = getenv("KOV_SIM_PLUGIN_SCENARIO");
  if (!text) return false;
  const std::string want = std::string(kPluginName) + ":" + word;
  const std::string all = std::string(",") + text + ",";
  return all.find("," + want + ",") != std::string::npos;
}

// ---- Channels: one camera's byte streams and frames ----

// In process: the simulator's channel functions, by the camera id of the serial now plugged.
class InProcessChannel {
 public:
  // The path has no use in process. A serial that is not found leaves an id that is not positive,
  // which cancel_frame and note test for.
  bool open(const std::string& serial, const std::string&) {
    id_ = kov_older_find(serial.c_str());
    return id_ > 0;
  }
  void close() { id_ = 0; }
  int sim_camera() const { return id_; }
  int32_t send(const void* data, int32_t length) { return kov_older_channel_send(id_, data, length); }
  int32_t recv(void* buffer, int32_t length, int32_t timeout_ms) {
    // A negative time-out is raised to 0 first, because the cast would turn -1 into 4294967295 ms.
    return kov_older_channel_recv(id_, buffer, length, static_cast<uint32_t>(std::max(timeout_ms, 0)));
  }
  // The next frame into buffer (null: drop it): bytes, or KOV_OLDER_E_* (cancelled, gone, too large).
  int32_t frame(void* buffer, uint32_t capacity, kov_older_frame_info* info, const std::atomic<bool>&) {
    // This wait has no time-out and does not look at the stop flag, so stopping the acquisition
    // depends on cancel_frame to end it.
    return kov_older_frame_take(id_, buffer, capacity, kForever, info);
  }
  void cancel_frame() {
    if (id_ > 0) kov_older_frame_cancel(id_);
  }

 private:
  int id_ = 0;
};

// Over the simulated bus, through the platform's device files: commands on 0x01, replies on 0x81, frames
// (a 32-byte header, then the data) on 0x86.
class UsbChannel {
 public:
  ~UsbChannel() { close(); }
  bool open(const std::string& serial, const std::string& path) {
    // Closing first lets on_replug open the new path without leaking the file of the departed
    // device.
    close();
    serial_ = serial;
    // On failure file_ is set back to null, since send and recv take a non-null file_ as open.
    if (kp_device_open(path.c_str(), KP_SHARE_READ_WRITE, &file_) != KP_ERROR_SUCCESS) file_ = nullptr;
    return file_ != nullptr;
  }
  void close() {
    if (file_) kp_device_close(file_);
    file_ = nullptr;
  }
  // The device file gives no simulator id, so the serial is looked up each time; after a replug
  // this finds the present camera.
  int sim_camera() const { return kov_older_find(serial_.c_str()); }
  int32_t send(const void* data, int32_t length) {
    if (!file_ || length < 0) return -1;
    // One block serves as input and output of the request: the transfer header, then the data.
    // Five command bytes need USB_TRANSFER_HEADER_SIZE + 5 bytes.
    std::vector<uint8_t> block(USB_TRANSFER_HEADER_SIZE + static_cast<size_t>(length));
    header(block.data(), KOV_OLDER_EP_COMMAND, static_cast<uint32_t>(length));
    memcpy(block.data() + USB_TRANSFER_HEADER_SIZE, data, static_cast<size_t>(length));
    uint32_t bytes = 0;
    // With no overlapped structure the call returns only when the transfer has finished, so the
    // block may live on this stack frame.
    const uint32_t rc = kp_device_ioctl(file_, USB_IOCTL_DATA_TRANSFER, block.data(),
                                        static_cast<uint32_t>(block.size()), block.data(),
                                        static_cast<uint32_t>(block.size()), &bytes, nullptr);
    // The byte count includes the header, which is taken off for the caller. A count below the
    // header size is a failure and must not reach the subtraction.
    return rc == KP_ERROR_SUCCESS && bytes >= USB_TRANSFER_HEADER_SIZE ? static_cast<int32_t>(bytes - USB_TRANSFER_HEADER_SIZE)
                                                                       : -1;
  }
  int32_t recv(void* buffer, int32_t length, int32_t timeout_ms) {
    if (!file_ || length <= 0) return -1;
    return read(KOV_OLDER_EP_REPLY, buffer, static_cast<uint32_t>(length), static_cast<uint32_t>(std::max(timeout_ms, 0)));
  }
  int32_t frame(void* buffer, uint32_t capacity, kov_older_frame_info* info, const std::atomic<bool>& stop) {
    uint32_t head[8] = {};
    int32_t n;
    do {  // wait for a header in short rounds, so that a stop is seen
      if (stop.load()) return KOV_OLDER_E_CANCELLED;
      // A round that times out gives 0 and loops, so a stop is noticed after about 50 ms at most.
      n = read(KOV_OLDER_EP_FRAMES, head, sizeof head, 50);
    } while (n == 0);
    if (n < 0) return KOV_OLDER_E_GONE;
    // The header must come whole in one read and start with the expected word; otherwise its sizes
    // cannot be used to find the end of the data.
    if (n != static_cast<int32_t>(sizeof head) || head[0] != 0x46564F4Bu) return KOV_OLDER_E_ARGUMENT;
    info->frame_number = head[1];
    info->bytes = head[2];
    info->width = static_cast<int32_t>(head[3]);
    info->height = static_cast<int32_t>(head[4]);
    info->taps = static_cast<int32_t>(head[5]);
    info->bits = static_cast<int32_t>(head[6]);
    info->packed = static_cast<int32_t>(head[7]);
    // A frame that is unwanted or too large is still read to its end, into a sink, or the next
    // header read would get pixel data. The sink is 1 MiB and reused: a 2.5 MiB frame takes at
    // least three reads, of at most 1, 1 and 0.5 MiB.
    const bool keep = buffer && info->bytes <= capacity;
    std::vector<uint8_t> sink(keep ? 0 : 1 << 20);
    uint32_t got = 0;
    while (got < info->bytes) {
      const uint32_t want = keep ? info->bytes - got : std::min<uint32_t>(info->bytes - got, 1u << 20);
      uint8_t* into = keep ? static_cast<uint8_t*>(buffer) + got : sink.data();
      n = read(KOV_OLDER_EP_FRAMES, into, want, 50);
      if (n < 0) return KOV_OLDER_E_GONE;
      // An empty round in mid-frame only means that more data is awaited: it adds 0 to got and the
      // loop goes on unless a stop was asked for.
      if (n == 0 && stop.load()) return KOV_OLDER_E_CANCELLED;
      got += static_cast<uint32_t>(n);
    }
    // A null buffer asks for a drop and counts as success; a buffer that is too small is an error,
    // reported after the data was drained.
    if (buffer && !keep) return KOV_OLDER_E_TOO_LARGE;
    return static_cast<int32_t>(info->bytes);
  }
  void cancel_frame() {}  // the frame reads wait in short rounds and look at the stop flag

 private:
  static void header(uint8_t* block, uint8_t endpoint, uint32_t length) {
    // The structure starts zeroed, so the header fields not named here go out as 0.
    UsbTransferHeader h{};
    h.endpoint_address = endpoint;
    h.buffer_offset = USB_TRANSFER_HEADER_SIZE;
    h.buffer_length = length;
    memcpy(block, &h, sizeof h);
  }
  // One IN transfer: the data bytes, 0 when nothing came within the time-out, -1 on failure.
  int32_t read(uint8_t endpoint, void* out, uint32_t length, uint32_t timeout_ms) {
    std::vector<uint8_t> block(USB_TRANSFER_HEADER_SIZE + length);
    header(block.data(), endpoint, length);
    // Replies and frames are read on different threads: each read waits on an event of its own. (Not one
    // per thread: a thread-local with a destructor pins the library while the thread lives, so a host that
    // opened a camera on its main thread could never unload the plug-in.)
    struct Event {
      kp_event* event = kp_event_create(1, 0);
      ~Event() { kp_event_destroy(event); }
    } own;
    // The block and this structure belong to the transfer until its result is fetched, so the
    // function must not return before that.
    kp_overlapped ov{};
    ov.event = own.event;
    uint32_t bytes = 0;
    uint32_t rc = kp_device_ioctl(file_, USB_IOCTL_DATA_TRANSFER, block.data(), static_cast<uint32_t>(block.size()),
                                  block.data(), static_cast<uint32_t>(block.size()), &bytes, &ov);
    if (rc == KP_ERROR_IO_PENDING) {
      // When the wait runs out, the transfer is cancelled and its result is still collected. If it
      // finished just before the cancel took hold, the result is a success and its data is kept.
      if (kp_event_wait(own.event, timeout_ms) != 0) kp_device_cancel(file_, &ov);
      rc = kp_device_result(file_, &ov, &bytes, 1);
      // A cancelled transfer counts as "nothing came", which lets frame poll in rounds without
      // taking a time-out for a lost camera.
      if (rc == KP_ERROR_OPERATION_ABORTED) return 0;
    }
    if (rc != KP_ERROR_SUCCESS || bytes < USB_TRANSFER_HEADER_SIZE) return -1;
    const uint32_t n = bytes - USB_TRANSFER_HEADER_SIZE;
    memcpy(out, block.data() + USB_TRANSFER_HEADER_SIZE, n);
    return static_cast<int32_t>(n);
  }

  std::string serial_;
  kp_device_file* file_ = nullptr;
};

using Channel = std::conditional_t<kUsb, UsbChannel, InProcessChannel>;

// Writes to the simulator's log under the camera's present id. When the camera is not plugged, the
// text is dropped.
void note(Channel& channel, const char* text) {
  const int id = channel.sim_camera();
  if (id > 0) kov_older_log_note(id, text);
}

// ---- The transport object ----

class TransportCamera final : public sdk::ICameraInterface {
 public:
  explicit TransportCamera(std::string serial) : serial_(std::move(serial)) {}
  ~TransportCamera() {
    // The threads use this object's members, so they are joined before anything is freed.
    shut_down();
    if (scratch_) kp_pages_free(scratch_);
  }
  const std::string& serial() const { return serial_; }

  // Must be called before Start, which refuses to run without it; the acquisition thread uses the
  // pointer untested.
  void SetCameraCommon(sdk::IKovCameraCommon* common) override { common_ = common; }
  int32_t Connect() override {
    // A connect thread from an earlier call must end before the channel is reopened and its handle
    // slot reused.
    join_connect();
    std::string path;
    // The path is looked up on each connect, as it may differ from that of the last enumeration.
    if (!locate(&path) || !channel_.open(serial_, path)) return sdk::KOV_ERROR_CAMERA_COMM_FAILURE;
    connected_ = true;
    // In this scenario Connect answers while ConnectCommon may still be running on its own thread;
    // otherwise ConnectCommon has finished by the time Connect returns.
    if (scenario("connect_thread")) {
      start_connect_thread();
      return sdk::KOV_NO_ERROR;
    }
    if (common_) common_->ConnectCommon();
    return sdk::KOV_NO_ERROR;
  }
  int32_t Disconnect() override {
    // The acquisition thread reads from the channel, so it has to be joined before the channel is
    // closed.
    shut_down();
    connected_ = false;
    channel_.close();
    return sdk::KOV_NO_ERROR;
  }
  int32_t SendData(int32_t length, const void* data) override {
    // Null data or a length below 1 gives 0 bytes, not an error.
    return data && length > 0 ? channel_.send(data, length) : 0;
  }
  int32_t RecvData(int32_t length, void* buffer, int32_t timeout_ms) override {
    return buffer && length > 0 ? channel_.recv(buffer, length, timeout_ms) : 0;
  }
  int32_t Start() override { return start(false); }
  int32_t Stop() override {
    // The thread is joined before the images are freed, because it may still be filling one.
    stop_acquisition();
    if (!common_) return sdk::KOV_NO_ERROR;
    common_->FreeAllInUseImages();  // only here: the application's images stay with it while streaming
    return common_->StopCommon() == 0 ? sdk::KOV_NO_ERROR : sdk::KOV_ERROR_CAMERA_COMM_FAILURE;
  }
  int32_t GetInterfaceType() override { return kType; }
  int32_t PrepareAcquisition(sdk::CameraParameterBlock* block) override {
    if (!block) return sdk::KOV_ERROR_NULL_POINTER_SUPPLIED;
    // The 4-tap reordering buffer kov_sdk borrows: one frame of 16-bit samples.
    const uint64_t need = static_cast<uint64_t>(std::max(block->m_ImageWidth, 0)) *
                          static_cast<uint64_t>(std::max(block->m_ImageHeight, 0)) * 2u;
    // The upper bound keeps the size within the signed 32-bit field it is reported in. Other tap
    // counts leave the block's scratch fields as they are.
    if (block->m_NumTaps == 4 && need > 0 && need < 0x7FFFFFFF) {
      // The buffer only grows: a smaller frame reuses it and is told the full size. Growing frees
      // the old buffer, so a pointer handed out earlier ends with that call.
      if (need > scratch_size_) {
        if (scratch_) kp_pages_free(scratch_);
        scratch_ = static_cast<uint16_t*>(kp_pages_alloc(need));
        // A failed allocation records size 0, so the block gets a null buffer of size 0 and the
        // next call tries again.
        scratch_size_ = scratch_ ? need : 0;
      }
      block->m_TapScratchBuffer = scratch_;
      block->m_TapScratchSize = static_cast<int32_t>(scratch_size_);
    }
    return sdk::KOV_NO_ERROR;
  }
  int32_t SetupImageBuffers(int32_t allocated, sdk::CameraParameterBlock*) override {
    buffers_ = allocated != 0;
    return sdk::KOV_NO_ERROR;
  }
  int32_t SetupImageFormat(sdk::CameraParameterBlock*) override { return sdk::KOV_NO_ERROR; }
  void SetFrameCount(int32_t count) override { frame_count_ = count; }
  bool SetImageCallback(sdk::kov_image_handler_fn handler, void* camera) override {
    std::lock_guard<std::mutex> guard(lock_);
    image_handler_ = handler;
    image_context_ = camera;
    return true;
  }
  bool SetEventCallback(sdk::kov_event_handler_fn handler, void* camera) override {
    // Handler and context change together under the lock, so raise cannot pair a new handler with
    // an old context.
    std::lock_guard<std::mutex> guard(lock_);
    event_handler_ = handler;
    event_context_ = camera;
    return true;
  }
  bool EnableEvents(int32_t mask) override {
    events_ = mask;
    return true;
  }
  int32_t InterfaceOperation22() override { return 0; }
  // Counts frames that were too large or found no free image; start does not set it back to 0.
  int32_t GetDroppedFrames() override { return dropped_.load(); }
  double InterfaceValue24() override { return 0.0; }
  double InterfaceValue25() override { return 0.0; }
  double InterfaceValue26() override { return 0.0; }
  double InterfaceValue27() override { return 0.0; }
  int32_t StartTriggerAcquisition() override { return start(true); }
  bool StopTriggerAcquisition() override {
    stop_acquisition();
    return true;
  }
  bool InterfaceOperation31(int32_t) override { return true; }
  bool GetLedEnable(uint8_t* enabled) override {
    if (!enabled) return false;
    *enabled = led_ ? 1 : 0;
    return true;
  }
  bool SetLedEnable(bool on) override {
    led_ = on;
    return true;
  }
  void SetCamera(sdk::KovCameraInternal* camera) override { camera_ = camera; }
  sdk::KovCameraInternal* GetCamera() override { return camera_; }

  // Called on the plug-in's event thread when the camera went away or came back.
  void on_unplug() { raise(sdk::CAMERA_EVENT_DISCONNECT); }
  // The event is raised even for a camera that is not connected. A connected one is then reopened,
  // because its old id or file belongs to the departed device. Acquisition is stopped and not
  // started again here; that takes a new Start.
  void on_replug() {
    raise(sdk::CAMERA_EVENT_RECONNECT);
    if (!connected_) return;
    stop_acquisition();
    std::string path;
    if (locate(&path) && channel_.open(serial_, path) && common_) common_->ConnectCommon();
  }
  // Ends every thread this object started.
  void shut_down() {
    // Can be repeated: once the handles are taken, later calls find null and have nothing to join.
    stop_acquisition();
    join_connect();
  }

 private:
  bool locate(std::string* path);

  // Shared by plain and triggered starts. A running acquisition is ended first, so there is one
  // thread per camera, and a nonzero code from the common object is returned before a thread is
  // made.
  int32_t start(bool triggered) {
    if (!common_) return sdk::KOV_ERROR_NULL_POINTER_SUPPLIED;
    stop_acquisition();
    common_->GetCameraParameter();
    common_->UpdateTapBalanceGain();
    const int32_t code = triggered ? common_->StartTriggerCommon() : common_->StartCommon();
    if (code != 0) return code;
    std::lock_guard<std::mutex> guard(threads_lock_);
    // stop_acquisition above left the flag set. It has to be cleared before the thread starts, or
    // acquire would leave its loop at once.
    stop_.store(false);
    acquisition_ = kp_thread_start(acquisition_main, this, "kov_sim acq");
    return acquisition_ ? sdk::KOV_NO_ERROR : sdk::KOV_ERROR_UNKNOWN;
  }
  // The thread handles are taken under their lock and joined outside it, so that a stop from an
  // application thread, from the plug-in's event thread and from a call-back never wait on each other.
  kp_thread* take(kp_thread** slot) {
    std::lock_guard<std::mutex> guard(threads_lock_);
    // Taking the handle leaves null behind, so of two callers that stop at the same time one joins
    // and closes it and the other gets null.
    kp_thread* t = *slot;
    *slot = nullptr;
    return t;
  }
  static void end(kp_thread* t) {
    if (!t) return;
    kp_thread_join(t, KP_INFINITE);  // answers at once on the thread itself, which then ends on its own
    kp_thread_close(t);
  }
  void stop_acquisition() {
    // The flag is set before the cancel: acquire takes a cancel without the flag for a leftover
    // one and would go back to an endless wait.
    stop_.store(true);
    channel_.cancel_frame();
    end(take(&acquisition_));
  }
  void start_connect_thread() {
    std::lock_guard<std::mutex> guard(threads_lock_);
    // The handle is kept so that Connect, Disconnect and the destructor can wait for the thread,
    // which uses this object.
    connect_thread_ = kp_thread_start(
        [](void* self) {
          auto* me = static_cast<TransportCamera*>(self);
          if (me->common_) me->common_->ConnectCommon();
        },
        this, "kov_sim connect");
  }
  void join_connect() { end(take(&connect_thread_)); }
  void raise(uint32_t type) {
    sdk::kov_event_handler_fn handler;
    void* context;
    {
      // The pair is copied under the lock and called outside it, so a handler may set a callback
      // itself without blocking on this mutex.
      std::lock_guard<std::mutex> guard(lock_);
      handler = event_handler_;
      context = event_context_;
    }
    sdk::CameraEvent event{};
    event.m_Type = type;
    if (handler) handler(&event, context);
  }

  static void acquisition_main(void* self) { static_cast<TransportCamera*>(self)->acquire(); }
  // Per frame: a free image, its settings, the pixels, the frame's own geometry and stamps, posted, event 6.
  void acquire() {
    while (!stop_.load()) {
      // May give null when the host holds all images. The frame is then still taken, with no
      // buffer, so that it leaves the channel and is counted as dropped.
      sdk::KovImageInternal* image = common_->GetFreeImage();
      kov_older_frame_info info{};
      const uint32_t capacity = image ? static_cast<uint32_t>(std::max(image->m_PixelBufferSize, 0)) : 0;
      const int32_t n = channel_.frame(image ? image->m_PixelData : nullptr, capacity, &info, stop_);
      if (n == KOV_OLDER_E_CANCELLED && !stop_.load()) {
        // An image that is not posted has to be given back on each such path, or the pool would
        // run dry.
        if (image) common_->ReleaseImage(image);
        continue;  // a cancel left over from an earlier stop
      }
      if (n < 0) {
        if (image) common_->ReleaseImage(image);
        if (n == KOV_OLDER_E_TOO_LARGE) {
          // One frame too large for the buffer does not end the acquisition; it is counted and the
          // loop goes on.
          dropped_.fetch_add(1);
          if (kUsb) {  // the in-process channel logs its own refusals
            char text[128];
            snprintf(text, sizeof text, "frame %u of %u bytes refused: the image buffer holds %u", info.frame_number,
                     info.bytes, capacity);
            note(channel_, text);
          }
          continue;
        }
        break;  // stopped, or the camera is gone
      }
      if (!image) {
        dropped_.fetch_add(1);
        char text[96];
        snprintf(text, sizeof text, "frame %u dropped: no free image", info.frame_number);
        note(channel_, text);
        continue;
      }
      // Comes first because the frame's own geometry below must overwrite what it fills in.
      common_->FillImageInfo(image);
      image->m_Width = info.width;
      image->m_Height = info.height;
      image->m_BitsPerPixel = info.bits;
      image->m_BytesPerPixel = 2;
      image->m_NumPixels = info.width * info.height;
      // This is the byte count received, not computed from the pixel count and m_BytesPerPixel.
      image->m_SizeInBytes = n;
      image->m_FrameNumber = static_cast<int32_t>(info.frame_number);
      // Counts posted images from 0 without gaps, across restarts too, while m_FrameNumber comes
      // from the camera and skips the dropped frames.
      image->m_ImageNumber = images_++;
      image->m_TimeStampMs = static_cast<uint32_t>(kp_steady_ms());
      // The image is posted before the event, so that the handler can find it. After this call the
      // thread does not touch it again.
      common_->SetPendingImage(image);
      raise(sdk::CAMERA_EVENT_IMAGE_PENDING);
    }
  }

  // The camera's lasting identity and its key in Plugin::objects; paths and ids are looked up from
  // it.
  const std::string serial_;
  Channel channel_;
  std::mutex lock_;  // the handlers
  sdk::IKovCameraCommon* common_ = nullptr;
  sdk::KovCameraInternal* camera_ = nullptr;
  sdk::kov_image_handler_fn image_handler_ = nullptr;
  void* image_context_ = nullptr;
  sdk::kov_event_handler_fn event_handler_ = nullptr;
  void* event_context_ = nullptr;
  int32_t events_ = 0, frame_count_ = 0, images_ = 0;
  // connected_ stays true through an unplug and only Disconnect clears it, which is how on_replug
  // knows to reopen the channel.
  bool led_ = true, buffers_ = false, connected_ = false;
  std::atomic<int32_t> dropped_{0};
  std::atomic<bool> stop_{false};
  std::mutex threads_lock_;  // the two thread handles
  kp_thread* acquisition_ = nullptr;
  kp_thread* connect_thread_ = nullptr;
  uint16_t* scratch_ = nullptr;
  // In bytes, not in 16-bit samples.
  uint64_t scratch_size_ = 0;
};

// ---- The plug-in's camera list ----

struct Record {
  // The path is filled for USB only. The addresses are, in order, the transport's own address
  // text, the serial and the transport type.
  std::string serial, path, name, address[3], port;
};

// The mutex lock guards the camera list, the objects, seen, and the callback with its slot. It is
// not recursive, so it must be free when host code is called or a thread is joined. The texts have
// a lock of their own, taken after the first where both are held.
struct Plugin {
  std::mutex lock;
  std::vector<Record> cameras;  // the cameras of the last enumeration, in the transport's order
  std::map<std::string, TransportCamera*> objects;  // by serial: one transport object per camera
  sdk::CameraConnectionEventCallback callback = nullptr;
  int32_t slot = -1;
  kp_thread* events = nullptr;
  std::atomic<bool> stop{false};
  int watch = 0;                        // in process
  kp_device_notify* notify = nullptr;   // USB
  std::map<std::string, bool> seen;     // serials that were plugged at some time
  std::mutex texts_lock;
  std::map<std::string, std::unique_ptr<char[]>> texts;  // every text handed out, until unload
  ~Plugin() {
    for (auto& [serial, object] : objects) delete object;
  }
};

// Released when the library is unloaded, unless the host never called lib_unload and a thread of the
// plug-in still runs: then it is left in place rather than pulled from under that thread.
struct PluginHolder {
  Plugin* plugin = new Plugin;
  ~PluginHolder() {
    if (!plugin->events) delete plugin;
  }
};

Plugin& plugin() {
  // Made on first use, so a plug-in that is loaded but not called starts nothing.
  static PluginHolder holder;
  return *holder.plugin;
}

std::string serial_of_path(const std::string& path) {
  // \\?\USB#VID_vvvv&PID_pppp#<serial>#{guid}
  const size_t a = path.find('#', 4), b = a == std::string::npos ? a : path.find('#', a + 1);
  // The search starts behind the four-character prefix. In \\?\USB#VID_1234&PID_5678#ABC#{guid}
  // the marks are at 7, 25 and 29, so the serial is the 3 characters from 26. A missing mark gives
  // an empty serial.
  const size_t c = b == std::string::npos ? b : path.find('#', b + 1);
  return c == std::string::npos ? "" : path.substr(b + 1, c - b - 1);
}

// Matches the product id alone, as four hex digits. The path is upper-cased first because its
// letter case may differ.
bool older_usb_path(const std::string& path) {
  char pid[16];
  snprintf(pid, sizeof pid, "PID_%04X", KOV_OLDER_PRODUCT_ID);
  std::string upper = path;
  for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  return upper.find(pid) != std::string::npos;
}

// Used by the USB variants only (the others discard the branch that calls it); likewise on_device.
[[maybe_unused]] const char* speed_text(const std::string& path) {
  kp_device_file* file = nullptr;
  // A camera that cannot be opened stays in the list, with UNKNOWN as its port.
  if (kp_device_open(path.c_str(), KP_SHARE_READ_WRITE, &file) != KP_ERROR_SUCCESS) return "UNKNOWN";
  uint32_t speed = 0, bytes = 0;
  kp_device_ioctl(file, USB_IOCTL_GET_SPEED, &speed, sizeof speed, &speed, sizeof speed, &bytes, nullptr);
  // Closed again before returning, so that listing cameras leaves no device open.
  kp_device_close(file);
  return speed == USB_SPEED_FULL ? "USB 1.0" : speed == USB_SPEED_HIGH ? "USB 2.0" : speed == USB_SPEED_SUPER ? "USB 3.0" : "UNKNOWN";
}

// The cameras now present, in the transport's order.
std::vector<Record> enumerate() {
  // Takes no plug-in lock, since camera_event calls it with that lock held. A camera's place in
  // the result is the index the host uses.
  std::vector<Record> out;
  if constexpr (kUsb) {
    static const kp_guid guid = USB_DRIVER_INTERFACE_GUID_INIT;
    kp_device_list* list = kp_device_list_create(&guid, nullptr);
    if (!list) return out;
    for (uint32_t i = 0;; ++i) {
      kp_device_interface_data item{};
      item.cb_size = sizeof item;
      const uint32_t rc = kp_device_list_interface(list, i, &item);
      // Only this code ends the loop. Another error skips one item, so a bad entry does not hide
      // those after it.
      if (rc == KP_ERROR_NO_MORE_ITEMS) break;
      if (rc != KP_ERROR_SUCCESS) continue;
      char path[512];
      uint32_t required = 0;
      if (kp_device_list_path(list, &item, path, sizeof path, &required) != KP_ERROR_SUCCESS) continue;
      // Other devices of the same interface class are passed over and take no index.
      if (!older_usb_path(path)) continue;
      Record r;
      r.path = path;
      r.serial = serial_of_path(path);
      r.port = speed_text(path);
      out.push_back(r);
    }
    kp_device_list_destroy(list);
  } else {
    const int n = kov_older_count(kType);
    for (int i = 0; i < n; ++i) {
      const int id = kov_older_camera_at(kType, i);
      char serial[64] = {};
      // A camera may leave between the count and this query; it is skipped without a gap in the
      // list.
      if (id <= 0 || kov_older_get_text(id, 4 /* SERIAL_NUMBER */, serial, sizeof serial) != 0) continue;
      Record r;
      r.serial = serial;
      r.port = kTypeText;
      out.push_back(r);
    }
  }
  for (size_t i = 0; i < out.size(); ++i) {
    Record& r = out[i];
    r.name = std::string(kPluginName) + " camera " + r.serial;
    // The GigE and Camera Link texts depend on the list position, so they can change when an
    // earlier camera leaves. For USB the text is cut at 63 characters; opening uses the full
    // r.path.
    char text[64];
    if (kType == 4)
      snprintf(text, sizeof text, "192.168.10.%zu", 10 + i);
    else if (kType == 5)
      snprintf(text, sizeof text, "grabber 0 port %zu", i);
    else
      snprintf(text, sizeof text, "%s", r.path.c_str());
    r.address[0] = text;
    r.address[1] = r.serial;
    r.address[2] = kTypeText;
  }
  return out;
}

// The caller must hold the plug-in lock, and the pointer is good only until the list changes. A
// negative index, one past the end or a list not yet filled gives null.
const Record* record(int32_t camera) {
  Plugin& p = plugin();
  return camera >= 0 && static_cast<size_t>(camera) < p.cameras.size() ? &p.cameras[static_cast<size_t>(camera)]
                                                                        : nullptr;
}

// Texts answered to kov_sdk stay valid until the plug-in is unloaded: one interned copy per distinct text.
const char* keep(const std::string& text) {
  Plugin& p = plugin();
  // A separate lock, because the getters call this while they hold the plug-in lock.
  std::lock_guard<std::mutex> guard(p.texts_lock);
  auto it = p.texts.find(text);
  if (it == p.texts.end()) {
    auto copy = std::make_unique<char[]>(text.size() + 1);
    memcpy(copy.get(), text.c_str(), text.size() + 1);
    it = p.texts.emplace(text, std::move(copy)).first;
  }
  return it->second.get();
}

// A camera came or went: update the list, tell kov_sdk (connection event) and the transport object
// (camera events 8 and 9), all without the plug-in lock.
void camera_event(int kind, const std::string& serial) {
  Plugin& p = plugin();
  int32_t index = -1;
  TransportCamera* object = nullptr;
  bool again = false;
  sdk::CameraConnectionEventCallback callback;
  int32_t slot;
  {
    std::lock_guard<std::mutex> guard(p.lock);
    // Kind 1 is an arrival and kind 2 a departure. A departed camera's index has to come from the
    // old list, before it is replaced.
    if (kind == 2)
      for (size_t i = 0; i < p.cameras.size(); ++i)
        if (p.cameras[i].serial == serial) index = static_cast<int32_t>(i);
    std::vector<Record> now = enumerate();
    if (kind == 2 && index >= 0) {
      // Keep the departed camera's texts readable at its index for the event.
      p.cameras.erase(p.cameras.begin() + index);
      // With cameras A, B and C, the loss of B leaves A, a blank record and C, so index 1 stays
      // B's during the callback. Only the serial is kept in the blank record.
      p.cameras.insert(p.cameras.begin() + index, Record{});
      p.cameras[static_cast<size_t>(index)].serial = serial;
    } else {
      p.cameras = now;
      for (size_t i = 0; i < p.cameras.size(); ++i)
        if (p.cameras[i].serial == serial) index = static_cast<int32_t>(i);
    }
    auto it = p.objects.find(serial);
    object = it == p.objects.end() ? nullptr : it->second;
    // Tells a return from a first arrival, so it must be read before the next line marks the
    // serial as seen. get_num_cameras marks serials too: a camera that was listed, pulled and
    // plugged again counts as returned.
    again = kind == 1 && p.seen[serial];
    if (kind == 1) p.seen[serial] = true;
    callback = p.callback;
    slot = p.slot;
  }
  // The transport object comes first, so a returned camera has been reopened, where that succeeds,
  // before the host's callback runs.
  if (object && kind == 2) object->on_unplug();
  if (object && again) object->on_replug();
  if (callback && index >= 0) callback(kind, index, slot);
  // Once the callback has returned, the blank record goes: A and C now have indexes 0 and 1.
  if (kind == 2) {
    std::lock_guard<std::mutex> guard(p.lock);
    p.cameras = enumerate();
  }
}

[[maybe_unused]] void on_device(void*, int kind, const kp_guid*, char* path) {
  if (!older_usb_path(path)) return;
  // A kind other than arrival is treated as a departure.
  camera_event(kind == KP_DEVICE_ARRIVAL ? 1 : 2, serial_of_path(path));
}

void events_main(void*) {
  Plugin& p = plugin();
  while (!p.stop.load()) {
    if constexpr (kUsb) {
      // Blocks until there is a notification or a wake, and on_device runs inside it on this
      // thread. A failure goes back to the stop test.
      if (kp_device_notify_dispatch(p.notify, KP_INFINITE) < 0) continue;
    } else {
      int kind = 0, camera = 0;
      // A wake from lib_unload brings no event, so the loop returns to its test and sees the stop
      // flag.
      if (kov_older_watch_next(p.watch, KP_INFINITE, &kind, &camera) != 1) continue;
      char serial[64] = {};
      kov_older_get_text(camera, 4 /* SERIAL_NUMBER */, serial, sizeof serial);
      camera_event(kind, serial);
    }
  }
}

// Looks at the cameras present now, not at the plug-in's stored list, and so needs no lock.
// Outside USB the path is left untouched.
bool TransportCamera::locate(std::string* path) {
  if constexpr (kUsb) {
    for (const Record& r : enumerate())
      if (r.serial == serial_) {
        *path = r.path;
        return true;
      }
    return false;
  } else {
    return kov_older_find(serial_.c_str()) > 0;
  }
}

}  // namespace

// ---- Exports ----

int32_t get_num_cameras() {
  // In this scenario the list is not filled, so indexes stay as they were before.
  if (scenario("skip")) return -1;
  Plugin& p = plugin();
  std::vector<Record> now = enumerate();
  std::lock_guard<std::mutex> guard(p.lock);
  // The whole list is replaced, so an index is good only until the next call here or the next
  // camera event.
  p.cameras = now;
  for (const Record& r : now) p.seen[r.serial] = true;
  return static_cast<int32_t>(p.cameras.size());
}

sdk::ICameraInterface* create_camera_interface(int32_t camera, char* name) {
  Plugin& p = plugin();
  std::lock_guard<std::mutex> guard(p.lock);
  const Record* r = record(camera);
  // A record without a serial is refused, as the serial is the key of the object map.
  if (!r || r->serial.empty()) return nullptr;
  // The name is written only when the caller passes an empty string, and its buffer must hold 64
  // bytes. A name already given is kept.
  if (name && name[0] == '\0') snprintf(name, 64, "%s", r->name.c_str());
  // A new serial gets a null entry here, which the next line fills. A second call for the same
  // camera returns the same object, so one destroy ends it for both callers.
  TransportCamera*& object = p.objects[r->serial];
  if (!object) object = new TransportCamera(r->serial);
  return object;
}

void destroy_camera_interface(sdk::ICameraInterface* camera) {
  if (!camera) return;
  Plugin& p = plugin();
  TransportCamera* object = nullptr;
  {
    std::lock_guard<std::mutex> guard(p.lock);
    // The pointer is compared with the known objects and not followed, and the entry is removed
    // under the lock so that no new event can find it.
    for (auto it = p.objects.begin(); it != p.objects.end(); ++it)
      if (it->second == camera) {
        object = it->second;
        p.objects.erase(it);
        break;
      }
  }
  delete object;  // joins its threads; an object this plug-in did not make is left alone
}

const char* get_camera_interface_type_str() { return kTypeText; }

const char* get_camera_address_str(int32_t camera, int32_t address_index) {
  // Held over both record and keep, because the record may be replaced as soon as the lock is
  // free.
  std::lock_guard<std::mutex> guard(plugin().lock);
  const Record* r = record(camera);
  return r && address_index >= 0 && address_index < 3 ? keep(r->address[address_index]) : "";
}

const char* get_camera_name(int32_t camera) {
  std::lock_guard<std::mutex> guard(plugin().lock);
  const Record* r = record(camera);
  return r ? keep(r->name) : "";
}

const char* get_camera_serial_num_str(int32_t camera) {
  std::lock_guard<std::mutex> guard(plugin().lock);
  const Record* r = record(camera);
  // During a departure callback this still answers the serial of the camera that left.
  return r ? keep(r->serial) : "";
}

const char* get_camera_port_type(int32_t camera) {
  std::lock_guard<std::mutex> guard(plugin().lock);
  const Record* r = record(camera);
  // An unknown index gives the transport's type here, not an empty text.
  return r ? keep(r->port) : keep(kTypeText);
}

void lib_unload() {
  Plugin& p = plugin();
  if (p.events) {
    // Set before the wake, or the thread could test the flag too early and go back to sleep.
    p.stop.store(true);
    if constexpr (kUsb)
      kp_device_notify_wake(p.notify);
    else
      kov_older_watch_wake(p.watch);
    // Joined without the plug-in lock, which camera_event may need in order to finish.
    kp_thread_join(p.events, KP_INFINITE);
    kp_thread_close(p.events);
    p.events = nullptr;
    // The event loop uses the notification or watch, so it is released only after the join.
    if constexpr (kUsb) {
      kp_device_notify_unregister(p.notify);
      p.notify = nullptr;
    } else {
      kov_older_watch_close(p.watch);
      p.watch = 0;
    }
  }
  // Transport objects the host did not destroy go with the plug-in.
  std::vector<TransportCamera*> objects;
  {
    std::lock_guard<std::mutex> guard(p.lock);
    // The objects are collected under the lock and deleted outside it, since each destructor joins
    // threads that may be running host code.
    for (auto& [serial, object] : p.objects) objects.push_back(object);
    p.objects.clear();
    p.callback = nullptr;
  }
  for (TransportCamera* object : objects) delete object;
  // Cleared so that a later callback registration can start a working event thread again. The
  // texts handed out stay until the Plugin itself is deleted.
  p.stop.store(false);
}

void set_camera_connection_event_callback(sdk::CameraConnectionEventCallback callback, int32_t slot) {
  Plugin& p = plugin();
  {
    std::lock_guard<std::mutex> guard(p.lock);
    // Stored before the thread starts, so that its first event finds them.
    p.callback = callback;
    p.slot = slot;
  }
  // With the thread already running, a call only swaps the callback and slot. A null callback
  // keeps the thread alive, and the transport objects still get their events.
  if (p.events) return;
  if constexpr (kUsb) {
    static const kp_guid guid = USB_DRIVER_INTERFACE_GUID_INIT;
    p.notify = kp_device_notify_register(&guid, on_device, nullptr);
    // Without a registration there is nothing to wait on, so no thread is started; a later call
    // tries again.
    if (!p.notify) return;
  } else {
    p.watch = kov_older_watch_open(kType);
  }
  p.events = kp_thread_start(events_main, nullptr, "kov_sim plugin");
}

// The texts are literals, so they need no interned copy.
const char* get_version_str() {
  return kType == 5 ? "grabwell.dll        - 1.0.0.0 (simulated)"
         : kType == 4 ? "netwell.dll         - 1.0.0.0 (simulated)"
                      : "kov_usb.dll         - 1.0.0.0 (simulated)";
}

}  // namespace kov_sim::transport
