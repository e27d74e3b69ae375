// What the paste engine asks about the window that would receive the keys:
// its process, that process's elevation and ours, and whether the focused
// control is a password field.
#pragma once

#include <windows.h>

#include <optional>

#include "paste/platform.h"

namespace nimbra::paste::win32 {

std::optional<ProcessId> foreground_process();

// Undetermined when the token cannot be opened or queried.
Elevation token_elevation(HANDLE process);
Elevation process_elevation(ProcessId pid);

// Through UI Automation; where it cannot be created (not installed, as
// under Wine), from the ES_PASSWORD style of the focused edit control.
// COM must be initialised on the calling thread.
bool focused_is_password();

// The ES_PASSWORD test alone, for the systems without UI Automation.
bool focused_edit_is_password();

}  // namespace nimbra::paste::win32
