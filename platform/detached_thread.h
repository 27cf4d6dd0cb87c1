// A thread that runs on by itself, its end awaited by no one. On Windows it is made detached from
// the start (its handle closed at once): the toolchain's POSIX threads detach a thread after it
// started, and a thread that has already ended by then is reported gone (detach throws
// "No such process" although the body ran) or, rarely, its record is reused under a thread that is
// starting, which then runs with no body and crashes.
#pragma once

#include <functional>

namespace tolvane::platform {

// Runs `body` on a new thread. Throws std::system_error when no thread could be made (and then
// `body` never runs), as std::thread does; an exception that leaves `body` ends the program, as it
// does on a std::thread.
void start_detached_thread(std::function<void()> body);

}  // namespace tolvane::platform
