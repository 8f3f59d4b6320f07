// The device side of the USB driver module: opening a device, the transfers of its four channels,
// synchronous reads and writes, queued reads kept posted by a pump thread, per-channel settings,
// vendor requests on endpoint 0 and sending a buffer as a run of vendor requests.
#include <string.h>

#include <new>
#include <thread>

#include "kov/export.h"
#include "kv_internal.h"
#include "kv_log.h"

using namespace kov;

namespace {

constexpr const char* kSource = "kv_device_usb";
constexpr uint32_t kVendorBlockBytes = 8192;
constexpr int kVendorMaxData = kVendorBlockBytes - USB_TRANSFER_HEADER_SIZE;  // 8,154
constexpr uint32_t kVendorWaitMs = 5000;
constexpr uint32_t kWriteSliceMs = 100;
constexpr uint32_t kPumpIdleWaitMs = 100;
// A direct read or a write waits past its caller's time-out for its request to end, but not for ever:
// a device that never answers is given up at the later of the caller's time-out and this bound (the
// request is then cancelled and its end awaited, and the call answers 0).
constexpr uint32_t kRequestGiveUpMs = 30000;
// After the driver refused a pump read the pump pauses this long before it tries again.
constexpr uint32_t kPumpRetryMs = 100;
constexpr int kSendBufferChunk = 2048;
constexpr int kPumpStopAttempts = 100;
// While a queued channel streams, the pump and the reader each find a transfer in the other's queue
// every few microseconds; a thread that went to sleep for it takes far longer to be woken on a busy
// machine. So either first looks again for this long (yielding the processor now and then) before it
// sleeps; longer gaps, such as a reader unpacking a frame, end in a sleep and one wake. The pump spins
// only in a round that has issued transfers: an idle channel's pump just sleeps.
constexpr uint32_t kStreamSpinUs = 300;

const char* const kChannelNames[KV_NUM_CHANNELS] = {"COMM", "DATA", "CTL", "EVENT"};

unsigned long long ptr_word(const void* p) {
  return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p));
}

struct ChannelDefaults {
  uint8_t endpoint;
  int transfers;
  int size;
};
constexpr ChannelDefaults kDefaults[KV_NUM_CHANNELS] = {
    {2, 4, 1024},    // COMM
    {3, 4, 16384},   // DATA
    {4, 2, 512},     // CTL
    {1, 2, 128},     // EVENT
};

// ---- Transfers ----

kv_usb_transfer* kv_usb_transfer_alloc(int payload_size) {
  if (payload_size < 0) return nullptr;
  const size_t bytes = sizeof(kv_usb_transfer) + USB_TRANSFER_HEADER_SIZE + static_cast<size_t>(payload_size);
  void* memory = kp_pages_alloc(bytes);
  if (!memory) return nullptr;
  auto* t = static_cast<kv_usb_transfer*>(memory);
  t->payload_size = static_cast<uint32_t>(payload_size);
  t->ov.event = kp_event_create(0, 0);
  if (!t->ov.event) {
    kp_pages_free(memory);
    return nullptr;
  }
  UsbTransferHeader* h = t->header();
  h->buffer_offset = USB_TRANSFER_HEADER_SIZE;
  h->buffer_length = t->payload_size;
  return t;
}

void kv_usb_transfer_free(kv_usb_transfer* t) {
  if (!t) return;
  kp_event_destroy(t->ov.event);
  kp_pages_free(t);
}

// Issues a data transfer on the transfer's block; KP_ERROR_SUCCESS or KP_ERROR_IO_PENDING mean the
// request is under way (its event is set when it ends).
uint32_t issue_data_transfer(kp_device_file* file, kv_usb_transfer* t) {
  uint32_t bytes = 0;
  return kp_device_ioctl(file, USB_IOCTL_DATA_TRANSFER, t->block, t->block_size(), t->block, t->block_size(),
                         &bytes, &t->ov);
}

bool issued(uint32_t status) { return status == KP_ERROR_SUCCESS || status == KP_ERROR_IO_PENDING; }

// Waits for the end of an issued request in slices of slice_ms. Without a time-out of its own
// (timeout_ms -1, the caller's choice) it waits until the request ends: completion, DEV_IOCTL_IO_ABORT,
// close or removal. Otherwise it gives up at the later of timeout_ms and kRequestGiveUpMs: it cancels
// the request and waits for its end (kp_device_cancel has ended it, its event set, when it returns).
// False when the request was given up; true when it ended by itself, also when it completed just before
// the cancellation reached it.
bool wait_request(kp_device_file* file, kv_usb_transfer* t, uint32_t slice_ms, int timeout_ms) {
  if (timeout_ms == -1) {
    while (kp_event_wait(t->ov.event, slice_ms) != 0) {
    }
    return true;
  }
  const uint64_t limit = timeout_ms > static_cast<int>(kRequestGiveUpMs) ? static_cast<uint64_t>(timeout_ms)
                                                                          : uint64_t{kRequestGiveUpMs};
  const uint64_t start = kp_steady_ms();
  for (;;) {
    const uint64_t waited = kp_steady_ms() - start;
    if (waited >= limit) break;
    const uint64_t left = limit - waited;
    const uint32_t slice = left < slice_ms ? static_cast<uint32_t>(left) : slice_ms;
    if (kp_event_wait(t->ov.event, slice) == 0) return true;
  }
  kp_device_cancel(file, &t->ov);
  kp_event_wait(t->ov.event, KP_INFINITE);
  return t->ov.status == KP_ERROR_SUCCESS;
}

