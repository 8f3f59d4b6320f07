/* The camera interface library (libzuzuzuri_kov_camera_sdk.so): find the cameras by serial number, open
 * one, read and set its settings.
 *
 * Every function answers 0 on success or a result code: 1 to 16 come from the SDK main library and the
 * device modules, 1001 to 1005 are this library's own (see kov_camera_error). The text of the calling
 * thread's last failure is qm_camera_get_last_error().
 *
 * Threads: qm_camera_open_sdk and qm_camera_close_sdk are called while no other call into the library
 * runs. Everything else may be called from any thread, also on one camera from two threads; each thread
 * has its own reply buffer and last-error text. The frame callback runs on the camera's acquisition
 * thread, the connect and disconnect callbacks on the library's waiting threads (one per device module).
 * Owns: a camera handle is the library's from qm_camera_open_camera until qm_camera_close_camera; the text
 * of qm_camera_get_last_error belongs to the calling thread and stays valid until its next call. Output
 * texts are always ended with a zero byte inside the caller's buffer. The frame area given to the device
 * module is the camera's, reused while the frame size stays, and freed by qm_camera_close_camera.
 */
#ifndef KOV_CAMERA_CAMERA_SDK_H
#define KOV_CAMERA_CAMERA_SDK_H

#ifdef __cplusplus
extern "C" {
#endif

enum kov_camera_error {
  KOV_CAMERA_NO_ERROR = 0,
  KOV_CAMERA_INSUFFICIENT_BUFFER = 1001,
  KOV_CAMERA_UNSUPPORTED = 1002,
  KOV_CAMERA_INVALID_PARAMETER = 1003,
  KOV_CAMERA_INVALID_OPERATION = 1004,
  KOV_CAMERA_FIRMWARE_COMMAND = 1005
};

enum kov_camera_operation_mode { KOV_CAMERA_SOFTWARE_TRIGGERED = 0, KOV_CAMERA_HARDWARE_TRIGGERED = 1, KOV_CAMERA_BULB = 2 };
enum kov_camera_trigger_polarity { KOV_CAMERA_ACTIVE_HIGH = 0, KOV_CAMERA_ACTIVE_LOW = 1 };
enum kov_camera_eep_status {
  KOV_CAMERA_EEP_OFF = 0, KOV_CAMERA_EEP_ON_ACTIVE = 1, KOV_CAMERA_EEP_ON_INACTIVE = 2, KOV_CAMERA_EEP_ON_BULB = 3
};
enum kov_camera_data_rate {
  KOV_CAMERA_READOUT_FREQUENCY_0 = 0, KOV_CAMERA_READOUT_FREQUENCY_1 = 1, KOV_CAMERA_FPS_30 = 2, KOV_CAMERA_FPS_50 = 3
};
enum kov_camera_usb_port_type { KOV_CAMERA_USB_1_0 = 0, KOV_CAMERA_USB_2_0 = 1, KOV_CAMERA_USB_3_0 = 2, KOV_CAMERA_USB_OTHER = 3 };
enum kov_camera_sensor_type { KOV_CAMERA_MONOCHROME = 0, KOV_CAMERA_BAYER = 1, KOV_CAMERA_MONOCHROME_POLARIZED = 2 };
/* The colour of the pixel at the origin; the demosaic library's phase values. */
enum kov_camera_color_filter_phase {
  KOV_CAMERA_RED = 0, KOV_CAMERA_BLUE = 1, KOV_CAMERA_GREEN_LEFT_OF_RED = 2, KOV_CAMERA_GREEN_LEFT_OF_BLUE = 3
};
/* The polarizer angle of the pixel at the origin. */
enum kov_camera_polar_phase { KOV_CAMERA_POLAR_0 = 0, KOV_CAMERA_POLAR_45 = 1, KOV_CAMERA_POLAR_90 = 2, KOV_CAMERA_POLAR_135 = 3 };

/* Called on a waiting thread of the library when a camera is plugged in or pulled out. */
typedef void (*qm_camera_connect_callback)(const char* serial_number, int usb_port_type, void* context);
typedef void (*qm_camera_disconnect_callback)(const char* serial_number, void* context);

/* The library */
int qm_camera_open_sdk(void);
int qm_camera_close_sdk(void);
const char* qm_camera_get_last_error(void);

/* Discovery, open and close. Discovery writes the serial numbers separated by single blanks. */
int qm_camera_discover_available_cameras(char* serial_numbers, int length);
int qm_camera_open_camera(const char* serial_number, void** camera);
int qm_camera_close_camera(void* camera);

/* Texts; a text cut to the buffer answers 1. */
int qm_camera_get_model(void* camera, char* text, int length);
int qm_camera_get_name(void* camera, char* text, int length);
int qm_camera_get_serial_number(void* camera, char* text, int length);
int qm_camera_get_firmware_version(void* camera, char* text, int length);
int qm_camera_set_name(void* camera, const char* name);

/* Numbers */
int qm_camera_get_exposure_time(void* camera, long long* microseconds);
int qm_camera_get_image_width(void* camera, int* value);
int qm_camera_get_image_height(void* camera, int* value);
int qm_camera_get_sensor_pixel_size_bytes(void* camera, int* value);
int qm_camera_get_sensor_pixel_width(void* camera, double* nanometres);
int qm_camera_get_sensor_pixel_height(void* camera, double* nanometres);
int qm_camera_get_frame_time(void* camera, int* value);
int qm_camera_get_frames_per_trigger_zero_for_unlimited(void* camera, int* value);
int qm_camera_get_hot_pixel_correction_threshold(void* camera, int* value);
int qm_camera_get_binx(void* camera, int* value);
int qm_camera_get_biny(void* camera, int* value);
int qm_camera_get_sensor_readout_time(void* camera, int* value);
int qm_camera_get_bit_depth(void* camera, int* value);
int qm_camera_get_gain(void* camera, int* value);
int qm_camera_get_black_level(void* camera, int* value);
int qm_camera_get_timestamp_clock_frequency(void* camera, int* value);
int qm_camera_set_exposure_time(void* camera, long long microseconds);
int qm_camera_set_frames_per_trigger_zero_for_unlimited(void* camera, int value);
int qm_camera_set_hot_pixel_correction_threshold(void* camera, int value);
int qm_camera_set_binx(void* camera, int value);
int qm_camera_set_biny(void* camera, int value);
int qm_camera_set_gain(void* camera, int value);
int qm_camera_set_black_level(void* camera, int value);
int qm_camera_set_taps(void* camera, int value);
int qm_camera_set_roi(void* camera, int upper_left_x, int upper_left_y, int lower_right_x, int lower_right_y);

/* Region and sensor */
int qm_camera_get_roi(void* camera, int* upper_left_x, int* upper_left_y, int* lower_right_x, int* lower_right_y);
int qm_camera_get_sensor_width(void* camera, int* value);
int qm_camera_get_sensor_height(void* camera, int* value);
int qm_camera_get_roi_range(void* camera, int* min_upper_left_x, int* min_upper_left_y, int* min_lower_right_x,
                            int* min_lower_right_y, int* max_upper_left_x, int* max_upper_left_y,
                            int* max_lower_right_x, int* max_lower_right_y);

/* Modes and switches */
int qm_camera_get_operation_mode(void* camera, int* mode);
int qm_camera_set_operation_mode(void* camera, int mode);
int qm_camera_get_trigger_polarity(void* camera, int* polarity);
int qm_camera_set_trigger_polarity(void* camera, int polarity);
int qm_camera_get_is_operation_mode_supported(void* camera, int mode, int* supported);
int qm_camera_get_data_rate(void* camera, int* rate);
int qm_camera_set_data_rate(void* camera, int rate);
int qm_camera_get_is_data_rate_supported(void* camera, int rate, int* supported);
int qm_camera_get_is_led_on(void* camera, int* on);
int qm_camera_set_is_led_on(void* camera, int on);
int qm_camera_get_is_led_supported(void* camera, int* supported);
int qm_camera_get_eep_status(void* camera, int* status);
int qm_camera_set_is_eep_enabled(void* camera, int enabled);
int qm_camera_get_is_eep_supported(void* camera, int* supported);
int qm_camera_get_is_hot_pixel_correction_enabled(void* camera, int* enabled);
int qm_camera_set_is_hot_pixel_correction_enabled(void* camera, int enabled);
int qm_camera_get_taps(void* camera, int* taps);
int qm_camera_get_is_taps_supported(void* camera, int* supported);
int qm_camera_get_tap_balance_enable(void* camera, int* enabled);
int qm_camera_set_tap_balance_enable(void* camera, int enabled);
int qm_camera_get_is_nir_boost_supported(void* camera, int* supported);
int qm_camera_get_nir_boost_enable(void* camera, int* enabled);
int qm_camera_set_nir_boost_enable(void* camera, int enabled);
int qm_camera_get_is_cooling_supported(void* camera, int* supported);
int qm_camera_get_cooling_enable(void* camera, int* enabled);
int qm_camera_set_cooling_enable(void* camera, int enabled);
int qm_camera_get_usb_port_type(void* camera, int* port_type);
int qm_camera_get_communication_interface(void* camera, int* interface_type);

/* Ranges */
int qm_camera_get_gain_range(void* camera, int* minimum, int* maximum);
int qm_camera_get_image_width_range(void* camera, int* minimum, int* maximum);
int qm_camera_get_image_height_range(void* camera, int* minimum, int* maximum);
int qm_camera_get_exposure_time_range(void* camera, long long* minimum, long long* maximum);
int qm_camera_get_hot_pixel_correction_threshold_range(void* camera, int* minimum, int* maximum);
int qm_camera_get_binx_range(void* camera, int* minimum, int* maximum);
int qm_camera_get_biny_range(void* camera, int* minimum, int* maximum);
int qm_camera_get_frames_per_trigger_range(void* camera, int* minimum, int* maximum);
int qm_camera_get_model_string_length_range(void* camera, int* minimum, int* maximum);
int qm_camera_get_name_string_length_range(void* camera, int* minimum, int* maximum);
int qm_camera_get_serial_number_string_length_range(void* camera, int* minimum, int* maximum);
int qm_camera_get_black_level_range(void* camera, int* minimum, int* maximum);

/* Any get key or camera command, its reply into the caller's buffer (commands below 1,024 characters;
 * the frame keys "image_poll" and "image_wait_per_frame" are refused). */
int _internal_command(void* camera, const char* command, char* response, int size);
int _set_image_size_overrides(void* camera, int width, int height);

/* Colour, frame rate control, gain conversions */
int qm_camera_get_camera_sensor_type(void* camera, int* sensor_type);
int qm_camera_get_color_filter_array_phase(void* camera, int* phase);
int qm_camera_get_polar_phase(void* camera, int* phase);
int qm_camera_get_default_white_balance_matrix(void* camera, float matrix[9]);
int qm_camera_get_color_correction_matrix(void* camera, float matrix[9]);
/* The output needs 4,096 bytes: the reply is cut at 4,095 characters. */
int qm_camera_get_camera_color_correction_matrix_output_color_space(void* camera, char* color_space);
int qm_camera_set_is_frame_rate_control_enabled(void* camera, int enabled);
int qm_camera_get_is_frame_rate_control_enabled(void* camera, int* enabled);
int qm_camera_set_frame_rate_control_value(void* camera, double frames_per_second);
int qm_camera_get_frame_rate_control_value(void* camera, double* frames_per_second);
int qm_camera_get_frame_rate_control_value_range(void* camera, double* minimum, double* maximum);
int qm_camera_convert_gain_to_decibels(void* camera, int gain, double* decibels);
int qm_camera_convert_decibels_to_gain(void* camera, double decibels, int* gain);

/* Called on the camera's acquisition thread for each frame while armed with a callback. The image and
 * metadata belong to the device module until the callback returns. */
typedef void (*qm_camera_frame_available_callback)(void* camera, unsigned short* image, int frame_count,
                                                   unsigned char* metadata, int metadata_bytes, void* context);

/* Acquisition. Polling hands out a frame that stays valid until the next poll on the camera; disarm and
 * close wait for the acquisition thread, so they are not called from within the frame callback. */
int qm_camera_arm(void* camera, int frame_count);
int qm_camera_disarm(void* camera);
int qm_camera_issue_software_trigger(void* camera);
int qm_camera_get_is_armed(void* camera, int* armed);
int qm_camera_set_frame_available_callback(void* camera, qm_camera_frame_available_callback callback, void* context);
int qm_camera_get_frame_available_callback(void* camera, qm_camera_frame_available_callback* callback);
int qm_camera_get_pending_frame_or_null(void* camera, unsigned short** image, int* frame_count,
                                        unsigned char** metadata, int* metadata_bytes);
int qm_camera_get_image_poll_timeout(void* camera, int* milliseconds);
int qm_camera_set_image_poll_timeout(void* camera, int milliseconds);
int qm_camera_get_measured_frame_rate(void* camera, double* frames_per_second);

/* Notifications: setting a callback starts one waiting thread per device module, which runs until
 * qm_camera_close_sdk (clearing a callback does not stop it). A camera reported as connected can be
 * opened at once by its serial number. The callbacks return before the module's next event is taken. */
int qm_camera_set_camera_connect_callback(qm_camera_connect_callback callback, void* context);
int qm_camera_set_camera_disconnect_callback(qm_camera_disconnect_callback callback, void* context);

#ifdef __cplusplus
}
#endif

#endif
