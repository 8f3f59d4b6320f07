// The camera object's parameter operations against a simulated older camera, on the test clock: one table
// over the 73 ids that stand for a sync table entry or answer on the host (read and write: datagram sent,
// value in force, data written, result), the exposure unit, the taps and readout indexes, the attribute
// query's fixed answers and its sync attribute path, the calculation handshake and the extended ids.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "KovCameraControl.h"
#include "kov/platform.h"
#include "sim_channel.h"

namespace {

using namespace kov::plugin_sdk;
using kov_sdk_test::older_log;
using kov_sdk_test::SimChannel;

class CameraParameters : public ::testing::Test {
 protected:
  void SetUp() override {
    kp_test_clock_enable(1);
    id_ = kov_sdk_test::plug_older("GW-PAR1", "kind=bayer/taps=2/ccm=1.5+0+0+0+1+0+0+0+0.25");
    ASSERT_GT(id_, 0);
    channel_ = std::make_unique<SimChannel>(id_);
    camera_ = KovCameraControl::Create(channel_.get(), "GW-PAR1");
    ASSERT_NE(camera_, nullptr);
    kov_older_log_clear(id_);
  }
  void TearDown() override {
    delete camera_;
    kov_older_reset();
    kp_test_clock_enable(0);
  }
  // The sync table commands the camera received since the last call.
  std::vector<kov_older_log_entry> taken() {
    auto log = older_log(id_);
    kov_older_log_clear(id_);
    return log;
  }
  bool select(int32_t param, int32_t attr) {
    KovParamAttrId s{param, attr};
    return camera_->SetParameter(KOV_PARAM_CMD_ID_ATTR_ID, &s);
  }

