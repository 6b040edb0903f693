#include "https_client.h"

#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>

#include "clock.h"
#include "interrupt.h"

namespace ostrel {

namespace {

void check(CURLcode rc, const char* what) {
  if (rc != CURLE_OK) throw HttpsError(std::string(what) + ": " + curl_easy_strerror(rc));
}

std::string ms_text(double seconds) {
  return std::to_string(static_cast<long>(std::ceil(seconds * 1000.0))) + " ms";
}

// One easy handle with what its request needs while in flight; kept for the next request.
struct Transfer {
  CURL* easy = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  std::string refused;   // why the request could not even start
  std::uint64_t id = 0;  // 0: idle
  bool added = false;    // in the multi handle
  HttpsClient::Done done;
  std::string body;
  size_t max_body = 0;
  bool too_large = false;
  double started = 0, timeout = 0, total = 0;
  bool connected = false;
  double last_data = 0;  // when the connection was ready or data last came

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
  }

  // When the request ends without an answer: a refused start at once, else the first of its
  // limits.
  double deadline() const {
    if (!refused.empty()) return started;
    return std::min(started + total, (connected ? last_data : started) + timeout);
  }
};

size_t on_body(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  t->last_data = program_clock().now();
  if (size * count > t->max_body - t->body.size()) {
    t->too_large = true;
    return 0;  // ends the transfer: nothing past the cap is read
  }
  t->body.append(data, size * count);
  return size * count;
}

size_t on_header(char*, size_t size, size_t count, void* userp) {
  static_cast<Transfer*>(userp)->last_data = program_clock().now();
  return size * count;
}

// Called once the connection is ready (made, or taken from the pool), before the request goes out.
int on_connected(void* userp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userp);
  t->connected = true;
  t->last_data = program_clock().now();
  return CURL_PREREQFUNC_OK;
}

}  // namespace

// The multi handle owns the connection pool, the share handle the TLS sessions; both live as long
// as the client, so consecutive requests to one server share a connection, and a second
// connection resumes the first one's session.
struct HttpsClient::Handles {
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  std::optional<std::string> ca_bundle;
  std::vector<std::unique_ptr<Transfer>> transfers;     // in flight and idle
  std::map<curl_socket_t, int> sockets;                 // what curl waits for on each (CURL_POLL_*)
  std::vector<std::pair<curl_socket_t, size_t>> slots;  // the sockets in the last poll set
  double timer = NO_DEADLINE;                           // curl's own next deadline
  std::uint64_t next_id = 1;

  ~Handles() {
    for (auto& t : transfers)
      if (t->added) curl_multi_remove_handle(multi, t->easy);
    transfers.clear();
    if (multi) curl_multi_cleanup(multi);
    if (share) curl_share_cleanup(share);
  }

