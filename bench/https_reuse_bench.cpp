// 50 distinct statistics requests against the loopback TLS server, once over the client's reused
// connection and once with a fresh client (new connection, full TLS handshake) per request, in the
// same run. Rounds alternate so that a noisy machine weighs on both alike; the medians are compared.
// Usage: https_reuse_bench [rounds]   (default 7)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "https_client.h"
#include "support/tls_server.h"

namespace {

constexpr int REQUESTS = 50;

using ostrel::HttpsClient;
using ostrel::HttpsRequest;

HttpsRequest stats_request(const std::string& base, int i) {
  return {base + "/api/stats/" + std::to_string(3000 + i), {}, "Ostrel-V2", 3.0};
}

void expect_answer(const ostrel::HttpsResponse& r) {
  if (r.status != 200) {
    std::fprintf(stderr, "unexpected status %ld\n", r.status);
    std::exit(1);
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double reused(const std::string& base, const std::string& ca) {
  const auto start = std::chrono::steady_clock::now();
  HttpsClient client(ca);
  for (int i = 0; i < REQUESTS; ++i) expect_answer(client.get(stats_request(base, i)));
  return seconds_since(start);
}

double fresh(const std::string& base, const std::string& ca) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < REQUESTS; ++i) {
    HttpsClient client(ca);
    expect_answer(client.get(stats_request(base, i)));
  }
  return seconds_since(start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  ostrel::testing::TlsServer server;
  const std::string ca = ostrel::testing::TestPki::get().file("ca.pem");
  for (int i = 0; i < REQUESTS; ++i)
    server.answer("/api/stats/" + std::to_string(3000 + i), 200,
                  R"({"stats":{"data":{"keyed":false,"linkedNodes":[2001,2002]}}})");

  reused(server.base(), ca);  // warm-up: the server's and the library's first-use costs
  std::vector<double> with_reuse, without_reuse;
  for (int r = 0; r < rounds; ++r) {
    with_reuse.push_back(reused(server.base(), ca));
    without_reuse.push_back(fresh(server.base(), ca));
  }
  const double a = median(with_reuse), b = median(without_reuse);
  std::printf("%d requests, median of %d rounds\n", REQUESTS, rounds);
  std::printf("  reused connection:       %8.1f ms  (%.2f ms per request)\n", a * 1e3, a * 1e3 / REQUESTS);
  std::printf("  new connection each:     %8.1f ms  (%.2f ms per request)\n", b * 1e3, b * 1e3 / REQUESTS);
  std::printf("  ratio (new / reused):    %8.2fx  (goal: at least 3x)\n", b / a);
  return 0;
}
