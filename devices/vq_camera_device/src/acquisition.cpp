// VQ acquisition: "arm" cuts the caller's buffer into frames and starts the device's acquisition job,
// which reads 16,384-byte packets from the data channel, assembles each frame in a staging buffer (an
// unpacked frame straight in a free frame when one is there at its header), unpacks packed 10- or
// 12-bit pixels and posts the finished frame on the pending queue; "image_poll"
// and "image_wait_per_frame" lend the frames to the caller.
//
// The job is posted once per device and runs until destroy (or until its data read fails; a later
// "arm" posts it again). A later "arm" empties and refills the queues under the acquisition lock, so
// the job never writes into a queue or frame area of an earlier arm: a frame begun under an earlier arm
// is dropped, and after "stop" no frame is written at all. Malformed frames (no "ENDT" within 2,047 pairs, a start tag missing, a packed bit depth
// other than 10 or 12, a packed pixel count that is not a multiple of four, more data than the staging
// holds) are dropped alone, and the next header packet starts afresh.
#include <stdio.h>
#include <string.h>

#include "camera_jub.h"
#include "kov/device_module.h"
#include "kov/devices/page_buffer.h"

namespace kov::vq {
namespace {

constexpr size_t kStagingBytes = 19200000;
constexpr int kMaxPairs = 2047;
constexpr uint32_t kFreeFrameWaitMs = 10;
constexpr uint32_t kWaitStepMs = 100;
constexpr int kStopAttempts = 250;
constexpr uint32_t kStopWaitMs = 20;

uint32_t word_at(const uint8_t* p) {
  uint32_t w;
  memcpy(&w, p, 4);
  return w;
}

void unpack12(const uint8_t* in, uint8_t* out, int pixels) {
  for (int i = 0; i < pixels; i += 2, in += 3, out += 4) {
    const uint32_t w = in[0] | in[1] << 8 | in[2] << 16;
    const uint32_t a = w & 0xFFF, b = w >> 12 & 0xFFF;
    out[0] = static_cast<uint8_t>(a);
    out[1] = static_cast<uint8_t>(a >> 8);
    out[2] = static_cast<uint8_t>(b);
    out[3] = static_cast<uint8_t>(b >> 8);
  }
}

void unpack10(const uint8_t* in, uint8_t* out, int pixels) {
  for (int i = 0; i < pixels; i += 4, in += 5, out += 8) {
    uint64_t w = 0;
    for (int k = 0; k < 5; ++k) w |= static_cast<uint64_t>(in[k]) << (8 * k);
    for (int k = 0; k < 4; ++k) {
      const uint32_t v = static_cast<uint32_t>(w >> (10 * k)) & 0x3FF;
      out[2 * k] = static_cast<uint8_t>(v);
      out[2 * k + 1] = static_cast<uint8_t>(v >> 8);
    }
  }
}

// The frame being received, as its header packet set it up. An unpacked frame is assembled straight in
// a free frame of the arm when one is there at its header (`frame`): its bytes are laid out as in the
// staging, so the frame needs no copy when it completes. Otherwise, and for packed frames, it is
// assembled in the staging and written into a free frame at its end.
struct Assembly {
  uint8_t* frame = nullptr;  // the free frame taken at the header, under the arm of `generation`
  bool receiving = false;
  uint32_t generation = 0;
  bool metadata = false;
  bool packed = false;
  int bit_depth = 0;
  int pixels = 0;
  uint32_t list = 0;         // the tag list's bytes in the header packet
  uint32_t list_bytes = 0;   // the list's bytes in the staging and the frame: 0 while frames carry none
  size_t stream_bytes = 0;   // the pixel stream's bytes
  uint32_t packets = 0, index = 0;
  size_t position = 0;       // bytes written into the staging
};

// Sets up a frame from its header packet; false when it is malformed (it is then not received).
bool begin_frame(Camera* cam, const uint8_t* packet, Assembly& a) {
  a.receiving = false;
  {
    std::lock_guard<std::mutex> guard(cam->acq_lock);
    if (!cam->armed) return false;
    a.generation = cam->generation;
    a.metadata = cam->frame_metadata;
    a.bit_depth = cam->frame_bit_depth;
    a.pixels = cam->frame_pixels;
  }
  // The list starts with the start tag right after the header word and ends with the "ENDT" pair.
  if (word_at(packet + 4) != kTagStartMarker) return false;
  uint32_t list = 0;
  a.packed = false;
  for (int pair = 0; pair < kMaxPairs; ++pair) {
    const uint8_t* at = packet + 4 + pair * 8;
    const uint32_t tag = word_at(at);
    if (tag == kTagImageFormat) a.packed = (word_at(at + 4) & 1) != 0;
    if (tag == kTagEnd) {
      list = static_cast<uint32_t>(pair + 1) * 8;
      break;
    }
  }
  if (list == 0) return false;
  const size_t n = static_cast<size_t>(a.pixels);
  if (a.packed) {
    if ((a.bit_depth != 10 && a.bit_depth != 12) || n % 4 != 0) return false;
    a.stream_bytes = a.bit_depth == 12 ? (3 * n / 4) * 2 : 10 * n / 8;
  } else {
    a.stream_bytes = 2 * n;
  }
  const size_t staged = (a.metadata ? list : 0) + a.stream_bytes;
  if (staged > kStagingBytes) return false;
  a.packets = static_cast<uint32_t>((list + a.stream_bytes + kPacketPixelBytes - 1) / kPacketPixelBytes);
  a.list = list;
  a.list_bytes = a.metadata ? list : 0;
  a.index = 1;
  a.receiving = true;
  return true;
}

// Gives the frame taken at the header back to the free queue, when it still belongs to the current arm.
void release_frame(Camera* cam, Assembly& a) {
  if (!a.frame) return;
  std::lock_guard<std::mutex> guard(cam->acq_lock);
  if (cam->armed && cam->generation == a.generation) cam->free_frames.put(a.frame);
  a.frame = nullptr;
}

// An unpacked frame of the current arm takes a free frame at its header, if one is there at once.
void take_frame(Camera* cam, Assembly& a) {
  if (a.packed) return;
  std::lock_guard<std::mutex> guard(cam->acq_lock);
  if (cam->armed && cam->generation == a.generation) a.frame = cam->free_frames.take();
}

void stage(Camera* cam, uint8_t* staging, Assembly& a, const uint8_t* bytes, size_t n) {
  if (!a.frame) {
    if (a.position >= kStagingBytes) return;
    if (n > kStagingBytes - a.position) n = kStagingBytes - a.position;
    memcpy(staging + a.position, bytes, n);
    a.position += n;
    return;
  }
  // Straight into the frame: only its list and pixel bytes (the last packet's padding stays out), and
  // only while the frame still belongs to the current arm; after "stop" or a new "arm" the area is no
  // longer the module's to write, and the frame is dropped.
  const size_t end = a.list_bytes + a.stream_bytes;
  std::lock_guard<std::mutex> guard(cam->acq_lock);
  if (!cam->armed || cam->generation != a.generation) {
    a.frame = nullptr;
    a.receiving = false;
    return;
  }
  if (a.position < end) memcpy(a.frame + a.position, bytes, n < end - a.position ? n : end - a.position);
  a.position += n;
}

// Writes the staged frame into a free frame of the current arm and posts it; dropped when the arm
// changed meanwhile or no free frame comes.
void finish_frame(Camera* cam, const uint8_t* staging, Assembly& a) {
  a.receiving = false;
  std::lock_guard<std::mutex> guard(cam->acq_lock);
  if (!cam->armed || cam->generation != a.generation) {
    a.frame = nullptr;
    return;
  }
  if (a.frame) {  // assembled in place
    cam->pending_frames.put(a.frame);
    a.frame = nullptr;
    return;
  }
  uint8_t* frame = cam->free_frames.take(kFreeFrameWaitMs);
  if (!frame) return;
  memcpy(frame, staging, a.list_bytes);
  if (!a.packed)
    memcpy(frame + a.list_bytes, staging + a.list_bytes, a.stream_bytes);
  else if (a.bit_depth == 12)
    unpack12(staging + a.list_bytes, frame + a.list_bytes, a.pixels);
  else
    unpack10(staging + a.list_bytes, frame + a.list_bytes, a.pixels);
  cam->pending_frames.put(frame);
}

void acq_function(void* argument) {
  auto* cam = static_cast<Camera*>(argument);
  auto* staging = static_cast<uint8_t*>(devices::page_buffer_take(kStagingBytes));
  if (!staging) {
    cam->job_running.store(false);
    return;
  }
  Assembly a;
  const uint8_t* packet = cam->packet;
  while (!cam->job_stop.load()) {
    if (!g_drv.read(cam->device, DEV_CHANNEL_DATA, kPacketBytes, cam->packet, -1)) {
      if (!cam->job_stop.load()) VQ_LOG("acq_function() - drv->read() failed\n");
      break;
    }
    if (cam->job_stop.load()) break;
    if (word_at(packet) == kHeaderWord) {
      // A header starts each frame afresh; a frame still being received is dropped.
      // A frame still being received in place goes back first, under the arm it was taken for
      // (begin_frame moves the assembly to the current arm).
      release_frame(cam, a);
      if (!begin_frame(cam, packet, a)) continue;
      take_frame(cam, a);
      a.position = 0;
      // With metadata the list and the first pixels are staged; without, the pixels after the list.
      if (a.metadata)
        stage(cam, staging, a, packet + 4, kPacketPixelBytes);
      else
        stage(cam, staging, a, packet + 4 + a.list, kPacketPixelBytes - a.list);
    } else {
      if (!a.receiving) continue;
      ++a.index;
      stage(cam, staging, a, packet + 4, kPacketPixelBytes);
    }
    if (a.receiving && a.index >= a.packets) finish_frame(cam, staging, a);
  }
  release_frame(cam, a);
  devices::page_buffer_release(staging);
  cam->job_running.store(false);
}

// A frame the caller still holds goes back to the free queue, if it belongs to the current arm.
void return_lent(Camera* cam) {
  uint8_t* lent = cam->lent;
  cam->lent = nullptr;
  if (!lent || !cam->armed || !cam->arm_buffer || cam->frame_bytes == 0) return;
  const size_t offset = static_cast<size_t>(lent - cam->arm_buffer);
  if (lent < cam->arm_buffer || offset % cam->frame_bytes != 0 || offset / cam->frame_bytes >= cam->frame_count)
    return;
  cam->free_frames.put(lent);
}

void drain(kv_queue_of<uint8_t>& q) {
  while (q.queue && q.queue->added.load() != q.queue->removed.load()) q.take();
}

// Lends the frame (possibly null) and writes its address into value.
int lend(Camera* cam, uint8_t* frame, void* value) {
  {
    std::lock_guard<std::mutex> guard(cam->acq_lock);
    return_lent(cam);
    cam->lent = frame;
  }
  if (frame) column_balance_apply(cam, frame);
  *static_cast<uint8_t**>(value) = frame;
  return 0;
}

}  // namespace

int acquisition_arm(Camera* cam, void* buffer, int size) {
  cam->stop.store(false);
  int depth = cam->bit_depth, width = cam->width, height = cam->height;
  if (!command_integer(cam, "pixel_bit_depth", &depth, kCommandTimeoutMs))
    VQ_LOG("[camera_jub.dll] ***ERROR***: \"pixel_bit_depth\" - camera_command() failed\n");
  if (!command_integer(cam, "image_width", &width, kCommandTimeoutMs))
    VQ_LOG("[camera_jub.dll] ***ERROR***: roi - camera_command() failed\n");
  if (!command_integer(cam, "image_height", &height, kCommandTimeoutMs))
    VQ_LOG("[camera_jub.dll] ***ERROR***: roi - camera_command() failed\n");
  if (width < 0 || height < 0 || static_cast<long long>(width) * height > static_cast<long long>(kStagingBytes / 2)) width = height = 0;
  cam->bit_depth = depth;
  cam->width = width;
  cam->height = height;
  cam->pixel_count = width * height;
  cam->image_bytes = cam->pixel_count * 2;
  VQ_LOG("[camera_jub.dll] actual image width        : %d\n", width);
  VQ_LOG("[camera_jub.dll] actual image height       : %d\n", height);
  VQ_LOG("[camera_jub.dll] actual image size (pixels): %d\n", cam->pixel_count);
  VQ_LOG("[camera_jub.dll] actual image size (bytes ): %d\n", cam->image_bytes);
  column_balance_prepare(cam);
  if (kPacketPixelBytes * (cam->image_bytes / kPacketBytes) < cam->image_bytes)
    VQ_LOG("***WARNING***: sum_of_all_image_packets:%d < image_size_in_bytes:%d\n",
           kPacketPixelBytes * (cam->image_bytes / kPacketBytes), cam->image_bytes);

  // image_queue_create: the queues of the device are emptied and refilled with this arm's frames.
  {
    std::lock_guard<std::mutex> guard(cam->acq_lock);
    cam->lent = nullptr;
    ++cam->generation;
    drain(cam->free_frames);
    drain(cam->pending_frames);
    const bool metadata = cam->metadata.load();
    const uint32_t frame_bytes = static_cast<uint32_t>(cam->image_bytes) + (metadata ? kFrameMetadataBytes : 0);
    VQ_LOG("[camera_jub.dll] - image_queue_create() - image_size_in_pixels:%d\n", cam->pixel_count);
    VQ_LOG("[camera_jub.dll] - image_queue_create() - image_size_in_bytes :%u\n", frame_bytes);
    const uint32_t frames = buffer && size > 0 && cam->image_bytes > 0 ? static_cast<uint32_t>(size) / frame_bytes : 0;
    cam->arm_buffer = static_cast<uint8_t*>(buffer);
    cam->frame_bytes = frame_bytes;
    cam->frame_count = frames;
    cam->frame_metadata = metadata;
    cam->frame_pixels = cam->pixel_count;
    cam->frame_bit_depth = depth;
    cam->armed = true;
    VQ_LOG("[camera_jub.dll] - image_queue_create() - num_frames :%u\n", frames);
    for (uint32_t i = 0; i < frames; ++i) cam->free_frames.put(cam->arm_buffer + static_cast<size_t>(i) * frame_bytes);
  }

  kp_event_set(cam->arm_event);
  cam->job_stop.store(false);
  if (!cam->job_running.exchange(true) && !devices::kv_thread_execute(cam->worker, acq_function, cam))
    cam->job_running.store(false);
  char reply[kCommandBytes];
  if (!camera_command(cam, "arm", 4, reply, sizeof reply, kCommandTimeoutMs))
    VQ_LOG("[camera_jub.dll] ***ERROR***: camera_command() failed\n");
  return 0;
}

int acquisition_poll(Camera* cam, void* value) {
  if (!value) {
    VQ_LOG("get_data(\"image_wait_per_frame\") - value == 0, returning\n");
    VQ_LOG("get_data(\"image_wait_per_frame\") - value == 0, returning\n");
    return 6;
  }
  uint8_t* frame = cam->pending_frames.take(cam->poll_timeout_ms.load());
  return lend(cam, frame, value);
}

int acquisition_wait(Camera* cam, void* value) {
  if (!value) {
    VQ_LOG("get_data(\"image_wait_per_frame\") - value == 0, returning\n");
    VQ_LOG("get_data(\"image_wait_per_frame\") - value == 0, returning\n");
    return 6;
  }
  // Before the first arm: wait for it, in steps, so that a "stop" also ends this wait.
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(cam->acq_lock);
      if (cam->armed) break;
    }
    if (cam->stop.exchange(false)) return 0;
    kp_event_wait(cam->arm_event, kWaitStepMs);
  }
  for (;;) {
    if (cam->stop.exchange(false)) {
      VQ_LOG("get_data(\"image_wait_per_frame\") - c->stop_acquisition:%d\n", 1);
      return 0;
    }
    if (uint8_t* frame = cam->pending_frames.take(kWaitStepMs)) return lend(cam, frame, value);
  }
}