// A request that ended with a device failure (stall, removal) delivered nothing: the read or write
// reports it. A read cancelled by DEV_IOCTL_IO_ABORT (cancel_is_success) hands out what the payload holds.
bool ended_in_failure(const kv_usb_transfer* t, bool cancel_is_success) {
  if (t->ov.status == KP_ERROR_SUCCESS) return false;
  if (cancel_is_success && t->ov.status == KP_ERROR_OPERATION_ABORTED) return false;
  return true;
}

// Copies what a read hands out: read length bytes from payload + payload offset, kept inside the
// payload even while another thread changes the two settings.
void hand_out(kv_channel& ch, kv_usb_transfer* t, void* buf) {
  const int offset = ch.payload_offset.load();
  int length = ch.read_length.load();
  const int size = static_cast<int>(t->payload_size);
  if (offset < 0 || offset > size) return;
  if (length > size - offset) length = size - offset;
  if (length > 0) memcpy(buf, t->payload() + offset, static_cast<size_t>(length));
}

// ---- Channels ----

void channel_set_defaults(kv_channel& ch, int number) {
  ch.flags.store(KV_CHANNEL_ENABLED);
  ch.endpoint.store(kDefaults[number].endpoint);
  ch.transfer_count.store(kDefaults[number].transfers);
  ch.transfer_size.store(kDefaults[number].size);
  ch.read_length.store(kDefaults[number].size);
  ch.payload_offset.store(0);
}

// Releases the transfers, entries and queues of a channel (its pump is gone already).
void channel_release(kv_channel& ch) {
  if (ch.entries) {
    for (int i = 0; i < ch.allocated; ++i) kv_usb_transfer_free(ch.entries[i].transfer);
    kp_pages_free(ch.entries);
  }
  ch.entries = nullptr;
  ch.allocated = 0;
  ch.transfer_queue.destroy();
  ch.active_queue.destroy();
  ch.active.store(nullptr);
}

int channel_transfers_allocate(kv_device_rec* d, int number, int count, int size) {
  kv_channel& ch = d->channels[number];
  const char* name = kChannelNames[number];
  auto fail = [&](const char* text, bool exit_line) {
    kv_log(kSource, "channel_transfers_allocate", __LINE__, "%s", text);
    if (exit_line) kv_log(kSource, "channel_transfers_allocate", __LINE__, "channel_trasfers_allocate(%s) - EXIT\n", name);
    channel_release(ch);
    return 0;
  };
  if (count < 0) count = 0;
  if (ch.flags.load() & KV_CHANNEL_QUEUED) {
    ch.transfer_queue = kv_queue_of<kv_transfer_entry>::create(0, KV_QUEUE_PORT);
    if (!ch.transfer_queue) return fail("***ERROR*** kv_queue_create(TRANSFER_QUEUE) failed\n", true);
    ch.active_queue = kv_queue_of<kv_transfer_entry>::create(0, KV_QUEUE_PORT);
    if (!ch.active_queue) return fail("***ERROR*** kv_queue_create(ACTIVE_QUEUE) failed\n", true);
    if (!ch.pump) ch.pump = kv_thread_create();  // without a pump the channel still opens
  } else {
    ch.transfer_queue = kv_queue_of<kv_transfer_entry>::create(static_cast<uint32_t>(count), KV_QUEUE_RING);
    if (!ch.transfer_queue) {
      channel_release(ch);
      return 0;
    }
  }
  ch.entries = static_cast<kv_transfer_entry*>(kp_pages_alloc(sizeof(kv_transfer_entry) * (count ? count : 1)));
  if (!ch.entries) return fail("***ERROR*** M_ALLOC() failed\n", true);
  for (int i = 0; i < count; ++i) {
    kv_transfer_entry& e = ch.entries[i];
    e.device = d;
    e.channel = number;
    e.transfer = kv_usb_transfer_alloc(size);
    if (!e.transfer) return fail("***ERROR*** kv_usb_transfer_alloc() failed\n", true);
    ch.allocated = i + 1;
    if (!ch.transfer_queue.put(&e)) return fail("***ERROR*** kv_enqueue() failed\n", false);
  }
  return 1;
}

