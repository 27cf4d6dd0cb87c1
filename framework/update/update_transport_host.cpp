/*
 * Runs one GET to its end on the calling thread by stepping a curl multi handle. on_write collects
 * the body in a Transfer and notes there why this side ended the transfer; https_get alternates
 * between letting curl work, reading its result, asking keep_waiting and sleeping briefly. After
 * the loop that note is judged first, then curl's result, then the HTTP status, and the body is
 * handed out only when all three agree.
 */
#include "framework/update/update_transport.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>

namespace tolvane::framework {
namespace {

// Longest single sleep between two questions to keep_waiting: on a silent connection it is asked
// about 20 times a second.
constexpr int kPollMs = 50;
constexpr long kMaxRedirects = 5;
constexpr long kConnectTimeoutMs = 10'000;

struct Transfer {
  const FetchRequest* request = nullptr;
  CURL* easy = nullptr;
  std::string body;
  // Set only when this side ended the transfer; while empty, curl's own result decides.
  std::optional<FetchFailure> stop;
};

// curl reports -1 for an unannounced length, which becomes nullopt here; an announced 0 stays a
// real total.
std::optional<std::uint64_t> announced_total(CURL* easy) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

// curl treats a return value other than n as a failed write and ends the transfer, so returning 0
// is how a piece is refused. The reason has to go into t.stop first, because curl's error code
// does not carry it.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const auto total = announced_total(t.easy);
  const auto& limit = t.request->max_body;
  // Checked before the append, so the body never grows past the limit. With a limit of 100 and 90
  // bytes held, a piece of 20 gives 110 and is refused, while a piece of 10 gives exactly 100 and
  // passes.
  if (limit && ((total && *total > *limit) || t.body.size() + n > *limit)) {
    t.stop = FetchFailure::TooLarge;
    return 0;
  }
  t.body.append(data, n);
  if (t.request->on_piece && !t.request->on_piece(n, total)) {
    t.stop = FetchFailure::Dropped;
    return 0;
  }
  return n;
}

#ifdef TOLVANE_TEST_HOOKS
// A test build reaches only this machine: the shipped endpoints are never contacted from a test,
// neither by name lookup nor by a redirect.
bool is_loopback_host(const std::string& url) {
  CURLU* u = curl_url();
  char* host = nullptr;
  const bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
                  curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  // Copied before curl_free releases it. An address that does not parse gives an empty string,
  // which matches none of the names below.
  const std::string h = ok && host ? host : "";
  curl_free(host);
  curl_url_cleanup(u);
  return h == "127.0.0.1" || h == "localhost" || h == "[::1]";
}

// curl calls this with the resolved address of each connection it opens, redirect hops included,
// whereas is_loopback_host sees only the text of the first address.
curl_socket_t open_loopback_only(void*, curlsocktype, curl_sockaddr* address) {
  bool loopback = false;
  if (address->family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  } else if (address->family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  if (!loopback) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype, address->protocol);
}
#endif

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

}  // namespace

std::expected<std::string, FetchError> https_get(const FetchRequest& request) {
#ifdef TOLVANE_TEST_HOOKS
  if (!is_loopback_host(request.url)) {
    return std::unexpected(FetchError{FetchFailure::Failed, "a test build reaches no host but this machine: " +
                                                                request.url});
  }
#endif
  static std::once_flag once;
  // curl's global setup has to come before the first handle; call_once makes a second thread wait
  // until it has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return std::unexpected(FetchError{FetchFailure::Failed, "cannot start an https request"});
  Transfer t;
  t.request = &request;
  t.easy = easy.get();
  char error[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
#ifdef TOLVANE_TEST_HOOKS
  if (request.plain_http_for_tests) curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
#endif
  // The protocol option above governs only the first address. curl's default for redirects also
  // admits http, so this line is what keeps each hop on https.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // This is a lower bound, so TLS 1.3 can still be negotiated.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // An endpoint that never answers the connection leaves time for the next one within the check's
  // deadline.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // Keeps curl from using signals for its time-outs; they act on the whole process and would
  // disturb other threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // Lets curl refuse an announced length before reading the body; on_write covers answers that
  // announce none.
  if (request.max_body) curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_body));
  if (!request.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, request.ca_file.c_str());
#ifdef TOLVANE_TEST_HOOKS
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_loopback_only);
#endif
  curl_multi_add_handle(multi.get(), e);

  CURLcode done = CURLE_OK;
  for (;;) {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int queued = 0;
    bool finished = false;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        // Copied out now, since the message does not survive the removal of the handle below.
        done = msg->data.result;
        finished = true;
      }
    }
    // Tested before keep_waiting, so a transfer that has just completed is kept even if the
    // deadline passed in the same round.
    if (finished || running == 0) break;
    if (request.keep_waiting && !request.keep_waiting()) {
      t.stop = FetchFailure::Dropped;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
  }
  curl_multi_remove_handle(multi.get(), e);

  // The stop reason has to be judged before curl's result. A refused write reaches done as a plain
  // write error, and a stop from the loop leaves done at CURLE_OK, so a partial body could
  // otherwise pass as a whole one.
  if (t.stop == FetchFailure::TooLarge || done == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(FetchError{FetchFailure::TooLarge, "download of " + request.url + " is over its size limit"});
  }
  if (t.stop) return std::unexpected(FetchError{*t.stop, "download of " + request.url + " was stopped"});
  if (done != CURLE_OK) {
    const std::string why = error[0] ? error : curl_easy_strerror(done);
    return std::unexpected(FetchError{FetchFailure::Failed, "request to " + request.url + " failed: " + why});
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // curl counts an answer such as 404 as a successful transfer, so the status needs its own test.
  if (status != 200) {
    return std::unexpected(
        FetchError{FetchFailure::Failed, "request to " + request.url + " answered HTTP " + std::to_string(status)});
  }
  // A member is not moved implicitly on return; without std::move the whole body would be copied.
  return std::move(t.body);
}

}  // namespace tolvane::framework