  int id_ = 0;
  std::unique_ptr<SimChannel> channel_;
  KovCameraControl* camera_ = nullptr;
};

// Ids that read and write one sync table entry as a 32-bit value or a text.
struct SyncRow {
  int32_t id;
  int32_t index;
};
constexpr SyncRow kSyncRows[] = {
    {KOV_PARAM_PROTOCOL, HOST_PORT_PROTOCOL}, {KOV_PARAM_FW_VER, FW_VERSION}, {KOV_PARAM_HW_VER, HW_VERSION},
    {KOV_PARAM_HW_MODEL, HW_MODEL}, {KOV_PARAM_HW_SER_NUM, SERIAL_NUMBER}, {KOV_PARAM_CAMSTATE, CAMERA_STATE},
    {KOV_PARAM_CAM_EXPOSURE_STATE, EXPOSURE_STATE}, {KOV_PARAM_CAM_TRIGGER_STATE, TRIGGER_STATE},
    {KOV_PARAM_EXPOSURE_TIME, EXPOSURE_TIME}, {KOV_PARAM_ACTUAL_EXPOSURE_TIME, EXPOSURE_ACTUAL},
    {KOV_PARAM_HSIZE, H_SIZE}, {KOV_PARAM_VSIZE, V_SIZE}, {KOV_PARAM_FRAME_COUNT, FRAME_COUNT},
    {KOV_PARAM_CURRENT_FRAME, CURRENT_FRAME}, {KOV_PARAM_OP_MODE, OP_MODE}, {KOV_PARAM_CDS_GAIN_INDEX, CDS_GAIN_IDX},
    {KOV_PARAM_VGA_GAIN, VGA_GAIN}, {KOV_PARAM_GAIN, VGA_GAIN}, {KOV_PARAM_OPTICAL_BLACK_LEVEL, OB_LEVEL},
    {KOV_PARAM_READOUT_SPEED_INDEX, CLOCK_SPEED_IDX}, {KOV_PARAM_READOUT_SPEED, CLOCK_SPEED_VAL},
    {KOV_PARAM_FRAME_TIME, FRAME_TIME}, {KOV_PARAM_FRAME_RATE, FRAME_RATE}, {KOV_PARAM_COOLING_MODE, COOLING_MODE},
    {KOV_PARAM_TEMPERATURE, SENSOR_TEMP}, {KOV_PARAM_QX_OPTION_MODE, QX_OPTION_MODE},
    {KOV_PARAM_TURBO_MODE, TURBO_MODE}, {KOV_PARAM_XORIGIN, H_ROI_ORIGIN}, {KOV_PARAM_YORIGIN, V_ROI_ORIGIN},
    {KOV_PARAM_XPIXELS, H_ROI_PIXELS}, {KOV_PARAM_YPIXELS, V_ROI_PIXELS}, {KOV_PARAM_XBIN, H_BIN},
    {KOV_PARAM_YBIN, V_BIN}, {KOV_PARAM_TAPS_INDEX, SENSOR_TAPS_IDX}, {KOV_PARAM_TAPS_VALUE, SENSOR_TAPS_VAL},
    {KOV_PARAM_RESERVED_1, TDI_TRIGGERS}, {KOV_PARAM_RESERVED_2, TDI_LINESHIFTS},
    {KOV_PARAM_RESERVED_3, TDI_TRIM_MODE}, {KOV_PARAM_RESERVED_4, TDI_TRIM_LINES},
    {KOV_PARAM_GLOBAL_CAMERA_NAME, CAMERA_NAME}, {KOV_PARAM_CDS_GAIN_VALUE, CDS_GAIN_VAL},
    {KOV_PARAM_PIXEL_SIZE, PIXEL_SIZE}, {KOV_PARAM_BITS_PER_PIXEL, BITS_PER_PIXEL},
    {KOV_PARAM_BYTES_PER_PIXEL, BYTES_PER_PIXEL}, {KOV_PARAM_READOUT_TIME, READOUT_TIME},
    {KOV_PARAM_HW_TRIG_SOURCE, HW_TRIG_SOURCE}, {KOV_PARAM_HW_TRIG_POLARITY, HW_TRIG_POLARITY},
    {KOV_PARAM_RESERVED_5, TDI_LINE_SHIFT_TIME}, {KOV_PARAM_RESERVED_6, TDI_LINE_READ_TIME},
    {KOV_PARAM_RESERVED_7, TDI_AF}, {KOV_PARAM_FEATURE_LIST, FEATURELIST}, {KOV_PARAM_FEATURE_VALID, FEATURESVALID},
};

TEST_F(CameraParameters, SyncTableIdsReadAndWriteTheirEntry) {
  for (const SyncRow& r : kSyncRows) {
    SCOPED_TRACE(r.id);
    const bool text = sync_table_is_text(r.index);
    // Read: one GET of the entry, the camera's value or text in the data.
    if (text) kov_older_set_text(id_, r.index, "text of the entry");
    else kov_older_set_value(id_, r.index, 1000 + r.index);
    char data[40];
    memset(data, 0x55, sizeof data);
    ASSERT_TRUE(camera_->GetParameter(r.id, sizeof data, data));
    auto log = taken();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, KOV_OLDER_LOG_GET);
    EXPECT_EQ(log[0].index, r.index);
    if (text) {
      EXPECT_STREQ(data, "text of the entry");
      EXPECT_EQ(static_cast<uint8_t>(data[32]), 0x55);  // 32 bytes at most
    } else if (r.index != CURRENT_FRAME) {  // the camera counts its frames itself
      int32_t v;
      memcpy(&v, data, 4);
      EXPECT_EQ(v, 1000 + r.index);
    }
    // Write: one SET of the entry with the caller's value; the answer tells whether the camera took it.
    // (7 is outside the taps and readout indexes, so their value ids keep asking the camera.)
    int32_t value = 7;
    EXPECT_TRUE(camera_->SetParameter(r.id, &value));
    log = taken();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, KOV_OLDER_LOG_SET);
    EXPECT_EQ(log[0].index, r.index);
    EXPECT_EQ(log[0].value, 7);
  }
  // A write the camera did not answer is reported.
  kov_older_fault(id_, KOV_OLDER_FAULT_SILENT, 1, 0);
  int32_t value = 5;
  EXPECT_FALSE(camera_->SetParameter(KOV_PARAM_OP_MODE, &value));
}

