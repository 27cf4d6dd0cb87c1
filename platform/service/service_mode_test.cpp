#include "platform/service/service_mode.h"

#include <gtest/gtest.h>

#include "platform/files/data_dirs.h"
#include "platform/test_support.h"

namespace tolvane::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(ServiceMode, WithoutTheServiceEverythingIsPerUser) {
  testing::HostRoot root;  // empty: no service installed
  TempDir t;
  ScopedEnv appdata("APPDATA", (t.path() / "roaming").string());
  ScopedEnv localappdata("LOCALAPPDATA", (t.path() / "local").string());
  EXPECT_FALSE(windows_service_installed());
  EXPECT_FALSE(is_service_mode());
  EXPECT_EQ(service_data_dir(), shell_data_dir());
  EXPECT_FALSE(wanted_state_path().has_value());
}

}  // namespace
}  // namespace tolvane::platform
