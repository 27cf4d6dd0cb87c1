#include "platform/service/service_mode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/files/data_dirs.h"
#include "platform/test_support.h"

namespace tolvane::platform {
namespace {

using testing::HostRoot;
using testing::ScopedEnv;
namespace fs = std::filesystem;

TEST(ServiceModeHost, UsesTheMachineFolders) {
  struct Case {
    std::string_view name;
    std::vector<std::string> files;
    std::optional<std::string> programdata;
    bool installed;
    fs::path programdata_rel;  // below the root
  } cases[] = {
      {"service installed", {"services/Tolvane/binary_path"}, std::nullopt, true, "C/ProgramData/Tolvane"},
      {"ProgramData on another drive", {"services/Tolvane/binary_path"}, "D:\\Data", true, "D/Data/Tolvane"},
      {"not installed", {}, std::nullopt, false, "C/ProgramData/Tolvane"},
      {"service manager refuses", {"services/Tolvane/binary_path", "scm-access-denied"}, std::nullopt, false,
       "C/ProgramData/Tolvane"},
      {"service refuses the query", {"services/Tolvane/access-denied"}, std::nullopt, false, "C/ProgramData/Tolvane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostRoot root;
    for (const auto& f : c.files) root.write(f, "");
    ScopedEnv programdata("ProgramData", c.programdata);
    ScopedEnv localappdata("LOCALAPPDATA", (root.path() / "local").string());
    EXPECT_EQ(windows_service_installed(), c.installed);
    EXPECT_EQ(programdata_dir(), root.path() / c.programdata_rel);
    if (c.installed) {
      EXPECT_EQ(service_data_dir(), programdata_dir());
      // The literal folder, whatever ProgramData says.
      EXPECT_EQ(wanted_state_path(), root.path() / "C" / "ProgramData" / "Tolvane" / "wanted-state");
    } else {
      EXPECT_EQ(service_data_dir(), shell_data_dir());
      EXPECT_EQ(wanted_state_path(), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace tolvane::platform
