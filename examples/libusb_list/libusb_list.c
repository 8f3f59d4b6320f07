/*
 * libusb_list: a plain libusb-1.0 program. It lists the USB devices with their ids and speed, opens each,
 * reads its device descriptor with a control transfer and sends one bulk OUT transfer. With
 * "--hotplug VID PID SECONDS" it also reports the devices of that pair plugged in or pulled out while
 * it waits.
 *
 * Build it as any libusb-1.0 program: cc libusb_list.c $(pkg-config --cflags --libs libusb-1.0)
 * (with the kit's pkg-config folder first on PKG_CONFIG_PATH, it links the kit's library).
 */
#include <libusb.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char* speed_name(int speed) {
  switch (speed) {
    case LIBUSB_SPEED_LOW: return "low";
    case LIBUSB_SPEED_FULL: return "full";
    case LIBUSB_SPEED_HIGH: return "high";
    case LIBUSB_SPEED_SUPER: return "super";
    default: return "unknown";
  }
}

static int out_done = 0;

static void LIBUSB_CALL out_callback(struct libusb_transfer* transfer) {
  int* status = (int*)transfer->user_data;
  *status = transfer->status;
  printf("  bulk OUT 0x%02x: status %d, %d of %d bytes\n", transfer->endpoint, transfer->status,
         transfer->actual_length, transfer->length);
  __atomic_store_n(&out_done, 1, __ATOMIC_RELEASE);
}

/* Opens the device, reads its descriptor and sends one bulk transfer; 0 when all of it worked. */
static int exercise(libusb_device* dev) {
  libusb_device_handle* handle = NULL;
  int rc = libusb_open(dev, &handle);
  if (rc != LIBUSB_SUCCESS) {
    printf("  open failed: %d\n", rc);
    return 1;
  }
  unsigned char d[LIBUSB_DT_DEVICE_SIZE];
  rc = libusb_get_descriptor(handle, LIBUSB_DT_DEVICE, 0, d, sizeof d);
  if (rc != LIBUSB_DT_DEVICE_SIZE) {
    printf("  descriptor read failed: %d\n", rc);
    libusb_close(handle);
    return 1;
  }
  printf("  device descriptor: bcdUSB %04x, vendor %04x, product %04x\n", d[2] | d[3] << 8, d[8] | d[9] << 8,
         d[10] | d[11] << 8);

  static unsigned char message[] = "hello from libusb_list";
  int status = -1;
  struct libusb_transfer* transfer = libusb_alloc_transfer(0);
  if (!transfer) {
    libusb_close(handle);
    return 1;
  }
  __atomic_store_n(&out_done, 0, __ATOMIC_RELEASE);
  libusb_fill_bulk_transfer(transfer, handle, 0x02, message, (int)sizeof message, out_callback, &status, 1000);
  rc = libusb_submit_transfer(transfer);
  if (rc == LIBUSB_SUCCESS) {
    while (!__atomic_load_n(&out_done, __ATOMIC_ACQUIRE)) usleep(1000);
  } else {
    printf("  submit failed: %d\n", rc);
  }
  libusb_free_transfer(transfer);
  libusb_close(handle);
  return rc == LIBUSB_SUCCESS && status == LIBUSB_TRANSFER_COMPLETED ? 0 : 1;
}

static int LIBUSB_CALL hotplug_callback(libusb_context* ctx, libusb_device* dev, libusb_hotplug_event event,
                                        void* user_data) {
  struct libusb_device_descriptor desc;
  (void)ctx;
  (void)user_data;
  libusb_get_device_descriptor(dev, &desc);
  printf("hot-plug: %s %04x:%04x\n", event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? "arrived" : "left",
         desc.idVendor, desc.idProduct);
  fflush(stdout);
  return 0;
}

struct withdrawal {
  libusb_context* ctx;
  libusb_hotplug_callback_handle handle;
  unsigned seconds;
};

static void* withdraw_later(void* argument) {
  struct withdrawal* w = (struct withdrawal*)argument;
  sleep(w->seconds);
  libusb_hotplug_deregister_callback(w->ctx, w->handle);
  return NULL;
}

int main(int argc, char** argv) {
  libusb_context* ctx = NULL;
  int failures = 0;
  if (libusb_init(&ctx) != LIBUSB_SUCCESS) return 1;

  libusb_device** list = NULL;
  ssize_t n = libusb_get_device_list(ctx, &list);
  if (n < 0) {
    libusb_exit(ctx);
    return 1;
  }
  printf("%d device(s)\n", (int)n);
  for (ssize_t i = 0; i < n; ++i) {
    struct libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(list[i], &desc) != LIBUSB_SUCCESS) {
      ++failures;
      continue;
    }
    printf("%04x:%04x speed %s\n", desc.idVendor, desc.idProduct, speed_name(libusb_get_device_speed(list[i])));
    failures += exercise(list[i]);
  }
  libusb_free_device_list(list, 1);

  if (argc == 5 && strcmp(argv[1], "--hotplug") == 0) {
    struct withdrawal w = {ctx, 0, (unsigned)strtoul(argv[4], NULL, 10)};
    int vid = (int)strtol(argv[2], NULL, 16), pid = (int)strtol(argv[3], NULL, 16);
    int rc = libusb_hotplug_register_callback(
        ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0, vid, pid,
        LIBUSB_HOTPLUG_MATCH_ANY, hotplug_callback, NULL, &w.handle);
    if (rc != LIBUSB_SUCCESS) {
      printf("hot-plug registration failed: %d\n", rc);
      ++failures;
    } else {
      printf("waiting %u s for %04x:%04x\n", w.seconds, vid, pid);
      fflush(stdout);
      pthread_t timer;
      pthread_create(&timer, NULL, withdraw_later, &w);
      libusb_handle_events(ctx); /* returns once the registration is withdrawn */
      pthread_join(timer, NULL);
    }
  }
  libusb_exit(ctx);
  printf("%s\n", failures ? "FAILED" : "done");
  return failures ? 1 : 0;
}
