// Windows backend only: a media answer's body as the COM stream WebView2 reads, taken from the file
// part by part as the runtime asks for it, never read whole: a video of any size costs one buffer,
// not its size. The stream is agile, so the runtime reads it on its own thread, never through the
// window's thread.
#pragma once

#include <objidl.h>

#include <memory>

#include "framework/web/http.h"

namespace tolvane::framework {

// A new stream over the segment, with one reference for the caller.
[[nodiscard]] IStream* make_segment_stream(std::shared_ptr<const FileSegment> segment);

}  // namespace tolvane::framework