// The read pump of a queued channel: keeps every idle transfer posted to the device, in order.
// A read the driver refuses does not stop it: the transfer goes back to the idle queue, the pump pauses
// for kPumpRetryMs and its next round issues it again, so the channel streams again as soon as the
// device takes requests (and a device that refuses them all costs one try per pause).
// Issued transfers go into ACTIVE_QUEUE quietly and the reader is woken once per run of them
// (kv_wake_run), and whenever the pump is about to wait or return, so that a reader never sleeps on
// posted transfers; a reader that keeps up is not woken for each packet.
void read_pump(void* argument) {
  auto* ch = static_cast<kv_channel*>(argument);
  kv_thread* self = ch->pump;
  const int run = kv_wake_run(*ch);
  int unannounced = 0;
  bool streaming = false;  // this round has issued a transfer
  auto announce = [&] {
    if (unannounced) ch->active_queue.wake();
    unannounced = 0;
  };
  for (;;) {
    if (self->flags.load() & KV_THREAD_STOP) {
      announce();
      return;
    }
    kv_transfer_entry* e = ch->transfer_queue.take();
    if (!e) {
      announce();
      e = ch->transfer_queue.take_spin(streaming ? kStreamSpinUs : 0, kPumpIdleWaitMs);
    }
    if (!e) break;
    kv_usb_transfer* t = e->transfer;
    t->header()->endpoint_address = static_cast<uint8_t>(ch->endpoint.load() | 0x80);
    memset(t->payload(), 0, t->payload_size);
    if (!issued(issue_data_transfer(ch->handle, t))) {
      // The transfer's own event serves as the pause: a refused request does not set it, and no other
      // thread can use the transfer before it is back in the idle queue.
      announce();
      kp_event_wait(t->ov.event, kPumpRetryMs);
      ch->transfer_queue.put(e);
      break;
    }
    ch->active_queue.put_quiet(e);
    streaming = true;
    if (++unannounced >= run) announce();
  }
  announce();
  if (!(self->flags.load() & KV_THREAD_ENDED)) kv_thread_execute(self, read_pump, ch);
}

// ---- Argument checks and the close handshake ----

// A call that uses the device file or the transfers: reads, writes, the kv_dev_ioctl codes that reach
// the device, vendor requests. It counts itself in `busy` for its whole length, so kv_dev_close (which
// sets `closing` first and frees nothing while `busy` is above 0) cannot free what it uses. A call that
// finds the close begun, or the device not open, touches neither the file nor the transfers, and counts
// itself out at once, so that calls refused in a loop do not hold a close up.
class DeviceUse {
 public:
  explicit DeviceUse(kv_device_rec* device) : d_(device) {
    d_->busy.fetch_add(1);
    closing_ = d_->closing.load() != 0;
    open_ = !closing_ && (d_->flags.load() & KV_DEV_FLAG_OPENED) != 0;
    if (!open_) d_->busy.fetch_sub(1);
  }
  ~DeviceUse() {
    if (open_) d_->busy.fetch_sub(1);
  }
  DeviceUse(const DeviceUse&) = delete;
  DeviceUse& operator=(const DeviceUse&) = delete;

  bool closing() const { return closing_; }  // a close has begun
  bool open() const { return open_; }        // the file, queues and transfers may be used
  kp_device_file* file() const { return open_ ? d_->handle : nullptr; }

 private:
  kv_device_rec* d_;
  bool closing_;
  bool open_;
};

kv_device_rec* checked(kv_device* device, int channel) {
  kv_device_rec* d = rec(device);
  if (!d || channel < 0 || channel >= d->num_channels || channel >= KV_NUM_CHANNELS) return nullptr;
  return d;
}

uint32_t wait_ms(int timeout_ms) { return static_cast<uint32_t>(timeout_ms); }  // -1: KP_INFINITE

// A read whose request was cancelled hands out the payload when DEV_IOCTL_IO_ABORT ended it, but reads
// nothing when a close did (the device is closing by the time the read looks).
bool read_failed(kv_device_rec* d, const kv_usb_transfer* t) { return ended_in_failure(t, d->closing.load() == 0); }

// Takes an idle transfer of a direct channel, lets `prepare` fill it (false: not wanted, the transfer
// goes back) and issues it on the channel's endpoint, IN or OUT. A read makes it the channel's active
// transfer before issuing it, so DEV_IOCTL_IO_ABORT can reach it. A request the driver refuses puts the
// transfer back as well: nothing pends on it.
struct Issued {
  enum What { under_way, none_idle, not_prepared, refused } what;
  kv_transfer_entry* entry;  // under_way only
  uint32_t status;           // the driver's answer
};

template <typename Prepare>
Issued issue_idle(const DeviceUse& use, kv_device_rec* d, int number, bool read, Prepare&& prepare) {
  kv_channel& ch = d->channels[number];
  kv_transfer_entry* e = use.open() ? ch.transfer_queue.take() : nullptr;
  if (!e) return {Issued::none_idle, nullptr, 0};
  kv_usb_transfer* t = e->transfer;
  if (!prepare(t)) {
    ch.transfer_queue.put(e);
    return {Issued::not_prepared, nullptr, 0};
  }
  e->device = d;
  e->channel = number;
  const uint8_t endpoint = ch.endpoint.load();
  t->header()->endpoint_address = static_cast<uint8_t>(read ? endpoint | 0x80 : endpoint & 0x7F);
  if (read) ch.active.store(e);
  const uint32_t status = issue_data_transfer(ch.handle, t);
  if (!issued(status)) {
    if (read) ch.active.store(nullptr);
    ch.transfer_queue.put(e);
    return {Issued::refused, nullptr, status};
  }
  return {Issued::under_way, e, status};
}

bool prepare_nothing(kv_usb_transfer*) { return true; }

// ---- Vendor requests ----

