// Device handles and transfers: per open device a wait thread and a callback thread for each of the
// four endpoints, asynchronous bulk transfers over USB_IOCTL_DATA_TRANSFER, synchronous control
// transfers over USB_IOCTL_CONTROL_TRANSFER, and the synchronous bulk transfer over the asynchronous path.
//
// Ownership and the close rule: a handle's device file is used under the handle's file_mutex, and
// libusb_close sets `closing` and closes the file under that mutex, so no request is issued on a closed
// file. Closing the file ends every request still pending; the wait threads then deliver every transfer
// queued to them (cancelled) and end, then the callback threads run the callbacks still queued and end,
// so every submitted transfer gets its callback before libusb_close returns.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "kv_libusb_internal.h"

using namespace kov::libusb;

namespace {

constexpr uint32_t kControlWaitMs = 5000;
constexpr uint32_t kSlotHeaderLength = 1024;  // header buffer length on endpoints 0x02 and 0x82

constexpr uint8_t kSlotEndpoints[kNumEndpoints] = {0x02, 0x82, 0x81, 0x83};

int slot_of(unsigned char endpoint) {
  for (int i = 0; i < kNumEndpoints; ++i)
    if (kSlotEndpoints[i] == endpoint) return i;
  return -1;
}

// The library's record of a transfer. The request block is the header followed by the payload
// (capacity bytes); it grows when a submit is longer than the capacity.
struct TransferPrivate {
  uint32_t id;
  uint32_t capacity;
  uint32_t request_length;  // 38 + length of the last submission
  int submitted_length;
  kp_overlapped ov;  // ov.event: manual-reset (a cancellation may look at it without taking the wake)
  unsigned char* block;
  libusb_device_handle* handle;  // the handle of the last submission
  std::atomic<bool> in_flight{false};  // from submit until its callback is about to run

  UsbTransferHeader* header() { return reinterpret_cast<UsbTransferHeader*>(block); }
  unsigned char* payload() { return block + USB_TRANSFER_HEADER_SIZE; }
};

std::atomic<uint32_t> transfer_ids{0};

// The library's pointer lies behind one isochronous packet descriptor, where a program never looks.
constexpr size_t kPrivateOffset =
    (offsetof(libusb_transfer, iso_packet_desc) + sizeof(libusb_iso_packet_descriptor) + alignof(void*) - 1) /
    alignof(void*) * alignof(void*);
constexpr size_t kTransferBytes = kPrivateOffset + sizeof(TransferPrivate*);

TransferPrivate*& private_of(libusb_transfer* t) {
  return *reinterpret_cast<TransferPrivate**>(reinterpret_cast<unsigned char*>(t) + kPrivateOffset);
}

// One thread of an endpoint slot, fed through its completion port.
struct TransferThread {
  kp_thread* thread = nullptr;
  kp_port* port = nullptr;
  kp_event* started = nullptr;
  libusb_device_handle* handle = nullptr;
  int slot = 0;
};

struct EndpointSlot {
  uint8_t address;
  TransferThread* wait;
  TransferThread* callback;
};

}  // namespace

struct libusb_device_handle {
  std::mutex file_mutex;
  kp_device_file* file = nullptr;  // under file_mutex; null once closed
  int max_packet_size = 0;
  EndpointSlot slots[kNumEndpoints] = {};
  std::atomic<bool> closing{false};
  libusb_device* device = nullptr;
};

