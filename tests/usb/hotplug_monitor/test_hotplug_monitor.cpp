// The hot-plug monitor end to end: loaded by name, notified by the simulated bus, logging through the
// logging stand-in, whose record the tests read back.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kov/camera_sim.h"
#include "kov/platform.h"
#include "kov/platform_device.h"
#include "kov/usb_hotplug_monitor.h"
#include "kov_test/logger_readback.h"
#include "kov_test/sim_devices.h"
#include "kov_test/symbols.h"

namespace {

// Default vendor for plug() and the vendor half of the pairs that the tests subscribe; a device
// meant to be foreign is plugged with another value.
constexpr uint16_t kVendor = MAKER_USB_VENDOR_ID;
// Must differ from the products that the tests plug themselves, otherwise their events would be
// counted as the end of a drain().
constexpr uint16_t kSentinelProduct = 0x4FFF;

struct Monitor {
  void* library = nullptr;
  hotplug_open_fn open = nullptr;
  hotplug_close_fn close = nullptr;
  hotplug_event_subscribe_fn subscribe = nullptr;
};

struct Call {
  int event;
  // An owned copy, so the record does not depend on the callback's pointer after the call; a null
  // path is stored as empty text.
  std::string path;
  void* context;
};

// Records the calls one callback receives.
struct Recorder {
  // Guards calls, which the monitor's thread appends to while the test thread reads.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Call> calls;

  // The subscription takes a plain function and a context pointer, so the context must be a live
  // Recorder whenever a matching device is plugged or unplugged.
  static void callback(int event, const char* path, void* context) {
    auto* r = static_cast<Recorder*>(context);
    std::lock_guard<std::mutex> guard(r->lock);
    r->calls.push_back({event, path ? path : "", context});
    r->changed.notify_all();
  }
  // Returns a copy taken under the lock, so a test can walk it while further callbacks arrive.
  std::vector<Call> snapshot() {
    std::lock_guard<std::mutex> guard(lock);
    return calls;
  }
  // Returns at once if n calls are already recorded, because the predicate is tested before
  // sleeping; false means that ten seconds passed without reaching n.
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), [&] { return calls.size() >= n; });
  }
};

// A second callback function, so replacement by another function is seen.
void other_callback(int event, const char* path, void* context) { Recorder::callback(event, path, context); }

