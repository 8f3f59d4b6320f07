// The Pelko USB layer. Ownership: a record owns its file, its two packet arrays (each packet one page
// allocation with its own event) and, once opened, the completion port and the reader thread. Every
// request is ended (completed, cancelled or ended by the close of the file) before its packet is freed.
#include "pelko_usb.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>

#include "kov/devices/page_buffer.h"
#include "kov/function_binder.h"
#include "pelko_log.h"

namespace kov::pelko {

namespace {

// Requests that must not hang their caller (descriptor and speed reads) are cancelled after this.
constexpr uint32_t kControlWaitMs = 5000;

struct SetupFunctions {
  kp_setup_get_class_devs_fn get_class_devs = nullptr;
  kp_setup_enum_interfaces_fn enum_interfaces = nullptr;
  kp_setup_get_interface_detail_fn get_detail = nullptr;
  kp_setup_destroy_list_fn destroy_list = nullptr;
};

std::mutex g_list_lock;  // the setup binding and the device list
SetupFunctions g_setup;
bool g_setup_bound = false;
ListedDevice g_list[kMaxListedDevices];
int g_list_count = 0;

// Waits for the end of an overlapped request started on file: true when it ended within wait_ms
// (KP_INFINITE: no limit) or was found ended by the cancellation that follows a time-out. The request has
// ended when this returns.
bool await(kp_device_file* file, kp_overlapped* ov, uint32_t wait_ms) {
  if (kp_event_wait(ov->event, wait_ms) == 0) return true;
  kp_device_cancel(file, ov);
  kp_event_wait(ov->event, KP_INFINITE);  // set by the end the cancellation brought about
  return ov->status == KP_ERROR_SUCCESS;
}

// One request on file with a bounded wait; the status, the byte count in *bytes.
uint32_t bounded_request(kp_device_file* file, uint32_t code, void* block, uint32_t length, uint32_t* bytes) {
  kp_overlapped ov{};
  ov.event = kp_event_create(0, 0);
  if (!ov.event) return KP_ERROR_NOT_ENOUGH_MEMORY;
  uint32_t status = kp_device_ioctl(file, code, block, length, block, length, bytes, &ov);
  if (status == KP_ERROR_IO_PENDING) {
    await(file, &ov, kControlWaitMs);
    status = ov.status;
    *bytes = ov.bytes;
  }
  kp_event_destroy(ov.event);
  return status;
}

// Vendor and product id from the device descriptor of the path; both 0 when it cannot be read.
void read_ids(const char* path, uint16_t* vendor_id, uint16_t* product_id) {
  *vendor_id = 0;
  *product_id = 0;
  kp_device_file* file = nullptr;
  if (kp_device_open(path, KP_SHARE_READ_WRITE, &file) != KP_ERROR_SUCCESS || !file) return;
  uint8_t d[USB_DEVICE_DESCRIPTOR_SIZE];
  if (kp_usb_read_device_descriptor(file, kControlWaitMs, d) == KP_ERROR_SUCCESS) {
    *vendor_id = static_cast<uint16_t>(d[8] | d[9] << 8);
    *product_id = static_cast<uint16_t>(d[10] | d[11] << 8);
  }
  kp_device_close(file);
}

void free_packets(PacketArray* array) {
  if (!array->packets) return;
  for (uint32_t i = 0; i < array->count; ++i) {
    TransferPacket* p = array->packets[i];
    if (!p) continue;
    kp_event_destroy(p->overlapped.event);
    devices::page_buffer_release(p);
  }
  free(array->packets);
  array->packets = nullptr;
}

// Starts the packet's transfer on the endpoint address: the platform's status (0 done, 997 pending).
uint32_t start_transfer(UsbRecord* r, TransferPacket* p, uint8_t endpoint_address, uint32_t size) {
  UsbTransferHeader* h = p->header();
  memset(h, 0, sizeof *h);
  h->endpoint_address = endpoint_address;
  h->buffer_offset = USB_TRANSFER_HEADER_SIZE;
  h->buffer_length = size;
  uint32_t bytes = 0;
  return kp_device_ioctl(r->file, USB_IOCTL_DATA_TRANSFER, p->block, p->request_length, p->block, p->request_length,
                         &bytes, &p->overlapped);
}

bool started(uint32_t status) { return status == KP_ERROR_SUCCESS || status == KP_ERROR_IO_PENDING; }

void packet_handler_thread(void* arg) {
  UsbRecord* r = static_cast<UsbRecord*>(arg);
  if (!r) {
    console_line("packet_handler_thread() - ERROR d == 0\n");
    return;
  }
  while (r->running.load()) {
    uintptr_t key = 0;
    uint32_t ignored = 0;
    void* pointer = nullptr;
    const int got = kp_port_get(r->port, 100, &key, &ignored, &pointer);
    if (got < 0) break;
    if (got == 0) continue;
    TransferPacket* p = reinterpret_cast<TransferPacket*>(key);
    kp_event_wait(p->overlapped.event, KP_INFINITE);  // every packet in the port has a started read
    if (p->overlapped.status != KP_ERROR_SUCCESS) {
      // The packet leaves the rotation (cancelled at close, device removed, transfer refused).
      console_line("packet_recv_thread() - error:0x%08x\n", p->overlapped.status);
      continue;
    }
    if (!r->running.load()) break;
    const uint32_t moved = p->overlapped.bytes;
    uint32_t length = moved > USB_TRANSFER_HEADER_SIZE ? moved - USB_TRANSFER_HEADER_SIZE : 0;
    if (length > r->data.size) length = r->data.size;
    r->callback(nullptr, length, p->payload(), r->context);
    const uint32_t status = start_transfer(r, p, 0x83, r->data.size);
    if (!started(status)) {
      console_line("[USB DLL] - kv_dev_read() - error_code:%d (0x%08x)\n", status, status);
      continue;  // a read that did not start is not waited for
    }
    if (!kp_port_post(r->port, reinterpret_cast<uintptr_t>(p), 0, nullptr))
      console_line("kv_usb_packet_enqueue() - PostQueuedCompletionStatus() failed\n");
  }
  const uint32_t status = kp_device_cancel(r->file, nullptr);
  console_line("packet_handler_thread() - CancelIoEx() status:0x%08x\n", status);
  console_line("packet_handler_thread() - EXIT\n");
}

UsbRecord* new_record(const char* path, uint16_t vendor_id, uint16_t product_id) {
  kp_device_file* file = nullptr;
  if (kp_device_open(path, KP_SHARE_READ_WRITE, &file) != KP_ERROR_SUCCESS || !file) return nullptr;
  UsbRecord* r = new (std::nothrow) UsbRecord{};
  if (!r) {
    kp_device_close(file);
    return nullptr;
  }
  r->vendor_id = vendor_id;
  r->product_id = product_id;
  r->file = file;
  strncpy(r->path, path, kPathChars - 1);
  r->command = PacketArray{2, 2, kCommandBytes, 1000, nullptr};
  r->data = PacketArray{3, 2048, kDataPacketBytes, 1000, nullptr};
  return r;
}

// Receives one reply on command packet 0 into out (1,024 bytes, zero-terminated within them).
bool receive(UsbRecord* r, char* out, uint32_t wait_ms) {
  TransferPacket* p = r->command.packets[0];
  const uint32_t status = start_transfer(r, p, 0x82, kCommandBytes);
  if (!started(status)) {
    console_line("[USB DLL] - kv_dev_read() - error_code:%d (0x%08x)\n", status, status);
    return false;
  }
  if (!await(r->file, &p->overlapped, wait_ms)) return false;
  const uint32_t moved = p->overlapped.bytes > USB_TRANSFER_HEADER_SIZE ? p->overlapped.bytes - USB_TRANSFER_HEADER_SIZE : 0;
  const size_t n = strnlen(reinterpret_cast<const char*>(p->payload()), moved < kCommandBytes ? moved : kCommandBytes - 1);
  memcpy(out, p->payload(), n);
  out[n] = '\0';
  return true;
}

// Replies still owed by exchanges that timed out and that have arrived by now are read and dropped.
void drop_arrived_replies(UsbRecord* r) {
  TransferPacket* p = r->command.packets[0];
  while (r->stale_replies > 0) {
    const uint32_t status = start_transfer(r, p, 0x82, kCommandBytes);
    if (status == KP_ERROR_IO_PENDING && !await(r->file, &p->overlapped, 0)) return;
    if (!started(status)) return;
    --r->stale_replies;
  }
}

// One command and its reply. The camera answers every command once, in order, so the replies that
// timed out are owed, and the first replies after a later command are the owed ones: they are read and
// dropped. When no further reply follows a dropped one within the wait, the owed reply never came (the
// camera did not answer that command) and the dropped reply was this command's own: it is the answer.
bool exchange(UsbRecord* r, const char* buffer, char* out, uint32_t wait_ms, bool* send_failed) {
  *send_failed = false;
  drop_arrived_replies(r);
  if (!kv_usb_send(r, buffer)) {
    *send_failed = true;
    return false;
  }
  char dropped[kCommandBytes];
  bool have_dropped = false;
  for (;;) {
    if (!receive(r, out, wait_ms)) {
      if (!have_dropped) {
        ++r->stale_replies;
        return false;
      }
      r->stale_replies = 0;
      memcpy(out, dropped, kCommandBytes);
      return true;
    }
    if (r->stale_replies == 0) return true;
    --r->stale_replies;
    memcpy(dropped, out, kCommandBytes);
    have_dropped = true;
  }
}

}  // namespace

int kv_usb_initialize() {
  std::lock_guard<std::mutex> guard(g_list_lock);
  if (g_setup_bound) return 1;
  void* library = kp_lib_load(KP_SETUPAPI_LIBRARY);
  SetupFunctions f;
  const Binding table[] = {
      required("SetupDiGetClassDevsA", f.get_class_devs),
      required("SetupDiEnumDeviceInterfaces", f.enum_interfaces),
      required("SetupDiGetDeviceInterfaceDetailA", f.get_detail),
      required("SetupDiDestroyDeviceInfoList", f.destroy_list),
  };
  if (!library || !bind_functions(SymbolSource::library(library), table).ok()) {
    if (library) kp_lib_unload(library);
    console_line("***ERROR***: kv_usb_initialize() failed\n");
    return 0;
  }
  g_setup = f;  // the library stays loaded for the process
  g_setup_bound = true;
  return 1;
}

int kv_usb_get_num() {
  if (!kv_usb_initialize()) return 0;
  std::lock_guard<std::mutex> guard(g_list_lock);
  g_list_count = 0;
  kp_device_list* list = g_setup.get_class_devs(&USB_DRIVER_INTERFACE_GUID, nullptr, nullptr,
                                                KP_DIGCF_PRESENT | KP_DIGCF_DEVICEINTERFACE);
  if (!list) return 0;
  union {
    kp_device_interface_detail_a detail;
    char bytes[8 + 1024];
  } detail;
  for (uint32_t index = 0; g_list_count < kMaxListedDevices; ++index) {
    kp_device_interface_data item{};
    item.cb_size = sizeof item;
    if (!g_setup.enum_interfaces(list, nullptr, &USB_DRIVER_INTERFACE_GUID, index, &item)) break;
    memset(&detail, 0, sizeof detail);
    detail.detail.cb_size = sizeof(kp_device_interface_detail_a);
    uint32_t required = 0;
    if (!g_setup.get_detail(list, &item, &detail.detail, sizeof detail, &required, nullptr)) break;
    ListedDevice& d = g_list[g_list_count];
    memset(&d, 0, sizeof d);
    strncpy(d.path, detail.detail.device_path, kPathChars - 1);
    read_ids(detail.detail.device_path, &d.vendor_id, &d.product_id);
    ++g_list_count;
  }
  g_setup.destroy_list(list);
  return g_list_count;
}

bool kv_usb_listed(int index, ListedDevice* out) {
  std::lock_guard<std::mutex> guard(g_list_lock);
  if (index < 0 || index >= g_list_count) return false;
  *out = g_list[index];
  return true;
}

UsbRecord* kv_usb_create(int index) {
  ListedDevice d;
  if (!kv_usb_listed(index, &d)) return nullptr;
  return new_record(d.path, d.vendor_id, d.product_id);
}

UsbRecord* kv_usb_create_with_path(const char* path, uint16_t vendor_id, uint16_t product_id) {
  if (!path || strlen(path) >= kPathChars) return nullptr;
  return new_record(path, vendor_id, product_id);
}

int kov_usb_packet_create(PacketArray* array) {
  if (!array || array->packets) return array ? 1 : 0;
  array->packets = static_cast<TransferPacket**>(calloc(array->count, sizeof(TransferPacket*)));
  if (!array->packets) {
    console_line("kov_usb_packet_create() kv_mem_alloc(size:%d) PACKET_ARRAY failed\n",
                 static_cast<int>(array->count * sizeof(TransferPacket*)));
    return 0;
  }
  const uint32_t request_length = array->size + USB_TRANSFER_HEADER_SIZE;
  const size_t bytes = sizeof(TransferPacket) + request_length;
  for (uint32_t i = 0; i < array->count; ++i) {
    TransferPacket* p = static_cast<TransferPacket*>(devices::page_buffer_take(bytes));
    kp_event* event = p ? kp_event_create(0, 0) : nullptr;
    if (!event) {
      if (p) devices::page_buffer_release(p);
      console_line("kov_usb_packet_create() kv_mem_alloc(size:%d) PACKET failed\n", static_cast<int>(bytes));
      free_packets(array);
      return 0;
    }
    p->index = i;
    p->request_length = request_length;
    p->overlapped.event = event;
    p->header()->buffer_offset = USB_TRANSFER_HEADER_SIZE;
    p->header()->buffer_length = array->size;
    array->packets[i] = p;
  }
  return 1;
}

int kv_usb_open(UsbRecord* r) {
  if (!r) {
    console_line("kv_usb_open() - d == 0\n");
    return 0;
  }
  if (!kov_usb_packet_create(&r->command)) {
    console_line("kv_usb_open() - kov_usb_packet_create(DEV_CHANNEL_COMM) failed\n");
    return 0;
  }
  if (!kov_usb_packet_create(&r->data)) {
    console_line("kv_usb_open() - kov_usb_packet_create(DEV_CHANNEL_DATA) failed\n");
    return 0;
  }
  r->port = kp_port_create();
  if (!r->port) {
    console_line("kv_usb_open() - CreateIoCompletionPort() failed\n");
    return 0;
  }
  for (uint32_t i = 0; i < r->data.count; ++i) {
    TransferPacket* p = r->data.packets[i];
    if (!started(start_transfer(r, p, 0x83, r->data.size))) {
      console_line("kv_usb_open() - DeviceIoControl() failed. (packet enqueue to driver).\n");
      return 0;
    }
    if (!kp_port_post(r->port, reinterpret_cast<uintptr_t>(p), 0, nullptr)) {
      console_line("kv_usb_open() - kv_usb_packet_enqueue() failed\n");
      return 0;
    }
  }
  r->running.store(true);
  r->reader = kp_thread_start(packet_handler_thread, r, "packet_handler_thread");
  if (!r->reader) {
    r->running.store(false);
    console_line("***ERROR***: CreateThread() failed\n");
    return 0;
  }
  return 1;
}

// The reader is stopped first (running cleared, every pending read cancelled, which wakes it), then
// joined; the file's close ends whatever it restarted meanwhile; only then do the packets go.
int kv_usb_close(UsbRecord* r) {
  if (!r) return 0;
  if (r->reader) {
    console_line("kv_usb_close() - closing the thread\n");
    r->running.store(false);
    kp_device_cancel(r->file, nullptr);
    kp_thread_join(r->reader, KP_INFINITE);
    kp_thread_close(r->reader);
    r->reader = nullptr;
  }
  kp_device_close(r->file);
  if (r->port) kp_port_destroy(r->port);
  free_packets(&r->command);
  free_packets(&r->data);
  delete r;
  return 1;
}

int kv_usb_speed(UsbRecord* r) {
  if (!r) return -1;
  uint32_t word = 0, bytes = 0;
  if (bounded_request(r->file, USB_IOCTL_GET_SPEED, &word, sizeof word, &bytes) != KP_ERROR_SUCCESS) return -1;
  return static_cast<int>(word);
}

int kv_usb_send(UsbRecord* r, const char* text) {
  if (!r || !r->command.packets) return 0;
  TransferPacket* p = r->command.packets[0];
  memcpy(p->payload(), text, kCommandBytes);
  const uint32_t status = start_transfer(r, p, 0x02, kCommandBytes);
  if (!started(status)) {
    console_line("kv_usb_send() - error_code:%d (0x%08x)\n", status, status);
    console_line("               endpoint:0x%02x       \n", 0x02);
    console_line("               x->size :%d           \n", kCommandBytes);
    return 0;
  }
  return await(r->file, &p->overlapped, kSendWaitMs) ? 1 : 0;
}

int get_id(UsbRecord* r, char* out) {
  if (!r || !r->command.packets || !out) return 0;
  char buffer[kCommandBytes] = "id";
  char reply[kCommandBytes];
  bool send_failed = false;
  if (!exchange(r, buffer, reply, kIdWaitMs, &send_failed)) {
    if (send_failed)
      always_line("***ERROR***: kv_usb_send(DEV_CHANNEL_COMM, \"%s\") failed\n", buffer);
    else
      always_line("***ERROR***: kv_usb_recv(DEV_CHANNEL_COMM) failed\n");
    return 0;
  }
  // No id: an answer beginning with "id" or "error", an empty one, one that does not fit the device
  // records, or one holding the id list's separators.
  const size_t n = strlen(reply);
  if (strncmp(reply, "id", 2) == 0 || strncmp(reply, "error", 5) == 0 || n == 0 || n >= kPathChars ||
      strpbrk(reply, ",.")) {
    console_line("get_id() - ***ERROR*** - did not receive valid camera id - repeating\n");
    return 0;
  }
  memcpy(out, reply, n + 1);
  return 1;
}

int camera_command(UsbRecord* r, const char* text, char* reply, int reply_size) {
  if (!r || !r->command.packets || !text) return 0;
  char buffer[kCommandBytes] = {};
  strncpy(buffer, text, kCommandBytes - 1);
  char answer[kCommandBytes];
  bool send_failed = false;
  if (!exchange(r, buffer, answer, kReplyWaitMs, &send_failed)) {
    if (send_failed)
      always_line("***ERROR***: kv_usb_send(DEV_CHANNEL_COMM, \"%s\") failed\n", buffer);
    else
      always_line("***ERROR***: kv_usb_recv(DEV_CHANNEL_COMM) failed. sent \"%s\"\n", buffer);
    return 0;
  }
  if (reply && reply_size > 0) {
    const size_t n = strnlen(answer, static_cast<size_t>(reply_size) - 1);
    memcpy(reply, answer, n);
    reply[n] = '\0';
  }
  return 1;
}

}  // namespace kov::pelko
