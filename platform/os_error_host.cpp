/*
 * Stands in for the Windows last-error mechanism on the host. Host code records a code with
 * set_host_last_error, and last_os_error turns that code into an OsError through the message
 * table. The table lookup also serves callers that already hold a code.
 */
#include "platform/platform_error.h"
#include "platform/host_last_error.h"

namespace tolvane::platform {

namespace {

// One value per thread, as with GetLastError: a failure on one thread does not change what another
// reads. It keeps its value until the next set_host_last_error on that thread.
thread_local std::int32_t g_last_error = 0;

// One row of the message table. The search is linear and takes the first match, so rows need no
// order, but a second row for the same code would go unseen.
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
    {13, "The data is invalid."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {50, "The request is not supported."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {121, "The semaphore timeout period has expired."},
    {122, "The data area passed to a system call is too small."},
    {145, "The directory is not empty."},
    {183, "Cannot create a file when that file already exists."},
    {231, "All pipe instances are busy."},
    {232, "The pipe is being closed."},
    {233, "No process is on the other end of the pipe."},
    {258, "The wait operation timed out."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {1056, "An instance of the service is already running."},
    {1060, "The specified service does not exist as an installed service."},
    {1058, "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it."},
    {1062, "The service has not been started."},
    {1067, "The process terminated unexpectedly."},
    {1072, "The specified service has been marked for deletion."},
    {1332, "No mapping between account names and security IDs was done."},
    {1337, "The security ID structure is invalid."},
    {1460, "This operation returned because the timeout period expired."},
};

}  // namespace

OsError os_error_from_code(std::int32_t code) {
  // The HRESULT form of a Win32 code has the plain code's message, as FormatMessage gives it.
  std::int32_t lookup = code;
  // 0x80070005 is looked up as 5 and gives "Access is denied."; a value with other upper bits is
  // looked up unchanged.
  if ((static_cast<std::uint32_t>(code) & 0xFFFF0000u) == 0x80070000u) lookup = code & 0xFFFF;
  for (const auto& m : kMessages) {
    // The code goes back as the caller passed it, so an HRESULT keeps its full form beside the
    // plain code's message.
    if (m.code == lookup) return {code, m.text};
  }
  // A code outside the table still gets a text: 9999 gives "Unknown error 9999."
  return {code, "Unknown error " + std::to_string(code) + "."};
}

OsError last_os_error() { return os_error_from_code(g_last_error); }

void set_host_last_error(std::int32_t code) { g_last_error = code; }

}  // namespace tolvane::platform
