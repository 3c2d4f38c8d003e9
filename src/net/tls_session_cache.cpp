#include "net/tls_session_cache.h"

#include <openssl/ssl.h>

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

}  // namespace

TlsSessionCache::~TlsSessionCache() {
  for (auto& [peer, session] : sessions_) SSL_SESSION_free(session);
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
  SSL_SESSION* session = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(peer);
    if (it != sessions_.end()) {
      session = it->second;
      SSL_SESSION_up_ref(session);
    }
  }
  if (!session) return true;
  // The connection gets a copy: OpenSSL marks a connection's session unresumable when the
  // connection is freed without a shutdown, as pooled connections are, and that must not reach
  // the one kept here. A session it will not resume is simply not offered (a full handshake).
  SSL_SESSION* copy = SSL_SESSION_is_resumable(session) ? SSL_SESSION_dup(session) : nullptr;
  SSL_SESSION_free(session);
  if (!copy) return true;
  const bool offered = SSL_set_session(ssl, copy) == 1;
  SSL_SESSION_free(copy);
  return offered;
}

std::size_t TlsSessionCache::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

// OpenSSL calls this on the connection's thread when the server grants a session (with TLS 1.3
// after the handshake, as tickets arrive). The session stays the connection's; a copy is kept
// (see resume), so the reference OpenSSL hands over is not taken (0).
int TlsSessionCache::on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* cache = static_cast<TlsSessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), cache_index()));
  const auto* peer = static_cast<const std::string*>(SSL_get_ex_data(ssl, peer_index()));
  if (!cache || !peer) return 0;
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) cache->keep(*peer, copy);
  return 0;
}

void TlsSessionCache::keep(const std::string& peer, SSL_SESSION* session) {
  SSL_SESSION* dropped = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(peer);
    if (it != sessions_.end()) {
      dropped = it->second;
      it->second = session;
    } else {
      if (sessions_.size() == max_peers) {
        dropped = sessions_.begin()->second;
        sessions_.erase(sessions_.begin());
      }
      sessions_.emplace(peer, session);
    }
  }
  if (dropped) SSL_SESSION_free(dropped);
}

}  // namespace corvane::net
