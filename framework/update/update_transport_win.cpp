#include "framework/update/update_transport.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <memory>
#include <mutex>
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

// WinHTTP runs the request asynchronously: its completions arrive on WinHTTP's own threads, and the
// calling thread waits for each in slices, asking keep_waiting between them. When it says stop,
// the calling thread closes the request (its only owner does, and nothing uses the handle after
// that). What a late completion touches, the buffer too, lives until WinHTTP says the handle is
// gone, so a stopped call returns at once.
struct Completion {
  platform::win::UniqueHandle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::mutex mutex;
  DWORD bytes = 0;  // of the last read, or what the last query found ready
  DWORD error = 0;  // of the last operation; 0: it succeeded
  std::vector<char> buffer = std::vector<char>(64 * 1024);
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* holder = reinterpret_cast<std::shared_ptr<Completion>*>(context);
  if (holder == nullptr) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete holder;
    return;
  }
  Completion& c = **holder;
  {
    std::lock_guard lock(c.mutex);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        c.error = 0;
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        c.error = 0;
        c.bytes = info != nullptr ? *static_cast<DWORD*>(info) : 0;
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        c.error = 0;
        c.bytes = length;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        c.error = info != nullptr ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
        break;
      default:
        return;
    }
  }
  SetEvent(c.done.get());
}

enum class Waited { Completed, Failed, Stopped };

// Starts one operation and waits for its completion; Stopped when keep_waiting said stop first.
Waited run(Completion& c, const std::function<bool()>& keep_waiting, const std::function<BOOL()>& start) {
  ResetEvent(c.done.get());
  if (!start()) return Waited::Failed;
  for (;;) {
    const DWORD slice = keep_waiting ? static_cast<DWORD>(kWatchSlice.count()) : INFINITE;
    if (WaitForSingleObject(c.done.get(), slice) == WAIT_OBJECT_0) break;
    if (keep_waiting && !keep_waiting()) return Waited::Stopped;
  }
  std::lock_guard lock(c.mutex);
  if (c.error == 0) return Waited::Completed;
  SetLastError(c.error);
  return Waited::Failed;
}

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
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
#ifdef TOLVANE_TEST_HOOKS
  const bool plain_allowed = request.plain_http_for_tests && parts.nScheme == INTERNET_SCHEME_HTTP;
#else
  const bool plain_allowed = false;
#endif
  if (!secure && !plain_allowed) {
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
                                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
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
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
  if (!http.valid()) return fail("WinHttpOpenRequest", request.url);
  if (request.keep_waiting && !request.keep_waiting()) return std::unexpected(FetchError{FetchFailure::Dropped, {}});
  const HINTERNET handle = http.get();
  auto completion = std::make_shared<Completion>();
  if (WinHttpSetStatusCallback(handle, on_status, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return fail("WinHttpSetStatusCallback", request.url);
  }
  // From here the callback owns this reference and drops it as the request's handle goes.
  auto* holder = new std::shared_ptr<Completion>(completion);
  if (!WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &holder, sizeof holder)) {
    delete holder;
    return fail("WinHttpSetOption", request.url);
  }
  Completion& c = *completion;
  const auto failed = [&](Waited waited, std::string_view call) {
    if (waited == Waited::Stopped) return std::unexpected(FetchError{FetchFailure::Dropped, {}});
    return fail(call, request.url);
  };
  const auto context = reinterpret_cast<DWORD_PTR>(holder);
  Waited w = run(c, request.keep_waiting, [&] {
    return WinHttpSendRequest(handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, context);
  });
  if (w != Waited::Completed) return failed(w, "WinHttpSendRequest");
  w = run(c, request.keep_waiting, [&] { return WinHttpReceiveResponse(handle, nullptr); });
  if (w != Waited::Completed) return failed(w, "WinHttpReceiveResponse");
  DWORD status = 0;
  DWORD status_size = sizeof status;
  if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX)) {
    return fail("WinHttpQueryHeaders", request.url);
  }
  if (status != 200) {
    return std::unexpected(FetchError{FetchFailure::Failed, "HTTP status " + std::to_string(status) + ": " + request.url});
  }
  const auto total = announced_total(handle);
  if (request.max_body && total && *total > *request.max_body) {
    return std::unexpected(FetchError{FetchFailure::TooLarge, "the body is larger than allowed: " + request.url});
  }
  std::string body;
  for (;;) {
    if (request.keep_waiting && !request.keep_waiting()) return std::unexpected(FetchError{FetchFailure::Dropped, {}});
    // The wait for the next bytes is the query's; the read then takes what is there. (A read that
    // had to wait could be served on this thread by some implementations, out of the deadline's
    // reach.)
    w = run(c, request.keep_waiting, [&] { return WinHttpQueryDataAvailable(handle, nullptr); });
    if (w != Waited::Completed) return failed(w, "WinHttpQueryDataAvailable");
    const auto ready = [&] {
      std::lock_guard lock(c.mutex);
      return c.bytes;
    };
    const DWORD available = ready();
    if (available == 0) break;
    w = run(c, request.keep_waiting, [&] {
      return WinHttpReadData(handle, c.buffer.data(),
                             std::min(available, static_cast<DWORD>(c.buffer.size())), nullptr);
    });
    if (w != Waited::Completed) return failed(w, "WinHttpReadData");
    const DWORD read = ready();
    if (read == 0) break;
    if (request.max_body && body.size() + read > *request.max_body) {
      return std::unexpected(FetchError{FetchFailure::TooLarge, "the body is larger than allowed: " + request.url});
    }
    body.append(c.buffer.data(), read);
    if (request.on_piece && !request.on_piece(read, total)) {
      return std::unexpected(FetchError{FetchFailure::Dropped, {}});
    }
  }
  return body;
}

}  // namespace tolvane::framework