TEST_F(CameraParameters, HostAndSpecialIds) {
  int32_t v = 0;
  // Exposure unit: 1 reads and writes milliseconds; other values leave it.
  EXPECT_TRUE(camera_->SetIntParameter(KOV_PARAM_EXPOSURE_UNIT, 1));
  EXPECT_TRUE(camera_->SetIntParameter(KOV_PARAM_EXPOSURE_UNIT, 7));
  EXPECT_EQ(camera_->GetIntParameter(KOV_PARAM_EXPOSURE_UNIT), 1);
  ASSERT_TRUE(camera_->SetIntParameter(KOV_PARAM_EXPOSURE_TIME, 5));
  ASSERT_EQ(kov_older_get_value(id_, EXPOSURE_TIME, &v), 0);
  EXPECT_EQ(v, 5000);
  EXPECT_EQ(camera_->GetIntParameter(KOV_PARAM_EXPOSURE_TIME), 5);
  EXPECT_EQ(camera_->GetIntParameter(KOV_PARAM_EXPOSURE_TIME_US), 5000);
  EXPECT_FALSE(camera_->SetIntParameter(KOV_PARAM_EXPOSURE_TIME, 3000000));  // 3e9 us does not fit
  EXPECT_TRUE(camera_->SetIntParameter(KOV_PARAM_EXPOSURE_TIME_US, 2500));
  EXPECT_EQ(camera_->GetIntParameter(KOV_PARAM_EXPOSURE_TIME_US), 2500);
  camera_->SetIntParameter(KOV_PARAM_EXPOSURE_UNIT, 0);
  EXPECT_EQ(camera_->GetIntParameter(KOV_PARAM_EXPOSURE_TIME), 2500);

  // Taps and readout values: the camera's until their index is written, then the host's.
  taken();
  EXPECT_EQ(camera_->GetIntParameter(KOV_PARAM_TAPS_VALUE), 2);
  EXPECT_EQ(taken().size(), 1u);
  ASSERT_TRUE(camera_->SetIntParameter(KOV_PARAM_TAPS_INDEX, 1));
  taken();
  EXPECT_EQ(camera_->GetIntParameter(KOV_PARAM_TAPS_VALUE), 2);
  EXPECT_TRUE(taken().empty());
  ASSERT_TRUE(camera_->SetIntParameter(KOV_PARAM_READOUT_SPEED_INDEX, 1));
  taken();
  EXPECT_EQ(camera_->GetIntParameter(KOV_PARAM_READOUT_SPEED), 40000000);
  EXPECT_TRUE(taken().empty());

  // Region and binning as one record.
  KovRoiBin roi{8, 4, 320, 240, 2, 2};
  ASSERT_TRUE(camera_->SetParameter(KOV_PARAM_ROI_BIN, &roi));
  EXPECT_EQ(taken().size(), 6u);
  KovRoiBin back{};
  ASSERT_TRUE(camera_->GetParameter(KOV_PARAM_ROI_BIN, sizeof back, &back));
  EXPECT_EQ(memcmp(&roi, &back, sizeof roi), 0);

  // Host-side values.
  EXPECT_TRUE(camera_->SetIntParameter(KOV_PARAM_HW_TRIGGER_ACTIVE, 5));
  EXPECT_EQ(camera_->GetIntParameter(KOV_PARAM_HW_TRIGGER_ACTIVE), 1);
  EXPECT_TRUE(camera_->SetIntParameter(KOV_PARAM_NUM_IMAGE_BUFFERS, 12));
  EXPECT_EQ(camera_->GetIntParameter(KOV_PARAM_NUM_IMAGE_BUFFERS), 12);
  EXPECT_TRUE(camera_->SetIntParameter(KOV_PARAM_TAP_BALANCE_ENABLE, 0));
  EXPECT_EQ(camera_->GetIntParameter(KOV_PARAM_TAP_BALANCE_ENABLE), 0);
  char text[32];
  ASSERT_TRUE(camera_->GetParameter(KOV_PARAM_COLOR_FILTER_TYPE, sizeof text, text));
  EXPECT_STREQ(text, "Bayer");
  ASSERT_TRUE(camera_->GetParameter(KOV_PARAM_CCM_OUTPUT_COLOR_SPACE, sizeof text, text));
  EXPECT_STREQ(text, "CCIR 709");
  double matrix[9];
  ASSERT_TRUE(camera_->GetParameter(KOV_PARAM_COLOR_CAMERA_CORRECTION_MATRIX, sizeof matrix, matrix));
  EXPECT_EQ(matrix[0], 1.5);
  EXPECT_EQ(matrix[8], 0.25);
  // A coefficient that is not a number makes the whole matrix the identity.
  kov_older_set_text(id_, CCM_2_2, "n/a");
  ASSERT_TRUE(camera_->GetParameter(KOV_PARAM_COLOR_CAMERA_CORRECTION_MATRIX, sizeof matrix, matrix));
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(memcmp(matrix, identity, sizeof matrix), 0);
  taken();

  // Read-only host ids, ids accepted without effect (nothing sent), the write-only handshake id.
  for (int32_t id : {KOV_PARAM_DROPPED_FRAMES, KOV_PARAM_COLOR_FILTER_TYPE, KOV_PARAM_COLOR_FILTER_PHASE,
                     KOV_PARAM_COLOR_CAMERA_CORRECTION_MATRIX}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(camera_->SetIntParameter(id, 1));
  }
  for (int32_t id : {KOV_PARAM_ATTR, KOV_PARAM_PIXEL_OFFSET, KOV_PARAM_COOLING_SETPOINT,
                     KOV_PARAM_IMAGE_ACQUISTION_MODE, KOV_PARAM_NAMED_VALUE}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(camera_->SetIntParameter(id, 1));
    if (id != KOV_PARAM_ATTR) {
      EXPECT_FALSE(camera_->GetParameter(id, 4, &v));
    }
  }
  EXPECT_FALSE(camera_->GetParameter(KOV_PARAM_UPDATE_PARAMETERS, 4, &v));
  EXPECT_FALSE(camera_->GetParameter(KOV_PARAM_CMD_ID_ATTR_ID, 4, &v));
  EXPECT_TRUE(taken().empty());

  // Bounds and null data.
  EXPECT_FALSE(camera_->GetParameter(73, 4, &v));
  EXPECT_FALSE(camera_->GetParameter(-1, 4, &v));
  EXPECT_FALSE(camera_->SetIntParameter(73, 1));
  EXPECT_FALSE(camera_->GetParameter(KOV_PARAM_HSIZE, 4, nullptr));
  EXPECT_FALSE(camera_->SetParameter(KOV_PARAM_HSIZE, nullptr));
  EXPECT_EQ(camera_->GetIntParameter(74), 0);
  EXPECT_TRUE(taken().empty());
  EXPECT_TRUE(camera_->GetParameter(72, 4, &v));  // the LED, through the transport
}

