// Loopback HTTP servers for tests: a scripted HTTP/1.1 server (plain or TLS) that records the raw
// requests and the accepted connections, and a CONNECT proxy that opens tunnels.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::test {

struct RecordedRequest {
  std::size_t connection = 0;  // which accepted connection carried it, counted from 0
  std::string raw;             // the request head as received, blank line included
  std::string method;
  std::string target;

  // The value of the first header `name` (compared without case); "" when absent.
  std::string header(std::string_view name) const;
};

// What the server sends for one request.
struct Reply {
  std::vector<std::string> parts;    // written in order
  std::chrono::milliseconds gap{0};  // pause before each part after the first
  enum class Then { keep_open, close, close_notify, go_silent, repeat_last } then = Then::keep_open;
  // keep_open: wait for the next request; close: close the connection (with TLS, without
  // close_notify); close_notify: with TLS, send close_notify, then close when the client has
  // answered or gone; go_silent: read nothing more and send nothing until the client leaves;
  // repeat_last: write the last part again and again, `gap` apart, until the client leaves.
  // together: the parts (without a gap) leave in one TCP segment, with TLS one record each.
  bool together = false;
};

// A complete response with a content-length; `headers` go between the status line and it.
Reply respond(unsigned status, std::string body,
              std::vector<std::pair<std::string, std::string>> headers = {});
// "HTTP/1.1 <status> <reason>\r\n" and the headers, without the blank line.
std::string status_line(unsigned status,
                        const std::vector<std::pair<std::string, std::string>>& headers = {});

struct TlsFiles {
  std::string cert_file;
  std::string key_file;
};

class HttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Listens on `address` and `port` (0: chosen by the system), served by a thread of its own.
  explicit HttpServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt,
                      const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  ~HttpServer();  // closes every connection and joins the thread
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "http://<host>:<port>" or "https://<host>:<port>".
  std::string origin(std::string_view host = "127.0.0.1") const;

  std::vector<RecordedRequest> requests() const;
  std::size_t connections() const;  // accepted TCP connections
  std::size_t handshakes() const;   // completed TLS handshakes

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An HTTP proxy on 127.0.0.1. CONNECT opens a tunnel to the named host and port, answered with
// "HTTP/1.1 200 Connection established", unless a refusal is set. Any other request is answered
// with a 200 whose body is "proxied". Every request head is recorded.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const;
  // The answer head to send to CONNECT instead of opening the tunnel ("" opens it again).
  void set_refusal(std::string answer);
  std::vector<RecordedRequest> requests() const;
  std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::test
