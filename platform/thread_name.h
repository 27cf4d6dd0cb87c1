// Names the calling thread, so the platform layer's workers ("tvx-task", "tvx-toast") show by
// name in debuggers and process listings. Best effort: a failure changes nothing.
#pragma once

namespace tolvane::platform {

void set_current_thread_name(const char* name);

}  // namespace tolvane::platform
