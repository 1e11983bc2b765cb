// TLS client settings for the chat endpoint: TLS 1.3 and 1.2 with a fixed list of suites and groups,
// the program's own set of web-PKI roots (the system store is not consulted), host name checks,
// no client certificate, and an in-memory store of 16 sessions for resumption. Built once per holder.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace orvalis::transport {

class TlsConfig {
 public:
  struct Impl;
  explicit TlsConfig(std::unique_ptr<Impl> impl);
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  [[nodiscard]] Impl& impl() const { return *impl_; }
  // Sessions held for resumption (at most 16).
  [[nodiscard]] std::size_t cached_sessions() const;
  // Trust anchors in the store.
  [[nodiscard]] std::size_t trust_anchor_count() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// The built-in roots.
[[nodiscard]] std::shared_ptr<const TlsConfig> build_default_tls_config();
// The same settings over the given PEM roots only (tests use their own CA).
[[nodiscard]] std::shared_ptr<const TlsConfig> build_tls_config_with_roots(const std::vector<std::string>& pem_roots);
// Number of built-in trust anchors.
[[nodiscard]] std::size_t builtin_trust_anchor_count();

struct PlainConnector {};
struct TlsConnector {
  std::shared_ptr<const TlsConfig> config;
};
using WebSocketConnector = std::variant<PlainConnector, TlsConnector>;

// A once-only slot for a holder's default connector: the first caller builds it, the others wait.
class TlsConnectorSlot {
 public:
  using Builder = std::shared_ptr<const TlsConfig> (*)();
  explicit TlsConnectorSlot(Builder builder = &build_default_tls_config) : builder_(builder) {}
  [[nodiscard]] const WebSocketConnector& get();
  [[nodiscard]] bool filled() const;
  [[nodiscard]] std::size_t builds() const;

 private:
  Builder builder_;
  mutable std::mutex mu_;
  std::once_flag once_;
  WebSocketConnector connector_;
  std::size_t builds_ = 0;
};

}  // namespace orvalis::transport
