#include "net/tls_context.h"

#include <malloc.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace corvane::net {
namespace {

// Order matters: the search stops at the first path that exists as a regular file.
constexpr std::array bundle_files = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7+
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/ssl/cert.pem",                                  // Arch, macOS, BSD
    "/usr/local/share/certs/ca-root-nss.crt",             // FreeBSD
    "/etc/openssl/certs/ca-certificates.crt",             // NetBSD
};
constexpr std::array cert_dirs = {
    "/etc/ssl/certs",         "/etc/pki/tls/certs", "/etc/certs", "/system/etc/security/cacerts",
    "/usr/local/share/certs", "/etc/openssl/certs",
};

// stat follows symbolic links, so a link to a bundle counts as a file.
bool is_file(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}
bool is_dir(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Takes the oldest queued error as the reason and drops the rest; with an empty queue the result
// is `what` alone.
std::string openssl_error(std::string_view what) {
  std::string out(what);
  if (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out.append(": ").append(buf);
  }
  ERR_clear_error();
  return out;
}

// The certificates of the CA bundle file, kept as DER (with any trust settings of a "TRUSTED
// CERTIFICATE" entry) and parsed only when a verification asks for their subject. A system bundle
// holds some 150 roots, of which a process meets two or three; parsed, they would take several
// times the room for the whole life of the process. Immutable once read, so any thread may search
// it.
struct BundleFile {
  struct Entry {
    unsigned long subject_hash;
    std::uint32_t offset;  // into `der`
    std::uint32_t size;
  };
  std::vector<Entry> entries;  // by subject_hash once read
  std::vector<unsigned char> der;
  std::size_t crls = 0;  // the file's CRLs, which go into the store

  static bool by_hash(const Entry& a, const Entry& b) { return a.subject_hash < b.subject_hash; }

  // False when `cert` does not encode.
  bool add(const X509* cert) {
    int hashed = 0;
    const unsigned long hash = X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, &hashed);
    const int size = i2d_X509_AUX(cert, nullptr);
    const std::size_t offset = der.size();
    if (!hashed || size <= 0 || offset + static_cast<std::size_t>(size) > UINT32_MAX) return false;
    der.resize(offset + static_cast<std::size_t>(size));
    unsigned char* out = der.data() + offset;
    if (i2d_X509_AUX(cert, &out) != size) return false;
    entries.push_back({hash, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(size)});
    return true;
  }
};

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Reads `path` by the rules of OpenSSL's file lookup (PEM_X509_INFO_read_bio's: certificates and
// "TRUSTED CERTIFICATE" entries with their trust settings, CRLs, and an entry that does not decode
// spoils the whole file), but one entry at a time: parsed all at once, the file's certificates
// would leave their room in the heap as scattered free pieces that are never given back. The
// CRLs go into `store`, when given (a bundle seldom has any). Null when the file does not open or
// does not read, in which case the file lookup adds nothing either; the start checks say why.
std::unique_ptr<BundleFile> read_bundle_file(const char* path, X509_STORE* store) {
  const BioPtr in{BIO_new_file(path, "r"), BIO_free};
  if (!in) return nullptr;
  auto bundle = std::make_unique<BundleFile>();
  if (struct stat st {}; ::stat(path, &st) == 0 && S_ISREG(st.st_mode))
    bundle->der.reserve(static_cast<std::size_t>(st.st_size));  // PEM is larger than its DER
  std::vector<std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)>> crls;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long size = 0;
    if (!PEM_read_bio(in.get(), &name, &header, &data, &size)) {
      if (ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE) break;  // no entry left
      return nullptr;
    }
    // The entry alone, decoded as the whole file would be.
    const BioPtr entry{BIO_new(BIO_s_mem()), BIO_free};
    const bool copied = entry && PEM_write_bio(entry.get(), name, header, data, size) > 0;
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    // A passphrase of "" rather than a prompt for any encrypted key the file may hold.
    STACK_OF(X509_INFO)* infos =
        copied ? PEM_X509_INFO_read_bio(entry.get(), nullptr, nullptr, const_cast<char*>("")) : nullptr;
    if (!infos) return nullptr;
    bool kept = true;
    for (int i = 0; kept && i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509) kept = bundle->add(info->x509);
      if (info->crl) {
        ++bundle->crls;
        if (store) crls.emplace_back(std::exchange(info->crl, nullptr), X509_CRL_free);
      }
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (!kept) return nullptr;
  }
  for (const auto& crl : crls) X509_STORE_add_crl(store, crl.get());
  bundle->der.shrink_to_fit();
  bundle->entries.shrink_to_fit();
  // By hash, and in the file's order within one.
  std::sort(bundle->entries.begin(), bundle->entries.end(), [](const auto& a, const auto& b) {
    return std::pair(a.subject_hash, a.offset) < std::pair(b.subject_hash, b.offset);
  });
  return bundle;
}

