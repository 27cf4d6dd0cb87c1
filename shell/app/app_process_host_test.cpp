// The shipped program as a process: the paths that end before any window exists.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace tolvane::shell {
namespace {

namespace fs = std::filesystem;

// How a run ended and everything it wrote to its error stream; -1 stands until the child has been
// waited for.
struct Outcome {
  int exit_code = -1;
  std::string err;
};

// Runs the program with `extra` added to a minimal environment, without a display.
Outcome run_desktop(const std::vector<std::string>& extra) {
  const char* exe = TOLVANE_DESKTOP_PATH;
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + fs::temp_directory_path().string()};
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  // Pointers are taken only once `env` is complete, since a later insertion could move the strings
  // they point into.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's error stream goes into the pipe, its unused read end is closed, and its input is
  // /dev/null, so it can't wait for a terminal.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // argv needs writable characters, which the constant path can't give.
  std::string program = exe;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // The parent's write end is closed by now; while it was open, the read loop below would never
  // see the end of the stream. Reading comes before waiting, because a child that filled the pipe
  // would block and never exit.
  Outcome out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.err.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A death by signal is reported as a shell does it, so signal 9 gives 137 and can't pass for an
  // expected 0 or 101.
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

// A host root in which the per-user uninstall key records `install_location`.
fs::path host_root_installed_at(const std::string& tag, const std::string& install_location) {
  // The tag and process id keep the roots of different tests and parallel runs apart; leftovers
  // under the same name are removed first.
  const fs::path root = fs::temp_directory_path() / ("tv-root-" + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // Registry keys are folders here and a value is a file named after it.
  const fs::path key = root / "registry" / "HKCU" / "Software" / "Microsoft" / "Windows" / "CurrentVersion" /
                       "Uninstall" / "Tolvane";
  fs::create_directories(key);
  // The temporary stream closes at the end of the statement, so the value is on disk before the
  // program starts.
  std::ofstream(key / "InstallLocation") << install_location;
  return root;
}

std::vector<std::string> host_env(const fs::path& root) {
  return {"TOLVANE_HOST_ROOT=" + root.string(), "LOCALAPPDATA=C:\\Users\\me\\AppData\\Local",
          "APPDATA=C:\\Users\\me\\AppData\\Roaming"};
}

TEST(DesktopProcess, CopyOutsideTheInstallLocationShowsTheBoxAndEndsWithZero) {
  const fs::path box = fs::temp_directory_path() / ("tv-box-" + std::to_string(::getpid()));
  // The recorded location is not the folder the program runs from, so the start must stop at the
  // install check.
  const fs::path root = host_root_installed_at("gate", "C:\\Program Files\\Tolvane");
  struct Case {
    std::string languages;  // the user's preferred UI languages, as the host root holds them
    std::string title;
  } cases[] = {{"zh-CN\nen-US\n", "Tolvane 需要先安装"}, {"en-US\nzh-CN\n", "Tolvane needs to be installed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.languages);
    // Without this, a run that showed no box would still pass on the text left by the previous
    // case.
    fs::remove(box);
    // Both cases list the same two languages; only the order differs, and the first one decides
    // the title.
    std::ofstream(root / "ui-languages") << c.languages;
    auto env = host_env(root);
    env.push_back("TOLVANE_TEST_MESSAGE_BOX_LOG=" + box.string());
    auto out = run_desktop(env);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.err, "");  // no migration report, nothing else
    std::ifstream in(box);
    std::string title, text;
    std::getline(in, title);
    std::getline(in, text);
    EXPECT_EQ(title, c.title);
    EXPECT_NE(text.find("Tolvane"), std::string::npos);
  }
  fs::remove(box);
  fs::remove_all(root);
}

TEST(DesktopProcess, FailingConfigurationBuildShowsTheBoxAndEndsWith101AfterTheMigrationReport) {
  // The program's own folder is recorded as the install location, so the run passes the install
  // check and reaches the migration and the context build.
  const fs::path root = host_root_installed_at("context", fs::path(TOLVANE_DESKTOP_PATH).parent_path().string());
  // A legacy data folder with one file: the report names the move.
  const fs::path legacy = root / "C" / "Users" / "me" / "AppData" / "Roaming" / "Tolvane";
  fs::create_directories(legacy);
  std::ofstream(legacy / "config.toml") << "x = 1\n";
  const fs::path box = root / "box";
  auto env = host_env(root);
  // Makes the context build fail; its message is looked for in the error stream below.
  env.push_back("TOLVANE_TEST_FAIL_CONTEXT=1");
  env.push_back("TOLVANE_TEST_MESSAGE_BOX_LOG=" + box.string());
  auto out = run_desktop(env);
  EXPECT_EQ(out.exit_code, 101);
  const auto first_line = out.err.substr(0, out.err.find('\n'));
  EXPECT_TRUE(first_line.starts_with("数据目录已搬迁：")) << out.err;
  // The count is the single config.toml written above.
  EXPECT_TRUE(first_line.ends_with("（1 项）")) << out.err;
  EXPECT_NE(out.err.find("生成的应用上下文在创建时失败：configuration build failed on request\n"), std::string::npos)
      << out.err;
  // Exactly two lines, the migration report and the build failure; any further output fails the
  // test.
  EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 2) << out.err;
  // Nothing opens: the box says so, where a windowed program's error stream reaches nobody.
  std::ifstream in(box);
  std::string title, text;
  std::getline(in, title);
  std::getline(in, text);
  // This root holds no ui-languages file, and the box is expected in English.
  EXPECT_EQ(title, "Tolvane could not start");
  EXPECT_NE(text.find("configuration could not be built"), std::string::npos) << text;
  // The box file lies inside the root and goes with it.
  fs::remove_all(root);
}

}  // namespace
}  // namespace tolvane::shell
