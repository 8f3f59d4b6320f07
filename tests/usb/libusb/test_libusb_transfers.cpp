// Device handles, asynchronous bulk transfers, control transfers and the synchronous bulk transfer.
#include <string.h>

#include <thread>

#include "kov_test/eventually.h"
#include "libusb_fixture.h"

using namespace libusb_test;

namespace {

using Handles = LibusbTest;

// A joined thread stays listed under /proc for a moment after its join returns, so the counts are read
// once they have settled: no transfer threads before the open, four of each while open, none after close.
TEST_F(Handles, OpenStartsEightNamedThreadsAndCloseEndsThem) {
  // Both names must show n in the same poll, so a moment where just one group has settled does not
  // pass.
  auto counts_are = [](int n) {
    return kov_test::eventually(
        [n] { return threads_named("thread_wait") == n && threads_named("thread_callback") == n; });
  };
  // Threads still listed from an earlier open would be counted with the new ones, so the exact
  // counts below need this baseline of zero.
  ASSERT_TRUE(counts_are(0));
  int id = 0;
  libusb_device_handle* h = open_camera(&id);
  ASSERT_NE(h, nullptr);
  // Read once, without polling: by the time open_camera has returned, the threads must already run
  // under their names.
  EXPECT_EQ(threads_named("thread_wait"), 4);
  EXPECT_EQ(threads_named("thread_callback"), 4);
  EXPECT_EQ(kov_sim_open_count(id), 1);
  libusb_close(h);
  EXPECT_TRUE(counts_are(0));
  EXPECT_EQ(kov_sim_open_count(id), 0);
}

using Transfers = LibusbTest;

// One submit per row, read back from the bus's request log and from its callback.
TEST_F(Transfers, SubmitTable) {
  int id = 0;
  libusb_device_handle* h = open_camera(&id);
  ASSERT_NE(h, nullptr);
  struct Case {
    unsigned char endpoint;
    // Capacity and length are separate on purpose: a transfer may be allocated with less room than
    // it later sends, and the rows marked "grows" start from 0.
    int capacity;  // libusb_alloc_transfer's argument
    int length;
    // With -1 the scripting step is skipped altogether, while 0 would script an empty packet.
    int in_data;   // IN bytes the camera has ready (-1: none scripted)
    bool stall;
    // Expected:
    bool issued;
    // Follows the transfer's room, not the length asked for: 16 bytes in a transfer of 1024 still
    // give 1024 here.
    uint32_t header_buffer_length;
    int result;
    int status;  // after the callback, or after a failed submit
    int actual_length;
  };
  // Failures come in two kinds. Endpoints 0x01 and 0x00 are turned down before a request reaches
  // the bus, so nothing is logged; the stalled last row is logged first and then refused. Both end
  // with the same result and status, so the log is what tells them apart.
  const Case cases[] = {
      {0x81, 64, 64, 64, false, true, 64, LIBUSB_SUCCESS, LIBUSB_TRANSFER_COMPLETED, 64},
      {0x81, 64, 64, 10, false, true, 64, LIBUSB_SUCCESS, LIBUSB_TRANSFER_COMPLETED, 10},  // short
      {0x02, 1024, 16, -1, false, true, 1024, LIBUSB_SUCCESS, LIBUSB_TRANSFER_COMPLETED, 16},
      {0x02, 0, 512, -1, false, true, 1024, LIBUSB_SUCCESS, LIBUSB_TRANSFER_COMPLETED, 512},  // grows
      {0x82, 1024, 100, 100, false, true, 1024, LIBUSB_SUCCESS, LIBUSB_TRANSFER_COMPLETED, 100},
      {0x81, 0, 512, 512, false, true, 512, LIBUSB_SUCCESS, LIBUSB_TRANSFER_COMPLETED, 512},  // grows
      {0x83, 4096, 32, 32, false, true, 4096, LIBUSB_SUCCESS, LIBUSB_TRANSFER_COMPLETED, 32},
      {0x01, 64, 16, -1, false, false, 0, LIBUSB_ERROR_IO, LIBUSB_TRANSFER_ERROR, 0},
      {0x00, 64, 16, -1, false, false, 0, LIBUSB_ERROR_IO, LIBUSB_TRANSFER_ERROR, 0},
      {0x02, 1024, 16, -1, true, true, 1024, LIBUSB_ERROR_IO, LIBUSB_TRANSFER_ERROR, 0},  // refused at once
  };
  const std::string caller = thread_name();
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "row " << i << " endpoint 0x" << std::hex << int{c.endpoint});
    // Cleared for each row, so that the count of requests checked below belongs to this submit
    // alone.
    kov_sim_log_clear();
    std::vector<unsigned char> out(static_cast<size_t>(c.length));
    // The row number shifts the pattern, so bytes left from another row would show. Row 2, byte 5
    // is 2 * 16 + 5 = 37; long rows wrap at 256.
    for (size_t k = 0; k < out.size(); ++k) out[k] = static_cast<unsigned char>(i * 16 + k);
    std::vector<unsigned char> ready(c.in_data > 0 ? static_cast<size_t>(c.in_data) : 0);
    for (size_t k = 0; k < ready.size(); ++k) ready[k] = static_cast<unsigned char>(0xC0 ^ k);
    if (c.in_data >= 0) {
      // Scripted before the submit, so the read finds its data waiting and the row needs no
      // further step to complete.
      ASSERT_EQ(kov_sim_script_in(id, c.endpoint, ready.data(), static_cast<uint32_t>(ready.size())), 0);
    }
    if (c.stall) {
      ASSERT_EQ(kov_sim_fault(id, c.endpoint, KOV_SIM_FAULT_FAIL, 1, 0), 0);
    }

