#include "kov/imaging/module_refs.h"

#include <new>

#include "kov/library_exit.h"

namespace kov::imaging {

namespace {

// Whether a teardown leaves what it holds in place: a library global torn down by the process's exit.
// Other threads may still be inside a transform then, running the companion's code and writing through
// the logger; the operating system reclaims both when the process ends. At unloading (and for references
// that are no library globals) the teardown releases them.
bool keep_at_exit(ExitTeardown exit) { return exit == ExitTeardown::registered && static_teardown_is_process_exit(); }

}  // namespace

// ---- ModuleLoggerReference ---------------------------------------------------------------------------

ModuleLoggerReference::~ModuleLoggerReference() { teardown(); }

void ModuleLoggerReference::teardown() {
  std::lock_guard<std::mutex> lock(mutex_);
  torn_down_ = true;
  if (keep_at_exit(exit_)) return;
  ref_count_ = 0;
  delete logger_.exchange(nullptr, std::memory_order_acq_rel);
}

void ModuleLoggerReference::acquire() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (torn_down_) return;
  if (ref_count_ == 0 && logger_.load(std::memory_order_relaxed) == nullptr) {
    // A logger that cannot be allocated leaves the library uninitialised; its transforms answer 1.
    ModuleLogger* logger = new (std::nothrow) ModuleLogger(module_id_, "");
    logger_.store(logger, std::memory_order_release);
  }
  ++ref_count_;
}

void ModuleLoggerReference::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (torn_down_ || ref_count_ <= 0) return;
  if (--ref_count_ == 0) delete logger_.exchange(nullptr, std::memory_order_acq_rel);
}

int32_t ModuleLoggerReference::count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ref_count_;
}

// ---- CompanionReference ------------------------------------------------------------------------------

CompanionReference::~CompanionReference() { teardown(); }

void CompanionReference::teardown() {
  std::lock_guard<std::mutex> lock(mutex_);
  torn_down_ = true;
  if (keep_at_exit(exit_)) return;
  ref_count_ = 0;
  vector_companion_release(companion_.exchange(nullptr, std::memory_order_acq_rel));
}

void CompanionReference::install(VectorCompanion* holder) {
  VectorCompanion* previous = companion_.exchange(holder, std::memory_order_acq_rel);
  vector_companion_release(previous);
}

void CompanionReference::acquire() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (torn_down_) return;
  if (ref_count_ == 0 && companion_.load(std::memory_order_relaxed) == nullptr) {
    VectorCompanion* holder = vector_companion_create(names_);
    install(holder);
  }
  ++ref_count_;
}

void CompanionReference::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (torn_down_ || ref_count_ <= 0) return;
  if (ref_count_-- == 1 && companion_.load(std::memory_order_relaxed) != nullptr) install(nullptr);
}

int32_t CompanionReference::count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ref_count_;
}

}  // namespace kov::imaging
