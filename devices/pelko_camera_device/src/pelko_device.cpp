// Pelko devices. A device record holds the camera's USB record (null once the camera was removed or the
// device destroyed), its log file, the host binning and the acquisition. The sizes the reader works with
// are fixed at "arm" from the region it reads (FrameGeometry), so a later size query or binning change
// never alters a frame being assembled.
#include "pelko_device.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "kov/device_module.h"
#include "kov/devices/page_buffer.h"
#include "kov/kv_queue.h"
#include "kov/platform.h"
#include "pelko_frame.h"
#include "pelko_lex.h"
#include "pelko_log.h"
#include "pelko_usb.h"

namespace kov::pelko {

namespace {

// Runs one camera per PelkoDevice record: text commands go out over USB under the device lock, and
// image packets come back through data_callback, which builds frames in the assembly buffer.
// Buffers cut from the caller's memory by arm move from free_frames to current, to pending_frames,
// to lent, and back to free_frames at the next image call. pelko_create finds a camera by id,
// opens it and enters it in the open-camera table. Where the table lock and a device lock are both
// held, the table lock is taken first. pelko_get_data and pelko_set_data route requests by key.
constexpr uint16_t kVendorId = MAKER_USB_VENDOR_ID;
constexpr uint16_t kProductId = 0x4002;
constexpr int kOpenTableSize = 16;
constexpr uint64_t kAssemblyBytes = 4u << 20;
// Holds a region's unpacked pixels ahead of binning, two bytes each, so at most 1,584,000 pixels.
constexpr uint64_t kBinningBytes = 3168000;
constexpr int kReplyBytes = 1024;

std::atomic<bool> g_logging{false};

}  // namespace

// The lock covers the acquisition fields, the binning factors, the metadata switch and the
// exchange of commands. usb, armed and poll_timeout_ms are atomic because they are also read
// without it.
struct PelkoDevice {
  std::mutex lock;
  std::atomic<UsbRecord*> usb{nullptr};
  LogFile* log = nullptr;
  std::atomic<bool> armed{false};
  bool metadata = false;
  uint32_t discover_flags = 0;
  char id[kPathChars] = {};
  char path[kPathChars] = {};
  char speed[16] = {};
  std::atomic<int32_t> poll_timeout_ms{100};
  // Host binning.
  uint32_t hbin = 1, vbin = 1, hbin_max = kBinMax, vbin_max = kBinMax;
  // Acquisition, under the lock: 0 idle, 1 armed and waiting for packet 0, 2 receiving.
  int acquisition_state = 0;
  FrameGeometry frame;  // fixed at "arm"
  // The number the next packet must carry. A packet 0 is accepted at any point and starts the
  // frame over.
  uint32_t expected_packet = 0;
  // Bytes of the present frame already in assembly; it grows by kPacketDataBytes with each packet.
  uint64_t fill = 0;
  // The buffer the next finished frame goes to; null while idle or when no free buffer could be
  // had.
  uint8_t* current = nullptr;
  // The frame the caller is looking at. It stays out of both queues until the next image call, so
  // no new frame is written over it.
  uint8_t* lent = nullptr;
  uint8_t header[kPacketHeaderBytes] = {};
  // The queues carry addresses inside the buffer given to arm, so that buffer must stay valid
  // while the camera is armed.
  kv_queue_of<uint8_t> free_frames, pending_frames;
  uint8_t* assembly = nullptr;
  uint16_t* binning = nullptr;
};

namespace {

// ---- Process-wide tables ----

struct OpenCamera {
  char id[kPathChars];
  char path[kPathChars];
  // Null after pelko_destroy. The id and path stay, and a later pelko_create of the same id takes
  // the entry over.
  PelkoDevice* device;
};

std::mutex g_table_lock;  // the open-camera table and the ids known by path
OpenCamera g_open[kOpenTableSize];
int g_open_count = 0;
std::map<std::string, std::string>& ids_by_path() {
  // Never freed, so the map outlives the destruction of static objects and a late call at process
  // exit still finds it.
  static auto* map = new std::map<std::string, std::string>;
  return *map;
}

// Folds ASCII letters only, which makes a path a case-insensitive map key, in line with the
// strcasecmp comparisons on the open table.
std::string upper(const char* text) {
  std::string s(text ? text : "");
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Under the table lock: the open camera at the path whose USB record is still open.
OpenCamera* open_at(const char* path) {
  // A camera that was removed has a null usb and does not count as open. The returned pointer may
  // be used only while the table lock is held, as entries are reused.
  for (int i = 0; i < g_open_count; ++i)
    if (g_open[i].device && strcasecmp(g_open[i].path, path) == 0 && g_open[i].device->usb.load()) return &g_open[i];
  return nullptr;
}

// ---- Texts ----

void put_text(void* value, int32_t size, const char* text) {
  if (!value || size <= 0) return;
  // One byte is kept back for the zero: a size of 16 takes at most 15 characters, and longer text
  // is cut.
  const size_t n = strnlen(text, static_cast<size_t>(size) - 1);
  memcpy(value, text, n);
  static_cast<char*>(value)[n] = '\0';
}

// The value argument of a set as a text of at most size characters (size 0 or below: zero-terminated).
std::string value_text(const void* value, int32_t size) {
  if (!value) return std::string();
  const char* v = static_cast<const char*>(value);
  return size > 0 ? std::string(v, strnlen(v, static_cast<size_t>(size))) : std::string(v);
}

#define HOST_LOG(d, ...) log_write((d)->log, kLogHost, __VA_ARGS__)
#define PACKET_LOG(d, ...) log_write((d)->log, kLogPacket, __VA_ARGS__)

// ---- Commands (the device lock is held) ----

bool command(PelkoDevice* d, const char* text, char* reply, int reply_size) {
  return camera_command(d->usb.load(), text, reply, reply_size) == 1;
}

// The camera's region: four integers x0 y0 x1 y1 giving at least one column and one row.
bool read_region(PelkoDevice* d, uint32_t* columns, uint32_t* rows) {
  char reply[kReplyBytes];
  if (!d->usb.load() || !command(d, "roi", reply, sizeof reply)) return false;
  LexState lex = lex_begin(reply);
  int64_t v[4];
  // The reader reports "-" as punctuation, so a negative coordinate fails the read.
  for (int64_t& x : v) {
    if (lex_next(&lex) != LEX_INT) return false;
    x = lex.value;
  }
  // Both corners belong to the region, hence the + 1: "0 0 1279 1023" gives 1280 columns and 1024
  // rows. The 64-bit type keeps the difference of two 32-bit values from overflowing, and the
  // outputs are written only after the range check.
  const int64_t w = v[2] - v[0] + 1, h = v[3] - v[1] + 1;
  if (w < 1 || h < 1 || w > 65535 || h > 65535) return false;
  *columns = static_cast<uint32_t>(w);
  *rows = static_cast<uint32_t>(h);
  return true;
}

// Parameter store: slot's value when it holds the name.
bool store_read(PelkoDevice* d, int slot, const char* name, int32_t* value) {
  // A usable reply is the name followed by an integer, such as "vbin 2" for slot 0. On every
  // failure *value stays untouched, so the caller's default survives.
  char text[32], reply[kReplyBytes];
  snprintf(text, sizeof text, "vstor %d", slot);
  if (!command(d, text, reply, sizeof reply)) {
    console_line("***error***: camera_command() failed\n");
    return false;
  }
  LexState lex = lex_begin(reply);
  if (lex_next(&lex) != LEX_TOK) {
    console_line("***[VSTOR]*** token != LEX_TOK\n");
    return false;
  }
  if (strcmp(lex.text, name) != 0) {
    console_line("***[VSTOR]*** tag does not match token. tag:%s  token:%s\n", name, lex.text);
    return false;
  }
  if (lex_next(&lex) != LEX_INT) {
    console_line("***[VSTOR]*** token != LEX_INT\n");
    return false;
  }
  *value = lex.value;
  return true;
}

// Sends for instance "vstor 1 hbin 2". The result is dropped: when the camera refuses, the host's
// value still applies for this session.
void store_write(PelkoDevice* d, int slot, const char* name, int32_t value) {
  char text[64], reply[kReplyBytes];
  snprintf(text, sizeof text, "vstor %d %s %d", slot, name, value);
  command(d, text, reply, sizeof reply);
}

// vbin from slot 0 and hbin from slot 1; a slot without a usable value gets the value in force.
void restore_binning(PelkoDevice* d) {
  const struct {
    int slot;
    const char* name;
    uint32_t* value;
    uint32_t max;
  } params[] = {{0, "vbin", &d->vbin, d->vbin_max}, {1, "hbin", &d->hbin, d->hbin_max}};
  for (const auto& p : params) {
    int32_t stored = 0;
    // Zero, negative values and values above the maximum count as unusable. On a fresh device vbin
    // is still 1, so a camera with nothing in slot 0 is sent "vstor 0 vbin 1".
    if (store_read(d, p.slot, p.name, &stored) && stored >= 1 && static_cast<uint32_t>(stored) <= p.max)
      *p.value = static_cast<uint32_t>(stored);
    else
      store_write(d, p.slot, p.name, static_cast<int32_t>(*p.value));
  }
}

// ---- Host-side parameters "hbin" and "vbin" (the device lock is held) ----

int camera_host_side_param(PelkoDevice* d, const char* key, void* reply, int32_t reply_size) {
  // The key carries the whole request: "hbin" asks for the value, "hbin 2" sets it and "hbin.max"
  // asks about the parameter. Get and set calls share this parsing, so a get whose key holds a
  // number changes the value too. The result is 1 for success and 0 for failure, with the answer
  // or error text in reply.
  LexState lex = lex_begin(key);
  lex_next(&lex);
  const bool vertical = strcmp(lex.text, "vbin") == 0;
  const int slot = vertical ? 0 : 1;
  uint32_t& value = vertical ? d->vbin : d->hbin;
  const uint32_t max = vertical ? d->vbin_max : d->hbin_max;
  const char* name = vertical ? "vbin" : "hbin";
  char text[kReplyBytes];
  auto answer = [&](const char* t, int result) {
    put_text(reply, reply_size, t);
    return result;
  };
  const int32_t next = lex_next(&lex);
  if (next == LEX_END) {
    snprintf(text, sizeof text, "%u", value);
    return answer(text, 1);
  }
  if (next == LEX_INT) {
    // Both the armed and the receiving state refuse a change; it is possible again after a stop.
    if (d->acquisition_state > 0) return answer("error: camera is running", 0);
    if (lex.value < 1 || static_cast<uint32_t>(lex.value) > max) return answer("error: value out of range", 0);
    value = static_cast<uint32_t>(lex.value);
    snprintf(text, sizeof text, "%u", value);
    answer(text, 1);
    // The store keeps the value for restore_binning at the next open. store_write has a reply
    // buffer of its own, so the answer already given stays as it is.
    store_write(d, slot, name, static_cast<int32_t>(value));
    return 1;
  }
  // "hbin -2" ends here and not at the range check, because its "-" arrives as punctuation.
  if (next != LEX_PUNCT || strcmp(lex.text, ".") != 0) return answer("error: invalid argument", 0);
  // With no name after the dot, the call fails and leaves reply unwritten.
  if (lex_next(&lex) != LEX_TOK) return 0;
  const std::string query = lex.text;
  if (query == "disc") {
    snprintf(text, sizeof text,
             "{\"%s\": {\"desc\": \"%s bin factor\",\"syntax\": \"%s [factor]\",\"options\": [{\"factor\": "
             "\"integer\"}],\"default\": 1,\"flags\": \"ws\",\"min\": 1,\"max\": %u,\"response\": \"integer\"}},",
             name, vertical ? "vertical" : "horizontal", name, max);
    return answer(text, 1);
  }
  if (query == "desc") return answer(vertical ? "vertical bin factor" : "horizontal bin factor", 1);
  if (query == "options") return answer("[{\"factor\": \"integer\"}]", 1);
  if (query == "flags") return answer("ws", 1);
  if (query == "min") return answer("1", 1);
  if (query == "max") {
    snprintf(text, sizeof text, "%u", max);
    return answer(text, 1);
  }
  // These names succeed with a fixed text although they mean nothing for binning; a name outside
  // the known ones fails.
  static const char* const not_applicable[] = {"def",          "inc",        "type",       "unit",
                                               "width_div",    "width_start", "width_end", "height_div",
                                               "height_start", "height_end"};
  for (const char* q : not_applicable)
    if (query == q) return answer("not applicable", 1);
  return answer("error: unknown parameter", 0);
}

// ---- Acquisition ----

void drain(const kv_queue_of<uint8_t>& queue) {
  // Takes until the queue answers null. The buffers are pieces of the caller's memory, so dropping
  // their addresses frees nothing and loses nothing.
  while (queue.take()) {
  }
}

// Back to waiting for packet 0 (the device lock is held).
void restart_frame(PelkoDevice* d) {
  // current is kept, so the next frame is built for the same buffer and a dropped frame costs none
  // from the free queue.
  d->acquisition_state = 1;
  d->expected_packet = 0;
  d->fill = 0;
}

// Under the lock: idle, nothing assembled any more.
void disarm(PelkoDevice* d) {
  // Clearing armed ends the wait in image_wait_per_frame, and state 0 makes data_callback ignore
  // packets still on their way. The buffer in current is not queued again; the next arm cuts new
  // frames.
  d->armed.store(false);
  d->acquisition_state = 0;
  d->current = nullptr;
}

// Turns the assembled stream into a finished frame and queues it. The pads between lines are
// removed first, because unpacking reads the pixels as one unbroken run behind the calibration
// lines. Without binning the pixels are unpacked straight into the frame; with it they pass
// through the binning buffer. The device lock is held.
void finish_frame(PelkoDevice* d) {
  const FrameGeometry& g = d->frame;
  remove_line_pads(d->assembly, g);
  const uint8_t* pixels = d->assembly + g.calibration_bytes();
  // The pixels go to pixel_offset; with metadata on, the tag list was already written at the
  // frame's start when packet 0 came.
  uint16_t* out = reinterpret_cast<uint16_t*>(d->current + g.pixel_offset());
  if (g.binning()) {
    unpack_10bit(pixels, d->binning, g.pixels());
    host_bin(d->binning, out, g);
  } else {
    unpack_10bit(pixels, out, g.pixels());
  }
  if (!d->pending_frames.put(d->current)) {
    PACKET_LOG(d, " data_callback() - ***ERROR*** image_enqueue(image_pending_queue) failed");
    console_line("data_callback() - ***ERROR*** image_enqueue(image_pending_queue) failed\n");
  }
  // This gives null when the caller has not returned buffers fast enough; data_callback then asks
  // again at the next packet 0.
  d->current = d->free_frames.take();
  d->expected_packet = 0;
  d->fill = 0;
}

// Handles one packet from the camera's USB record, holding the device lock throughout, so a packet
// never meets a half-done arm or stop. Packet 0 moves the state from 1 to 2, where it stays from
// frame to frame until a frame is dropped or the device is disarmed.
void data_callback(void*, uint32_t length, uint8_t* packet, void* context) {
  PelkoDevice* d = static_cast<PelkoDevice*>(context);
  std::lock_guard<std::mutex> guard(d->lock);
  if (d->acquisition_state == 0) {
    d->current = nullptr;
    return;
  }
  // The length is tested first, so the marker is read only from a packet that has a full header.
  // The log call guards its own read in the same way.
  if (length < kPacketHeaderBytes || read16(packet) != kPacketMarker) {
    PACKET_LOG(d, " data_callback() - pixel[0] (0x%04x) != 0x9090 ***ERROR***", length >= 2 ? read16(packet) : 0);
    return;
  }
  // Bit 15 marks the frame's last packet and the low 15 bits are its number: 0x8005 is packet 5
  // and the last one.
  const uint16_t word = read16(packet + 2);
  const uint32_t n = word & 0x7FFFu;
  const bool last = (word & 0x8000u) != 0;
  const uint32_t frame_low = read32(packet + 4) & 0xFFFFu;
  if (d->acquisition_state == 1) {
    // While waiting, the remaining packets of a frame already under way are passed over without a
    // log line.
    d->fill = 0;
    if (n != 0) {
      d->expected_packet = 0;
      return;
    }
  }
  // With packet 7 expected, a packet 9 drops the frame and the wait for packet 0 begins. A packet
  // 0 instead gives up the unfinished frame and starts the new one at once, in the same buffer.
  if (n != d->expected_packet) {
    if (n != 0) {
      PACKET_LOG(d, " data_callback() - packet_num (%u) != c->packet_count (%u) frame:%u***ERROR*** DROPPED PACKET", n,
                 d->expected_packet, frame_low);
      console_line("data_callback() - packet_num (%u) != c->packet_count (%u) frame:%u***ERROR*** DROPPED PACKET\n", n,
                   d->expected_packet, frame_low);
      restart_frame(d);
      return;
    }
    PACKET_LOG(d, " data_callback() - packet_num (%u) != c->packet_count (%u) frame:%u***ERROR*** ZERO PACKET preemption",
               n, d->expected_packet, frame_low);
    console_line("data_callback() - packet_num (%u) != c->packet_count (%u) frame:%u***ERROR*** ZERO PACKET preemption "
                 "acq_state:%d\n",
                 n, d->expected_packet, frame_low, d->acquisition_state);
    d->expected_packet = 0;
  }
  if (!d->current) d->current = d->free_frames.take();
  // expected_packet is still 0 here, so the rest of this frame is refused as out of order, and the
  // next packet 0 tries for a buffer again.
  if (!d->current) {
    PACKET_LOG(d, " data_callback() - ***ERROR*** unable to get a free image buffer from host. DROPPING PACKET %u frame:%u",
               n, frame_low);
    console_line("data_callback() - ***ERROR*** unable to get a free image buffer from host. DROPPING PACKET %u frame:%u\n",
                 n, frame_low);
    return;
  }
  // A short packet, or one that would run past the assembly buffer (a lost last-packet bit), drops the
  // frame.
  if (length < kPacketHeaderBytes + kPacketDataBytes || (n != 0 && d->fill + kPacketDataBytes > kAssemblyBytes)) {
    PACKET_LOG(d, " data_callback() - packet_num (%u) length:%u fill:%llu frame:%u***ERROR*** DROPPED FRAME", n, length,
               static_cast<unsigned long long>(d->fill), frame_low);
    restart_frame(d);
    return;
  }
  d->acquisition_state = 2;
  if (n == 0) {
    memcpy(d->header, packet, kPacketHeaderBytes);
    // Follows the metadata choice fixed at "arm", the one the frame size was worked out with; a
    // later change of d->metadata waits for the next "arm".
    if (d->frame.metadata) write_tag_list(d->current, read32(packet + 4), read32(packet + 8), read32(packet + 12));
    // After a preemption fill still counts the old frame's bytes. This reset is why the size check
    // above spares packet 0.
    d->fill = 0;
  }
  // The full data part is copied even from the last packet, so fill moves in whole packets.
  memcpy(d->assembly + d->fill, packet + kPacketHeaderBytes, kPacketDataBytes);
  d->fill += kPacketDataBytes;
  if (!last) {
    ++d->expected_packet;
    return;
  }
  // fill may exceed the stream size, hence "less than" and not "unequal": a stream of two and a
  // half packets ends with a fill of three.
  if (d->fill < d->frame.stream_bytes()) {
    PACKET_LOG(d, " data_callback() - packet_num (%u) fill:%llu < %llu frame:%u***ERROR*** SHORT FRAME DROPPED", n,
               static_cast<unsigned long long>(d->fill), static_cast<unsigned long long>(d->frame.stream_bytes()),
               frame_low);
    restart_frame(d);
    return;
  }
  finish_frame(d);
}

// "arm": the region and calibration lines are read now, the frames cut from the caller's buffer.
int32_t arm(PelkoDevice* d, void* value, int32_t size) {
  HOST_LOG(d, " pelko_set_data(\"arm\") size:%d", size);
  // Held to the end, so that data_callback never sees the queues, the geometry and the state
  // partly replaced.
  std::lock_guard<std::mutex> guard(d->lock);
  // Collected in a local first. A refusal up to the size check returns with the device's own
  // geometry, queues and state unchanged.
  FrameGeometry g;
  if (!read_region(d, &g.columns, &g.rows)) {
    HOST_LOG(d, " pelko_set_data(\"arm\") camera_get_roi() ***ERROR*** - failed");
    return 7;
  }
  // Zeroed so that the reader finds an empty text when the command fails without writing a reply.
  char reply[kReplyBytes] = {};
  const bool replied = command(d, "num_calibration_lines", reply, sizeof reply);
  LexState lex = lex_begin(reply);
  if (!replied || lex_next(&lex) != LEX_INT || lex.value < 0) {
    HOST_LOG(d, " pelko_set_data(\"arm\") camera_get_num_calibration_lines() ***ERROR*** - failed");
    return 7;
  }
  g.calibration_lines = static_cast<uint32_t>(lex.value);
  g.hbin = d->hbin;
  g.vbin = d->vbin;
  g.metadata = d->metadata;
  // What does not fit the assembly or binning buffer, or gives no pixels, is refused.
  const uint64_t packets = (g.stream_bytes() + kPacketDataBytes - 1) / kPacketDataBytes;
  // At ten bits a pixel, four pixels take five bytes, and unpacking is counted in whole groups: 5
  // pixels round up to two groups, 10 bytes.
  const uint64_t unpacked_read = g.calibration_bytes() + (g.pixels() + 3) / 4 * 5;
  const bool fits = g.binned_pixels() > 0 && packets * kPacketDataBytes <= kAssemblyBytes &&
                    unpacked_read <= kAssemblyBytes && (!g.binning() || g.pixels() * 2 <= kBinningBytes);
  // Only whole frames are cut: a buffer of two and a half frames gives two. fits is tested ahead
  // of the division because it excludes frames without pixels. A null buffer gives no frames, and
  // the take below then reports the failure.
  const uint64_t frames = fits && value && size > 0 ? static_cast<uint64_t>(size) / g.frame_bytes() : 0;
  if (!fits) {
    HOST_LOG(d, " pelko_set_data(\"arm\") ***ERROR*** - frame of %ux%u pixels does not fit", g.columns, g.rows);
    return 7;
  }
  // From here the earlier acquisition is given up. The state remains 0 on the failures that
  // follow, so packets are ignored.
  d->acquisition_state = 0;
  if (frames) memset(value, 0, static_cast<size_t>(size));
  // Addresses left from an earlier "arm" may point into another buffer, so the queued, lent and
  // current ones are all forgotten before new ones go in.
  drain(d->free_frames);
  drain(d->pending_frames);
  d->lent = nullptr;
  d->current = nullptr;
  uint8_t* base = static_cast<uint8_t*>(value);
  for (uint64_t i = 0; i < frames; ++i) {
    if (!d->free_frames.put(base + i * g.frame_bytes())) {
      console_line("***ERROR***: camera_set_image_buffer() - image_enqueue() failed\n");
      HOST_LOG(d, " pelko_set_data(\"arm\") camera_set_image_buffer() ***ERROR*** - failed");
      return 7;
    }
  }
  d->current = d->free_frames.take();
  if (!d->current) {
    console_line("***ERROR***: camera_set_image_buffer() - image_dequeue() failed\n");
    HOST_LOG(d, " pelko_set_data(\"arm\") camera_set_image_buffer() ***ERROR*** - failed");
    return 7;
  }
  d->frame = g;
  restart_frame(d);
  if (!command(d, "arm", reply, sizeof reply)) {
    HOST_LOG(d, " pelko_set_data(\"arm\") camera_command() ***ERROR*** - failed");
    console_line("***ERROR***: camera_command(\"param\") failed\n");
    disarm(d);
    return 7;
  }
  // Set once the camera has accepted the command; image_wait_per_frame keeps waiting for as long
  // as it holds.
  d->armed.store(true);
  HOST_LOG(d, " pelko_set_data() - sent:\"%s\" recv:\"%s\"", "arm", reply);
  return 0;
}

// The lent frame goes back to the free queue.
void return_lent(PelkoDevice* d) {
  // Reading and clearing lent under one lock means that of two calls at the same time just one
  // puts the buffer back. On the first call after "arm" there is nothing to return.
  uint8_t* lent;
  {
    std::lock_guard<std::mutex> guard(d->lock);
    lent = d->lent;
    d->lent = nullptr;
  }
  if (lent) d->free_frames.put(lent);
}

void lend(PelkoDevice* d, uint8_t* frame, void* value) {
  std::lock_guard<std::mutex> guard(d->lock);
  // The frame is null when a poll ran out of time; the caller then receives a null address and
  // nothing is lent.
  d->lent = frame;
  *static_cast<void**>(value) = frame;
}

int32_t image_poll(PelkoDevice* d, void* value) {
  if (!value) {
    HOST_LOG(d, " pelko_get_data() - image_poll: ***ERROR*** value is NULL");
    return 6;
  }
  // The previous frame is given up before the wait, so its contents may be overwritten from the
  // moment the caller polls again.
  return_lent(d);
  // The wait must not hold the device lock, because data_callback needs it to deliver a frame. A
  // timeout still answers 0, with null in *value.
  uint8_t* frame = d->pending_frames.take(static_cast<uint32_t>(d->poll_timeout_ms.load()));
  lend(d, frame, value);
  HOST_LOG(d, " pelko_get_data() - image_poll returning memory:0x%08llx",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frame)));
  return 0;
}

int32_t image_wait_per_frame(PelkoDevice* d, void* value) {
  if (!value) return 6;
  return_lent(d);
  // Waiting in steps of 100 ms lets a stop or a removal end the loop within about one step.
  while (d->armed.load()) {
    uint8_t* frame = d->pending_frames.take(100);
    if (!frame) continue;
    lend(d, frame, value);
    HOST_LOG(d, " pelko_get_data() - image_wait_per_frame returning memory:0x%08llx",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frame)));
    return 0;
  }
  // Reached once the device is disarmed. The answer is 0 as for a frame, but *value is not
  // written, so a caller who sets it to null beforehand can tell the two apart.
  return 0;
}

