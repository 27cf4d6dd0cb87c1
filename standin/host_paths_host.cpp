/*
 * Places the control folder under the host root, or under the current directory when the root
 * lookup fails.
 */
#include "standin/host_paths.h"

#include "platform/host/host_root.h"

namespace tolvane::standin {

std::filesystem::path control_dir() {
  const auto root = platform::host::root();
  return (root ? *root : std::filesystem::path(".")) / "standin";
}

}  // namespace tolvane::standin
