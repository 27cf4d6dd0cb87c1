// The Windows build's part of the program's entry. The program is a GUI one, with no console
// window of its own; its developer diagnostics go to standard error, which works as it is when a
// parent hands it handles (a test, a redirect). Started from a console without them, it writes
// them to that console instead of nowhere.
#include <windows.h>

#include <cstdio>

#include "shell/app/main_backend.h"

namespace tolvane::shell {

void prepare_process(RunOptions&, int, char**) {
  const HANDLE given = GetStdHandle(STD_ERROR_HANDLE);
  if (given != nullptr && given != INVALID_HANDLE_VALUE) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  // The diagnostics are UTF-8 text, Chinese among it.
  SetConsoleOutputCP(CP_UTF8);
  (void)_wfreopen(L"CONOUT$", L"w", stderr);
}

}  // namespace tolvane::shell
