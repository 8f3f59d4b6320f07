// The platform's device interface over a host of the test's own, which can provoke the orderings a real
// bus makes rare: completion before submit returns, cancellation or close while the host is still
// inside submit, a close while another thread waits in a synchronous request. Also the device-setup
// library and the notification queue.
#include <gtest/gtest.h>
#include <stddef.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kov/platform.h"
#include "kov/platform_device.h"

namespace {

// Selects how fake_submit answers: at once with success or an error, or as pending. A pending
// request is held, ended on another thread before submit returns, or follows a block inside submit
// until the test calls release. The last mode blocks likewise but then succeeds at once.
enum class Mode { CompleteNow, FailNow, PendHold, PendCompleteElsewhere, BlockThenPend, BlockThenComplete };

// State shared by the host callbacks and the test threads. The mutex guards everything that
// changes during a test; paths stays fixed, so fake_enumerate reads it without the lock. The
// condition variable signals a held request, a blocked submit and its release.
struct FakeHost {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> paths{"\\\\?\\USB#VID_1D6B&PID_4001#FAKE0#" USB_DRIVER_INTERFACE_GUID_TEXT,
                                 "\\\\?\\USB#VID_1D6B&PID_4001#FAKE1#" USB_DRIVER_INTERFACE_GUID_TEXT};
  Mode mode = Mode::CompleteNow;
  std::vector<kp_device_request*> pending;
  bool in_submit = false;
  bool release_submit = false;
  int cancels = 0;
  int files = 0;

  void end(kp_device_request* r, uint32_t status, uint32_t bytes) { kp_device_host_complete(r, status, bytes); }
};

// The callbacks use this object directly and ignore the host pointer they are given. It outlives
// each fixture, so SetUp has to put its state back.
FakeHost g_host;

// Another class is not an error: it reports no paths and returns success.
uint32_t fake_enumerate(void*, const kp_guid* cls, kp_device_host_enum_fn fn, void* context) {
  if (!kp_guid_equal(cls, &USB_DRIVER_INTERFACE_GUID)) return 0;
  for (const std::string& p : g_host.paths) fn(context, p.c_str(), 0, 0);
  return 0;
}

// Paths match without regard to case. Every open file gets the same host pointer as its token, and
// the other callbacks ignore it, so files is the sole record of how many are open.
uint32_t fake_open(void*, const char* path, uint32_t, void** file) {
  std::lock_guard<std::mutex> guard(g_host.m);
  for (const std::string& p : g_host.paths)
    if (strcasecmp(p.c_str(), path) == 0) {
      ++g_host.files;
      *file = &g_host;
      return 0;
    }
  return KP_ERROR_FILE_NOT_FOUND;
}

// Returning 0 with a byte count ends the request at once, and an error code ends it as failed.
// KP_ERROR_IO_PENDING means that the result comes through kp_device_host_complete, which may
// already have happened by the time this returns.
uint32_t fake_submit(void*, void*, kp_device_request* r, uint32_t* bytes) {
  std::unique_lock<std::mutex> lock(g_host.m);
  switch (g_host.mode) {
    case Mode::CompleteNow:
      *bytes = 7;
      return 0;
    case Mode::FailNow:
      return KP_ERROR_GEN_FAILURE;
    case Mode::PendHold:
      // The request is queued before the notification and under the same lock, so a test woken by
      // it finds the request in the list.
      g_host.pending.push_back(r);
      g_host.cv.notify_all();
      return KP_ERROR_IO_PENDING;
    case Mode::PendCompleteElsewhere: {
      // Unlocked first, so the completion on the other thread runs without the host mutex held.
      lock.unlock();
      std::thread t([r] { kp_device_host_complete(r, 0, 5); });
      t.join();  // ended on another thread before submit returns
      return KP_ERROR_IO_PENDING;
    }
    case Mode::BlockThenPend:
    case Mode::BlockThenComplete:
      g_host.in_submit = true;
      g_host.cv.notify_all();
      // The wait gives up the mutex while it blocks. Otherwise release, fake_cancel and the test's
      // own checks could not get in while submit is held up.
      g_host.cv.wait(lock, [] { return g_host.release_submit; });
      g_host.in_submit = false;
      // The mode is read again after the wait, so a test must not change it between the block and
      // the release.
      if (g_host.mode == Mode::BlockThenComplete) {
        *bytes = 9;
        return 0;
      }
      // Nothing completes this request by itself: it stays in the list until a cancel or close
      // ends it.
      g_host.pending.push_back(r);
      return KP_ERROR_IO_PENDING;
  }
  return KP_ERROR_GEN_FAILURE;
}

// A null request means all of them. Requests are completed as aborted and taken off the list; one
// that isn't listed is left alone, though the call still counts in cancels.
void fake_cancel(void*, void*, kp_device_request* r) {
  std::lock_guard<std::mutex> guard(g_host.m);
  ++g_host.cancels;
  auto& p = g_host.pending;
  for (auto it = p.begin(); it != p.end();) {
    if (!r || *it == r) {
      kp_device_host_complete(*it, KP_ERROR_OPERATION_ABORTED, 0);
      // erase returns the next element, so the iterator advances here without the increment of the
      // other branch.
      it = p.erase(it);
    } else {
      ++it;
    }
  }
}

// fake_cancel takes the mutex itself, and a std::mutex cannot be locked twice by one thread, so it
// must run before the guard below.
void fake_close(void* host, void* file) {
  fake_cancel(host, file, nullptr);
  std::lock_guard<std::mutex> guard(g_host.m);
  --g_host.files;
}

const kp_device_host_ops kFakeOps = {sizeof(kp_device_host_ops), fake_enumerate, fake_open, fake_submit,
                                     fake_cancel, fake_close};

// Gives each test a reset host, an overlapped record with its event, and a buffer used for both
// input and output. Tests open the file themselves, and TearDown closes it if it is still set.
struct Device : ::testing::Test {
  kp_device_file* file = nullptr;
  kp_overlapped ov{};
  std::vector<uint8_t> block = std::vector<uint8_t>(64);

