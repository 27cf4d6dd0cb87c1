// Windows: the standard handles are read and written with ReadFile/WriteFile, which never
// translate line ends, so both streams carry raw bytes. The memory cap is a job object.
#include "decoder/std_streams.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace tolvane::decoder {
namespace {

// A console only takes text: bytes that are not UTF-8 are refused, as the console would refuse them.
bool is_console(HANDLE h) {
  DWORD mode = 0;
  return GetConsoleMode(h, &mode) != 0;
}

}  // namespace

bool StdInput::read_exact(std::uint8_t* out, std::size_t n) {
  const HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  while (n > 0) {
    const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    DWORD got = 0;
    if (!ReadFile(h, out, want, &got, nullptr) || got == 0) return false;
    out += got;
    n -= got;
  }
  return true;
}

// Read like any other input; no mapping on Windows.
std::unique_ptr<LentBytes> StdInput::lend(std::size_t) { return nullptr; }

bool StdOutput::write_all(const std::uint8_t* data, std::size_t n) {
  const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  if (is_console(h) && !is_valid_utf8({data, n})) return false;
  while (n > 0) {
    const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    DWORD put = 0;
    // A reader that went away gives ERROR_NO_DATA or ERROR_BROKEN_PIPE here.
    if (!WriteFile(h, data, want, &put, nullptr) || put == 0) return false;
    data += put;
    n -= put;
  }
  return true;
}

bool guard_process(std::uint64_t memory_cap) {
  // The C runtime's own streams are switched to binary too, in case a library writes through them.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return false;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
  info.ProcessMemoryLimit = static_cast<SIZE_T>(memory_cap);
  const bool ok = SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info) != 0 &&
                  AssignProcessToJobObject(job, GetCurrentProcess()) != 0;
  // The job handle is kept for the life of the process, which it governs.
  return ok;
}

}  // namespace tolvane::decoder