// "image_width", "image_height", "acquisition_bytes_per_frame" from the camera's region now.
int32_t size_key(PelkoDevice* d, const char* word, void* value, int32_t size) {
  std::lock_guard<std::mutex> guard(d->lock);
  FrameGeometry g;
  // Without a readable region the call still answers 0 and leaves value unwritten.
  if (!read_region(d, &g.columns, &g.rows)) return 0;
  g.hbin = d->hbin;
  g.vbin = d->vbin;
  g.metadata = d->metadata;
  char text[32];
  // The last branch serves acquisition_bytes_per_frame, the one other word pelko_get_data passes
  // in. The binning and metadata used are those set now, not those of the frame being assembled.
  const unsigned long long n = strcmp(word, "image_width") == 0    ? g.binned_width()
                               : strcmp(word, "image_height") == 0 ? g.binned_height()
                                                                   : g.frame_bytes();
  snprintf(text, sizeof text, "%llu", n);
  put_text(value, size, text);
  return 0;
}

// After "discover": the leading names of the reply give the flags; hbin and vbin are appended when the
// camera does not list them.
void append_host_params(PelkoDevice* d, void* value, int32_t size) {
  if (!value || size <= 0) return;
  char* reply = static_cast<char*>(value);
  LexState lex = lex_begin(reply, static_cast<uint32_t>(strnlen(reply, static_cast<size_t>(size))));
  // Stops at the first token that is not a name. Commas and other characters that start no token
  // are skipped by the reader and do not end the list.
  while (lex_next(&lex) == LEX_TOK) {
    if (strcmp(lex.text, "hbin") == 0) d->discover_flags |= 1;
    if (strcmp(lex.text, "vbin") == 0) d->discover_flags |= 2;
    if (strcmp(lex.text, "hot_pixel_correction") == 0) d->discover_flags |= 4;
  }
  std::string text(reply, strnlen(reply, static_cast<size_t>(size)));
  if (!(d->discover_flags & 1)) text += " hbin";
  if (!(d->discover_flags & 2)) text += " vbin";
  // text is a copy, so it can be written back over the reply it came from; names that do not fit
  // in size are cut.
  put_text(value, size, text.c_str());
}

