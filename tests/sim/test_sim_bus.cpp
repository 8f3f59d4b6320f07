// Enumeration snapshots and failures, arrival and removal notifications on the simulated bus.
#include <algorithm>
#include <mutex>
#include <thread>

#include "kov_test/eventually.h"
#include "sim_fixture.h"

using namespace simtest;

TEST_F(Sim, EnumerationIsASnapshot) {
  const int a = plug("SNAP-A");
  const int b = plug("SNAP-B", 0x4002);
  const std::string pa = path(a), pb = path(b);
  char expect[128];
  snprintf(expect, sizeof expect, "\\\\?\\USB#VID_%04X&PID_4001#SNAP-A#{AE18AA60-7F6A-11D4-97DD-00010229B959}",
           MAKER_USB_VENDOR_ID);
  EXPECT_EQ(pa, expect);
  kp_device_list* list = kp_device_list_create(&USB_DRIVER_INTERFACE_GUID, nullptr);
  ASSERT_NE(list, nullptr);
  const int c = plug("SNAP-C");
  kov_sim_unplug(a);

  // The list still shows what was there when it was made, in plug order.
  kp_device_interface_data item{};
  item.cb_size = sizeof item;
  ASSERT_EQ(kp_device_list_interface(list, 0, &item), KP_ERROR_SUCCESS);
  EXPECT_TRUE(kp_guid_equal(&item.interface_class_guid, &USB_DRIVER_INTERFACE_GUID));
  EXPECT_EQ(item.flags, static_cast<uint32_t>(KP_INTERFACE_ACTIVE));
  uint32_t required = 0;
  EXPECT_EQ(kp_device_list_path(list, &item, nullptr, 0, &required), KP_ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(required, pa.size() + 1);
  std::vector<char> text(required + 4, '#');
  EXPECT_EQ(kp_device_list_path(list, &item, text.data(), required - 1, &required), KP_ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(text[0], '#');  // nothing written to a buffer that is too small
  EXPECT_EQ(kp_device_list_path(list, &item, text.data(), required, nullptr), KP_ERROR_SUCCESS);
  EXPECT_EQ(std::string(text.data()), pa);
  ASSERT_EQ(kp_device_list_interface(list, 1, &item), KP_ERROR_SUCCESS);
  EXPECT_EQ(kp_device_list_path(list, &item, text.data(), static_cast<uint32_t>(text.size()), nullptr), KP_ERROR_SUCCESS);
  EXPECT_EQ(std::string(text.data()), pb);
  EXPECT_EQ(kp_device_list_interface(list, 2, &item), KP_ERROR_NO_MORE_ITEMS);
  item.cb_size = 3;
  EXPECT_EQ(kp_device_list_interface(list, 0, &item), KP_ERROR_INVALID_PARAMETER);
  kp_device_list_destroy(list);

  EXPECT_EQ(list_paths(), (std::vector<std::string>{pb, path(c)}));

  // Another class has no interfaces here; a lower-case path is listed as it is and opens in any case.
  const kp_guid other = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  list = kp_device_list_create(&other, nullptr);
  ASSERT_NE(list, nullptr);
  item.cb_size = sizeof item;
  EXPECT_EQ(kp_device_list_interface(list, 0, &item), KP_ERROR_NO_MORE_ITEMS);
  kp_device_list_destroy(list);
  const int low = plug("Low", 0x4001, USB_SPEED_HIGH, KOV_SIM_PATH_LOWERCASE);
  snprintf(expect, sizeof expect, "\\\\?\\usb#vid_%04x&pid_4001#low#{ae18aa60-7f6a-11d4-97dd-00010229b959}",
           MAKER_USB_VENDOR_ID);
  EXPECT_EQ(path(low), expect);
  std::string upper = path(low);
  for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  kp_device_file* f = nullptr;
  EXPECT_EQ(kp_device_open(upper.c_str(), KP_SHARE_NONE, &f), KP_ERROR_SUCCESS);
  kp_device_close(f);
}

TEST_F(Sim, EnumerationFailures) {
  plug("E0");
  plug("E1");
  plug("E2");
  // The list itself, for the next two lists.
  ASSERT_EQ(kov_sim_fault_enumeration(KOV_SIM_ENUM_FAIL_LIST, 0, 0, 2), 0);
  for (int i = 0; i < 2; ++i) {
    uint32_t error = 0;
    EXPECT_EQ(kp_device_list_create(&USB_DRIVER_INTERFACE_GUID, &error), nullptr);
    EXPECT_EQ(error, KP_ERROR_INVALID_DATA);
  }
  EXPECT_EQ(list_paths().size(), 3u);

  // One item that cannot be enumerated and one whose path cannot be read; the rest go on normally.
  ASSERT_EQ(kov_sim_fault_enumeration(KOV_SIM_ENUM_FAIL_ITEM, 0, KP_ERROR_GEN_FAILURE, 1), 0);
  ASSERT_EQ(kov_sim_fault_enumeration(KOV_SIM_ENUM_FAIL_PATH, 2, KP_ERROR_NOT_ENOUGH_MEMORY, 1), 0);
  kp_device_list* list = kp_device_list_create(&USB_DRIVER_INTERFACE_GUID, nullptr);
  ASSERT_NE(list, nullptr);
  kp_device_interface_data item{};
  item.cb_size = sizeof item;
  EXPECT_EQ(kp_device_list_interface(list, 0, &item), KP_ERROR_GEN_FAILURE);
  EXPECT_EQ(kp_device_list_interface(list, 1, &item), KP_ERROR_SUCCESS);
  uint32_t required = 0;
  EXPECT_EQ(kp_device_list_path(list, &item, nullptr, 0, &required), KP_ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(kp_device_list_interface(list, 2, &item), KP_ERROR_SUCCESS);
  EXPECT_EQ(kp_device_list_path(list, &item, nullptr, 0, &required), KP_ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(kp_device_list_interface(list, 3, &item), KP_ERROR_NO_MORE_ITEMS);
  kp_device_list_destroy(list);
  EXPECT_EQ(list_paths().size(), 3u);  // the faults were for one list
}

namespace {

struct Seen {
  int kind;
  std::string path;
  uint64_t thread;
  uint32_t io;  // arrival: the speed request's answer; removal: the open's answer
  uint32_t pending_status;
};

// A subscriber that does device I/O in its handler, on its own dispatching thread.
struct Subscriber {
  std::mutex lock;
  std::vector<Seen> seen;
  kp_device_file* watched = nullptr;
  kp_overlapped* watched_ov = nullptr;

  static void on_note(void* context, int kind, const kp_guid*, char* path) {
    auto* s = static_cast<Subscriber*>(context);
    Seen e{kind, path, kp_thread_id(), 0, 0};
    kp_device_file* f = nullptr;
    e.io = kp_device_open(path, KP_SHARE_READ_WRITE, &f);
    if (kind == KP_DEVICE_ARRIVAL && e.io == KP_ERROR_SUCCESS) {
      uint32_t word = 0;
      e.io = kp_device_ioctl(f, USB_IOCTL_GET_SPEED, &word, 4, &word, 4, nullptr, nullptr);
    }
    if (f) kp_device_close(f);
    if (kind == KP_DEVICE_REMOVAL && s->watched) e.pending_status = kp_device_result(s->watched, s->watched_ov, nullptr, 0);
    std::lock_guard<std::mutex> guard(s->lock);
    s->seen.push_back(e);
  }
};

}  // namespace

TEST_F(Sim, NotificationsInOrderOnTheSubscribersThread) {
  const int before = plug("EARLY");  // plugged before the registration: not announced to it
  Subscriber sub;
  kp_device_notify* n = kp_device_notify_register(&USB_DRIVER_INTERFACE_GUID, Subscriber::on_note, &sub);
  ASSERT_NE(n, nullptr);
  const kp_guid other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  Subscriber unrelated;
  kp_device_notify* m = kp_device_notify_register(&other, Subscriber::on_note, &unrelated);
  ASSERT_NE(m, nullptr);

  std::atomic<uint64_t> dispatcher{0};
  std::thread t([&] {
    dispatcher = kp_thread_id();
    while (kp_device_notify_dispatch(n, KP_INFINITE) != -1) {
    }
  });

  auto wait_seen = [&](size_t count) {
    kov_test::eventually(
        [&] {
          std::lock_guard<std::mutex> guard(sub.lock);
          return sub.seen.size() == count;
        },
        5000);
  };
  const int a = plug("NOTE-A");
  const int b = plug("NOTE-B");
  wait_seen(2);  // the handlers open the devices they are told of
  kp_device_file* f = open(a, KP_SHARE_READ_WRITE);
  Block read(0x83, 16);
  Ov ov;
  ASSERT_EQ(issue(f, read, &ov), KP_ERROR_IO_PENDING);
  sub.watched = f;  // set before the removal is announced; the handler reads it afterwards
  sub.watched_ov = &ov.ov;
  kov_sim_unplug(a);
  kov_sim_unplug(b);
  kov_sim_unplug(before);

  wait_seen(5);
  kp_device_notify_wake(n);
  t.join();

  ASSERT_EQ(sub.seen.size(), 5u);
  const int kinds[] = {KP_DEVICE_ARRIVAL, KP_DEVICE_ARRIVAL, KP_DEVICE_REMOVAL, KP_DEVICE_REMOVAL, KP_DEVICE_REMOVAL};
  const std::string paths[] = {path(a), path(b), path(a), path(b), path(before)};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sub.seen[i].kind, kinds[i]);
    EXPECT_EQ(sub.seen[i].path, paths[i]);
    EXPECT_EQ(sub.seen[i].thread, dispatcher.load());
    // Openable (and answering) when its arrival is announced; gone when its removal is.
    EXPECT_EQ(sub.seen[i].io, kinds[i] == KP_DEVICE_ARRIVAL ? KP_ERROR_SUCCESS : KP_ERROR_FILE_NOT_FOUND);
  }
  EXPECT_EQ(sub.seen[2].pending_status, KP_ERROR_DEVICE_NOT_CONNECTED);  // failed before the announcement
  EXPECT_EQ(kp_device_notify_dispatch(m, 0), 0);
  kp_device_notify_unregister(n);
  kp_device_notify_unregister(m);
}
