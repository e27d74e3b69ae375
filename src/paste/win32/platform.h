// PastePlatform on the Windows desktop (Win32).
//
// Thread rule: create anywhere, then use on the paste worker only; COM is
// initialised on the thread of the first password check.
#pragma once

#include <memory>

#include "paste/platform.h"

namespace nimbra::paste::win32 {

std::unique_ptr<PastePlatform> make_win32_platform();

}  // namespace nimbra::paste::win32
