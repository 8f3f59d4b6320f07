// A stand-in plug-in, compiled apart from the test: its transport object records which operation each
// call landed on, and it calls every operation of the faces kov_sdk gives a plug-in and an application.
#include "kov/export.h"
#include "slot_lists.h"

namespace {
using namespace slots;
const char* g_last = "";

struct ProbeTransport final : sdk::ICameraInterface {
#define X(label, name, ret, params, args) \
  ret name params override {             \
    g_last = label;                      \
    return zero<ret>();                  \
  }
  ICAMERA_INTERFACE_SLOTS(X)
#undef X
};
ProbeTransport g_transport;
}  // namespace

KOV_API sdk::ICameraInterface* probe_transport(void) { return &g_transport; }
KOV_API const char* probe_last(void) { return g_last; }
KOV_API void probe_call_common(sdk::IKovCameraCommon* p) {
#define X(label, name, ret, params, args) p->name args;
  ICAMERA_COMMON_SLOTS(X)
#undef X
}
KOV_API void probe_call_camera(sdk::KovCameraInternal* p) {
#define X(label, name, ret, params, args) p->name args;
  KOV_CAMERA_SLOTS(X)
#undef X
}
KOV_API void probe_call_sdk(sdk::KovSDK* p) {
#define X(label, name, ret, params, args) p->name args;
  KOV_SDK_SLOTS(X)
#undef X
}
