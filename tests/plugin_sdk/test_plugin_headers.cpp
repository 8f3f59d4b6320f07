// kov_sdk's headers as a contract: the layout is pinned at compile time (layout.h, included by plugin.h),
// and a plug-in and an application compiled apart against them see the same operations: every call
// through each interface lands on the operation of the same name, in both directions.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kov/plugin_sdk/wire.h"
#include "slot_lists.h"

namespace {
using namespace slots;

// Loads the separately compiled probe library and looks up its exports by name. RTLD_NOW makes an
// unresolved symbol fail the load at once, which leaves handle null. The pointers fn returns are
// usable only while the Probe lives, because the destructor unloads the library.
struct Probe {
  void* handle = dlopen(PROBE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  template <class F>
  F fn(const char* name) {
    // A null handle gives a null function pointer instead of a lookup, since dlsym reads a null
    // handle as a request to search elsewhere on some platforms.
    return reinterpret_cast<F>(handle ? dlsym(handle, name) : nullptr);
  }
  ~Probe() {
    if (handle) dlclose(handle);
  }
};

// Shared by the three recording classes below: each override appends its own label here.
// expect_all empties it before a run, so labels from an earlier object do not count.
std::vector<std::string> g_calls;

// The slot list expands to one override per operation. A name or parameter list that differs from
// the interface fails to compile because of override, so only the order of the slots is left to
// check at run time.
struct Common final : sdk::IKovCameraCommon {
#define X(label, name, ret, params, args) \
  ret name params override {             \
    g_calls.push_back(label);            \
    return zero<ret>();                  \
  }
  ICAMERA_COMMON_SLOTS(X)
#undef X
};
struct Camera final : sdk::KovCameraInternal {
#define X(label, name, ret, params, args) \
  ret name params override {             \
    g_calls.push_back(label);            \
    return zero<ret>();                  \
  }
  KOV_CAMERA_SLOTS(X)
#undef X
};
struct Sdk final : sdk::KovSDK {
#define X(label, name, ret, params, args) \
  ret name params override {             \
    g_calls.push_back(label);            \
    return zero<ret>();                  \
  }
  KOV_SDK_SLOTS(X)
#undef X
};

// Compares the whole sequence, so a skipped, repeated or swapped call fails, not just a wrong
// total.
template <class T>
void expect_all(void (*call)(T*), T* object, const std::vector<std::string>& labels) {
  g_calls.clear();
  call(object);
  EXPECT_EQ(g_calls, labels);
}

TEST(PluginHeaders, CallsLandOnTheNamedOperationBothWays) {
  Probe probe;
  ASSERT_NE(probe.handle, nullptr) << dlerror();
  auto transport = probe.fn<sdk::ICameraInterface* (*)()>("probe_transport");
  auto last = probe.fn<const char* (*)()>("probe_last");
  ASSERT_TRUE(transport && last);
  sdk::ICameraInterface* t = transport();
  int count = 0;
// This direction calls into the library's object. The label is checked after each single call, so
// a shifted slot is reported at the operation where it happens.
#define X(label, name, ret, params, args) \
  t->name args;                          \
  EXPECT_STREQ(last(), label);           \
  ++count;
  ICAMERA_INTERFACE_SLOTS(X)
#undef X
  EXPECT_EQ(count, 36);

  std::vector<std::string> labels;
// This X only collects labels and stays defined for all three lists below. Labels are cleared
// between lists because expect_all compares for equality.
#define X(label, name, ret, params, args) labels.push_back(label);
  ICAMERA_COMMON_SLOTS(X)
  Common common;
  EXPECT_EQ(labels.size(), 14u);
  expect_all(probe.fn<void (*)(sdk::IKovCameraCommon*)>("probe_call_common"), static_cast<sdk::IKovCameraCommon*>(&common), labels);
  labels.clear();
  KOV_CAMERA_SLOTS(X)
  EXPECT_EQ(labels.size(), 77u);  // slots 0 to 77 without the destructor (slot 36)
  Camera camera;
  expect_all(probe.fn<void (*)(sdk::KovCameraInternal*)>("probe_call_camera"), static_cast<sdk::KovCameraInternal*>(&camera), labels);
  labels.clear();
  KOV_SDK_SLOTS(X)
  Sdk sdk_object;
  expect_all(probe.fn<void (*)(sdk::KovSDK*)>("probe_call_sdk"), static_cast<sdk::KovSDK*>(&sdk_object), labels);
#undef X
}

// None of the operations Plain overrides is called below, so the answers come from the inherited
// bodies.
TEST(PluginHeaders, DefaultBodies) {
  // What a class derived from the public interfaces answers where it does not override.
  struct Plain final : sdk::KovCameraInternal {
    bool Reserved37(int32_t) override { return true; }
    bool ConcatenateColorTransformType(int32_t, int32_t) override { return true; }
    bool ConcatenateColorTransform(const double*) override { return true; }
    bool SetInputLinearizationLut(const int32_t*, int32_t, int32_t) override { return true; }
    bool SetOutputNonLinearizationLut(const int32_t*, int32_t, int32_t) override { return true; }
    void ClearColorPipeline() override {}
    bool CommitColorPipeline() override { return true; }
    bool FreeColorImage(sdk::KovColorImage*) override { return true; }
  } plain;
  sdk::KovCameraInternal* c = &plain;
  int32_t open = 5;
  EXPECT_TRUE(c->IsOpen(&open));
  EXPECT_EQ(open, 5);  // written by nobody
  EXPECT_FALSE(c->IsOpen(nullptr));
  EXPECT_FALSE(c->FreeImage(nullptr));
  EXPECT_EQ(c->GetPendingImage(), nullptr);
  EXPECT_EQ(c->GetIntParameter(3), 0);
  EXPECT_TRUE(c->Reserved26(1, 2, 3));
  EXPECT_EQ(c->InterfaceValue26(), 0.0);
  EXPECT_FALSE(c->IsColorCamera());
  EXPECT_FALSE(c->ScratchPadCommitColorPipeline());
  EXPECT_TRUE(c->TapBalanceOperation17());
  EXPECT_EQ(c->GetCameraInterface(), nullptr);
  // Declared without an initialiser, so the zero and the null must come from the type itself.
  sdk::KovImageInternal image;
  EXPECT_EQ(image.m_ColorPlanes.m_NumPixels, 0);
  EXPECT_EQ(image.m_PixelData, nullptr);
  // The sync table names follow the indexes.
  EXPECT_STREQ(sdk::sync_table_index_name(sdk::CALC_STATE), "CALC_STATE");
  // 88 is the last valid index; 89 is the first one past the end and answers null instead of
  // reading beyond the table.
  EXPECT_STREQ(sdk::sync_table_index_name(88), "DWB_3_3");
  EXPECT_EQ(sdk::sync_table_index_name(89), nullptr);
  EXPECT_TRUE(sdk::sync_table_is_text(sdk::CFA_TYPE));
  EXPECT_FALSE(sdk::sync_table_is_text(sdk::CFA_PHASE));
}

}  // namespace
