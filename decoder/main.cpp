// tvx-decoder: one image per run, from a request on standard input to a response on standard
// output. No arguments, no environment, nothing written to standard error.
#include "decoder/std_streams.h"
#include "decoder/worker.h"

namespace tolvane::decoder {

int worker_main() {
  guard_process(kProcessMemoryCap);
  StdInput in;
  StdOutput out;
  return run_worker(in, out);
}

}  // namespace tolvane::decoder

int main() { return tolvane::decoder::worker_main(); }
