// TextProtocol against a simulated older camera over the in-process channel, on the test clock: the
// command datagram, reply lengths at their bounds, the cut filler, buffers too small or null, a silent
// camera and a reply that stops half-way, and commands refused before they go out.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "TextProtocol.h"
#include "kov/platform.h"
#include "kov_test/logger_readback.h"
#include "sim_channel.h"

namespace {

using namespace kov::plugin_sdk;
using kov_sdk_test::Bytes;
using kov_sdk_test::drain;
using kov_sdk_test::SimChannel;

// Fixture for one simulated camera, its channel and a TextProtocol on top. text_ keeps the pointer
// given to SetCamera, so channel_ has to outlive it, and log_ reads through logger_, which is
// therefore declared first.
class TextProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.ok());
    log_.start();
    kp_test_clock_enable(1);
    id_ = kov_sdk_test::plug_older("GW-TEXT1", "model=zoric-5/fpga=2b01");
    ASSERT_GT(id_, 0);
    channel_ = std::make_unique<SimChannel>(id_);
    text_ = std::make_unique<TextProtocol>("GW-TEXT1", lock_);
    text_->SetCamera(channel_.get());
  }
  // text_ goes first, while the channel and the camera behind it still exist. Recording stops
  // before the logger library is unloaded, and the test clock is turned off again for whichever
  // test runs next.
  void TearDown() override {
    text_.reset();
    kov_older_reset();
    kp_test_clock_enable(0);
    log_.record(0);
    kp_lib_unload(logger_);
  }
  // The camera stays silent for the next command and the stream holds this reply instead.
  void script(const Bytes& reply) {
    kov_older_fault(id_, KOV_OLDER_FAULT_SILENT, 1, 0);
    kov_older_inject(id_, reply.data(), static_cast<uint32_t>(reply.size()));
  }
  // A reply is the byte 10, a two-byte length with the high byte first, then the text. The length
  // is used as given and not checked against the text: 4096 becomes 0x10, 0x00.
  static Bytes reply(const std::string& text, uint32_t length) {
    Bytes b = {10, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    b.insert(b.end(), text.begin(), text.end());
    return b;
  }
  // The text may match in part, but level and source name must be exact and all three must hold
  // for the same entry.
  bool logged_containing(const std::string& part, int level) {
    for (const auto& e : log_.entries_of("TextProtocol"))
      if (e.text.find(part) != std::string::npos && e.level == level && e.file == "TextProtocol") return true;
    return false;
  }

  void* logger_ = kp_lib_load("zuzuzuri_kov_logger.dll");
  kov_test::LoggerReadBack log_{logger_};
  int id_ = 0;
  ChannelLock lock_;
  std::unique_ptr<SimChannel> channel_;
  std::unique_ptr<TextProtocol> text_;
};

TEST_F(TextProtocolTest, InfoGoesOutAsOneDatagramAndItsReplyLosesTheFiller) {
  char buffer[256];
  ASSERT_TRUE(text_->Exchange("info\r\n", buffer, sizeof buffer, 5000));
  ASSERT_EQ(channel_->sent().size(), 1u);
  // Byte 9 marks a command; 0, 6 is its length, high byte first, which counts the CR and LF.
  EXPECT_EQ(channel_->sent()[0], (Bytes{9, 0, 6, 'i', 'n', 'f', 'o', '\r', '\n'}));
  EXPECT_STREQ(buffer, "info\r\nmodel: zoric-5\r\nserial: GW-TEXT1\r\nrev: 2000\r\nFPGA: 2b01");
  EXPECT_TRUE(drain(id_).empty());
}

