// A throw-away certificate authority for TLS tests: a CA and leaf certificates with chosen names and
// validity, as PEM texts.
#pragma once

#include <string>
#include <vector>

namespace velmora_test::servers {

struct PemPair {
  std::string cert;
  std::string key;
};

struct TestPki {
  PemPair ca;
  // Leaf for "localhost" and 127.0.0.1, valid now.
  PemPair leaf;
  // Leaf for another host name only.
  PemPair wrong_name;
  // Leaf for "localhost" whose validity ended yesterday.
  PemPair expired;
  // A second CA that nobody trusts, and a leaf it signed for "localhost".
  PemPair other_ca;
  PemPair untrusted;
};

[[nodiscard]] const TestPki& test_pki();

}  // namespace velmora_test::servers