    // Handed to the callback as user data, so it has to outlive the delivery; wait_for(1) below
    // keeps the row from ending first.
    Deliveries got;
    libusb_transfer* t = libusb_alloc_transfer(c.capacity);
    ASSERT_NE(t, nullptr);
    // An IN buffer starts as 0xEE throughout, which makes bytes the library did not write
    // recognisable. An OUT buffer is a copy of out, so the logged data can be compared with an
    // original the library was not given.
    std::vector<unsigned char> buffer = c.endpoint & 0x80 ? std::vector<unsigned char>(out.size(), 0xEE) : out;
    libusb_fill_bulk_transfer(t, h, c.endpoint, buffer.data(), c.length, Deliveries::callback, &got, 0);
    EXPECT_EQ(libusb_submit_transfer(t), c.result);
    if (c.result == LIBUSB_SUCCESS) {
      ASSERT_TRUE(got.wait_for(1));
      const Delivery d = got.snapshot()[0];
      EXPECT_EQ(d.transfer, t);
      EXPECT_EQ(d.status, c.status);
      EXPECT_EQ(d.actual_length, c.actual_length);
      EXPECT_EQ(d.thread_name, "thread_callback");
      // The callback must come from one of the library's threads, not from inside the submit on
      // this one.
      EXPECT_NE(d.thread, kp_thread_id());
      if (c.endpoint & 0x80) {
        // Compares as many bytes as were scripted, which relies on no row scripting more than its
        // length.
        EXPECT_TRUE(std::equal(ready.begin(), ready.end(), buffer.begin()));
        // Applies to the short row: 10 of 64 bytes arrive with values 0xC0 to 0xC9, and buffer[10]
        // must still be 0xEE.
        if (c.actual_length < c.length) {
          EXPECT_EQ(buffer[static_cast<size_t>(c.actual_length)], 0xEE);  // untouched
        }
      }
    } else {
      // After a failed submit the row waits for no callback; the status is read straight from the
      // transfer.
      EXPECT_EQ(t->status, c.status);
    }
    const std::vector<Request> issued = requests(id, USB_IOCTL_DATA_TRANSFER);
    // Fatal on a mismatch, because issued[0] is read next.
    ASSERT_EQ(issued.size(), c.issued ? 1u : 0u);
    if (c.issued) {
      const kov_sim_log_entry& e = issued[0].entry;
      EXPECT_EQ(e.endpoint, c.endpoint);
      // The request carries a 38-byte header and the payload in one block, sized by the length and
      // not by the room: 16 bytes make 54, even where the header's buffer length says 1024.
      EXPECT_EQ(e.in_length, 38u + static_cast<uint32_t>(c.length));
      EXPECT_EQ(e.out_length, 38u + static_cast<uint32_t>(c.length));
      EXPECT_EQ(e.buffer_length, c.header_buffer_length);
      EXPECT_EQ(e.overlapped, 1);
      if (!(c.endpoint & 0x80)) {
        EXPECT_EQ(issued[0].data, out);
      }
    }
    libusb_free_transfer(t);
  }
  libusb_close(h);
}