TEST_F(TextProtocolTest, ReplyLengths) {
  struct Case {
    const char* what;
    uint32_t length;
    std::string text;
    int32_t capacity;
    std::string expect;  // the buffer's first bytes afterwards
    size_t untouched_from;
  };
  const std::string long_text(4095, 'L');
  // The last three bytes of a reply are filler and come out as zeros, so 4095 leaves 4092 letters.
  // In the cut case the filler lies beyond the 64-byte buffer: 63 characters and a terminator
  // remain.
  const Case cases[] = {
      {"L = 0 copies nothing", 0, "", 64, "", 0},
      {"L = 2: every byte zeroed", 2, "ab", 64, std::string(2, '\0'), 2},
      {"L = 5: two characters and three zeros", 5, "abcde", 64, std::string("ab\0\0\0", 5), 5},
      {"L = 4,095 is accepted", 4095, long_text, 4096, std::string(4092, 'L') + std::string(3, '\0'), 4095},
      {"a reply longer than the buffer is cut and terminated", 100, std::string(100, 'c'), 64,
       std::string(63, 'c') + std::string(1, '\0'), 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script(reply(c.text, c.length));
    // Longer than the largest capacity used, 4096, and filled with a marker, so a write past the
    // capacity shows up.
    std::string buffer(4200, 'Q');
    ASSERT_TRUE(text_->Exchange("name\r\n", buffer.data(), c.capacity, 0));
    EXPECT_EQ(buffer.substr(0, c.expect.size()), c.expect);
    EXPECT_EQ(buffer.find_first_not_of('Q', c.untouched_from), std::string::npos);
    // The cut reply must be consumed too: its 36 surplus bytes would otherwise be read as the
    // header of the next case's reply.
    EXPECT_TRUE(drain(id_).empty());
  }
}

TEST_F(TextProtocolTest, LengthOf4096IsRefusedAndANullBufferDrains) {
  script(reply(std::string(4096, 'R'), 4096));
  char buffer[64] = "untouched";
  ASSERT_TRUE(text_->Send("name\r\n"));
  EXPECT_FALSE(text_->Recv(buffer, sizeof buffer, 5000));
  EXPECT_TRUE(logged_containing("***ERROR***: TextProtocol::Recv() - bad length value 4096\n", 0));
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_EQ(drain(id_).size(), 4096u);  // the refused reply's text is left on the channel

  ASSERT_TRUE(text_->Send("name\r\n"));
  // With no buffer the reply is still read to its end, which keeps the stream at a reply boundary.
  EXPECT_TRUE(text_->Recv(nullptr, 0, 0));
  EXPECT_TRUE(drain(id_).empty());
  ASSERT_TRUE(text_->Exchange("name\r\n", buffer, sizeof buffer, 0));  // the next exchange is in step
  EXPECT_STREQ(buffer, "name \"older camera\"");
}

TEST_F(TextProtocolTest, SilentCameraAndAReplyThatStopsHalfWay) {
  kov_older_fault(id_, KOV_OLDER_FAULT_SILENT, 0, 0);
  ASSERT_TRUE(text_->Send("info\r\n"));
  uint64_t start = kp_steady_ms();
  EXPECT_FALSE(text_->Recv(nullptr, 0, 5000));
  EXPECT_GE(kp_steady_ms() - start, 5000u);
  EXPECT_LE(kp_steady_ms() - start, 5600u);
  // Stage 1 waits for the three header bytes; none came, so three are still due and the index is
  // 0.
  EXPECT_TRUE(logged_containing("stage 1, timeout (timeout_ms:5000) bytes_to_recv:3 rx_index:0 str:\"\"", 0));
  char unterminated[8];
  memset(unterminated, 'Z', sizeof unterminated);
  EXPECT_FALSE(text_->Recv(unterminated, sizeof unterminated, 5000));  // printed within its capacity
  EXPECT_TRUE(logged_containing("str:\"ZZZZZZZZ\"", 0));

  kov_older_fault_clear(id_);
  // The header promises ten characters and four follow. Stage 2 thus stops at index 3 + 4 = 7 with
  // 10 - 4 = 6 bytes due.
  script({10, 0, 10, 'a', 'b', 'c', 'd'});
  ASSERT_TRUE(text_->Send("info\r\n"));
  start = kp_steady_ms();
  EXPECT_FALSE(text_->Recv(nullptr, 0, 5000));
  EXPECT_GE(kp_steady_ms() - start, 5000u);
  EXPECT_TRUE(logged_containing(
      "***ERROR***: stage 2, timeout (timeout_ms:5000) bytes_to_recv:6 rx_index:7 str:\"\"", 0));
}

TEST_F(TextProtocolTest, CommandsRefusedBeforeTheyGoOut) {
  // With the three header bytes, 252 characters make a datagram of 255 bytes; one more character
  // is refused.
  const std::string longest(252, 'a'), too_long(253, 'a');
  EXPECT_FALSE(text_->Send(too_long.c_str()));
  EXPECT_FALSE(text_->Send(nullptr));
  EXPECT_TRUE(channel_->sent().empty());
  ASSERT_TRUE(text_->Send(longest.c_str()));
  ASSERT_EQ(channel_->sent().size(), 1u);
  EXPECT_EQ(channel_->sent()[0].size(), 255u);
  EXPECT_EQ(channel_->sent()[0][2], 252);
  // Takes the reply to the long command off the channel before the next step.
  EXPECT_TRUE(text_->Recv(nullptr, 0, 0));

  // A transport that took only part of the datagram: nothing was sent as far as the caller knows.
  kov_older_fault(id_, KOV_OLDER_FAULT_SEND_SHORT, 1, 0);
  EXPECT_FALSE(text_->Send("info\r\n"));

  // SetCamera is not called on this one, so both directions must fail, logged at level 2 where the
  // receive errors above use level 0.
  TextProtocol detached("", lock_);
  char buffer[16];
  EXPECT_FALSE(detached.Send("info\r\n"));
  EXPECT_FALSE(detached.Recv(buffer, sizeof buffer, 0));
  EXPECT_TRUE(logged_containing("m_Camera is 0", 2));
}

}  // namespace