// One vendor request on endpoint 0 of an open device file (null: the request fails).
int send_vendor_cmd(kp_device_file* file, int recipient, int direction, int request, int value, int index,
                    void* data, int length, int* transferred) {
  if (length < 0 || length > kVendorMaxData || (length > 0 && !data)) return 0;
  auto* block = static_cast<unsigned char*>(kp_pages_alloc(kVendorBlockBytes));
  if (!block) return 0;
  auto* h = reinterpret_cast<UsbTransferHeader*>(block);
  h->request_type = static_cast<uint8_t>(0x40 | ((direction & 1) << 7) | (recipient & 3));
  h->request = static_cast<uint8_t>(request);
  h->value = static_cast<uint16_t>(value);
  h->index = static_cast<uint16_t>(index);
  h->length = static_cast<uint16_t>(length);
  h->timeout = 1;
  h->endpoint_address = 0;
  h->buffer_offset = USB_TRANSFER_HEADER_SIZE;
  h->buffer_length = static_cast<uint32_t>(length);
  if (length > 0) memcpy(block + USB_TRANSFER_HEADER_SIZE, data, static_cast<size_t>(length));

  kp_overlapped ov{};
  ov.event = kp_event_create(0, 0);
  if (!ov.event) {
    kp_pages_free(block);
    return 0;
  }
  const uint32_t size = USB_TRANSFER_HEADER_SIZE + static_cast<uint32_t>(length);
  uint32_t bytes = 0;
  const uint32_t status = kp_device_ioctl(file, USB_IOCTL_CONTROL_TRANSFER, block, size, block, size, &bytes, &ov);
  int result = 0;
  int count = 0;
  if (status == KP_ERROR_SUCCESS) {
    count = static_cast<int>(bytes);
    result = 1;
  } else if (status == KP_ERROR_IO_PENDING) {
    if (kp_event_wait(ov.event, kVendorWaitMs) == 0) {
      result = 1;
    } else {
      kp_device_cancel(file, &ov);
      kp_event_wait(ov.event, KP_INFINITE);  // the cancelled request has ended when this returns
    }
  }
  if (result && ov.status != KP_ERROR_SUCCESS) result = 0;  // the device refused the request
  if (result) {
    if (length > 0) memcpy(data, block + USB_TRANSFER_HEADER_SIZE, static_cast<size_t>(length));
    if (transferred) *transferred = count;
  }
  kp_event_destroy(ov.event);
  kp_pages_free(block);
  return result;
}

// ---- kv_dev_ioctl, one helper per long code ----

// Integer arguments of kv_dev_ioctl.
bool read_int(const void* in, int in_len, int* value) {
  if (!in || in_len != 4) return false;
  memcpy(value, in, 4);
  return true;
}

bool write_int(void* out, int out_len, int value) {
  if (!out || out_len != 4) return false;
  memcpy(out, &value, 4);
  return true;
}

// DEV_IOCTL_TRANSFER_COUNT and DEV_IOCTL_TRANSFER_SIZE: read and set while the device is closed.
int ioctl_transfer_setting(kv_device_rec* d, kv_channel& ch, int code, const void* in, int in_len, void* out,
                           int out_len) {
  if (d->flags.load() & KV_DEV_FLAG_OPENED) return 0;
  std::atomic<int>& field = code == DEV_IOCTL_TRANSFER_COUNT ? ch.transfer_count : ch.transfer_size;
  int done = 0;
  if (out_len == 4 && write_int(out, out_len, field.load())) done = 1;
  if (in_len == 4) {
    int value = 0;
    if (!read_int(in, in_len, &value)) return 0;
    // A count below 1 leaves the channel without transfers; a size below 1 holds nothing.
    if (value < 1) return 0;
    field.store(value);
    if (code == DEV_IOCTL_TRANSFER_SIZE) {
      // Keep payload offset + read length within the new size.
      int offset = ch.payload_offset.load();
      if (offset > value) {
        offset = value;
        ch.payload_offset.store(offset);
      }
      if (ch.read_length.load() > value - offset) ch.read_length.store(value - offset);
    }
    done = 1;
  }
  return done;
}

int ioctl_read_length(kv_channel& ch, const void* in, int in_len, void* out, int out_len) {
  int done = 0;
  if (out_len == 4 && write_int(out, out_len, ch.read_length.load())) done = 1;
  if (in_len == 4) {
    int value = 0;
    if (!read_int(in, in_len, &value)) return 0;
    if (value < 0 || value > ch.transfer_size.load() - ch.payload_offset.load()) return 0;
    ch.read_length.store(value);
    done = 1;
  }
  return done;
}

// Offset and read length may both lie near INT_MAX: their sum is reckoned in 64 bits.
int ioctl_payload_offset(kv_channel& ch, const void* in, int in_len) {
  if (!in || in_len < 4) return 0;
  int value = 0;
  memcpy(&value, in, 4);
  const int size = ch.transfer_size.load();
  if (value < 0 || value > size) return 0;
  // Read length first, so a reader never sees an offset with a length that runs past the payload.
  if (int64_t{ch.read_length.load()} + value > size) ch.read_length.store(size - value);
  ch.payload_offset.store(value);
  return 1;
}