bool is(const LexState& lex, const char* word) { return strcmp(lex.text, word) == 0; }

void close_device_parts(PelkoDevice* d) {
  // The USB record is closed first, because its callback works on the queues and buffers released
  // below. The exchange leaves null behind, so a record that close_removed has already taken is
  // not closed twice.
  kv_usb_close(d->usb.exchange(nullptr));
  d->free_frames.destroy();
  d->pending_frames.destroy();
  log_close(d->log);
  if (d->assembly) devices::page_buffer_release(d->assembly);
  if (d->binning) devices::page_buffer_release(d->binning);
  delete d;
}

}  // namespace

// The switch is read when pelko_create opens a device; cameras already open keep or lack their log
// as before.
void set_logging(bool on) { g_logging.store(on); }

// The open-camera table is asked first and then the ids remembered by path, so a camera that is no
// longer open can still be named.
bool known_id(const char* path, char* id, int id_size) {
  if (!path || !id || id_size <= 0) return false;
  std::lock_guard<std::mutex> guard(g_table_lock);
  if (const OpenCamera* c = open_at(path)) {
    put_text(id, id_size, c->id);
    return true;
  }
  auto it = ids_by_path().find(upper(path));
  if (it == ids_by_path().end()) return false;
  put_text(id, id_size, it->second.c_str());
  return true;
}

