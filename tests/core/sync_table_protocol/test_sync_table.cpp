// SyncTable against a scripted camera: datagram bytes, reply and exception handling, phases, retries and
// the local flags. The receive phases run on the platform's test clock.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "scripted_camera.h"

using namespace kov;
using namespace sync_test;
using Plan = ScriptedCamera::Plan;

namespace {

class SyncTableTest : public ::testing::Test {
 protected:
  void SetUp() override { kp_test_clock_enable(1); }
  void TearDown() override { kp_test_clock_enable(0); }
  Plan raw(const Bytes& bytes) {
    Plan p;
    p.kind = Plan::kRaw;
    p.raw = bytes;
    return p;
  }
  Plan silent() {
    Plan p;
    p.kind = Plan::kSilent;
    return p;
  }
  ScriptedCamera camera;
  LogCapture logs;
  SyncTable table{&camera, logs.sink()};
};

TEST_F(SyncTableTest, RequestDatagramsHaveTheirWireForm) {
  struct Case {
    const char* what;
    std::function<bool(SyncTable&)> call;
    Bytes expected;
  };
  const uint8_t text32[33] = "abcdefghijklmnopqrstuvwxyz012345";
  const Case cases[] = {
      {"get of index 9", [](SyncTable& t) { int32_t v; return t.Get(9, &v); },
       {0x00, 0x00, 0x07, 0x4D, 0x00, 0x04, 0x09, 0x00, 0x00, 0x00}},
      {"set of index 9 to 1000", [](SyncTable& t) { return t.Set(9, 1000); },
       {0x00, 0x00, 0x0B, 0x4E, 0x00, 0x08, 0x09, 0x00, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00}},
      {"set of index 27 to -2", [](SyncTable& t) { return t.Set(27, -2); },
       {0x00, 0x00, 0x0B, 0x4E, 0x00, 0x08, 0x1B, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0xFF, 0xFF}},
      {"attribute request of index 88",
       [](SyncTable& t) { SyncTableAttribute a{}; return t.GetAttribute(88, &a); },
       {0x00, 0x00, 0x07, 0x51, 0x00, 0x04, 0x58, 0x00, 0x00, 0x00}},
      {"byte set of 3 bytes on index 5", [](SyncTable& t) { return t.Set(5, "ab", 3); },
       {0x00, 0x00, 0x0A, 0x4E, 0x00, 0x07, 0x05, 0x00, 0x00, 0x00, 'a', 'b', 0x00}},
      {"byte set of 33 bytes on index 4", [&](SyncTable& t) { return t.Set(4, text32, 33); },
       Bytes{0x00, 0x00, 0x28, 0x4E, 0x00, 0x25, 0x04, 0x00, 0x00, 0x00} + Bytes(text32, text32 + 33)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedCamera cam;
    SyncTable t(&cam, {});
    EXPECT_TRUE(c.call(t));
    ASSERT_EQ(cam.sent.size(), 1u);
    EXPECT_EQ(cam.sent[0], c.expected);
  }
}

TEST_F(SyncTableTest, GetReadsValuesAndTexts) {
  int32_t v = 0;
  ASSERT_TRUE(table.Get(EXPOSURE_TIME, &v));
  EXPECT_EQ(v, 109);
  char text[32];
  memset(text, 'x', sizeof text);
  ASSERT_TRUE(table.Get(CAMERA_NAME, text));
  EXPECT_STREQ(text, "text5");
  EXPECT_TRUE(logs.has("CommandRecv() value :109\n", 2));
}

TEST_F(SyncTableTest, ReplyHandling) {
  // Each case is the reply to the first GET of index 9 (an integer); later attempts get normal replies.
  struct Case {
    const char* what;
    Bytes reply;
    bool first_attempt_ok;
    int32_t value;
  };
  const Case cases[] = {
      {"value", reply(77, word(0x11223344)) + exception(0), true, 0x11223344},
      {"value with a longer data part", reply(77, word(7) + Bytes{1, 2, 3}) + exception(0), true, 7},
      {"count 0: no body, no value", Bytes{1, 0, 0} + exception(0), false, 0},
      {"negative count", Bytes{1, 0xFF, 0xFE} + exception(0), false, 0},
      {"count 3: no data", reply(77, {}) + exception(0), false, 0},
      {"short value: 2 of 4 bytes", reply(77, {0x55, 0x66}) + exception(0), false, 0},
      {"count 256 is refused before its body", Bytes{1, 1, 0}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedCamera cam;
    LogCapture log;
    SyncTable t(&cam, log.sink());
    cam.plans.push_back(raw(c.reply));
    int32_t v = -1;
    ASSERT_TRUE(t.Get(9, &v));  // a failed first attempt is retried
    EXPECT_EQ(cam.sent_count(77), c.first_attempt_ok ? 1u : 2u);
    EXPECT_EQ(v, c.first_attempt_ok ? c.value : 109);
  }
  // The refusal of an over-long reply is logged with its count.
  ScriptedCamera cam;
  LogCapture log;
  SyncTable t(&cam, log.sink());
  cam.plans.push_back(raw({1, 1, 0}));
  int32_t v;
  ASSERT_TRUE(t.Get(9, &v));
  EXPECT_TRUE(log.has("***ERROR***: len is too big:256 \n", 0));
}

TEST_F(SyncTableTest, ShortRepliesNeverYieldOldBytes) {
  // A good read leaves its bytes behind; a following reply that carries no value must not produce them.
  int32_t v;
  camera.params[9].value = 0x01020304;
  ASSERT_TRUE(table.Get(9, &v));
  for (int i = 0; i < 4; ++i) camera.plans.push_back(raw(reply(77, {0x09}) + exception(0)));
  v = 42;
  EXPECT_FALSE(table.Get(9, &v));
  EXPECT_EQ(v, 42);
  // A text reply with fewer data bytes than its data length claims copies only what arrived.
  camera.plans.push_back(raw(Bytes{1, 0, 6, 77, 0, 32, 'a', 'b', 'c'} + exception(0)));
  char text[32];
  memset(text, 'z', sizeof text);
  ASSERT_TRUE(table.Get(CAMERA_NAME, text));
  EXPECT_EQ(std::string(text, 4), "abcz");
}

TEST_F(SyncTableTest, ChunkedRepliesAreAssembled) {
  for (int chunk : {1, 2, 5}) {
    SCOPED_TRACE(chunk);
    ScriptedCamera cam;
    SyncTable t(&cam, {});
    cam.chunk = chunk;
    int32_t v;
    ASSERT_TRUE(t.Get(9, &v));
    EXPECT_EQ(v, 109);
    SyncTableAttribute a{};
    ASSERT_TRUE(t.GetAttribute(9, &a));
    EXPECT_STREQ(a.name, "p9");
    EXPECT_EQ(a.maximum, 1009);
    EXPECT_EQ(cam.sent.size(), 2u);
  }
}

TEST_F(SyncTableTest, UntrustworthyRecvAnswersFailTheTransfer) {
  for (int32_t forced : {-1, -1000, 4, 100}) {  // header asks for 3 bytes
    SCOPED_TRACE(forced);
    ScriptedCamera cam;
    SyncTable t(&cam, {});
    cam.forced_recv = {forced, forced, forced, forced};
    int32_t v = 5;
    EXPECT_FALSE(t.Get(9, &v));
    EXPECT_EQ(v, 5);
    EXPECT_EQ(cam.sent_count(77), 4u);
  }
}

TEST_F(SyncTableTest, ExceptionCodes) {
  struct Case {
    Bytes exception_datagram;
    bool ok;
    const char* logged;
  };
  const Case cases[] = {
      {exception(17), true, "CHANGE EXCEPTION"},
      {exception(18), true, "INCOMPLETE DATA EXCEPTION"},
      {exception(19), true, "WRITE TO CONST EXCEPTION"},
      {exception(20), false, "BAD INDEX EXCEPTION"},
      {exception(21), true, "WRITE TO READ ONLY EXCEPTION"},
      {exception(22), true, "REQUIRES CALC EXCEPTION"},
      {exception(99), true, "UNKNOWN EXCEPTION 99 (0x63)"},
      {Bytes{2, 0, 1, 20}, true, nullptr},     // no code byte
      {Bytes{2, 0, 2, 20, 20}, true, nullptr},  // no code byte
      {Bytes{2, 0xFF, 0xFF}, true, nullptr},  // negative count: no exception
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged ? c.logged : "no code");
    ScriptedCamera cam;
    LogCapture log;
    SyncTable t(&cam, log.sink());
    cam.plans.push_back(raw(reply(77, word(33)) + c.exception_datagram));
    cam.plans.push_back(raw(reply(77, word(33)) + c.exception_datagram));
    int32_t v = 0;
    EXPECT_EQ(t.Get(9, &v), c.ok);
    // Code 20 fails without a retry; nothing else is retried because nothing else fails.
    EXPECT_EQ(cam.sent_count(77), 1u);
    if (c.ok) { EXPECT_EQ(v, 33); }
    if (c.logged) { EXPECT_TRUE(log.has(c.logged)); }
    EXPECT_EQ(t.last_exception(), c.ok ? 0 : 20);
  }
  // An exception datagram over 255 bytes is refused.
  ScriptedCamera cam;
  SyncTable t(&cam, {});
  for (int i = 0; i < 4; ++i) cam.plans.push_back(raw(reply(77, word(1)) + Bytes{2, 1, 0}));
  int32_t v;
  EXPECT_FALSE(t.Get(9, &v));
  EXPECT_EQ(cam.sent_count(77), 4u);
}

TEST_F(SyncTableTest, PhaseDeadlineIsMoreThanFiveSecondsOnTheSteadyClock) {
  // Ten silent RecvData calls of 500 ms are exactly 5,000 ms, still within the phase; eleven are not.
  // The reply to a set is 10 bytes and its exception datagram 6: the stalls fall at the start of the
  // reply header, the reply body, the exception header and the exception body.
  struct Stall {
    size_t at;
    const char* logged;  // entry of the phase's deadline
  };
  const Stall stalls[] = {{0, "timout"}, {3, "timeout"}, {10, "timeout in exception"}, {13, nullptr}};
  for (const Stall& stall : stalls) {
    for (int silent_calls : {10, 11}) {
      SCOPED_TRACE(::testing::Message() << "stall at " << stall.at << ", silent calls " << silent_calls);
      ScriptedCamera cam;
      LogCapture log;
      SyncTable t(&cam, log.sink());
      Plan p;
      p.exception = 17;
      p.silent_calls = silent_calls;
      p.stall_at = stall.at;
      cam.plans.push_back(p);
      const uint64_t start = kp_steady_ms();
      EXPECT_EQ(t.Set(9, 5), silent_calls == 10);
      EXPECT_EQ(cam.sent.size(), 1u);  // a set is never retried
      EXPECT_EQ(kp_steady_ms() - start, 500u * static_cast<uint64_t>(silent_calls));
      if (stall.logged) { EXPECT_EQ(log.has(stall.logged, 0), silent_calls == 11); }
    }
  }
}

TEST_F(SyncTableTest, BodyAndExceptionPhasesTimeOut) {
  struct Case {
    Bytes arrives;
    const char* logged;
  };
  const Case cases[] = {
      {Bytes{1, 0, 7}, "timeout"},                                    // header, then nothing
      {Bytes{1, 0, 7, 78, 0, 4}, "timeout"},                          // half a body
      {reply(78, word(5)), "timeout in exception"},                   // no exception datagram
      {reply(78, word(5)) + Bytes{2, 0, 3, 0}, nullptr},              // exception body cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged ? c.logged : "exception body");
    ScriptedCamera cam;
    LogCapture log;
    SyncTable t(&cam, log.sink());
    cam.plans.push_back(raw(c.arrives));
    const uint64_t start = kp_steady_ms();
    EXPECT_FALSE(t.Set(9, 5));
    EXPECT_GT(kp_steady_ms() - start, 5000u);
    EXPECT_LE(kp_steady_ms() - start, 5500u);
    if (c.logged) { EXPECT_TRUE(log.has(c.logged, 0)); }
  }
}

TEST_F(SyncTableTest, GetRetriesFailedReceivesThreeTimes) {
  // A channel that never answers: four GET datagrams, three pauses of 100 ms.
  for (int i = 0; i < 4; ++i) camera.plans.push_back(silent());
  const uint64_t start = kp_steady_ms();
  int32_t v = 7;
  EXPECT_FALSE(table.Get(9, &v));
  EXPECT_EQ(camera.sent_count(77), 4u);
  EXPECT_EQ(camera.recv_calls, 4 * 11);
  EXPECT_EQ(kp_steady_ms() - start, 4u * 5500u + 300u);
  EXPECT_TRUE(logs.has("SyncTable::Get(index:EXPOSURE_TIME) CommandRecv() failed - retry attempt:3\n", 2));
  EXPECT_TRUE(logs.has(
      "SyncTable::Get(index:EXPOSURE_TIME) CommandRecv() failed - no retry, exiting with failure\n", 0));

  // Two silent attempts, then an answer.
  ScriptedCamera cam;
  SyncTable t(&cam, {});
  cam.plans = {silent(), silent()};
  ASSERT_TRUE(t.Get(9, &v));
  EXPECT_EQ(v, 109);
  EXPECT_EQ(cam.sent_count(77), 3u);

  // A send that falls short fails at once, without a receive.
  ScriptedCamera short_send;
  SyncTable t2(&short_send, {});
  short_send.send_shortfall = 1;
  EXPECT_FALSE(t2.Get(9, &v));
  EXPECT_FALSE(t2.Set(9, 1));
  EXPECT_EQ(short_send.sent.size(), 2u);
  EXPECT_EQ(short_send.recv_calls, 0);
}

TEST_F(SyncTableTest, FlagShortcutsOfGet) {
  struct Case {
    const char* what;
    int32_t index;
    uint32_t flags;
    bool camera_on;  // CAMERA_STATE set to 2 (and answered 2) first
    bool transfers;
    int32_t answer;
  };
  // Before each case's flags the slot holds target 50 (a byte set) and value 100 + index (a get); the
  // camera then answers 77.
  const Case cases[] = {
      {"use target value", 9, SYNC_TABLE_FLAG_USE_TARGET_VALUE, false, false, 50},
      {"answer target", 9, SYNC_TABLE_FLAG_ANSWER_TARGET, false, false, 50},
      {"locked", 9, SYNC_TABLE_FLAG_LOCKED, false, false, 109},
      {"locked V_BIN answers 1", V_BIN, SYNC_TABLE_FLAG_LOCKED, false, false, 1},
      {"locked and use target", 9, SYNC_TABLE_FLAG_LOCKED | SYNC_TABLE_FLAG_USE_TARGET_VALUE, false, false, 50},
      {"cached, camera off", 9, SYNC_TABLE_FLAG_CACHED, false, true, 77},
      {"cached, camera on", 9, SYNC_TABLE_FLAG_CACHED, true, false, 109},
      {"attributes unread only", 9, SYNC_TABLE_FLAG_ATTRIBUTES_UNREAD, true, true, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedCamera cam;
    SyncTable t(&cam, {});
    if (c.camera_on) {
      cam.params[CAMERA_STATE].value = 2;
      ASSERT_TRUE(t.Set(CAMERA_STATE, 2));
      ASSERT_EQ(t.camera_state_flag(), 1);
    }
    int32_t v;
    ASSERT_TRUE(t.Get(c.index, &v));
    const int32_t fifty = 50;
    ASSERT_TRUE(t.Set(c.index, &fifty, 4));
    cam.params[c.index].value = 77;
    ASSERT_TRUE(t.SetFlags(c.index, c.flags));
    const size_t before = cam.sent.size();
    v = -1;
    ASSERT_TRUE(t.Get(c.index, &v));
    EXPECT_EQ(cam.sent.size() - before, c.transfers ? 1u : 0u);
    EXPECT_EQ(v, c.answer);
  }
}

TEST_F(SyncTableTest, FlagShortcutsOfSetAndAttributes) {
  int32_t v = 0;
  // A new object: H_BIN holds 1, so a locked H_BIN answers 1 without a transfer.
  ASSERT_TRUE(table.SetFlags(H_BIN, SYNC_TABLE_FLAG_LOCKED));
  ASSERT_TRUE(table.Get(H_BIN, &v));
  EXPECT_EQ(v, 1);
  // Locked: a set sends nothing; a locked calc state set to 1 reads back 2, set to 0 reads back 0.
  ASSERT_TRUE(table.SetFlags(CALC_STATE, SYNC_TABLE_FLAG_LOCKED));
  ASSERT_TRUE(table.Set(CALC_STATE, 1));
  ASSERT_TRUE(table.Get(CALC_STATE, &v));
  EXPECT_EQ(v, 2);
  ASSERT_TRUE(table.Set(CALC_STATE, 0));
  ASSERT_TRUE(table.Get(CALC_STATE, &v));
  EXPECT_EQ(v, 0);
  // Use target value: both set forms store locally.
  ASSERT_TRUE(table.SetFlags(9, SYNC_TABLE_FLAG_USE_TARGET_VALUE));
  ASSERT_TRUE(table.Set(9, 1234));
  ASSERT_TRUE(table.Get(9, &v));
  EXPECT_EQ(v, 1234);
  ASSERT_TRUE(table.Set(9, "\x10\x00\x00\x00", 4));
  ASSERT_TRUE(table.GetTargetValue(9, &v));
  EXPECT_EQ(v, 16);
  EXPECT_TRUE(camera.sent.empty());

  // Attributes: read once while 0x02 is set, then answered from the slot.
  SyncTableAttribute a{};
  ASSERT_TRUE(table.GetAttribute(27, &a));
  EXPECT_EQ(a.maximum, 1027);
  EXPECT_EQ(table.GetFlags(27) & SYNC_TABLE_FLAG_ATTRIBUTES_UNREAD, 0u);
  camera.params[27].attribute.maximum = 5;
  SyncTableAttribute again{};
  ASSERT_TRUE(table.GetAttribute(27, &again));
  EXPECT_EQ(again.maximum, 1027);
  EXPECT_EQ(camera.sent_count(81), 1u);
  // An index whose 0x02 is clear from the start sends nothing.
  ASSERT_TRUE(table.SetFlags(28, 0));
  ASSERT_TRUE(table.GetAttribute(28, &again));
  EXPECT_EQ(camera.sent_count(81), 1u);
  // Overloaded attributes are answered without a transfer, and the value becomes their default.
  SyncTableAttribute over{};
  snprintf(over.name, sizeof over.name, "over");
  over.minimum = -3;
  over.default_value = 321;
  ASSERT_TRUE(table.OverloadAttr(30, &over));
  ASSERT_TRUE(table.GetAttribute(30, &again));
  EXPECT_STREQ(again.name, "over");
  EXPECT_EQ(again.minimum, -3);
  ASSERT_TRUE(table.SetFlags(30, SYNC_TABLE_FLAG_LOCKED));
  ASSERT_TRUE(table.Get(30, &v));
  EXPECT_EQ(v, 321);
  EXPECT_EQ(camera.sent_count(81), 1u);
}

TEST_F(SyncTableTest, ShortAttributeReplyKeepsTheRestOfTheCallersAttribute) {
  ScriptedCamera::Parameter& p = camera.params[9];
  Bytes data(20);
  memcpy(data.data(), &p.attribute, 20);
  camera.plans.push_back(raw(reply(81, data) + exception(0)));
  SyncTableAttribute a{};
  a.maximum = -77;
  a.default_value = -78;
  ASSERT_TRUE(table.GetAttribute(9, &a));
  EXPECT_STREQ(a.name, "p9");
  EXPECT_EQ(a.maximum, -77);
  EXPECT_EQ(a.default_value, -78);
}

TEST_F(SyncTableTest, CameraStateFollowsAnsweredWrites) {
  camera.plans.push_back(raw(reply(78, word(2)) + exception(0)));
  ASSERT_TRUE(table.Set(CAMERA_STATE, 1));  // the camera's answer counts, not the request
  EXPECT_EQ(table.camera_state_flag(), 1);
  camera.plans.push_back(raw(reply(78, word(1)) + exception(0)));
  ASSERT_TRUE(table.Set(CAMERA_STATE, 1));
  EXPECT_EQ(table.camera_state_flag(), 1);
  camera.plans.push_back(raw(reply(78, word(0)) + exception(0)));
  ASSERT_TRUE(table.Set(CAMERA_STATE, 2));
  EXPECT_EQ(table.camera_state_flag(), 0);
  // A failed write leaves it alone.
  camera.plans.push_back(raw(reply(78, word(2)) + exception(20)));
  EXPECT_FALSE(table.Set(CAMERA_STATE, 2));
  EXPECT_EQ(table.camera_state_flag(), 0);
}

TEST_F(SyncTableTest, ByteSetSkipsOnlyAnExactRepeatOfWhatTheCameraConfirmed) {
  ASSERT_TRUE(table.Set(CAMERA_NAME, "abcdX", 6));
  ASSERT_TRUE(table.Set(CAMERA_NAME, "abcdX", 6));  // exact repeat: not sent
  EXPECT_EQ(camera.sent.size(), 1u);
  ASSERT_TRUE(table.Set(CAMERA_NAME, "abcdY", 6));  // same first four bytes, other text: sent
  EXPECT_EQ(camera.sent.size(), 2u);
  // Data shorter than four bytes is read only as far as it goes (an exact one-byte heap block).
  std::unique_ptr<uint8_t[]> one(new uint8_t[1]{0});
  ASSERT_TRUE(table.Set(CAMERA_NAME, one.get(), 1));
  EXPECT_EQ(camera.sent.size(), 3u);
  EXPECT_EQ(camera.sent.back().size(), 11u);
  // An empty text on a new slot is sent, although its first word equals the slot's target 0.
  ScriptedCamera cam;
  SyncTable t(&cam, {});
  ASSERT_TRUE(t.Set(HW_MODEL, "", 1));
  EXPECT_EQ(cam.sent.size(), 1u);
  // A failed set is not remembered: the same bytes go out again.
  cam.plans.push_back(raw(reply(78, word(0)) + exception(20)));
  EXPECT_FALSE(t.Set(HW_VERSION, "v1", 3));
  ASSERT_TRUE(t.Set(HW_VERSION, "v1", 3));
  EXPECT_EQ(cam.sent.size(), 3u);
  // A value read from the camera that differs from the remembered bytes makes the next set go out.
  int32_t n;
  ASSERT_TRUE(t.Set(27, "\x05\x00\x00\x00", 4));
  cam.params[27].value = 6;
  ASSERT_TRUE(t.Get(27, &n));
  ASSERT_TRUE(t.Set(27, "\x05\x00\x00\x00", 4));
  EXPECT_EQ(cam.sent_count(78), 5u);
  // Counts outside 0..251 and null data are refused without a transfer.
  EXPECT_FALSE(t.Set(5, nullptr, 3));
  EXPECT_FALSE(t.Set(5, "x", -1));
  static const uint8_t big[300] = {1};
  EXPECT_FALSE(t.Set(5, big, 252));
  EXPECT_EQ(cam.sent_count(78), 5u);
}

TEST_F(SyncTableTest, AReadThatDiffersFromTheRememberedBytesAnywhereUndoesTheSkip) {
  // Each case: a set that the camera confirms, then the camera holds `held` and a read sees it, then the
  // same set again.
  struct Case {
    const char* name;
    int index;
    Bytes set;
    Bytes held;  // text parameters: the text; numbers: the 32-bit value's bytes
    bool sent_again;
  } cases[] = {
      {"text differing after the first four bytes", CAMERA_NAME, {'C', 'a', 'm', 'e', 'r', 'a', '1', 0},
       {'C', 'a', 'm', 'e', 'r', 'a', '2'}, true},
      {"text differing in its first bytes", CAMERA_NAME, {'C', 'a', 'm', 'e', 'r', 'a', '1', 0}, {'X', 'y'}, true},
      {"number differing", 27, word(5), word(6), true},
      {"number the same", 27, word(5), word(5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCamera cam;
    SyncTable t(&cam, {});
    const int32_t count = static_cast<int32_t>(c.set.size());
    ASSERT_TRUE(t.Set(c.index, c.set.data(), count));
    if (sync_table_is_text(c.index)) cam.params[c.index].text = c.held;
    else memcpy(&cam.params[c.index].value, c.held.data(), 4);
    uint8_t read[32];
    ASSERT_TRUE(t.Get(c.index, read));
    ASSERT_TRUE(t.Set(c.index, c.set.data(), count));
    EXPECT_EQ(cam.sent_count(78), c.sent_again ? 2u : 1u);
    if (sync_table_is_text(c.index) && c.sent_again) {
      EXPECT_EQ(cam.params[c.index].text, c.set);
    }
  }
}

TEST_F(SyncTableTest, IndexesOutsideTheTableAreRefused) {
  int32_t v = 0;
  SyncTableAttribute a{};
  for (int32_t index : {-1, -100, 89, 1000}) {
    SCOPED_TRACE(index);
    EXPECT_FALSE(table.Get(index, &v));
    EXPECT_FALSE(table.Set(index, 1));
    EXPECT_FALSE(table.Set(index, "a", 2));
    EXPECT_FALSE(table.GetAttribute(index, &a));
    EXPECT_FALSE(table.OverloadAttr(index, &a));
    EXPECT_FALSE(table.GetTargetValue(index, &v));
    EXPECT_FALSE(table.SetFlags(index, 0));
    EXPECT_EQ(table.GetFlags(index), 0u);
  }
  EXPECT_TRUE(camera.sent.empty());
  // Null result and attribute pointers where a transfer is needed.
  EXPECT_FALSE(table.Get(9, nullptr));
  EXPECT_FALSE(table.GetAttribute(9, nullptr));
  EXPECT_FALSE(table.OverloadAttr(9, nullptr));
  EXPECT_TRUE(camera.sent.empty());
}

}  // namespace