namespace {

// ---- Threads ----

void thread_transfer_callback(void* argument) {
  auto* self = static_cast<TransferThread*>(argument);
  KV_TRACE("`anonymous-namespace'::thread_transfer_callback", "thread_transfer_callback thread starting!");
  kp_event_set(self->started);
  for (;;) {
    void* pointer = nullptr;
    uintptr_t key = 0;
    uint32_t bytes = 0;
    if (kp_port_get(self->port, KP_INFINITE, &key, &bytes, &pointer) != 1 || !pointer) break;
    auto* t = static_cast<libusb_transfer*>(pointer);
    // Read before the transfer is released to the application, which may free it at once.
    const libusb_transfer_cb_fn callback = t->callback;
    private_of(t)->in_flight.store(false);
    if (callback) callback(t);
  }
  KV_TRACE("`anonymous-namespace'::thread_transfer_callback", "thread_transfer_callback thread shutting down!");
}

// Status and count of an ended request, from its own completion.
void finish_transfer(libusb_transfer* t, TransferPrivate* p) {
  const uint32_t status = p->ov.status;
  const uint32_t bytes = p->ov.bytes;
  int actual = bytes > USB_TRANSFER_HEADER_SIZE ? static_cast<int>(bytes - USB_TRANSFER_HEADER_SIZE) : 0;
  if (actual > p->submitted_length) actual = p->submitted_length;
  if (t->endpoint & LIBUSB_ENDPOINT_IN && actual > 0) memcpy(t->buffer, p->payload(), static_cast<size_t>(actual));
  t->actual_length = actual;
  t->status = status == KP_ERROR_SUCCESS              ? LIBUSB_TRANSFER_COMPLETED
              : status == KP_ERROR_OPERATION_ABORTED  ? LIBUSB_TRANSFER_CANCELLED
              : status == KP_ERROR_DEVICE_NOT_CONNECTED ? LIBUSB_TRANSFER_NO_DEVICE
                                                       : LIBUSB_TRANSFER_ERROR;
}

// Takes the slot's transfers in submission order, waits for each request's end and hands the transfer
// to the slot's callback thread. An empty packet (posted by libusb_close after the file is closed, so
// behind every transfer of the slot) ends it.
void thread_transfer_wait(void* argument) {
  auto* self = static_cast<TransferThread*>(argument);
  static const char* const fn = "`anonymous-namespace'::thread_transfer_wait";
  KV_TRACE(fn, "thread_transfer_wait thread starting!");
  kp_event_set(self->started);
  for (;;) {
    void* pointer = nullptr;
    uintptr_t key = 0;
    uint32_t bytes = 0;
    if (kp_port_get(self->port, KP_INFINITE, &key, &bytes, &pointer) != 1 || !pointer) break;
    auto* t = static_cast<libusb_transfer*>(pointer);
    TransferPrivate* p = private_of(t);
    if (self->handle->closing.load()) KV_TRACE(fn, "***QMLIUSB*** thread_transfer_wait() - got transfer %u", p->id);
    kp_event_wait(p->ov.event, KP_INFINITE);  // every pending request ends, at the latest when the file closes
    finish_transfer(t, p);
    TransferThread* callback = self->handle->slots[self->slot].callback;
    if (!kp_port_post(callback->port, 0, 0, t)) {
      KV_ERROR(fn, "***ERROR***: PostQueuedCompletionStatus() failed\n");
      p->in_flight.store(false);
    }
  }
  KV_TRACE(fn, "thread_transfer thread shutting down!");
}

void release_thread(TransferThread* t) {
  if (!t) return;
  kp_thread_close(t->thread);
  kp_port_destroy(t->port);
  kp_event_destroy(t->started);
  delete t;
}

// Starts one thread and waits until it runs; null when it cannot be made.
TransferThread* start_thread(libusb_device_handle* h, int slot, kp_thread_fn fn, const char* name) {
  auto* t = new (std::nothrow) TransferThread;
  if (!t) return nullptr;
  t->handle = h;
  t->slot = slot;
  t->port = kp_port_create();
  t->started = kp_event_create(0, 0);
  if (t->port && t->started) t->thread = kp_thread_start(fn, t, name);
  if (!t->thread) {
    release_thread(t);
    return nullptr;
  }
  kp_event_wait(t->started, KP_INFINITE);
  return t;
}

// Posts the empty packet that ends the thread behind everything queued to it, and joins it.
void stop_thread(TransferThread* t) {
  if (!t) return;
  kp_port_post(t->port, 0, 0, nullptr);
  kp_thread_join(t->thread, KP_INFINITE);
  release_thread(t);
}

// ---- Requests ----

bool issued(uint32_t status) { return status == KP_ERROR_SUCCESS || status == KP_ERROR_IO_PENDING; }

// Makes room for length payload bytes; false when memory runs out (the old block stays).
bool ensure_capacity(TransferPrivate* p, int length) {
  if (static_cast<uint32_t>(length) <= p->capacity) return true;
  auto* grown = static_cast<unsigned char*>(realloc(p->block, USB_TRANSFER_HEADER_SIZE + static_cast<size_t>(length)));
  if (!grown) return false;
  p->block = grown;
  p->capacity = static_cast<uint32_t>(length);
  return true;
}

int fail_submit(libusb_transfer* t, int code) {
  t->status = LIBUSB_TRANSFER_ERROR;
  return code;
}

}  // namespace

