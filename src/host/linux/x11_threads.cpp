/*
 * Exposes Xlib's thread-safety set-up behind a header free of Xlib's macros.
 */
#include "host/linux/x11_threads.h"

#include <X11/Xlib.h>

namespace nimbra::host {

bool init_x11_threads() { return XInitThreads() != 0; }

}  // namespace nimbra::host
