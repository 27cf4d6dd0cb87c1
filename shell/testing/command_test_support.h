// The commands as the page reaches them: the real dispatcher behind the real bridge of an
// application on the headless backend, with the shipped permissions, against the stand-in service.
#pragma once

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "platform/detached_thread.h"
#include "framework/headless/headless_backend.h"
#include "shell/app/app.h"
#include "shell/commands/library_commands.h"
#include "shell/commands/command_table.h"
#include "shell/testing/standin_fixture.h"

namespace tolvane::shell::testing {

struct Answer {
  int status = 0;
  nlohmann::json value;  // the result, or the error text
  std::string body;      // as sent
  [[nodiscard]] bool ok() const { return status == 200; }
  [[nodiscard]] std::string error() const { return value.is_string() ? value.get<std::string>() : std::string(); }
};

// The message key of a refused command's error, or empty where it carries none.
inline std::string key_of(const Answer& a) {
  const auto doc = nlohmann::json::parse(a.error(), nullptr, false);
  return doc.is_object() ? doc.value("key", "") : "";
}

class CommandHarness : public StandinFixture {
 public:
  explicit CommandHarness(std::vector<std::string> extra_grants = {}, Timings timings = fast_timings(),
                          MachineNames names = {})
      : StandinFixture(timings, std::move(names)) {
    env = default_command_env([ctx = this->ctx](const framework::App&) { return ctx; });
    env.drive_encryption = [this] {
      ++encryption_queries;
      return platform::DiskEncryption::On;
    };
    env.toast = [this](std::string_view title, std::string_view body) {
      std::lock_guard lock(mutex);
      toasts.emplace_back(std::string(title) + "|" + std::string(body));
    };
    env.pictures_dir = [this]() -> std::optional<std::filesystem::path> { return root.path() / "Pictures"; };
    // As the platform's outside service mode: nothing is made, only the request is recorded (a
    // folder that a test finds afterwards was made by what it tests, not here).
    env.create_library_dir = [this](const std::filesystem::path& dir) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      library_dirs_asked.push_back(dir);
      if (library_dir_refusal) return std::unexpected(*library_dir_refusal);
      return {};
    };
    env.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(clock_s.load())); };
    // Workers of their own, as before the shell kept them: these tests end no shell.
    env.spawn = [](std::function<void()> task) {
      platform::start_detached_thread(std::move(task));
      return true;
    };
    auto context = config::context_thread_body(embedded_asset_table());
    for (const auto& name : extra_grants) {
      context.permissions.capability[name] = context.permissions.capability.at("power_hint");
    }
    framework::AppBuilder builder;
    builder.dialogs = true;
    builder.opener = true;
    builder.invoke_handler = [this](const framework::App& app, framework::Invocation inv) {
      handler_(app, std::move(inv));
    };
    app.emplace(backend, std::move(builder));
    auto ran = app->run(std::move(context));
    EXPECT_TRUE(ran) << (ran ? "" : ran.error());
    app->manage(std::make_shared<LibraryPick>());
  }
  // Takes effect for later invocations.
  void use_env() { handler_ = make_invoke_handler(env); }

  Answer invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    if (!handler_) use_env();
    auto r = backend->invoke(command, args.dump());
    Answer a;
    a.status = r.status;
    a.body = r.body;
    a.value = nlohmann::json::parse(r.body, nullptr, false);
    return a;
  }
  std::optional<std::string> pick() {
    auto p = app->state<LibraryPick>();
    std::lock_guard lock(p->mutex);
    return p->folder;
  }
  void set_pick(std::optional<std::string> folder) {
    auto p = app->state<LibraryPick>();
    std::lock_guard lock(p->mutex);
    p->folder = std::move(folder);
  }
  // Every path the opener was asked to reveal, in order.
  std::vector<std::string> revealed() const {
    std::vector<std::string> out;
    for (const auto& c : backend->calls()) {
      if (c.starts_with("reveal ")) out.push_back(c.substr(7));
    }
    return out;
  }
  // The page's request for a file on the media origin: its UTF-8 path, percent-encoded.
  auto media_get(std::string_view path_utf8) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : path_utf8) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
        encoded.push_back(static_cast<char>(c));
      } else {
        encoded += {'%', kHex[c >> 4], kHex[c & 15]};
      }
    }
    return backend->request("main", backend->page_origin() + "/index.html", "GET", backend->media_origin() + "/" + encoded)
        .get();
  }
  // The request lines of one method the stand-in received.
  std::vector<nlohmann::json> requests(std::string_view method) const {
    std::vector<nlohmann::json> out;
    for (const auto& line : journal()) {
      auto doc = nlohmann::json::parse(line, nullptr, false);
      if (doc.is_object() && doc.value("method", "") == method) out.push_back(doc);
    }
    return out;
  }

  CommandEnv env;
  std::shared_ptr<framework::HeadlessBackend> backend = std::make_shared<framework::HeadlessBackend>();
  std::optional<framework::App> app;
  std::atomic<int> encryption_queries{0};
  std::atomic<long long> clock_s{1'000'000};
  std::mutex mutex;
  std::vector<std::string> toasts;
  // The folders the commands asked to make private, in order; with a refusal, each is refused.
  std::vector<std::filesystem::path> library_dirs_asked;
  std::optional<std::string> library_dir_refusal;

 private:
  framework::InvokeHandler handler_;
};

}  // namespace tolvane::shell::testing
