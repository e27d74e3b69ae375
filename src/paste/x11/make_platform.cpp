// The X11 backend is the paste engine's platform wherever this library is
// linked; CMake links exactly one backend's library into the host.
#include "paste/worker.h"
#include "paste/x11/platform.h"

namespace nimbra::paste {

std::unique_ptr<PastePlatform> make_platform() { return x11::make_x11_platform(); }

}  // namespace nimbra::paste
