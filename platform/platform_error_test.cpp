/*
 * Fixes the exact text of both printed forms of PlatformError and the rule for when a cause is
 * reported. The table covers the three kinds, plus a failure without an action; the last test
 * covers messages looked up from a code.
 */
#include "platform/platform_error.h"

#include <gtest/gtest.h>

namespace tolvane::platform {
namespace {

TEST(PlatformError, DisplayAndDebugForms) {
  struct Case {
    std::string_view name;
    PlatformError error;
    std::string display;
    std::string debug;
  } cases[] = {
      {"failed appends nothing", PlatformError::failed("stop_daemon", "服务没有停下"), "stop_daemon: 服务没有停下",
       "Failed { action: \"stop_daemon\", detail: \"服务没有停下\" }"},
      {"failed without an action is its detail alone",
       PlatformError::failed("", "the pipe does not preserve message boundaries"),
       "the pipe does not preserve message boundaries",
       "Failed { action: \"\", detail: \"the pipe does not preserve message boundaries\" }"},
      {"cancelled has the fixed text", PlatformError::cancelled("pick folder"), "pick folder: 用户取消了授权",
       "Cancelled { action: \"pick folder\" }"},
      {"io shows the OS message and code", PlatformError::io("OpenServiceW", OsError{5, "Access is denied."}),
       "OpenServiceW: Access is denied. (os error 5)",
       "Io { action: \"OpenServiceW\", source: Os { code: 5, message: \"Access is denied.\" } }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared in full, so a change to punctuation, field order or the fixed cancellation text
    // fails here.
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(PlatformError, OnlyIoReportsACause) {
  // The action is a mere label; CreateFileW is not called.
  EXPECT_NE(PlatformError::io_code("CreateFileW", 2).source(), nullptr);
  EXPECT_EQ(PlatformError::failed("x", "y").source(), nullptr);
  EXPECT_EQ(PlatformError::cancelled("x").source(), nullptr);
}

TEST(OsError, MessageCarriesTheCode) {
  const auto e = os_error_from_code(2);
  EXPECT_EQ(e.code, 2);
  // On Windows the wording comes from the system and may be in another language, so the test asks
  // for some message and checks just the suffix exactly.
  EXPECT_FALSE(e.message.empty());
  EXPECT_TRUE(e.to_string().ends_with(" (os error 2)")) << e.to_string();
}

}  // namespace
}  // namespace tolvane::platform
