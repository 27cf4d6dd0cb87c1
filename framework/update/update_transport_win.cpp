#include "framework/update/update_transport.h"

#include <windows.h>
#include <winhttp.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform_error.h"
#include "platform/win/win_handles.h"
#include "platform/win/win_strings.h"

namespace tolvane::framework {
namespace {

using platform::win::to_wide;

constexpr int kConnectTimeoutMs = 10'000;
constexpr int kReceiveTimeoutMs = 30'000;
constexpr DWORD kMaxRedirects = 5;
constexpr auto kWatchSlice = std::chrono::milliseconds(50);
// Older headers lack TLS 1.3's flag; systems before it refuse the option, and then TLS 1.2 alone.
constexpr DWORD kTls12 = 0x00000800;
constexpr DWORD kTls13 = 0x00002000;

struct InternetTraits {
  static HINTERNET invalid() { return nullptr; }
  static void close(HINTERNET h) { WinHttpCloseHandle(h); }
};
using UniqueInternet = platform::win::UniqueOwner<HINTERNET, InternetTraits>;

std::unexpected<FetchError> fail(std::string_view call, const std::string& url) {
  return std::unexpected(FetchError{FetchFailure::Failed, std::string(call) + " " + url + ": " +
                                                              platform::last_os_error().to_string()});
}

std::optional<std::uint64_t> announced_total(HINTERNET request) {
  wchar_t text[32] = {};
  DWORD size = sizeof text;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const wchar_t* p = text; *p != 0; ++p) {
    if (*p < L'0' || *p > L'9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(*p - L'0');
  }
  return value;
}

// WinHTTP's synchronous calls block for as long as their own time-outs allow; closing the request
// handle is the documented way to end such a call from another thread. The watch asks keep_waiting
// while a call blocks and closes the handle once it says stop, so the caller's deadline holds.
class CancelWatch {
 public:
  CancelWatch(UniqueInternet& request, std::function<bool()> keep_waiting)
      : request_(request), keep_waiting_(std::move(keep_waiting)) {
    if (keep_waiting_) thread_ = std::thread([this] { watch(); });
  }
  ~CancelWatch() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;
  [[nodiscard]] bool cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      wake_.wait_for(lock, kWatchSlice);
      if (done_) return;
      lock.unlock();
      const bool go_on = keep_waiting_();
      lock.lock();
      if (!go_on && !done_) {
        cancelled_ = true;
        WinHttpCloseHandle(request_.release());
        return;
      }
    }
  }

  UniqueInternet& request_;
  std::function<bool()> keep_waiting_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool cancelled_ = false;
  std::thread thread_;
};

#ifdef TOLVANE_TEST_HOOKS
// A test build reaches only this machine: the shipped endpoints are never contacted from a test.
bool is_loopback_host(const std::wstring& host) {
  return host == L"127.0.0.1" || host == L"localhost" || host == L"::1" || host == L"[::1]";
}
#endif

}  // namespace

std::expected<std::string, FetchError> https_get(const FetchRequest& request) {
  const std::wstring url = to_wide(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  wchar_t host[256] = {};
  std::vector<wchar_t> path(url.size() + 1);
  parts.lpszHostName = host;
  parts.dwHostNameLength = static_cast<DWORD>(std::size(host));
  parts.lpszUrlPath = path.data();
  parts.dwUrlPathLength = static_cast<DWORD>(path.size());
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return fail("WinHttpCrackUrl", request.url);
  if (parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return std::unexpected(FetchError{FetchFailure::Failed, "only https addresses are fetched: " + request.url});
  }
#ifdef TOLVANE_TEST_HOOKS
  if (!is_loopback_host(host)) {
    return std::unexpected(FetchError{FetchFailure::Failed, "a test build reaches no host but this machine: " +
                                                                request.url});
  }
#endif
  if (!request.ca_file.empty()) {
    return std::unexpected(FetchError{FetchFailure::Failed,
                                      "a private certificate authority file is not supported on Windows: " +
                                          request.ca_file});
  }
  UniqueInternet session(WinHttpOpen(L"tolvane-updater", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session.valid()) return fail("WinHttpOpen", request.url);
  DWORD protocols = kTls12 | kTls13;
  if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = kTls12;
    WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  // Redirects stay on https; certificate checks are WinHTTP's default and are never switched off.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  WinHttpSetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  DWORD redirects = kMaxRedirects;
  WinHttpSetOption(session.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);
  WinHttpSetTimeouts(session.get(), kConnectTimeoutMs, kConnectTimeoutMs, kReceiveTimeoutMs, kReceiveTimeoutMs);
  UniqueInternet connection(WinHttpConnect(session.get(), host, parts.nPort, 0));
  if (!connection.valid()) return fail("WinHttpConnect", request.url);
  UniqueInternet http(WinHttpOpenRequest(connection.get(), L"GET", path.data(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!http.valid()) return fail("WinHttpOpenRequest", request.url);
  if (request.keep_waiting && !request.keep_waiting()) return std::unexpected(FetchError{FetchFailure::Dropped, {}});
  const HINTERNET handle = http.get();
  CancelWatch watch(http, request.keep_waiting);
  const auto failed = [&](std::string_view call) {
    if (watch.cancelled()) return std::unexpected(FetchError{FetchFailure::Dropped, {}});
    return fail(call, request.url);
  };
  if (!WinHttpSendRequest(handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    return failed("WinHttpSendRequest");
  }
  if (!WinHttpReceiveResponse(handle, nullptr)) return failed("WinHttpReceiveResponse");
  DWORD status = 0;
  DWORD status_size = sizeof status;
  if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX)) {
    return failed("WinHttpQueryHeaders");
  }
  if (status != 200) {
    return std::unexpected(FetchError{FetchFailure::Failed, "HTTP status " + std::to_string(status) + ": " + request.url});
  }
  const auto total = announced_total(handle);
  if (request.max_body && total && *total > *request.max_body) {
    return std::unexpected(FetchError{FetchFailure::TooLarge, "the body is larger than allowed: " + request.url});
  }
  std::string body;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    if (request.keep_waiting && !request.keep_waiting()) return std::unexpected(FetchError{FetchFailure::Dropped, {}});
    DWORD read = 0;
    if (!WinHttpReadData(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &read)) {
      return failed("WinHttpReadData");
    }
    if (read == 0) break;
    if (request.max_body && body.size() + read > *request.max_body) {
      return std::unexpected(FetchError{FetchFailure::TooLarge, "the body is larger than allowed: " + request.url});
    }
    body.append(buffer.data(), read);
    if (request.on_piece && !request.on_piece(read, total)) {
      return std::unexpected(FetchError{FetchFailure::Dropped, {}});
    }
  }
  return body;
}

}  // namespace tolvane::framework
