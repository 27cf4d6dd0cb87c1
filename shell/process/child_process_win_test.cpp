// What a child inherits: only the handles meant for it, never one the parent happens to hold as
// inheritable (another child's pipe, say), which would keep that pipe open past its owner's end.
#include "shell/process/child_process.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace tolvane::shell {
namespace {

TEST(ChildProcessWin, AChildInheritsNoHandleButItsOwn) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ASSERT_TRUE(CreatePipe(&read, &write, &inheritable, 0));
  for (const auto output : {ChildOutput::Piped, ChildOutput::Null}) {
    SCOPED_TRACE(output == ChildOutput::Piped ? "piped" : "null");
    auto child = ChildProcess::spawn(Command{TOLVANE_CHILD_PROBE, {"sleep"}}, output);
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    if (write != nullptr) CloseHandle(write);
    write = nullptr;
    // With the only writer closed, the pipe is broken at once unless the sleeping child holds a copy.
    DWORD available = 0;
    EXPECT_FALSE(PeekNamedPipe(read, nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    child->kill();
    (void)child->wait();
    CloseHandle(read);
    ASSERT_TRUE(CreatePipe(&read, &write, &inheritable, 0));
  }
  CloseHandle(read);
  CloseHandle(write);
}

}  // namespace
}  // namespace tolvane::shell
