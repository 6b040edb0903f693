#include "https_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>

#include "interrupt.h"

namespace ostrel {

namespace {

using Steady = std::chrono::steady_clock;

// The body of one transfer, read up to its cap.
struct Transfer {
  std::string body;
  size_t max_body = 0;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  if (size * count > t->max_body - t->body.size()) {
    t->too_large = true;
    return 0;  // ends the transfer: nothing past the cap is read
  }
  t->body.append(data, size * count);
  return size * count;
}

void check(CURLcode rc, const char* what) {
  if (rc != CURLE_OK) throw HttpsError(std::string(what) + ": " + curl_easy_strerror(rc));
}

void check(CURLMcode rc, const char* what) {
  if (rc != CURLM_OK) throw HttpsError(std::string(what) + ": " + curl_multi_strerror(rc));
}

std::string with_query(const HttpsRequest& request) {
  std::string url = request.url;
  char sep = '?';
  for (const auto& [key, value] : request.query) {
    url.push_back(sep);
    url += url_encode(key);
    url.push_back('=');
    url += url_encode(value);
    sep = '&';
  }
  return url;
}

}  // namespace

// The multi handle owns the connection pool, the easy handle the TLS session cache; both live as
// long as the client, so consecutive requests to one server share a connection.
struct HttpsClient::Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  ~Handles() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

HttpsClient::HttpsClient(std::optional<std::string> ca_bundle)
    : handles_(std::make_unique<Handles>()), ca_bundle_(std::move(ca_bundle)) {
  static std::once_flag global_init;
  static CURLcode global_rc = CURLE_OK;
  std::call_once(global_init, [] { global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  check(global_rc, "HTTPS client set-up");

  handles_->multi = curl_multi_init();
  handles_->easy = curl_easy_init();
  if (!handles_->multi || !handles_->easy) throw HttpsError("HTTPS client set-up: out of memory");

  CURL* e = handles_->easy;
  check(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L), "CURLOPT_NOSIGNAL");
  check(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https"), "CURLOPT_PROTOCOLS_STR");
  check(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L), "CURLOPT_SSL_VERIFYPEER");
  check(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L), "CURLOPT_SSL_VERIFYHOST");
  if (ca_bundle_) {
    // Exactly this bundle or directory: nothing else may widen the trust.
    std::error_code ec;
    const bool directory = std::filesystem::is_directory(*ca_bundle_, ec);
    check(curl_easy_setopt(e, CURLOPT_CAINFO, directory ? nullptr : ca_bundle_->c_str()), "CURLOPT_CAINFO");
    check(curl_easy_setopt(e, CURLOPT_CAPATH, directory ? ca_bundle_->c_str() : nullptr), "CURLOPT_CAPATH");
  }
  check(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, handles_->error), "CURLOPT_ERRORBUFFER");
  check(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body), "CURLOPT_WRITEFUNCTION");
  // A request that an interrupt or a deadline abandons while its name is still being resolved
  // leaves the resolver's thread to finish on its own instead of waiting for it: a name server
  // that never answers would otherwise hold the program as long as the C library's resolver
  // retries (every attempt of every name server).
  check(curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L), "CURLOPT_QUICK_EXIT");
}

HttpsClient::~HttpsClient() = default;

HttpsResponse HttpsClient::get(const HttpsRequest& request) {
  throw_if_interrupted();
  CURL* e = handles_->easy;
  CURLM* m = handles_->multi;
  Transfer t;
  t.max_body = request.max_body;
  const auto started = Steady::now();
  const auto total_ms = static_cast<long>(std::ceil(std::max(request.total, 0.0) * 1000.0));
  const auto timeout_ms = static_cast<long>(std::ceil(request.timeout * 1000.0));
  const std::string url = with_query(request);
  check(curl_easy_setopt(e, CURLOPT_URL, url.c_str()), "CURLOPT_URL");
  check(curl_easy_setopt(e, CURLOPT_USERAGENT,
                         request.user_agent.empty() ? nullptr : request.user_agent.c_str()),
        "CURLOPT_USERAGENT");
  // curl keeps the request's clocks: connecting (name, TCP and TLS handshake), each wait for data
  // (no byte for the time-out's whole seconds), and the whole request. 0 ms would mean "no limit".
  check(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms), "CURLOPT_CONNECTTIMEOUT_MS");
  check(curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L), "CURLOPT_LOW_SPEED_LIMIT");
  check(curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, (timeout_ms + 999) / 1000)),
        "CURLOPT_LOW_SPEED_TIME");
  check(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(1L, total_ms)), "CURLOPT_TIMEOUT_MS");
  check(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t), "CURLOPT_WRITEDATA");
  handles_->error[0] = '\0';

  check(curl_multi_add_handle(m, e), "starting the request");
  // Taking the handle out ends an unfinished transfer and closes its connection.
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{m, e};

  // The one wait of our own: for curl's sockets and timers, or the interrupt's wake-up.
  for (;;) {
    int running = 0;
    check(curl_multi_perform(m, &running), "HTTPS transfer");
    if (running == 0) break;
    curl_waitfd wake{interrupt_wakeup_fd(), CURL_WAIT_POLLIN, 0};
    check(curl_multi_poll(m, &wake, 1, 1000, nullptr), "HTTPS transfer");
    throw_if_interrupted();
  }

  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &queued))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
  if (t.too_large)
    throw HttpsTooLarge("the answer is larger than " + std::to_string(request.max_body) + " bytes");
  const std::string error = handles_->error[0] ? handles_->error : curl_easy_strerror(result);
  if (result == CURLE_OPERATION_TIMEDOUT) {
    // curl's own clock may call the total deadline a little before ours reaches it.
    if (Steady::now() - started >= std::chrono::milliseconds(total_ms) - std::chrono::milliseconds(100))
      throw HttpsDeadline("Timeout: no complete answer within " + std::to_string(total_ms) + " ms");
    throw HttpsError("Timeout: " + error);
  }
  if (result != CURLE_OK) throw HttpsError(error);

  HttpsResponse response;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(t.body);
  return response;
}

std::string url_encode(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> default_ca_trust(const std::filesystem::path& system_directory,
                                            const std::filesystem::path& executable) {
  // Debian's ca-certificates keeps the directory current and hashes its certificates, so OpenSSL
  // loads only those a server's chain asks for.
  if (::access((system_directory / "ca-certificates.crt").c_str(), R_OK) == 0)
    return system_directory.string();
  auto bundle = executable.parent_path() / "certs" / "ca-certificates.crt";
  if (::access(bundle.c_str(), R_OK) == 0) return bundle.string();
  return std::nullopt;
}

std::optional<std::string> default_ca_trust() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return default_ca_trust("/etc/ssl/certs", ec ? std::filesystem::path() : exe);
}

}  // namespace ostrel
