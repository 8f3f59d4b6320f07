// Camera firmware models of the simulated bus: the VQ and Pelko cameras. Internal to libkov_camera_sim.so.
//
// A camera serves three endpoints: commands out (0x02), replies in (0x82) and image packets in (0x83);
// every other endpoint stalls. Its model functions run under the bus lock and take the camera's own
// lock; nothing calls into the bus while holding a camera lock (the bus is called afterwards, with the
// camera lock released), so the lock order is always bus, then camera.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kov/camera_sim.h"

namespace kov_sim::fw {

constexpr int kCommandOut = 0x02;
constexpr int kReplyIn = 0x82;
constexpr int kDataIn = 0x83;
constexpr uint32_t kReplySize = 1024;     // one reply transfer
constexpr uint32_t kPacketSize = 16384;   // one image packet
constexpr uint32_t kVqPayload = 16380;    // VQ: bytes after the 4-byte lead
constexpr uint32_t kPelkoHeader = 16;
constexpr uint32_t kPelkoPayload = kPacketSize - kPelkoHeader;
constexpr uint32_t kVqHeaderWord = 0x00009090u;
constexpr uint16_t kMarker = 0x9090;
constexpr uint16_t kVqProduct = 0x4001;
constexpr uint16_t kPelkoProduct = 0x4002;
constexpr uint32_t kMinRoi = 32;          // smallest region side
constexpr uint32_t kMaxSide = 16384;
constexpr uint32_t kMaxPixels = 1u << 26;
constexpr int kTagListPairs = 7;          // the VQ camera's list: KOV, FCNT, IFMT, IWID, IHEI, IOFF, ENDT

enum class Family { Vq, Pelko };

// What a camera is plugged with: the keys of a configuration entry.
struct Config {
  Family family = Family::Vq;
  std::string serial;
  uint16_t vendor_id = 0, product_id = 0;
  uint32_t speed = 0;
  int kind = KOV_SIM_KIND_MONO;
  int phase = 0;               // colour-filter phase (bayer) or polar phase index (polar)
  uint32_t width = 0, height = 0;
  uint32_t bits = 0;
  bool packed = false;
  uint32_t calibration_lines = 0;
  std::string id;              // empty: derived from the serial
  uint32_t fps = 0;
  bool free_rate = false;
};

// Fills in the family's defaults and checks the whole record; false with the reason otherwise.
bool complete_config(Config* c, std::string* why);
// "vq/kind=bayer/size=640x480": model name, then KEY=VALUE options. false with the reason.
bool parse_options(const char* text, Config* out, std::string* why);
std::string format_options(const Config& c);
std::string default_id(const Config& c);
const char* phase_word(int kind, int phase);

// ---- Pictures ----
// The region a frame shows and how it is read out. Image columns are (x1 - x0 + 1) / hbin.
struct Geometry {
  int kind = KOV_SIM_KIND_MONO;
  int phase = 0;
  uint32_t bits = 12;
  uint32_t sensor_width = 0, sensor_height = 0;
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  uint32_t hbin = 1, vbin = 1;
  uint32_t width() const { return (x1 - x0 + 1) / hbin; }
  uint32_t height() const { return (y1 - y0 + 1) / vbin; }
};

// The frame's 16-bit picture (width x height, row after row). Binned pixels are the truncated mean.
void render(const Geometry& g, uint32_t frame_count, uint16_t* out);
// Only the moving bar depends on the frame count: the image columns it covers in a frame, and the
// picture of some columns alone (every row).
void bar_columns(const Geometry& g, uint32_t frame_count, uint32_t* c_from, uint32_t* c_to);
void render_columns(const Geometry& g, uint32_t frame_count, uint32_t c_from, uint32_t c_to, uint16_t* out);
// Pelko calibration lines: `lines` rows of the image's width.
void render_calibration(const Geometry& g, uint32_t lines, uint16_t* out);

// Pixel packings. n is a multiple of 4.
void pack_vq12(const uint16_t* in, size_t n, uint8_t* out);     // 3 bytes per 2 pixels
void pack_vq10(const uint16_t* in, size_t n, uint8_t* out);     // 5 bytes per 4 pixels, 40-bit little-endian
void pack_pelko10(const uint16_t* in, size_t n, uint8_t* out);  // 4 high bytes, then the low bits
uint32_t pelko_line_pad(uint32_t columns);

// VQ column-balance factor of a gain and sensor column.
float column_factor(int gain, uint32_t column);

// ---- Cameras ----
struct Span {
  size_t offset;
  uint32_t length;
};

struct CameraFault {
  int kind;
  int remaining;
  uint32_t where;
  uint32_t value;
  std::string match;
};

struct Reply {
  std::string text;
  uint64_t due = 0;
  bool unterminated = false;
};

struct LogLine {
  std::string command, reply;
  bool replied;
};

// A numeric setting. Flags: kReadOnly (set only directly), kIdleOnly (refused while streaming),
// kGeometry (checked with the region and binning even when set directly).
enum : uint32_t { kReadOnly = 1, kIdleOnly = 2, kGeometry = 4 };
struct IntParam {
  int64_t value, min, max;
  uint32_t flags;
  int64_t initial;
};

class Camera {
 public:
  Camera(int device, const Config& config);

  // Model functions (bus lock held).
  int32_t out(int endpoint, const uint8_t* data, uint32_t length);
  int32_t in(int endpoint, uint8_t* data, uint32_t capacity);
  void detach(int endpoint);

