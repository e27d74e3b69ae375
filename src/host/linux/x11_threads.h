// Kept apart because Xlib's macros (Status, Bool...) clash with our names.
#pragma once

namespace nimbra::host {

// Must run before any other Xlib call in the process; false when Xlib
// cannot be made thread-safe.
bool init_x11_threads();

}  // namespace nimbra::host
