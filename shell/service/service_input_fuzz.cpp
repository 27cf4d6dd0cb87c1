// Everything the shell reads from the service and its files: answer lines, event lines, the
// handshake's refusal, config.toml, the update's pause mark and the restart mark. None may crash or throw.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

#include "shell/service/daemon_cli.h"
#include "shell/link/ipc.h"
#include "shell/service/monitor.h"
#include "shell/service/service_marks.h"
#include "shell/link/service_input.h"
#include "shell/link/ui_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::ostringstream warn;
  (void)tolvane::shell::interpret_answer(text, warn);
  (void)tolvane::shell::is_unsupported_marker(text);
  (void)tolvane::shell::parse_config_data_dir(text);
  (void)tolvane::shell::event_payload(text);
  (void)tolvane::shell::installer_in_pause_text(text);
  (void)tolvane::shell::restarter_in_restart_text(text);
  if (const auto doc = tolvane::shell::parse_service_json(text)) (void)tolvane::shell::map_daemon_error(*doc, warn);
  return 0;
}