  // A transfer whose handle is set up for every request alike; `refused` says why it could not be.
  std::unique_ptr<Transfer> new_transfer() {
    auto t = std::make_unique<Transfer>();
    t->easy = curl_easy_init();
    if (!t->easy) {
      t->refused = "out of memory";
      return t;
    }
    try {
      CURL* e = t->easy;
      check(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L), "CURLOPT_NOSIGNAL");
      check(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https"), "CURLOPT_PROTOCOLS_STR");
      check(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L), "CURLOPT_SSL_VERIFYPEER");
      check(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L), "CURLOPT_SSL_VERIFYHOST");
      if (ca_bundle) {
        // Exactly this bundle or directory: nothing else may widen the trust.
        std::error_code ec;
        const bool directory = std::filesystem::is_directory(*ca_bundle, ec);
        check(curl_easy_setopt(e, CURLOPT_CAINFO, directory ? nullptr : ca_bundle->c_str()),
              "CURLOPT_CAINFO");
        check(curl_easy_setopt(e, CURLOPT_CAPATH, directory ? ca_bundle->c_str() : nullptr),
              "CURLOPT_CAPATH");
      }
      check(curl_easy_setopt(e, CURLOPT_SHARE, share), "CURLOPT_SHARE");
      check(curl_easy_setopt(e, CURLOPT_PRIVATE, t.get()), "CURLOPT_PRIVATE");
      check(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error), "CURLOPT_ERRORBUFFER");
      check(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body), "CURLOPT_WRITEFUNCTION");
      check(curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get()), "CURLOPT_WRITEDATA");
      check(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header), "CURLOPT_HEADERFUNCTION");
      check(curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get()), "CURLOPT_HEADERDATA");
      check(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_connected), "CURLOPT_PREREQFUNCTION");
      check(curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get()), "CURLOPT_PREREQDATA");
      // A request abandoned while its name is still being resolved leaves the resolver's thread
      // to finish on its own instead of waiting for it: a name server that never answers would
      // otherwise hold the program as long as the C library's resolver retries.
      check(curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L), "CURLOPT_QUICK_EXIT");
    } catch (const HttpsError& e) {
      t->refused = e.what();
    }
    return t;
  }

  Transfer& idle_transfer() {
    for (auto& t : transfers)
      if (!t->id) return *t;
    return *transfers.emplace_back(new_transfer());
  }

  // Takes the transfer out of flight; gives its `done` with the outcome.
  std::pair<Done, HttpsResult> finish(Transfer& t, HttpsResult result, double now) {
    result.seconds = now - t.started;
    if (t.added) curl_multi_remove_handle(multi, t.easy);  // ends an unfinished transfer
    t.added = false;
    t.id = 0;
    t.body.clear();
    Done done = std::move(t.done);
    t.done = nullptr;
    return {std::move(done), std::move(result)};
  }

  HttpsResult outcome(Transfer& t, CURLcode rc) const {
    HttpsResult r;
    if (t.too_large) {
      r.failure = HttpsFailure::too_large;
      r.error = "the answer is larger than " + std::to_string(t.max_body) + " bytes";
    } else if (rc != CURLE_OK) {
      r.failure = HttpsFailure::no_answer;
      r.error = t.error[0] ? t.error : curl_easy_strerror(rc);
    } else {
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &r.response.status);
      r.response.body = std::move(t.body);
    }
    return r;
  }

  static HttpsResult expired(const Transfer& t, double now) {
    HttpsResult r;
    r.failure = HttpsFailure::no_answer;
    if (!t.refused.empty()) {
      r.error = t.refused;
    } else if (now >= t.started + t.total) {
      r.failure = HttpsFailure::deadline;
      r.error = "Timeout: no complete answer within " + ms_text(t.total);
    } else if (!t.connected) {
      r.error = "Timeout: not connected within " + ms_text(t.timeout);
    } else {
      r.error = "Timeout: no data for " + ms_text(t.timeout);
    }
    return r;
  }

  // Errors here concern one socket or transfer, and surface as that transfer's outcome.
  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
  }
};

namespace {

int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto& sockets = *static_cast<std::map<curl_socket_t, int>*>(userp);
  if (what == CURL_POLL_REMOVE)
    sockets.erase(fd);
  else
    sockets[fd] = what;
  return 0;
}

int on_timer(CURLM*, long ms, void* userp) {
  *static_cast<double*>(userp) =
      ms < 0 ? NO_DEADLINE : program_clock().now() + static_cast<double>(ms) / 1000.0;
  return 0;
}

}  // namespace

HttpsResponse answer_or_throw(HttpsResult result) {
  switch (result.failure) {
    case HttpsFailure::none: return std::move(result.response);
    case HttpsFailure::deadline: throw HttpsDeadline(result.error);
    case HttpsFailure::too_large: throw HttpsTooLarge(result.error);
    case HttpsFailure::no_answer: break;
  }
  throw HttpsError(result.error);
}

