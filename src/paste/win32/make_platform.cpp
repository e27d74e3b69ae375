// The Win32 backend is the paste engine's platform wherever this library is
// linked; CMake links exactly one backend's library into the host.
#include "paste/win32/platform.h"
#include "paste/worker.h"

namespace nimbra::paste {

std::unique_ptr<PastePlatform> make_platform() { return win32::make_win32_platform(); }

}  // namespace nimbra::paste
