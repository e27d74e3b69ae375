// The one place that picks the backend for the system we build for.
#include "paste/worker.h"

#if defined(__linux__)
#include "paste/x11/platform.h"
#else
#error "the paste engine has no backend for this system"
#endif

namespace nimbra::paste {

std::unique_ptr<PastePlatform> make_platform() {
#if defined(__linux__)
  return x11::make_x11_platform();
#endif
}

}  // namespace nimbra::paste
