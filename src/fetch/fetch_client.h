// The HTTP client of one request message's handling: GETs artwork pages and images.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::fetch {

struct FetchError {
  enum class Kind { SetupFailed, BadUrl, TransportFailed, RedirectLimit, BodyFailed };
  Kind kind;
  std::string url;    // the URL concerned; empty where there is none
  std::string cause;  // what happened, from the layer that failed
  // A body read that failed because the body, declared or read so far, passed the read's bound.
  bool over_bound = false;

  // "<kind> <url>: <cause>", or without the URL where there is none.
  std::string to_string() const;
};

std::string_view to_string(FetchError::Kind kind);

template <class T>
using FetchResult = boost::system::result<T, FetchError>;

// Ordered request headers; names are lower case.
class HeaderMap {
 public:
  // Inserts or replaces in place. Refuses, with "invalid header value", a value holding any byte
  // other than visible ASCII (0x20 to 0x7E) or a horizontal tab.
  [[nodiscard]] boost::system::result<void, std::string> insert(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// How long the client waits and how much it reads; a bound that is hit ends the fetch with
// TransportFailed or the read with BodyFailed. Tests shorten them.
struct FetchBounds {
  std::chrono::milliseconds connect{15'000};    // TCP connect, proxy tunnel and TLS handshake
  std::chrono::milliseconds head{30'000};       // from the request sent to the response head
  std::chrono::milliseconds body_idle{30'000};  // longest pause between two pieces of body
  std::chrono::milliseconds body_total{120'000};
  // Bodies are bounded by what they are for: bytes are images (Discord refuses larger
  // attachments from bots anyway), text is pages (artwork pages are 0.1-1 MB).
  std::size_t max_body = 25u << 20;       // read_bytes
  std::size_t max_text_body = 8u << 20;   // read_text
};

// The final response of one fetch, its body still on the connection.
class FetchResponse {
 public:
  FetchResponse(FetchResponse&&) noexcept;
  FetchResponse& operator=(FetchResponse&&) noexcept;
  ~FetchResponse();

  unsigned status() const;
  const std::string& url() const;  // the URL it answers, after redirects
  // The first value of a response header (name compared without case), if present.
  std::optional<std::string_view> header(std::string_view name) const;
  // Whether the request that this answers carried the client's credential.
  bool credential_sent() const;

  struct State;
  explicit FetchResponse(std::unique_ptr<State> state);
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

class FetchTransport;
class Credential;

// Lives for one request message's handling: its default headers and its redirects. Connections
// are the FetchTransport's, shared by every client of the process: a request takes an idle one
// to its host or opens one, at most 16 to a host at once (the others wait, first come first
// served), and an answer read to its end hands its connection back.
class FetchClient {
 public:
  // A client over the process's shared `transport`: its TLS context and sessions, proxies and
  // NO_PROXY list. Cheap: it builds nothing but its header list. With a `credential`, each
  // request whose URL it goes to carries it (see Credential), until a redirect leads elsewhere
  // or it is withdrawn.
  static FetchResult<FetchClient> create(std::shared_ptr<FetchTransport> transport,
                                         const HeaderMap& defaults, FetchBounds bounds = {},
                                         std::shared_ptr<Credential> credential = {});

  FetchClient(FetchClient&&) noexcept;
  FetchClient& operator=(FetchClient&&) noexcept;
  ~FetchClient();

  // GET with redirects; any status is a response. BadUrl, TransportFailed or RedirectLimit.
  boost::asio::awaitable<FetchResult<FetchResponse>> fetch(std::string_view url);
  // The same with `extra` on this request only (and its redirects): each replaces the default
  // header of its name in place, or follows the defaults.
  boost::asio::awaitable<FetchResult<FetchResponse>> fetch(std::string_view url, const HeaderMap& extra);
  // The whole body decoded by its content type's charset (UTF-8 by default), at most
  // max_text_body bytes. BodyFailed.
  boost::asio::awaitable<FetchResult<std::string>> read_text(FetchResponse response);
  // The whole body as bytes, at most max_body. BodyFailed.
  boost::asio::awaitable<FetchResult<std::string>> read_bytes(FetchResponse response);
  // The same with a bound of its own, at most max_body: an upload's limit. A declared length or
  // a body past it fails at once, with `over_bound` set.
  boost::asio::awaitable<FetchResult<std::string>> read_bytes(FetchResponse response, std::size_t bound);

  // The origin refused the credential: no request of the process carries it again. True for the
  // one call that withdrew it; false without a credential.
  bool withdraw_credential();

  struct State;

 private:
  explicit FetchClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvane::fetch
