// TLS session resumption for client contexts: the last session each peer gave, kept per
// "host:port" and offered again on the next connection to that peer, from whichever client and
// thread makes it. A resumed handshake skips the certificate chain and its verification.
#pragma once

#include <map>
#include <mutex>
#include <string>

struct ssl_ctx_st;
struct ssl_st;
struct ssl_session_st;

namespace corvane::net {

class TlsSessionCache {
 public:
  TlsSessionCache() = default;
  TlsSessionCache(const TlsSessionCache&) = delete;
  TlsSessionCache& operator=(const TlsSessionCache&) = delete;
  ~TlsSessionCache();  // after every connection of the contexts it serves has ended

  // Makes `ctx` hand its new client sessions to this cache. Once per context.
  void attach(ssl_ctx_st* ctx);

  // Before the handshake of a connection of an attached context: names its peer and offers the
  // peer's last session, if any. False when OpenSSL refuses (the connection is then unusable).
  bool resume(ssl_st* ssl, const std::string& peer);

  std::size_t size() const;

 private:
  static int on_new_session(ssl_st* ssl, ssl_session_st* session);
  void keep(const std::string& peer, ssl_session_st* session);

  // Bounded: one entry per peer, and the process talks to a handful of hosts.
  static constexpr std::size_t max_peers = 64;
  mutable std::mutex mutex_;
  std::map<std::string, ssl_session_st*, std::less<>> sessions_;
};

}  // namespace corvane::net
