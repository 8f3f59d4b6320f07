#include "kov/library_exit.h"

// On unloading, the loader runs the library's finaliser functions before the destructors of its static
// objects (those run from the last finaliser entry); at exit, exit() runs the static destructors of every
// library first and the finalisers only afterwards. A finaliser that marks its run therefore tells the two
// apart: static destructors that find the mark set run inside an unload.
namespace {
bool g_finalisers_started = false;
}

__attribute__((destructor)) static void kov_mark_library_finalisers() { g_finalisers_started = true; }

namespace kov {

bool static_teardown_is_process_exit() { return !g_finalisers_started; }

}  // namespace kov