using ObjectPtr = std::unique_ptr<X509_OBJECT, decltype(&X509_OBJECT_free)>;

// The lookup's search: every bundle certificate whose subject is `name` goes into the store, as
// OpenSSL's hash-folder lookup does, so that the next search finds it in the store's cache and
// the store may choose among several of that name by key; the store's own object is returned.
// Several threads may search at once. The bundle is only read; the certificates of one name go
// into the store together, under its lock: once the cache holds one of them, a search finds it
// there and looks no further, so a cache holding only some would fail a server whose issuer is
// among the others.
int find_in_bundle(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  const auto* bundle = static_cast<const BundleFile*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (type != X509_LU_X509 || !bundle || !store) return 0;
  int hashed = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &hashed);
  if (!hashed) return 0;
  const auto [first, last] = std::equal_range(bundle->entries.begin(), bundle->entries.end(),
                                              BundleFile::Entry{hash, 0, 0}, BundleFile::by_hash);
  // Room for the candidates before any is parsed: no exception may pass through OpenSSL, which
  // is C. Without it the search finds nothing, as a store out of memory would.
  std::vector<ObjectPtr> found;
  try {
    found.reserve(static_cast<std::size_t>(last - first));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  for (auto entry = first; entry != last; ++entry) {
    const unsigned char* in = bundle->der.data() + entry->offset;
    ERR_set_mark();  // a certificate that does not parse leaves no error to the handshake
    X509* cert = d2i_X509_AUX(nullptr, &in, entry->size);
    if (cert && X509_NAME_cmp(X509_get_subject_name(cert), name) == 0) {
      ObjectPtr object{X509_OBJECT_new(), X509_OBJECT_free};
      if (object && X509_OBJECT_set1_X509(object.get(), cert)) found.push_back(std::move(object));
    }
    X509_free(cert);
    ERR_pop_to_mark();
  }
  if (found.empty() || !X509_STORE_lock(store)) return 0;
  // What X509_STORE_add_cert does for one, for all at once: a certificate already there (another
  // thread's search) is kept once.
  STACK_OF(X509_OBJECT)* cache = X509_STORE_get0_objects(store);
  for (ObjectPtr& object : found)
    if (!X509_OBJECT_retrieve_match(cache, object.get()) && sk_X509_OBJECT_push(cache, object.get()))
      object.release();
  const X509_OBJECT* cached = X509_OBJECT_retrieve_by_subject(cache, X509_LU_X509, name);
  X509* cert = cached ? X509_OBJECT_get0_X509(cached) : nullptr;
  // set1 takes a reference and so will the caller: the store's reference is the one that lasts.
  const bool set = cert && X509_OBJECT_set1_X509(ret, cert);
  if (set) X509_free(cert);
  X509_STORE_unlock(store);
  return set ? 1 : 0;
}

void free_bundle(X509_LOOKUP* lookup) {
  delete static_cast<BundleFile*>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

// For the life of the process: every lookup made with it points to it.
X509_LOOKUP_METHOD* bundle_lookup_method() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("CA bundle file, parsed on demand");
    if (made && !(X509_LOOKUP_meth_set_get_by_subject(made, find_in_bundle) &&
                  X509_LOOKUP_meth_set_free(made, free_bundle))) {
      X509_LOOKUP_meth_free(made);
      made = nullptr;
    }
    return made;
  }();
  return method;
}

// OpenSSL's default paths, with the bundle file read into a lookup of our own rather than parsed
// into the store: the hash folders of SSL_CERT_DIR and the URI store (SSL_CERT_URI) as OpenSSL
// sets them. As there, a file or folder that does not read adds nothing and is no error; only a
// lookup that cannot be made is.
bool add_default_paths(X509_STORE* store) {
  X509_LOOKUP_METHOD* method = bundle_lookup_method();
  X509_LOOKUP* bundle_lookup = method ? X509_STORE_add_lookup(store, method) : nullptr;
  if (!bundle_lookup) return false;
  const char* file = std::getenv(X509_get_default_cert_file_env());
  if (!file) file = X509_get_default_cert_file();
  X509_LOOKUP_set_method_data(bundle_lookup, read_bundle_file(file, store).release());

  X509_LOOKUP* dir_lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (!dir_lookup) return false;
  X509_LOOKUP_add_dir(dir_lookup, nullptr, X509_FILETYPE_DEFAULT);
  X509_LOOKUP* uri_lookup = X509_STORE_add_lookup(store, X509_LOOKUP_store());
  if (!uri_lookup) return false;
  X509_LOOKUP_add_store(uri_lookup, nullptr);
  ERR_clear_error();
  return true;
}

}  // namespace

