/*
 * Creates a throwaway certificate authority and a server certificate signed by it, and writes them
 * with the server's key as PEM files in a fresh directory. Each certificate is built, given its
 * extensions and signed last, because the signature covers everything before it. A step that is
 * checked and fails throws with its name.
 */
#include "test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace corvane::test {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

KeyPtr new_key() {
  KeyPtr key{EVP_EC_gen("P-256")};
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

// The context names issuer and subject so that "hash" and "keyid" can be computed from their keys.
// The certificate's key must therefore be set beforehand.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is still owned here.
  X509_EXTENSION_free(ext);
}

CertPtr new_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                 long serial) {
  CertPtr cert{X509_new()};
  check(cert != nullptr, "X509_new");
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past tolerates clocks that differ slightly; the end lies 604800
  // seconds, seven days, ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  // Without an issuer the certificate names itself, which makes it a self-signed root and gives it
  // the CA extensions below.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* issuer_cert = issuer ? issuer : cert.get();
  if (!issuer) {
    add_extension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  add_extension(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  (void)issuer_key;
  return cert;
}

void sign(X509* cert, EVP_PKEY* key) { check(X509_sign(cert, key, EVP_sha256()) > 0, "X509_sign"); }

void write_pem(const std::string& path, auto&& writer) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "fopen");
  const bool ok = writer(f);
  // The file is closed before the result is checked, so a failed write does not leak the handle.
  std::fclose(f);
  check(ok, "PEM write");
}

}  // namespace

TestPki make_test_pki(const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_addresses, const std::string& ca_name) {
  TestPki pki;
  std::string templ = "/tmp/corvane-pki-XXXXXX";
  // mkdtemp replaces the X characters in place, so templ holds the real path afterwards.
  check(mkdtemp(templ.data()) != nullptr, "mkdtemp");
  pki.dir = templ;
  pki.ca_file = pki.dir + "/ca.pem";
  pki.cert_file = pki.dir + "/server.pem";
  pki.key_file = pki.dir + "/server.key";

  KeyPtr ca_key = new_key();
  CertPtr ca = new_cert(ca_key.get(), ca_name, nullptr, nullptr, 1);
  sign(ca.get(), ca_key.get());

  KeyPtr key = new_key();
  const std::string cn = dns_names.empty() ? std::string("localhost") : dns_names.front();
  CertPtr cert = new_cert(key.get(), cn, ca.get(), ca_key.get(), 2);
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) add_extension(cert.get(), ca.get(), NID_subject_alt_name, san);
  add_extension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // This needs the authority's subject key identifier, which new_cert has already added.
  add_extension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  sign(cert.get(), ca_key.get());

  // The authority's private key is not written, so nothing more can be signed with it after this
  // call.
  write_pem(pki.ca_file, [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; });
  write_pem(pki.cert_file, [&](FILE* f) { return PEM_write_X509(f, cert.get()) == 1; });
  write_pem(pki.key_file,
            [&](FILE* f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1; });
  return pki;
}

}  // namespace corvane::test
