// The status program's one HTTPS client: GET requests, one after another on the program's thread,
// over one reused connection (keep-alive and TLS session reuse), with the server's certificate and
// host name always verified.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel {

// Real answers are a few kB; these bound what one request may cost the single-threaded program.
inline constexpr double HTTPS_TOTAL_TIMEOUT = 10.0;
inline constexpr size_t HTTPS_MAX_BODY = 1024 * 1024;

struct HttpsRequest {
  std::string url;                                         // https:// only
  std::vector<std::pair<std::string, std::string>> query;  // encoded and appended to url
  std::string user_agent;                                  // empty: no User-Agent header at all
  double timeout = 3.0;                // seconds, for connecting and for each wait for data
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

class HttpsClient {
 public:
  // ca_bundle: the PEM file, or the directory of hashed certificates (as /etc/ssl/certs), that
  // servers are verified against; none: the TLS library's default.
  // Throws HttpsError when the client cannot be set up.
  explicit HttpsClient(std::optional<std::string> ca_bundle);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // Any status code is an answer. Throws HttpsError when there is none (HttpsDeadline when the
  // request's total time ran out, HttpsTooLarge for a body over request.max_body), and
  // Interrupted (interrupt.h) as soon as an interrupt is pending.
  HttpsResponse get(const HttpsRequest& request);

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
  std::optional<std::string> ca_bundle_;
};

// Percent-encoding of everything but the unreserved characters (RFC 3986), for a path segment or a
// query value.
std::string url_encode(std::string_view text);

// What servers are verified against when the configuration names no bundle: the system's
// certificate directory when it holds Debian's ca-certificates, else the bundle carried beside the
// program's executable (certs/ca-certificates.crt), else none.
std::optional<std::string> default_ca_trust(const std::filesystem::path& system_directory,
                                            const std::filesystem::path& executable);
std::optional<std::string> default_ca_trust();

}  // namespace ostrel
