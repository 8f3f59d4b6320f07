/*
 * Keeps a module's table of functions and attributes and answers lookups in it by index or by
 * name. The first initialize has the table built as a pending descriptor, through the set_up hook
 * or as an empty one, and publishes it only on success; the uninitialize that brings the count
 * back to zero tears it down. Both run under lock_, while the lookups take no lock themselves and
 * work on the published descriptor, so each has an answer for there being none.
 */
#include "kov/module_interface.h"

#include <string.h>

#include <exception>

namespace kov {

namespace {

bool same_name(const char* record_name, const char* name) {
  return record_name && strcmp(record_name, name) == 0;
}

const char* text_or_empty(const char* text) { return text ? text : ""; }

}  // namespace

// With duplicate names the first record wins. The result points into functions_, so it holds only
// while the descriptor lives and its list stays unchanged.
const FunctionRecord* ModuleDescriptor::find_function(const char* name) const {
  if (!name) return nullptr;
  for (const FunctionRecord& record : functions_)
    if (same_name(record.name, name)) return &record;
  return nullptr;
}

const AttributeRecord* ModuleDescriptor::find_attribute(const char* name) const {
  if (!name) return nullptr;
  for (const AttributeRecord& record : attributes_)
    if (same_name(record.name, name)) return &record;
  return nullptr;
}

// ---- Lifecycle -------------------------------------------------------------------------------------

int ModuleTable::initialize() {
  std::lock_guard<std::mutex> guard(lock_);
  int result = module_code::ok;
  if (init_count_.load() == 0) {
    try {
      // The hook runs with lock_ held, so it must not call initialize or uninitialize on this
      // table: the mutex is not recursive.
      if (hooks_.set_up)
        result = hooks_.set_up(*this);
      else
        create_descriptor(ContainerMemory{});
    } catch (const std::exception&) {
      result = module_code::initialization_failure;
    }
    ModuleDescriptor* built = pending_;
    pending_ = nullptr;
    if (built && result == module_code::ok)
      descriptor_.store(built, std::memory_order_release);
    else
      destroy(built);
  }
  // Counted even when the set-up failed, so the matching uninitialize brings the count back down.
  init_count_.fetch_add(1);
  return result;
}

int ModuleTable::uninitialize() {
  std::lock_guard<std::mutex> guard(lock_);
  // fetch_sub answers the old count, hence the extra minus one: from 2 it gives 1 and returns,
  // from 1 it gives 0 and goes on to the teardown.
  if (init_count_.fetch_sub(1) - 1 != 0) return 0;
  if (hooks_.tear_down)
    hooks_.tear_down(*this);
  else
    destroy_descriptor();
  return 0;
}

// Drops any published or pending descriptor, then leaves the new one in pending_, where lookups do
// not see it until initialize publishes it. pending_ is cleared before the allocation, so an
// allocation that throws leaves no dangling pointer behind.
ModuleDescriptor& ModuleTable::create_descriptor(ContainerMemory memory) {
  destroy_descriptor();
  destroy(pending_);
  pending_ = nullptr;
  ContainerAllocator<ModuleDescriptor> allocator(memory);
  ModuleDescriptor* descriptor = allocator.allocate(1);
  pending_ = new (descriptor) ModuleDescriptor(memory);
  return *pending_;
}

void ModuleTable::destroy_descriptor() { destroy(descriptor_.exchange(nullptr, std::memory_order_acq_rel)); }

void ModuleTable::destroy(ModuleDescriptor* descriptor) {
  if (!descriptor) return;
  // The lists give their memory back through their own allocators; the object's own block goes back
  // through the same memory it came from.
  ContainerAllocator<ModuleDescriptor> allocator(descriptor->functions().get_allocator().memory());
  // The allocator was made beforehand because the list it was taken from ends with this
  // destructor.
  descriptor->~ModuleDescriptor();
  allocator.deallocate(descriptor, 1);
}

// ---- Accessors -------------------------------------------------------------------------------------

const AttributeRecord* ModuleTable::attribute_at(unsigned int index) const {
  const ModuleDescriptor* d = descriptor();
  if (!d || index >= d->attributes().size()) return nullptr;
  return &d->attributes()[index];
}

const FunctionRecord* ModuleTable::function_at(int index) const {
  const ModuleDescriptor* d = descriptor();
  if (!d || index < 0 || static_cast<size_t>(index) >= d->functions().size()) return nullptr;
  return &d->functions()[static_cast<size_t>(index)];
}

int ModuleTable::attribute_count() const {
  const ModuleDescriptor* d = descriptor();
  return d ? static_cast<int>(d->attributes().size()) : 0;
}

const char* ModuleTable::attribute_type(unsigned int index) const {
  const AttributeRecord* r = attribute_at(index);
  return r ? text_or_empty(r->type) : "";
}

const char* ModuleTable::attribute_name(unsigned int index) const {
  const AttributeRecord* r = attribute_at(index);
  return r ? text_or_empty(r->name) : "";
}

const char* ModuleTable::attribute_description(unsigned int index) const {
  const AttributeRecord* r = attribute_at(index);
  return r ? text_or_empty(r->description) : "";
}

// The answer 0 is ambiguous: it stands for no descriptor, an unknown name, a record without a
// getter, or a real value of 0.
int32_t ModuleTable::attribute_value(const char* name) const {
  if (hooks_.trace_attribute_value) hooks_.trace_attribute_value(name);
  const ModuleDescriptor* d = descriptor();
  const AttributeRecord* r = d ? d->find_attribute(name) : nullptr;
  return r && r->value_getter ? r->value_getter() : 0;
}

int ModuleTable::function_count() const {
  const ModuleDescriptor* d = descriptor();
  return d ? static_cast<int>(d->functions().size()) : 0;
}

const char* ModuleTable::function_name(int index) const {
  const FunctionRecord* r = function_at(index);
  return r ? text_or_empty(r->name) : "";
}

const char* ModuleTable::function_prototype(int index) const {
  const FunctionRecord* r = function_at(index);
  return r ? text_or_empty(r->prototype) : "";
}

const char* ModuleTable::function_description(int index) const {
  const FunctionRecord* r = function_at(index);
  return r ? text_or_empty(r->description) : "";
}

void* ModuleTable::function(const char* name) const {
  if (hooks_.trace_function) hooks_.trace_function(name);
  const ModuleDescriptor* d = descriptor();
  const FunctionRecord* r = d ? d->find_function(name) : nullptr;
  return r ? r->function : nullptr;
}

// With 3 functions and a count of 5, entries 0 to 2 are written, then index 3 answers
// too_many_functions and the trace hook is not called. A smaller count copies just the first
// functions and is ok; a count of 0 accepts a null table.
int ModuleTable::function_table(unsigned int count, void** table) const {
  if (count > 0 && !table) return module_code::invalid_pointer;
  const ModuleDescriptor* d = descriptor();
  size_t available = d ? d->functions().size() : 0;
  for (unsigned int i = 0; i < count; ++i) {
    if (i >= available) return module_code::too_many_functions;
    table[i] = d->functions()[i].function;
  }
  if (hooks_.trace_function_table) hooks_.trace_function_table();
  return module_code::ok;
}

}  // namespace kov
