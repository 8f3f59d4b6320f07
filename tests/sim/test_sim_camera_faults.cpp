// Camera faults arrive exactly as injected, and only on the camera they were set on: a twin camera with
// the same configuration gives the clean reference.
#include "camera_fixture.h"
#include "decoders.h"

using namespace simtest;

namespace {

std::vector<uint8_t> read_now(kp_device_file* f, uint32_t* status = nullptr) {
  Block b(0x83, kPacket);
  uint32_t bytes = 0;
  const uint32_t rc = issue(f, b, nullptr, &bytes);
  if (status) *status = rc;
  if (rc != KP_ERROR_SUCCESS) return {};
  return std::vector<uint8_t>(b.data(), b.data() + (bytes - 38));
}

std::vector<std::vector<uint8_t>> read_packets(kp_device_file* f, size_t n) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < n; ++i) out.push_back(read_now(f));
  return out;
}

struct FaultSim : CameraSim {
  void SetUp() override {
    CameraSim::SetUp();
    kp_test_clock_enable(1);  // the clock stands still unless a wait moves it: equal time stamps
  }
};

}  // namespace

TEST_F(FaultSim, CommandFaults) {
  const int id = plug_camera("vq/size=64x32", "CF-A");
  const int twin = plug_camera("vq/size=64x32", "CF-B");
  kp_device_file* f = open(id);
  kp_device_file* g = open(twin);
  const std::string own_id = command(f, "id");

  // A late reply: later replies queue behind it.
  ASSERT_EQ(kov_sim_camera_fault(id, KOV_SIM_CAM_REPLY_LATE, 1, 0, 300, "exp"), KOV_SIM_OK);
  uint64_t t0 = kp_steady_ms();
  EXPECT_EQ(command(g, "exp"), "10000");  // not on the twin
  EXPECT_EQ(kp_steady_ms(), t0);
  EXPECT_EQ(command(f, "gain"), "0");     // nor on another command
  std::vector<uint8_t> out(1024, 0);
  memcpy(out.data(), "exp", 3);
  ASSERT_EQ(transfer(f, 0x02, &out, 1024), 1024);
  memcpy(out.data(), "nframes", 8);
  ASSERT_EQ(transfer(f, 0x02, &out, 1024), 1024);
  {
    Block b(0x82, 1024);
    uint32_t bytes = 0;
    ASSERT_EQ(issue(f, b, nullptr, &bytes), KP_ERROR_SUCCESS);  // waits; the bus's clock runs to the reply
    EXPECT_EQ(b.text(), "10000");
    EXPECT_GE(kp_steady_ms(), t0 + 300);
  }
  {
    Block b(0x82, 1024);
    ASSERT_EQ(issue(f, b, nullptr), KP_ERROR_SUCCESS);
    EXPECT_EQ(b.text(), "0");  // "nframes", answered behind the late one
  }
  t0 = kp_steady_ms();
  EXPECT_EQ(command(f, "exp"), "10000");  // once only
  EXPECT_EQ(kp_steady_ms(), t0);

  // No reply: the command is logged without one, and the next command's reply is the next to come.
  ASSERT_EQ(kov_sim_camera_fault(id, KOV_SIM_CAM_REPLY_NONE, 1, 0, 0, "gain"), KOV_SIM_OK);
  memcpy(out.data(), "gain\0", 5);
  ASSERT_EQ(transfer(f, 0x02, &out, 1024), 1024);
  EXPECT_EQ(command(f, "blklvl"), "64");
  char cmd[64], reply[64];
  const int n = kov_sim_camera_log_count(id);
  EXPECT_EQ(kov_sim_camera_log_get(id, n - 2, cmd, sizeof cmd, reply, sizeof reply), 0);
  EXPECT_STREQ(cmd, "gain");

  // A reply without a zero byte in its transfer.
  ASSERT_EQ(kov_sim_camera_fault(id, KOV_SIM_CAM_REPLY_UNTERMINATED, 1, 0, 0, nullptr), KOV_SIM_OK);
  memcpy(out.data(), "exp\0", 4);
  ASSERT_EQ(transfer(f, 0x02, &out, 1024), 1024);
  std::vector<uint8_t> in;
  ASSERT_EQ(transfer(f, 0x82, &in, 1024), 1024);
  EXPECT_EQ(std::count(in.begin(), in.end(), 0), 0);
  EXPECT_EQ(std::string(in.begin(), in.begin() + 5), "10000");
  EXPECT_EQ(command(f, "exp"), "10000");

  // "id" replies: refused, empty, too long, with ',' or '.'; each once, and only for "id".
  struct IdCase {
    int kind;
    uint32_t value;
    std::function<bool(const std::string&)> ok;
  };
  const IdCase ids[] = {
      {KOV_SIM_CAM_ID_REFUSED, 0, [](const std::string& r) { return r == "error: Initializing"; }},
      {KOV_SIM_CAM_ID_EMPTY, 0, [](const std::string& r) { return r.empty(); }},
      {KOV_SIM_CAM_ID_LONG, 0, [](const std::string& r) { return r.size() == 300; }},
      {KOV_SIM_CAM_ID_LONG, 2000, [](const std::string& r) { return r.size() == 1023; }},
      {KOV_SIM_CAM_ID_COMMA, 0, [](const std::string& r) { return r.find(',') != std::string::npos; }},
      {KOV_SIM_CAM_ID_DOT, 0, [](const std::string& r) { return r.find('.') != std::string::npos; }},
  };
  for (const IdCase& c : ids) {
    SCOPED_TRACE(c.kind);
    ASSERT_EQ(kov_sim_camera_fault(id, c.kind, 1, 0, c.value, nullptr), KOV_SIM_OK);
    EXPECT_EQ(command(f, "sernum"), "CF-A");
    EXPECT_TRUE(c.ok(command(f, "id")));
    EXPECT_EQ(command(f, "id"), own_id);
    EXPECT_EQ(command(g, "id"), "VQ-CF-B");
  }
  // Two at once: the newest first.
  ASSERT_EQ(kov_sim_camera_fault(id, KOV_SIM_CAM_ID_EMPTY, 1, 0, 0, nullptr), KOV_SIM_OK);
  ASSERT_EQ(kov_sim_camera_fault(id, KOV_SIM_CAM_ID_REFUSED, 2, 0, 0, nullptr), KOV_SIM_OK);
  EXPECT_EQ(command(f, "id"), "error: Initializing");
  EXPECT_EQ(command(f, "id"), "error: Initializing");
  EXPECT_EQ(command(f, "id"), "");
  EXPECT_EQ(command(f, "id"), own_id);
  EXPECT_EQ(kov_sim_camera_fault(id, KOV_SIM_CAM_PACKET_SEQUENCE, 1, 0, 0, nullptr), KOV_SIM_E_ARGUMENT);  // Pelko only
  EXPECT_EQ(kov_sim_camera_fault(id, 99, 1, 0, 0, nullptr), KOV_SIM_E_ARGUMENT);

  // Unplug in the middle of a command: taken, never answered, the camera goes.
  ASSERT_EQ(kov_sim_camera_fault(id, KOV_SIM_CAM_UNPLUG_COMMAND, 1, 0, 0, "arm"), KOV_SIM_OK);
  memcpy(out.data(), "arm\0", 4);
  ASSERT_EQ(transfer(f, 0x02, &out, 1024), 1024);
  Block wait(0x82, 1024);
  EXPECT_EQ(issue(f, wait, nullptr), KP_ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(kov_sim_find("CF-A"), KOV_SIM_E_NO_DEVICE);
  EXPECT_EQ(command(g, "sernum"), "CF-B");
}

namespace {

struct FrameCase {
  const char* name;
  int kind;
  uint32_t where, value;
  // The faulty camera's packets, from the twin's clean ones (frame 0 then frame 1).
  std::function<std::vector<std::vector<uint8_t>>(const std::vector<std::vector<uint8_t>>& f0,
                                                  const std::vector<std::vector<uint8_t>>& f1)>
      expect;
};

std::vector<std::vector<uint8_t>> cat(std::vector<std::vector<uint8_t>> a, const std::vector<std::vector<uint8_t>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST_F(FaultSim, PacketFaults) {
  for (const char* options : {"vq/size=256x64/rate=free", "pelko/size=1440x40/rate=free"}) {
    SCOPED_TRACE(options);
    const bool vq = options[0] == 'v';
    const size_t n = vq ? 3 : 5;  // packets per frame: (56 + 32,768) / 16,380 up; 40 x 1,800 / 16,368 up
    std::vector<FrameCase> cases = {
        {"lost", KOV_SIM_CAM_PACKET_LOST, 1, 0,
         [](auto f0, auto f1) { f0.erase(f0.begin() + 1); return cat(f0, f1); }},
        {"duplicate", KOV_SIM_CAM_PACKET_DUPLICATE, 1, 0,
         [](auto f0, auto f1) { f0.insert(f0.begin() + 1, f0[1]); return cat(f0, f1); }},
        {"early", KOV_SIM_CAM_PACKET_EARLY, 1, 0,
         [](auto f0, auto f1) { f0.resize(2); return cat(f0, f1); }},
        {"order", KOV_SIM_CAM_PACKET_ORDER, 0, 0,
         [](auto f0, auto f1) { std::swap(f0[0], f0[1]); return cat(f0, f1); }},
        {"marker", KOV_SIM_CAM_PACKET_MARKER, 1, 0,
         [](auto f0, auto f1) { f0[1][0] = f0[1][1] = 0x91; return cat(f0, f1); }},
        {"short", KOV_SIM_CAM_PACKET_SHORT, 1, 100,
         [](auto f0, auto f1) { f0[1].resize(100); return cat(f0, f1); }},
        {"large", KOV_SIM_CAM_FRAME_LARGE, 0, 2,
         [](auto f0, auto f1) {
           for (int k = 0; k < 2; ++k) f0.push_back(f0.back());  // filled out with more of the same form
           return cat(f0, f1);
         }},
    };
    if (vq) {
      cases.push_back({"no ENDT", KOV_SIM_CAM_LIST_NO_ENDT, 0, 0, [](auto f0, auto f1) {
                         // Six pairs: the list ends without its "ENDT"; the stream moves up by 8 bytes.
                         std::vector<uint8_t> s;
                         for (auto& p : f0) s.insert(s.end(), p.begin() + 4, p.end());
                         s.erase(s.begin() + 48, s.begin() + 56);
                         s.insert(s.end(), 8, 0);
                         for (size_t i = 0; i < f0.size(); ++i) std::copy(s.begin() + i * 16380, s.begin() + (i + 1) * 16380, f0[i].begin() + 4);
                         f0[0][4 + 44] = 6;  // IOFF counts the pairs written
                         return cat(f0, f1);
                       }});
      cases.push_back({"IOFF", KOV_SIM_CAM_LIST_IOFF, 0, 9, [](auto f0, auto f1) {
                         f0[0][4 + 44] = 9;
                         return cat(f0, f1);
                       }});
    } else {
      cases.push_back({"sequence", KOV_SIM_CAM_PACKET_SEQUENCE, 2, 0, [](auto f0, auto f1) {
                         f0[2][2] = 3;
                         return cat(f0, f1);
                       }});
      cases.push_back({"no last bit", KOV_SIM_CAM_PACKET_NO_LAST, 0, 0, [](auto f0, auto f1) {
                         f0.back()[3] &= 0x7F;
                         return cat(f0, f1);
                       }});
    }
    int k = 0;
    for (const FrameCase& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string a = std::string(vq ? "PF-VQ-A" : "PF-PK-A") + std::to_string(k);
      const std::string b = std::string(vq ? "PF-VQ-B" : "PF-PK-B") + std::to_string(k++);
      const int id = plug_camera(options, a.c_str()), twin = plug_camera(options, b.c_str());
      kp_device_file* f = open(id, KP_SHARE_READ_WRITE);
      kp_device_file* g = open(twin, KP_SHARE_READ_WRITE);
      ASSERT_EQ(kov_sim_camera_fault(id, c.kind, 1, c.where, c.value, nullptr), KOV_SIM_OK);
      ASSERT_EQ(command(f, "arm"), "ok");
      ASSERT_EQ(command(g, "arm"), "ok");
      const auto f0 = read_packets(g, n), f1 = read_packets(g, n);
      const auto expected = c.expect(f0, f1);
      // The fault's "large" case: the extra packets are the frame's zero fill in its own layout.
      std::vector<std::vector<uint8_t>> got = read_packets(f, expected.size());
      if (c.kind == KOV_SIM_CAM_FRAME_LARGE) {
        for (size_t i = n; i < n + 2; ++i) {
          EXPECT_EQ(std::count(got[i].begin() + (vq ? 4 : 16), got[i].end(), 0), static_cast<long>(got[i].size() - (vq ? 4 : 16)));
          got[i] = expected[i];
        }
        if (!vq) {  // the last-packet bit moved to the last extra packet
          EXPECT_EQ(got[n - 1][3] & 0x80, 0);
          EXPECT_EQ(got[n + 1][3] & 0x80, 0x80);
          got[n - 1] = expected[n - 1];
        }
      }
      ASSERT_EQ(got.size(), expected.size());
      for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == expected[i]) << "packet " << i;
      EXPECT_TRUE(read_now(f) == read_now(g));  // the fault was for one frame
      EXPECT_EQ(command(f, "stop"), "ok");
      EXPECT_EQ(command(g, "stop"), "ok");
      close(f);
      close(g);
      kov_sim_unplug(id);
      kov_sim_unplug(twin);
    }
  }
}

TEST_F(FaultSim, DataStallAndUnplugInTheMiddleOfAFrame) {
  const int id = plug_camera("vq/size=256x64/rate=free", "ST-A");
  const int twin = plug_camera("vq/size=256x64/rate=free", "ST-B");
  kp_device_file* f = open(id);
  kp_device_file* g = open(twin);
  ASSERT_EQ(command(f, "arm"), "ok");
  ASSERT_EQ(command(g, "arm"), "ok");
  ASSERT_EQ(kov_sim_camera_fault(id, KOV_SIM_CAM_DATA_STALL, 2, 0, 0, nullptr), KOV_SIM_OK);
  for (int i = 0; i < 2; ++i) {
    Block b(0x83, kPacket);
    EXPECT_EQ(issue(f, b, nullptr), KP_ERROR_GEN_FAILURE);
    EXPECT_EQ(b.usb_status(), 0xC0000004u);  // a stall
  }
  EXPECT_TRUE(read_now(f) == read_now(g));  // nothing was lost to the stall

  ASSERT_EQ(kov_sim_camera_fault(id, KOV_SIM_CAM_UNPLUG_FRAME, 1, 1, 0, nullptr), KOV_SIM_OK);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(read_now(f) == read_now(g));  // the rest of frame 0
  EXPECT_TRUE(read_now(f) == read_now(g));  // packets 0 and 1 of the next frame
  EXPECT_TRUE(read_now(f) == read_now(g));
  uint32_t status = 0;
  EXPECT_TRUE(read_now(f, &status).empty());
  EXPECT_EQ(status, KP_ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(read_now(g).size(), kPacket);
  // The same camera plugs again, at the same path.
  const int again = kov_sim_camera_replug(id, nullptr);
  ASSERT_GT(again, 0);
  EXPECT_EQ(path(again), path(id));
  kp_device_file* h = open(again);
  EXPECT_EQ(command(h, "sernum"), "ST-A");
}
