#include <windows.h>

#include "crash_guard.h"

namespace nimbra::test {
namespace {

// Under Wine an unhandled exception sometimes ends the process with status
// 0, so a crashed suite would pass. Ending it here with the exception code
// (0xC0000005 for an access violation...) leaves no doubt.
LONG WINAPI terminate_with_code(EXCEPTION_POINTERS* info) {
  const DWORD code = info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 1;
  TerminateProcess(GetCurrentProcess(), code != 0 ? code : 1);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void install_crash_guard() {
  SetUnhandledExceptionFilter(terminate_with_code);
  // No "program has stopped working" dialogs waiting for a click.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

}  // namespace nimbra::test