// Interleaves six reads and six writes on one handle, with a separate record for each direction.
// Order and thread can then be checked per endpoint, without assuming how reads and writes fall
// relative to each other.
TEST_F(Transfers, CallbacksRunOnTheirSlotsThreadInSubmissionOrder) {
  int id = 0;
  libusb_device_handle* h = open_camera(&id);
  ASSERT_NE(h, nullptr);
  Deliveries in, out;
  constexpr int kEach = 6;
  std::vector<libusb_transfer*> reads, writes;
  // Buffers 0 to 5 serve the reads and 6 to 11 the writes. The vector gets its full size here, so
  // the data pointers given to the transfers stay valid while they are in flight.
  std::vector<std::vector<unsigned char>> buffers(2 * kEach, std::vector<unsigned char>(8));
  for (int i = 0; i < kEach; ++i) {
    libusb_transfer* r = libusb_alloc_transfer(8);
    libusb_fill_bulk_transfer(r, h, 0x81, buffers[i].data(), 8, Deliveries::callback, &in, 0);
    ASSERT_EQ(libusb_submit_transfer(r), LIBUSB_SUCCESS);
    reads.push_back(r);
    libusb_transfer* w = libusb_alloc_transfer(8);
    libusb_fill_bulk_transfer(w, h, 0x02, buffers[kEach + i].data(), 8, Deliveries::callback, &out, 0);
    ASSERT_EQ(libusb_submit_transfer(w), LIBUSB_SUCCESS);
    writes.push_back(w);
  }
  // The reads pend until the camera has data; it answers them in order.
  for (int i = 0; i < kEach; ++i) {
    // The first byte numbers the packet and the rest are zero, so buffers[i][0] tells which packet
    // a read received.
    const unsigned char packet[8] = {static_cast<unsigned char>(i)};
    ASSERT_EQ(kov_sim_script_in(id, 0x81, packet, sizeof packet), 0);
  }
  ASSERT_TRUE(in.wait_for(kEach));
  ASSERT_TRUE(out.wait_for(kEach));
  const std::vector<Delivery> r = in.snapshot(), w = out.snapshot();
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(r[i].transfer, reads[i]);
    EXPECT_EQ(buffers[i][0], i);
    // Each delivery is compared with the first of its direction: six equal ids mean one thread
    // served them all.
    EXPECT_EQ(r[i].thread, r[0].thread);
    EXPECT_EQ(w[i].transfer, writes[i]);
    EXPECT_EQ(w[i].thread, w[0].thread);
  }
  EXPECT_NE(r[0].thread, w[0].thread);
  // Freed after both waits, when all twelve callbacks have been recorded and the library no longer
  // holds the transfers.
  for (libusb_transfer* t : reads) libusb_free_transfer(t);
  for (libusb_transfer* t : writes) libusb_free_transfer(t);
  libusb_close(h);
}

