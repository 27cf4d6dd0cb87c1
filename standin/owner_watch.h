// A stand-in started by a test ends with that test, also when the test was killed: the process
// named by TOLVANE_STANDIN_OWNER_PID is watched from a thread, and its end ends this process.
#pragma once

namespace tolvane::standin {

void watch_owner();

}  // namespace tolvane::standin
