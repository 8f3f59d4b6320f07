// Module reference counts of the image libraries and their AVX2 companions, with their exit-time
// teardown.
//
// Each library defines its references as globals in ONE translation unit, in this order, so that they
// are built in that order when the library is loaded and torn down in the reverse order when it is
// unloaded (the destructors are the exit-time teardown):
//
//   namespace {
//   kov::imaging::ModuleLoggerReference g_module("ZUZUZURI_KOV_DEMOSAIC");           // module_teardown
//   kov::imaging::CompanionReference g_companion({"zuzuzuri_kov_demosaic_vector_avx2",  // companion_teardown
//       "qm_demosaic_vector_avx2_module_initialize",
//       {"qm_demosaic_transform_interior_16_to_48_vector_avx2"},
//       "qm_demosaic_vector_avx2_module_terminate"});
//   }
//
// ModuleLoggerReference (module_mutex, module_ref_count, module_logger):
//   acquire(): under the mutex; when the count is 0 and no logger exists, creates the library's
//              ModuleLogger (its module id, empty group id); adds 1.
//   release(): under the mutex; when the count is above 0, subtracts 1, and when that made it 0 destroys
//              the logger (the logging library's handle is freed and the library unloaded). A release at
//              count 0 changes nothing.
//   logger():  the logger or null, read without the mutex. A transform counts the library as initialised
//              exactly when this is not null. Module terminate must not run while a transform does.
//   teardown (destructor): destroys the logger if it is still set (but see "At process exit").
//
// CompanionReference (companion_mutex, companion_ref_count, vector_companion), moved together with the
// module count by libraries that load their companion once per process (demosaic, polarization):
//   acquire(): under the mutex; when the count is 0 and none is installed, creates a VectorCompanion for the
//              names and installs it; adds 1. The companion is loaded whatever the processor.
//   release(): under the mutex; when the count is above 0, subtracts 1, and when it was 1 installs null,
//              which releases the holder (its terminate is called when bound, the library unloaded).
//   companion(): the installed holder or null, read without the mutex.
//   usable():  companion() is set and not unavailable; returns the holder or null.
//   install(holder): stores the new holder, then releases the one that was installed before.
//   teardown (destructor): releases a holder that is still installed (but see "At process exit").
//
// At process exit (a library global, ExitTeardown::registered, torn down by exit() rather than by
// unloading the library) the teardown keeps the logger and the companion as they are: an application
// that returns from main while its processing thread is inside a transform must not find the companion's
// code unmapped or the logger freed under it. Logger and companion are then released only by the last
// module terminate (or by unloading the library), and otherwise by the end of the process.
//
// The two mutexes are never held at the same time. Library module functions call, in this order:
//   initialise: module.acquire(); companion.acquire();     terminate: companion.release(); module.release();
// Calls after the teardown (process exit in an unexpected order) do nothing.
//
// Threads/Owns: acquire and release may come from any thread (they serialise on the reference's mutex);
// logger(), companion() and usable() may be read by any number of transforms at once, which must not
// overlap the terminate that releases what they read. The reference owns the logger and the holder from
// the acquire that creates them to the release that brings the count to 0 (or the unloading teardown).
//
// Companion libraries use companion_module_initialize/terminate (or KOV_IMAGING_COMPANION_MODULE) for
// their two exported module functions: initialise acquires the logger reference and returns 0, terminate
// releases it and returns 0. A companion writes no log entry; its other exports ignore the count.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "kov/export.h"
#include "kov/imaging/vector_companion.h"
#include "kov/module_logger.h"

namespace kov::imaging {

// Whether a reference is a library global, whose teardown keeps logger and companion at process exit (see
// above). Library globals are (the default); the destructor of any other reference (a test's) always
// releases what it holds.
enum class ExitTeardown { registered, none };

class ModuleLoggerReference {
 public:
  explicit ModuleLoggerReference(const char* module_id, ExitTeardown exit = ExitTeardown::registered)
      : module_id_(module_id), exit_(exit) {}
  ~ModuleLoggerReference();  // module_teardown
  ModuleLoggerReference(const ModuleLoggerReference&) = delete;
  ModuleLoggerReference& operator=(const ModuleLoggerReference&) = delete;

  void acquire();
  void release();
  ModuleLogger* logger() const { return logger_.load(std::memory_order_acquire); }
  int32_t count();  // for tests and diagnostics
  const char* module_id() const { return module_id_; }

 private:
  void teardown();

  const char* module_id_;
  ExitTeardown exit_;
  std::mutex mutex_;
  int32_t ref_count_ = 0;
  std::atomic<ModuleLogger*> logger_{nullptr};
  bool torn_down_ = false;
};

class CompanionReference {
 public:
  explicit CompanionReference(const CompanionNames& names, ExitTeardown exit = ExitTeardown::registered)
      : names_(names), exit_(exit) {}
  ~CompanionReference();  // companion_teardown
  CompanionReference(const CompanionReference&) = delete;
  CompanionReference& operator=(const CompanionReference&) = delete;

  void acquire();
  void release();
  VectorCompanion* companion() const { return companion_.load(std::memory_order_acquire); }
  VectorCompanion* usable() const {
    VectorCompanion* holder = companion();
    return holder != nullptr && holder->unavailable == 0 ? holder : nullptr;
  }
  int32_t count();  // for tests and diagnostics
  const CompanionNames& names() const { return names_; }

 private:
  void install(VectorCompanion* holder);
  void teardown();

  CompanionNames names_;
  ExitTeardown exit_;
  std::mutex mutex_;
  int32_t ref_count_ = 0;
  std::atomic<VectorCompanion*> companion_{nullptr};
  bool torn_down_ = false;
};

inline int32_t companion_module_initialize(ModuleLoggerReference& module) {
  module.acquire();
  return 0;
}

inline int32_t companion_module_terminate(ModuleLoggerReference& module) {
  module.release();
  return 0;
}

// Defines a companion's module reference and its two exported module functions, e.g.
//   KOV_IMAGING_COMPANION_MODULE("ZUZUZURI_KOV_DEMOSAIC_VECTOR_AVX2",
//                                qm_demosaic_vector_avx2_module_initialize,
//                                qm_demosaic_vector_avx2_module_terminate)
// Use it once, at namespace scope of one source file of the companion.
#define KOV_IMAGING_COMPANION_MODULE(module_id, initialize_name, terminate_name)             \
  namespace {                                                                                 \
  ::kov::imaging::ModuleLoggerReference kov_companion_module_reference(module_id);           \
  }                                                                                           \
  KOV_API int32_t initialize_name(void) {                                                     \
    return ::kov::imaging::companion_module_initialize(kov_companion_module_reference);      \
  }                                                                                           \
  KOV_API int32_t terminate_name(void) {                                                      \
    return ::kov::imaging::companion_module_terminate(kov_companion_module_reference);       \
  }

}  // namespace kov::imaging