// Unlike known_id, this answers only for a camera whose USB record is open; remembered ids do not
// count.
bool open_camera_id(const char* path, char* id, int id_size) {
  if (!path || !id || id_size <= 0) return false;
  std::lock_guard<std::mutex> guard(g_table_lock);
  const OpenCamera* c = open_at(path);
  if (c) put_text(id, id_size, c->id);
  return c != nullptr;
}

// Replaces the id kept for the path, so the latest probe wins.
void remember_id(const char* path, const char* id) {
  std::lock_guard<std::mutex> guard(g_table_lock);
  ids_by_path()[upper(path)] = id;
}

// Closes the USB record of a removed camera but leaves the device record to its owner, who still
// has to call pelko_destroy. True says that the path is in the table, even when nothing was left
// to close.
bool close_removed(const char* path) {
  std::lock_guard<std::mutex> guard(g_table_lock);
  for (int i = 0; i < g_open_count; ++i) {
    if (strcasecmp(g_open[i].path, path) != 0) continue;
    PelkoDevice* d = g_open[i].device;
    if (d) {
      UsbRecord* usb;
      {
        std::lock_guard<std::mutex> device_guard(d->lock);
        disarm(d);
        usb = d->usb.exchange(nullptr);
      }
      if (usb) {
        // Closed with the device lock released, so a data_callback waiting for that lock can run
        // to its end. The table lock is still held, and since pelko_destroy needs it before
        // deleting the record, d stays alive here.
        kv_usb_close(usb);
        console_line("camera_disconnect() - found camera and closed handle.\n");
      }
    }
    return true;
  }
  return false;
}

