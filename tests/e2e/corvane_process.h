// The real corvane binary, started as a user starts it in the private network, and the artwork
// site and image host it downloads from: what the whole-binary tests set up the same way.
#pragma once

#include "e2e/private_network.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/test_pki.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvane::test {

// corvane with `token`, the settings in `env`, and the test CA of `pki` as its only trust.
inline std::unique_ptr<ChildProcess> start_corvane(const TestPki& pki, const std::string& token,
                                                   std::vector<std::string> env = {}) {
  const char* dir = std::getenv("CORVANE_BINARY_DIR");
  if (dir == nullptr) throw std::runtime_error("CORVANE_BINARY_DIR is not set");
  env.push_back("SSL_CERT_FILE=" + pki.ca_file);
  return std::make_unique<ChildProcess>(std::vector<std::string>{std::string(dir) + "/src/main/corvane", token},
                                        std::move(env));
}

// The artwork site over TLS with `pki`'s certificate: every page is `page`, as UTF-8 HTML.
inline std::unique_ptr<HttpServer> fake_artwork_site(const TestPki& pki, std::string page) {
  return std::make_unique<HttpServer>(
      [page = std::move(page)](const RecordedRequest&) {
        return respond(200, page, {{"content-type", "text/html; charset=UTF-8"}});
      },
      TlsFiles{pki.cert_file, pki.key_file}, site_address, 443);
}

// The image host over TLS with `pki`'s certificate: each image is "image " and its path.
inline std::unique_ptr<HttpServer> fake_image_host(const TestPki& pki) {
  return std::make_unique<HttpServer>([](const RecordedRequest& r) { return respond(200, "image " + r.target); },
                                      TlsFiles{pki.cert_file, pki.key_file}, image_address, 443);
}

}  // namespace corvane::test
