// Binds the demosaic library's exports by name, from a handle of kp_lib_load or dlopen.
#pragma once

#include <dlfcn.h>

#include "kov/demosaic/demosaic_api.h"

namespace kov_test {

struct DemosaicLibrary {
  explicit DemosaicLibrary(void* h)
      : handle(h),
        initialize(sym<qm_demosaic_module_fn>("qm_demosaic_module_initialize")),
        terminate(sym<qm_demosaic_module_fn>("qm_demosaic_module_terminate")),
        transform(sym<qm_demosaic_transform_fn>("qm_demosaic_transform_16_to_48")),
        transform_test(sym<qm_demosaic_transform_test_fn>("qm_demosaic_transform_test_16_to_48")) {}

  bool ok() const { return handle && initialize && terminate && transform && transform_test; }

  template <class F>
  F sym(const char* name) const {
    return handle ? reinterpret_cast<F>(dlsym(handle, name)) : nullptr;
  }

  void* handle;
  qm_demosaic_module_fn initialize;
  qm_demosaic_module_fn terminate;
  qm_demosaic_transform_fn transform;
  qm_demosaic_transform_test_fn transform_test;
};

}  // namespace kov_test
