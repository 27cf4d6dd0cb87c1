/*
 * Both functions do nothing here, so close_pipe is dropped uncalled.
 */
#include "standin/stop_request.h"

namespace tolvane::standin {

void block_stop_requests() {}

void serve_stop_requests(const std::filesystem::path&, std::function<void()>) {}

}  // namespace tolvane::standin
