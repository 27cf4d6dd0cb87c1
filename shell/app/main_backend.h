// The part of the program's entry that differs by window system (main_host.cpp, main_win.cpp):
// what the process needs before run(), and the test builds' switches for that backend.
#pragma once

#include "shell/app/app.h"

namespace tolvane::shell {

void prepare_process(RunOptions& options, int argc, char** argv);

}  // namespace tolvane::shell