TEST_F(Transfers, CancellationOfPendingAndEndedTransfers) {
  int id = 0;
  libusb_device_handle* h = open_camera(&id);
  ASSERT_NE(h, nullptr);
  Deliveries got;
  unsigned char buffer[64];
  libusb_transfer* t = libusb_alloc_transfer(64);
  libusb_fill_bulk_transfer(t, h, 0x81, buffer, sizeof buffer, Deliveries::callback, &got, 0);
  ASSERT_EQ(libusb_submit_transfer(t), LIBUSB_SUCCESS);
  EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_BUSY);  // in flight: its fields are the library's
  // Waits until the bus holds the read, so that the cancellation meets a request that is really
  // pending.
  ASSERT_TRUE(eventually([&] { return kov_sim_pending_count(id, 0x81) == 1; }));
  EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_SUCCESS);
  // The cancel call's success just says the request was accepted; the outcome arrives through the
  // callback, as with any other end.
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.snapshot()[0].status, LIBUSB_TRANSFER_CANCELLED);
  EXPECT_EQ(got.snapshot()[0].actual_length, 0);
  EXPECT_EQ(kov_sim_pending_count(id, 0x81), 0);

  // Ended and delivered: nothing to cancel, answered at once.
  const uint64_t start = kp_steady_ms();
  EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_OTHER);
  // The bound shows that cancelling an ended transfer returns without waiting for a callback that
  // will not come.
  EXPECT_LT(kp_steady_ms() - start, 150u);

  // It can be submitted again after its callback, also from inside the callback.
  struct Again {
    // A fresh record, apart from the outer one that already holds the cancelled delivery, so
    // wait_for(2) counts these two alone.
    Deliveries got;
    // One resubmit makes two deliveries: the first call sees 1 and submits again, the second sees
    // 0 and stops.
    int resubmits = 1;
    static void LIBUSB_CALL callback(libusb_transfer* t) {
      auto* a = static_cast<Again*>(t->user_data);
      // Recorded before the resubmit, since from then on the transfer's fields belong to the
      // library again.
      a->got.record(t);  // the second one is the transfer's last use: the test frees it then
      if (a->resubmits-- > 0) {
        EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_SUCCESS);
      }
    }
  } again;
  const unsigned char two[2][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  // Both packets are queued in advance, so the read submitted from inside the callback also finds
  // data.
  kov_sim_script_in(id, 0x81, two[0], 4);
  kov_sim_script_in(id, 0x81, two[1], 4);
  libusb_fill_bulk_transfer(t, h, 0x81, buffer, sizeof buffer, Again::callback, &again, 0);
  ASSERT_EQ(libusb_submit_transfer(t), LIBUSB_SUCCESS);
  ASSERT_TRUE(again.got.wait_for(2));
  EXPECT_EQ(again.got.snapshot()[1].actual_length, 4);
  // Both reads share this buffer, so 5 here shows that the second packet has overwritten the
  // first.
  EXPECT_EQ(buffer[0], 5);
  libusb_free_transfer(t);
  libusb_close(h);
}

TEST_F(Transfers, PulledOutUnderPendingTransfers) {
  int id = 0;
  libusb_device_handle* h = open_camera(&id);
  ASSERT_NE(h, nullptr);
  Deliveries got;
  unsigned char buffers[3][16];
  std::vector<libusb_transfer*> ts;
  // Two reads queue on one endpoint and a third waits on another, so the removal has to end both a
  // queue and a separate endpoint.
  const unsigned char endpoints[3] = {0x81, 0x81, 0x83};
  for (int i = 0; i < 3; ++i) {
    ts.push_back(libusb_alloc_transfer(16));
    libusb_fill_bulk_transfer(ts[i], h, endpoints[i], buffers[i], 16, Deliveries::callback, &got, 0);
    ASSERT_EQ(libusb_submit_transfer(ts[i]), LIBUSB_SUCCESS);
  }
  // No data was scripted, so the reads have nothing to complete them and the removal is what ends
  // them.
  ASSERT_EQ(kov_sim_unplug(id), 0);
  ASSERT_TRUE(got.wait_for(3));
  for (const Delivery& d : got.snapshot()) {
    EXPECT_EQ(d.status, LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_EQ(d.actual_length, 0);
  }
  // Later requests are refused at once.
  EXPECT_EQ(libusb_submit_transfer(ts[0]), LIBUSB_ERROR_IO);
  // A read caught by the removal reports NO_DEVICE through its callback, while one submitted
  // afterwards fails at the submit and is marked ERROR.
  EXPECT_EQ(ts[0]->status, LIBUSB_TRANSFER_ERROR);
  unsigned char d[18];
  EXPECT_EQ(libusb_control_transfer(h, 0x80, 6, 0x0100, 0, d, 18, 0), LIBUSB_ERROR_IO);
  for (libusb_transfer* t : ts) libusb_free_transfer(t);
  libusb_close(h);
}

TEST_F(Transfers, CloseDeliversTransfersInFlight) {
  int id = 0;
  libusb_device_handle* h = open_camera(&id);
  ASSERT_NE(h, nullptr);
  // The callbacks free their transfers, as programs do; every one runs before libusb_close returns.
  struct Freeing {
    // Atomic because the callbacks run on the library's threads, and transfers on different
    // endpoints may be delivered by different ones.
    std::atomic<int> cancelled{0};
    std::atomic<int> calls{0};
    static void LIBUSB_CALL callback(libusb_transfer* t) {
      auto* f = static_cast<Freeing*>(t->user_data);
      // The status must be read before the submit below, because a refused submit overwrites it
      // with LIBUSB_TRANSFER_ERROR.
      if (t->status == LIBUSB_TRANSFER_CANCELLED) ++f->cancelled;
      EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_IO);  // the handle is closing
      ++f->calls;
      libusb_free_transfer(t);
    }
  } freeing;
  // All five reads may share this block, since no data is scripted and none of them completes with
  // any.
  std::vector<unsigned char> buffer(256);
  const unsigned char endpoints[] = {0x81, 0x81, 0x82, 0x83, 0x81};
  for (unsigned char ep : endpoints) {
    // Room for 0 bytes with a length of 64: the transfer has to grow at the submit. The pointer is
    // not kept, as the callback frees it.
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t, h, ep, buffer.data(), 64, Freeing::callback, &freeing, 0);
    ASSERT_EQ(libusb_submit_transfer(t), LIBUSB_SUCCESS);
  }
  libusb_close(h);
  // Checked without waiting: a callback still running after the close would show up as a count
  // below 5.
  EXPECT_EQ(freeing.calls.load(), 5);
  EXPECT_EQ(freeing.cancelled.load(), 5);
  EXPECT_EQ(kov_sim_pending_count(id, KOV_SIM_EP_ANY), 0);
  EXPECT_EQ(kov_sim_open_count(id), 0);
}

