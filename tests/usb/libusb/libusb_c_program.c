/*
 * A libusb-1.0 program in C, compiled against Debian's libusb-1.0 header through the kit's libusb-1.0.pc and
 * run against the kit's library with one simulated camera (KOV_SIM_DEVICES). It checks the layouts a program
 * built that way relies on, walks the configuration descriptor at the header's offsets, and moves a transfer
 * filled by the header's interrupt helper. Answers 0 when all of it holds.
 */
#include <libusb.h>
#include <stddef.h>
#include <stdio.h>
#include <unistd.h>

/* The header's layouts for Linux x86-64: what the library writes and a program reads. */
_Static_assert(sizeof(struct libusb_device_descriptor) == 18, "device descriptor: 18 bytes");
/* Two single bytes come first, hence 2; bcdUSB and four more single bytes then fill 2 to 7, which
   puts idVendor at 8. */
_Static_assert(offsetof(struct libusb_device_descriptor, bcdUSB) == 2, "bcdUSB at 2");
_Static_assert(offsetof(struct libusb_device_descriptor, idVendor) == 8, "idVendor at 8");
_Static_assert(offsetof(struct libusb_device_descriptor, bNumConfigurations) == 17, "bNumConfigurations at 17");
_Static_assert(sizeof(struct libusb_endpoint_descriptor) == 32, "endpoint descriptor: 32 bytes");
_Static_assert(offsetof(struct libusb_endpoint_descriptor, wMaxPacketSize) == 4, "wMaxPacketSize at 4");
/* The single bytes end at 8, and the pointer is aligned to the next multiple of eight. */
_Static_assert(offsetof(struct libusb_endpoint_descriptor, extra) == 16, "endpoint extra at 16");
_Static_assert(offsetof(struct libusb_endpoint_descriptor, extra_length) == 24, "endpoint extra_length at 24");
/* Nine single bytes padded to 16, two pointers up to 32, a four-byte length, and padding to a
   multiple of eight make 40. */
_Static_assert(sizeof(struct libusb_interface_descriptor) == 40, "interface descriptor: 40 bytes");
_Static_assert(offsetof(struct libusb_interface_descriptor, endpoint) == 16, "endpoint array at 16");
_Static_assert(offsetof(struct libusb_interface_descriptor, extra_length) == 32, "interface extra_length at 32");
/* An eight-byte pointer and a four-byte count, padded to 16; the padding matters when a program
   steps through an array of interfaces. */
_Static_assert(sizeof(struct libusb_interface) == 16, "interface: 16 bytes");
_Static_assert(offsetof(struct libusb_interface, num_altsetting) == 8, "num_altsetting at 8");
_Static_assert(sizeof(struct libusb_config_descriptor) == 40, "configuration descriptor: 40 bytes");
_Static_assert(offsetof(struct libusb_config_descriptor, MaxPower) == 8, "MaxPower at 8");
_Static_assert(offsetof(struct libusb_config_descriptor, interface) == 16, "interface array at 16");
_Static_assert(offsetof(struct libusb_config_descriptor, extra_length) == 32, "config extra_length at 32");
/* Three four-byte fields without padding. */
_Static_assert(sizeof(struct libusb_iso_packet_descriptor) == 12, "iso packet descriptor: 12 bytes");
_Static_assert(offsetof(struct libusb_transfer, flags) == 8, "flags at 8");
_Static_assert(offsetof(struct libusb_transfer, endpoint) == 9, "endpoint at 9");
_Static_assert(offsetof(struct libusb_transfer, timeout) == 12, "timeout at 12");
_Static_assert(offsetof(struct libusb_transfer, status) == 16, "status at 16");
_Static_assert(offsetof(struct libusb_transfer, length) == 20, "length at 20");
_Static_assert(offsetof(struct libusb_transfer, actual_length) == 24, "actual_length at 24");
_Static_assert(offsetof(struct libusb_transfer, callback) == 32, "callback at 32");
_Static_assert(offsetof(struct libusb_transfer, user_data) == 40, "user_data at 40");
_Static_assert(offsetof(struct libusb_transfer, buffer) == 48, "buffer at 48");
_Static_assert(offsetof(struct libusb_transfer, num_iso_packets) == 56, "num_iso_packets at 56");
/* The trailing array starts right behind num_iso_packets, inside the space that rounds the
   structure up to 64. Packet 0 is therefore at 60, not at sizeof(struct libusb_transfer). */
_Static_assert(offsetof(struct libusb_transfer, iso_packet_desc) == 60, "iso_packet_desc at 60");
_Static_assert(sizeof(struct libusb_transfer) == 64, "transfer: 64 bytes");
_Static_assert(sizeof(libusb_hotplug_callback_handle) == sizeof(int), "hot-plug handle: an int");

static int failures = 0;

