// The waiting threads of the connect and disconnect notifications, as opening and closing the library
// stop them.
#pragma once

namespace kov::camera {

// Releases and joins the VQ module's waiting thread, then the Pelko module's; the first failed release's
// code (that thread is left waiting).
int stop_waiting_threads();
// True while a waiting thread could not be released and still waits inside its module.
bool waiting_thread_still_runs();

}  // namespace kov::camera