std::string upper(std::string s) {
  // The cast to unsigned char is required: toupper() is undefined for negative values other than
  // EOF, which a signed char may hold.
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

using kov_test::sim_path;

// Returns the simulator's device id, which kov_sim_unplug() and sim_path() take.
int plug(uint16_t pid, const char* serial, uint32_t flags = 0, uint16_t vid = kVendor) {
  return kov_test::plug_sim_device(vid, pid, serial, 0, flags);
}

// Library handles and the log reader are static and shared by the tests, while the simulated bus
// and the log start afresh for each one. A test opens the monitor, subscribes, plugs devices, and
// uses drain() to know when the monitor's thread has caught up before it reads what the callbacks
// recorded.
class HotplugTest : public ::testing::Test {
 protected:
  static Monitor mon;
  static kov_test::LoggerReadBack log;

  // The null checks let this run more than once in a process, as with gtest's repeat option: the
  // statics survive and the loaded libraries are reused.
  static void SetUpTestSuite() {
    if (!log.library()) {
      void* library = kp_lib_load("zuzuzuri_kov_logger.dll");
      ASSERT_NE(library, nullptr);
      ASSERT_TRUE(log.bind(library));
    }
    if (!mon.library) {
      mon.library = kp_lib_load("zuzuzuri_kov_usb_hotplug_monitor.dll");
      ASSERT_NE(mon.library, nullptr);
      mon.open = kov_test::symbol<hotplug_open_fn>(mon.library, "open");
      mon.close = kov_test::symbol<hotplug_close_fn>(mon.library, "close");
      mon.subscribe = kov_test::symbol<hotplug_event_subscribe_fn>(mon.library, "hotplug_event_subscribe");
      ASSERT_TRUE(mon.open && mon.close && mon.subscribe);
    }
  }
  void SetUp() override {
    // A fatal failure in the suite set-up leaves only that function, so the handle is tested again
    // here; failing in SetUp() makes gtest skip the test body.
    ASSERT_NE(mon.library, nullptr);
    kov_sim_reset();
    log.start();
  }
  // subscribe() answers 0 while a reference is held and 1 when none is, so it serves as the probe
  // for the loop. With two opens left over it answers 0, 0, 1 and close() runs twice. The null
  // callback means that the probe adds no subscriber.
  void TearDown() override {
    // Leave the monitor closed whatever the test did.
    while (mon.subscribe(0, 0, nullptr, nullptr) == 0) mon.close();
    kov_sim_reset();
  }

  // Plugs a device that only the sentinel subscriber hears; once it is heard, every notification
  // before it has been handled.
  void drain(Recorder& sentinel, const char* serial) {
    // Counted before plugging, so one sentinel can serve several drains: the first waits for call
    // 1, the next for call 2.
    const size_t before = sentinel.snapshot().size();
    plug(kSentinelProduct, serial);
    // A failure here returns from drain() only; the calling test is marked failed but carries on
    // with its next line.
    ASSERT_TRUE(sentinel.wait_for(before + 1));
  }
};

Monitor HotplugTest::mon;
kov_test::LoggerReadBack HotplugTest::log;

TEST_F(HotplugTest, OpenAndCloseCountReferences) {
  EXPECT_EQ(mon.subscribe(kVendor, 0x4001, Recorder::callback, nullptr), 1);  // no monitor yet
  EXPECT_EQ(mon.close(), 0);                                                   // without open: nothing
  EXPECT_EQ(mon.open(), 0);
  EXPECT_EQ(mon.open(), 0);
  // Two opens share a single logger reference; it is held until the last close, not released by
  // the first.
  EXPECT_EQ(log.refs("USB_HOTPLUG_MONITOR", ""), 1);
  EXPECT_EQ(mon.close(), 0);
  EXPECT_EQ(mon.subscribe(kVendor, 0x4001, Recorder::callback, nullptr), 0);  // still running
  EXPECT_EQ(log.refs("USB_HOTPLUG_MONITOR", ""), 1);
  EXPECT_EQ(mon.close(), 0);
  EXPECT_EQ(mon.subscribe(kVendor, 0x4001, Recorder::callback, nullptr), 1);
  EXPECT_EQ(log.refs("USB_HOTPLUG_MONITOR", ""), 0);
  EXPECT_EQ(mon.close(), 0);
  EXPECT_EQ(mon.open(), 0);  // a close too many did not count below zero
  // Had the surplus close taken the count to -1, the open would only have brought it back to 0 and
  // this would answer 1.
  EXPECT_EQ(mon.subscribe(kVendor, 0x4001, Recorder::callback, nullptr), 0);
  EXPECT_EQ(mon.close(), 0);
  EXPECT_EQ(mon.subscribe(kVendor, 0x4001, Recorder::callback, nullptr), 1);
}

TEST_F(HotplugTest, EventsReachTheOneSubscriberOfTheirPair) {
  ASSERT_EQ(mon.open(), 0);
  // The monitor's thread writes through these pointers, so each Recorder has to outlive its
  // subscription or the monitor.
  Recorder vq, pelko, sentinel, replaced;
  ASSERT_EQ(mon.subscribe(kVendor, kSentinelProduct, Recorder::callback, &sentinel), 0);
  ASSERT_EQ(mon.subscribe(kVendor, 0x4001, Recorder::callback, &replaced), 0);
  ASSERT_EQ(mon.subscribe(kVendor, 0x4001, other_callback, &vq), 0);  // replaces the first
  ASSERT_EQ(mon.subscribe(kVendor, 0x4002, Recorder::callback, &pelko), 0);

  // Plugged with a lower-case path so that the upper-casing done before the callback becomes
  // visible.
  const int cam = plug(0x4001, "vqcam", KOV_SIM_PATH_LOWERCASE);
  // A product without subscriber, then a subscribed product under another vendor: both halves of
  // the pair have to match.
  plug(0x4003, "nobody");
  plug(0x4001, "foreign", 0, 0x1234);
  ASSERT_EQ(kov_sim_unplug(cam), 0);
  drain(sentinel, "S1");

  const auto calls = vq.snapshot();
  // Exactly the arrival and removal of cam; a third entry would mean that the foreign device had
  // matched by product alone.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].event, HOTPLUG_CONNECT);
  EXPECT_EQ(calls[1].event, HOTPLUG_DISCONNECT);
  for (const Call& c : calls) {
    EXPECT_EQ(c.path, upper(sim_path(cam)));
    EXPECT_EQ(c.context, &vq);
  }
  // Keeps the path comparison meaningful: if the simulated path were upper case already, the loop
  // would pass without any conversion.
  EXPECT_NE(sim_path(cam), upper(sim_path(cam)));
  EXPECT_TRUE(replaced.snapshot().empty());
  EXPECT_TRUE(pelko.snapshot().empty());

  // A null callback leaves the pair without subscriber.
  ASSERT_EQ(mon.subscribe(kVendor, 0x4002, nullptr, &pelko), 0);
  plug(0x4002, "pelko");
  drain(sentinel, "S2");
  EXPECT_TRUE(pelko.snapshot().empty());
  ASSERT_EQ(mon.close(), 0);
}

TEST_F(HotplugTest, SubscriptionsEndWithTheMonitor) {
  ASSERT_EQ(mon.open(), 0);
  Recorder vq, sentinel;
  ASSERT_EQ(mon.subscribe(kVendor, 0x4001, Recorder::callback, &vq), 0);
  // Drops the only reference, so the following open starts a new monitor, which must not inherit
  // the subscription of vq.
  ASSERT_EQ(mon.close(), 0);
  ASSERT_EQ(mon.open(), 0);
  // The sentinel is subscribed after the reopening, since an earlier subscription would have ended
  // as well.
  ASSERT_EQ(mon.subscribe(kVendor, kSentinelProduct, Recorder::callback, &sentinel), 0);
  plug(0x4001, "after");
  drain(sentinel, "S1");
  EXPECT_TRUE(vq.snapshot().empty());
  ASSERT_EQ(mon.close(), 0);
}

TEST_F(HotplugTest, EntriesOfAConnection) {
  ASSERT_EQ(mon.open(), 0);
  Recorder vq;
  ASSERT_EQ(mon.subscribe(kVendor, 0x4001, Recorder::callback, &vq), 0);
  const int cam = plug(0x4001, "logged");
  ASSERT_TRUE(vq.wait_for(1));
  // Closed before the log is read, because the last expected entries are written during shutdown.
  ASSERT_EQ(mon.close(), 0);

  const auto all = log.all();
  ASSERT_FALSE(all.empty());
  // The logger reference encloses everything else: it is taken before the first entry and given
  // back after the last.
  EXPECT_EQ(all[0].kind, KOV_LOGGER_CALL_GET);
  EXPECT_EQ(all[0].module_id, "USB_HOTPLUG_MONITOR");
  EXPECT_EQ(all[0].group_id, "");
  EXPECT_EQ(all.back().kind, KOV_LOGGER_CALL_FREE);

  struct Expected {
    const char* function;
    std::string text;
  };
  const std::string window = "kov_usb_hotplug_notification_window::";
  // Listed in the order in which they must appear. Each text is only a prefix, so handle values
  // and other varying endings do not matter.
  const std::vector<Expected> expected = {
      {"kov_usb_hotplug_notification_window::create_usb_hotplug_notification_window",
       "Registered Window Call - kov_usb_hotplug_event_window"},
      {"kov_usb_hotplug_notification_window::create_usb_hotplug_notification_window", "CreateWindow() - handle:0x"},
      {"kov_usb_hotplug_notification_window::kov_usb_windows_device_callback", "WM_CREATE - hWnd:0x"},
      {"kov_usb_hotplug_notification_window::kov_usb_windows_device_callback", "WM_DEVICECHANGE"},
      {"`anonymous-namespace'::process_usb_hotplug_event", ">>>> Device connected! <<<<"},
      {"`anonymous-namespace'::get_vid_pid", "device path = " + sim_path(cam)},
      {"kov_usb_hotplug_notification_window::kov_usb_windows_device_callback", "WM_CLOSE\n"},
      {"kov_usb_hotplug_notification_window::kov_usb_windows_device_callback", "WM_DESTROY"},
      {"kov_usb_hotplug_notification_window::create_usb_hotplug_notification_window",
       "The monitor thread has terminated!"},
  };
  // Index of the next expected entry. It advances only on a match, so other entries may lie
  // between, but an expected one that comes too early is not counted and leaves the index short of
  // the end.
  size_t at = 0;
  for (const kov_test::LogEntry& e : all) {
    if (e.kind != KOV_LOGGER_CALL_LOG) continue;
    // The level, file and module checks apply to every logged entry, including those that are not
    // in the expected list.
    EXPECT_EQ(e.level, 2) << e.text;
    EXPECT_EQ(e.file, "kov_usb_hotplug_notification_window.cpp");
    EXPECT_EQ(e.module_id, "USB_HOTPLUG_MONITOR");
    if (at < expected.size() && e.function == expected[at].function && e.text.rfind(expected[at].text, 0) == 0)
      ++at;
  }
  EXPECT_EQ(at, expected.size()) << "missing from the log in order: " << (at < expected.size() ? expected[at].text : "");
}

// What a callback found when it opened the announced device and asked it for its speed and descriptor.
struct DeviceProbe {
  std::mutex lock;
  std::condition_variable changed;
  struct Result {
    int event;
    uint32_t open_status;
    uint32_t speed;
    int vendor_id, product_id;
  };
  std::vector<Result> results;

  static void callback(int event, const char* path, void* context) {
    auto* probe = static_cast<DeviceProbe*>(context);
    // Ids of -1 and a speed of 0 remain if a step fails, so a failed request cannot pass for a
    // real answer.
    Result r{event, 0, 0, -1, -1};
    kp_device_file* file = nullptr;
    r.open_status = kp_device_open(path, KP_SHARE_READ_WRITE, &file);
    if (r.open_status == KP_ERROR_SUCCESS) {
      uint32_t word = 0, bytes = 0;
      // The same four-byte word is both input and output buffer.
      if (kp_device_ioctl(file, USB_IOCTL_GET_SPEED, &word, 4, &word, 4, &bytes, nullptr) == KP_ERROR_SUCCESS)
        r.speed = word;
      // One block holds the header and, directly behind it, room for the 18 bytes of the device
      // descriptor; buffer_offset points there.
      unsigned char block[USB_TRANSFER_HEADER_SIZE + 18] = {};
      auto* h = reinterpret_cast<UsbTransferHeader*>(block);
      // The standard USB GET_DESCRIPTOR request: 0x80 is device to host, 6 the request, and 0x0100
      // asks for descriptor type 1 (device), index 0.
      h->request_type = 0x80;
      h->request = 6;
      h->value = 0x0100;
      h->length = 18;
      h->timeout = 5;
      h->buffer_offset = USB_TRANSFER_HEADER_SIZE;
      h->buffer_length = 18;
      if (kp_device_ioctl(file, USB_IOCTL_CONTROL_TRANSFER, block, sizeof block, block, sizeof block, &bytes,
                          nullptr) == KP_ERROR_SUCCESS) {
        const unsigned char* d = block + USB_TRANSFER_HEADER_SIZE;
        // Descriptor fields are little-endian: for product 0x4001, d[10] is 0x01 and d[11] is
        // 0x40, giving 0x01 | 0x4000.
        r.vendor_id = d[8] | d[9] << 8;
        r.product_id = d[10] | d[11] << 8;
      }
      // Closed before the result is published, so the open count checked at the end of the test
      // can be 0.
      kp_device_close(file);
    }
    std::lock_guard<std::mutex> guard(probe->lock);
    probe->results.push_back(r);
    probe->changed.notify_all();
  }
};

TEST_F(HotplugTest, CallbacksMayDoDeviceIo) {
  ASSERT_EQ(mon.open(), 0);
  DeviceProbe probe;
  Recorder sentinel;
  ASSERT_EQ(mon.subscribe(kVendor, kSentinelProduct, Recorder::callback, &sentinel), 0);
  ASSERT_EQ(mon.subscribe(kVendor, 0x4001, DeviceProbe::callback, &probe), 0);
  // Filled in by hand instead of through plug(), because the test needs a particular speed to
  // compare with the probe's answer.
  kov_sim_device_config c{};
  c.vendor_id = kVendor;
  c.product_id = 0x4001;
  c.speed = USB_SPEED_HIGH;
  c.serial = "probed";
  c.flags = KOV_SIM_PATH_LOWERCASE;
  const int cam = kov_sim_plug(&c);
  ASSERT_GT(cam, 0);
  // The arrival callback must be finished before the unplugging; otherwise its open could already
  // find the device gone.
  drain(sentinel, "S1");
  ASSERT_EQ(kov_sim_unplug(cam), 0);
  drain(sentinel, "S2");

  std::lock_guard<std::mutex> guard(probe.lock);
  ASSERT_EQ(probe.results.size(), 2u);
  // On arrival the device answers through the upper-cased path it was announced with.
  EXPECT_EQ(probe.results[0].event, HOTPLUG_CONNECT);
  EXPECT_EQ(probe.results[0].open_status, KP_ERROR_SUCCESS);
  EXPECT_EQ(probe.results[0].speed, static_cast<uint32_t>(USB_SPEED_HIGH));
  EXPECT_EQ(probe.results[0].vendor_id, kVendor);
  EXPECT_EQ(probe.results[0].product_id, 0x4001);
  // On removal it is gone.
  EXPECT_EQ(probe.results[1].event, HOTPLUG_DISCONNECT);
  // The removal callback still receives a path, but opening it fails.
  EXPECT_EQ(probe.results[1].open_status, KP_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(kov_sim_open_count(cam), 0);
}

// A callback that holds the monitor thread until the test releases it.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  // Stays true once set, so only calls made before the release block.
  bool released = false;
  int calls = 0;

  static void callback(int, const char*, void* context) {
    auto* gate = static_cast<Gate*>(context);
    // A unique_lock, because the wait has to give up the mutex; the test needs it to see entered
    // and to set released.
    std::unique_lock<std::mutex> guard(gate->lock);
    ++gate->calls;
    gate->entered = true;
    gate->changed.notify_all();
    gate->changed.wait(guard, [&] { return gate->released; });
  }
};

TEST_F(HotplugTest, AWithdrawalReturnsOnlyAfterTheRunningCallback) {
  ASSERT_EQ(mon.open(), 0);
  Recorder sentinel;
  ASSERT_EQ(mon.subscribe(kVendor, kSentinelProduct, Recorder::callback, &sentinel), 0);
  // On the heap, so that it can be destroyed at a chosen moment while the monitor is still
  // running.
  auto* gate = new Gate;
  ASSERT_EQ(mon.subscribe(kVendor, 0x4001, Gate::callback, gate), 0);
  plug(0x4001, "G1");
  {
    std::unique_lock<std::mutex> guard(gate->lock);
    ASSERT_TRUE(gate->changed.wait_for(guard, std::chrono::seconds(10), [&] { return gate->entered; }));
  }
  std::atomic<bool> withdrawn{false};
  // Runs on its own thread because this subscribe() blocks until the callback returns, and the
  // test thread is the one that releases the callback.
  std::thread withdrawal([&] {
    EXPECT_EQ(mon.subscribe(kVendor, 0x4001, nullptr, nullptr), 0);
    withdrawn = true;
  });
  // A subscriber of another pair is not held up by the running callback.
  Recorder other;
  // Called on the test thread while the gate is shut: if it waited for the running callback too,
  // the test would never reach the release below.
  EXPECT_EQ(mon.subscribe(kVendor, 0x4002, Recorder::callback, &other), 0);
  // Gives the other thread time to enter subscribe(), so the flag is not false merely because that
  // thread has yet to start.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(withdrawn.load());  // still inside the callback: the withdrawal waits
  {
    std::lock_guard<std::mutex> guard(gate->lock);
    gate->released = true;
    gate->changed.notify_all();
  }
  withdrawal.join();
  EXPECT_TRUE(withdrawn.load());
  EXPECT_EQ(gate->calls, 1);
  // Once the withdrawal has returned the context may go: no later notification reaches it (AddressSanitizer
  // would see one).
  delete gate;
  // A matching device after the deletion; the drain then makes sure that its notification was
  // handled while the monitor was open.
  plug(0x4001, "G2");
  drain(sentinel, "S1");
  ASSERT_EQ(mon.close(), 0);
}

// A callback that withdraws itself, subscribes another pair and takes and drops a monitor reference.
struct SelfWithdrawal {
  hotplug_open_fn open = nullptr;
  hotplug_close_fn close = nullptr;
  hotplug_event_subscribe_fn subscribe = nullptr;
  Recorder other;
  std::atomic<int> calls{0};
  // Stays -1 until the callback has run to its end, which differs from any pair of answers of 0 or
  // 1.
  std::atomic<int> answers{-1};

  // Runs on the monitor's thread, so a withdrawal that waited here for the running callback would
  // wait for itself. The open and close pair must likewise neither block nor end the monitor,
  // whose first reference the test holds.
  static void callback(int, const char*, void* context) {
    auto* self = static_cast<SelfWithdrawal*>(context);
    ++self->calls;
    self->open();
    const int withdrawn = self->subscribe(kVendor, 0x4001, nullptr, nullptr);
    const int subscribed = self->subscribe(kVendor, 0x4002, Recorder::callback, &self->other);
    self->close();
    // Packs both answers into one number: 0 only if both calls succeeded, 10 if just the
    // withdrawal was refused, 1 if just the subscription was.
    self->answers = withdrawn * 10 + subscribed;
  }
};

TEST_F(HotplugTest, ACallbackMayWithdrawItself) {
  ASSERT_EQ(mon.open(), 0);
  Recorder sentinel;
  ASSERT_EQ(mon.subscribe(kVendor, kSentinelProduct, Recorder::callback, &sentinel), 0);
  SelfWithdrawal self;
  self.open = mon.open;
  self.close = mon.close;
  self.subscribe = mon.subscribe;
  ASSERT_EQ(mon.subscribe(kVendor, 0x4001, SelfWithdrawal::callback, &self), 0);
  // W1 runs the callback, which withdraws it; W2 then finds no subscriber, and W3 reaches the
  // Recorder subscribed during W1. Hence one call each below.
  plug(0x4001, "W1");
  plug(0x4001, "W2");
  plug(0x4002, "W3");
  drain(sentinel, "S1");
  EXPECT_EQ(self.calls.load(), 1);
  EXPECT_EQ(self.answers.load(), 0);
  EXPECT_EQ(self.other.snapshot().size(), 1u);
  ASSERT_EQ(mon.close(), 0);
}

// Counts the calls that a subscriber receives after its withdrawal (or replacement) has returned.
struct Watched {
  // True whenever no call is allowed; the churn thread clears it only around a live subscription.
  std::atomic<bool> withdrawn{true};
  std::atomic<int> calls{0};
  std::atomic<int> late{0};

  static void callback(int, const char*, void* context) {
    auto* w = static_cast<Watched*>(context);
    ++w->calls;
    // Tested on entry for a call that starts too late, and again after the sleep for a withdrawal
    // that returned while this call was still running.
    if (w->withdrawn) ++w->late;
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // overlaps the next withdrawal
    if (w->withdrawn) ++w->late;
  }
};

// A real callback, so that replacing a subscriber is exercised as well as withdrawing it with
// null.
void ignore_event(int, const char*, void*) {}

TEST_F(HotplugTest, NoCallbackAfterAWithdrawalHasReturned) {
  ASSERT_EQ(mon.open(), 0);
  Recorder sentinel;
  ASSERT_EQ(mon.subscribe(kVendor, kSentinelProduct, Recorder::callback, &sentinel), 0);
  Watched watched;
  std::atomic<bool> done{false};
  std::thread churn([&] {
    for (int i = 0; i < 300; ++i) {
      // Cleared before subscribing, since a callback may arrive before subscribe() has returned,
      // and set again only after the withdrawal has returned.
      watched.withdrawn = false;
      mon.subscribe(kVendor, 0x4001, Watched::callback, &watched);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      // Withdrawn by a null callback, or replaced by another subscriber.
      mon.subscribe(kVendor, 0x4001, i % 2 ? nullptr : ignore_event, nullptr);
      watched.withdrawn = true;
    }
    done = true;
  });
  // Produces arrivals and removals while the subscription changes, and stops early once the churn
  // thread is done.
  for (int i = 0; i < 200 && !done; ++i) {
    const int id = plug(0x4001, ("N" + std::to_string(i)).c_str());
    kov_sim_unplug(id);
  }
  churn.join();
  // Lets the remaining notifications finish, so a late call among them is counted before the
  // check.
  drain(sentinel, "S1");
  EXPECT_EQ(watched.late.load(), 0) << "of " << watched.calls.load() << " calls";
  ASSERT_EQ(mon.close(), 0);
}

TEST_F(HotplugTest, ConcurrentOpenSubscribeAndClose) {
  ASSERT_EQ(mon.open(), 0);  // one reference held throughout, so events keep flowing
  Recorder vq, sentinel;
  ASSERT_EQ(mon.subscribe(kVendor, kSentinelProduct, Recorder::callback, &sentinel), 0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30 && !stop; ++i) {
        mon.open();
        mon.subscribe(kVendor, 0x4100 + t, Recorder::callback, &vq);
        // All threads compete for this pair with the same function and context, so whichever
        // subscription is current, events land in vq.
        mon.subscribe(kVendor, 0x4001, Recorder::callback, &vq);
        mon.close();
      }
    });
  for (int i = 0; i < 20; ++i) {
    const int id = plug(0x4001, ("C" + std::to_string(i)).c_str());
    kov_sim_unplug(id);
  }
  for (auto& t : threads) t.join();
  drain(sentinel, "S1");
  // How many events arrive depends on timing, so only their form is checked: a known event and the
  // path of the one product plugged here, not of the 0x4100 range.
  for (const Call& c : vq.snapshot()) {
    EXPECT_TRUE(c.event == HOTPLUG_CONNECT || c.event == HOTPLUG_DISCONNECT);
    EXPECT_NE(c.path.find("PID_4001"), std::string::npos);
  }
  ASSERT_EQ(mon.close(), 0);
}

}  // namespace
