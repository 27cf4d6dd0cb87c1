#include "framework/update_transport.h"

namespace tolvane::framework {

// The updater's HTTPS client is libcurl, which this Windows build does not include yet.
std::expected<std::string, FetchError> https_get(const FetchRequest& request) {
  return std::unexpected(FetchError{FetchFailure::Failed,
                                    "https_get " + request.url + ": no HTTPS client is built for Windows"});
}

}  // namespace tolvane::framework
