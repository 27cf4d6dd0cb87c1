#include "framework/instance/single_instance.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/test_support.h"

namespace tolvane::framework {
namespace {

TEST(SingleInstanceHost, AStaleSocketFileDoesNotBlockTheNextStart) {
  const auto dir = std::filesystem::temp_directory_path() / ("tv-si-stale-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / ("app-" + std::to_string(::getuid()) + ".sock")) << "";
  auto first = SingleInstance::claim(dir.string(), "app", {}, "/", nullptr);
  ASSERT_TRUE(first) << first.error();
  EXPECT_NE(*first, nullptr);
  first->reset();
  std::filesystem::remove_all(dir);
}

struct ShortenedHandOver {
  explicit ShortenedHandOver(std::chrono::milliseconds d) { SingleInstance::set_hand_over_deadline_for_tests(d); }
  ~ShortenedHandOver() { SingleInstance::set_hand_over_deadline_for_tests(std::chrono::milliseconds(5000)); }
};

// A first instance whose process is stopped still holds its lock and its socket, whose backlog
// (8) fills: every launch, the ninth and later among them, ends by its deadline and says the first
// instance does not respond, instead of waiting in connect() for good. Killed, it is taken over at
// once: the system lets go of its lock.
TEST(SingleInstanceHost, AStoppedFirstInstanceHoldsNoLaunchPastItsDeadlineAndAKilledOneIsTakenOver) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kDeadline = std::chrono::milliseconds(1000);
  const auto dir = std::filesystem::temp_directory_path() / ("tv-si-stopped-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto first = SingleInstance::claim(dir.string(), "app", {}, "/", [](auto, auto, auto) {});
    const char said = first && *first ? '1' : '0';
    (void)::write(ready[1], &said, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char said = 0;
  ASSERT_EQ(::read(ready[0], &said, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(said, '1');
  ASSERT_EQ(::kill(child, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));

  ShortenedHandOver shortened(kDeadline);
  struct Outcome {
    std::chrono::milliseconds took;
    std::optional<SingleInstance::ClaimFailure::Kind> failure;
    bool handed_or_first = false;
  };
  std::vector<std::future<Outcome>> launches;
  for (int i = 0; i < 12; ++i) {
    launches.push_back(std::async(std::launch::async, [&dir, i] {
      const auto start = Clock::now();
      auto claimed = SingleInstance::claim(dir.string(), "app", {"launch-" + std::to_string(i)}, "/w", nullptr);
      Outcome out{std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start), std::nullopt};
      if (claimed) {
        out.handed_or_first = true;
      } else {
        out.failure = claimed.error().kind;
      }
      return out;
    }));
  }
  bool all_ended = true;
  for (auto& launch : launches) {
    all_ended = all_ended && launch.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }
  // Killed, the stopped instance lets go of whatever a launch still waits on.
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(all_ended) << "a launch still waited a minute after its deadline";
  for (std::size_t i = 0; i < launches.size(); ++i) {
    SCOPED_TRACE("launch " + std::to_string(i + 1));
    const auto outcome = launches[i].get();
    EXPECT_FALSE(outcome.handed_or_first) << "a launch counted as handed to a stopped instance, or became a second first";
    EXPECT_EQ(outcome.failure, SingleInstance::ClaimFailure::Kind::NotResponding);
    // Its one deadline, not a second one after it.
    EXPECT_LT(outcome.took, kDeadline * 2) << outcome.took.count() << " ms";
  }

  const auto start = Clock::now();
  auto taken_over = SingleInstance::claim(dir.string(), "app", {}, "/", nullptr);
  ASSERT_TRUE(taken_over) << taken_over.error();
  EXPECT_NE(*taken_over, nullptr);
  EXPECT_LT(Clock::now() - start, kDeadline) << "the killed instance was not taken over at once";
  taken_over->reset();
  std::filesystem::remove_all(dir);
}

// A folder that cannot be written, with an old socket in it: the failure names the folder and why
// (the user is then told to make it writable), not the bind's "Address already in use". The start
// runs in a child process, as another account when the test runs as the superuser (who writes into
// any folder).
TEST(SingleInstanceHost, AFolderThatCannotBeWrittenIsNamed) {
  const bool superuser = ::geteuid() == 0;
  const uid_t uid = superuser ? 65534 : ::getuid();
  const auto dir = std::filesystem::temp_directory_path() / ("tv-si-readonly-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto old = dir / ("app-" + std::to_string(uid) + ".sock");
  std::ofstream(old) << "";
  std::ofstream(old.string() + ".lock") << "";
  std::filesystem::permissions(old.string() + ".lock", std::filesystem::perms::all);
  ::chmod(dir.c_str(), superuser ? 0755 : 0500);
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (superuser && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto claimed = SingleInstance::claim(dir.string(), "app", {}, "/", nullptr);
    const std::string said = claimed ? std::string("claimed")
                                     : std::to_string(static_cast<int>(claimed.error().kind)) + "\n" +
                                           claimed.error().folder + "\n" + claimed.error().text;
    (void)::write(result[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(result[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  ::close(result[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::chmod(dir.c_str(), 0700);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  const auto kind_end = said.find('\n');
  const auto folder_end = said.find('\n', kind_end + 1);
  ASSERT_NE(folder_end, std::string::npos) << said;
  EXPECT_EQ(said.substr(0, kind_end), std::to_string(static_cast<int>(SingleInstance::ClaimFailure::Kind::Folder)));
  EXPECT_EQ(said.substr(kind_end + 1, folder_end - kind_end - 1), dir.string());
  const std::string text = said.substr(folder_end + 1);
  EXPECT_EQ(text.find("Address already in use"), std::string::npos) << text;
  EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
}

// What a start that neither hands over nor becomes the first is told, by what holds the name: a
// name longer than a socket address holds is told as such, not as a folder that cannot be written;
// a lock held for the whole deadline with never a socket is another program's, not a first
// instance that does not respond (which makes its socket as soon as it holds the lock).
TEST(SingleInstanceHost, WhatBlocksAStartIsToldAsWhatItIs) {
  using Kind = SingleInstance::ClaimFailure::Kind;
  ShortenedHandOver shortened(std::chrono::milliseconds(300));
  struct Case {
    std::string_view name;
    std::string identifier;
    bool lock_held;
    bool socket_file;  // one nobody serves
    Kind kind;
  } cases[] = {
      {"a name too long for a socket address", std::string(120, 'n'), false, false, Kind::Other},
      {"the lock held and never a socket", "app", true, false, Kind::NameHeld},
      {"the lock held and a socket nobody serves", "app", true, true, Kind::NotResponding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = std::filesystem::temp_directory_path() / ("tv-si-told-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto socket = dir / (c.identifier + "-" + std::to_string(::getuid()) + ".sock");
    if (c.socket_file) std::ofstream(socket) << "";
    int lock = -1;
    if (c.lock_held) {
      lock = ::open((socket.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(lock, 0);
      ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    }
    auto claimed = SingleInstance::claim(dir.string(), c.identifier, {}, "/", nullptr);
    if (lock >= 0) ::close(lock);
    ASSERT_FALSE(claimed) << "claimed";
    EXPECT_EQ(claimed.error().kind, c.kind) << claimed.error().text;
    if (c.kind == Kind::Other) {
      EXPECT_NE(claimed.error().text.find("too long"), std::string::npos) << claimed.error().text;
    }
    std::filesystem::remove_all(dir);
  }
}

// A first instance whose files were removed while it runs (the socket, the lock file or both, as a
// cleaner of the shared temporary folder left it): a launch hands over to it or is told that it
// does not respond, never that another program holds the name, and never becomes a second first.
TEST(SingleInstanceHost, AFirstInstanceWhoseFilesWereRemovedStaysTheOnlyOne) {
  using Kind = SingleInstance::ClaimFailure::Kind;
  ShortenedHandOver shortened(std::chrono::milliseconds(300));
  struct Case {
    std::string_view name;
    bool remove_socket;
    bool remove_lock;
  } cases[] = {
      {"the socket removed", true, false},
      {"the lock file removed", false, true},
      {"both removed", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = std::filesystem::temp_directory_path() / ("tv-si-removed-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto first = SingleInstance::claim(dir.string(), "app", {}, "/", [](auto, auto, auto) {});
    ASSERT_TRUE(first && *first);
    const std::string socket = (*first)->socket_path();
    if (c.remove_socket) std::filesystem::remove(socket);
    if (c.remove_lock) std::filesystem::remove(socket + ".lock");
    auto next = SingleInstance::claim(dir.string(), "app", {"next"}, "/w", nullptr);
    if (next) {
      EXPECT_EQ(*next, nullptr) << "a second first instance";
    } else {
      EXPECT_EQ(next.error().kind, Kind::NotResponding) << next.error().text;
    }
    if (next) next->reset();
    first->reset();
    std::filesystem::remove_all(dir);
  }
}

// Without a runtime folder the claim is kept in the user's cache folder, in a folder of the user's
// alone, not in the shared temporary folder whose cleaners remove what a running instance holds.
TEST(SingleInstanceHost, WithoutARuntimeFolderTheClaimIsKeptInAFolderOfTheUsersOwn) {
  const platform::testing::TempDir home;
  const platform::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  const platform::testing::ScopedEnv cache("XDG_CACHE_HOME", (home.path() / "cache").string());
  auto first = SingleInstance::claim("", "app", {}, "/", [](auto, auto, auto) {});
  ASSERT_TRUE(first && *first) << (first ? "handed over" : first.error().text);
  const auto folder = home.path() / "cache" / "app";
  EXPECT_EQ(std::filesystem::path((*first)->socket_path()).parent_path(), folder);
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  auto next = SingleInstance::claim("", "app", {"next"}, "/w", nullptr);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, nullptr) << "a second first instance";
}

// Whatever the length of the folders a claim is kept under, a socket address holds its name: the
// first start listens there and a later one is handed over, as with short folders.
TEST(SingleInstanceHost, AClaimUnderFoldersOfAnyLengthListensAndHandsOver) {
  // As long as an application's reverse-domain identifier.
  const std::string identifier = "an.application.identifier";
  const platform::testing::TempDir top;
  const auto of_length = [&](const std::string& tag, std::size_t length) {
    const std::string base = (top.path() / tag).string() + "-";
    return base + std::string(length > base.size() ? length - base.size() : 1, 'h');
  };
  const std::string home = of_length("home", 100);
  const std::string cache = of_length("cache", 200);
  const std::string runtime = of_length("runtime", 200);
  for (const auto& folder : {home, cache, runtime}) std::filesystem::create_directories(folder);
  struct Case {
    std::string_view name;
    std::optional<std::string> runtime;
    std::optional<std::string> cache;
    std::string folder;  // where the claim is kept
  } cases[] = {
      {"a home of 100 characters, without a runtime or cache folder", std::nullopt, std::nullopt,
       home + "/.cache/" + identifier},
      {"a cache folder of 200 characters", std::nullopt, cache, cache + "/" + identifier},
      {"a runtime folder of 200 characters", runtime, cache, runtime + "/" + identifier},
  };
  const platform::testing::ScopedEnv home_env("HOME", home);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::testing::ScopedEnv runtime_env("XDG_RUNTIME_DIR", c.runtime);
    const platform::testing::ScopedEnv cache_env("XDG_CACHE_HOME", c.cache);
    std::mutex mutex;
    std::vector<std::pair<std::vector<std::string>, std::string>> handed;
    auto first = SingleInstance::claim("", identifier, {}, "/", [&](auto args, auto cwd, auto) {
      std::lock_guard lock(mutex);
      handed.emplace_back(std::move(args), std::move(cwd));
    });
    ASSERT_TRUE(first) << first.error();
    ASSERT_NE(*first, nullptr) << "handed over to nobody";
    const std::string socket = c.folder + "/" + identifier + "-" + std::to_string(::getuid()) + ".sock";
    EXPECT_EQ((*first)->socket_path(), socket);
    struct stat st{};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0) << socket;
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    auto next = SingleInstance::claim("", identifier, {"next"}, "/w", nullptr);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(*next, nullptr) << "a second first instance";
    {
      std::lock_guard lock(mutex);
      ASSERT_EQ(handed.size(), 1u);
      EXPECT_EQ(handed[0].first, std::vector<std::string>{"next"});
      EXPECT_EQ(handed[0].second, "/w");
    }

    // Ended, the first leaves nothing a later start must take over.
    first->reset();
    EXPECT_FALSE(std::filesystem::exists(socket));
    auto after = SingleInstance::claim("", identifier, {}, "/", [](auto, auto, auto) {});
    ASSERT_TRUE(after) << after.error();
    EXPECT_NE(*after, nullptr) << "handed over to an ended instance";
  }
}

}  // namespace
}  // namespace tolvane::framework
