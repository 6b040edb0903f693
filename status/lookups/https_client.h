// The status program's one HTTPS client: GET requests on the program's thread, driven by the loop
// (the client is a source of it: curl's sockets and timer in the poll set), over kept connections
// (keep-alive and TLS session reuse), with the server's certificate and host name always verified.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "event_loop.h"

namespace ostrel {

// Real answers are a few kB; these bound what one request may cost the single-threaded program.
inline constexpr double HTTPS_TOTAL_TIMEOUT = 10.0;
inline constexpr size_t HTTPS_MAX_BODY = 1024 * 1024;

// Every limit is kept on the program clock (clock.h), so a test's clock passes them at once.
struct HttpsRequest {
  std::string url;                                         // https:// only
  std::vector<std::pair<std::string, std::string>> query;  // encoded and appended to url
  std::string user_agent;                                  // empty: no User-Agent header at all
  double timeout = 3.0;                // seconds to connect (name, TCP, TLS), and without data once connected
  double total = HTTPS_TOTAL_TIMEOUT;  // seconds for the whole request, however the server trickles
  size_t max_body = HTTPS_MAX_BODY;    // a longer answer body is a failure
};

struct HttpsResponse {
  long status = 0;
  std::string body;
};

// A request that got no answer: no connection, a time-out, a refused certificate.
struct HttpsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The request's total time ran out.
struct HttpsDeadline : HttpsError {
  using HttpsError::HttpsError;
};
// The answer body was longer than the request allows; reading stopped at the cap.
struct HttpsTooLarge : HttpsError {
  using HttpsError::HttpsError;
};

// Why a request has no answer; each names one of the errors above.
enum class HttpsFailure { none, no_answer, deadline, too_large };

// What one request came to.
struct HttpsResult {
  HttpsFailure failure = HttpsFailure::none;
  std::string error;       // why there is no answer
  HttpsResponse response;  // any status code is an answer
  double seconds = 0;      // from the start to the end, on the program clock
};

// The answer, or the error that `result` names.
HttpsResponse answer_or_throw(HttpsResult result);

class HttpsClient final : public EventSource {
 public:
  using Done = std::function<void(HttpsResult)>;

  // ca_bundle: the PEM file, or the directory of hashed certificates (as /etc/ssl/certs), that
  // servers are verified against; none: the TLS library's default.
  // Throws HttpsError when the client cannot be set up.
  explicit HttpsClient(std::optional<std::string> ca_bundle);
  ~HttpsClient() override;
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // Starts a request. Its outcome goes to `done` from a later advance(), never from start(). Gives
  // the number that cancel() takes.
  std::uint64_t start(const HttpsRequest& request, Done done);
  // Ends a request without an outcome (its `done` is not called); nothing for a request that ended.
  void cancel(std::uint64_t id);
  size_t in_flight() const;

  void prepare(PollSet& set) override;
  void advance(const PollSet& set, double now) override;

  // start() and the loop run on this client alone until the outcome: for callers that need the
  // answer at once (the doctor). Throws HttpsError when there is none, and Interrupted
  // (interrupt.h) as soon as an interrupt is pending.
  HttpsResponse get(const HttpsRequest& request);

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

// Percent-encoding of everything but the unreserved characters (RFC 3986), for a path segment or a
// query value.
std::string url_encode(std::string_view text);

// The request's URL with its query.
std::string url_with_query(const HttpsRequest& request);

// What servers are verified against when the configuration names no bundle: the system's
// certificate directory when it holds Debian's ca-certificates, else the bundle carried beside the
// program's executable (certs/ca-certificates.crt), else none.
std::optional<std::string> default_ca_trust(const std::filesystem::path& system_directory,
                                            const std::filesystem::path& executable);
std::optional<std::string> default_ca_trust();

}  // namespace ostrel
