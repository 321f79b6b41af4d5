// A self-signed certificate for a loopback TLS test: made fresh by the test, valid for 127.0.0.1, ::1 and
// "localhost" for one day, and trusted only by a client the test tells to trust it.
#pragma once

#include <optional>
#include <string>

namespace kestrove::testserver {

struct TestCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

// nullopt when OpenSSL cannot make one.
std::optional<TestCertificate> make_loopback_certificate();

}  // namespace kestrove::testserver
