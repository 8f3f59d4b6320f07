// Telling process exit from library unloading, for the destructors of a library's static objects.
//
// When a library is unloaded (dlclose), its static objects are destroyed while every library it holds is
// still loaded, so they may release what they hold. When the process exits, exit() destroys the static
// objects of all libraries first, in the reverse order of their construction: a library that this one
// loaded by name later (the logging library, the kernel) has already been destroyed by then, and calling
// into it would touch freed state. Static objects that would call other libraries ask here and, at exit,
// leave their resources to the operating system.
#pragma once

namespace kov {

// Meaningful only inside the destructor of a static object of the calling library: true when the object
// is destroyed by the process's exit, false when it is destroyed because the library is being unloaded.
// (Called anywhere else it answers true.)
bool static_teardown_is_process_exit();

}  // namespace kov