int ioctl_usb_speed(kv_device_rec* d, void* out, int out_len) {
  uint32_t word = 0;
  uint32_t bytes = 0;
  uint32_t status;
  {
    DeviceUse use(d);
    status = kp_device_ioctl(use.file(), USB_IOCTL_GET_SPEED, &word, 4, &word, 4, &bytes, nullptr);
  }
  if (status != KP_ERROR_SUCCESS) return 0;
  const char* text = word == USB_SPEED_FULL    ? "USB 1.0"
                     : word == USB_SPEED_HIGH  ? "USB 2.0"
                     : word == USB_SPEED_SUPER ? "USB 3.0"
                                               : "UNKNOWN";
  if (out && out_len > 0) {
    // The text and its zero are 8 bytes; a smaller buffer gets the text cut, still terminated.
    char* o = static_cast<char*>(out);
    const size_t room = static_cast<size_t>(out_len) < 8 ? static_cast<size_t>(out_len) : 8;
    memcpy(o, text, room - 1);
    o[room - 1] = '\0';
  }
  return 1;
}

int ioctl_device_path(kv_device_rec* d, void* out, int out_len) {
  if (!out || out_len < 1) return 0;
  char* o = static_cast<char*>(out);
  const size_t n = strnlen(d->path, KV_PATH_CHARS - 1);
  const size_t copy = n < static_cast<size_t>(out_len) - 1 ? n : static_cast<size_t>(out_len) - 1;
  memcpy(o, d->path, copy);
  o[copy] = '\0';
  return 1;
}

// Cancels the request of the channel's active transfer, which stays allocated while this call counts
// itself in: a close waits for it.
int ioctl_io_abort(kv_device_rec* d, int channel) {
  DeviceUse use(d);
  kv_transfer_entry* e = use.open() ? d->channels[channel].active.load() : nullptr;
  kv_log(kSource, "kv_dev_ioctl", __LINE__, "DEV_IOCTL_IO_ABORT %s - active_transfer:0x%08llx\n",
         kChannelNames[channel], ptr_word(e));
  if (!e) return 0;
  kv_log(kSource, "kv_dev_ioctl", __LINE__, "DEV_IOCTL_IO_ABORT - calling CancelIoEx()\n");
  kp_device_cancel(use.file(), &e->transfer->ov);
  return 1;
}

int ioctl_endpoint(kv_channel& ch, int channel, const void* in, int in_len, void* out, int out_len) {
  int done = 0;
  const bool width_in = in_len == 1 || in_len == 2 || in_len == 4 || in_len == 8;
  const bool width_out = out_len == 1 || out_len == 2 || out_len == 4 || out_len == 8;
  if (width_in && in) {
    ch.endpoint.store(*static_cast<const uint8_t*>(in));
    done = 1;
  }
  if (width_out && out) {
    const uint64_t wide = ch.endpoint.load();
    memcpy(out, &wide, static_cast<size_t>(out_len));  // little-endian: the low bytes first
    done = 1;
  }
  kv_print("kv_dev_ioctl(DEV_CHANNEL_%s, DEV_IOCTL_CHANNEL_ENDPT) - endpoint set to 0x%02x\n",
           kChannelNames[channel], ch.endpoint.load());
  return done;
}

// ---- kv_dev_close, in phases ----

// Stops the pumps; their queues are closed first, which wakes each pump from its wait for an idle
// transfer and every reader waiting for a posted one (posts to a closed queue fail quietly). False when
// a pump did not end: its record stays alive with the thread that still runs on it.
bool close_stop_pumps(kv_device_rec* d) {
  bool all_ended = true;
  for (int i = 0; i < d->num_channels; ++i) {
    kv_channel& ch = d->channels[i];
    ch.transfer_queue.close();
    ch.active_queue.close();
    if (!ch.pump) continue;
    // With its queues closed the pump returns at once; the retries only matter where waits are
    // shortened (the test clock turns each 1,000 ms wait into a millisecond).
    bool ended = false;
    for (int attempt = 0; attempt < kPumpStopAttempts && !ended; ++attempt) ended = kv_thread_destroy(ch.pump) == 1;
    if (ended)
      ch.pump = nullptr;
    else
      all_ended = false;
  }
  return all_ended;
}

// Calls still counted in (readers and writers waiting for their requests, aborts, vendor requests):
// cancels until every one has left. One that was about to issue when the close began is cancelled by a
// later round; new ones refuse, since `closing` is set.
void close_wait_for_callers(kv_device_rec* d) {
  while (d->busy.load() > 0) {
    if (d->handle) kp_device_cancel(d->handle, nullptr);
    std::this_thread::yield();
    kp_sleep_ms(1);
  }
}

// Closes the file (which ends every request still pending before it returns) and frees the channels.
void close_release(kv_device_rec* d) {
  if (d->handle) kp_device_close(d->handle);
  for (int i = 0; i < d->num_channels; ++i) {
    channel_release(d->channels[i]);
    d->channels[i].handle = nullptr;
  }
}

// ---- Reads ----

// A read on a queued channel: takes posted transfers in issue order. A transfer whose wait timed out
// stays the channel's active transfer (it is still posted) and is the first one the next read waits on.
// Read transfers go back to TRANSFER_QUEUE quietly; the pump is woken once per run of them
// (kv_wake_run) and before the reader waits, so the pump never sleeps on idle transfers while the reader
// waits for posted ones. Until then the device still holds at least half the transfers posted.
void wake_pump(kv_channel& ch) {
  if (ch.returned_quietly.exchange(0) > 0) ch.transfer_queue.wake();
}