TEST_F(CameraParameters, AttributeQuery) {
  int32_t v = -1;
  ASSERT_TRUE(select(KOV_PARAM_NUM_IMAGE_BUFFERS, KOV_ATTR_DEFAULT_VALUE));
  ASSERT_TRUE(camera_->GetParameter(KOV_PARAM_ATTR, 4, &v));
  EXPECT_EQ(v, 8);
  ASSERT_TRUE(select(KOV_PARAM_NUM_IMAGE_BUFFERS, KOV_ATTR_DATA_TYPE));
  ASSERT_TRUE(camera_->GetParameter(KOV_PARAM_ATTR, 4, &v));
  EXPECT_EQ(v, 7);
  EXPECT_EQ(camera_->GetDataTypeSize(v), 4);
  ASSERT_TRUE(select(KOV_PARAM_COLOR_CAMERA_CORRECTION_MATRIX, KOV_ATTR_MAX_VALUE));
  double d = 0;
  ASSERT_TRUE(camera_->GetParameter(KOV_PARAM_ATTR, 8, &d));
  EXPECT_EQ(d, 1.0);
  char name[40];
  memset(name, 0x55, sizeof name);
  ASSERT_TRUE(select(KOV_PARAM_COLOR_CAMERA_CORRECTION_MATRIX, KOV_ATTR_NAME));
  ASSERT_TRUE(camera_->GetParameter(KOV_PARAM_ATTR, 32, name));
  EXPECT_EQ(std::string(name, 32), std::string("KOV_PARAM_COLOR_CAMERA_CORRECTION_MATRIX").substr(0, 32));
  EXPECT_EQ(static_cast<uint8_t>(name[32]), 0x55);
  int32_t six[6];
  ASSERT_TRUE(select(KOV_PARAM_ROI_BIN, KOV_ATTR_MAX_VALUE));
  ASSERT_TRUE(camera_->GetParameter(KOV_PARAM_ATTR, sizeof six, six));
  EXPECT_EQ(six[0], 639);
  EXPECT_EQ(six[2], 640);
  EXPECT_EQ(six[5], 4);

  // The sync attribute path: data type 7 gives 9, 6 gives 10, other codes 3; the read-only bit.
  // (Each case on an entry of its own: the sync table reads an entry's attributes once.)
  struct Case {
    int32_t param, sync, data_type, flags, attr, expect;
  };
  const Case cases[] = {
      {KOV_PARAM_OPTICAL_BLACK_LEVEL, OB_LEVEL, 7, 0, KOV_ATTR_DATA_TYPE, 9},
      {KOV_PARAM_COOLING_MODE, COOLING_MODE, 6, 0, KOV_ATTR_DATA_TYPE, 10},
      {KOV_PARAM_QX_OPTION_MODE, QX_OPTION_MODE, 3, 0, KOV_ATTR_DATA_TYPE, 3},
      {KOV_PARAM_TURBO_MODE, TURBO_MODE, 3, 1, KOV_ATTR_FLAGS, 0},
      {KOV_PARAM_OP_MODE, OP_MODE, 3, 0, KOV_ATTR_FLAGS, 4},
      {KOV_PARAM_RESERVED_1, TDI_TRIGGERS, 3, 0, KOV_ATTR_ARRAY_COUNT, 1},
      {KOV_PARAM_RESERVED_2, TDI_LINESHIFTS, 3, 0, KOV_ATTR_MIN_VALUE, -5},
      {KOV_PARAM_RESERVED_3, TDI_TRIM_MODE, 3, 0, KOV_ATTR_MAX_VALUE, 77},
      {KOV_PARAM_RESERVED_4, TDI_TRIM_LINES, 3, 0, KOV_ATTR_DEFAULT_VALUE, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param);
    const int32_t sync = c.sync;
    kov_older_attribute a{};
    a.index = sync;
    a.data_type = c.data_type;
    a.flags = c.flags;
    a.min = -5;
    a.max = 77;
    a.def = 9;
    ASSERT_EQ(kov_older_set_attribute(id_, sync, &a), 0);
    ASSERT_TRUE(select(c.param, c.attr));
    ASSERT_TRUE(camera_->GetParameter(KOV_PARAM_ATTR, 4, &v));
    EXPECT_EQ(v, c.expect);
  }
  // Selections outside the tables are refused; a parameter without attributes answers nothing.
  EXPECT_FALSE(select(73, KOV_ATTR_NAME));
  EXPECT_FALSE(select(KOV_PARAM_HSIZE, 7));
  ASSERT_TRUE(select(KOV_PARAM_EXPOSURE_UNIT, KOV_ATTR_MAX_VALUE));
  EXPECT_FALSE(camera_->GetParameter(KOV_PARAM_ATTR, 4, &v));
}

