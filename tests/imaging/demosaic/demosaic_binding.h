// Binds the demosaic library's exports by name, from a handle of kp_lib_load or dlopen.
#pragma once

#include "kov/demosaic/demosaic_api.h"
#include "kov_test/symbols.h"

namespace kov_test {

// Looks up the exports once, at construction. The handle is borrowed: there is no destructor, so
// whoever loaded the library unloads it, after the last call through these pointers.
struct DemosaicLibrary {
  explicit DemosaicLibrary(void* h)
      : handle(h),
        initialize(symbol<qm_demosaic_module_fn>(h, "qm_demosaic_module_initialize")),
        terminate(symbol<qm_demosaic_module_fn>(h, "qm_demosaic_module_terminate")),
        transform(symbol<qm_demosaic_transform_fn>(h, "qm_demosaic_transform_16_to_48")),
        transform_test(symbol<qm_demosaic_transform_test_fn>(h, "qm_demosaic_transform_test_16_to_48")) {}

  // Has to be checked before the first call, as a missing export leaves its pointer null.
  bool ok() const { return handle && initialize && terminate && transform && transform_test; }

  void* handle;
  qm_demosaic_module_fn initialize;
  qm_demosaic_module_fn terminate;
  qm_demosaic_transform_fn transform;
  qm_demosaic_transform_test_fn transform_test;
};

}  // namespace kov_test
