// The sync table protocol module as a caller sees it: loaded by name, its eight functions found through
// qm_get_function, a scripted camera behind the data input/output object.
#include <gtest/gtest.h>

#include <string>

#include "kov_test/logger_readback.h"
#include "kov_test/symbols.h"
#include "scripted_camera.h"

using namespace sync_test;
using Plan = ScriptedCamera::Plan;

namespace {

// Each fixture object holds one Module, so the library is loaded again for each test as the member
// is constructed. There is no destructor: the load is given back in the fixture's TearDown, and
// SetUp checks the handle before any export is looked up.
struct Module {
  void* library = kp_lib_load("zuzuzuri_kov_sync_table_protocol.dll");
  // F is the full function pointer type the caller expects. Nothing ties it to the real export, so
  // a wrong signature here would compile and fail only when called.
  template <class F>
  F export_of(const char* name) const {
    return kov_test::symbol<F>(library, name);
  }
};

// Every test talks to the module through the function pointers below, filled in by SetUp. The
// aliases have to match the module's own signatures, because the reinterpret_casts in SetUp check
// nothing.
class SyncTableModuleTest : public ::testing::Test {
 protected:
  using get_object_fn = void* (*)(void*);
  using destroy_fn = int (*)(void*);
  using get_parameter_fn = int (*)(void*, const char*, void*);
  using set_parameter_fn = int (*)(void*, const char*, void*);
  using do_calc_fn = int (*)(void*);
  using query_fn = int (*)(void*, char*, int*);
  using list_fn = int (*)(void*, char*, int);

  // The order matters: the log is bound and started before the module is initialised so that
  // entries from initialisation on can be read back, and the eight functions are fetched after it
  // because qm_get_function gives null while the module is uninitialised. A failed ASSERT here
  // keeps the test body from running.
  void SetUp() override {
    ASSERT_NE(module.library, nullptr);
    logger = kp_lib_load("zuzuzuri_kov_logger.dll");
    ASSERT_NE(logger, nullptr);
    ASSERT_TRUE(log.bind(logger));
    log.start();
    ASSERT_EQ(module.export_of<int (*)()>("qm_module_initialize")(), 0);
    auto get_function = module.export_of<void* (*)(const char*)>("qm_get_function");
    get_object = reinterpret_cast<get_object_fn>(get_function("get_sync_table_object"));
    destroy = reinterpret_cast<destroy_fn>(get_function("destroy_sync_table_object"));
    get_parameter = reinterpret_cast<get_parameter_fn>(get_function("get_parameter"));
    set_parameter = reinterpret_cast<set_parameter_fn>(get_function("set_parameter"));
    do_calc = reinterpret_cast<do_calc_fn>(get_function("do_calc"));
    data_type = reinterpret_cast<query_fn>(get_function("parameter_data_type"));
    is_protected = reinterpret_cast<query_fn>(get_function("is_parameter_protected"));
    parameter_list = reinterpret_cast<list_fn>(get_function("get_parameter_list"));
    ASSERT_TRUE(get_object && destroy && get_parameter && set_parameter && do_calc && data_type &&
                is_protected && parameter_list);
    // From here kp_steady_ms follows the test clock, which lets the tests compare waiting times
    // for exact equality instead of within a tolerance.
    kp_test_clock_enable(1);
  }
  // Undoes SetUp: the module has to be uninitialised while its library is still loaded, so its own
  // unload comes last. A test that changes the initialise count must leave it at one for this
  // call.
  void TearDown() override {
    kp_test_clock_enable(0);
    module.export_of<int (*)()>("qm_module_uninitialize")();
    kp_lib_unload(logger);
    kp_lib_unload(module.library);
  }
  // Whether the module wrote (through the kernel) an entry of this text, from this function, at this level.
  bool logged(const std::string& text, const char* function = nullptr, int level = -1) const {
    return log.logged("SYNC_TABLE_PROTOCOL", text, function, level);
  }
  // The cast to the interface must happen before the pointer becomes void*, since the type is lost
  // there and a base class may sit at a different address than the whole camera object.
  void* open(ScriptedCamera& camera) { return get_object(static_cast<kov::DataIO*>(&camera)); }