void acquisition_stop_frames(Camera* cam) {
  // The arm's buffer is the caller's again once "stop" has returned: frames still on their way are
  // dropped rather than written into it (a write under way is finished first, under the lock).
  {
    std::lock_guard<std::mutex> guard(cam->acq_lock);
    cam->armed = false;
    drain(cam->free_frames);
  }
  cam->pending_frames.put(nullptr);  // wakes a caller waiting for a frame
  cam->stop.store(true);
  kp_event_set(cam->arm_event);
}

void acquisition_end(Camera* cam) {
  cam->job_stop.store(true);
  {
    std::lock_guard<std::mutex> guard(cam->acq_lock);
    cam->armed = false;
  }
  // The job sits in its data read: abort it until the worker has ended.
  bool ended = false;
  for (int attempt = 0; attempt < kStopAttempts && !ended; ++attempt) {
    if (cam->job_running.load()) g_drv.ioctl(cam->device, DEV_CHANNEL_DATA, DEV_IOCTL_IO_ABORT, nullptr, 0, nullptr, 0);
    ended = devices::kv_thread_destroy(cam->worker, kStopWaitMs) == 1;
  }
  if (!ended) {
    // A read the aborts never reached ends with the device's close.
    g_drv.close(cam->device);
    while (devices::kv_thread_destroy(cam->worker, KP_INFINITE) != 1) {
    }
  }
  cam->worker = nullptr;
}

}  // namespace kov::vq
