// The module interface of the unified SDK's module libraries and the table code behind it.
//
// Every module library exports the same 17 plain functions (qm_module_get_type ... qm_get_function_table):
// a loader opens the library by file name, initialises it, and finds everything else by name through
// qm_get_function. A module that keeps its function table in a ModuleDescriptor (the kernel, the sync
// table protocol module) defines one ModuleTable object with its type, name, version and hooks, and
// exports the interface from it with KOV_MODULE_INTERFACE_EXPORTS:
//
//   namespace {
//   int set_up(kov::ModuleTable& table) {
//     kov::ModuleDescriptor& d = table.create_descriptor(memory);   // empty; replaces an installed one
//     d.reserve(2, 0);
//     d.add_function("do_it", "int do_it (void);", "This function will do it.", &do_it);
//     ...
//     return 0;                                                     // or the set-up's SdkError code
//   }
//   constinit kov::ModuleTable g_module("PROTOCOL", "MY_MODULE", "BUILD_VERSION", {.set_up = set_up});
//   }  // namespace
//   KOV_MODULE_INTERFACE_EXPORTS(g_module)
//
// Lifecycle: qm_module_initialize counts its calls; the first (count 0) runs the set-up, the one of
// qm_module_uninitialize that brings the count back to 0 runs the tear-down, both under one module-wide
// lock. The descriptor built by a set-up becomes visible only once the set-up has returned 0, so a caller
// on another thread sees either no descriptor or a complete one. The accessors lock nothing; without a
// descriptor they answer "" for texts, 0 for counts and values and null for functions.
//
// The table object is constant-initialised and has no destructor. A module releases a descriptor still
// installed when its library is unloaded by calling release_at_unload() from the destructor of one static
// object of its own, after kov::static_teardown_is_process_exit() (kov/library_exit.h) said it is not
// the process's exit: at exit, the allocator of the descriptor may live in a library that is already gone.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "kov/export.h"

namespace kov {

// Result codes of the module interface (the SDK's error codes of the same numbers).
namespace module_code {
constexpr int ok = 0;
constexpr int too_many_functions = 2;  // "Error: Too many internal functions requested"
constexpr int failed_to_open_module = 3;
constexpr int initialization_failure = 8;
constexpr int invalid_pointer = 16;
}  // namespace module_code

// Function types of the 17 exports, for loaders that bind a module library by name.
using qm_module_get_text_fn = const char* (*)();
using qm_module_initialize_fn = int (*)();
using qm_module_uninitialize_fn = int (*)();
using qm_get_num_mod_attributes_fn = int (*)();
using qm_get_mod_attribute_text_fn = const char* (*)(unsigned int index);
using qm_get_mod_attribute_value_fn = int32_t (*)(const char* name);
using qm_get_mod_functions_fn = int (*)();
using qm_get_function_text_fn = const char* (*)(int index);
using qm_get_function_fn = void* (*)(const char* name);
using qm_set_function_fn = int (*)();
using qm_get_function_table_fn = int (*)(unsigned int count, void** table);

// Where a module's containers take their memory from: the kernel's mem_alloc and mem_free, directly or
// through a KernelClient. With either function null the containers use the ordinary heap.
struct ContainerMemory {
  void* (*allocate)(unsigned int size) = nullptr;  // null on failure
  int (*release)(void* block) = nullptr;
  bool uses_heap() const { return !allocate || !release; }
};

// A standard allocator over ContainerMemory. A failed allocation (also a request above 32 bits) throws
// std::bad_alloc, as the containers expect. The kernel's blocks are 16-byte aligned.
template <class T>
class ContainerAllocator {
 public:
  using value_type = T;
  static_assert(alignof(T) <= 16, "container memory is 16-byte aligned");

  explicit ContainerAllocator(ContainerMemory memory = {}) noexcept : memory_(memory) {}
  template <class U>
  ContainerAllocator(const ContainerAllocator<U>& other) noexcept : memory_(other.memory()) {}

