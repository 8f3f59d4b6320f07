// One camera's channel lock: a text exchange and a sync table transfer on two threads never cross on the
// shared byte stream. The transport holds the first thread inside its exchange until the second thread
// has sent, or for a while when it cannot (the lock holds it back); with the lock taken out (each protocol
// with a lock of its own) the fixture sees the second thread's datagram inside the first exchange.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "SyncTable.h"
#include "TextProtocol.h"
#include "kov/platform.h"
#include "sim_channel.h"

namespace {

using namespace kov::plugin_sdk;
using kov_sdk_test::SimChannel;

class ChannelLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kp_test_clock_enable(1);
    id_ = kov_sdk_test::plug_older("GW-LOCK1", "model=zoric-5");
    ASSERT_GT(id_, 0);
    kov_older_set_value(id_, EXPOSURE_TIME, 2500);
    channel_ = std::make_unique<SimChannel>(id_);
  }
  void TearDown() override {
    kov_older_reset();
    kp_test_clock_enable(0);
  }

  int id_ = 0;
  std::unique_ptr<SimChannel> channel_;
};

constexpr const char* kInfo = "info\r\nmodel: zoric-5\r\nserial: GW-LOCK1\r\nrev: 2000\r\nFPGA: 2a00";

// Runs first() on one thread and, once it is inside its exchange, second() on another; true when a use
// of the channel by the second thread fell between the first thread's first send and its last receive.
// The first thread is held inside for at most hold_ms (real time) or until the second thread has sent.
bool crossed(SimChannel& channel, const std::function<void()>& first, const std::function<void()>& second,
             int hold_ms) {
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, other_sent = false;
  std::thread::id first_id;
  std::atomic<bool> armed{true};
  channel.clear();
  channel.after_send = [&] {
    std::lock_guard<std::mutex> g(m);
    if (std::this_thread::get_id() != first_id) other_sent = true;
    cv.notify_all();
  };
  channel.before_recv = [&] {
    if (std::this_thread::get_id() != first_id || !armed.exchange(false)) return;
    std::unique_lock<std::mutex> g(m);
    inside = true;
    cv.notify_all();
    // Held here until the other thread has sent; with the lock in place it cannot, so the wait ends.
    cv.wait_for(g, std::chrono::milliseconds(hold_ms), [&] { return other_sent; });
  };
  std::thread a([&] {
    {
      std::lock_guard<std::mutex> g(m);
      first_id = std::this_thread::get_id();
    }
    first();
  });
  {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return inside; });
  }
  std::thread b(second);
  a.join();
  b.join();
  channel.after_send = nullptr;
  channel.before_recv = nullptr;

  const auto uses = channel.uses();
  size_t begin = uses.size(), end = 0;
  for (size_t i = 0; i < uses.size(); ++i) {
    if (uses[i].thread != first_id) continue;
    if (begin == uses.size()) begin = i;
    end = i;
  }
  for (size_t i = begin; i < end; ++i)
    if (uses[i].thread != first_id) return true;
  return false;
}

TEST_F(ChannelLockTest, TextAndSyncExchangesNeverCross) {
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "one lock for both protocols" : "the lock taken out");
    ChannelLock one, other;
    SyncTable table("GW-LOCK1", one);
    TextProtocol text("GW-LOCK1", shared ? one : other);
    table.SetCamera(channel_.get());
    text.SetCamera(channel_.get());

    char reply[256] = {};
    int32_t value = 0;
    bool text_ok = false, sync_ok = false;
    const auto do_text = [&] { text_ok = text.Exchange("info\r\n", reply, sizeof reply, 5000); };
    const auto do_sync = [&] { sync_ok = table.Get(EXPOSURE_TIME, &value); };

    // With one lock the second thread cannot send: the hold is the window in which a missing lock would
    // show. Without it the second thread sends as soon as it runs, which under load may take longer than
    // that window: the hold waits for it.
    const int hold_ms = shared ? 300 : 10000;
    const bool text_first = crossed(*channel_, do_text, do_sync, hold_ms);
    kov_sdk_test::drain(id_);
    if (shared) {
      EXPECT_FALSE(text_first);
      EXPECT_TRUE(text_ok && sync_ok);
      EXPECT_STREQ(reply, kInfo);
      EXPECT_EQ(value, 2500);
    } else {
      EXPECT_TRUE(text_first);  // the fixture sees what the lock prevents
    }

    reply[0] = '\0';
    value = 0;
    const bool sync_first = crossed(*channel_, do_sync, do_text, hold_ms);
    kov_sdk_test::drain(id_);
    if (shared) {
      EXPECT_FALSE(sync_first);
      EXPECT_TRUE(text_ok && sync_ok);
      EXPECT_STREQ(reply, kInfo);
      EXPECT_EQ(value, 2500);
    } else {
      EXPECT_TRUE(sync_first);
    }
  }
}

TEST_F(ChannelLockTest, ManyExchangesOnTwoThreadsAllKeepTheirReplies) {
  ChannelLock lock;
  SyncTable table("GW-LOCK1", lock);
  TextProtocol text("GW-LOCK1", lock);
  table.SetCamera(channel_.get());
  text.SetCamera(channel_.get());
  std::atomic<int> wrong{0};
  std::thread texts([&] {
    for (int i = 0; i < 60; ++i) {
      char reply[256] = {};
      if (!text.Exchange("info\r\n", reply, sizeof reply, 5000) || std::string(reply) != kInfo) ++wrong;
    }
  });
  std::thread reads([&] {
    for (int i = 0; i < 60; ++i) {
      int32_t v = 0;
      if (!table.Get(EXPOSURE_TIME, &v) || v != 2500) ++wrong;
      SyncTableAttribute a{};
      table.SetFlags(H_SIZE, SYNC_TABLE_FLAG_ATTRIBUTES_UNREAD);
      if (!table.GetAttribute(H_SIZE, &a) || a.max != 640) ++wrong;
    }
  });
  texts.join();
  reads.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(kov_sdk_test::drain(id_).empty());
}

}  // namespace
