#include "standin/host_paths.h"

#include <cstdlib>

namespace tolvane::standin {

namespace {

std::filesystem::path root() {
  const char* r = std::getenv("TOLVANE_HOST_ROOT");
  return r != nullptr ? std::filesystem::path(r) : std::filesystem::path(".");
}

}  // namespace

std::filesystem::path control_dir() { return root() / "standin"; }

std::filesystem::path service_data_dir() {
  if (const char* d = std::getenv("TVX_STANDIN_DATA_DIR")) return d;
  return root() / "standin" / "data";
}

std::filesystem::path shell_data_dir() { return service_data_dir(); }

std::string pipe_name() {
  if (const char* p = std::getenv("TVX_STANDIN_PIPE")) return p;
  return "tvx-svc";
}

std::filesystem::path pipe_socket_path(const std::string& name) { return root() / "pipes" / name; }

}  // namespace tolvane::standin