  T* allocate(size_t n) {
    if (n > UINT32_MAX / sizeof(T)) throw std::bad_alloc();
    size_t bytes = n * sizeof(T);
    void* p = memory_.uses_heap() ? ::operator new(bytes, std::nothrow)
                                  : memory_.allocate(static_cast<unsigned int>(bytes));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept {
    if (!p) return;
    if (memory_.uses_heap())
      ::operator delete(p);
    else
      memory_.release(p);
  }
  ContainerMemory memory() const noexcept { return memory_; }

  template <class U>
  bool operator==(const ContainerAllocator<U>& other) const noexcept {
    return memory_.allocate == other.memory().allocate && memory_.release == other.memory().release;
  }

 private:
  ContainerMemory memory_;
};

// One entry of a module's function table. The texts are static and not owned.
struct FunctionRecord {
  const char* name;         // the key of every look-up
  const char* prototype;    // the declaration as text
  const char* description;  // one sentence on what the function does
  void* function;           // what qm_get_function and qm_get_function_table hand out
};

using attribute_value_getter = int32_t (*)();

// One module attribute. The texts are static and not owned.
struct AttributeRecord {
  const char* name;  // the key of qm_get_mod_attribute_value
  const char* type;  // the value's type as text
  const char* description;
  attribute_value_getter value_getter;  // computes the current value
};

// A module's two ordered lists. Records keep their registration order; an index is a position in it.
class ModuleDescriptor {
 public:
  using FunctionList = std::vector<FunctionRecord, ContainerAllocator<FunctionRecord>>;
  using AttributeList = std::vector<AttributeRecord, ContainerAllocator<AttributeRecord>>;

  explicit ModuleDescriptor(ContainerMemory memory)
      : functions_(ContainerAllocator<FunctionRecord>(memory)),
        attributes_(ContainerAllocator<AttributeRecord>(memory)) {}

  // Room for the records a set-up is about to register, so the lists grow once. May throw bad_alloc.
  void reserve(size_t functions, size_t attributes) {
    functions_.reserve(functions);
    attributes_.reserve(attributes);
  }
  // Registration; may throw std::bad_alloc (the set-up's caller turns it into a failure code).
  void add_function(const char* name, const char* prototype, const char* description, void* function) {
    functions_.push_back(FunctionRecord{name, prototype, description, function});
  }
  template <class R, class... A>
  void add_function(const char* name, const char* prototype, const char* description, R (*function)(A...)) {
    add_function(name, prototype, description, reinterpret_cast<void*>(function));
  }
  void add_attribute(const char* name, const char* type, const char* description,
                     attribute_value_getter value_getter) {
    attributes_.push_back(AttributeRecord{name, type, description, value_getter});
  }

  const FunctionList& functions() const { return functions_; }
  const AttributeList& attributes() const { return attributes_; }

  // Exact look-ups: the first record, from index 0, whose name equals name byte for byte; null if none.
  const FunctionRecord* find_function(const char* name) const;
  const AttributeRecord* find_attribute(const char* name) const;

 private:
  FunctionList functions_;
  AttributeList attributes_;
};

// The module-wide state behind the 17 exports: type, name, version, the initialise count and the
// descriptor, with the module's own set-up, tear-down and trace hooks.
class ModuleTable {
 public:
  struct Hooks {
    // First initialise, under the module lock: prepares the module, builds the descriptor with
    // create_descriptor() and registers the records. Its result is the initialise's result; the
    // descriptor it built is installed only when it answers 0. Null: an empty descriptor on the heap.
    int (*set_up)(ModuleTable& table) = nullptr;
    // Last uninitialise, under the module lock; calls destroy_descriptor() where the module's order wants
    // it. Null: destroy_descriptor() alone.
    void (*tear_down)(ModuleTable& table) = nullptr;
    // Optional trace entries: before the search of qm_get_mod_attribute_value and qm_get_function, and
    // after qm_get_function_table has stored every requested entry.
    void (*trace_attribute_value)(const char* name) = nullptr;
    void (*trace_function)(const char* name) = nullptr;
    void (*trace_function_table)() = nullptr;
  };

  constexpr ModuleTable(const char* type, const char* name, const char* version, Hooks hooks)
      : type_(type), name_(name), version_(version), hooks_(hooks) {}
  ModuleTable(const ModuleTable&) = delete;
  ModuleTable& operator=(const ModuleTable&) = delete;