/* Reports and counts a failure but does not stop, which is why pointers are tested again after a
   CHECK before they are used. The do/while makes the macro behave as one statement. */
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      printf("%s:%d: failed: %s\n", __FILE__, __LINE__, #cond);      \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

static void check_configuration(libusb_device* dev) {
  /* Expected in descriptor order, not sorted. Bit 7 gives the direction: 0x02 is the only OUT
     endpoint, the other three are IN. */
  static const unsigned char addresses[4] = {0x02, 0x82, 0x81, 0x83};
  struct libusb_config_descriptor* config = NULL;
  CHECK(libusb_get_config_descriptor(dev, 0, &config) == LIBUSB_SUCCESS);
  if (!config) return;
  CHECK(config->bLength == LIBUSB_DT_CONFIG_SIZE && config->bDescriptorType == LIBUSB_DT_CONFIG);
  /* One interface with four endpoints and nothing in between: 9 + 9 + 4 * 7 = 46 bytes. */
  CHECK(config->wTotalLength == LIBUSB_DT_CONFIG_SIZE + LIBUSB_DT_INTERFACE_SIZE + 4 * LIBUSB_DT_ENDPOINT_SIZE);
  CHECK(config->bNumInterfaces == 1 && config->interface && config->interface->num_altsetting == 1);
  if (config->interface && config->interface->altsetting) {
    const struct libusb_interface_descriptor* alt = config->interface->altsetting;
    CHECK(alt->bLength == LIBUSB_DT_INTERFACE_SIZE && alt->bDescriptorType == LIBUSB_DT_INTERFACE);
    CHECK(alt->bNumEndpoints == 4 && alt->endpoint && alt->extra == NULL && alt->extra_length == 0);
    for (int i = 0; alt->endpoint && i < 4; ++i) {
      const struct libusb_endpoint_descriptor* ep = &alt->endpoint[i];
      CHECK(ep->bLength == LIBUSB_DT_ENDPOINT_SIZE && ep->bDescriptorType == LIBUSB_DT_ENDPOINT);
      CHECK(ep->bEndpointAddress == addresses[i]);
      /* The transfer type is in the low two bits of bmAttributes, so the rest is masked off. */
      CHECK((ep->bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_ENDPOINT_TRANSFER_TYPE_BULK);
      CHECK(ep->wMaxPacketSize == 1024 && ep->extra == NULL && ep->extra_length == 0);
    }
  }
  /* Frees the nested arrays too, so alt and ep must not be used after this. */
  libusb_free_config_descriptor(config);
}

/* Set by the callback, possibly on another thread, and polled by check_transfer(); therefore
   accessed with atomic operations only. */
static int delivered = 0;

static void LIBUSB_CALL on_done(struct libusb_transfer* transfer) {
  *(int*)transfer->user_data = transfer->status;
  /* Stored after the status. The release here pairs with the acquire in the waiting loop, so
     whoever sees 1 also sees the status written before it. */
  __atomic_store_n(&delivered, 1, __ATOMIC_RELEASE);
}

/* A transfer from libusb_alloc_transfer(0), filled by the interrupt helper, sent on endpoint 0x02. */
static void check_transfer(libusb_device* dev) {
  libusb_device_handle* handle = NULL;
  CHECK(libusb_open(dev, &handle) == LIBUSB_SUCCESS);
  if (!handle) return;
  CHECK(libusb_get_device(handle) == dev);
  static unsigned char data[100];
  for (int i = 0; i < (int)sizeof data; ++i) data[i] = (unsigned char)i;
  /* No libusb transfer status is -1, whereas COMPLETED is 0; starting at 0 would let a callback
     that never ran look like success. */
  int status = -1;
  struct libusb_transfer* t = libusb_alloc_transfer(0);
  CHECK(t != NULL);
  if (t) {
    /* The helper only fills in fields; nothing is sent until the submit. The final 0 means no
       timeout, so the loop below sets the limit on waiting. */
    libusb_fill_interrupt_transfer(t, handle, 0x02, data, (int)sizeof data, on_done, &status, 0);
    /* The type is interrupt although the descriptor declares endpoint 0x02 as bulk; the transfer
       is still expected to complete. */
    CHECK(t->dev_handle == handle && t->endpoint == 0x02 && t->type == LIBUSB_TRANSFER_TYPE_INTERRUPT);
    CHECK(libusb_submit_transfer(t) == LIBUSB_SUCCESS);
    /* Polls in steps of 1 ms, up to 5000 times, so about five seconds. The program never calls an
       event-handling function, so the callback has to be delivered without its help. */
    for (int waited = 0; !__atomic_load_n(&delivered, __ATOMIC_ACQUIRE) && waited < 5000; ++waited) usleep(1000);
    CHECK(__atomic_load_n(&delivered, __ATOMIC_ACQUIRE));
    /* All 100 bytes have to be reported as moved, not just a completed status. */
    CHECK(status == LIBUSB_TRANSFER_COMPLETED && t->actual_length == (int)sizeof data);
    libusb_free_transfer(t);
  }
  /* Comes after the transfer is freed, since the transfer refers to this handle. */
  libusb_close(handle);
}

int main(void) {
  libusb_context* ctx = NULL;
  CHECK(libusb_init(&ctx) == LIBUSB_SUCCESS);
  if (!ctx) return 1;
  libusb_device** list = NULL;
  /* Signed, because libusb reports an error as a negative value in place of a count. */
  const ssize_t n = libusb_get_device_list(ctx, &list);
  CHECK(n == 1);
  /* The descriptors and the transfer are tried only with exactly one device, so list[0] is sure to
     exist. */
  if (n == 1) {
    struct libusb_device_descriptor desc;
    CHECK(libusb_get_device_descriptor(list[0], &desc) == LIBUSB_SUCCESS);
    CHECK(desc.bLength == LIBUSB_DT_DEVICE_SIZE && desc.bDescriptorType == LIBUSB_DT_DEVICE);
    CHECK(desc.idProduct == 0x4001 && desc.bcdUSB == 0x0200 && desc.bNumConfigurations == 1);
    CHECK(libusb_get_device_speed(list[0]) == LIBUSB_SPEED_HIGH);
    check_configuration(list[0]);
    check_transfer(list[0]);
  }
  /* The 1 also drops the list's reference on each device, so list[0] must not be used from here
     on; this has to precede libusb_exit(). */
  if (list) libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  printf("%s\n", failures ? "FAILED" : "passed");
  /* Any failed CHECK makes the exit status 1, however many there were. */
  return failures ? 1 : 0;
}