  void SetUp() override {
    // SetUp runs before every test but the host can be registered once per process, so the result
    // is kept in a static and checked again each time.
    static const int registered = kp_device_host_register(&kFakeOps, &g_host);
    ASSERT_EQ(registered, 1);
    EXPECT_EQ(kp_device_host_register(&kFakeOps, &g_host), 0);  // one host per process
    std::lock_guard<std::mutex> guard(g_host.m);
    g_host.mode = Mode::CompleteNow;
    g_host.pending.clear();
    g_host.release_submit = false;
    g_host.cancels = 0;
    // A manual-reset event that starts unset: checking it doesn't consume it, and it stays set
    // until a test resets it.
    ov.event = kp_event_create(1, 0);
  }
  void TearDown() override {
    // The file is closed before the event is destroyed, because closing ends pending requests and
    // that sets their event.
    if (file) kp_device_close(file);
    kp_event_destroy(ov.event);
  }
  void open() { ASSERT_EQ(kp_device_open(g_host.paths[0].c_str(), KP_SHARE_NONE, &file), 0u); }
  void mode(Mode m) {
    std::lock_guard<std::mutex> guard(g_host.m);
    g_host.mode = m;
  }
  // With a null record the request is synchronous and the call returns the final result. With a
  // record it may return KP_ERROR_IO_PENDING, and the result arrives in the record later.
  uint32_t issue(kp_overlapped* o, uint32_t* bytes = nullptr) {
    return kp_device_ioctl(file, USB_IOCTL_DATA_TRANSFER, block.data(), 64, block.data(), 64, bytes, o);
  }
  // The condition runs with the host mutex held, so it may read g_host directly but must not call
  // pending(), which locks it again. The wait gives up after five seconds and leaves it to later
  // checks to fail.
  void wait_for(bool (*cond)()) {
    std::unique_lock<std::mutex> lock(g_host.m);
    g_host.cv.wait_for(lock, std::chrono::seconds(5), cond);
  }
  void release() {
    std::lock_guard<std::mutex> guard(g_host.m);
    g_host.release_submit = true;
    g_host.cv.notify_all();
  }
  static size_t pending() {
    std::lock_guard<std::mutex> guard(g_host.m);
    return g_host.pending.size();
  }
};

}  // namespace