int read_queued(const DeviceUse& use, kv_device_rec* d, kv_channel& ch, int len, void* buf, int timeout_ms) {
  if (!use.open() || !ch.active_queue || !ch.transfer_queue) return 0;
  const int transfer_size = ch.transfer_size.load();
  const unsigned size = transfer_size > 0 ? static_cast<unsigned>(transfer_size) : 1u;
  unsigned n = static_cast<unsigned>(len) / size;
  if (n < 1) n = 1;
  for (unsigned i = 0; i < n; ++i) {
    kv_transfer_entry* e = ch.active.load();
    if (!e) {
      e = ch.active_queue.take();
      if (!e) {
        wake_pump(ch);
        e = ch.active_queue.take_spin(kStreamSpinUs, wait_ms(timeout_ms));
      }
      if (!e) return 0;
      ch.active.store(e);
    }
    kv_usb_transfer* t = e->transfer;
    if (kp_event_wait(t->ov.event, 0) != 0) {
      wake_pump(ch);
      if (kp_event_wait(t->ov.event, wait_ms(timeout_ms)) != 0) return 0;
    }
    const bool failed = read_failed(d, t);
    if (!failed) hand_out(ch, t, buf);
    ch.transfer_queue.put_quiet(e);
    ch.active.store(nullptr);
    if (ch.returned_quietly.fetch_add(1) + 1 >= kv_wake_run(ch) || failed) wake_pump(ch);
    if (failed) return 0;
  }
  return 1;
}

int read_direct(const DeviceUse& use, kv_device_rec* d, int number, kv_channel& ch, void* buf, int timeout_ms) {
  const Issued r = issue_idle(use, d, number, true, prepare_nothing);
  if (r.what == Issued::none_idle) {
    kv_print("[USB DLL] - kv_dev_read() - kv_dequeue() returned 0\n");
    return 0;
  }
  if (r.what == Issued::refused) {
    kv_print("[USB DLL] - kv_dev_read() - error_code:%d (0x%08x)\n", static_cast<int>(r.status), r.status);
    return 0;
  }
  kv_usb_transfer* t = r.entry->transfer;
  // The read waits past its time-out, in slices of it, until its request ends (completion,
  // DEV_IOCTL_IO_ABORT, close or removal) or is given up.
  const uint32_t slice = timeout_ms == 0 ? 1u : wait_ms(timeout_ms);
  const bool failed = !wait_request(ch.handle, t, slice, timeout_ms) || read_failed(d, t);
  if (!failed) hand_out(ch, t, buf);
  memset(t->payload(), 0, t->payload_size);
  ch.transfer_queue.put(r.entry);
  ch.active.store(nullptr);
  return failed ? 0 : 1;
}

}  // namespace

namespace kov {

const char* kv_channel_name(int channel) {
  return channel >= 0 && channel < KV_NUM_CHANNELS ? kChannelNames[channel] : "";
}

kv_device_rec* kv_device_record_create(const char* path) {
  void* memory = kp_pages_alloc(sizeof(kv_device_rec));
  if (!memory) return nullptr;
  auto* d = new (memory) kv_device_rec{};
  d->num_channels = KV_NUM_CHANNELS;
  for (int i = 0; i < KV_NUM_CHANNELS; ++i) channel_set_defaults(d->channels[i], i);
  strncpy(d->path, path, KV_PATH_CHARS - 1);
  d->path[KV_PATH_CHARS - 1] = '\0';
  return d;
}

void kv_device_record_release(kv_device_rec* d) {
  if (!d || d->pinned.load()) return;  // a pump that could not be ended still uses the record
  d->~kv_device_rec();
  kp_pages_free(d);
}

}  // namespace kov

KOV_API int kv_dev_open(kv_device* device) {
  kv_device_rec* d = rec(device);
  kv_print("[USB.DLL] - kv_dev_open(0x%08llx) - ENTRY\n", ptr_word(device));
  if (!d) return 0;
  std::lock_guard<std::mutex> lifecycle(d->lifecycle);
  if (d->flags.load() & KV_DEV_FLAG_OPENED) {
    kv_print("[USB.DLL] - ***ERROR*** kv_dev_open() - d->flags & KV_DEV_FLAG_OPENED\n");
    return 1;
  }
  if (d->pinned.load()) return 0;  // the last close could not end a pump: this record is retired
  kp_device_file* file = nullptr;
  if (kp_device_open(d->path, KP_SHARE_NONE, &file) != KP_ERROR_SUCCESS || !file) {
    kv_print("[USB.DLL] - ***ERROR*** kv_dev_open() - CreateFile(\"%s\") failed\n", d->path);
    return 0;
  }
  d->handle = file;
  kv_print("[USB DLL] - kv_dev_open() - d->num_channels:%d\n", d->num_channels);
  for (int i = 0; i < d->num_channels; ++i) {
    kv_channel& ch = d->channels[i];
    ch.handle = file;
    ch.active.store(nullptr);
    ch.returned_quietly.store(0);
    if (ch.flags.load() & KV_CHANNEL_ENABLED)
      channel_transfers_allocate(d, i, ch.transfer_count.load(), ch.transfer_size.load());
  }
  kv_channel& data = d->channels[DEV_CHANNEL_DATA];
  const uint32_t data_flags = data.flags.load();
  if ((data_flags & KV_CHANNEL_ENABLED) && (data_flags & KV_CHANNEL_QUEUED) && data.pump &&
      !(data.pump->flags.load() & KV_THREAD_ENDED) && data.transfer_queue && data.active_queue)
    kv_thread_execute(data.pump, read_pump, &data);
  // Published last: a call that sees the flag sees the file, the queues and the transfers.
  d->flags.fetch_or(KV_DEV_FLAG_OPENED);
  return 1;
}