  // Control API.
  const Config& config() const { return config_; }
  int device() const { return device_; }
  bool plugged();
  int get(const std::string& name, std::string* reply);
  int set(const std::string& name, const std::string& value, std::string* reply);
  int log_count();
  int log_get(int index, LogLine* out);
  void log_clear();
  int trigger(int level);
  uint64_t dropped();
  uint64_t frames_sent();
  int picture(uint32_t frame_count, uint32_t flags, uint16_t* out, size_t count);
  int fault(const CameraFault& f);
  void fault_clear();
  int column_balance(int gain, float* out, uint32_t columns);

 private:
  // What to ask of the bus once the camera lock is released.
  struct Actions {
    bool ready = false;
    uint64_t wake = 0;
    bool unplug = false;
  };
  void act(const Actions& a);

  // Commands.
  std::string execute(const std::string& command, bool direct, Actions& a);
  std::string int_command(const std::string& name, const std::string& suffix, const std::vector<std::string>& args,
                          bool direct);
  std::string word_command(const std::string& name, const std::string& suffix, const std::vector<std::string>& args,
                           bool direct);
  std::string roi_command(const std::string& suffix, const std::vector<std::string>& args, bool direct);
  std::string prnu_command(const std::vector<std::string>& args);
  std::string vstor_command(const std::vector<std::string>& args);
  std::string text_command(const std::string& name, const std::string& suffix, const std::vector<std::string>& args,
                           const std::string& rest, bool direct);
  std::string trigger_command(const std::string& suffix, const std::vector<std::string>& args, bool direct);
  std::string sfr_command(const std::string& suffix, const std::vector<std::string>& args, bool direct);
  std::string eep_command(const std::string& suffix, const std::vector<std::string>& args);
  std::string action(const std::string& word, Actions& a);
  std::string description(const std::string& name) const;
  void add_int(const char* name, int64_t value, int64_t min, int64_t max, uint32_t flags = 0);
  std::string discover_list() const;
  bool take_command_fault(const std::string& command, CameraFault* out);
  bool take_frame_fault(int kind, CameraFault* out);
  void command_arrived(const std::string& command, Actions& a);

  // Parameters.
  int64_t value(const char* name) const;
  std::string check_geometry(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, int64_t hbin, int64_t vbin) const;
  Geometry geometry() const;
  uint64_t period_us() const;
  uint64_t readout_us() const;

  // Streaming.
  void arm(uint64_t now);
  void stop();
  void start_burst(uint64_t now);
  void advance(uint64_t now);
  void produce(uint64_t frames, uint64_t timestamp_us);
  bool start_frame(uint64_t now);
  void build_frame(uint32_t frame_count, uint64_t timestamp_us);
  void build_vq(uint32_t frame_count);
  void build_pelko(uint32_t frame_count, uint64_t timestamp_us);
  void apply_frame_faults();
  int32_t send_packets(uint8_t* data, uint32_t capacity, Actions& a);
  int32_t send_reply(uint8_t* data, uint32_t capacity, uint64_t now, Actions& a);
  uint64_t next_due_ms() const;

  const int device_;
  const Config config_;
  std::mutex lock_;
  bool attached_ = true;

  // Parameters.
  std::map<std::string, IntParam> ints_;
  std::map<std::string, std::string> words_;  // on/off and other word settings, texts
  uint32_t x0_ = 0, y0_ = 0, x1_ = 0, y1_ = 0;
  int hwtrig_mode_ = 0;  // 0 none, 1 std, 2 bulb
  bool trigger_low_ = false;
  bool sfr_on_ = false;
  bool eep_on_ = false;
  bool unlocked_ = false;
  std::string discover_override_;
  bool discover_overridden_ = false;
  std::string gain_table_override_;

  // Command channel.
  std::deque<Reply> replies_;
  std::deque<LogLine> log_;
  std::vector<CameraFault> faults_;

  // Stream.
  struct Slot {
    uint32_t frame_count;
    uint64_t timestamp_us;
  };
  bool armed_ = false;
  uint64_t arm_us_ = 0;
  int64_t burst_left_ = 0;  // frames still to make in this burst; -1 without end
  uint64_t last_us_ = 0;    // when the burst's last frame fell due (or it began)
  uint32_t frame_counter_ = 0;
  std::deque<Slot> queue_;
  size_t queue_frames_ = 4;
  bool frame_active_ = false;
  std::vector<uint8_t> buffer_;
  std::vector<Span> packets_;
  size_t next_packet_ = 0;
  bool early_next_ = false;
  int64_t unplug_after_ = -1;  // packet index after which the device goes
  int stall_reads_ = 0;
  bool line_level_ = false;
  bool bulb_open_ = false;
  uint64_t dropped_ = 0, sent_ = 0;
  std::vector<uint16_t> pixels_;  // the picture of the last frame built (cached_ tells which)
  std::vector<uint8_t> stream_;
  // What pixels_ and the pixel part of stream_ hold: the picture of one frame in one layout. A frame in
  // the same layout is drawn and packed again only in the columns where the bar was and is.
  struct Cached {
    bool valid = false;
    Geometry g;
    uint32_t frame_count = 0;
    uint32_t calibration_lines = 0;
    size_t stream_offset = 0;  // where the pixels start in stream_
    bool packed = false;
  } cached_;
  struct Columns {
    uint32_t from, to;
  };
  // Draws the frame into pixels_; answers the columns that changed, or false when all did.
  bool draw(const Geometry& g, uint32_t frame_count, uint32_t calibration_lines, size_t stream_offset,
            std::vector<Columns>* changed);
};

// The camera plugged as a bus device (null when there is none); kept after unplug for its log and
// configuration.
std::shared_ptr<Camera> camera_of(int device);

}  // namespace kov_sim::fw
