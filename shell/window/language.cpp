/*
 * Chooses the shell's language and finds its texts in two places: a JSON catalog searched by key,
 * and a built-in table for the boxes of a failed start. Both lookups take exactly "zh" as Chinese
 * and anything else as English, so they need the result of ui_language_for, not a raw tag such as
 * "zh-CN". Placeholders such as {reason} come back unfilled.
 */
#include "shell/window/language.h"

#include <nlohmann/json.hpp>

#include "platform/text.h"

#include <cctype>


namespace tolvane::shell {

std::string ui_language_for(const std::optional<std::string>& preferred) {
  return platform::ui_language_of(preferred);
}

// A text that is not found shows as its key, never as an error. The other catalog is not tried: a
// key absent from the Chinese one comes back as the key even if the English one has it.
std::string lookup_text(std::string_view language, std::string_view key) {
  // Parsed on every call: only a handful of texts are ever looked up.
  const std::string_view catalog = language == "zh" ? catalog_zh() : catalog_en();
  // The false turns exceptions off. A catalog that does not parse gives a discarded value, which
  // is no object, so control falls through to the key.
  const auto doc = nlohmann::json::parse(catalog, nullptr, false);
  if (doc.is_object()) {
    // The key is matched whole at the top level of the document, so "ui" does not find
    // "ui.tray_quit".
    const auto it = doc.find(std::string(key));
    // The type is tested first because get<std::string>() throws on a value that is not a string.
    if (it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(key);
}

// The views returned point at string literals, so they stay valid for the whole run and the caller
// owns nothing.
std::string_view shell_text(std::string_view language, ShellText which) {
  // The returns below fill this by position, English first. A swapped pair would still compile and
  // show the wrong language.
  struct Texts {
    std::string_view en, zh;
  };
  const auto texts = [which]() -> Texts {
    // There is no default case, so a compiler that warns about unhandled enumerators can point out
    // a new one without texts.
    switch (which) {
      case ShellText::StartFailedTitle:
        return {"Tolvane could not start", "Tolvane 无法启动"};
      case ShellText::StartFailedNotResponding:
        return {"Tolvane is already running but did not respond within a few seconds. This start was cancelled and "
                "will not open a window later. Wait a moment and open Tolvane again; if it still does not respond, "
                "end Tolvane (in Task Manager on Windows) and open it again.",
                "Tolvane 已在运行，但几秒内没有响应。本次启动已取消，之后也不会再打开窗口。请稍等片刻再打开 "
                "Tolvane；如果仍无响应，请结束 Tolvane（Windows 上在任务管理器中）后重新打开。"};
      case ShellText::StartFailedUnreachable:
        return {"Tolvane is already running as administrator or under another account, and this start cannot reach "
                "it. Close that Tolvane (or sign the other account out), then open Tolvane again.",
                "Tolvane 已经以管理员身份或在另一个账户下运行，本次启动无法连接到它。请先关闭那个 Tolvane"
                "（或注销另一个账户），再重新打开 Tolvane。"};
      case ShellText::StartFailedFolder:
        return {"Tolvane cannot write to the folder {folder}, where it keeps the file through which a later start "
                "finds the running Tolvane. Make the folder writable for your account (or remove the old file in "
                "it), then open Tolvane again.",
                "Tolvane 无法写入文件夹 {folder}，之后的启动要靠它在那里保存的文件找到正在运行的 Tolvane。"
                "请让你的账户可以写入这个文件夹（或删除其中的旧文件），然后重新打开 Tolvane。"};
      case ShellText::StartFailedNameHeld:
        return {"Tolvane cannot start: another program holds the name by which Tolvane finds out whether it is "
                "already running. Tolvane itself is not running. Close the programs you opened recently (or sign "
                "out and back in), then open Tolvane again.",
                "Tolvane 无法启动：另一个程序占用了 Tolvane 用来判断自己是否已在运行的名称。Tolvane 本身并没有在运行。"
                "请关闭最近打开的程序（或注销后重新登录），然后重新打开 Tolvane。"};
      case ShellText::StartFailedWindowSystem:
        return {"Tolvane could not prepare its windows ({reason}). Open Tolvane again; if this keeps happening, "
                "restart the computer.",
                "Tolvane 无法准备它的窗口（{reason}）。请重新打开 Tolvane；如果反复出现，请重启电脑。"};
      case ShellText::StartFailedSetup:
        return {"Tolvane could not put its icon and menu in the notification area ({reason}). Open Tolvane again; if "
                "this keeps happening, restart the computer.",
                "Tolvane 无法在通知区域放置它的图标和菜单（{reason}）。请重新打开 Tolvane；如果反复出现，请重启电脑。"};
      case ShellText::StartFailedWindow:
        return {"Tolvane could not open its window ({reason}). Open Tolvane again; if this keeps happening, restart "
                "the computer.",
                "Tolvane 无法打开窗口（{reason}）。请重新打开 Tolvane；如果反复出现，请重启电脑。"};
      case ShellText::StartFailedOther:
        return {"Tolvane could not start ({reason}). Open Tolvane again; if this keeps happening, restart the "
                "computer.",
                "Tolvane 无法启动（{reason}）。请重新打开 Tolvane；如果反复出现，请重启电脑。"};
    }
    // Reached only for a value outside the enumerators listed above; both texts are then empty.
    return {};
  }();
  return language == "zh" ? texts.zh : texts.en;
}

}  // namespace tolvane::shell