KOV_API int kv_dev_close(kv_device* device) {
  kv_device_rec* d = rec(device);
  if (!d) {
    kv_log(kSource, "kv_dev_close", __LINE__, "kv_dev_close(handle:0x%08llx) - EXIT\n", ptr_word(device));
    return 0;
  }
  // A close that waited here for another one finds the device closed, and answers as that close does.
  std::lock_guard<std::mutex> lifecycle(d->lifecycle);
  if (!(d->flags.load() & KV_DEV_FLAG_OPENED)) return 1;
  d->closing.store(1);
  const bool pumps_ended = close_stop_pumps(d);
  close_wait_for_callers(d);
  if (pumps_ended)
    close_release(d);
  else
    d->pinned.store(1);  // a pump still running may touch the file, queues and transfers: all stay
  d->handle = nullptr;
  d->flags.fetch_and(~KV_DEV_FLAG_OPENED);
  d->closing.store(0);
  return 1;
}

KOV_API int kv_dev_read(kv_device* device, int channel, int len, void* buf, int timeout_ms) {
  kv_device_rec* d = checked(device, channel);
  if (!d || !buf) return 0;
  DeviceUse use(d);
  if (use.closing()) return 0;
  kv_channel& ch = d->channels[channel];
  if (ch.flags.load() & KV_CHANNEL_QUEUED) {
    if (len < 0) return 0;
    return read_queued(use, d, ch, len, buf, timeout_ms);
  }
  return read_direct(use, d, channel, ch, buf, timeout_ms);
}

KOV_API int kv_dev_read_poll(kv_device* device, int channel, int len, void* buf, int timeout_ms) {
  kv_device_rec* d = checked(device, channel);
  if (!d || !buf) return 0;
  DeviceUse use(d);
  if (use.closing()) return 0;
  kv_print("[USB.DLL] - kv_dev_read_poll()\n");
  kv_channel& ch = d->channels[channel];
  const bool queued = (ch.flags.load() & KV_CHANNEL_QUEUED) != 0;
  kv_transfer_entry* e = use.open() ? ch.active.load() : nullptr;
  if (!e) {
    if (queued) {
      // The next posted transfer, waited on without issuing a second request.
      e = use.open() ? ch.active_queue.take(wait_ms(timeout_ms)) : nullptr;
      if (e) ch.active.store(e);
    } else {
      const Issued r = issue_idle(use, d, channel, true, prepare_nothing);
      if (r.what == Issued::refused) {
        kv_print("[USB DLL] - kv_dev_read() - DeviceIoControl() error_code:%d (0x%08x)\n",
                 static_cast<int>(r.status), r.status);
        return 0;
      }
      e = r.entry;
    }
    if (!e) {
      kv_print("[USB DLL] - kv_dev_read_poll() - kv_dequeue() returned 0\n");
      return 0;
    }
  }
  kv_usb_transfer* t = e->transfer;
  kv_print("[USB DLL] - kv_dev_read_poll() - transfer: 0x%08llx\n", ptr_word(e));
  if (kp_event_wait(t->ov.event, wait_ms(timeout_ms)) != 0) return 0;  // still active for the next call
  const bool failed = read_failed(d, t);
  if (!failed) hand_out(ch, t, buf);
  memset(t->payload(), 0, t->payload_size);
  ch.active.store(nullptr);
  ch.transfer_queue.put(e);
  return failed ? 0 : 1;
}

KOV_API int kv_dev_write(kv_device* device, int channel, int len, const void* buf, int timeout_ms) {
  kv_device_rec* d = checked(device, channel);
  if (!d || len < 0 || (len > 0 && !buf)) return 0;
  DeviceUse use(d);
  if (use.closing()) return 0;
  kv_channel& ch = d->channels[channel];
  const Issued r = issue_idle(use, d, channel, false, [&](kv_usb_transfer* t) {
    if (static_cast<uint32_t>(len) > t->payload_size) {
      // One write is one transfer: more bytes than a transfer holds are refused, the entry kept.
      kv_print("[USB.DLL] - ***ERROR***: kv_dev_write() len:%d > transfer size:%u\n", len, t->payload_size);
      return false;
    }
    if (len > 0) memcpy(t->payload(), buf, static_cast<size_t>(len));
    return true;
  });
  switch (r.what) {
    case Issued::none_idle:
      kv_print("[USB.DLL] - ***ERROR***: kv_dev_write() kv_dequeue() return 0\n");
      return 0;
    case Issued::not_prepared:
      return 0;
    case Issued::refused:
      kv_print("[USB.DLL] - ***ERROR***: kv_dev_write() DeviceIoControl() failed\n");
      return 0;
    case Issued::under_way:
      break;
  }
  kv_usb_transfer* t = r.entry->transfer;
  // A write waits past its time-out, in 100 ms slices, until its request ends or is given up.
  const bool failed = !wait_request(ch.handle, t, kWriteSliceMs, timeout_ms) || ended_in_failure(t, false);
  memset(t->payload(), 0xEE, t->payload_size);
  ch.transfer_queue.put(r.entry);
  return failed ? 0 : 1;
}

