// The files the service rewrites while the shell may be reading them: the service's move of a new
// file over the old one opens the old one for deletion, which a reader must share, or the move fails.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/files/data_dirs.h"
#include "shell/commands/ui_commands.h"
#include "shell/service/daemon_cli.h"
#include "shell/testing/test_util.h"

namespace tolvane::shell {
namespace {

TEST(ServiceFilesWin, AreReadWhileTheServiceReplacesThem) {
  testing::TempDir dir;
  const auto config = dir.path() / "config.toml";
  const auto log = platform::daemon_log_files(dir.path()).error_file;
  testing::write_file(config, "data_dir = 'D:\\Photos'\n");
  testing::write_file(log, "{\"detail\":\"port busy\",\"error_key\":\"err.port\"}\n");
  for (const auto& held : {config, log}) {
    SCOPED_TRACE(held.filename().string());
    // As the service holds the file in the middle of its replace.
    HANDLE h = ::CreateFileW(held.c_str(), DELETE | GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(read_config_data_dir(dir.path()), std::optional<std::string>("D:\\Photos"));
    const auto startup = read_daemon_startup_error(dir.path());
    EXPECT_EQ(startup ? startup->dump() : "null", R"({"key":"err.port","detail":"port busy"})");
    ::CloseHandle(h);
  }
}

}  // namespace
}  // namespace tolvane::shell