  const char* type() const { return type_; }
  const char* name() const { return name_; }
  const char* version() const { return version_; }

  // qm_module_initialize: the set-up on the first call (count 0); every call counts, also a failed one.
  int initialize();
  // qm_module_uninitialize: counts down; the tear-down when the count reaches 0. Always 0. A call with the
  // count already 0 drives it below 0 and tears nothing down (the next initialise then only counts).
  int uninitialize();
  int32_t init_count() const { return init_count_.load(); }

  // For set-ups: a new, empty descriptor whose lists use memory, replacing (destroying) one that is still
  // installed or was built before. It becomes visible when the set-up returns 0. May throw bad_alloc.
  ModuleDescriptor& create_descriptor(ContainerMemory memory);
  // For tear-downs: destroys the installed descriptor, if any.
  void destroy_descriptor();
  // For the module's unload: destroys a descriptor still installed, without the tear-down hook.
  void release_at_unload() { destroy_descriptor(); }

  // The installed descriptor, null when none (for the module's own use; the accessors read it too).
  const ModuleDescriptor* descriptor() const { return descriptor_.load(std::memory_order_acquire); }

  // The accessors behind the exports.
  int attribute_count() const;
  const char* attribute_type(unsigned int index) const;
  const char* attribute_name(unsigned int index) const;
  const char* attribute_description(unsigned int index) const;
  int32_t attribute_value(const char* name) const;
  int function_count() const;
  const char* function_name(int index) const;
  const char* function_prototype(int index) const;
  const char* function_description(int index) const;
  void* function(const char* name) const;
  // Stores the first count entries of the function table; 2 when count exceeds the number of functions
  // (the entries before that point are written), 16 for a null table with a count above 0.
  int function_table(unsigned int count, void** table) const;

 private:
  static void destroy(ModuleDescriptor* descriptor);
  const AttributeRecord* attribute_at(unsigned int index) const;
  const FunctionRecord* function_at(int index) const;

  const char* type_;
  const char* name_;
  const char* version_;
  Hooks hooks_;
  std::atomic<int32_t> init_count_{0};
  std::atomic<ModuleDescriptor*> descriptor_{nullptr};
  ModuleDescriptor* pending_ = nullptr;  // built by the running set-up, not yet installed
  std::mutex lock_;
};

}  // namespace kov

// Defines the 17 exports of the module interface over one kov::ModuleTable object.
#define KOV_MODULE_INTERFACE_EXPORTS(table)                                                                \
  KOV_API const char* qm_module_get_type(void) { return (table).type(); }                                 \
  KOV_API const char* qm_module_get_name(void) { return (table).name(); }                                 \
  KOV_API const char* qm_module_get_version(void) { return (table).version(); }                           \
  KOV_API int qm_module_initialize(void) { return (table).initialize(); }                                 \
  KOV_API int qm_module_uninitialize(void) { return (table).uninitialize(); }                             \
  KOV_API int qm_get_num_mod_attributes(void) { return (table).attribute_count(); }                       \
  KOV_API const char* qm_get_mod_attribute_type(unsigned int index) { return (table).attribute_type(index); } \
  KOV_API const char* qm_get_mod_attribute_name(unsigned int index) { return (table).attribute_name(index); } \
  KOV_API const char* qm_get_mod_attribute_desc(unsigned int index) {                                     \
    return (table).attribute_description(index);                                                          \
  }                                                                                                        \
  KOV_API int32_t qm_get_mod_attribute_value(const char* name) { return (table).attribute_value(name); }  \
  KOV_API int qm_get_mod_functions(void) { return (table).function_count(); }                             \
  KOV_API const char* qm_get_function_name(int index) { return (table).function_name(index); }            \
  KOV_API const char* qm_get_function_prototype(int index) { return (table).function_prototype(index); }  \
  KOV_API const char* qm_get_function_description(int index) {                                            \
    return (table).function_description(index);                                                           \
  }                                                                                                        \
  KOV_API void* qm_get_function(const char* name) { return (table).function(name); }                      \
  KOV_API int qm_set_function(void) { return 0; }                                                         \
  KOV_API int qm_get_function_table(unsigned int count, void** function_table) {                          \
    return (table).function_table(count, function_table);                                                 \
  }