HttpsClient::HttpsClient(std::optional<std::string> ca_bundle) : handles_(std::make_unique<Handles>()) {
  static std::once_flag global_init;
  static CURLcode global_rc = CURLE_OK;
  std::call_once(global_init, [] { global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  check(global_rc, "HTTPS client set-up");

  Handles& h = *handles_;
  h.ca_bundle = std::move(ca_bundle);
  h.multi = curl_multi_init();
  h.share = curl_share_init();
  if (!h.multi || !h.share) throw HttpsError("HTTPS client set-up: out of memory");
  if (curl_share_setopt(h.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK ||
      curl_multi_setopt(h.multi, CURLMOPT_SOCKETFUNCTION, on_socket) != CURLM_OK ||
      curl_multi_setopt(h.multi, CURLMOPT_SOCKETDATA, &h.sockets) != CURLM_OK ||
      curl_multi_setopt(h.multi, CURLMOPT_TIMERFUNCTION, on_timer) != CURLM_OK ||
      curl_multi_setopt(h.multi, CURLMOPT_TIMERDATA, &h.timer) != CURLM_OK)
    throw HttpsError("HTTPS client set-up: the multi interface refused its callbacks");
  // The first transfer is made now, so a client that cannot make one is never set up.
  Transfer& first = h.idle_transfer();
  if (!first.refused.empty()) throw HttpsError("HTTPS client set-up: " + first.refused);
}

HttpsClient::~HttpsClient() = default;

std::uint64_t HttpsClient::start(const HttpsRequest& request, Done done) {
  Handles& h = *handles_;
  Transfer& t = h.idle_transfer();
  t.id = h.next_id++;
  t.done = std::move(done);
  t.body.clear();
  t.max_body = request.max_body;
  t.too_large = t.connected = false;
  t.started = t.last_data = program_clock().now();
  t.timeout = request.timeout;
  t.total = request.total;
  t.error[0] = '\0';
  if (!t.refused.empty()) return t.id;
  const std::string url = url_with_query(request);
  try {
    check(curl_easy_setopt(t.easy, CURLOPT_URL, url.c_str()), "CURLOPT_URL");
    check(curl_easy_setopt(t.easy, CURLOPT_USERAGENT,
                           request.user_agent.empty() ? nullptr : request.user_agent.c_str()),
          "CURLOPT_USERAGENT");
    const CURLMcode rc = curl_multi_add_handle(h.multi, t.easy);
    if (rc != CURLM_OK) throw HttpsError(std::string("starting the request: ") + curl_multi_strerror(rc));
    t.added = true;
  } catch (const HttpsError& e) {
    // Fails at the next advance; the handle is made anew for the next request.
    t.refused = e.what();
  }
  return t.id;
}

void HttpsClient::cancel(std::uint64_t id) {
  for (auto& t : handles_->transfers)
    if (id && t->id == id) handles_->finish(*t, {}, program_clock().now());
}

size_t HttpsClient::in_flight() const {
  return std::count_if(handles_->transfers.begin(), handles_->transfers.end(),
                       [](const auto& t) { return t->id != 0; });
}

void HttpsClient::prepare(PollSet& set) {
  Handles& h = *handles_;
  h.slots.clear();
  for (const auto& [fd, what] : h.sockets) {
    const short events =
        static_cast<short>(((what & CURL_POLL_IN) ? POLLIN : 0) | ((what & CURL_POLL_OUT) ? POLLOUT : 0));
    if (events) h.slots.emplace_back(fd, set.watch(fd, events));
  }
  set.wake_at(h.timer);
  for (const auto& t : h.transfers)
    if (t->id) set.wake_at(t->deadline());
}

void HttpsClient::advance(const PollSet& set, double now) {
  Handles& h = *handles_;
  for (const auto& [fd, slot] : h.slots) {
    const short ready = set.revents(slot);
    if (!ready) continue;
    int events = 0;
    if (ready & (POLLIN | POLLHUP)) events |= CURL_CSELECT_IN;
    if (ready & POLLOUT) events |= CURL_CSELECT_OUT;
    if (ready & (POLLERR | POLLNVAL)) events |= CURL_CSELECT_ERR;
    h.act(fd, events);
  }
  if (h.timer <= now) {
    h.timer = NO_DEADLINE;
    h.act(CURL_SOCKET_TIMEOUT, 0);
    // curl calls the timer function only when its next expiry changes; a test's clock that reached
    // the deadline before curl's own clock did leaves it unchanged.
    long ms = -1;
    if (h.timer == NO_DEADLINE && curl_multi_timeout(h.multi, &ms) == CURLM_OK && ms >= 0)
      h.timer = now + static_cast<double>(ms) / 1000.0;
  }

  // The outcomes go out last: a `done` may start the next request on a transfer that has ended.
  std::vector<std::pair<Done, HttpsResult>> outcomes;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    HttpsResult result = h.outcome(*t, msg->data.result);
    outcomes.push_back(h.finish(*t, std::move(result), now));
  }
  for (auto& t : h.transfers)
    if (t->id && t->deadline() <= now) outcomes.push_back(h.finish(*t, Handles::expired(*t, now), now));
  // A handle that could not be set up is not kept.
  std::erase_if(h.transfers, [](const auto& t) { return !t->id && !t->refused.empty(); });
  for (auto& [done, result] : outcomes)
    if (done) done(std::move(result));
}

HttpsResponse HttpsClient::get(const HttpsRequest& request) {
  throw_if_interrupted();
  std::optional<HttpsResult> result;
  const std::uint64_t id = start(request, [&](HttpsResult r) { result = std::move(r); });
  // An interrupt leaves the wait by an exception; the request goes with it.
  struct Cancel {
    HttpsClient& client;
    std::uint64_t id;
    ~Cancel() { client.cancel(id); }
  } cancel{*this, id};
  run_until(*this, NO_DEADLINE, [&] { return result.has_value(); });
  return answer_or_throw(std::move(*result));
}

std::string url_with_query(const HttpsRequest& request) {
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