KOV_API int kv_dev_ioctl(kv_device* device, int channel, int code, const void* in, int in_len, void* out,
                         int out_len) {
  kv_device_rec* d = checked(device, channel);
  if (!d) return 0;
  kv_channel& ch = d->channels[channel];
  switch (code) {
    case DEV_IOCTL_CHANNEL_ENABLE:
      ch.flags.fetch_or(KV_CHANNEL_ENABLED);
      return 1;
    case DEV_IOCTL_CHANNEL_DISABLE:
      ch.flags.fetch_and(~KV_CHANNEL_ENABLED);
      return 1;
    case DEV_IOCTL_TRANSFER_COUNT:
    case DEV_IOCTL_TRANSFER_SIZE:
      return ioctl_transfer_setting(d, ch, code, in, in_len, out, out_len);
    case DEV_IOCTL_QUEUED_MODE:
      if (d->flags.load() & KV_DEV_FLAG_OPENED) return 0;
      ch.flags.fetch_or(KV_CHANNEL_QUEUED);
      return 1;
    case DEV_IOCTL_READ_LENGTH:
      return ioctl_read_length(ch, in, in_len, out, out_len);
    case DEV_IOCTL_PAYLOAD_OFFSET:
      return ioctl_payload_offset(ch, in, in_len);
    case DEV_IOCTL_SIZE_CHECK: {
      int value = 0;
      if (!in || in_len < 4) return 0;
      memcpy(&value, in, 4);
      return value <= ch.transfer_size.load() ? 1 : 0;
    }
    case DEV_IOCTL_USB_SPEED:
      return ioctl_usb_speed(d, out, out_len);
    case DEV_IOCTL_DEVICE_PATH:
      return ioctl_device_path(d, out, out_len);
    case DEV_IOCTL_IO_ABORT:
      return ioctl_io_abort(d, channel);
    case DEV_IOCTL_VENDOR_AA: {
      DeviceUse use(d);
      return send_vendor_cmd(use.file(), 1, 0, 0xAA, 1, 0x81, nullptr, 0, nullptr);
    }
    case DEV_IOCTL_CHANNEL_ENDPT:
      return ioctl_endpoint(ch, channel, in, in_len, out, out_len);
    default:
      return 0;
  }
}

KOV_API int kv_dev_vendor_cmd(kv_device* device, int recipient, int direction, int request, int value, int index,
                              int reserved1, int reserved2, void* data, int length, int* transferred) {
  (void)reserved1;
  (void)reserved2;
  kv_device_rec* d = rec(device);
  if (!d) return 0;
  DeviceUse use(d);
  kv_print("kv_dev_vendor_cmd() - handle:0x%08llx  d->handle:0x%08llx\n", ptr_word(device), ptr_word(use.file()));
  return send_vendor_cmd(use.file(), recipient, direction, request, value, index, data, length, transferred);
}

KOV_API int kv_usb_send_buffer(kv_device* device, int request, int address, const void* data, int len) {
  kv_device_rec* d = rec(device);
  if (!d) {
    kv_print("***ERROR***: kv_usb_send_buffer() - d == 0\n");
    return 0;
  }
  const int n = len / kSendBufferChunk;
  const int rest = len - kSendBufferChunk * n;
  kv_print("kov_usb_send_buffer() - len:%d num_transfers:%d  remaining_bytes:%d\n", len, n, rest);
  if (len < 0 || (len > 0 && !data)) return 0;
  DeviceUse use(d);  // the whole run: a close waits for it
  const auto* bytes = static_cast<const unsigned char*>(data);
  unsigned char chunk[kSendBufferChunk];
  uint32_t at = static_cast<uint32_t>(address);
  for (int i = 0; i < n; ++i) {
    memcpy(chunk, bytes + static_cast<size_t>(i) * kSendBufferChunk, kSendBufferChunk);
    if (!send_vendor_cmd(use.file(), 0, 0, request, static_cast<int>(at & 0xFFFF),
                         static_cast<int>((at >> 16) & 0xFFFF), chunk, kSendBufferChunk, nullptr)) {
      kv_print("***ERROR***: kov_usb_send_vendor_cmd(opcode:0x%08x, value:0x%08x, tx_len:%d) failed\n",
               static_cast<unsigned>(request), at & 0xFFFF, kSendBufferChunk);
      return 0;
    }
    at += kSendBufferChunk;
  }
  if (rest > 0) {
    memcpy(chunk, bytes + static_cast<size_t>(n) * kSendBufferChunk, static_cast<size_t>(rest));
    if (!send_vendor_cmd(use.file(), 0, 0, 0xA0, static_cast<int>(at & 0xFFFF), static_cast<int>((at >> 16) & 0xFFFF),
                         chunk, rest, nullptr)) {
      kv_print("***ERROR***: kov_usb_send_vendor_cmd() failed\n");
      return 0;
    }
  }
  return 1;
}
