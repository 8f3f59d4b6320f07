// One simulated older camera: its sync table, text commands, tap-balance flash, frame source, command log
// and faults, behind one byte stream in each direction.
//
// Lock rule: every member is guarded by `lock_`; no function holds it while it calls the bus, the
// platform's waits or another camera. Waiting functions (receive, frame take) wait on the platform's
// events with the lock released, so the test clock applies. The USB form is served from the bus's model
// functions (the bus lock is then held and taken before `lock_`, never after).
#pragma once

#include <stdint.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "kov/older_camera_sim.h"
#include "kov/platform.h"

namespace kov_sim::older {

struct Entry {
  int32_t value = 0;
  char text[32] = {};
  bool is_text = false;
  bool present = true;
  bool read_only = false;
  kov_older_attribute attribute = {};
};

struct Fault {
  int kind;
  int remaining;  // 0: until cleared
  uint32_t param;
  std::string prefix;  // text faults
};

// One stretch of the reply stream; bytes become readable at `ready_ms`.
struct Chunk {
  std::vector<uint8_t> bytes;
  size_t position = 0;
  uint64_t ready_ms = 0;
};

class Camera {
 public:
  Camera(int id, int transport, const std::string& serial, const std::string& options, std::string* error);
  ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  int id() const { return id_; }
  int transport() const { return transport_; }
  const std::string& serial() const { return serial_; }
  const std::string& options() const { return options_; }
  int usb_device = 0;  // set once by the registry before the camera is shared

  // Applies one "KEY=VALUE"; false with a reason for an unknown key or a bad value.
  bool set_option(const std::string& item, std::string* error);
  // The same on a plugged camera: the sync table and the flash return to their power-on state under the
  // new option (frame count, log and faults stay).
  bool change_option(const std::string& item, std::string* error);

  // ---- The stream ----
  int32_t send(const uint8_t* data, int32_t length);
  // Copies up to capacity readable bytes; *wait_ms receives how long until more become readable
  // (UINT64_MAX: nothing queued). Answers the count, or a negative fault result.
  int32_t take_reply(uint8_t* out, uint32_t capacity, uint64_t* wait_ms);
  int32_t recv(uint8_t* out, int32_t length, uint32_t timeout_ms);  // blocking form (in process)
  void inject(const uint8_t* data, uint32_t length);

  // ---- Frames ----
  // Builds the next frame when one is due: 1 with the bytes and info, 0 not yet (*wait_ms: until due,
  // UINT64_MAX: none expected), or KOV_OLDER_E_GONE.
  int next_frame(std::vector<uint8_t>* bytes, kov_older_frame_info* info, uint64_t* wait_ms);
  int32_t frame_take(uint8_t* buffer, uint32_t capacity, uint32_t timeout_ms, kov_older_frame_info* info);
  void frame_cancel();
  void frame_refused(const kov_older_frame_info& info, uint32_t capacity);
  int source_frame(uint32_t frame_number, uint16_t* out, size_t capacity, kov_older_frame_info* info);
  int geometry(kov_older_frame_info* info);
  void trigger();
  int frames_sent();
  int frames_refused();

  // ---- State for the control API ----
  bool get_value(int index, int32_t* value);
  bool set_value(int index, int32_t value);
  bool set_text(int index, const char* text);
  bool get_text(int index, char* out, size_t out_len);
  bool get_attribute(int index, kov_older_attribute* out);
  bool set_attribute(int index, const kov_older_attribute& attribute);
  bool set_present(int index, bool present);
  void flash_geometry(int32_t* page_size, int32_t* pages);
  bool flash_read(uint32_t address, void* out, uint32_t length);
  bool flash_write(uint32_t address, const void* data, uint32_t length);
  void flash_erase();
  bool flash_build(int rows, int taps, const float* millivolts, const float* gains);

  void add_fault(const Fault& fault);
  void clear_faults();
  int log_count();
  bool log_get(int position, kov_older_log_entry* out);
  void log_clear();
  void log_note(const char* text);

  // Marks the camera unplugged: waiting calls end with KOV_OLDER_E_GONE.
  void gone();
  bool is_gone();

 private:
  void reset_table();
  void build_default_flash();
  void parse_input();
  void command_datagram(const uint8_t* d, uint32_t total);
  void text_datagram(const std::string& text);
  std::string text_reply(const std::string& text);
  std::string tb_reply(const std::string& text);
  void queue_sync_reply(uint8_t command, const uint8_t* data, uint16_t data_length, uint8_t exception,
                        kov_older_log_entry* log);
  void queue_text_reply(const std::string& body, kov_older_log_entry* log);
  void queue_bytes(std::vector<uint8_t> bytes, uint64_t delay_ms);
  void refuse(const char* why, uint8_t command);
  uint8_t set_entry(int index, int32_t value, int32_t* now);
  int32_t read_entry(int index);
  bool take_fault(int kind, uint32_t* param, int index = -1);
  bool take_text_fault(const std::string& text);
  void push_log(const kov_older_log_entry& entry);
  void fire(int frames);
  void compute_geometry(int32_t* width, int32_t* height, int32_t* row0, int32_t* taps, int32_t* vbin,
                        int32_t* bits, int32_t* packed);
  void build_source(uint32_t frame, int32_t width, int32_t height, int32_t row0, int32_t vbin, int32_t bits,
                    std::vector<uint16_t>* out);
  void wake_replies();
  void wake_frames();

  const int id_;
  const int transport_;
  const std::string serial_;
  const std::string options_;
  std::mutex lock_;
  kp_event* reply_event_ = nullptr;
  kp_event* frame_event_ = nullptr;

  // Configuration.
  std::string kind_ = "mono";
  int32_t sensor_w_ = 640, sensor_h_ = 480, taps_ = 1, bits_ = 12, clock_ = 20, phase_ = 1;
  std::string rev_ = "2000", model_ = "kovcam", fpga_ = "2a00", name_ = "older camera", cfa_, colorspace_ = "CCIR 709",
              ir_ = "none", filler_ = "\r\n>";
  std::string ccm_[9], dwb_[9];
  float tap_gain_[4] = {1.0f, 1.04f, 0.97f, 1.02f};
  int32_t page_size_ = 0x200, pages_ = 0x80, table_rows_ = 16, calc_polls_ = 0, fps_ = 100, packed_ = -1;
  bool flash_erased_ = false, hbin_share_ = false, noise_ = false;

  // State.
  Entry table_[89];
  int32_t calc_left_ = 0;
  bool armed_ = false, trig_sw_ = false, trig_cl_ = false, trig_a_ = false, gone_ = false, cancel_frames_ = false;
  int pending_frames_ = 0;  // triggered frames still to send
  uint64_t next_due_ms_ = 0;
  uint32_t frame_number_ = 0;
  int sent_ = 0, refused_ = 0;
  std::vector<uint8_t> flash_, page_;
  std::vector<uint8_t> input_;
  std::deque<Chunk> replies_;
  std::vector<Fault> faults_;
  std::vector<kov_older_log_entry> log_;
};

// Parses "KEY=VALUE/KEY=VALUE..." into items (empty items skipped).
std::vector<std::string> split_options(const std::string& options);

}  // namespace kov_sim::older
