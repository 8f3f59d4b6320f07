// The camera interface library through the SDK main library against scripted VQ and Pelko device modules:
// settings commands and replies, firmware phrases and last errors, discovery, open and close, gain
// conversions.
#include <stdio.h>
#include <string.h>

#include <functional>
#include <thread>
#include <vector>

#include "camera_sdk_fixture.h"

using namespace camera_test;

namespace {

// Drives the camera library with scripted device replies and checks four things per call: the
// returned code, the exact commands sent, the output written and the calling thread's last error
// text. Most settings run through one table, whose rows are turned into uniform calls by small
// adapters and replayed in a loop that opens, scripts, calls, checks, closes and resets. The later
// tests set up their own replies for firmware phrases, threads, discovery, gain conversion and
// text buffers. They share the fixture's camera handle and its two scripted modules. Reading a
// module's command log also empties it, so each read covers just the commands since the last one.
constexpr const char* kAllFeatures =
    "color eep fps gain blklvl polar_phase taps readout_frequency statusled NIR_boost cooling_mode sfr "
    "pixel_clock_count_base hot_pixel_correction";

std::string text_of(long long v) { return std::to_string(v); }
std::string text_of(int v) { return std::to_string(v); }
std::string text_of(double v) {
  char text[64];
  snprintf(text, sizeof text, "%g", v);
  return text;
}

// A call with one output, which starts as -7 so that an untouched output shows.
template <class T, class F>
std::function<int(void*, std::string&)> out(F f) {
  // The type T is named by the caller because it cannot be deduced from f. An expected "-7" beside
  // an error code means the getter wrote nothing, while "0" in the row "operation mode, failed
  // get" means it stored a value although the get failed with 13.
  return [f](void* c, std::string& o) {
    T v = static_cast<T>(-7);
    const int r = f(c, &v);
    o = text_of(v);
    return r;
  };
}
template <class F>
std::function<int(void*, std::string&)> none(F f) {
  // The output text stays empty, which matches the "" in rows without an output.
  return [f](void* c, std::string&) { return f(c); };
}

// One scripted answer. The key is the command text after "get" or "set": "hwtrig" answers the get,
// and "hwtrig none" the set with that argument. A nonzero code stands for a failure reported by
// the module itself.
struct Script {
  const char* key;
  int code;
  const char* reply;
};

// One table row. An empty sent text is a strict expectation: the call must be decided before any
// command reaches the device. The feature list comes last and has a default, so that just the rows
// about a missing feature need to name one.
struct Case {
  const char* name;
  std::function<int(void*, std::string&)> call;
  std::vector<Script> script;
  const char* sent;  // the command log, "id get key" lines
  int result;
  const char* output;  // "" when the call has none
  const char* discover = kAllFeatures;
};

TEST_F(CameraSdk, SettingsCommandsRepliesAndResults) {
  // The four outputs are joined so that a partial write shows. The reply "1 2 3" must give 1005
  // with all four still -7, so the getter may store nothing until it has read four numbers.
  auto roi = [](void* c, std::string& o) {
    int v[4] = {-7, -7, -7, -7};
    const int r = CAM(qm_camera_get_roi)(c, &v[0], &v[1], &v[2], &v[3]);
    o = text_of(v[0]) + " " + text_of(v[1]) + " " + text_of(v[2]) + " " + text_of(v[3]);
    return r;
  };
  // Fits any getter with a minimum and a maximum, which are read by two separate commands. The
  // rows pin down what half a failure leaves: a blklvl.min failing with 13 keeps -7 while the call
  // returns 0, and a gain.max of "abc" returns 1005 with 0 in both.
  auto range = [](auto f) {
    return [f](void* c, std::string& o) {
      int mn = -7, mx = -7;
      const int r = f(c, &mn, &mx);
      o = text_of(mn) + " " + text_of(mx);
      return r;
    };
  };
  // Unlike the region getter, this one stores numbers as it reads them: "1 2 x 4" leaves 1 and 2
  // in place and returns 1005. The array holds nine floats, so the reply of twelve numbers also
  // checks that writing stops after the ninth. The joined text ends in a blank, as do the expected
  // ones.
  auto matrix = [](void* c, std::string& o) {
    float m[9] = {-7, -7, -7, -7, -7, -7, -7, -7, -7};
    const int r = CAM(qm_camera_get_color_correction_matrix)(c, m);
    for (float v : m) o += text_of(static_cast<double>(v)) + " ";
    return r;
  };
  // Binds the arguments that follow the camera handle. They are captured by value, but a text
  // argument is captured as a pointer, so its characters must outlive the table.
  auto with = [](auto f, auto... args) { return [f, args...](void* c) { return f(c, args...); }; };
  // The mode stands between the handle and the output, an order the other adapters do not cover.
  // Modes 0 and 5 are answered without a command, 1 and 2 from the "iosetup" reply.
  auto mode_supported = [](int mode) {
    return [mode](void* c, std::string& o) {
      int v = -7;
      const int r = CAM(qm_camera_get_is_operation_mode_supported)(c, mode, &v);
      o = text_of(v);
      return r;
    };
  };
  // The response starts as "untouched" so that a refused command can be told from one that stored
  // an empty text.
  auto internal = [](const char* command) {
    return [command](void* c, std::string& o) {
      char response[64] = "untouched";
      const int r = CAM(_internal_command)(c, command, response, sizeof response);
      o = response;
      return r;
    };
  };
  // Must be declared before the table, which keeps pointers into it. Used whole, it is a command
  // of 1,024 characters. From its sixth character on it has 1,019, and "name " in front brings
  // that command to 1,024 again. Both must be refused with 1003, and for the name not even the
  // "unlock" command may go out.
  const std::string long_command(1024, 'x');
  // Some rows carry arithmetic. The corners in "roi.max" are inclusive, so 1439 gives a width of
  // 1439 + 1 = 1440. A frame rate of 29.9999 is sent in thousandths, 29999.9, cut to 29999 and not
  // rounded. Mode and polarity share the two words of "hwtrig", so changing one must read the
  // other first and send it back: "bulb lo" with mode 1 becomes "std lo".
  const Case cases[] = {
      {"set roi", none(with(CAM(qm_camera_set_roi), 0, 0, 1439, 1079)), {}, "1 set roi 0 0 1439 1079\n", 0, ""},
      {"set roi, negative corner", none(with(CAM(qm_camera_set_roi), -1, 0, 10, 10)), {}, "", 1003, ""},
      {"set roi, lower right 0", none(with(CAM(qm_camera_set_roi), 0, 0, 0, 10)), {}, "", 1003, ""},
      {"set exposure, all digits", none(with(CAM(qm_camera_set_exposure_time), 10000000000LL)), {},
       "1 set exp 10000000000\n", 0, ""},
      {"set exposure, negative", none(with(CAM(qm_camera_set_exposure_time), -1LL)), {}, "", 1003, ""},
      {"get exposure", out<long long>(CAM(qm_camera_get_exposure_time)), {{"exp", 0, "10000000000"}},
       "1 get exp\n", 0, "10000000000"},
      {"get width", out<int>(CAM(qm_camera_get_image_width)), {{"image_width", 0, " 1440 px"}},
       "1 get image_width\n", 0, "1440"},
      {"get width, not applicable", out<int>(CAM(qm_camera_get_image_width)),
       {{"image_width", 0, "not applicable"}}, "1 get image_width\n", 1005, "-7"},
      {"get width, too large for 32 bits", out<int>(CAM(qm_camera_get_image_width)),
       {{"image_width", 0, "99999999999"}}, "1 get image_width\n", 1005, "-7"},
      {"get width, module code", out<int>(CAM(qm_camera_get_image_width)), {{"image_width", 13, ""}},
       "1 get image_width\n", 13, "-7"},
      {"pixel width", out<double>(CAM(qm_camera_get_sensor_pixel_width)), {{"pixel_width_nm", 0, "3450.5"}},
       "1 get pixel_width_nm\n", 0, "3450.5"},
      {"set binx 0", none(with(CAM(qm_camera_set_binx), 0)), {}, "", 1003, ""},
      {"set biny 2", none(with(CAM(qm_camera_set_biny), 2)), {}, "1 set vbin 2\n", 0, ""},
      {"set frames per trigger", none(with(CAM(qm_camera_set_frames_per_trigger_zero_for_unlimited), 0)), {},
       "1 set nframes 0\n", 0, ""},
      {"hot pixel threshold", none(with(CAM(qm_camera_set_hot_pixel_correction_threshold), 655)), {},
       "1 set hot_pixel_correction threshold 655\n", 0, ""},
      {"get roi", roi, {{"roi", 0, "1 2 1439 1079"}}, "1 get roi\n", 0, "1 2 1439 1079"},
      {"get roi, three numbers", roi, {{"roi", 0, "1 2 3"}}, "1 get roi\n", 1005, "-7 -7 -7 -7"},
      {"sensor width", out<int>(CAM(qm_camera_get_sensor_width)), {{"roi.max", 0, "0 0 1439 1079"}},
       "1 get roi.max\n", 0, "1440"},
      {"sensor height", out<int>(CAM(qm_camera_get_sensor_height)), {{"roi.max", 0, "0 0 1439 1079"}},
       "1 get roi.max\n", 0, "1080"},
      {"sensor width, two numbers", out<int>(CAM(qm_camera_get_sensor_width)), {{"roi.max", 0, "0 0"}},
       "1 get roi.max\n", 1005, "-7"},
      {"operation mode std", out<int>(CAM(qm_camera_get_operation_mode)), {{"hwtrig", 0, "std hi"}},
       "1 get hwtrig\n", 0, "1"},
      {"operation mode bulb", out<int>(CAM(qm_camera_get_operation_mode)), {{"hwtrig", 0, "bulb lo"}},
       "1 get hwtrig\n", 0, "2"},
      {"operation mode, failed get", out<int>(CAM(qm_camera_get_operation_mode)), {{"hwtrig", 13, ""}},
       "1 get hwtrig\n", 13, "0"},
      {"set mode 0", none(with(CAM(qm_camera_set_operation_mode), 0)), {}, "1 set hwtrig none\n", 0, ""},
      {"set mode 0, refused", none(with(CAM(qm_camera_set_operation_mode), 0)), {{"hwtrig none", 7, " "}},
       "1 set hwtrig none\n", 7, ""},
      {"set mode 1 keeps polarity", none(with(CAM(qm_camera_set_operation_mode), 1)), {{"hwtrig", 0, "bulb lo"}},
       "1 get hwtrig\n1 set hwtrig std lo\n", 0, ""},
      {"set mode 2", none(with(CAM(qm_camera_set_operation_mode), 2)), {{"hwtrig", 0, "none hi"}},
       "1 get hwtrig\n1 set hwtrig bulb hi\n", 0, ""},
      {"polarity lo", out<int>(CAM(qm_camera_get_trigger_polarity)), {{"hwtrig", 0, "std lo"}},
       "1 get hwtrig\n", 0, "1"},
      {"polarity, one word", out<int>(CAM(qm_camera_get_trigger_polarity)), {{"hwtrig", 0, "none"}},
       "1 get hwtrig\n", 0, "-7"},
      {"set polarity low", none(with(CAM(qm_camera_set_trigger_polarity), 1)), {{"hwtrig", 0, "std hi"}},
       "1 get hwtrig\n1 get hwtrig\n1 set hwtrig std lo\n1 get hwtrig\n", 0, ""},
      {"set polarity unchanged", none(with(CAM(qm_camera_set_trigger_polarity), 0)), {{"hwtrig", 0, "std hi"}},
       "1 get hwtrig\n", 0, ""},
      {"mode 5 supported", mode_supported(5), {}, "", 0, "0"},
      {"mode 0 supported", mode_supported(0), {}, "", 0, "1"},
      {"mode 1, !t!s", mode_supported(1), {{"iosetup", 0, "!t!s"}}, "1 get iosetup\n", 0, "0"},
      {"mode 2, ts", mode_supported(2), {{"iosetup", 0, "ts"}}, "1 get iosetup\n", 0, "1"},
      {"mode 1, failed iosetup", mode_supported(1), {{"iosetup", 13, ""}}, "1 get iosetup\n", 13, "1"},
      {"set taps 3", none(with(CAM(qm_camera_set_taps), 3)), {}, "", 1002, ""},
      {"set taps 2", none(with(CAM(qm_camera_set_taps), 2)), {}, "1 set taps 2\n", 0, ""},
      {"set taps without the flag", none(with(CAM(qm_camera_set_taps), 1)), {}, "", 1002, "", "gain"},
      {"get taps", out<int>(CAM(qm_camera_get_taps)), {{"taps", 0, "1"}}, "1 get taps\n", 0, "1"},
      {"get taps, other word", out<int>(CAM(qm_camera_get_taps)), {{"taps", 0, "4"}}, "1 get taps\n", 1002, "-7"},
      {"data rate 3", none(with(CAM(qm_camera_set_data_rate), 3)), {}, "1 set fps 50\n", 0, ""},
      {"data rate 1", none(with(CAM(qm_camera_set_data_rate), 1)), {}, "1 set readout_frequency 1\n", 0, ""},
      {"data rate 4", none(with(CAM(qm_camera_set_data_rate), 4)), {}, "", 1003, ""},
      {"data rate 2 without fps", none(with(CAM(qm_camera_set_data_rate), 2)), {}, "", 1002, "", "readout_frequency"},
      {"get data rate fps", out<int>(CAM(qm_camera_get_data_rate)), {{"fps", 0, "30"}}, "1 get fps\n", 0, "2"},
      {"get data rate readout", out<int>(CAM(qm_camera_get_data_rate)), {{"readout_frequency", 0, "1"}},
       "1 get readout_frequency\n", 0, "1", "readout_frequency"},
      {"get data rate, other", out<int>(CAM(qm_camera_get_data_rate)), {{"fps", 0, "40"}}, "1 get fps\n", 1002, "-7"},
      {"led off", out<int>(CAM(qm_camera_get_is_led_on)), {{"statusled", 0, "off"}}, "1 get statusled\n", 0, "0"},
      {"set led", none(with(CAM(qm_camera_set_is_led_on), 1)), {}, "1 set statusled on\n", 0, ""},
      {"eep status", out<int>(CAM(qm_camera_get_eep_status)), {{"eep", 0, "on inactive"}}, "1 get eep\n", 0, "2"},
      {"eep without the flag", out<int>(CAM(qm_camera_get_eep_status)), {}, "", 1002, "-7", "gain"},
      {"gain without the flag", out<int>(CAM(qm_camera_get_gain)), {}, "", 1002, "-7", "color"},
      {"set gain", none(with(CAM(qm_camera_set_gain), 60)), {}, "1 set gain 60\n", 0, ""},
      {"set black level", none(with(CAM(qm_camera_set_black_level), -1)), {}, "", 1003, ""},
      {"gain range", range(CAM(qm_camera_get_gain_range)), {{"gain.min", 0, "0"}, {"gain.max", 0, "480"}},
       "1 get gain.min\n1 get gain.max\n", 0, "0 480"},
      {"gain range, unreadable", range(CAM(qm_camera_get_gain_range)),
       {{"gain.min", 0, "0"}, {"gain.max", 0, "abc"}}, "1 get gain.min\n1 get gain.max\n", 1005, "0 0"},
      {"gain range without the flag", range(CAM(qm_camera_get_gain_range)), {}, "", 0, "0 0", "color"},
      {"black level range", range(CAM(qm_camera_get_black_level_range)),
       {{"blklvl.min", 13, ""}, {"blklvl.max", 0, "255"}}, "1 get blklvl.min\n1 get blklvl.max\n", 0, "-7 255"},
      {"nir boost supported", out<int>(CAM(qm_camera_get_is_nir_boost_supported)), {{"NIR_boost.max", 0, "0"}},
       "1 get NIR_boost.max\n", 0, "0"},
      {"nir boost unsupported", none(with(CAM(qm_camera_set_nir_boost_enable), 1)), {{"NIR_boost.max", 0, "0"}},
       "1 get NIR_boost.max\n", 1002, ""},
      {"cooling on", none(with(CAM(qm_camera_set_cooling_enable), 1)), {{"cooling_mode.max", 0, "1"}},
       "1 get cooling_mode.max\n1 set cooling_mode 1\n", 0, ""},
      {"usb 3", out<int>(CAM(qm_camera_get_usb_port_type)), {{"usb_speed", 0, "USB 3.0"}}, "1 get usb_speed\n", 0, "2"},
      {"usb unknown", out<int>(CAM(qm_camera_get_usb_port_type)), {{"usb_speed", 0, "UNKNOWN"}},
       "1 get usb_speed\n", 1002, "-7"},
      {"communication interface", out<int>(CAM(qm_camera_get_communication_interface)), {}, "", 0, "2"},
      {"clock frequency without the flag", out<int>(CAM(qm_camera_get_timestamp_clock_frequency)),
       {{"pixel_clock_count_base", 0, "x"}}, "1 get pixel_clock_count_base\n", 1005, "0", "gain"},
      {"sensor type polar", out<int>(CAM(qm_camera_get_camera_sensor_type)), {{"color", 0, "none polar"}},
       "1 get color\n", 0, "2"},
      {"sensor type colour", out<int>(CAM(qm_camera_get_camera_sensor_type)), {{"color", 0, "color"}},
       "1 get color\n", 0, "1"},
      {"sensor type without the flag", out<int>(CAM(qm_camera_get_camera_sensor_type)), {}, "", 0, "0", "gain"},
      {"phase", out<int>(CAM(qm_camera_get_color_filter_array_phase)),
       {{"color_filter_phase", 0, "green_left_of_blue"}}, "1 get color_filter_phase\n", 0, "3"},
      {"phase in capitals", out<int>(CAM(qm_camera_get_color_filter_array_phase)),
       {{"color_filter_phase", 0, "GREEN_LEFT_OF_BLUE"}}, "1 get color_filter_phase\n", 1002, "-7"},
      {"polar phase", out<int>(CAM(qm_camera_get_polar_phase)), {{"polar_phase", 0, "135"}},
       "1 get polar_phase\n", 0, "3"},
      {"sfr value", none(with(CAM(qm_camera_set_frame_rate_control_value), 29.9999)), {}, "1 set sfr 29999\n", 0, ""},
      {"sfr enabled", out<int>(CAM(qm_camera_get_is_frame_rate_control_enabled)), {{"sfr", 0, "on 30000"}},
       "1 get sfr\n", 0, "1"},
      {"sfr value read", out<double>(CAM(qm_camera_get_frame_rate_control_value)), {{"sfr", 0, "on 30000"}},
       "1 get sfr\n", 0, "30"},
      {"sfr without the flag", none(with(CAM(qm_camera_set_is_frame_rate_control_enabled), 1)), {}, "", 1002, "",
       "gain"},
      {"matrix of twelve", matrix, {{"color_correction_matrix", 0, "1 2 3 4 5 6 7 8 9 10 11 12"}},
       "1 get color_correction_matrix\n", 0, "1 2 3 4 5 6 7 8 9 "},
      {"matrix with a word", matrix, {{"color_correction_matrix", 0, "1 2 x 4"}},
       "1 get color_correction_matrix\n", 1005, "1 2 -7 -7 -7 -7 -7 -7 -7 "},
      {"set name", none(with(CAM(qm_camera_set_name), "cam")), {}, "1 set unlock dl\n1 set name cam\n", 0, ""},
      {"internal command", internal("roi"), {{"roi", 0, "0 0 10 10"}}, "1 get roi\n", 0, "0 0 10 10"},
      {"internal command, frame key", internal("image_poll"), {}, "", 1003, "untouched"},
      {"internal command, frame wait key", internal("image_wait_per_frame"), {}, "", 1003, "untouched"},
      {"internal command, too long", internal(long_command.c_str()), {}, "", 1003, "untouched"},
      {"set name, too long", none(with(CAM(qm_camera_set_name), long_command.c_str() + 5)), {}, "", 1003, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The feature list is read when a camera opens, so each row needs a fresh open to have its own
    // flags.
    open_camera(c.discover);
    // Scripted after the open, so that these replies answer the call under test and not the
    // commands of opening.
    for (const Script& s : c.script) vq.reply("1", s.key, s.code, s.reply);
    std::string output;
    EXPECT_EQ(c.call(camera, output), c.result);
    // Compared as one text, so a missing, extra or reordered command fails the row. It is read
    // before the close, which keeps the close's own commands out.
    EXPECT_EQ(vq.sent(), c.sent);
    if (c.output[0]) {
      EXPECT_EQ(output, c.output);
    }
    // These three codes each have one text here. The 1005 rows hold replies that cannot be parsed,
    // which give the general firmware text; a recognised phrase gives its own text instead, as the
    // next test shows. Module codes such as 7 and 13 are not compared here.
    if (c.result == 1003) {
      EXPECT_EQ(last_error(), "Error: Invalid parameter");
    }
    if (c.result == 1002) {
      EXPECT_EQ(last_error(), "Error: Unsupported");
    }
    if (c.result == 1005) {
      EXPECT_EQ(last_error(), "Error: Firmware command");
    }
    // Stops the whole test on failure, because the next row opens the same device again.
    ASSERT_EQ(CAM(qm_camera_close_camera)(camera), 0);
    camera = nullptr;
    // Rows reuse keys such as "hwtrig" with different replies, and some script none, so a row must
    // not inherit the answers of the one before.
    vq.reset();
  }
}

TEST_F(CameraSdk, FirmwarePhrasesTurnRepliesIntoErrors) {
  struct Phrase {
    const char* name;
    int code;
    const char* reply;
    int result;
    const char* error;
  };
  // The order of the rows matters for the third: it follows two failures, so "no error" also shows
  // that a success replaces the earlier text. A phrase outranks the module's code, turning 13 into
  // 1005, while a blank reply leaves 7 as it is. With two phrases in one reply, the one that
  // stands first in the library's list wins, not the one that stands first in the text.
  const Phrase cases[] = {
      {"after other text", 0, "exp 5: Parameter out of range", 1005, "Error: Parameter out of range"},
      {"index order wins over position", 0, "Camera Running; Command not found", 1005, "Error: Command not found"},
      {"sync failure alone is no error", 0, "Image data sync failure", 0, "no error"},
      {"a phrase with a module code", 13, "Command locked", 1005, "Error: Command locked"},
      {"a module code with a blank reply", 7, " ", 7, "Error: Set data failed"},
      {"the module's 15", 15, "", 15, "Error: Insufficient buffer size"},
  };
  open_camera(kAllFeatures);
  for (const Phrase& c : cases) {
    SCOPED_TRACE(c.name);
    // The key includes the argument, so it answers the set command "exp 5". Each pass replaces the
    // reply for the same key, and no reset is needed.
    vq.reply("1", "exp 5", c.code, c.reply);
    EXPECT_EQ(CAM(qm_camera_set_exposure_time)(camera, 5), c.result);
    EXPECT_EQ(last_error(), c.error);
  }
}

TEST_F(CameraSdk, LastErrorsStayWithTheirThreads) {
  vq.devices("1,2");
  vq.reply("1", "sernum", 0, "A");
  vq.reply("2", "sernum", 0, "B");
  char list[16];
  // Opening goes by serial number, so discovery must run first to tie "A" and "B" to the ids 1 and
  // 2.
  ASSERT_EQ(CAM(qm_camera_discover_available_cameras)(list, sizeof list), 0);
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(CAM(qm_camera_open_camera)("A", &a), 0);
  ASSERT_EQ(CAM(qm_camera_open_camera)("B", &b), 0);
  vq.reply("1", "exp", 0, "Command locked");
  vq.reply("2", "exp", 13, "");
  std::string first_error, second_error, fresh;
  // The error text is fetched inside the thread that made the calls; fetched after the join, it
  // would be the main thread's text.
  auto run = [&](void* cam, std::string* error) {
    long long v;
    // Many repetitions make it likely that the two threads overlap, so that a shared error text
    // would show up as the wrong one. The results are ignored, since each call is meant to fail.
    for (int i = 0; i < 200; ++i) CAM(qm_camera_get_exposure_time)(cam, &v);
    *error = CAM(qm_camera_get_last_error)();
  };
  std::thread one(run, a, &first_error), two(run, b, &second_error);
  // This thread makes no camera call before it asks, so its text is empty and not "no error".
  std::thread three([&] { fresh = CAM(qm_camera_get_last_error)(); });
  // The joins come before the checks and the closes: the threads write the strings and use both
  // handles until they end.
  one.join();
  two.join();
  three.join();
  EXPECT_EQ(first_error, "Error: Command locked");
  EXPECT_EQ(second_error, "Error: Communication failure");
  EXPECT_EQ(fresh, "");
  EXPECT_EQ(CAM(qm_camera_close_camera)(a), 0);
  EXPECT_EQ(CAM(qm_camera_close_camera)(b), 0);
}

TEST_F(CameraSdk, DiscoveryBySerialNumber) {
  char list[64];
  // Filled with a visible character so that the empty result proves a terminator was written.
  memset(list, 'x', sizeof list);
  ASSERT_EQ(CAM(qm_camera_discover_available_cameras)(list, sizeof list), 0);
  EXPECT_STREQ(list, "");

  vq.devices("10,11");
  pelko.devices("20");
  vq.reply("10", "sernum", 0, "A1");
  vq.reply("11", "sernum", 0, "B2");
  pelko.reply("20", "sernum", 0, "C3");
  // The numbers of both modules are joined by single blanks, the VQ cameras before the Pelko ones.
  ASSERT_EQ(CAM(qm_camera_discover_available_cameras)(list, sizeof list), 0);
  EXPECT_STREQ(list, "A1 B2 C3");
  EXPECT_EQ(vq.sent(), "10 get sernum\n11 get sernum\n");

  // A buffer of exactly the text's length cuts one character.
  memset(list, 'x', sizeof list);
  // "A1 B2 C3" has eight characters and needs a ninth byte for the terminator, so eight bytes keep
  // seven characters. The cut text is still delivered along with the error.
  EXPECT_EQ(CAM(qm_camera_discover_available_cameras)(list, 8), 1001);
  EXPECT_STREQ(list, "A1 B2 C");
  EXPECT_EQ(last_error(), "Error: Insufficient buffer size");
  // With no room even for a terminator, the length counts as an invalid parameter and not as a
  // short buffer.
  EXPECT_EQ(CAM(qm_camera_discover_available_cameras)(list, 0), 1003);
  EXPECT_EQ(CAM(qm_camera_discover_available_cameras)(nullptr, 8), 1003);

  // An empty serial number is listed and mapped under the device id; the Pelko camera opens through the
  // Pelko module after the VQ module refused it.
  vq.reply("11", "sernum", 0, "");
  ASSERT_EQ(CAM(qm_camera_discover_available_cameras)(list, sizeof list), 0);
  EXPECT_STREQ(list, "A1 11 C3");
  void* cam = nullptr;
  // Drops the discovery commands from the log, so that the next read shows just what opening
  // sends.
  vq.sent();
  EXPECT_EQ(CAM(qm_camera_open_camera)("11", &cam), 0);
  EXPECT_EQ(vq.sent(), "11 set stop\n11 get discover\n11 get gain.disc\n");
  // The open returned 0, yet its gain table step leaves an error text behind. The return value
  // tells whether a call succeeded; the text alone does not.
  EXPECT_EQ(last_error(), "Error: Unsupported");  // no gain table
  EXPECT_EQ(CAM(qm_camera_close_camera)(cam), 0);
  EXPECT_EQ(CAM(qm_camera_open_camera)("C3", &cam), 0);
  // The Pelko log has not been read in this test and still holds the discovery commands, hence a
  // search and not a full comparison.
  EXPECT_NE(pelko.sent().find("20 get discover\n"), std::string::npos);
  EXPECT_EQ(CAM(qm_camera_close_camera)(cam), 0);

  // A camera that cannot be read ends discovery with its code and leaves the buffer alone.
  pelko.reply("20", "sernum", 13, "");
  strcpy(list, "kept");
  // The VQ cameras still answer, but none of their numbers may appear: the text is stored only
  // once every camera has been read.
  EXPECT_EQ(CAM(qm_camera_discover_available_cameras)(list, sizeof list), 13);
  EXPECT_STREQ(list, "kept");
  EXPECT_EQ(last_error(), "Error: Communication failure");
}

TEST_F(CameraSdk, OpenReadsFeaturesAndGainTable) {
  // A marker that is compared and not dereferenced; a failed open must leave the caller's handle
  // as it was.
  void* cam = reinterpret_cast<void*>(1);
  EXPECT_EQ(CAM(qm_camera_open_camera)("never discovered", &cam), 1002);
  EXPECT_EQ(cam, reinterpret_cast<void*>(1));
  EXPECT_EQ(CAM(qm_camera_open_camera)(nullptr, &cam), 1003);
  EXPECT_EQ(CAM(qm_camera_open_camera)("S1", nullptr), 1003);

  // Exact words only: "gainx" and "tap" set nothing.
  vq.reply("1", "gain.disc", 0, "table");
  // Entries are tenths of a decibel and the gain is the index: 0, 60 and 120 mean 0, 6 and 12 dB
  // for gains 0, 1 and 2. Both replies must be scripted before the open, which reads the table.
  vq.reply("1", "gain.table", 0, "0 60 120");
  open_camera("color gain taps gainx tap");
  int flag = -1;
  EXPECT_EQ(CAM(qm_camera_get_is_taps_supported)(camera, &flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(CAM(qm_camera_get_is_eep_supported)(camera, &flag), 0);
  EXPECT_EQ(flag, 0);
  // "blklvl" is missing from the feature list, so the getter refuses without sending a command.
  EXPECT_EQ(CAM(qm_camera_get_black_level)(camera, &flag), 1002);
  vq.reply("1", "gain.min", 0, "0");
  vq.reply("1", "gain.max", 0, "2");
  struct Conversion {
    double decibels;
    int gain;
  };
  // The nearest entry wins, and a tie goes to the higher gain: 9.0 lies midway between 6 and 12
  // and gives 2, while 8.9 is closer to 6 and gives 1. Values outside the table end at its first
  // or last gain.
  for (const Conversion& c : {Conversion{9.0, 2}, Conversion{8.9, 1}, Conversion{-1.0, 0}, Conversion{12.0, 2},
                              Conversion{100.0, 2}}) {
    int gain = -7;
    EXPECT_EQ(CAM(qm_camera_convert_decibels_to_gain)(camera, c.decibels, &gain), 0);
    EXPECT_EQ(gain, c.gain) << c.decibels;
  }
  double decibels = 0;
  EXPECT_EQ(CAM(qm_camera_convert_gain_to_decibels)(camera, 2, &decibels), 0);
  EXPECT_EQ(decibels, 12.0);
  // Three entries allow the gains 0 to 2, so 3 is refused.
  EXPECT_EQ(CAM(qm_camera_convert_gain_to_decibels)(camera, 3, &decibels), 1003);
  // Five pairs for five conversions from decibels: the range is read anew each time and not kept.
  // The conversions from gain to decibels use the table and send nothing.
  EXPECT_EQ(vq.sent(), "1 get gain.min\n1 get gain.max\n1 get gain.min\n1 get gain.max\n1 get gain.min\n"
                       "1 get gain.max\n1 get gain.min\n1 get gain.max\n1 get gain.min\n1 get gain.max\n");
}

TEST_F(CameraSdk, GainConversionsWithoutTable) {
  vq.reply("1", "gain.disc", 0, "table");
  vq.reply("1", "gain.table", 0, "not applicable");  // a table of one entry: no table
  vq.reply("1", "gain.min", 0, "0");
  vq.reply("1", "gain.max", 0, "480");
  open_camera("gain");
  struct Conversion {
    double decibels;
    int gain;
  };
  // Without a table the gain is ten times the decibels, rounded and then held within the range:
  // 6.04 gives 60.4 and so 60, 6.05 gives 60.5 and so 61, 100.0 gives 1000 and so 480, and -3.0
  // gives 0.
  for (const Conversion& c : {Conversion{6.04, 60}, Conversion{100.0, 480}, Conversion{-3.0, 0},
                              Conversion{6.05, 61}}) {
    int gain = -7;
    EXPECT_EQ(CAM(qm_camera_convert_decibels_to_gain)(camera, c.decibels, &gain), 0);
    EXPECT_EQ(gain, c.gain) << c.decibels;
  }
  int gain = -7;
  // Zero divided by zero is not a number, and every ordering comparison with it is false, so
  // limiting to the range would not catch it. It has to be refused on its own.
  EXPECT_EQ(CAM(qm_camera_convert_decibels_to_gain)(camera, 0.0 / 0.0, &gain), 1003);
  double decibels = 0;
  EXPECT_EQ(CAM(qm_camera_convert_gain_to_decibels)(camera, 60, &decibels), 0);
  EXPECT_EQ(decibels, 6.0);
}

TEST_F(CameraSdk, TextsAreCutToTheBuffer) {
  open_camera(kAllFeatures);
  struct Text {
    const char* reply;
    int length;
    int result;
    const char* text;
  };
  // The length includes the terminator: eight characters in eight bytes lose the last one, seven
  // fit, and a length of 1 leaves an empty text. A cut returns 1 here, whereas discovery returns
  // 1001 for the same situation.
  for (const Text& c : {Text{"ABCDEFGH", 8, 1, "ABCDEFG"}, Text{"ABCDEFG", 8, 0, "ABCDEFG"}, Text{"CS2100", 1, 1, ""}}) {
    vq.reply("1", "model", 0, c.reply);
    char text[16];
    memset(text, 'x', sizeof text);
    EXPECT_EQ(CAM(qm_camera_get_model)(camera, text, c.length), c.result);
    EXPECT_STREQ(text, c.text);
  }
  char text[4];
  EXPECT_EQ(CAM(qm_camera_get_model)(camera, text, 0), 1003);
  EXPECT_EQ(CAM(qm_camera_get_model)(nullptr, text, 4), 1003);
  // A zero size is refused even when the other one is valid.
  EXPECT_EQ(CAM(_set_image_size_overrides)(camera, 0, 5), 1003);
  EXPECT_EQ(CAM(_set_image_size_overrides)(camera, 5, 5), 0);
  // A colour space longer than 4,095 characters is cut there.
  const std::string long_space(5000, 's');
  vq.reply("1", "output_color_space", 0, long_space.c_str());
  // The getter takes no length, so the caller must provide 4,096 bytes: 4,095 characters and the
  // terminator. The filler would make the measured length exceed 4,095 if the terminator were
  // missing or late, and the string's own terminator keeps that measurement within bounds.
  std::string space(4096 + 16, 'x');
  EXPECT_EQ(CAM(qm_camera_get_camera_color_correction_matrix_output_color_space)(camera, space.data()), 0);
  EXPECT_EQ(strlen(space.c_str()), 4095u);
}

}  // namespace
