/*
 * Pins the exact texts of ui_error(), which writes a key and its parameters as compact JSON, and
 * of map_daemon_error(), which turns the service's error into such a text. Both run over tables of
 * named cases: the ui_error() calls happen while their table is built, the mapping is called
 * inside its loop with a stream that catches the warning. Texts are compared byte for byte, so a
 * change in name order, spacing or escaping fails here even when the JSON still means the same.
 */
#include "shell/link/ui_error.h"

#include <set>
#include <sstream>

#include <gtest/gtest.h>

namespace tolvane::shell {
namespace {

TEST(UiError, BuildsCompactSortedText) {
  // A complete error text that a later row passes as the err parameter of another error. It is
  // carried as a plain string, so its quotes come out escaped and a reader has to parse twice to
  // reach "refused".
  const auto nested = ui_error("ui.err_connect", {{"err", "refused"}});
  struct Case {
    std::string_view name;
    std::string text;
    std::string want;
  } cases[] = {
      {"no parameters give the empty object", ui_error("ui.err_no_daemon"), R"({"key":"ui.err_no_daemon","params":{}})"},
      {"names sorted in byte order", ui_error("k", {{"path", "p"}, {"err", "e"}, {"Zed", "z"}}),
       R"({"key":"k","params":{"Zed":"z","err":"e","path":"p"}})"},
      {"a later duplicate wins", ui_error("k", {{"err", "first"}, {"err", "second"}}),
       R"({"key":"k","params":{"err":"second"}})"},
      {"numbers become their decimal text", ui_error("ui.err_sidecar_exit_code", {{"code", -3}}),
       R"({"key":"ui.err_sidecar_exit_code","params":{"code":"-3"}})"},
      {"a nested error travels as an escaped string",
       ui_error("ui.err_daemon_unresponsive", {{"path", "tvx-svc"}, {"err", nested}}),
       R"({"key":"ui.err_daemon_unresponsive","params":{"err":"{\"key\":\"ui.err_connect\",\"params\":{\"err\":\"refused\"}}","path":"tvx-svc"}})"},
      {"quotes, backslashes and line breaks are escaped", ui_error("k", {{"err", "C:\\x \"y\"\n"}}),
       R"({"key":"k","params":{"err":"C:\\x \"y\"\n"}})"},
      {"non-ASCII stays UTF-8", ui_error("k", {{"err", "拒绝访问"}}), R"({"key":"k","params":{"err":"拒绝访问"}})"},
      {"invalid UTF-8 is replaced, not thrown", ui_error("k", {{"err", "a\xff"}}),
       "{\"key\":\"k\",\"params\":{\"err\":\"a\xEF\xBF\xBD\"}}"},
      {"a platform error shows its display text",
       ui_error("ui.err_stop_mark_write", {{"err", platform::PlatformError::failed("write", "磁盘满")}}),
       R"({"key":"ui.err_stop_mark_write","params":{"err":"write: 磁盘满"}})"},
  };
  // The calls have already been made, so the loop only compares. The trace names the row, since
  // every failure reports the same source position.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.want);
  }
}

// Checks the returned text together with the warning, because the text alone cannot tell a known
// reason from an unknown one: "internal" and "x" both give ui.err_generic, but only "x" writes a
// line.
TEST(MapDaemonError, MapsReasonsAndPassesUiErrorsThrough) {
  struct Case {
    std::string_view name;
    std::string error;  // JSON of the `error` member; "null" when missing
    std::string want;
    std::string warning;  // expected line on the error stream, empty for none
  } cases[] = {
      {"table row", R"({"reason":"storage_full","code":7})", R"({"key":"err.disk_full","params":{"reason":"storage_full"}})",
       ""},
      {"row mapped to the generic key writes no warning", R"({"reason":"internal"})",
       R"({"key":"ui.err_generic","params":{"reason":"internal"}})", ""},
      {"two reasons share a key", R"({"reason":"pair_token_invalid"})",
       R"({"key":"err.not_authorized","params":{"reason":"pair_token_invalid"}})", ""},
      {"ui_error passes through unchanged and reason is not looked at",
       R"({"reason":"x","params":{"ui_error":"{\"key\":\"ui.err_set_library\",\"params\":{}}"}})",
       R"({"key":"ui.err_set_library","params":{}})", ""},
      {"ui_error that is not a string is ignored", R"({"reason":"not_paired","params":{"ui_error":5}})",
       R"({"key":"err.not_paired","params":{"reason":"not_paired"}})", ""},
      {"unknown reason", R"({"reason":"x","code":{"a":1}})", R"({"key":"ui.err_generic","params":{"reason":"x"}})",
       "daemon 回了壳不认识的 reason x（code={\"a\":1}），显示通用错误\n"},
      {"missing error", "null", R"({"key":"ui.err_generic","params":{"reason":""}})",
       "daemon 回了壳不认识的 reason （code=null），显示通用错误\n"},
      {"reason is case-sensitive", R"({"reason":"Storage_Full","code":"E7"})",
       R"({"key":"ui.err_generic","params":{"reason":"Storage_Full"}})",
       "daemon 回了壳不认识的 reason Storage_Full（code=\"E7\"），显示通用错误\n"},
      {"a reason that is not a string counts as empty", R"({"reason":5})",
       R"({"key":"ui.err_generic","params":{"reason":""}})", "daemon 回了壳不认识的 reason （code=null），显示通用错误\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh stream for each row keeps one row's warning out of the next comparison.
    std::ostringstream warn;
    // The text "null" parses to a JSON null, which is how a missing error reaches the function.
    EXPECT_EQ(map_daemon_error(nlohmann::json::parse(c.error), warn), c.want);
    // Compared whole, so an empty expectation also proves that nothing was written.
    EXPECT_EQ(warn.str(), c.warning);
  }
}

// The set drops repeats, so one reason listed twice would give 18. Adding a row means raising both
// the array's size and this number.
TEST(MapDaemonError, ReasonTableHasNineteenDistinctReasons) {
  std::set<std::string_view> reasons;
  for (const auto& row : DAEMON_REASON_KEYS) reasons.insert(row.reason);
  EXPECT_EQ(reasons.size(), 19u);
}

}  // namespace
}  // namespace tolvane::shell