TEST_F(Device, ImmediateAnswersAndResults) {
  open();
  uint32_t bytes = 0;
  // A value no request here produces, so the later check for 0 proves that the status was written.
  ov.status = 99;
  EXPECT_EQ(issue(&ov, &bytes), 0u);  // completed at once: the event is set as well
  EXPECT_EQ(bytes, 7u);
  EXPECT_TRUE(kp_event_is_set(ov.event));
  EXPECT_EQ(ov.status, 0u);
  EXPECT_EQ(ov.bytes, 7u);
  mode(Mode::FailNow);
  // The event is still set from the first request and would hide whether the failed one set it.
  kp_event_reset(ov.event);
  EXPECT_EQ(issue(&ov), KP_ERROR_GEN_FAILURE);  // failed at once: no event
  EXPECT_FALSE(kp_event_is_set(ov.event));
  EXPECT_EQ(issue(nullptr), KP_ERROR_GEN_FAILURE);

  // Ended on another thread before submit returned: still "pending", and already signalled.
  mode(Mode::PendCompleteElsewhere);
  EXPECT_EQ(issue(&ov), KP_ERROR_IO_PENDING);
  EXPECT_TRUE(kp_event_is_set(ov.event));
  // The last argument 0 asks for the result without waiting, which is enough because the request
  // has already ended.
  EXPECT_EQ(kp_device_result(file, &ov, &bytes, 0), 0u);
  EXPECT_EQ(bytes, 5u);
  // A synchronous caller never sees "pending": it gets the final status and the 5 bytes of the
  // completion.
  EXPECT_EQ(issue(nullptr, &bytes), 0u);
  EXPECT_EQ(bytes, 5u);

  // A record still pending cannot start a second request; bad arguments are refused.
  mode(Mode::PendHold);
  EXPECT_EQ(issue(&ov), KP_ERROR_IO_PENDING);
  // A nonzero internal marks the record as in use. It goes back to 0 once the request has ended,
  // and the record can then be used again.
  EXPECT_NE(ov.internal, 0u);
  EXPECT_EQ(issue(&ov), KP_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(kp_device_result(file, &ov, &bytes, 0), KP_ERROR_IO_INCOMPLETE);
  EXPECT_EQ(kp_device_ioctl(nullptr, 1, nullptr, 0, nullptr, 0, nullptr, nullptr), KP_ERROR_INVALID_HANDLE);
  // A null input with a length of 4 is refused before the host is asked.
  EXPECT_EQ(kp_device_ioctl(file, 1, nullptr, 4, nullptr, 0, nullptr, nullptr), KP_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(kp_device_cancel(file, &ov), 0u);
  // The last argument 1 waits for the end. fake_cancel has completed the request as aborted, so
  // that is the result.
  EXPECT_EQ(kp_device_result(file, &ov, &bytes, 1), KP_ERROR_OPERATION_ABORTED);
  EXPECT_EQ(ov.internal, 0u);
  EXPECT_EQ(kp_device_cancel(file, &ov), KP_ERROR_NOT_FOUND);

  kp_device_file* none = nullptr;
  EXPECT_EQ(kp_device_open("\\\\?\\USB#NOWHERE", KP_SHARE_NONE, &none), KP_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(kp_device_open(nullptr, KP_SHARE_NONE, &none), KP_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(kp_device_close(nullptr), 0);
}

// A cancel that arrives while the host is still inside submit is carried out once submit has returned,
// or finds the request ended when submit completed it at once.
TEST_F(Device, CancelDuringSubmit) {
  open();
  // rc is what the issuing call returns, and status is what the record holds in the end.
  struct Case {
    Mode mode;
    uint32_t rc, status;
  };
  // In the first case submit returns pending and the held-back cancel then aborts the request. In
  // the second, submit succeeds first, so the cancel changes nothing and still returns 0.
  const Case cases[] = {{Mode::BlockThenPend, KP_ERROR_IO_PENDING, KP_ERROR_OPERATION_ABORTED},
                        {Mode::BlockThenComplete, KP_ERROR_SUCCESS, KP_ERROR_SUCCESS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    mode(c.mode);
    {
      std::lock_guard<std::mutex> guard(g_host.m);
      // The previous case left this true, and submit would then run through without blocking.
      g_host.release_submit = false;
    }
    uint32_t rc = 1;
    std::thread issuer([&] { rc = issue(&ov); });
    wait_for([] { return g_host.in_submit; });
    uint32_t cancel_rc = 1;
    // Cancel runs on its own thread because it may wait for submit to return, and submit waits for
    // the release that this thread gives.
    std::thread canceller([&] { cancel_rc = kp_device_cancel(file, &ov); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the cancel find the request unsubmitted
    release();
    issuer.join();
    canceller.join();
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(cancel_rc, 0u);
    EXPECT_EQ(ov.status, c.status);
    EXPECT_TRUE(kp_event_is_set(ov.event));
    EXPECT_EQ(pending(), 0u);
  }
}

// Close waits for a submit under way, then ends every request: also a synchronous one another thread
// waits in.
TEST_F(Device, CloseDuringSubmitAndSynchronousWait) {
  open();
  mode(Mode::PendHold);
  uint32_t sync_rc = 0;
  std::thread waiter([&] { sync_rc = issue(nullptr); });
  // The synchronous request must be in the list before the mode changes, or it would block inside
  // submit instead of being held as pending.
  wait_for([] { return g_host.pending.size() == 1; });
  mode(Mode::BlockThenPend);
  uint32_t rc = 0;
  std::thread issuer([&] { rc = issue(&ov); });
  wait_for([] { return g_host.in_submit; });
  // Close waits for the blocked submit, so calling it on this thread would keep release from ever
  // being reached.
  std::thread closer([&] { kp_device_close(file); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release();
  issuer.join();
  closer.join();
  waiter.join();
  // The file is closed already; TearDown must not close it again.
  file = nullptr;
  EXPECT_EQ(rc, KP_ERROR_IO_PENDING);
  EXPECT_EQ(ov.status, KP_ERROR_OPERATION_ABORTED);
  EXPECT_EQ(sync_rc, KP_ERROR_OPERATION_ABORTED);
  EXPECT_EQ(pending(), 0u);
  // The count is back at 0, so fake_close ran, and its cancel of all requests is what ended both
  // of them.
  EXPECT_EQ(g_host.files, 0);
}

TEST_F(Device, GuidText) {
  // The text has 38 characters and needs one more byte for the terminator. With 38 bytes the call
  // writes no valid result and returns 0.
  char text[39];
  EXPECT_EQ(kp_guid_format(&USB_DRIVER_INTERFACE_GUID, text, sizeof text), 38u);
  EXPECT_STREQ(text, USB_DRIVER_INTERFACE_GUID_TEXT);
  EXPECT_EQ(kp_guid_format(&USB_DRIVER_INTERFACE_GUID, text, 38), 0u);
}

// The four device-setup functions, bound by name from their own library.
TEST_F(Device, SetupLibrary) {
  void* lib = kp_lib_load(KP_SETUPAPI_LIBRARY);
  ASSERT_NE(lib, nullptr);
  auto get = reinterpret_cast<kp_setup_get_class_devs_fn>(kp_lib_symbol(lib, "SetupDiGetClassDevsA"));
  auto enumerate = reinterpret_cast<kp_setup_enum_interfaces_fn>(kp_lib_symbol(lib, "SetupDiEnumDeviceInterfaces"));
  auto detail = reinterpret_cast<kp_setup_get_interface_detail_fn>(kp_lib_symbol(lib, "SetupDiGetDeviceInterfaceDetailA"));
  auto destroy = reinterpret_cast<kp_setup_destroy_list_fn>(kp_lib_symbol(lib, "SetupDiDestroyDeviceInfoList"));
  ASSERT_TRUE(get && enumerate && detail && destroy);

  kp_device_list* list = get(&USB_DRIVER_INTERFACE_GUID, nullptr, nullptr, KP_DIGCF_PRESENT | KP_DIGCF_DEVICEINTERFACE);
  ASSERT_NE(list, nullptr);
  kp_device_interface_data data{};
  data.cb_size = sizeof data;
  std::vector<std::string> seen;
  uint32_t index = 0;
  // The loop ends when enumerate returns 0, and the reason is read from the last error right after
  // it, before another call can replace it.
  for (; enumerate(list, nullptr, &USB_DRIVER_INTERFACE_GUID, index, &data); ++index) {
    uint32_t required = 0;
    // A null buffer of size 0 is the size query: it fails by design and reports the bytes needed.
    EXPECT_EQ(detail(list, &data, nullptr, 0, &required, nullptr), 0);
    EXPECT_EQ(kp_last_error(), KP_ERROR_INSUFFICIENT_BUFFER);
    // The size counts from the offset of the path, not from the size of the struct, which may
    // include padding. The 1 is for the terminator.
    EXPECT_EQ(required, offsetof(kp_device_interface_detail_a, device_path) + g_host.paths[index].size() + 1);
    // Eight bytes more than needed, filled with 0xEE, show whether the call writes past the size
    // it was given.
    std::vector<uint8_t> buffer(required + 8, 0xEE);
    auto* d = reinterpret_cast<kp_device_interface_detail_a*>(buffer.data());
    d->cb_size = 3;
    EXPECT_EQ(detail(list, &data, d, required, nullptr, nullptr), 0);
    EXPECT_EQ(kp_last_error(), KP_ERROR_INVALID_USER_BUFFER);
    // cb_size must hold the size of the fixed struct, not that of the whole buffer; the value 3
    // above is refused for that reason.
    d->cb_size = sizeof(kp_device_interface_detail_a);
    EXPECT_EQ(detail(list, &data, d, required - 1, nullptr, nullptr), 0);
    EXPECT_EQ(kp_last_error(), KP_ERROR_INSUFFICIENT_BUFFER);
    ASSERT_EQ(detail(list, &data, d, required, nullptr, nullptr), 1);
    // The path is longer than the array declared in the struct, so it is read from the raw buffer
    // at the field's offset.
    seen.push_back(reinterpret_cast<const char*>(buffer.data()) + offsetof(kp_device_interface_detail_a, device_path));
    EXPECT_EQ(buffer[required], 0xEE);
  }
  EXPECT_EQ(kp_last_error(), KP_ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(seen, g_host.paths);
  const kp_guid other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(enumerate(list, nullptr, &other, 0, &data), 0);  // another class: none in this list
  EXPECT_EQ(kp_last_error(), KP_ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(destroy(list), 1);
  EXPECT_EQ(destroy(nullptr), 0);
  EXPECT_EQ(kp_last_error(), KP_ERROR_INVALID_HANDLE);
  EXPECT_EQ(get(nullptr, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(kp_last_error(), KP_ERROR_INVALID_PARAMETER);
  kp_lib_unload(lib);
}

namespace {

// Records what a notification handler was given. The context pointer carries the object, since the
// callback is a plain function pointer.
struct Notes {
  std::vector<std::pair<int, std::string>> seen;
  static void on(void* c, int kind, const kp_guid*, char* path) {
    // The path is copied into the list before the next line overwrites its first character.
    static_cast<Notes*>(c)->seen.emplace_back(kind, path);
    path[0] = 'x';  // the handler's copy is its own
  }
};

}  // namespace

TEST_F(Device, NotificationQueue) {
  Notes notes, others;
  const kp_guid other = {9, 9, 9, {9, 9, 9, 9, 9, 9, 9, 9}};
  EXPECT_EQ(kp_device_notify_register(nullptr, Notes::on, &notes), nullptr);
  EXPECT_EQ(kp_device_notify_register(&other, nullptr, &notes), nullptr);
  kp_device_notify* n = kp_device_notify_register(&USB_DRIVER_INTERFACE_GUID, Notes::on, &notes);
  kp_device_notify* o = kp_device_notify_register(&other, Notes::on, &others);
  ASSERT_TRUE(n && o);
  EXPECT_EQ(kp_device_notify_dispatch(n, 0), 0);

  // These calls put notifications in the queue of n; the handler runs when dispatch is called. The
  // one for kind 3 is dropped, so three of the four reach it.
  kp_device_host_notify(KP_DEVICE_ARRIVAL, &USB_DRIVER_INTERFACE_GUID, "one");
  kp_device_host_notify(KP_DEVICE_REMOVAL, &USB_DRIVER_INTERFACE_GUID, "one");
  kp_device_host_notify(3, &USB_DRIVER_INTERFACE_GUID, "bad kind");  // not delivered
  kp_device_notify_wake(n);
  kp_device_notify_wake(n);  // wakes do not count up
  kp_device_host_notify(KP_DEVICE_ARRIVAL, &USB_DRIVER_INTERFACE_GUID, "two");
  // Everything queued is handled, then the wake is reported and consumed.
  EXPECT_EQ(kp_device_notify_dispatch(n, 0), -1);
  ASSERT_EQ(notes.seen.size(), 3u);
  EXPECT_EQ(notes.seen[0], std::make_pair(int(KP_DEVICE_ARRIVAL), std::string("one")));
  EXPECT_EQ(notes.seen[1], std::make_pair(int(KP_DEVICE_REMOVAL), std::string("one")));
  EXPECT_EQ(notes.seen[2], std::make_pair(int(KP_DEVICE_ARRIVAL), std::string("two")));
  // 0 means that nothing was handled and no wake is left, so the two wakes above counted as one.
  EXPECT_EQ(kp_device_notify_dispatch(n, 0), 0);
  EXPECT_EQ(kp_device_notify_dispatch(o, 0), 0);  // another class saw nothing

  // A timed wait on the test clock; a dispatch that a notification from another thread ends.
  kp_test_clock_enable(1);
  const uint64_t start = kp_steady_ms();
  EXPECT_EQ(kp_device_notify_dispatch(n, 3000), 0);
  EXPECT_GE(kp_steady_ms() - start, 3000u);
  // Back to the real clock before the endless wait, which another thread has to end.
  kp_test_clock_enable(0);
  std::thread t([] { kp_device_host_notify(KP_DEVICE_ARRIVAL, &USB_DRIVER_INTERFACE_GUID, "three"); });
  // The notification may come before or during this wait. Either way it is handled and the call
  // returns 1.
  EXPECT_EQ(kp_device_notify_dispatch(n, KP_INFINITE), 1);
  t.join();
  EXPECT_EQ(notes.seen.back().second, "three");
  kp_device_notify_unregister(n);
  kp_device_notify_unregister(o);
  kp_device_host_notify(KP_DEVICE_ARRIVAL, &USB_DRIVER_INTERFACE_GUID, "after");  // nobody listens: dropped
}
