// TestCertificate: a throw-away certificate authority and a server
// certificate it signed for 127.0.0.1 and "localhost", made with OpenSSL at
// test time and written as PEM files into a temporary folder that is removed
// with the object. Throws std::runtime_error when OpenSSL fails.
#pragma once

#include <filesystem>
#include <string>

namespace quorvel::cloud::testing {

struct TestCertificate {
  TestCertificate();
  ~TestCertificate();
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  std::filesystem::path dir;
  std::string ca_file;    // the authority's certificate: trust this to accept the server
  std::string cert_file;  // the server's certificate
  std::string key_file;   // the server's private key
};

}  // namespace quorvel::cloud::testing
