#include "kov/imaging/vector_companion.h"

#include <stdio.h>

#include <new>

#include "kov/platform.h"

namespace kov::imaging {

VectorCompanion* vector_companion_create(const CompanionNames& names) {
  VectorCompanion* holder = new (std::nothrow) VectorCompanion;
  if (holder == nullptr) return nullptr;

  char file_name[256];
  const int length = snprintf(file_name, sizeof file_name, "%s.dll", names.base_name);
  if (length > 0 && static_cast<size_t>(length) < sizeof file_name) holder->library = kp_lib_load(file_name);

  if (holder->library != nullptr) {
    holder->initialize = reinterpret_cast<VectorCompanion::init_fn>(kp_lib_symbol(holder->library, names.initialize));
    if (holder->initialize != nullptr) {
      holder->work = reinterpret_cast<VectorCompanion::any_fn>(kp_lib_symbol(holder->library, names.work));
      if (holder->work != nullptr)
        holder->terminate =
            reinterpret_cast<VectorCompanion::term_fn>(kp_lib_symbol(holder->library, names.terminate));
    }
  }

  const bool complete = holder->initialize != nullptr && holder->work != nullptr && holder->terminate != nullptr &&
                        holder->initialize() == 0;
  holder->unavailable = complete ? 0 : 1;
  return holder;
}

void vector_companion_release(VectorCompanion* holder) {
  if (holder == nullptr) return;
  if (holder->terminate != nullptr) holder->terminate();
  holder->initialize = nullptr;
  holder->work = nullptr;
  holder->terminate = nullptr;
  if (holder->library != nullptr) {
    kp_lib_unload(holder->library);
    holder->library = nullptr;
  }
  delete holder;
}

}  // namespace kov::imaging
