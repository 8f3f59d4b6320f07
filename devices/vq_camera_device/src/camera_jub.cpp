// The VQ module's device side: the device table, discovery, opening and closing a camera, the command
// exchange and the data keys.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>

#include "camera_jub.h"
#include "kov/device_module.h"
#include "kov/devices/lex.h"
#include "kov/devices/page_buffer.h"
#include "kov/devices/time_stamp.h"

namespace kov::vq {

std::mutex g_table_lock;
Slot g_slots[kSlots];

namespace {

constexpr int kIdReplyChars = 128;  // of an "id" reply, what discovery lists
constexpr uint32_t kStaleReplyWaitMs = 1000;

bool is(const char* key, const char* name) { return strcmp(key, name) == 0; }
bool begins(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

void set_channel(kv_device* d, int channel, int code, int value) {
  g_drv.ioctl(d, channel, code, &value, sizeof value, nullptr, 0);
}
void channel_setup(kv_device* d, int channel, int count, int size) {
  set_channel(d, channel, DEV_IOCTL_TRANSFER_COUNT, count);
  set_channel(d, channel, DEV_IOCTL_TRANSFER_SIZE, size);
  set_channel(d, channel, DEV_IOCTL_READ_LENGTH, size);
  set_channel(d, channel, DEV_IOCTL_PAYLOAD_OFFSET, 0);
}

// Discovery and camera_connect: the command channel alone.
void channels_for_probe(kv_device* d) {
  g_drv.ioctl(d, DEV_CHANNEL_COMM, DEV_IOCTL_CHANNEL_ENABLE, nullptr, 0, nullptr, 0);
  channel_setup(d, DEV_CHANNEL_COMM, 2, kCommandBytes);
  g_drv.ioctl(d, DEV_CHANNEL_DATA, DEV_IOCTL_CHANNEL_DISABLE, nullptr, 0, nullptr, 0);
  g_drv.ioctl(d, DEV_CHANNEL_CTL, DEV_IOCTL_CHANNEL_DISABLE, nullptr, 0, nullptr, 0);
  g_drv.ioctl(d, DEV_CHANNEL_EVENT, DEV_IOCTL_CHANNEL_DISABLE, nullptr, 0, nullptr, 0);
}

void channels_for_create(kv_device* d) {
  channel_setup(d, DEV_CHANNEL_COMM, 4, kCommandBytes);
  channel_setup(d, DEV_CHANNEL_DATA, 8, kPacketBytes);
  g_drv.ioctl(d, DEV_CHANNEL_DATA, DEV_IOCTL_QUEUED_MODE, nullptr, 0, nullptr, 0);
  channel_setup(d, DEV_CHANNEL_EVENT, 2, 128);
}

// Copies text into a buffer of size bytes, cut and zero-terminated inside it.
void copy_text(char* out, int size, const char* text) {
  if (!out || size <= 0) return;
  snprintf(out, static_cast<size_t>(size), "%s", text);
}

bool open_record(const void* device) {
  const auto* cam = static_cast<const Camera*>(device);
  return cam && (cam->flags.load() & CAM_OPEN);
}

}  // namespace

// ---- The device table ----

int table_add_or_update(const char* id, const char* path) {
  for (Slot& s : g_slots)
    if (s.flags && strcmp(s.id, id) == 0) {
      snprintf(s.path, sizeof s.path, "%s", path);
      s.flags |= SLOT_PRESENT | SLOT_CONNECTED;
      return 1;
    }
  for (Slot& s : g_slots)
    if (!s.flags) {
      snprintf(s.id, sizeof s.id, "%s", id);
      snprintf(s.path, sizeof s.path, "%s", path);
      s.flags = SLOT_PRESENT | SLOT_CONNECTED;
      return 1;
    }
  return 0;
}

Slot* table_find_id(const char* id) {
  for (Slot& s : g_slots)
    if (s.flags && strcmp(s.id, id) == 0) return &s;
  return nullptr;
}

// Device paths are compared without regard to case, as the system opens them: the hot-plug monitor
// reports a path in upper case that discovery may have recorded as the driver enumerated it.
Slot* table_find_path(const char* path) {
  for (Slot& s : g_slots)
    if (s.flags && strcasecmp(s.path, path) == 0) return &s;
  return nullptr;
}

// ---- Commands ----

// Whether the calling thread's last command read was given up at its time-out.
thread_local bool g_read_timed_out = false;

int device_command(kv_device* device, const char* text, int length, char* reply, int reply_size,
                   uint32_t timeout_ms) {
  g_read_timed_out = false;
  if (!device || !text) return 0;
  if (!g_driver_bound.load()) {
    VQ_LOG("***ERROR***: camera_command() - drv is 0\n");
    return 0;
  }
  // A command fills one transfer with its zero byte: a longer one is refused, never cut or overrun.
  if (length <= 0 || length > kCommandBytes || strnlen(text, kCommandBytes) >= kCommandBytes) {
    VQ_LOG("[%s] - ***ERROR***: camera_command() - command of %d bytes refused\n", devices::GetLogTimeStamp(),
           length);
    return 0;
  }
  char out[kCommandBytes] = {};
  memcpy(out, text, strnlen(text, static_cast<size_t>(length)));
  if (!g_drv.write(device, DEV_CHANNEL_COMM, length, out, static_cast<int>(timeout_ms))) {
    VQ_LOG("[%s] - ***ERROR***: camera_command() - drv->write() failed\n", devices::GetLogTimeStamp());
    return 0;
  }
  char in[kCommandBytes + 1] = {};
  // The driver waits up to 30 seconds for a reply; the watchdog keeps this command's own time-out.
  const int ticket = watchdog_watch(device, timeout_ms);
  const int read = g_drv.read(device, DEV_CHANNEL_COMM, 256, in, static_cast<int>(timeout_ms));
  const bool timed_out = watchdog_unwatch(ticket);
  g_read_timed_out = timed_out;
  if (!read || timed_out) {
    VQ_LOG("[%s] - ***ERROR***: camera_command() - drv->read() failed\n", devices::GetLogTimeStamp());
    return 0;
  }
  // A reply without its zero byte within the transfer is cut at the transfer's end.
  in[kCommandBytes] = '\0';
  if (reply) copy_text(reply, reply_size, in);
  return 1;
}

int camera_command(Camera* cam, const char* text, int length, char* reply, int reply_size, uint32_t timeout_ms) {
  if (!cam || !text) return 0;
  std::lock_guard<std::mutex> guard(cam->command_lock);
  // The camera answers every command in order: a reply given up on may still come, and would then be
  // taken as the answer to this command. It is read and dropped first (waiting once, this command's
  // time-out and at least a second, for one that never comes).
  if (cam->owed_replies > 0 && g_driver_bound.load()) {
    char stale[kCommandBytes];
    const uint32_t wait_ms = timeout_ms > kStaleReplyWaitMs ? timeout_ms : kStaleReplyWaitMs;
    const int ticket = watchdog_watch(cam->device, wait_ms);
    const int read = g_drv.read(cam->device, DEV_CHANNEL_COMM, 256, stale, static_cast<int>(wait_ms));
    const bool timed_out = watchdog_unwatch(ticket);
    cam->owed_replies = read && !timed_out ? cam->owed_replies - 1 : 0;
  }
  const int sent = device_command(cam->device, text, length, reply, reply_size, timeout_ms);
  if (!sent && g_read_timed_out) ++cam->owed_replies;
  return sent;
}

static int send(Camera* cam, const char* text, char* reply, int reply_size, uint32_t timeout_ms) {
  return camera_command(cam, text, static_cast<int>(strlen(text) + 1), reply, reply_size, timeout_ms);
}

int command_integer(Camera* cam, const char* text, int* value, uint32_t timeout_ms) {
  char reply[kCommandBytes] = {};
  if (!send(cam, text, reply, sizeof reply, timeout_ms)) return 0;
  *value = atoi(reply);
  return 1;
}

void update_gain_index(Camera* cam, const char* reply) {
  devices::lex_state s;
  devices::lex_begin(&s, reply);
  if (devices::vq::lex_next(&s) == devices::LEX_INT && s.value >= 0 && s.value < kGains) cam->gain_index = s.value;
}

// ---- Discovery and hot-plug arrival ----

int camera_connect(const char* path) {
  if (!g_driver_bound.load()) return 0;
  kv_device* d = g_drv.device_create_path(path);
  if (!d) {
    VQ_LOG("***ERROR***: camera_connect() - drv->device_create_path() failed\n");
    return 0;
  }
  channels_for_probe(d);
  int result = 0;
  char reply[kCommandBytes] = {};
  if (!g_drv.open(d)) {
    VQ_LOG("[camera_jub.dll] ***ERROR***: drv->open() failed\n");
  } else {
    if (device_command(d, "id", 3, reply, sizeof reply, kCommandTimeoutMs)) {
      VQ_LOG("camera_connect() - sent \"id\" received:\"%s\"\n", reply);
      // A refusal, or an empty id, names no camera.
      if (!begins(reply, "error") && reply[0]) {
        std::lock_guard<std::mutex> guard(g_table_lock);
        result = table_add_or_update(reply, path);
      }
    }
    g_drv.close(d);
  }
  // The probe's driver device is done with in every case (a camera is opened afresh by create).
  g_drv.device_destroy(d);
  return result;
}

int32_t get_devices() { return g_driver_bound.load() ? g_drv.get_num_devices() : 0; }

int32_t get_device_ids(char* text, uint32_t size) {
  if (!g_driver_bound.load() || !text || size == 0) return 0;
  memset(text, 0, size);
  const int n = g_drv.get_num_devices();
  size_t used = 0;
  for (int index = 0; index < n; ++index) {
    kv_device* d = g_drv.device_create(index);
    if (!d) continue;
    VQ_LOG("device_index:%d  handle:0x%08llx\n", index,
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(d)));
    channels_for_probe(d);
    char path[kIdChars] = {};
    g_drv.ioctl(d, DEV_CHANNEL_COMM, DEV_IOCTL_DEVICE_PATH, nullptr, 0, path, sizeof path);
    VQ_LOG("camera path:%s\n", path);
    if (!g_drv.open(d)) {
      VQ_LOG("***ERROR***: drv->open() failed\n");
      g_drv.device_destroy(d);
      continue;
    }
    char reply[kCommandBytes] = {};
    if (!device_command(d, "id", 3, reply, sizeof reply, kForwardTimeoutMs)) {
      VQ_LOG("***ERROR***: camera_command failed\n");
      g_drv.close(d);
      g_drv.device_destroy(d);
      continue;
    }
    g_drv.close(d);
    g_drv.device_destroy(d);
    reply[kIdReplyChars] = '\0';
    // A refusal or an empty reply names no camera that create could open: not listed.
    if (begins(reply, "error") || !reply[0]) continue;
    const size_t id_length = strlen(reply);
    // The id, its comma and the closing full stop with its zero must fit.
    if (used + id_length + 1 + 2 > size) break;
    memcpy(text + used, reply, id_length);
    used += id_length;
    text[used++] = ',';
    std::lock_guard<std::mutex> guard(g_table_lock);
    table_add_or_update(reply, path);
  }
  if (used + 2 <= size) text[used] = '.';
  return 0;
}

// ---- Opening and closing ----

static void release_record(Camera* cam) {
  if (cam->arm_event) kp_event_destroy(cam->arm_event);
  cam->free_frames.destroy();
  cam->pending_frames.destroy();
  if (cam->packet) devices::page_buffer_release(cam->packet);
  cam->~Camera();
  devices::page_buffer_release(cam);
}

int32_t create(const char* id, void** out) {
  if (!g_driver_bound.load() || !id || !out) return 1;
  *out = nullptr;
  if (id[0] == ' ') ++id;
  char path[kIdChars] = {};
  {
    std::lock_guard<std::mutex> guard(g_table_lock);
    Slot* s = table_find_id(id);
    if (!s) {
      VQ_LOG("***ERROR***: camera_get_path(%s) failed\n", id);
      return 1;
    }
    memcpy(path, s->path, sizeof path);
  }
  kv_device* d = g_drv.device_create_path(path);
  if (!d) {
    VQ_LOG("***ERROR***: drv->device_create() - failed\n");
    return 1;
  }
  void* memory = devices::page_buffer_take(sizeof(Camera));
  if (!memory) {
    VQ_LOG("***ERROR***: get_devices() - aligned_mem_alloc() failed\n");
    g_drv.device_destroy(d);
    return 1;
  }
  auto* cam = new (memory) Camera{};
  snprintf(cam->id, sizeof cam->id, "%s", id);
  cam->device = d;
  cam->arm_event = kp_event_create(0, 0);
  cam->poll_timeout_ms.store(kPollTimeoutDefaultMs);
  channels_for_create(d);
  cam->packet = static_cast<uint8_t*>(devices::page_buffer_take(kPacketBytes));
  cam->free_frames = kv_queue_of<uint8_t>::create(0, KV_QUEUE_PORT);
  cam->pending_frames = kv_queue_of<uint8_t>::create(0, KV_QUEUE_PORT);
  if (!cam->packet || !cam->arm_event || !cam->free_frames || !cam->pending_frames) {
    VQ_LOG("***ERROR***: kv_mem_alloc(%d) failed", kPacketBytes);
    release_record(cam);
    g_drv.device_destroy(d);
    return 1;
  }
  if (!g_drv.open(d)) {
    VQ_LOG("***ERROR***: drv->open() failed\n");
    release_record(cam);
    g_drv.device_destroy(d);
    return 1;
  }
  cam->flags.fetch_or(CAM_OPEN);
  cam->worker = devices::kv_thread_create("ACQ_THREAD");
  if (!cam->worker) {
    VQ_LOG("***ERROR***: thread_create(ACQ_THREAD) failed\n");
    g_drv.close(d);
    release_record(cam);
    g_drv.device_destroy(d);
    return 1;
  }
  column_balance_load(cam);
  *out = cam;
  return 0;
}

int32_t destroy(void* device) {
  auto* cam = static_cast<Camera*>(device);
  if (!cam || !g_driver_bound.load()) return 1;
  if (!(cam->flags.load() & CAM_OPEN)) return 0;
  // The job leaves its data read first; only then is the device closed under it.
  acquisition_end(cam);
  g_drv.close(cam->device);
  g_drv.device_destroy(cam->device);
  cam->flags.fetch_and(~CAM_OPEN);
  release_record(cam);
  return 0;
}

int32_t close_device(void* device) { return destroy(device); }

// ---- Data keys ----

int32_t get_data(void* device, const char* key, void* value, int32_t size) {
  auto* cam = static_cast<Camera*>(device);
  if (!cam || !key || !g_driver_bound.load()) return 1;
  if (!open_record(cam)) return 9;
  char* text = static_cast<char*>(value);
  namespace k = device_key;
  if (is(key, k::kImagePoll)) return acquisition_poll(cam, value);
  if (is(key, k::kImageWaitPerFrame)) return acquisition_wait(cam, value);
  char line[64];
  if (is(key, k::kImagePollTimeoutMs)) {
    snprintf(line, sizeof line, "%u", cam->poll_timeout_ms.load());
    copy_text(text, size, line);
    return 0;
  }
  if (is(key, k::kUsbSpeed)) {
    char speed[16] = {};
    g_drv.ioctl(cam->device, DEV_CHANNEL_COMM, DEV_IOCTL_USB_SPEED, nullptr, 0, speed, 8);
    if (text && size > 0) memset(text, 0, static_cast<size_t>(size));
    copy_text(text, size, speed);
    VQ_LOG("returning usb_speed:%s\n", speed);
    return 0;
  }
  if (is(key, k::kImageMetadata)) {
    copy_text(text, size, kMetadataOn);
    return 0;
  }
  if (is(key, k::kAcquisitionBytesPerFrame)) {
    int width = 0, height = 0;
    if (!command_integer(cam, "image_width", &width, kCommandTimeoutMs))
      VQ_LOG("[camera_jub.dll] ***ERROR***: roi - camera_command() failed\n");
    if (!command_integer(cam, "image_height", &height, kCommandTimeoutMs))
      VQ_LOG("[camera_jub.dll] ***ERROR***: roi - camera_command() failed\n");
    const long long bytes = static_cast<long long>(width) * height * 2 + (cam->metadata.load() ? kFrameMetadataBytes : 0);
    snprintf(line, sizeof line, "%lld", bytes);
    copy_text(text, size, line);
    return 0;
  }
  if (is(key, k::kColumnBalanceOn)) {
    cam->flags.fetch_or(CAM_CC_ON);
    copy_text(text, size, "on");
    return 0;
  }
  if (is(key, k::kColumnBalanceOff)) {
    cam->flags.fetch_and(~CAM_CC_ON);
    copy_text(text, size, "off");
    return 0;
  }
  if (is(key, k::kColumnBalanceLoad)) {
    cam->flags.fetch_and(~(CAM_CC_ON | CAM_CC_LOADED));
    {
      std::lock_guard<std::mutex> guard(g_table_lock);
      for (Slot& s : g_slots)
        if (s.flags && strcmp(s.id, cam->id) == 0) s.flags &= ~SLOT_TABLES_VALID;
    }
    column_balance_load(cam);
    copy_text(text, size, "reloaded column balance data from camera (prnu)");
    return 0;
  }
  if (is(key, k::kColumnBalanceDump)) {
    copy_text(text, size, "dump");
    return 0;
  }
  // Any other key is a camera command; its reply comes back unchanged.
  if (text && size > 0) memset(text, 0, static_cast<size_t>(size));
  if (!send(cam, key, text, size, kForwardTimeoutMs)) return 6;
  if (begins(key, "gain ") && text) update_gain_index(cam, text);
  return 0;
}

int32_t set_data(void* device, const char* key, void* value, int32_t size) {
  auto* cam = static_cast<Camera*>(device);
  if (!cam || !key || !g_driver_bound.load() || !open_record(cam)) return 1;
  VQ_LOG("%s - handle:0x%llx param:%s value:0x%0llx size:%d\n", "set_data",
         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(cam)), key,
         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(value)), size);
  char* text = static_cast<char*>(value);
  namespace k = device_key;
  if (is(key, k::kImagePollTimeoutMs)) {
    cam->poll_timeout_ms.store(text ? static_cast<uint32_t>(atoi(text)) : 0);
    return 0;
  }
  if (is(key, k::kArm)) return acquisition_arm(cam, value, size);
  if (is(key, k::kImageMetadata)) {
    cam->metadata.store(text && strcmp(text, kMetadataOn) == 0);
    return 0;
  }
  if (is(key, k::kStop)) acquisition_stop_frames(cam);
  // A set's reply is copied back into the value, at most 128 characters.
  char reply[kCommandBytes] = {};
  if (!send(cam, key, reply, sizeof reply, kForwardTimeoutMs)) return 7;
  if (text && size > 0) {
    reply[kIdReplyChars] = '\0';
    copy_text(text, size, reply);
  }
  if (begins(key, "gain ")) update_gain_index(cam, reply);
  return 0;
}

}  // namespace kov::vq
