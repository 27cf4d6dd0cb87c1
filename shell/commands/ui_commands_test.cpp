#include "shell/commands/ui_commands.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <regex>

#include <qrcodegen/qrcodegen.hpp>

#include "shell/testing/command_test_support.h"

namespace tolvane::shell {
namespace {

using nlohmann::json;
using testing::CommandHarness;
namespace fs = std::filesystem;

// The rows cover the ways a log can yield nothing, then the structured form, then the plain-text
// fallback for JSON of the wrong shape. The last two pin that blanks are kept and that a bad byte
// becomes U+FFFD.
TEST(DaemonStartupError, AnswersTheLastNonBlankLineOfTheLogsTail) {
  struct Case {
    std::string_view name;
    std::optional<std::string> log;  // none: no file
    std::string answer;              // the record as sent, "null" for none
  } cases[] = {
      {"no file", std::nullopt, "null"},
      {"empty", "", "null"},
      {"only blank lines", "\n  \r\n\t\n", "null"},
      {"json line", "old\n{\"detail\":\"port busy\",\"error_key\":\"err.port\"}\n\n  \n",
       R"({"key":"err.port","detail":"port busy"})"},
      {"numeric key", "{\"detail\":\"d\",\"error_key\":5}\n", R"({"key":null,"detail":"d"})"},
      {"object without detail", "{\"error_key\":\"k\"}\n", R"({"key":null,"detail":"{\"error_key\":\"k\"}"})"},
      {"array", "[1,2]\r\n", R"({"key":null,"detail":"[1,2]"})"},
      {"plain text keeps its blanks", "first\n  plain failure  \n", R"({"key":null,"detail":"  plain failure  "})"},
      {"invalid utf-8", "bad \xff\n", "{\"key\":null,\"detail\":\"bad \xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    if (c.log) testing::write_file(dir.path() / "logs" / "daemon.err", *c.log);
    const auto r = read_daemon_startup_error(dir.path());
    // Comparing the dumped text also fixes the order of the fields, "key" before "detail", which
    // the ordered JSON type preserves.
    EXPECT_EQ(r ? r->dump() : "null", c.answer);
  }
}

// The tail of a 100,000-byte file starts at byte 100,000 - 65,536 = 34,464; both logs here place a
// long line across that point.
TEST(DaemonStartupError, ReadsOnlyTheLast64KiB) {
  testing::TempDir dir;
  // 100,000 bytes: one line that starts before byte 34,464 and one after it.
  std::string log(34'000, 'a');
  log += '\n';
  // The a-line and its newline take 34,001 bytes, so the b-line starts at byte 34,001, before the
  // cut. The extra 1 leaves room for the final newline, which brings the file to exactly 100,000
  // bytes.
  log += std::string(100'000 - log.size() - 1, 'b');
  log += '\n';
  testing::write_file(dir.path() / "logs" / "daemon.err", log);
  auto r = read_daemon_startup_error(dir.path());
  ASSERT_TRUE(r);
  // From byte 34,464 on: the rest of the b-line.
  EXPECT_EQ((*r)["detail"].get<std::string>().size(), 100'000u - 34'464u - 1u);
  EXPECT_EQ((*r)["detail"].get<std::string>().find('a'), std::string::npos);
  // The tail starts inside the a-line: its remainder is the last line read.
  log = std::string(50'000, 'a') + "\n" + std::string(50'000 - 1, ' ');
  testing::write_file(dir.path() / "logs" / "daemon.err", log);
  r = read_daemon_startup_error(dir.path());
  ASSERT_TRUE(r);
  // The last 65,536 bytes are 15,536 a's, a newline and 49,999 spaces. The spaces form a blank
  // line, which is skipped, so the fragment of the a-line is the answer.
  EXPECT_EQ((*r)["detail"].get<std::string>().size(), 65'536u - 50'000u);
}

// The stand-in service, told to fail at its start, leaves its reason in "daemon.err" as a service
// does; the command reads it back in either form.
TEST(DaemonStartupError, ReadsWhatAServiceThatFailedToStartWrote) {
  CommandHarness h;
  struct Case {
    std::string line;
    std::string answer;
  } cases[] = {
      {R"({"detail":"library folder is read-only","error_key":"ui.err_set_library_readonly"})",
       R"({"key":"ui.err_set_library_readonly","detail":"library folder is read-only"})"},
      {"panicked at 'no pipe'", R"({"key":null,"detail":"panicked at 'no pipe'"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    h.faults({{"cli.run", {{"daemon_err", c.line}, {"exit", 3}}}});
    // The program is started directly and not through the shell's own start, and is waited for
    // below, so the file is complete before the command reads it.
    auto child = ChildProcess::spawn(Command{h.program(), {}}, ChildOutput::Null);
    ASSERT_TRUE(child.has_value());
    (void)child->wait();
    const auto a = h.invoke("daemon_startup_error");
    EXPECT_EQ(a.body, c.answer);
  }
}

// The SVG turned back into modules: each dark square of the path is one module.
std::vector<std::vector<bool>> modules_of(const std::string& svg, int& image, int& module) {
  std::smatch m;
  // The raw string needs its own delimiter because the pattern contains )" itself, which would end
  // a plain R"(...)" literal early.
  EXPECT_TRUE(std::regex_search(svg, m, std::regex(R"re(width="(\d+)" height="(\d+)" viewBox="0 0 (\d+) (\d+)")re")));
  image = std::stoi(m[1]);
  EXPECT_EQ(m[2], m[1]);
  EXPECT_EQ(m[3], m[1]);
  const std::regex square(R"(M(\d+),(\d+)h(\d+)v(\d+)h-(\d+)z)");
  std::vector<std::pair<int, int>> dark;
  // Zero stands for "no square found"; it then gives an empty grid instead of a division by zero.
  module = 0;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), square); it != std::sregex_iterator(); ++it) {
    module = std::stoi((*it)[3]);
    dark.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
  }
  // The 8 is the quiet zone of four modules on both sides: 725 / 25 - 8 = 21.
  const int side = module == 0 ? 0 : image / module - 8;
  std::vector<std::vector<bool>> grid(static_cast<std::size_t>(std::max(side, 0)),
                                      std::vector<bool>(static_cast<std::size_t>(std::max(side, 0))));
  for (const auto& [x, y] : dark) {
    EXPECT_EQ(x % module, 0);
    const int mx = x / module - 4, my = y / module - 4;
    EXPECT_TRUE(mx >= 0 && my >= 0 && mx < side && my < side) << x << "," << y;
    // The expectation above reports a square outside the grid but does not stop the test, so the
    // write needs its own bounds check.
    if (mx >= 0 && my >= 0 && mx < side && my < side) grid[my][mx] = true;
  }
  return grid;
}

// The texts range from one character to 306 bytes with multi-byte characters at the end, so
// symbols of different sizes are compared. None contains a NUL, so encodeText is the right
// reference for all three.
TEST(PairQrSvg, DrawsTheEncodersSymbolAtTheSpecifiedSize) {
  CommandHarness h;
  for (const std::string& text : {std::string("A"), std::string("tvx1:pair?d=DESKTOP-TOLVANE&fp=5E2D81A6F04C&n=18c3"),
                                 std::string(300, 'x') + "配对"}) {
    SCOPED_TRACE(text);
    const auto a = h.invoke("pair_qr_svg", {{"text", text}});
    ASSERT_TRUE(a.ok()) << a.body;
    const std::string svg = a.value;
    EXPECT_TRUE(svg.starts_with("<?xml"));
    EXPECT_NE(svg.find("shape-rendering=\"crispEdges\""), std::string::npos);
    EXPECT_NE(svg.find("fill=\"#ffffff\""), std::string::npos);
    EXPECT_NE(svg.find("fill=\"#000000\""), std::string::npos);
    const auto qr = qrcodegen::QrCode::encodeText(text.c_str(), qrcodegen::QrCode::Ecc::LOW);
    const int n = qr.getSize();
    int image = 0, module = 0;
    const auto grid = modules_of(svg, image, module);
    EXPECT_EQ(module, (720 + n + 8 - 1) / (n + 8));
    EXPECT_EQ(image, (n + 8) * module);
    EXPECT_GE(image, 720);
    // Must be an ASSERT: the loop below indexes the grid up to n and would read out of bounds in a
    // smaller one.
    ASSERT_EQ(static_cast<int>(grid.size()), n);
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) EXPECT_EQ(grid[y][x], qr.getModule(x, y)) << x << "," << y;
    }
  }
  // 21 modules: 29 x 25 = 725 px.
  EXPECT_EQ(qr_module_px(21) * 29, 725);
  // Lower-case letters need byte mode, where the largest symbol at level L holds 2,953 bytes, so
  // 3,000 cannot fit.
  const auto a = h.invoke("pair_qr_svg", {{"text", std::string(3000, 'x')}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.error(), "data too long");
}

TEST(SmallCommands, AnswerTheirFixedValues) {
  CommandHarness h;
  struct Case {
    std::string command;
    json args;
    int status;
    std::string body;
  } cases[] = {
      {"platform_ux", json::object(), 200, R"({"close_to_tray_hint":true,"overlay_titlebar":false,"sleep_owner":"daemon"})"},
      {"power_hint", json::object(), 200, R"({"kind":"unknown"})"},
      {"disable_auto_sleep", json::object(), 400, R"("{\"key\":\"ui.err_sleep_fix_unsupported\",\"params\":{}}")"},
      {"open_power_settings", json::object(), 200, "null"},
      {"is_test_build", json::object(), 200, "false"},
      {"pending_shell_version", json::object(), 200, "null"},
      {"resident_hosting", json::object(), 200, R"("scheduled_task")"},
      {"notify_system", {{"title", "T"}, {"body", "B"}}, 200, "null"},
      {"set_tray_locale", {{"lang", " ZH "}}, 200, "null"},
      {"service_state", json::object(), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto a = h.invoke(c.command, c.args);
    EXPECT_EQ(a.status, c.status);
    // An empty body in the table means that the status alone is checked: the service state carries
    // a time, which differs from run to run.
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
  }
  // Counts the toasts of the whole loop: exactly one, from notify_system, recorded as title and
  // body joined by a bar.
  EXPECT_EQ(h.toasts, std::vector<std::string>{"T|B"});
  // The page's language reaches the backend's own messages as it reaches the tray.
  const auto calls = h.backend->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "message language zh"), calls.end());
  const auto state = h.invoke("service_state").value;
  EXPECT_EQ(state["state"], "starting");
  EXPECT_TRUE(state.contains("since_ms"));
  // Set after the loop, which saw "scheduled_task" without it. The command asks the host on each
  // call, so the change shows at once.
  h.machine.wanted_state_path = h.root.path() / "wanted-state";
  EXPECT_EQ(h.invoke("resident_hosting").value, "windows_service");
}

}  // namespace
}  // namespace tolvane::shell