// ---- Handles ----

KV_LIBUSB_EXPORT int libusb_open(libusb_device* dev, libusb_device_handle** dev_handle) {
  static const char* const fn = "libusb_open";
  const char* const rule = "-------------------------------------------------------";
  KV_TRACE(fn, "%s", rule);
  KV_TRACE(fn, "%s", rule);
  KV_TRACE(fn, "libusb_open() - ENTRY device:0x%08llx", ptr_word(dev));
  KV_TRACE(fn, "%s", rule);
  KV_TRACE(fn, "%s", rule);
  if (!dev) {
    KV_ERROR(fn, "libusb_open() - device == 0)\n");
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  if (!dev_handle) {
    KV_ERROR(fn, "libusb_open() - device_handle == 0)\n");
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  kp_device_file* file = nullptr;
  if (dev->gone.load() || kp_device_open(dev->path, KP_SHARE_NONE, &file) != KP_ERROR_SUCCESS || !file) {
    KV_ERROR(fn, "libusb_open() - CreateFile(\"%s\") failed \n", dev->path);
    return LIBUSB_ERROR_NO_DEVICE;
  }
  auto* h = new (std::nothrow) libusb_device_handle;
  if (!h) {
    kp_device_close(file);
    return LIBUSB_ERROR_NO_MEM;
  }
  h->file = file;
  h->max_packet_size = dev->max_packet_size;
  h->device = dev;
  for (int i = 0; i < kNumEndpoints; ++i) {
    EndpointSlot& s = h->slots[i];
    s.address = kSlotEndpoints[i];
    s.wait = start_thread(h, i, thread_transfer_wait, "thread_wait");
    s.callback = start_thread(h, i, thread_transfer_callback, "thread_callback");
  }
  KV_TRACE(fn, "ne = %d", dev->num_endpoints);
  KV_TRACE(fn, "h = %llx", ptr_word(file));
  KV_TRACE(fn, "libusb_open() - device->num_endpoints:%d handle:0x%08llx", dev->num_endpoints, ptr_word(file));
  *dev_handle = h;
  return LIBUSB_SUCCESS;
}

KV_LIBUSB_EXPORT void libusb_close(libusb_device_handle* dev_handle) {
  if (!dev_handle) {
    KV_ERROR("libusb_close", "libusb_open() - dev_handle == 0)\n");
    return;
  }
  libusb_device_handle* h = dev_handle;
  {
    std::lock_guard<std::mutex> guard(h->file_mutex);
    h->closing.store(true);
    kp_device_close(h->file);  // ends every pending request before it returns
    h->file = nullptr;
  }
  // Wait threads first (they hand their last transfers to the callback threads), then the callback
  // threads (they run the callbacks still queued).
  for (EndpointSlot& s : h->slots) stop_thread(s.wait);
  for (EndpointSlot& s : h->slots) stop_thread(s.callback);
  delete h;
}

KV_LIBUSB_EXPORT libusb_device* libusb_get_device(libusb_device_handle* dev_handle) {
  return dev_handle ? dev_handle->device : nullptr;
}

// ---- Transfers ----

KV_LIBUSB_EXPORT libusb_transfer* libusb_alloc_transfer(int iso_packets) {
  // The argument is the payload capacity in bytes (0 is fine: a submit grows the block).
  if (iso_packets < 0) return nullptr;
  auto* t = static_cast<libusb_transfer*>(calloc(1, kTransferBytes));
  auto* p = new (std::nothrow) TransferPrivate{};
  if (p) p->block = static_cast<unsigned char*>(calloc(1, USB_TRANSFER_HEADER_SIZE + static_cast<size_t>(iso_packets)));
  if (p) p->ov.event = kp_event_create(1, 0);
  if (!t || !p || !p->block || !p->ov.event) {
    if (p) {
      kp_event_destroy(p->ov.event);
      free(p->block);
    }
    delete p;
    free(t);
    return nullptr;
  }
  p->id = transfer_ids.fetch_add(1) + 1;
  p->capacity = static_cast<uint32_t>(iso_packets);
  p->request_length = USB_TRANSFER_HEADER_SIZE + p->capacity;
  UsbTransferHeader* h = p->header();
  h->endpoint_address = 0x02;
  h->buffer_offset = USB_TRANSFER_HEADER_SIZE;
  h->buffer_length = p->capacity;
  private_of(t) = p;
  return t;
}

KV_LIBUSB_EXPORT int libusb_submit_transfer(libusb_transfer* transfer) {
  static const char* const fn = "libusb_submit_transfer";
  if (!transfer) return LIBUSB_ERROR_INVALID_PARAM;
  libusb_transfer* t = transfer;
  TransferPrivate* p = private_of(t);
  if (!p) return fail_submit(t, LIBUSB_ERROR_IO);
  if (p->in_flight.load()) return LIBUSB_ERROR_BUSY;  // its fields belong to the library until its callback
  if (t->length < 0 || (t->length > 0 && !t->buffer)) return fail_submit(t, LIBUSB_ERROR_INVALID_PARAM);
  const int slot = slot_of(t->endpoint);
  if (slot < 0) {
    KV_ERROR(fn, "Unknown endpoint ID specified! %d", t->endpoint);
    return fail_submit(t, LIBUSB_ERROR_IO);
  }
  libusb_device_handle* h = t->dev_handle;
  if (!h) {
    KV_TRACE("kv_usb_transfer_start",
             "kv_usb_transfer_start() - ******ERROR*****. handle or x == 0. handle:0x%08llx x:0x%08llx",
             ptr_word(h), ptr_word(t));
    KV_ERROR(fn, "*** QMLIBUSB ***: kv_usb_transfer_start() - failed\n");
    return fail_submit(t, LIBUSB_ERROR_IO);
  }
  if (!ensure_capacity(p, t->length)) return fail_submit(t, LIBUSB_ERROR_NO_MEM);

  // The request block: header, then the payload.
  UsbTransferHeader* header = p->header();
  memset(header, 0, USB_TRANSFER_HEADER_SIZE);
  header->endpoint_address = t->endpoint;
  header->buffer_offset = USB_TRANSFER_HEADER_SIZE;
  header->buffer_length = t->endpoint == 0x02 || t->endpoint == 0x82 ? kSlotHeaderLength : p->capacity;
  p->request_length = USB_TRANSFER_HEADER_SIZE + static_cast<uint32_t>(t->length);
  p->submitted_length = t->length;
  if (!(t->endpoint & LIBUSB_ENDPOINT_IN) && t->length > 0)
    memcpy(p->payload(), t->buffer, static_cast<size_t>(t->length));
  if (t->endpoint == 0x83) memset(p->payload(), 0, static_cast<size_t>(t->length));

  std::lock_guard<std::mutex> guard(h->file_mutex);
  const EndpointSlot& s = h->slots[slot];
  if (h->closing.load() || !h->file || !s.wait || !s.callback) {
    KV_ERROR(fn, "*** QMLIBUSB ***: kv_usb_transfer_start() - failed\n");
    return fail_submit(t, LIBUSB_ERROR_IO);
  }
  p->handle = h;
  p->in_flight.store(true);
  uint32_t bytes = 0;
  const uint32_t status = kp_device_ioctl(h->file, USB_IOCTL_DATA_TRANSFER, p->block, p->request_length, p->block,
                                          p->request_length, &bytes, &p->ov);
  if (!issued(status)) {
    p->in_flight.store(false);
    char text[256];
    snprintf(text, sizeof text, "error:0x%08x %s", status, error_text(status));
    KV_ERROR("kv_usb_transfer_start", "kv_usb_transfer_start() - ******ERROR*****. %s\n", text);
    KV_ERROR(fn, "*** QMLIBUSB ***: kv_usb_transfer_start() - failed\n");
    return fail_submit(t, LIBUSB_ERROR_IO);
  }
  if (!kp_port_post(s.wait->port, 0, 0, t)) {
    // Nobody would wait for it: end the request here, so the transfer is free again.
    KV_ERROR(fn, "***ERROR***: PostQueuedCompletionStatus() failed\n");
    kp_device_cancel(h->file, &p->ov);
    kp_event_wait(p->ov.event, KP_INFINITE);
    p->in_flight.store(false);
    return fail_submit(t, LIBUSB_ERROR_IO);
  }
  return LIBUSB_SUCCESS;
}

KV_LIBUSB_EXPORT int libusb_cancel_transfer(libusb_transfer* transfer) {
  if (!transfer || !transfer->dev_handle) return LIBUSB_ERROR_OTHER;
  TransferPrivate* p = private_of(transfer);
  if (!p || !p->in_flight.load()) return LIBUSB_ERROR_OTHER;  // never submitted, or delivered already
  libusb_device_handle* h = p->handle;
  std::lock_guard<std::mutex> guard(h->file_mutex);
  if (!h->file) return LIBUSB_ERROR_OTHER;  // closing: every request has ended
  // Nothing to cancel when the request has ended and only its delivery is outstanding.
  return kp_device_cancel(h->file, &p->ov) == KP_ERROR_SUCCESS ? LIBUSB_SUCCESS : LIBUSB_ERROR_OTHER;
}

KV_LIBUSB_EXPORT void libusb_free_transfer(libusb_transfer* transfer) {
  static const char* const fn = "libusb_free_transfer";
  if (!transfer) {
    KV_ERROR(fn, "***QMLIBUSB*** libusb_submit_transfer() - transfer == 0)");
    return;
  }
  TransferPrivate* p = private_of(transfer);
  if (p && p->in_flight.load()) {
    // Its wait thread still writes it: releasing it now would hand that memory to someone else.
    KV_ERROR(fn, "***QMLIBUSB*** libusb_free_transfer() - transfer %u is in flight", p->id);
    return;
  }
  if (p) {
    kp_event_destroy(p->ov.event);
    free(p->block);
    delete p;
  }
  free(transfer);
}

// ---- Control transfers ----

KV_LIBUSB_EXPORT int libusb_control_transfer(libusb_device_handle* dev_handle, uint8_t request_type, uint8_t bRequest,
                                             uint16_t wValue, uint16_t wIndex, unsigned char* data, uint16_t wLength,
                                             unsigned int timeout) {
  (void)timeout;  // fixed at 5 s
  if (!dev_handle) return LIBUSB_ERROR_INVALID_PARAM;
  if (wLength > 0 && !data) return LIBUSB_ERROR_INVALID_PARAM;
  libusb_device_handle* h = dev_handle;
  const uint32_t size = USB_TRANSFER_HEADER_SIZE + wLength;
  auto* block = static_cast<unsigned char*>(calloc(1, size));
  kp_overlapped ov{};
  ov.event = block ? kp_event_create(0, 0) : nullptr;
  if (!ov.event) {
    free(block);
    return LIBUSB_ERROR_NO_MEM;
  }
  auto* header = reinterpret_cast<UsbTransferHeader*>(block);
  header->request_type = request_type & 0xE3;
  header->request = bRequest;
  header->value = wValue;
  header->index = wIndex;
  header->length = wLength;
  header->timeout = 1;
  header->endpoint_address = 0;
  header->buffer_offset = USB_TRANSFER_HEADER_SIZE;
  header->buffer_length = wLength;
  const bool in = (request_type & LIBUSB_ENDPOINT_IN) != 0;
  if (!in && wLength > 0) memcpy(block + USB_TRANSFER_HEADER_SIZE, data, wLength);

  uint32_t status = KP_ERROR_INVALID_HANDLE;
  uint32_t bytes = 0;
  {
    std::lock_guard<std::mutex> guard(h->file_mutex);
    if (h->file) status = kp_device_ioctl(h->file, USB_IOCTL_CONTROL_TRANSFER, block, size, block, size, &bytes, &ov);
  }
  int result = LIBUSB_ERROR_IO;
  if (issued(status)) {
    bool ended = kp_event_wait(ov.event, kControlWaitMs) == 0;
    if (!ended) {
      // Given up: cancel it and wait for its end, since the request may still write into the block.
      {
        std::lock_guard<std::mutex> guard(h->file_mutex);
        if (h->file) kp_device_cancel(h->file, &ov);
      }
      kp_event_wait(ov.event, KP_INFINITE);
    }
    if (ov.status == KP_ERROR_SUCCESS) {
      int count = ov.bytes > USB_TRANSFER_HEADER_SIZE ? static_cast<int>(ov.bytes - USB_TRANSFER_HEADER_SIZE) : 0;
      if (count > wLength) count = wLength;
      if (in && count > 0) memcpy(data, block + USB_TRANSFER_HEADER_SIZE, static_cast<size_t>(count));
      result = count;
    } else if (!ended) {
      result = LIBUSB_ERROR_TIMEOUT;
    }
  }
  kp_event_destroy(ov.event);
  free(block);
  return result;
}

// ---- Synchronous bulk transfers, over the asynchronous path ----

namespace {

void bulk_done(libusb_transfer* t) { kp_event_set(static_cast<kp_event*>(t->user_data)); }

}  // namespace

KV_LIBUSB_EXPORT int libusb_bulk_transfer(libusb_device_handle* dev_handle, unsigned char endpoint, unsigned char* data,
                                          int length, int* actual_length, unsigned int timeout) {
  if (!dev_handle || length < 0 || (length > 0 && !data)) return LIBUSB_ERROR_INVALID_PARAM;
  kp_event* done = kp_event_create(0, 0);
  libusb_transfer* t = done ? libusb_alloc_transfer(length) : nullptr;
  if (!t) {
    kp_event_destroy(done);
    return LIBUSB_ERROR_NO_MEM;
  }
  libusb_fill_bulk_transfer(t, dev_handle, endpoint, data, length, bulk_done, done, timeout);
  int result = libusb_submit_transfer(t);
  if (result == LIBUSB_SUCCESS) {
    bool timed_out = false;
    if (kp_event_wait(done, timeout == 0 ? KP_INFINITE : timeout) != 0) {
      timed_out = libusb_cancel_transfer(t) == LIBUSB_SUCCESS;
      kp_event_wait(done, KP_INFINITE);  // the callback has run (it is the transfer's last use)
    }
    if (actual_length) *actual_length = t->actual_length;
    switch (t->status) {
      case LIBUSB_TRANSFER_COMPLETED:
        result = LIBUSB_SUCCESS;
        break;
      case LIBUSB_TRANSFER_CANCELLED:
        result = timed_out ? LIBUSB_ERROR_TIMEOUT : LIBUSB_ERROR_IO;
        break;
      case LIBUSB_TRANSFER_NO_DEVICE:
        result = LIBUSB_ERROR_NO_DEVICE;
        break;
      default:
        result = LIBUSB_ERROR_IO;
        break;
    }
  } else if (actual_length) {
    *actual_length = 0;
  }
  libusb_free_transfer(t);  // the callback thread let go of it before it ran the callback
  kp_event_destroy(done);
  return result;
}
