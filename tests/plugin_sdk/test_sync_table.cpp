// SyncTable against a simulated older camera over the in-process channel, on the test clock: the wire
// bytes, the answers from memory by flag, the camera-running cache, retries of a silent camera, exception
// codes, malformed and short replies, text answers, byte sets and attributes.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>

#include "SyncTable.h"
#include "kov/platform.h"
#include "kov_test/logger_readback.h"
#include "sim_channel.h"

namespace {

using namespace kov::plugin_sdk;
using kov_sdk_test::Bytes;
using kov_sdk_test::drain;
using kov_sdk_test::older_log_count;
using kov_sdk_test::SimChannel;

// Gives each test a newly plugged simulated camera, a channel to it that records what is sent, and
// a table using both. Tests change the camera through the kov_older_ calls, behind the table's
// back, so they can tell an answer from memory from one that was fetched.
class SyncTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kp_test_clock_enable(1);
    id_ = kov_sdk_test::plug_older("GW-SYNC1");
    ASSERT_GT(id_, 0);
    channel_ = std::make_unique<SimChannel>(id_);
    table_ = fresh_table();
  }
  void TearDown() override {
    // The table goes first because it was given a raw pointer to the channel, and the channel
    // leads to the camera that the next call resets.
    table_.reset();
    kov_older_reset();
    kp_test_clock_enable(0);
  }
  // A new table starts without the flags and targets of earlier ones but shares the channel and
  // the lock with them. Datagrams from every such table therefore end up in the same sent() list.
  std::unique_ptr<SyncTable> fresh_table() {
    auto t = std::make_unique<SyncTable>("GW-SYNC1", lock_);
    t->SetCamera(channel_.get());
    return t;
  }
  // Reads the simulated camera directly, so the check itself adds no datagram.
  int32_t camera_value(int index) {
    int32_t v = 0;
    kov_older_get_value(id_, index, &v);
    return v;
  }
  size_t sends() { return channel_->sent().size(); }
  // The camera stays silent for the next command and the stream holds these bytes instead.
  void script(const Bytes& reply) {
    // Silence is armed for one command only. If the table retries after the scripted bytes, the
    // retry gets the camera's real answer.
    kov_older_fault(id_, KOV_OLDER_FAULT_SILENT, 1, 0);
    kov_older_inject(id_, reply.data(), static_cast<uint32_t>(reply.size()));
  }

  int id_ = 0;
  ChannelLock lock_;
  std::unique_ptr<SimChannel> channel_;
  std::unique_ptr<SyncTable> table_;
};

TEST_F(SyncTableTest, DatagramsOnTheWire) {
  ASSERT_TRUE(table_->Set(EXPOSURE_TIME, 1000));
  int32_t v = 0;
  ASSERT_TRUE(table_->Get(EXPOSURE_TIME, &v));
  EXPECT_EQ(v, 1000);
  const uint8_t name[8] = {'C', 'a', 'm', ' ', 'B', 0, 0, 0};
  ASSERT_TRUE(table_->Set(CAMERA_NAME, name, 8));
  SyncTableAttribute a{};
  ASSERT_TRUE(table_->GetAttribute(H_SIZE, &a));
  EXPECT_EQ(a.max, 640);
  EXPECT_STREQ(a.name, "H_SIZE");

  const std::vector<Bytes> sent = channel_->sent();
  ASSERT_EQ(sent.size(), 4u);
  // After the first byte come a big-endian length, the command and a big-endian data length; index
  // and value are little-endian. The data is 4 + 4 = 8 bytes, the length is 3 + 8 = 11 (0x0B), and
  // 1000 is 0x3E8, sent as E8 03 00 00.
  EXPECT_EQ(sent[0], (Bytes{0x00, 0x00, 0x0B, 0x4E, 0x00, 0x08, 0x09, 0, 0, 0, 0xE8, 0x03, 0, 0}));
  // A read sends the index alone: 4 data bytes, so the length is 3 + 4 = 7.
  EXPECT_EQ(sent[1], (Bytes{0x00, 0x00, 0x07, 0x4D, 0x00, 0x04, 0x09, 0x00, 0x00, 0x00}));
  // Bytes follow the index in the order given: 4 + 8 = 12 data bytes and a length of 15.
  EXPECT_EQ(sent[2], (Bytes{0, 0, 15, 78, 0, 12, 5, 0, 0, 0, 'C', 'a', 'm', ' ', 'B', 0, 0, 0}));
  EXPECT_EQ(sent[3], (Bytes{0, 0, 7, 81, 0, 4, 13, 0, 0, 0}));
  char text[33] = {};
  kov_older_get_text(id_, CAMERA_NAME, text, sizeof text);
  EXPECT_STREQ(text, "Cam B");
  // Nothing may remain on the stream, because leftover bytes would be taken for the start of the
  // next reply.
  EXPECT_TRUE(drain(id_).empty());
}

