// Where the shell core's events to the page go (every web view).
#pragma once

#include <string>
#include <string_view>

namespace tolvane::shell {

// The payload is compact JSON text, members in the order they were written. A failure to emit is
// the sink's to swallow.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace tolvane::shell
