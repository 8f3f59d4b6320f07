// Arm and disarm, frame delivery by callback on an acquisition thread or by polling, and the reader of
// the frame's tag list.
#include <string.h>

#include <chrono>
#include <new>

#include "kov/device_module.h"
#include "settings_internal.h"

using namespace kov::camera;

namespace kov::camera {

// Arms a camera, delivers its frames to the client and stops it again. Arming turns metadata on,
// sizes and hands over the frame area, and starts an acquisition thread only if a callback is
// registered; otherwise the client polls. Both ways use the same tag reader to find image, frame
// count and metadata. The callback has to be set before arming, since it is refused while armed.
// The mutex returned here keeps the "stop" of a disarm from being sent while the thread reads a
// frame.
std::mutex& acquisition_mutex() {
  static std::mutex* mutex = new std::mutex;  // used by the acquisition threads until they end
  return *mutex;
}

namespace {

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint32_t word_at(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

struct ParsedFrameProperties {
  unsigned char* image = nullptr;
  uint32_t frame_count = 0;
  unsigned char* metadata = nullptr;
  uint32_t metadata_bytes = 0;
  bool offset_outside = false;  // "IOFF" pointed past the frame
};

// The tag list of a frame of frame_bytes bytes: the pair scan and the pixel offset stay inside the frame.
ParsedFrameProperties GetParsedFrameProperties(unsigned char* frame, uint32_t frame_bytes) {
  ParsedFrameProperties parsed;
  // The length test comes first, so the marker is read only when its bytes are there. A frame
  // without it is returned whole as the image, with null metadata, by which the polling call
  // recognises it.
  if (frame_bytes < 8 || word_at(frame) != kov::kTagStartMarker) {
    LOG_ERROR("Received a frame buffer without TAG_START_MARKER (%u) as the first value.", kov::kTagStartMarker);
    parsed.image = frame;
    return parsed;
  }
  parsed.metadata = frame;
  // The limit keeps both reads of a pair inside the frame and ends the scan when no end tag turns
  // up: 100 bytes give 12 pairs, read up to byte 96, and a large frame gives at most 2048 pairs,
  // or 16384 bytes.
  const uint32_t pairs = std::min<uint32_t>(2048, frame_bytes / 8);
  for (uint32_t i = 0; i < pairs; ++i) {
    const uint32_t tag = word_at(frame + i * 8);
    const uint32_t value = word_at(frame + i * 8 + 4);
    if (tag == kov::kTagFrameCount) parsed.frame_count = value;
    if (tag == kov::kTagPixelOffset) {
      // The value counts units of 8 bytes, so 20 means pixels from byte 160. The product is 64
      // bits wide because 0x20000000 * 8 would wrap to 0 in 32 bits and pass the test below.
      const uint64_t offset = static_cast<uint64_t>(value) * 8;
      if (offset < frame_bytes) {
        parsed.metadata_bytes = static_cast<uint32_t>(offset);
        parsed.image = frame + offset;
      } else {
        parsed.metadata_bytes = 0;
        parsed.image = nullptr;
        parsed.offset_outside = true;
      }
    }
    if (tag == kov::kTagEnd) break;
  }
  return parsed;
}

// Goes straight to the bound entry rather than through send_get_command_internal, whose reply scan
// would read the returned pointer as text.
int wait_frame(void* device, const char* key, void** frame, int size) {
  SdkBinding* b = binding();
  return b && b->qm_get_data ? b->qm_get_data(device, key, frame, size) : 1;
}

void imageAcquisitionLoop_runsOnWorkerThread(CameraObject* camera) {
  {
    std::lock_guard<std::mutex> lock(camera->start_mutex);
    camera->thread_started = true;
  }
  camera->start_condition.notify_all();
  uint64_t count = 0;
  int64_t t0 = now_ns();
  while (!camera->stop_acquisition.load()) {
    const double elapsed = static_cast<double>(now_ns() - t0) / 1e9;
    // The rate is averaged over windows of at least one second: 45 callbacks in 1.5 s store 30.0.
    // The test runs once per pass, so a long wait for a frame lengthens the window.
    if (elapsed >= 1.0) {
      camera->measured_frame_rate.store(static_cast<double>(count) / elapsed);
      t0 = now_ns();
      count = 0;
    }
    void* frame = nullptr;
    const int status = wait_frame(camera->device, "image_wait_per_frame", &frame, 0);
    if (status != 0) {
      LOG_ERROR("Calling image_wait_per_frame failed with error code'%d'", status);
      fail(status);
    }
    if (!frame) {
      LOG_INFO("SDK returned a null buffer");
      continue;
    }
    LOG_TRACE("After image_wait_per_frame, stop = %s", camera->stop_acquisition.load() ? "true" : "false");
    LOG_TRACE("Status = %d,   Buffer Pointer = %p", status, frame);
    const qm_camera_frame_available_callback callback = camera->frame_callback;
    if (callback && status == 0) {
      ParsedFrameProperties parsed;
      void* context;
      {
        std::lock_guard<std::mutex> lock(acquisition_mutex());
        camera->last_status.store(status);
        parsed = GetParsedFrameProperties(static_cast<unsigned char*>(frame), camera->bytes_per_frame);
        camera->last_image.store(parsed.image);
        context = camera->frame_callback_context;
      }
      // Called without the mutex, so a slow callback does not hold up the "stop" of a disarm on
      // another thread. The image is null if the tag list gave no usable pixel offset.
      callback(camera, reinterpret_cast<unsigned short*>(parsed.image), static_cast<int>(parsed.frame_count),
               parsed.metadata, static_cast<int>(parsed.metadata_bytes), context);
      LOG_TRACE("After Callback**********************************************");
      ++count;
    }
    LOG_TRACE("Bottom of acquisition loop after callback");
  }
  LOG_TRACE("Broken out of acquisition loop.");
}

}  // namespace

int disarm(CameraObject* camera) {
  bool join = false;
  int code;
  {
    std::lock_guard<std::mutex> lock(acquisition_mutex());
    // Not armed and already flagged means there is nothing to stop. After a failed "stop", armed
    // is still true, so another call gets past this and sends the command again.
    if (!camera->armed && !camera->stop_acquisition.load()) return 0;
    if (!camera->stop_acquisition.load()) {
      camera->stop_acquisition.store(true);
      LOG_TRACE("Before 'stop' camera handle = %p", camera->device);
      join = true;
    }
    code = send_set_command_internal(camera->device, "stop", reply(), kReplySize);
  }
  // Joined only after the mutex is released: the loop takes it for each delivered frame, and
  // joining while holding it could deadlock.
  if (join && camera->acquisition_thread.joinable()) camera->acquisition_thread.join();
  if (code == 0) camera->armed = false;
  return code;
}

}  // namespace kov::camera

KOV_API int qm_camera_arm(void* handle, int frame_count) {
  if (!handle || frame_count < 1) return invalid_parameter();
  CameraObject* camera = as_camera(handle);
  reset_thread();
  LOG_TRACE("Enter arm camera");
  if (camera->armed) return fail(1004);
  char metadata[256] = "on";
  if (int code = send_set_command_internal(camera->device, "image_metadata", metadata, sizeof metadata); code != 0)
    return code;
  if (int code = get(camera, "acquisition_bytes_per_frame"); code != 0) return fail(code);
  long long bytes_per_frame = 0;
  if (!to_number(reply(), &bytes_per_frame)) return firmware_command();
  // The whole area must fit the 32-bit size of "arm".
  const unsigned long long size = static_cast<unsigned long long>(bytes_per_frame) * static_cast<unsigned>(frame_count);
  // The product is meaningful only together with the limit on bytes_per_frame, which keeps it
  // below 2^63. With 4000000 bytes per frame, 1000 frames pass (4000000000) and 1074 are refused
  // (4296000000).
  if (bytes_per_frame < 1 || bytes_per_frame > UINT32_MAX || size > UINT32_MAX) return invalid_parameter();
  // Only the total is compared: 4 frames of 1000 bytes and 2 of 2000 share one 4000-byte area,
  // which is why bytes_per_frame is stored anew on every arm.
  if (size != camera->frame_buffer_size) {
    unsigned char* area = new (std::nothrow) unsigned char[size];
    if (!area) return fail(1001);
    camera->frame_buffer.reset(area);
    camera->frame_buffer_size = static_cast<uint32_t>(size);
  }
  camera->bytes_per_frame = static_cast<uint32_t>(bytes_per_frame);
  LOG_TRACE("Call sdk 'arm' memory buffer pointer = %p", static_cast<void*>(camera->frame_buffer.get()));
  LOG_TRACE("Call sdk 'arm' size = %u", camera->frame_buffer_size);
  const int code = send_set_command_internal(camera->device, "arm", camera->frame_buffer.get(),
                                             static_cast<int>(camera->frame_buffer_size));
  thread_block().arm_time = now_ns();
  if (code != 0) {
    LOG_ERROR("Calling camera arm command failed with error %d", code);
    return code;
  }
  camera->stop_acquisition.store(false);
  camera->measured_frame_rate.store(0.0);
  if (camera->frame_callback) {
    // std::thread throws when no thread can be created; the camera is then told to stop again and
    // armed stays false.
    try {
      camera->acquisition_thread = std::thread(imageAcquisitionLoop_runsOnWorkerThread, camera);
    } catch (...) {
      camera->stop_acquisition.store(true);
      send_set_command_internal(camera->device, "stop", reply(), kReplySize);
      return fail(1001);
    }
    std::unique_lock<std::mutex> lock(camera->start_mutex);
    camera->start_condition.wait(lock, [camera] { return camera->thread_started; });
    camera->thread_started = false;
    LOG_TRACE("Arm to wait =  %f seconds", static_cast<double>(now_ns() - thread_block().arm_time) / 1e9);
  }
  camera->armed = true;
  return 0;
}

KOV_API int qm_camera_disarm(void* handle) {
  if (!handle) return invalid_parameter();
  return disarm(as_camera(handle));
}

KOV_API int qm_camera_issue_software_trigger(void* handle) {
  if (!handle) return invalid_parameter();
  LOG_TRACE("Enter start camera");
  const int code = send_set_command_internal(as_camera(handle)->device, "start", reply(), kReplySize);
  LOG_TRACE("Leave start camera");
  return code;
}

KOV_API int qm_camera_get_is_armed(void* handle, int* armed) {
  if (!handle || !armed) return invalid_parameter();
  *armed = as_camera(handle)->armed ? 1 : 0;
  return 0;
}

KOV_API int qm_camera_set_frame_available_callback(void* handle, qm_camera_frame_available_callback callback,
                                                   void* context) {
  if (!handle) return invalid_parameter();
  CameraObject* camera = as_camera(handle);
  if (camera->armed) return fail(1004);
  camera->frame_callback = callback;
  camera->frame_callback_context = context;
  return 0;
}

KOV_API int qm_camera_get_frame_available_callback(void* handle, qm_camera_frame_available_callback* callback) {
  if (!handle || !callback) return invalid_parameter();
  *callback = as_camera(handle)->frame_callback;
  return 0;
}

KOV_API int qm_camera_get_pending_frame_or_null(void* handle, unsigned short** image, int* frame_count,
                                                unsigned char** metadata, int* metadata_bytes) {
  if (!handle || !image || !frame_count || !metadata || !metadata_bytes) return invalid_parameter();
  CameraObject* camera = as_camera(handle);
  if (camera->frame_callback) return fail(1004);
  void* frame = nullptr;
  if (int code = wait_frame(camera->device, "image_poll", &frame, 1); code != 0) return code;
  // No frame yet is a success with empty outputs, unlike an error code above, which leaves the
  // outputs untouched.
  if (!frame) {
    *image = nullptr;
    *frame_count = 0;
    *metadata = nullptr;
    *metadata_bytes = 0;
    return 0;
  }
  const ParsedFrameProperties parsed = GetParsedFrameProperties(static_cast<unsigned char*>(frame), camera->bytes_per_frame);
  *image = reinterpret_cast<unsigned short*>(parsed.image);
  *frame_count = static_cast<int>(parsed.frame_count);
  *metadata = parsed.metadata;
  *metadata_bytes = static_cast<int>(parsed.metadata_bytes);
  // The outputs are already filled here: a frame without a start marker returns 1004 with the
  // image at the start of the frame.
  if (parsed.image && !parsed.metadata) return fail(1004);
  // A tag list whose pixel offset lies outside the frame gives no image: nothing to hand out.
  if (parsed.offset_outside) return fail(1004);
  return 0;
}

KOV_API int qm_camera_get_image_poll_timeout(void* handle, int* milliseconds) {
  return get_number(handle, "image_poll_timeout_ms", milliseconds);
}

KOV_API int qm_camera_set_image_poll_timeout(void* handle, int milliseconds) {
  if (!handle) return invalid_parameter();
  char text[256];
  snprintf(text, sizeof text, "%d", milliseconds);
  return send_set_command_internal(as_camera(handle)->device, "image_poll_timeout_ms", text, sizeof text);
}

// Stays 0.0 until the acquisition loop has completed its first window after an arm, and for the
// whole time when frames are polled.
KOV_API int qm_camera_get_measured_frame_rate(void* handle, double* rate) {
  if (!handle || !rate) return invalid_parameter();
  reset_thread();
  *rate = as_camera(handle)->measured_frame_rate.load();
  return 0;
}