int32_t pelko_get_device_ids(char* text, uint32_t size) {
  if (!text || size < 1) return 0;
  if (!kv_usb_initialize()) return 0;
  const int n = kv_usb_get_num();
  if (n == 0) return 0;
  // A comma follows each id and a dot closes the list: two cameras give "A,B,.", and a lone "."
  // means none matched. With no USB devices at all the function has already returned, leaving text
  // unwritten.
  std::string list;
  for (int i = 0; i < n; ++i) {
    ListedDevice device;
    if (!kv_usb_listed(i, &device) || device.vendor_id != kVendorId || device.product_id != kProductId) continue;
    char id[kPathChars] = {};
    bool have = false;
    {
      std::lock_guard<std::mutex> guard(g_table_lock);
      if (const OpenCamera* c = open_at(device.path)) {  // an open camera is not probed: its replies are its own
        memcpy(id, c->id, sizeof id);
        have = true;
      }
    }
    if (!have) {
      // The probe needs the command channel alone, to ask for the id, and is closed whatever the
      // outcome before the next device is tried.
      UsbRecord* probe = kv_usb_create(i);
      have = probe && kov_usb_packet_create(&probe->command) && get_id(probe, id);
      kv_usb_close(probe);
      if (have) remember_id(device.path, id);
    }
    // Ids that do not fit the caller's buffer with the closing "." and zero are left out.
    if (have && list.size() + strlen(id) + 1 + 2 <= size) list += std::string(id) + ",";
  }
  list += ".";
  memcpy(text, list.c_str(), list.size() + 1);
  return 0;
}

