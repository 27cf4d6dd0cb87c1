// The Windows program's start that fails past the single-instance claim: the real Win32 backend and
// the real start-up box, read through the test builds' box log instead of clicked away.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "config/app_config.h"
#include "framework/app/app.h"
#include "framework/win32/win32_backend.h"
#include "platform/own_process.h"
#include "shell/app/app.h"
#include "shell/app/app_seams.h"
#include "shell/process/shell_threads.h"

namespace tolvane::shell {
namespace {

namespace fs = std::filesystem;

// COM already entered as a multithreaded apartment on the main thread: the window system's set-up
// (CoInitializeEx for the single-threaded one the web view needs) fails as it would beside a
// component that did so first. The start ends with 101 and a box in the user's language that
// names the step and the system's reason.
TEST(ShellRunWin, AWindowSystemThatCannotStartShowsTheBoxThatSaysWhy) {
  struct Case {
    std::string language;
    std::string title;
    std::string says;
  } cases[] = {
      {"en-US", "Tolvane could not start", "Tolvane could not prepare its windows (CoInitializeEx"},
      {"zh-CN", "Tolvane 无法启动", "Tolvane 无法准备它的窗口（CoInitializeEx"},
  };
  const fs::path dir = fs::temp_directory_path() / ("tv-sh-win-box-" + std::to_string(platform::current_process_id()));
  fs::remove_all(dir);
  fs::create_directories(dir / "run");
  const fs::path box = dir / "box";
  ASSERT_EQ(::_putenv_s("TOLVANE_TEST_MESSAGE_BOX_LOG", box.string().c_str()), 0);
  const auto saved_platform = startup_platform();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    fs::remove(box);
    auto& p = startup_platform();
    p.current_exe = [] { return std::optional<std::string>(); };  // no installation gate
    p.migrate_legacy_data_dir = [] { return std::optional<std::string>(); };
    p.preferred_ui_language = [&] { return std::optional<std::string>(c.language); };
    p.shell_data_dir = [&] { return (dir / "data").string(); };
    int code = -1;
    // A thread of its own, as the program's main thread: COM's apartment is per thread.
    std::thread main([&] {
      ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
      RunOptions o;
      o.backend = std::make_shared<framework::Win32Backend>();
      o.assets = embedded_asset_table;
      o.build_context = config::context_thread_body;
      o.message_box = framework::show_startup_message_box;
      o.single_instance_dir = (dir / "run").string();
      code = run(std::move(o));
      ::CoUninitialize();
    });
    main.join();
    // A run leaves its stop flag set: the next starts its threads anew.
    open_shell_threads();
    EXPECT_EQ(code, 101);
    std::ifstream in(box, std::ios::binary);
    std::string title, text;
    std::getline(in, title);
    std::getline(in, text);
    EXPECT_EQ(title, c.title);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
  }
  startup_platform() = saved_platform;
  ASSERT_EQ(::_putenv_s("TOLVANE_TEST_MESSAGE_BOX_LOG", ""), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tolvane::shell
