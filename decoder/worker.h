// The one pass of the worker: request, payload, decode, response. Exit code 0 when a response was
// written and flushed, 2 otherwise.
#pragma once

#include "decoder/protocol.h"

namespace tolvane::decoder {

[[nodiscard]] int run_worker(ByteInput& in, ByteOutput& out);

}  // namespace tolvane::decoder