int32_t pelko_create(const char* device_id, void** out) {
  console_line("pelko_create() - device_id:\"%s\"\n", device_id ? device_id : "(null)");
  if (!device_id || !out) {
    console_line("***ERROR***: pelko_create() - device_id == 0 || device_handle == 0\n");
    return 1;
  }
  // Relies on the device list as it stands: unlike pelko_get_device_ids, this function does not
  // call kv_usb_initialize.
  const int n = kv_usb_get_num();
  if (n == 0) {
    console_line("***ERROR***: pelko_create() - kv_usb_get_num() - returned 0\n");
    return 1;
  }
  // Phase 1: find the camera, probing the devices that are not open already.
  int index = -1;
  for (int i = 0; i < n && index < 0; ++i) {
    ListedDevice device;
    if (!kv_usb_listed(i, &device)) continue;
    if (device.vendor_id != kVendorId || device.product_id != kProductId) {
      console_line("pelko_create() device:%d INVALID VID/PID: 0x%04x:0x%04x\n", i, device.vendor_id, device.product_id);
      continue;
    }
    char id[kPathChars] = {};
    bool have;
    {
      std::lock_guard<std::mutex> guard(g_table_lock);
      const OpenCamera* c = open_at(device.path);
      // Copied while the lock is held, because the entry may be given to another camera
      // afterwards.
      if ((have = c != nullptr)) memcpy(id, c->id, sizeof id);
    }
    if (!have) {
      UsbRecord* probe = kv_usb_create(i);
      if (!probe) {
        console_line("pelko_create() device:%d kv_usb_create() failed\n", i);
        continue;
      }
      if (!kov_usb_packet_create(&probe->command)) {
        console_line("pelko_create() device:%d kv_usb_channel_create() failed\n", i);
      } else if (!get_id(probe, id)) {
        console_line("pelko_create() device:%d get_id() failed\n", i);
      } else {
        have = true;
        remember_id(device.path, id);
      }
      // Closed even when the id matches; phase 2 creates a new record for the chosen index and
      // sets up its data packets and callback.
      kv_usb_close(probe);
    }
    if (!have) continue;
    if (strcmp(id, device_id) == 0)
      index = i;
    else
      console_line("pelko_create() device:%d id_str:\"%s\" did not match:\"%s\"\n", i, id, device_id);
  }
  if (index < 0) {
    console_line("***ERROR***: pelko_create() - index == -1\n");
    return 1;
  }

  // Phase 2: the record, its log, its speed, its queues and buffers, and the open USB record.
  PelkoDevice* d = new (std::nothrow) PelkoDevice;
  if (!d) return 1;
  UsbRecord* usb = kv_usb_create(index);
  if (!usb) {
    console_line("***ERROR***: kv_usb_create(%d) failed\n", index);
    delete d;
    return 1;
  }
  // From here the device owns the USB record, so later failures go through close_device_parts,
  // which also releases whatever was made so far.
  d->usb.store(usb);
  // The arrays start zeroed and the last byte is never copied to, so the text is always
  // terminated.
  strncpy(d->id, device_id, kPathChars - 1);
  strncpy(d->path, upper(usb->path).c_str(), kPathChars - 1);
  if (g_logging.load()) d->log = log_open(d->id);
  const int speed = kv_usb_speed(usb);
  // A negative speed gives an empty text; every other value except USB_SPEED_SUPER is reported as
  // kUsbSpeed2.
  snprintf(d->speed, sizeof d->speed, "%s", speed < 0 ? "" : speed == USB_SPEED_SUPER ? kUsbSpeed3 : kUsbSpeed2);
  // The packet settings and the callback have to be in place before kv_usb_open below.
  usb->data.count = kDataPacketCount;
  usb->data.size = kDataPacketBytes;
  usb->callback = data_callback;
  usb->context = d;
  d->free_frames = kv_queue_of<uint8_t>::create(0, KV_QUEUE_PORT);
  d->pending_frames = kv_queue_of<uint8_t>::create(0, KV_QUEUE_PORT);
  if (!d->free_frames || !d->pending_frames) {
    console_line("***ERROR***: pelko_create() - CreateIoCompletionPort() failed\n");
    close_device_parts(d);
    return 1;
  }
  d->assembly = static_cast<uint8_t*>(devices::page_buffer_take(kAssemblyBytes));
  if (!d->assembly) console_line("***ERROR***: kv_usb_open() - kv_mem_alloc() failed\n");
  // Taken only when the assembly buffer was had, so the single test on binning below covers both.
  d->binning = d->assembly ? static_cast<uint16_t*>(devices::page_buffer_take(kBinningBytes)) : nullptr;
  if (d->assembly && !d->binning) console_line("***ERROR***: kv_usb_open() - kv_mem_alloc() failed - c->image_buffer_bin == 0\n");
  if (!d->binning) {
    close_device_parts(d);
    return 1;
  }
  // Opened after the queues and buffers exist, since data_callback works on them.
  if (!kv_usb_open(usb)) {
    console_line("***ERROR***: kv_usb_open(0) failed\n");
    close_device_parts(d);
    return 1;
  }

  // Phase 3: the binning kept in the camera's store, and the open-camera table.
  {
    // No caller has the handle yet, but commands are sent under the lock, and data_callback may
    // already be asking for it.
    std::lock_guard<std::mutex> guard(d->lock);
    restore_binning(d);
  }
  {
    std::lock_guard<std::mutex> guard(g_table_lock);
    OpenCamera* entry = nullptr;
    for (int i = 0; i < g_open_count && !entry; ++i)
      if (strcmp(g_open[i].id, d->id) == 0) entry = &g_open[i];
    // Otherwise a new entry, or once the table is full the first entry of a closed camera (the ids of
    // closed cameras stay known by path for their removal reports).
    if (!entry && g_open_count < kOpenTableSize) entry = &g_open[g_open_count++];
    // When all 16 entries have a device, entry stays null. The camera still works for its caller,
    // but lookups by path and close_removed do not see it.
    for (int i = 0; i < g_open_count && !entry; ++i)
      if (!g_open[i].device) entry = &g_open[i];
    if (entry && strcmp(entry->id, d->id) != 0) memcpy(entry->id, d->id, sizeof entry->id);
    // An entry whose camera is open on another record keeps it (this one is then not in the table).
    if (entry && !(entry->device && entry->device->usb.load())) {
      memcpy(entry->path, d->path, sizeof entry->path);
      entry->device = d;
    }
  }
  *out = d;
  return 0;
}

