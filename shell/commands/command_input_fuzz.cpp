// What the commands read from outside: the page's argument objects (every row's extraction), the
// service's error log tail, and the addresses the page asks the opener for. None may crash or throw.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "framework/web/bridge.h"
#include "framework/headless/headless_backend.h"
#include "shell/commands/command_table.h"
#include "shell/commands/ui_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tolvane::framework::App app(std::make_shared<tolvane::framework::HeadlessBackend>(), {});
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tolvane::shell::parse_daemon_startup_error(text);
  (void)tolvane::framework::normalize_url(text);
  const auto args = nlohmann::json::parse(text, nullptr, false);
  if (!args.is_discarded()) {
    for (const auto& row : tolvane::shell::command_table()) {
      for (const auto& arg : row.args) (void)tolvane::shell::extract_arg(app, "main", row.name, arg, args);
    }
  }
  return 0;
}
