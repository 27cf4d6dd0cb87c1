#include "standin/listener.h"

namespace tolvane::standin {

bool check_client(const platform::PipeConnection&) { return true; }

}  // namespace tolvane::standin
