// HTTPS GET for the updater over libcurl (host) or WinHTTP (Windows): https only for the address
// and every redirect hop, certificates verified, the body kept in memory. Runs on the calling
// thread and asks the caller at every wait whether to go on, so a deadline or a limit drops the
// connection promptly (WinHTTP runs asynchronously for that: the calling thread waits for each
// completion in slices and alone closes the request when it stops). Windows speaks TLS 1.2 and 1.3 (1.2 alone where the system
// has no 1.3). A private certificate authority file is refused on Windows.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace tolvane::framework {

struct FetchRequest {
  std::string url;
  // Bodies longer than this fail (announced or received); nothing: no limit here.
  std::optional<std::uint64_t> max_body;
  // Each received piece with the announced total (none when the server announced none); false
  // drops the transfer.
  std::function<bool(std::uint64_t piece_length, std::optional<std::uint64_t> total)> on_piece;
  // Asked whenever the transfer waits for the network; false drops the transfer.
  std::function<bool()> keep_waiting;
  // Certificate authorities to trust instead of the system's; a test build alone sets it.
  std::string ca_file;
#ifdef TOLVANE_TEST_HOOKS
  // Test builds only: a plain http address (of this machine, as every address there) is fetched
  // too, so that a test's own listener can stall an answer at any byte without a TLS server.
  bool plain_http_for_tests = false;
#endif
};

enum class FetchFailure {
  Failed,   // connection, TLS, protocol, redirect or HTTP status failure
  Dropped,  // on_piece or keep_waiting said stop
  TooLarge, // over max_body
};

struct FetchError {
  FetchFailure kind = FetchFailure::Failed;
  std::string text;
};

// The body of a 200 answer.
[[nodiscard]] std::expected<std::string, FetchError> https_get(const FetchRequest& request);

}  // namespace tolvane::framework
