// The part of the program's entry that differs by window system (main_host.cpp, main_win.cpp):
// what the process needs before run(), and the test builds' switches for that backend.
#pragma once

#include <string>

#include "shell/app/app.h"

namespace tolvane::shell {

void prepare_process(RunOptions& options, int argc, char** argv);

#ifndef _WIN32
// Where the GTK web view keeps what the page stores: beside the shell's other data (read when the
// window system starts, after the data folder's migration), so each user's data folder, and each
// test's host root, has its own.
[[nodiscard]] std::string web_view_data_dir();
#endif

}  // namespace tolvane::shell
