// Fetch client benchmarks over loopback TLS: a 10 MiB body against the curl command on the same
// URL, and 100 small fetches on one client (which must make one TLS handshake).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "fetch/fetch_client.h"
#include "fetch/fetch_transport.h"
#include "net/tls_context.h"
#include "support/http_server.h"
#include "support/test_pki.h"

namespace {

using namespace corvane;
using fetch::FetchClient;
using fetch::FetchResult;

constexpr std::size_t big_size = 10u << 20;

struct Fixture {
  test::TestPki pki = test::make_test_pki({"localhost"}, {"127.0.0.1"});
  std::unique_ptr<test::HttpServer> server;
  boost::asio::io_context context;

  Fixture() {
    ::setenv("SSL_CERT_FILE", pki.ca_file.c_str(), 1);
    server = std::make_unique<test::HttpServer>(
        [big = std::string(big_size, 'x')](const test::RecordedRequest& r) {
          return test::respond(200, r.target == "/big" ? big : std::string(64, 's'));
        },
        test::TlsFiles{pki.cert_file, pki.key_file});
  }
  std::string url(const char* path) const { return server->origin("localhost") + path; }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The process's transport, made once as start-up makes it.
const std::shared_ptr<fetch::FetchTransport>& transport() {
  static const std::shared_ptr<fetch::FetchTransport> made = [] {
    fixture();  // SSL_CERT_FILE names the test CA before the TLS context loads it
    auto t = fetch::FetchTransport::create(net::TrustRoots::load());
    if (!t) throw std::runtime_error(t.error().to_string());
    return std::move(*t);
  }();
  return made;
}

FetchClient make_client() {
  fetch::HeaderMap defaults;
  (void)defaults.insert("referer", "https://www.pixiv.net/");
  auto made = FetchClient::create(transport(), defaults);
  if (!made) throw std::runtime_error(made.error().to_string());
  return std::move(*made);
}

std::size_t get(FetchClient& c, const std::string& url) {
  auto& context = fixture().context;
  std::optional<FetchResult<std::string>> out;
  context.restart();
  boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<void> {
        auto response = co_await c.fetch(url);
        if (!response) {
          out.emplace(response.error());
          co_return;
        }
        out.emplace(co_await c.read_bytes(std::move(*response)));
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  context.run();
  if (!*out) throw std::runtime_error(out->error().to_string());
  return (*out)->size();
}

// One 10 MiB body per iteration on a pooled connection.
void BM_Fetch10MiB_Pooled(benchmark::State& state) {
  auto c = make_client();
  const auto url = fixture().url("/big");
  get(c, url);
  for (auto _ : state) benchmark::DoNotOptimize(get(c, url));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * big_size));
}
BENCHMARK(BM_Fetch10MiB_Pooled)->UseRealTime()->Unit(benchmark::kMillisecond);

// A new client per iteration, as each request message makes one: a new connection and a
// handshake (resuming the transport's TLS session), and the body.
void BM_Fetch10MiB_NewClient(benchmark::State& state) {
  const auto url = fixture().url("/big");
  for (auto _ : state) {
    auto c = make_client();
    benchmark::DoNotOptimize(get(c, url));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * big_size));
}
BENCHMARK(BM_Fetch10MiB_NewClient)->UseRealTime()->Unit(benchmark::kMillisecond);

// The curl command on the same URL; "curl_speed" is curl's own measure of the transfer.
void BM_Curl10MiB(benchmark::State& state) {
  const std::string command = "curl -s -o /dev/null -w '%{speed_download}' --cacert " +
                              fixture().pki.ca_file + " " + fixture().url("/big");
  double speed = 0;
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    double s = 0;
    if (std::fscanf(pipe, "%lf", &s) != 1 || ::pclose(pipe) != 0)
      throw std::runtime_error("curl failed");
    speed += s;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * big_size));
  state.counters["curl_speed"] =
      benchmark::Counter(speed / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Curl10MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// 100 small fetches in a row on one client: "handshakes" must be 1 per iteration.
void BM_HundredSmallFetches(benchmark::State& state) {
  const auto url = fixture().url("/small");
  std::size_t handshakes = 0;
  for (auto _ : state) {
    const std::size_t before = fixture().server->handshakes();
    auto c = make_client();
    for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(get(c, url));
    handshakes += fixture().server->handshakes() - before;
  }
  state.counters["handshakes"] =
      benchmark::Counter(static_cast<double>(handshakes) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_HundredSmallFetches)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
