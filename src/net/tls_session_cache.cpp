#include "net/tls_session_cache.h"

#include <openssl/ssl.h>

#include <algorithm>

namespace corvane::net {
namespace {

void free_peer(void*, void* peer, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(peer);
}

// Where a connection keeps the name of its peer, and a context its cache.
int peer_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_peer);
  return index;
}
int cache_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool single_use(const SSL_SESSION* session) { return SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION; }

}  // namespace

TlsSessionCache::~TlsSessionCache() {
  for (auto& [name, peer] : peers_)
    for (SSL_SESSION* session : peer.sessions) SSL_SESSION_free(session);
}

void TlsSessionCache::attach(SSL_CTX* ctx) {
  SSL_CTX_set_ex_data(ctx, cache_index(), this);
  // Clients look sessions up themselves; OpenSSL's own store would only duplicate this one.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &TlsSessionCache::on_new_session);
}

bool TlsSessionCache::resume(SSL* ssl, const std::string& peer) {
  auto* name = new std::string(peer);
  if (!SSL_set_ex_data(ssl, peer_index(), name)) {
    delete name;
    return false;
  }
  SSL_SESSION* session = nullptr;  // a reference of our own
  {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peer);
    if (it != peers_.end()) {
      auto& sessions = it->second.sessions;
      it->second.used = ++clock_;
      session = sessions.back();
      if (single_use(session)) {
        sessions.pop_back();  // the cache's reference moves here
        if (sessions.empty()) peers_.erase(it);
      } else {
        SSL_SESSION_up_ref(session);
      }
    }
  }
  if (!session) return true;
  // The connection gets a copy: OpenSSL marks a connection's session unresumable when the
  // connection is freed without a shutdown, as pooled connections are, and that must not reach
  // a session kept here. A session it will not resume is simply not offered (a full handshake).
  SSL_SESSION* copy = SSL_SESSION_is_resumable(session) ? SSL_SESSION_dup(session) : nullptr;
  SSL_SESSION_free(session);
  if (!copy) return true;
  const bool offered = SSL_set_session(ssl, copy) == 1;
  SSL_SESSION_free(copy);
  return offered;
}

std::size_t TlsSessionCache::size() const {
  std::lock_guard lock(mutex_);
  return peers_.size();
}

// OpenSSL calls this on the connection's thread when the server grants a session (with TLS 1.3
// after the handshake, as tickets arrive). The session stays the connection's; a copy is kept
// (see resume), so the reference OpenSSL hands over is not taken: the answer is 0 whatever
// happens. OpenSSL is C: nothing may be thrown through it, so a copy that cannot be kept is
// dropped here.
int TlsSessionCache::on_new_session(SSL* ssl, SSL_SESSION* session) noexcept {
  auto* cache = static_cast<TlsSessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), cache_index()));
  const auto* peer = static_cast<const std::string*>(SSL_get_ex_data(ssl, peer_index()));
  if (!cache || !peer) return 0;
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  if (!copy) return 0;
  try {
    cache->keep(*peer, copy);
  } catch (...) {
    SSL_SESSION_free(copy);
  }
  return 0;
}

// Takes `session`; when it throws, the caller still owns `session`.
void TlsSessionCache::keep(const std::string& peer, SSL_SESSION* session) {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    Peer fresh;
    fresh.sessions.reserve(max_tickets + 1);  // what follows the insertion cannot fail
    if (peers_.size() == max_peers) {
      auto least = std::min_element(peers_.begin(), peers_.end(),
                                    [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
      for (SSL_SESSION* dropped : least->second.sessions) SSL_SESSION_free(dropped);
      peers_.erase(least);
    }
    it = peers_.emplace(peer, std::move(fresh)).first;
  }
  auto& sessions = it->second.sessions;
  it->second.used = ++clock_;
  // Tickets add up; any other session replaces what the peer gave before.
  if (!sessions.empty() && !(single_use(session) && single_use(sessions.front()))) {
    for (SSL_SESSION* dropped : sessions) SSL_SESSION_free(dropped);
    sessions.clear();
  }
  sessions.push_back(session);
  if (sessions.size() > max_tickets) {
    SSL_SESSION_free(sessions.front());
    sessions.erase(sessions.begin());
  }
}

}  // namespace corvane::net
