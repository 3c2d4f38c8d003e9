// The trust roots against bundles made at test time: which servers verify, through a whole
// handshake with a client context made on them.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/memory_handshake.h"
#include "net/tls_context.h"
#include "support/test_pki.h"

namespace corvane::net {
namespace {

using test::TestPki;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::unique_ptr<X509, decltype(&X509_free)> read_cert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  return {cert, X509_free};
}

enum class Trust { accepted, rejected };

// The CA of `pki` as a "TRUSTED CERTIFICATE" entry whose trust settings accept or reject it for
// server authentication.
std::string trusted_entry(const TestPki& pki, Trust trust) {
  auto cert = read_cert(pki.ca_file);
  const auto purpose = OBJ_nid2obj(NID_server_auth);
  EXPECT_EQ(trust == Trust::accepted ? X509_add1_trust_object(cert.get(), purpose)
                                     : X509_add1_reject_object(cert.get(), purpose),
            1);
  BIO* out = BIO_new(BIO_s_mem());
  EXPECT_EQ(PEM_write_bio_X509_AUX(out, cert.get()), 1);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(out);
  return text;
}

// SSL_CERT_FILE and SSL_CERT_DIR for one test, restored after it.
class CertEnvironment {
 public:
  CertEnvironment(const std::string& file, const std::string& dir) {
    save("SSL_CERT_FILE", file);
    save("SSL_CERT_DIR", dir);
  }
  ~CertEnvironment() {
    for (const auto& [name, value] : saved_)
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A bundle of several CAs in both PEM forms, and a hashed folder beside it.
struct Roots {
  TestPki plain = test::make_test_pki({"localhost"}, {}, "Plain CA");
  TestPki trusted = test::make_test_pki({"localhost"}, {}, "Trusted CA");
  TestPki rejected = test::make_test_pki({"localhost"}, {}, "Rejected CA");
  // Two CAs of one name, each with its own key.
  TestPki twin1 = test::make_test_pki({"localhost"}, {}, "Twin CA");
  TestPki twin2 = test::make_test_pki({"localhost"}, {}, "Twin CA");
  TestPki in_folder = test::make_test_pki({"localhost"}, {}, "Folder CA");
  TestPki untrusted = test::make_test_pki({"localhost"}, {}, "Plain CA");  // a name the bundle has
  std::string bundle = plain.dir + "/bundle.pem";

  Roots() {
    std::ofstream(bundle) << read_text(twin1.ca_file) << trusted_entry(trusted, Trust::accepted)
                          << read_text(plain.ca_file) << trusted_entry(rejected, Trust::rejected)
                          << read_text(twin2.ca_file);
    auto folder_ca = read_cert(in_folder.ca_file);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_NAME_hash_ex(X509_get_subject_name(folder_ca.get()), nullptr, nullptr, nullptr));
    std::ofstream(in_folder.dir + "/" + name) << read_text(in_folder.ca_file);
  }
  std::vector<const TestPki*> verified() const { return {&plain, &trusted, &twin1, &twin2, &in_folder}; }
};

const Roots& roots() {
  static const Roots made;
  return made;
}

TEST(TrustRoots, EveryCertificateOfTheBundleAndFolderIsTrustedAndNoOther) {
  const CertEnvironment env(roots().bundle, roots().in_folder.dir);
  const auto client = client_context(TrustRoots::load());
  // Twice: first from the bundle, then from the store's cache. The TrustRoots is gone by then: the
  // context keeps the store, its lookups and the bundle.
  for (int pass = 0; pass < 2; ++pass) {
    for (const TestPki* pki : roots().verified())
      EXPECT_EQ(handshake(client.get(), server_context(*pki).get()), X509_V_OK) << pki->dir << " pass " << pass;
    EXPECT_EQ(handshake(client.get(), server_context(roots().rejected).get()), X509_V_ERR_CERT_REJECTED);
    EXPECT_EQ(handshake(client.get(), server_context(roots().untrusted).get()),
              X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  }
}

TEST(TrustRoots, ABundleThatGivesNothingTrustsNothingAndIsNoLoadError) {
  const std::string empty = roots().plain.dir + "/empty.pem";
  std::ofstream{empty};
  const std::string broken = roots().plain.dir + "/broken.pem";
  std::ofstream(broken) << read_text(roots().plain.ca_file).substr(0, 200);
  for (const std::string& file : {empty, broken, roots().plain.dir + "/missing.pem"}) {
    const CertEnvironment env(file, roots().plain.dir + "/no-folder");
    const TrustRoots trust = TrustRoots::load();
    EXPECT_FALSE(trust.load_error()) << *trust.load_error();
    EXPECT_EQ(handshake(client_context(trust).get(), server_context(roots().plain).get()),
              X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)
        << file;
  }
}

// Handshakes on several threads at once share one store, fresh each round, so that the first
// searches of a subject race one another.
TEST(TrustRoots, HandshakesOnSeveralThreadsShareTheStore) {
  const CertEnvironment env(roots().bundle, roots().in_folder.dir);
  std::vector<ContextPtr> servers;
  for (const TestPki* pki : roots().verified()) servers.push_back(server_context(*pki));
  for (int round = 0; round < 4; ++round) {
    const auto client = client_context(TrustRoots::load());
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          SSL_CTX* server = servers[static_cast<std::size_t>(t + i) % servers.size()].get();
          EXPECT_EQ(handshake(client.get(), server), X509_V_OK);
        }
      });
  }
}

}  // namespace
}  // namespace corvane::net