TEST_F(CameraParameters, CalculationHandshake) {
  kov_older_set_option(id_, "calc=2");
  uint64_t start = kp_steady_ms();
  EXPECT_TRUE(camera_->SetIntParameter(KOV_PARAM_UPDATE_PARAMETERS, 1));
  EXPECT_LT(kp_steady_ms() - start, 1000u);
  kov_older_set_option(id_, "calc=-1");
  start = kp_steady_ms();
  EXPECT_FALSE(camera_->SetIntParameter(KOV_PARAM_UPDATE_PARAMETERS, 1));
  EXPECT_GE(kp_steady_ms() - start, 5000u);
}

TEST_F(CameraParameters, ExtendedIdsAndAveragingCount) {
  int64_t t = 1;
  EXPECT_TRUE(camera_->GetParameter(static_cast<int32_t>(0x80000001u), 8, &t));
  EXPECT_EQ(t, 0);  // no model timings before a connection set-up
  EXPECT_FALSE(camera_->GetParameter(static_cast<int32_t>(0x80000007u), 8, &t));
  EXPECT_FALSE(camera_->GetParameter(static_cast<int32_t>(0x80000001u), 8, nullptr));
  EXPECT_TRUE(camera_->SetImageAverageFrameCount(1));
  EXPECT_EQ(camera_->GetImageAverageFrameCount(), 0);
  EXPECT_TRUE(camera_->SetImageAverageFrameCount(4));
  EXPECT_EQ(camera_->GetImageAverageFrameCount(), 4);
}

}  // namespace