// The table entry is cleared first, so no other thread can reach the record through the table
// while it is taken apart. The lock is deleted with the record, so no other call on this device
// may be running or follow.
int32_t pelko_destroy(void* device) {
  PelkoDevice* d = static_cast<PelkoDevice*>(device);
  if (!d) return 0;
  {
    std::lock_guard<std::mutex> guard(g_table_lock);
    for (int i = 0; i < g_open_count; ++i)
      if (g_open[i].device == d) g_open[i].device = nullptr;
  }
  {
    std::lock_guard<std::mutex> guard(d->lock);
    disarm(d);
  }
  close_device_parts(d);
  return 0;
}

// The timeout and poll keys must match as a whole; most others go by their first token, so
// "hbin.max" reaches camera_host_side_param. A null device, or a key that does not start with a
// name, answers 0 and does nothing.
int32_t pelko_get_data(void* device, const char* key, void* value, int32_t size) {
  PelkoDevice* d = static_cast<PelkoDevice*>(device);
  if (!d || !key) return 0;
  LexState lex = lex_begin(key);
  if (lex_next(&lex) != LEX_TOK) return 0;
  char text[kReplyBytes];
  if (strcmp(key, device_key::kImagePollTimeoutMs) == 0) {
    snprintf(text, sizeof text, "%d", d->poll_timeout_ms.load());
    put_text(value, size, text);
    HOST_LOG(d, " pelko_get_data() - image_poll_timeout_ms:%d", d->poll_timeout_ms.load());
    return 0;
  }
  if (strcmp(key, device_key::kImagePoll) == 0) return image_poll(d, value);
  if (is(lex, device_key::kImageWaitPerFrame)) return image_wait_per_frame(d, value);
  if (is(lex, device_key::kUsbSpeed)) {
    put_text(value, size, d->speed);
    return 0;
  }
  // size_key and the image calls above take the device lock themselves. std::mutex is not
  // recursive, so they must be called without it.
  if (is(lex, device_key::kImageWidth) || is(lex, device_key::kImageHeight) ||
      is(lex, device_key::kAcquisitionBytesPerFrame))
    return size_key(d, lex.text, value, size);
  if (is(lex, device_key::kImageMetadata)) {
    std::lock_guard<std::mutex> guard(d->lock);
    put_text(value, size, d->metadata ? kMetadataOn : kMetadataOff);
  } else if (is(lex, device_key::kHotPixelCorrection)) {
    // Accepted without effect: nothing is sent to the camera and value is not written.
    return 0;
  } else if (is(lex, device_key::kVerticalBinning) || is(lex, device_key::kHorizontalBinning)) {
    std::lock_guard<std::mutex> guard(d->lock);
    // A failure here is only logged: the call still answers 0, and the error text, if there is
    // one, is in value.
    if (!camera_host_side_param(d, key, value, size))
      HOST_LOG(d, " pelko_get_data() - ***ERROR***: camera_host_side_param() failed\n");
  } else {
    // Every other key goes to the camera word for word, and its reply lands directly in value. The
    // "discover" additions are made under the same lock because they change discover_flags.
    std::lock_guard<std::mutex> guard(d->lock);
    if (!command(d, key, static_cast<char*>(value), size)) {
      HOST_LOG(d, " pelko_get_data() - sent:\"%s\" recv:\"%s\"", key, "");
      return 6;
    }
    if (strcmp(key, "discover") == 0) append_host_params(d, value, size);
  }
  HOST_LOG(d, " pelko_get_data() - sent:\"%s\" recv:\"%s\"", key, value && size > 0 ? value_text(value, size).c_str() : "");
  return 0;
}