  Module module;
  void* logger = nullptr;
  kov_test::LoggerReadBack log;
  get_object_fn get_object = nullptr;
  destroy_fn destroy = nullptr;
  get_parameter_fn get_parameter = nullptr;
  set_parameter_fn set_parameter = nullptr;
  do_calc_fn do_calc = nullptr;
  query_fn data_type = nullptr;
  query_fn is_protected = nullptr;
  list_fn parameter_list = nullptr;
};

// The expected answer of get_parameter_list, in order. A blank follows every name, the last one
// too, so the length used in the truncation checks includes that final blank. Protected names such
// as calc_state are not listed, although they can be read and set.
constexpr const char* kFullList =
    "ver hw_ver model sernum name exp exp_actual readout_frequency hbin vbin nframes current_frame "
    "hardware_trigger_mode gain blklvl cooling_mode NIR_boost taps turbo_mode physical_pixel_size_um "
    "pixel_bit_depth pixel_size calculated_frame_rate frametime sensor_readout_time camera_reset "
    "software_trigger x_ro_pixels y_ro_lines set_amp_filter set_averaging_mode set_strobe_delay "
    "ir_filter_type color color_filter_phase output_color_space ";

TEST_F(SyncTableModuleTest, ModuleInterface) {
  EXPECT_STREQ(module.export_of<const char* (*)()>("qm_module_get_type")(), "PROTOCOL");
  EXPECT_STREQ(module.export_of<const char* (*)()>("qm_module_get_name")(), "SYNC_TABLE_PROTOCOL");
  EXPECT_STREQ(module.export_of<const char* (*)()>("qm_module_get_version")(), "BUILD_VERSION");
  EXPECT_EQ(module.export_of<int (*)()>("qm_get_num_mod_attributes")(), 0);
  EXPECT_EQ(module.export_of<int32_t (*)(const char*)>("qm_get_mod_attribute_value")("anything"), 0);
  // An ASSERT, because the loop below asks for the names at indices 0 to 7 and needs them to
  // exist.
  ASSERT_EQ(module.export_of<int (*)()>("qm_get_mod_functions")(), 8);
  const char* names[] = {"get_sync_table_object", "destroy_sync_table_object", "get_parameter", "set_parameter",
                         "do_calc", "parameter_data_type", "is_parameter_protected", "get_parameter_list"};
  auto name_of = module.export_of<const char* (*)(int)>("qm_get_function_name");
  auto prototype_of = module.export_of<const char* (*)(int)>("qm_get_function_prototype");
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(name_of(i), names[i]);
  EXPECT_STREQ(prototype_of(0), "void* get_sync_table_object (void*);");
  EXPECT_STREQ(prototype_of(7), "int get_parameter_list (void* handle, char* parameter_list, int size);");
  EXPECT_STREQ(module.export_of<const char* (*)(int)>("qm_get_function_description")(4),
               "This function will perform a calc operation on the specified sync table object.");
  // A second initialise only counts; the functions go with the last uninitialise.
  auto initialize = module.export_of<int (*)()>("qm_module_initialize");
  auto uninitialize = module.export_of<int (*)()>("qm_module_uninitialize");
  auto get_function = module.export_of<void* (*)(const char*)>("qm_get_function");
  // SetUp left the count at one, so this raises it to two. The first uninitialise brings it back
  // to one and do_calc is still found at the same address; the second brings it to zero and the
  // lookup gives null.
  EXPECT_EQ(initialize(), 0);
  EXPECT_EQ(uninitialize(), 0);
  EXPECT_EQ(get_function("do_calc"), reinterpret_cast<void*>(do_calc));
  EXPECT_EQ(uninitialize(), 0);
  EXPECT_EQ(get_function("do_calc"), nullptr);
  EXPECT_EQ(initialize(), 0);  // back for TearDown
}

TEST_F(SyncTableModuleTest, ObjectReadsEveryNamedAttributeAndListsTheOpenNames) {
  EXPECT_EQ(get_object(nullptr), nullptr);
  EXPECT_TRUE(logged("The specified data IO interface was NULL!", "get_sync_table_object", 0));

  ScriptedCamera camera;
  void* object = open(camera);
  ASSERT_NE(object, nullptr);
  // Opening reads the attributes of 72 names, one datagram each. The total on the next line is
  // also 72, which shows that no value is fetched and nothing else is sent while opening.
  EXPECT_EQ(camera.sent_count(81), 72u);
  EXPECT_EQ(camera.sent.size(), 72u);
  char list[1024];
  ASSERT_EQ(parameter_list(object, list, sizeof list), 0);
  EXPECT_STREQ(list, kFullList);
  // Truncation: a buffer of exactly the text's length cuts its last character.
  const int length = static_cast<int>(strlen(kFullList));
  // The fill makes a missing terminator visible: with a size equal to the text length, the result
  // must be length - 1 characters and a terminator, reported as 15. One byte more holds the whole
  // text and gives 0.
  memset(list, 'x', sizeof list);
  EXPECT_EQ(parameter_list(object, list, length), 15);
  EXPECT_EQ(std::string(list), std::string(kFullList, static_cast<size_t>(length - 1)));
  EXPECT_EQ(parameter_list(object, list, length + 1), 0);
  // Sizes of zero and below leave no room even for a terminator, so the buffer must stay
  // untouched, as the surviving 'x' shows.
  memset(list, 'x', sizeof list);
  EXPECT_EQ(parameter_list(object, list, 0), 15);
  EXPECT_EQ(parameter_list(object, list, -5), 15);
  EXPECT_EQ(list[0], 'x');
  EXPECT_EQ(parameter_list(object, nullptr, 100), 16);
  EXPECT_EQ(destroy(object), 0);
  EXPECT_EQ(camera.sent.size(), 72u);  // destroying sends nothing
}

TEST_F(SyncTableModuleTest, UnreadableAttributesLeaveTheirNameOut) {
  ScriptedCamera camera;
  // exp (index 9): the first attribute read meets a silent channel, the second succeeds.
  // gain (index 26): both reads fail with a bad-index exception.
  camera.params[26].exception = 20;
  // Each call to the camera takes the next plan, so seven ordinary plans put the silent one on the
  // eighth read, which is the first attempt at exp. The retry finds no plan left and gets the
  // normal answer.
  for (int i = 0; i < 7; ++i) camera.plans.push_back({});  // indices 1 to 8 of the table answer normally
  Plan silent;
  silent.kind = Plan::kSilent;
  camera.plans.push_back(silent);
  void* object = open(camera);
  ASSERT_NE(object, nullptr);
  // 72 first reads, one repeat for exp and one for gain. A name gets two attempts at most.
  EXPECT_EQ(camera.sent_count(81), 74u);
  EXPECT_TRUE(logged("Trying again!", "SYNC_TABLE_PARAMETER::SYNC_TABLE_PARAMETER", 1));
  int32_t v = 0;
  EXPECT_EQ(get_parameter(object, "exp.max", &v), 0);
  EXPECT_EQ(v, 1009);
  // A name whose attributes could not be read is treated like an unknown one, so even its plain
  // value is refused with 6, without regard to what the camera could still answer.
  EXPECT_EQ(get_parameter(object, "gain", &v), 6);
  EXPECT_EQ(get_parameter(object, "gain.min", &v), 6);
  v = 1;
  EXPECT_EQ(set_parameter(object, "gain", &v), 7);
  int out = -1;
  EXPECT_EQ(data_type(object, const_cast<char*>("gain"), &out), 6);
  EXPECT_EQ(is_protected(object, const_cast<char*>("gain"), &out), 6);
  char list[1024];
  ASSERT_EQ(parameter_list(object, list, sizeof list), 0);
  // The blanks around the names matter: a search for the bare text exp would also be satisfied by
  // exp_actual.
  EXPECT_EQ(std::string(list).find(" gain "), std::string::npos);
  EXPECT_NE(std::string(list).find(" exp "), std::string::npos);
  destroy(object);
}

TEST_F(SyncTableModuleTest, SilentChannelIsGivenUpAfterThreeNames) {
  ScriptedCamera camera;
  // Far more silent plans than the opening should use up, so that the count of six below comes
  // from the module giving up and not from the script running out.
  for (int i = 0; i < 200; ++i) {
    Plan silent;
    silent.kind = Plan::kSilent;
    camera.plans.push_back(silent);
  }
  const uint64_t start = kp_steady_ms();
  void* object = open(camera);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(camera.sent_count(81), 6u);  // three names, two reads each
  // Each silent read costs 5500 ms, so giving up after six takes 33000 ms on the test clock.
  // Trying all 72 names twice would take 792000 ms.
  EXPECT_EQ(kp_steady_ms() - start, 6u * 5500u);
  // The buffer starts as "x" so that the empty result proves a terminator was written. An object
  // without any readable name is still valid, and its list succeeds with empty text.
  char list[16] = "x";
  EXPECT_EQ(parameter_list(object, list, sizeof list), 0);
  EXPECT_STREQ(list, "");
  destroy(object);

  // A channel silent for two names and answering after that keeps every other name.
  ScriptedCamera late;
  // Four silent plans cover two names with two reads each, one name short of the limit.
  for (int i = 0; i < 4; ++i) {
    Plan silent;
    silent.kind = Plan::kSilent;
    late.plans.push_back(silent);
  }
  object = open(late);
  ASSERT_NE(object, nullptr);
  // Two names read twice and the other 70 read once: 4 + 70 = 74.
  EXPECT_EQ(late.sent_count(81), 74u);
  int32_t v = 0;
  EXPECT_EQ(get_parameter(object, "ver.min", &v), 6);
  EXPECT_EQ(get_parameter(object, "model.min", &v), 0);
  destroy(object);
}

TEST_F(SyncTableModuleTest, GetParameterReadsValuesAndProperties) {
  ScriptedCamera camera;
  void* object = open(camera);
  ASSERT_NE(object, nullptr);
  const size_t after_open = camera.sent.size();
  struct Case {
    const char* param;
    int result;
    int32_t value;
    size_t datagrams;
  };
  // A plain value costs one datagram, while min, max and default come from the attributes kept at
  // opening and cost none. The name ends at the first dot, so "exp.min.max" asks exp for the
  // property "min.max". An unknown property still returns 0 with the value 0, whereas an unknown
  // name returns 6 and leaves the caller's -1 alone.
  const Case cases[] = {
      {"exp", 0, 109, 1},          {"exp.", 0, 109, 1},    {"exp.min", 0, 9, 0},
      {"exp.max", 0, 1009, 0},     {"exp.default", 0, 19, 0}, {"exp.minimum", 0, 0, 0},
      {"exp.min.max", 0, 0, 0},    {"Exp", 6, -1, 0},      {"nothing", 6, -1, 0},
      {"", 6, -1, 0},              {".min", 6, -1, 0},     {"camera_state", 0, 106, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param);
    const size_t before = camera.sent.size();
    int32_t v = -1;
    EXPECT_EQ(get_parameter(object, c.param, &v), c.result);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(camera.sent.size() - before, c.datagrams);
  }
  EXPECT_TRUE(logged("Unknown parameter property minimum specified", "SYNC_TABLE_PARAMETER::get_metadata", 0));
  // A parameter text far longer than any name, without a terminator in the first kilobyte of it.
  std::string endless(100000, 'e');
  int32_t v = -1;
  EXPECT_EQ(get_parameter(object, endless.c_str(), &v), 6);
  EXPECT_EQ(get_parameter(object, nullptr, &v), 6);
  EXPECT_EQ(get_parameter(object, "exp", nullptr), 6);
  EXPECT_GE(camera.sent.size(), after_open);
  destroy(object);
}

TEST_F(SyncTableModuleTest, TextValuesAlwaysEndInsideTheCallersBuffer) {
  ScriptedCamera camera;
  const std::string thirty_two = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
  // Assigning from the iterators leaves the terminator out, so the camera sends 32 characters that
  // fill the caller's buffer completely.
  camera.params[kov::CAMERA_NAME].text.assign(thirty_two.begin(), thirty_two.end());
  camera.params[kov::HW_MODEL].text = {'m', 'o', 'd'};
  // ccm[0][0] lies on a text index, but the camera calls it a number: the caller gives 4 bytes.
  camera.params[kov::CCM_1_1].attribute.data_type = 1;
  camera.params[kov::CCM_1_1].text = {1, 0, 0, 0, 'x', 'y', 'z'};
  void* object = open(camera);
  ASSERT_NE(object, nullptr);
  struct Canary {
    char value[32];
    char after[8];
  } buffer;
  // The pattern in after reveals any write past the 32 bytes. The last character has to give way
  // to the terminator, which leaves 31.
  memset(&buffer, 0x5A, sizeof buffer);
  ASSERT_EQ(get_parameter(object, "name", buffer.value), 0);
  EXPECT_EQ(std::string(buffer.value), thirty_two.substr(0, 31));
  EXPECT_EQ(buffer.after[0], 0x5A);
  // The camera sends three bytes without a terminator into a buffer still holding the longer name,
  // so "mod" is read correctly only if the module ends the text itself.
  ASSERT_EQ(get_parameter(object, "model", buffer.value), 0);
  EXPECT_STREQ(buffer.value, "mod");
  struct {
    int32_t value;
    char after[28];
  } number;
  memset(&number, 0x5A, sizeof number);
  // The data type reported by the camera decides how much is copied. Only the bytes 1, 0, 0, 0 may
  // arrive; treating the answer as text would put 'x', 'y', 'z' or a terminator into after.
  ASSERT_EQ(get_parameter(object, "ccm[0][0]", &number.value), 0);
  EXPECT_EQ(number.value, 1);
  EXPECT_EQ(number.after[0], 0x5A);
  EXPECT_EQ(number.after[27], 0x5A);
  destroy(object);
}

TEST_F(SyncTableModuleTest, SetParameterRefusals) {
  ScriptedCamera camera;
  // Flag bits 0x02 and 0x10 each make the module refuse a set before anything is sent. The
  // combination on blklvl has neither of them and must pass.
  camera.params[kov::COOLING_MODE].attribute.flags = 0x02;
  camera.params[kov::TURBO_MODE].attribute.flags = 0x10;
  camera.params[kov::OB_LEVEL].attribute.flags = 0x01 | 0x20;  // other bits do not stop a set
  void* object = open(camera);
  ASSERT_NE(object, nullptr);
  const std::string s32(32, 'n');
  const std::string s33(33, 'n');
  int32_t v = 1000;
  struct Case {
    const char* param;
    const void* value;
    int result;
    size_t datagram_bytes;  // 0: nothing sent
  };
  // Setting takes only a bare name: "exp." is refused here although get_parameter accepts it. A
  // number goes out as 14 bytes and a text of n characters as 11 + n, so 32 characters make 43 and
  // an empty text 11. With 33 characters the text is refused and nothing is sent.
  const Case cases[] = {
      {"exp", &v, 0, 14},
      {"exp.min", &v, 7, 0},
      {"exp.", &v, 7, 0},
      {"no_such", &v, 7, 0},
      {"cooling_mode", &v, 7, 0},
      {"turbo_mode", &v, 7, 0},
      {"blklvl", &v, 0, 14},
      {"calc_state", &v, 0, 14},  // protected, still written
      {"name", s33.c_str(), 7, 0},
      {"name", s32.c_str(), 0, 43},
      {"model", "", 0, 11},
      {"exp", nullptr, 7, 0},
      {nullptr, &v, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param ? c.param : "null");
    const size_t before = camera.sent.size();
    EXPECT_EQ(set_parameter(object, c.param, const_cast<void*>(c.value)), c.result);
    if (c.datagram_bytes == 0) {
      EXPECT_EQ(camera.sent.size(), before);
    } else {
      ASSERT_EQ(camera.sent.size(), before + 1);
      EXPECT_EQ(camera.sent.back().size(), c.datagram_bytes);
    }
  }
  EXPECT_EQ(camera.params[kov::EXPOSURE_TIME].value, 1000);
  // A text without a terminator anywhere near: refused after 33 characters, nothing read beyond.
  std::unique_ptr<char[]> unterminated(new char[40]);
  memset(unterminated.get(), 'u', 40);
  EXPECT_EQ(set_parameter(object, "name", unterminated.get()), 7);
  // The camera refusing the write.
  camera.plans.push_back({.kind = Plan::kNormal, .exception = 20, .raw = {}, .silent_calls = 0, .stall_at = 0});
  // A refusal by the camera gives the same 7 as a refusal by the module, so the result alone does
  // not tell whether a datagram was sent.
  EXPECT_EQ(set_parameter(object, "gain", &v), 7);
  destroy(object);
}

TEST_F(SyncTableModuleTest, DataTypeAndProtection) {
  ScriptedCamera camera;
  void* object = open(camera);
  ASSERT_NE(object, nullptr);
  struct Case {
    const char* param;
    int type_result, type;
    int protected_result, protected_state;
  };
  // Whatever follows the dot is ignored by both queries: "gain.max" answers for gain, and the
  // meaningless ".x" does no harm. For a missing name the output must keep the -1 it was given.
  const Case cases[] = {
      {"calc_state", 0, 1, 0, 1}, {"gain.max", 0, 1, 0, 0}, {"name", 0, 7, 0, 0},
      {"dwb[2][2].x", 0, 7, 0, 1}, {"missing", 6, -1, 6, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param);
    int out = -1;
    EXPECT_EQ(data_type(object, const_cast<char*>(c.param), &out), c.type_result);
    EXPECT_EQ(out, c.type);
    out = -1;
    EXPECT_EQ(is_protected(object, const_cast<char*>(c.param), &out), c.protected_result);
    EXPECT_EQ(out, c.protected_state);
  }
  int out;
  EXPECT_EQ(data_type(object, const_cast<char*>("gain"), nullptr), 6);
  EXPECT_EQ(is_protected(object, nullptr, &out), 6);
  destroy(object);
}

TEST_F(SyncTableModuleTest, DoCalc) {
  struct Case {
    const char* what;
    std::deque<int32_t> readings;
    int set_exception;
    int result;
    size_t reads;
  };
  // A calculation is finished when calc_state reads 2. At most 50 reads are made, and a 2 arriving
  // on the fiftieth is already too late, so that case fails just like the one that never finishes.
  const Case cases[] = {
      {"done on the third read", {1, 1, 2}, 0, 0, 3},
      {"done on the first read", {2}, 0, 0, 1},
      {"never done", std::deque<int32_t>(60, 1), 0, 7, 50},
      {"done only on the fiftieth read", [] { std::deque<int32_t> d(49, 1); d.push_back(2); return d; }(), 0,
       7, 50},
      {"set refused", {}, 20, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedCamera camera;
    void* object = open(camera);
    ASSERT_NE(object, nullptr);
    // Without this, entries written while opening could satisfy the log checks below.
    log.clear();
    // The readings and the exception are scripted after opening. An exception set earlier would
    // also hit the attribute read, and calc_state would then be an unreadable name instead of a
    // refused write.
    camera.get_sequence[kov::CALC_STATE] = c.readings;
    camera.params[kov::CALC_STATE].exception = c.set_exception;
    const size_t before = camera.sent.size();
    const uint64_t start = kp_steady_ms();
    EXPECT_EQ(do_calc(object), c.result);
    // One wait of 100 ms belongs to each read: three reads take 300 ms, fifty take 5000 ms, and a
    // refused set returns without waiting.
    EXPECT_EQ(kp_steady_ms() - start, 100u * c.reads);
    ASSERT_GE(camera.sent.size(), before + 1);
    EXPECT_EQ(camera.sent[before][3], 78);  // the set of calc_state to 1 comes first
    // Opening sends only attribute reads, so every value read counted here was made by do_calc.
    EXPECT_EQ(camera.sent_count(77), c.reads);
    if (c.set_exception) {
      EXPECT_TRUE(logged("Failed to set the calc parameter!", "SYNC_TABLE_OBJECT::do_calc", 0));
    } else if (c.result == 7) {
      EXPECT_TRUE(logged("Calc failed!", "SYNC_TABLE_OBJECT::do_calc", 0));
    }
    destroy(object);
  }
}

// The result for a null handle depends on the function: 5 for destroy, 6 for the reading calls, 7
// for set_parameter and do_calc, and 16 for the list, the same code it gives for a null buffer.
TEST_F(SyncTableModuleTest, NullHandles) {
  int32_t v = 0;
  int out = 0;
  char list[8];
  EXPECT_EQ(destroy(nullptr), 5);
  EXPECT_EQ(get_parameter(nullptr, "exp", &v), 6);
  EXPECT_EQ(set_parameter(nullptr, "exp", &v), 7);
  EXPECT_EQ(do_calc(nullptr), 7);
  EXPECT_EQ(data_type(nullptr, const_cast<char*>("exp"), &out), 6);
  EXPECT_EQ(is_protected(nullptr, const_cast<char*>("exp"), &out), 6);
  EXPECT_EQ(parameter_list(nullptr, list, sizeof list), 16);
  for (const char* function : {"destroy_sync_table_object", "get_parameter", "set_parameter", "do_calc"})
    EXPECT_TRUE(logged("Specified a NULL sync table object handle!", function, 0)) << function;
}

TEST_F(SyncTableModuleTest, ParameterTableMemoryComesFromTheKernel) {
  // The comparison works only if this load yields the same kernel the module allocates through,
  // since the total is kept there.
  void* kernel = kp_lib_load("zuzuzuri_unified_sdk_kernel.dll");
  ASSERT_NE(kernel, nullptr);
  auto total = reinterpret_cast<int32_t (*)(const char*)>(kp_lib_symbol(kernel, "qm_get_mod_attribute_value"));
  const int32_t before = total("dynamic memory allocated");
  ScriptedCamera camera;
  void* object = open(camera);
  ASSERT_NE(object, nullptr);
  // The total must rise while the object is open and return to exactly the earlier figure after
  // destroy, so a block left behind by the object would show up as a difference.
  EXPECT_GT(total("dynamic memory allocated"), before);
  destroy(object);
  EXPECT_EQ(total("dynamic memory allocated"), before);
  kp_lib_unload(kernel);
}

}  // namespace