// ---- Control transfers ----

using Control = LibusbTest;

TEST_F(Control, SetupDataAndCounts) {
  int id = 0;
  libusb_device_handle* h = open_camera(&id);
  ASSERT_NE(h, nullptr);
  const unsigned char answer[6] = {10, 20, 30, 40, 50, 60};
  // Scripted once, yet the first three rows all expect to read from it, each with another length.
  ASSERT_EQ(kov_sim_script_control_in(id, 0x21, answer, sizeof answer), 0);
  struct Case {
    uint8_t request_type;
    uint8_t request;
    uint16_t value, index, length;
    // The mask clears bits 2 to 4: 0xFF arrives as 0xE3 and 0x5C as 0x40.
    uint8_t received_type;  // request type & 0xE3
    int result;
  };
  const Case cases[] = {
      {0xC0, 0x21, 0x1234, 0x5678, 6, 0xC0, 6},   // vendor IN: the scripted answer
      {0xC0, 0x21, 1, 2, 4, 0xC0, 4},             // shorter than the answer
      {0xC0, 0x21, 1, 2, 8, 0xC0, 6},             // longer: the bytes moved
      {0x41, 0x30, 7, 8, 5, 0x41, 5},             // vendor OUT to the interface
      {0xFF, 0x22, 0, 0, 3, 0xE3, LIBUSB_ERROR_IO},  // IN without answer: the camera refuses
      {0x5C, 0x31, 0, 0, 0, 0x40, 0},             // bits 2 to 4 cleared; no data
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "request 0x" << std::hex << int{c.request});
    kov_sim_log_clear();
    unsigned char data[16];
    // The pattern does two jobs: it is the data an OUT request sends, and in an IN request it
    // marks the bytes that were not written.
    for (int i = 0; i < 16; ++i) data[i] = static_cast<unsigned char>(0x70 + i);
    EXPECT_EQ(libusb_control_transfer(h, c.request_type, c.request, c.value, c.index, data, c.length, 123), c.result);
    const std::vector<Request> r = requests(id, USB_IOCTL_CONTROL_TRANSFER);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].entry.setup.request_type, c.received_type);
    EXPECT_EQ(r[0].entry.setup.request, c.request);
    EXPECT_EQ(r[0].entry.setup.value, c.value);
    EXPECT_EQ(r[0].entry.setup.index, c.index);
    EXPECT_EQ(r[0].entry.setup.length, c.length);
    // An IN request also sends its full block, header plus room for the answer: a length of 6
    // gives 44.
    EXPECT_EQ(r[0].entry.in_length, 38u + c.length);
    if (c.request_type & 0x80) {
      if (c.result > 0) {
        EXPECT_EQ(memcmp(data, answer, static_cast<size_t>(c.result)), 0);
      }
      // Applies to the row that asks for 8 bytes and gets 6: data[6] must still be 0x76.
      if (c.result >= 0 && c.result < c.length) {
        EXPECT_EQ(data[c.result], 0x70 + c.result);  // untouched behind
      }
    } else {
      EXPECT_EQ(r[0].data, std::vector<unsigned char>(data, data + c.length));
    }
  }

  // The header's inline helper reads the device's own descriptor through it.
  unsigned char d[18] = {};
  EXPECT_EQ(libusb_get_descriptor(h, LIBUSB_DT_DEVICE, 0, d, sizeof d), 18);
  EXPECT_EQ(d[0], 18);
  EXPECT_EQ(d[1], LIBUSB_DT_DEVICE);
  // Descriptor words are little-endian, and the shift binds tighter than the OR: bytes 0x01 and
  // 0x40 give 0x4001.
  EXPECT_EQ(d[8] | d[9] << 8, kVendor);
  EXPECT_EQ(d[10] | d[11] << 8, 0x4001);
  libusb_close(h);
}