// The role of value depends on the key: the frame buffer for "arm", the input text for the timeout
// and the metadata switch, and the place for the reply with binning keys and camera commands.
// Failures answer 7, where pelko_get_data uses 6.
int32_t pelko_set_data(void* device, const char* key, void* value, int32_t size) {
  PelkoDevice* d = static_cast<PelkoDevice*>(device);
  if (!d || !key) return 0;
  LexState lex = lex_begin(key);
  if (lex_next(&lex) != LEX_TOK) return 0;
  if (strcmp(key, device_key::kImagePollTimeoutMs) == 0) {
    // Kept in a named string because the reader holds pointers into it and does not copy the text.
    const std::string v = value_text(value, size);
    LexState number = lex_begin(v.data(), static_cast<uint32_t>(v.size()));
    if (!value || lex_next(&number) != LEX_INT) {
      HOST_LOG(d, " pelko_set_data(\"image_poll_timeout_ms\") - invalid argument.");
      return 7;
    }
    // Read at the start of each image_poll, so a poll already waiting keeps its old limit.
    d->poll_timeout_ms.store(number.value);
    HOST_LOG(d, " pelko_set_data() - image_poll_timeout_ms set to:%d ms", number.value);
    return 0;
  }
  if (is(lex, device_key::kArm)) return arm(d, value, size);
  if (is(lex, device_key::kImageMetadata)) {
    std::lock_guard<std::mutex> guard(d->lock);
    // Any text other than exactly kMetadataOn switches it off. Size queries follow the change at
    // once, frames from the next "arm".
    d->metadata = value_text(value, size) == kMetadataOn;
  } else if (is(lex, device_key::kStop)) {
    std::lock_guard<std::mutex> guard(d->lock);
    // Disarmed before the camera is told, so the host stops assembling even when the command
    // fails.
    disarm(d);
    if (!command(d, "stop", static_cast<char*>(value), size)) {
      HOST_LOG(d, " pelko_set_data() - sent:\"%s\" recv:\"%s\"", key, "");
      return 7;
    }
  } else if (is(lex, device_key::kVerticalBinning) || is(lex, device_key::kHorizontalBinning)) {
    std::lock_guard<std::mutex> guard(d->lock);
    // The new factor is part of the key, as in "vbin 2"; value only receives the answer.
    if (!camera_host_side_param(d, key, value, size)) {
      HOST_LOG(d, " pelko_set_data(\"%s\") ***ERROR***:camera_host_side_param() failed.", key);
      return 7;
    }
  } else if (is(lex, device_key::kHotPixelCorrection)) {
    return 0;
  } else {
    std::lock_guard<std::mutex> guard(d->lock);
    if (!command(d, key, static_cast<char*>(value), size)) {
      HOST_LOG(d, " pelko_set_data(\"%s\") ***ERROR***:camera_command() failed.", key);
      return 7;
    }
  }
  HOST_LOG(d, " pelko_set_data() - sent:\"%s\" recv:\"%s\"", key, value && size > 0 ? value_text(value, size).c_str() : "");
  return 0;
}

}  // namespace kov::pelko