std::optional<std::string> bundle_file_problem(const char* path) {
  ERR_clear_error();
  const auto bundle = read_bundle_file(path, nullptr);
  if (bundle && (!bundle->entries.empty() || bundle->crls > 0)) {
    ERR_clear_error();
    return std::nullopt;
  }
  if (bundle) ERR_raise(ERR_LIB_X509, X509_R_NO_CERTIFICATE_OR_CRL_FOUND);
  std::string reason = "no certificate could be read from it";
  if (const unsigned long code = ERR_peek_last_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    reason = text;
  }
  ERR_clear_error();
  return reason;
}

void find_trust_roots() {
  static std::once_flag once;
  std::call_once(once, [] {
    // File and directory are settled independently, and a variable already set is kept even if its
    // path does not exist.
    if (!std::getenv("SSL_CERT_FILE"))
      for (const char* f : bundle_files)
        if (is_file(f)) {
          ::setenv("SSL_CERT_FILE", f, 0);
          break;
        }
    if (!std::getenv("SSL_CERT_DIR"))
      for (const char* d : cert_dirs)
        if (is_dir(d)) {
          ::setenv("SSL_CERT_DIR", d, 0);
          break;
        }
  });
}

TrustRoots TrustRoots::load() {
  find_trust_roots();
  ERR_clear_error();
  TrustRoots roots;
  roots.store_.reset(X509_STORE_new(), X509_STORE_free);
  if (!roots.store_)
    roots.load_error_ = openssl_error("loading the default trust roots");
  else if (!add_default_paths(roots.store_.get()))
    roots.load_error_ = openssl_error("loading the default trust roots");
  // Reading the bundle took several times the room its certificates keep: give the pages back.
  ::malloc_trim(0);
  return roots;
}

boost::system::result<ssl_ctx_st*, std::string> make_client_context(const TlsSettings& settings,
                                                                    const TrustRoots& roots) {
  if (settings.trust_roots_required && roots.load_error()) return *roots.load_error();
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return openssl_error("creating the TLS context");
  // Once ctx exists, each error exit goes through here, since the caller gets no pointer to free.
  auto fail = [&](std::string_view what) {
    SSL_CTX_free(ctx);
    return openssl_error(what);
  };
  if (!SSL_CTX_set_min_proto_version(ctx, settings.min_version))
    return fail("setting the TLS versions");
  // Must come before the options are set below, or it would wipe them too.
  if (settings.clear_options) SSL_CTX_clear_options(ctx, SSL_CTX_get_options(ctx));
  // Whatever the settings, a server's request to renegotiate (TLS 1.2) is refused: a handshake
  // in the middle of a stream makes a write wait for the peer's answer, and no server we talk to
  // needs one.
  SSL_CTX_set_options(ctx, settings.options | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, settings.mode);
  if (settings.cipher_list && !SSL_CTX_set_cipher_list(ctx, settings.cipher_list))
    return fail("setting the cipher list");
  // Reached with a null store when the settings do not require trust roots; a context is still not
  // made without one.
  if (!roots.store()) return fail("loading the default trust roots");
  // Shared, not copied: the store's certificates are parsed once for the whole process.
  SSL_CTX_set1_cert_store(ctx, roots.store());
  // With SSL_VERIFY_PEER a client handshake fails if the chain does not verify; the null callback
  // leaves OpenSSL's verdict unchanged.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

boost::system::result<void, std::string> prepare_client(ssl_st* ssl, std::string_view host,
                                                        unsigned host_flags) {
  ERR_clear_error();  // a failure below names its own reason, not one left on this thread
  // OpenSSL and make_address need a terminated string, which a string_view does not promise.
  const std::string name(host);
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(name, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!ec) {
    // No SNI for an address: server names are host names only.
    if (!X509_VERIFY_PARAM_set1_ip_asc(param, address.to_string().c_str()))
      return openssl_error("setting the expected certificate address");
    return {};
  }
  if (!SSL_set_tlsext_host_name(ssl, name.c_str())) return openssl_error("setting the server name");
  X509_VERIFY_PARAM_set_hostflags(param, host_flags);
  if (!X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()))
    return openssl_error("setting the expected certificate name");
  return {};
}

std::string handshake_failure(ssl_st* ssl, const boost::system::error_code& ec) {
  std::string out = ec.message();
  const long verify = SSL_get_verify_result(ssl);
  // The result is also X509_V_OK when no certificate was checked, for instance after an early
  // disconnect; then ec's text stands alone.
  if (verify != X509_V_OK) out.append(": ").append(X509_verify_cert_error_string(verify));
  return out;
}

}  // namespace corvane::net