TEST_F(SyncTableTest, AnswersFromMemoryByFlag) {
  struct Case {
    const char* what;
    int32_t index;
    uint32_t flags;
    std::function<void(SyncTable&)> before;  // runs after the flags are set
    int32_t reads;                           // what Get answers
    size_t datagrams;                        // sent in all
  };
  // Overloading the attributes also sets the entry's stored value to def, which gives a locked
  // entry something to read without a datagram. The returned lambda captures by copy because index
  // and def are gone by the time it runs.
  const auto overload_default = [](int32_t index, int32_t def) {
    return [=](SyncTable& t) {
      SyncTableAttribute a{};
      a.max = 1000;
      a.def = def;
      ASSERT_TRUE(t.OverloadAttr(index, &a));
    };
  };
  const Case cases[] = {
      {"locked V_BIN reads 1 whatever is stored", V_BIN, SYNC_TABLE_FLAG_LOCKED, overload_default(V_BIN, 4), 1, 0},
      {"locked H_BIN of a new table reads 1", H_BIN, SYNC_TABLE_FLAG_LOCKED, nullptr, 1, 0},
      {"locked entry reads its stored value", H_SIZE, SYNC_TABLE_FLAG_LOCKED, overload_default(H_SIZE, 320), 320, 0},
      {"locked CALC_STATE written 1 stores 2", CALC_STATE, SYNC_TABLE_FLAG_LOCKED,
       [](SyncTable& t) { ASSERT_TRUE(t.Set(CALC_STATE, 1)); }, 2, 0},
      {"locked CALC_STATE written 0 stores 0", CALC_STATE, SYNC_TABLE_FLAG_LOCKED,
       [](SyncTable& t) {
         // The 1 is written first so that the final 0 is the result of a write and not merely the
         // initial value.
         ASSERT_TRUE(t.Set(CALC_STATE, 1));
         ASSERT_TRUE(t.Set(CALC_STATE, 0));
       },
       0, 0},
      {"locked write of another entry is accepted and changes nothing", EXPOSURE_TIME, SYNC_TABLE_FLAG_LOCKED,
       [](SyncTable& t) { ASSERT_TRUE(t.Set(EXPOSURE_TIME, 77)); }, 0, 0},
      {"host value: a write stores target and value", OB_LEVEL, SYNC_TABLE_FLAG_HOST_VALUE,
       [](SyncTable& t) { ASSERT_TRUE(t.Set(OB_LEVEL, 42)); }, 42, 0},
      {"host value: a byte write stores its first word", CAMERA_NAME, SYNC_TABLE_FLAG_HOST_VALUE,
       [](SyncTable& t) {
         // The first four bytes are read as a little-endian word: 5 + 1 * 256 = 261 = 0x105. The
         // three bytes after it do not affect the value.
         const uint8_t bytes[7] = {5, 1, 0, 0, 'x', 'y', 'z'};
         ASSERT_TRUE(t.Set(CAMERA_NAME, bytes, 7));
       },
       0x105, 0},
      {"target value: the write goes out, the read answers the target", EXPOSURE_TIME,
       SYNC_TABLE_FLAG_USE_TARGET_VALUE, [](SyncTable& t) { ASSERT_TRUE(t.Set(EXPOSURE_TIME, 500)); }, 500, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The count of datagrams is per case, but the channel is shared by all of them.
    channel_->clear();
    auto t = fresh_table();
    ASSERT_TRUE(t->SetFlags(c.index, c.flags));
    if (c.before) c.before(*t);
    // Must come after the case's own step: in the target value row the write of 500 reaches the
    // camera and would otherwise replace the 9999.
    kov_older_set_value(id_, c.index, 9999);  // a read that reached the camera would see this
    int32_t v = -1;
    ASSERT_TRUE(t->Get(c.index, &v));
    EXPECT_EQ(v, c.reads);
    EXPECT_EQ(sends(), c.datagrams);
    // SetFlags replaces the whole flag word. The unread-attributes flag a new entry starts with
    // does not survive it.
    EXPECT_EQ(t->GetFlags(c.index), c.flags);
  }
  // The host value is also the target value, and never reached the camera.
  auto t = fresh_table();
  t->SetFlags(OB_LEVEL, SYNC_TABLE_FLAG_HOST_VALUE);
  kov_older_set_value(id_, OB_LEVEL, 3);
  ASSERT_TRUE(t->Set(OB_LEVEL, 42));
  int32_t target = 0;
  ASSERT_TRUE(t->GetTargetValue(OB_LEVEL, &target));
  EXPECT_EQ(target, 42);
  EXPECT_EQ(camera_value(OB_LEVEL), 3);
}

TEST_F(SyncTableTest, CachedWhileTheCameraRuns) {
  table_->SetFlags(H_SIZE, SYNC_TABLE_FLAG_CACHE_WHILE_RUNNING);
  int32_t v = 0;
  ASSERT_TRUE(table_->Get(H_SIZE, &v));
  EXPECT_EQ(v, 640);
  // The flag alone does not stop the read: until the camera runs, each Get still asks, and this
  // one leaves 640 in the cache.
  EXPECT_EQ(older_log_count(id_, KOV_OLDER_LOG_GET), 1);

  ASSERT_TRUE(table_->Set(CAMERA_STATE, 2));  // answered 2: running
  EXPECT_TRUE(table_->running());
  // Makes the cached 640 and the camera's 320 differ, so the next read shows which one was used.
  kov_older_set_value(id_, H_SIZE, 320);
  ASSERT_TRUE(table_->Get(H_SIZE, &v));
  EXPECT_EQ(v, 640);
  EXPECT_EQ(older_log_count(id_, KOV_OLDER_LOG_GET), 1);
  ASSERT_TRUE(table_->Get(V_SIZE, &v));  // entries without the flag still ask
  EXPECT_EQ(older_log_count(id_, KOV_OLDER_LOG_GET), 2);

  ASSERT_TRUE(table_->Set(CAMERA_STATE, 0));  // answered 0: stopped
  EXPECT_FALSE(table_->running());
  // Once the camera is stopped the cached value is no longer used, so the change to 320 becomes
  // visible.
  ASSERT_TRUE(table_->Get(H_SIZE, &v));
  EXPECT_EQ(v, 320);
  EXPECT_EQ(older_log_count(id_, KOV_OLDER_LOG_GET), 3);
}

TEST_F(SyncTableTest, SilentCameraIsAskedFourTimesThenGivenUp) {
  void* logger = kp_lib_load("zuzuzuri_kov_logger.dll");
  kov_test::LoggerReadBack log(logger);
  ASSERT_TRUE(log.ok());
  log.start();
  auto t = fresh_table();  // opened while recording
  // A count of 0 keeps the fault active for every command. With 1, the second attempt would be
  // answered.
  kov_older_fault(id_, KOV_OLDER_FAULT_SILENT, 0, 0);
  const uint64_t start = kp_steady_ms();
  int32_t v = 0;
  EXPECT_FALSE(t->Get(EXPOSURE_TIME, &v));
  const uint64_t took = kp_steady_ms() - start;
  EXPECT_EQ(older_log_count(id_, KOV_OLDER_LOG_GET), 4);
  EXPECT_EQ(sends(), 4u);
  // Four 5-second receive phases and three 100 ms pauses, each phase over by at most one receive wait.
  EXPECT_GE(took, 4 * 5000u + 300u);
  // The bounds are 4 * 5000 + 300 = 20300 ms and 4 * 5600 + 300 = 22700 ms, which leaves 600 ms of
  // overrun for each receive phase.
  EXPECT_LE(took, 4 * 5600u + 300u);
  int retries = 0, given_up = 0;
  for (const auto& e : log.entries_of("SyncTable")) {
    // Each comparison yields 0 or 1, so an entry counts once and only if both its text and its
    // level match.
    retries += e.text.find("CommandRecv() failed - retry attempt:") != std::string::npos && e.level == 2;
    given_up += e.text.find("CommandRecv() failed - no retry, exiting with failure") != std::string::npos &&
                e.level == 0 && e.function == "SyncTable::Get" && e.file == "SyncTable";
  }
  // Four attempts give three retry messages; the last failure is logged as the final one instead,
  // at level 0.
  EXPECT_EQ(retries, 3);
  EXPECT_EQ(given_up, 1);
  // The table was created while the logger was recording, so it is destroyed before the logger is
  // stopped and unloaded.
  t.reset();
  log.record(0);
  kp_lib_unload(logger);
}

TEST_F(SyncTableTest, ExceptionCodes) {
  struct Case {
    int code;
    bool ok;
  };
  // Only the bad-index code makes a transfer fail. The others, including the unlisted 99, still
  // deliver the value.
  const Case cases[] = {{SYNC_TABLE_EXCEPTION_CHANGE, true}, {SYNC_TABLE_EXCEPTION_INCOMPLETE_DATA, true},
                        {SYNC_TABLE_EXCEPTION_WRITE_TO_CONST, true}, {SYNC_TABLE_EXCEPTION_WRITE_TO_READ_ONLY, true},
                        {SYNC_TABLE_EXCEPTION_REQUIRES_CALC, true}, {99, true},
                        {SYNC_TABLE_EXCEPTION_BAD_INDEX, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    kov_older_fault_clear(id_);
    kov_older_log_clear(id_);
    // The previous round's Set may have left 400 in the camera, so the value is put back before
    // each read.
    kov_older_set_value(id_, EXPOSURE_TIME, 321);
    // With a count of 0 the exception accompanies both the Get and the Set below.
    kov_older_fault(id_, KOV_OLDER_FAULT_EXCEPTION, 0, static_cast<uint32_t>(c.code));
    int32_t v = 0;
    EXPECT_EQ(table_->Get(EXPOSURE_TIME, &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, 321);
    }
    EXPECT_EQ(older_log_count(id_, KOV_OLDER_LOG_GET), 1);  // a bad index is not asked again
    EXPECT_EQ(table_->Set(EXPOSURE_TIME, 400), c.ok);
    // A tolerated code is not kept: last_exception() reads 0 after it, just as after a transfer
    // without an exception.
    EXPECT_EQ(table_->last_exception(), c.ok ? 0 : SYNC_TABLE_EXCEPTION_BAD_INDEX);
    EXPECT_TRUE(drain(id_).empty());
  }
  // An entry the camera does not have: the mono camera's CFA_TYPE.
  kov_older_fault_clear(id_);
  char text[32];
  EXPECT_FALSE(table_->Get(CFA_TYPE, text));
  SyncTableAttribute a{};
  EXPECT_FALSE(table_->GetAttribute(CFA_TYPE, &a));
  // A failed attribute read leaves the entry marked unread, so nothing is mistaken for a stored
  // record.
  EXPECT_TRUE(table_->GetFlags(CFA_TYPE) & SYNC_TABLE_FLAG_ATTRIBUTES_UNREAD);
}

TEST_F(SyncTableTest, MalformedRepliesFailWithoutReadingOn) {
  // Length 7 is 3 bytes of command and data length plus 4 value bytes, giving 10 bytes with the
  // 3-byte header. A complete answer is such a reply followed by an exception part, which here has
  // length 0 and so no body.
  const Bytes good_reply = {1, 0, 7, 78, 0, 4, 5, 0, 0, 0};
  const Bytes no_exception = {2, 0, 0};
  // Takes its first argument by value, so the rows can reuse both constants unchanged.
  const auto join = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    Bytes stream;
    bool ok;
    size_t left;  // bytes the transfer must leave on the stream
  };
  // In the first row the header 1, 1, 0 announces 256 bytes, so reading stops after those 3 bytes
  // and all 10 of good_reply stay behind. In the fourth, the exception header announces 256 too
  // and its three bytes stay. The fifth consumes its one-byte exception body, finds no code in it
  // and succeeds.
  const Case cases[] = {
      {"reply length above 255: the body is not read", join({1, 1, 0}, good_reply), false, good_reply.size()},
      {"value reply without value bytes", join({1, 0, 3, 78, 0, 0}, no_exception), false, 0},
      {"value reply with two of its four value bytes", join({1, 0, 5, 78, 0, 4, 5, 0}, no_exception), false, 0},
      {"exception length above 255: its body is not read", join(good_reply, {2, 1, 0, 20, 20, 20}), false, 3},
      // Byte 5 of the reply before it (the data length's low byte) reads 20: the bad-index code.
      {"exception too short for its code is not read from the reply",
       join({1, 0, 7, 78, 0, 20, 5, 0, 0, 0}, {2, 0, 1, 9}), true, 0},
      {"well-formed reply", join(good_reply, no_exception), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Some rows leave bytes behind on purpose; without this the next transfer would begin with
    // them.
    drain(id_);
    script(c.stream);
    EXPECT_EQ(table_->Set(EXPOSURE_TIME, 5), c.ok);  // a write is not retried
    EXPECT_EQ(drain(id_).size(), c.left);
  }
  // The camera's own reply with a length field above 255, for a write: the rest stays unread.
  kov_older_fault(id_, KOV_OLDER_FAULT_LENGTH, 1, 256);
  EXPECT_FALSE(table_->Set(EXPOSURE_TIME, 600));
  // Only the 3-byte header is taken from the 10-byte reply, so 7 bytes remain, followed by the 3
  // bytes of the empty exception.
  EXPECT_EQ(drain(id_).size(), 7u + 3u);
}

TEST_F(SyncTableTest, ShortReplyIsAFailureNotAStaleValue) {
  kov_older_set_value(id_, EXPOSURE_TIME, 1234);
  int32_t v = 0;
  ASSERT_TRUE(table_->Get(EXPOSURE_TIME, &v));  // the receive buffer once held 1234
  kov_older_set_value(id_, EXPOSURE_TIME, 4321);
  // The first GET gets a reply without a value; the retry gets the camera's own answer.
  script({1, 0, 3, 77, 0, 0, 2, 0, 0});
  // Cleared so that a 1234 here could only come from the table, not from the earlier read into v.
  v = 0;
  ASSERT_TRUE(table_->Get(EXPOSURE_TIME, &v));
  EXPECT_EQ(v, 4321);
  // One datagram for the first read, one for the attempt that failed and one for its retry.
  EXPECT_EQ(sends(), 3u);
}

TEST_F(SyncTableTest, TextAnswers) {
  // Fills the 32-byte field completely, leaving no room for a terminator.
  const std::string full(32, 'N');
  struct Case {
    const char* name;
    size_t bytes;  // delivered
  };
  for (const Case& c : {Case{"Cam", 32}, Case{full.c_str(), 32}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(kov_older_set_text(id_, CAMERA_NAME, c.name), 0);
    uint8_t out[40];
    // The filler differs from zero, so padding that was written can be told from bytes that were
    // never touched.
    memset(out, 0xEE, sizeof out);
    // Get is not told the buffer's size and may write 32 bytes, so the caller must provide that
    // much and add any terminator itself.
    ASSERT_TRUE(table_->Get(CAMERA_NAME, out));
    uint8_t want[32] = {};
    memcpy(want, c.name, strlen(c.name));
    EXPECT_EQ(memcmp(out, want, 32), 0);
    for (size_t i = c.bytes; i < sizeof out; ++i) EXPECT_EQ(out[i], 0xEE) << i;  // no terminator added
  }
  // A shorter text reply delivers its own bytes only.
  script({1, 0, 8, 77, 0, 5, 'a', 'b', 'c', 'd', 'e', 2, 0, 0});
  uint8_t out[40];
  memset(out, 0xEE, sizeof out);
  ASSERT_TRUE(table_->Get(CAMERA_NAME, out));
  EXPECT_EQ(memcmp(out, "abcde", 5), 0);
  // A short text is not padded to 32 bytes: the byte after the e keeps its filler.
  EXPECT_EQ(out[5], 0xEE);
}

TEST_F(SyncTableTest, ByteSets) {
  const uint8_t name[8] = {'C', 'a', 'm', ' ', 'B', 0, 0, 0};
  ASSERT_TRUE(table_->Set(CAMERA_NAME, name, 8));
  ASSERT_TRUE(table_->Set(CAMERA_NAME, name, 8));  // first word equals the target: nothing sent
  EXPECT_EQ(older_log_count(id_, KOV_OLDER_LOG_SET_BYTES), 1);
  int32_t target = 0;
  table_->GetTargetValue(CAMERA_NAME, &target);
  // The target holds the first four bytes in memory order, here "Cam ".
  EXPECT_EQ(memcmp(&target, name, 4), 0);
  // Differs in its first byte, so its first word no longer equals the target and the write goes
  // out.
  const uint8_t other[8] = {'D', 'a', 'm', ' ', 'B', 0, 0, 0};
  ASSERT_TRUE(table_->Set(CAMERA_NAME, other, 8));
  EXPECT_EQ(older_log_count(id_, KOV_OLDER_LOG_SET_BYTES), 2);

  // 248 bytes is the most: the length field then reads 255.
  const Bytes longest(248, 'x');
  channel_->clear();
  ASSERT_TRUE(table_->Set(CAMERA_NAME, longest.data(), 248));
  ASSERT_EQ(channel_->sent().size(), 1u);
  const Bytes sent = channel_->sent()[0];
  // 3 header bytes plus the length of 255, which is 3 + 4 index bytes + 248 data bytes.
  ASSERT_EQ(sent.size(), 258u);
  EXPECT_EQ(sent[1], 0);
  EXPECT_EQ(sent[2], 255);
  // The data length counts the index too: 4 + 248 = 252.
  EXPECT_EQ(sent[5], 252);
  const Bytes too_long(249, 'y');
  channel_->clear();
  // 249 bytes would need a length of 256, so the write is refused before anything is sent, like
  // the null pointer and the negative size below.
  EXPECT_FALSE(table_->Set(CAMERA_NAME, too_long.data(), 249));
  EXPECT_FALSE(table_->Set(CAMERA_NAME, nullptr, 8));
  EXPECT_FALSE(table_->Set(CAMERA_NAME, name, -1));
  EXPECT_EQ(sends(), 0u);

  // A datagram the transport did not take whole is not waited for.
  kov_older_fault(id_, KOV_OLDER_FAULT_SEND_SHORT, 1, 0);
  const uint64_t start = kp_steady_ms();
  // The target now holds "xxxx" from the long write, so this name counts as a change and is really
  // sent.
  EXPECT_FALSE(table_->Set(CAMERA_NAME, name, 8));
  // Far below the 5-second receive phase, so passing means that no reply was awaited.
  EXPECT_LT(kp_steady_ms() - start, 500u);
}

TEST_F(SyncTableTest, AttributesAreReadOnceOrOverloaded) {
  SyncTableAttribute a{};
  ASSERT_TRUE(table_->GetAttribute(V_SIZE, &a));
  EXPECT_EQ(a.max, 480);
  EXPECT_FALSE(table_->GetFlags(V_SIZE) & SYNC_TABLE_FLAG_ATTRIBUTES_UNREAD);
  SyncTableAttribute again{};
  ASSERT_TRUE(table_->GetAttribute(V_SIZE, &again));
  EXPECT_EQ(memcmp(&a, &again, sizeof a), 0);
  // Still one request after two calls: the second record came from memory.
  EXPECT_EQ(older_log_count(id_, KOV_OLDER_LOG_GET_ATTRIBUTES), 1);

  SyncTableAttribute mine{};
  mine.min = 2;
  mine.max = 100;
  mine.def = 50;
  // H_SIZE was never read from the camera, and after this it need not be: the overload counts as
  // its record.
  ASSERT_TRUE(table_->OverloadAttr(H_SIZE, &mine));
  ASSERT_TRUE(table_->GetAttribute(H_SIZE, &a));
  EXPECT_EQ(a.max, 100);
  EXPECT_EQ(older_log_count(id_, KOV_OLDER_LOG_GET_ATTRIBUTES), 1);
  table_->SetFlags(H_SIZE, SYNC_TABLE_FLAG_LOCKED);
  int32_t v = 0;
  ASSERT_TRUE(table_->Get(H_SIZE, &v));
  // The overload's def of 50 became the stored value, which a locked entry answers.
  EXPECT_EQ(v, 50);

  // A reply shorter than the 56-byte record is no record.
  Bytes short_record = {1, 0, 43, 81, 0, 40};
  // Keeps the 6 bytes already there and adds 40 filler bytes, matching the data length of 40 and
  // the length of 3 + 40 = 43.
  short_record.resize(6 + 40, 7);
  short_record.insert(short_record.end(), {2, 0, 0});
  script(short_record);
  memset(&a, 0x5A, sizeof a);
  EXPECT_FALSE(table_->GetAttribute(FRAME_COUNT, &a));
  EXPECT_TRUE(table_->GetFlags(FRAME_COUNT) & SYNC_TABLE_FLAG_ATTRIBUTES_UNREAD);
  // On failure the caller's record is left as it was, not partly filled.
  EXPECT_EQ(a.min, 0x5A5A5A5A);
}

TEST_F(SyncTableTest, BoundsAndANewTable) {
  int32_t target = 0;
  // A new table already has a target of 1 for H_BIN, although nothing was set or read.
  EXPECT_TRUE(table_->GetTargetValue(H_BIN, &target));
  EXPECT_EQ(target, 1);
  // A null output pointer is accepted and the call still succeeds.
  EXPECT_TRUE(table_->GetTargetValue(H_BIN, nullptr));
  for (int32_t i = 0; i < SYNC_TABLE_SELECT_MAX; ++i) EXPECT_EQ(table_->GetFlags(i), SYNC_TABLE_FLAG_ATTRIBUTES_UNREAD);
  // One below the range, the first index past it, and one far beyond.
  for (int32_t index : {-1, 89, 1000}) {
    SCOPED_TRACE(index);
    int32_t v = 0;
    SyncTableAttribute a{};
    EXPECT_FALSE(table_->Get(index, &v));
    EXPECT_FALSE(table_->Set(index, 1));
    EXPECT_FALSE(table_->Set(index, "abcd", 4));
    EXPECT_FALSE(table_->GetTargetValue(index, &v));
    EXPECT_FALSE(table_->GetAttribute(index, &a));
    EXPECT_FALSE(table_->OverloadAttr(index, &a));
    EXPECT_FALSE(table_->SetFlags(index, 0));
    // For a bad index GetFlags answers 0, which a valid entry without flags can also give; the
    // false from SetFlags is what tells them apart.
    EXPECT_EQ(table_->GetFlags(index), 0u);
  }
  EXPECT_TRUE(table_->DefaultTrue(3, 4));
  EXPECT_EQ(table_->DefaultZero(5), 0);
  // Bad indexes are refused before a datagram is built, and the earlier target and flag queries
  // need none.
  EXPECT_EQ(sends(), 0u);
  EXPECT_STREQ(SyncTable::CommandName(81).text, "SYNC_TABLE_CMD_GET_ATTRIBUTES");
  EXPECT_STREQ(SyncTable::CommandName(12).text, "UNKNOWN SYNC TABLE CMD:12");
  // Without a transport every transfer fails at once.
  auto t = std::make_unique<SyncTable>("", lock_);
  int32_t v = 0;
  EXPECT_FALSE(t->Get(EXPOSURE_TIME, &v));
  EXPECT_FALSE(t->Set(EXPOSURE_TIME, 1));
}

TEST_F(SyncTableTest, PiecemealAndFailedReceivesAreJoined) {
  kov_older_set_value(id_, EXPOSURE_TIME, 777);
  // Even the 3-byte header now takes three receives, so the table has to collect bytes until each
  // part is complete.
  kov_older_fault(id_, KOV_OLDER_FAULT_PARTIAL, 0, 1);  // one byte per receive
  int32_t v = 0;
  ASSERT_TRUE(table_->Get(EXPOSURE_TIME, &v));
  EXPECT_EQ(v, 777);
  kov_older_fault_clear(id_);
  kov_older_fault(id_, KOV_OLDER_FAULT_RECV_NEGATIVE, 3, 0);  // negative answers count as nothing
  v = 0;
  ASSERT_TRUE(table_->Get(EXPOSURE_TIME, &v));
  EXPECT_EQ(v, 777);
  // Two reads and two requests in all: neither the single bytes nor the negative answers caused a
  // retry.
  EXPECT_EQ(older_log_count(id_, KOV_OLDER_LOG_GET), 2);
}

}  // namespace
