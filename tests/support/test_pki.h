// A throwaway certificate authority and server certificate, made fresh for each test run.
#pragma once

#include <string>
#include <vector>

namespace corvane::test {

struct TestPki {
  std::string dir;        // private temporary folder holding the files below
  std::string ca_file;    // the CA certificate (PEM): what SSL_CERT_FILE names
  std::string cert_file;  // the server certificate (PEM)
  std::string key_file;   // the server's private key (PEM)
};

// A new CA named `ca_name` and a server certificate signed by it for the given DNS names and IP
// addresses. Throws std::runtime_error when OpenSSL fails.
TestPki make_test_pki(const std::vector<std::string>& dns_names = {"localhost"},
                      const std::vector<std::string>& ip_addresses = {"127.0.0.1", "::1"},
                      const std::string& ca_name = "Corvane Test CA");

}  // namespace corvane::test
