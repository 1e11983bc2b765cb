// The test HTTPS host (scripts/https_host.py) on a free loopback port, with the test PKI's leaf for
// "localhost" and 127.0.0.1. Null when python3 is missing, so the caller can skip.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "velmora_test/servers/process.h"
#include "velmora_test/servers/test_pki.h"

namespace velmora_test::servers {

inline constexpr const char* kPython3 = "/usr/bin/python3";

struct HttpsHost {
  TempDir dir;
  std::optional<ChildProcess> process;
  std::uint16_t port = 0;
  [[nodiscard]] std::string origin() const { return "https://127.0.0.1:" + std::to_string(port); }
  [[nodiscard]] std::string url(const std::string& path) const { return origin() + path; }
};

[[nodiscard]] inline std::unique_ptr<HttpsHost> start_https_host() {
  if (!executable_exists(kPython3)) return nullptr;
  auto host = std::make_unique<HttpsHost>();
  const auto& pki = test_pki();
  host->port = free_loopback_port();
  auto p = ChildProcess::start({kPython3, scripts_dir() + "/https_host.py", std::to_string(host->port),
                                host->dir.write("leaf.pem", pki.leaf.cert), host->dir.write("leaf.key", pki.leaf.key)},
                               host->dir.path().string() + "/https_host.log");
  if (!p || !wait_for_port(host->port)) return nullptr;
  host->process.emplace(std::move(*p));
  return host;
}

}  // namespace velmora_test::servers
