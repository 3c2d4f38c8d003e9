// TLS session resumption for client contexts: the sessions each peer gave, kept per "host:port"
// and offered again on the next connections to that peer, from whichever client and thread makes
// them. A resumed handshake skips the certificate chain and its verification.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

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
  // peer's newest session, if any. A TLS 1.3 ticket is offered to this connection only (a ticket
  // used twice would let an observer link the two connections); a TLS 1.2 session stays for the
  // next ones. False when OpenSSL refuses (the connection is then unusable).
  bool resume(ssl_st* ssl, const std::string& peer);

  // Peers with a session to offer.
  std::size_t size() const;

  // Bounds: this many peers, the least recently used going first when another comes (the
  // process talks to a handful of hosts); per peer, the newest few tickets (a server grants two
  // per full handshake, so that parallel connections each have one).
  static constexpr std::size_t max_peers = 64;
  static constexpr std::size_t max_tickets = 4;

 private:
  struct Peer {
    std::vector<ssl_session_st*> sessions;  // oldest first; TLS 1.3 tickets, or one TLS 1.2 session
    std::uint64_t used = 0;                 // when it last gave or was offered a session
  };

  static int on_new_session(ssl_st* ssl, ssl_session_st* session) noexcept;
  void keep(const std::string& peer, ssl_session_st* session);

  mutable std::mutex mutex_;
  std::uint64_t clock_ = 0;  // counts uses
  std::map<std::string, Peer, std::less<>> peers_;
};

}  // namespace corvane::net
