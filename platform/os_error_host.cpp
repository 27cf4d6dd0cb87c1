#include "platform/platform_error.h"
#include "platform/host_last_error.h"

namespace tolvane::platform {

namespace {

thread_local std::int32_t g_last_error = 0;

struct Message {
  std::int32_t code;
  const char* text;
};

// The messages Windows gives for the codes the host backend produces, so that texts read the same
// on both backends.
constexpr Message kMessages[] = {
    {0, "The operation completed successfully."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {32, "The process cannot access the file because it is being used by another process."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {122, "The data area passed to a system call is too small."},
    {183, "Cannot create a file when that file already exists."},
    {231, "All pipe instances are busy."},
    {232, "The pipe is being closed."},
    {233, "No process is on the other end of the pipe."},
    {258, "The wait operation timed out."},
    {1056, "An instance of the service is already running."},
    {1060, "The specified service does not exist as an installed service."},
    {1062, "The service has not been started."},
    {1072, "The specified service has been marked for deletion."},
    {1460, "This operation returned because the timeout period expired."},
};

}  // namespace

OsError os_error_from_code(std::int32_t code) {
  for (const auto& m : kMessages) {
    if (m.code == code) return {code, m.text};
  }
  return {code, "Unknown error " + std::to_string(code) + "."};
}

OsError last_os_error() { return os_error_from_code(g_last_error); }

void set_host_last_error(std::int32_t code) { g_last_error = code; }

}  // namespace tolvane::platform
