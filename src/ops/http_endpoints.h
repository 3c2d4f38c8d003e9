// A small HTTP/1.1 server for the operators' endpoints, on Beast over the process's runtime. It
// answers GET and HEAD only and reads no bodies; every request head is bounded in size and must
// arrive within a deadline, which also closes idle connections. Beyond `max_connections`, the
// connection that has waited longest for a request head is closed to make room, so idle or slow
// clients cannot keep a probe out. A connection's last answer is followed by a short drain of what
// the client still sends, so that the close does not reset the connection under the answer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace corvane::ops {

struct EndpointReply {
  unsigned status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// Path (without the query) to its answer; called on the server's strand, once per request.
using EndpointRoutes = std::map<std::string, std::function<EndpointReply()>, std::less<>>;

struct EndpointLimits {
  std::size_t head_bytes = 8 * 1024;               // the whole head, the blank line included
  std::chrono::milliseconds head_timeout{10'000};  // from the connection or the last answer
  std::chrono::milliseconds write_timeout{10'000};
  std::chrono::milliseconds drain_timeout{1'000};  // after the last answer, before the close
  std::size_t max_connections = 64;
};

class HttpEndpoints {
 public:
  // Binds `address` and serves `routes` on a strand of `executor`; the OS's error when the
  // address cannot be bound.
  static boost::system::result<std::unique_ptr<HttpEndpoints>> listen(const boost::asio::any_io_executor& executor,
                                                                      const boost::asio::ip::tcp::endpoint& address,
                                                                      EndpointRoutes routes, EndpointLimits limits = {});

  ~HttpEndpoints();  // stops listening and closes every connection
  HttpEndpoints(const HttpEndpoints&) = delete;
  HttpEndpoints& operator=(const HttpEndpoints&) = delete;

  boost::asio::ip::tcp::endpoint local_endpoint() const;

  struct State;

 private:
  explicit HttpEndpoints(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace corvane::ops