TEST_F(Control, GivesUpAfterFiveSecondsOnceTheCancellationHasEnded) {
  int id = 0;
  libusb_device_handle* h = open_camera(&id);
  ASSERT_NE(h, nullptr);
  // Switched on before the request, so the five seconds are measured on the test clock and not
  // waited out in real time.
  kp_test_clock_enable(1);
  ASSERT_EQ(kov_sim_fault(id, KOV_SIM_EP_CONTROL, KOV_SIM_FAULT_NEVER, 1, 0), 0);
  unsigned char data[64];
  const uint64_t start = kp_steady_ms();
  // The time-out passed is 0, yet the call still has to give up by itself after its fixed five
  // seconds.
  EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0x21, 0, 0, data, sizeof data, 0), LIBUSB_ERROR_TIMEOUT);
  EXPECT_GE(kp_steady_ms() - start, 5000u);
  EXPECT_LT(kp_steady_ms() - start, 10000u);  // no second wait
  EXPECT_EQ(kov_sim_pending_count(id, KOV_SIM_EP_CONTROL), 0);  // ended before the block was released
  libusb_close(h);
}

// ---- Synchronous bulk transfers ----

TEST_F(Transfers, SynchronousBulkTransfers) {
  int id = 0;
  libusb_device_handle* h = open_camera(&id);
  ASSERT_NE(h, nullptr);
  unsigned char out[16] = {1, 2, 3};
  // A value no transfer can report, so the check for 16 proves that the call wrote the count.
  int actual = -1;
  kov_sim_log_clear();
  EXPECT_EQ(libusb_bulk_transfer(h, 0x02, out, sizeof out, &actual, 0), LIBUSB_SUCCESS);
  EXPECT_EQ(actual, 16);
  ASSERT_EQ(requests(id, USB_IOCTL_DATA_TRANSFER).size(), 1u);

  const unsigned char ready[5] = {9, 8, 7, 6, 5};
  kov_sim_script_in(id, 0x81, ready, sizeof ready);
  unsigned char in[64] = {};
  // A short read counts as success: 5 of the 64 bytes asked for arrive, and the count is how the
  // caller learns it.
  EXPECT_EQ(libusb_bulk_transfer(h, 0x81, in, sizeof in, &actual, 1000), LIBUSB_SUCCESS);
  EXPECT_EQ(actual, 5);
  EXPECT_EQ(in[0], 9);

  // Nothing comes: its time-out ends it (on the test clock).
  kp_test_clock_enable(1);
  // Reset, so that the 0 expected after the time-out cannot be a leftover from the read before.
  actual = -1;
  EXPECT_EQ(libusb_bulk_transfer(h, 0x81, in, sizeof in, &actual, 2000), LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(actual, 0);
  // The timed-out request must have ended before the call returned, as the caller is then free to
  // reuse its buffer.
  EXPECT_EQ(kov_sim_pending_count(id, 0x81), 0);
  // Endpoint 0x01 is refused here just as in the submit table, so the synchronous call passes a
  // failed submit on to its caller.
  EXPECT_EQ(libusb_bulk_transfer(h, 0x01, in, sizeof in, &actual, 0), LIBUSB_ERROR_IO);
  libusb_close(h);
}

}  // namespace
