#include "platform/detached_thread.h"

#include <thread>

namespace tolvane::platform {

void start_detached_thread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

}  // namespace tolvane::platform
