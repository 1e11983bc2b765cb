#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <string_view>

#include "internal/tls_impl.h"

namespace orvalis::transport_internal {

bool is_ip_address(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

bool is_valid_dns_name(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i < host.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(host[i]);
    if (c == '.') {
      if (label == 0 && i + 1 != host.size()) return false;
      label = 0;
      continue;
    }
    if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
    if (++label > 63) return false;
  }
  return true;
}

}  // namespace orvalis::transport_internal

namespace orvalis::transport {

namespace {

constexpr std::size_t kSessionStoreSize = 16;

void free_session_key(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }

int session_key_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_session_key);
  return index;
}

int config_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* impl = static_cast<TlsConfig::Impl*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), config_index()));
  auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, session_key_index()));
  if (impl == nullptr || key == nullptr) return 0;
  impl->store_session(*key, session);
  return 1;  // the store keeps the reference
}

constexpr std::string_view kBeginCertificate = "-----BEGIN CERTIFICATE-----";

std::size_t add_pem_roots(X509_STORE* store, const char* pem) {
  BIO* bio = BIO_new_mem_buf(pem, -1);
  std::size_t added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the text reads as an error
  BIO_free(bio);
  return added;
}

std::shared_ptr<const TlsConfig> build_with(const std::vector<const char*>& roots) {
  auto impl = std::make_unique<TlsConfig::Impl>();
  SSL_CTX* ctx = impl->ctx.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256");
  SSL_CTX_set_cipher_list(ctx,
                          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
                          "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305");
  SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384");
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Only our own anchors: the system store is never loaded.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const char* pem : roots) impl->anchors += add_pem_roots(store, pem);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_set_ex_data(ctx, config_index(), impl.get());
  SSL_CTX_sess_set_new_cb(ctx, &on_new_session);
  return std::make_shared<const TlsConfig>(std::move(impl));
}

}  // namespace

TlsConfig::Impl::Impl() : ctx(boost::asio::ssl::context::tls_client) {}

TlsConfig::Impl::~Impl() {
  for (auto& [key, session] : sessions) SSL_SESSION_free(session);
}

void TlsConfig::Impl::store_session(const std::string& key, SSL_SESSION* session) {
  std::lock_guard lock(mu);
  for (auto it = sessions.begin(); it != sessions.end(); ++it) {
    if (it->first == key) {
      SSL_SESSION_free(it->second);
      sessions.erase(it);
      break;
    }
  }
  sessions.emplace_front(key, session);
  while (sessions.size() > kSessionStoreSize) {
    SSL_SESSION_free(sessions.back().second);
    sessions.pop_back();
  }
}

SSL_SESSION* TlsConfig::Impl::find_session(const std::string& key) const {
  std::lock_guard lock(mu);
  for (const auto& [k, session] : sessions) {
    if (k == key && SSL_SESSION_is_resumable(session)) {
      SSL_SESSION_up_ref(session);
      return session;
    }
  }
  return nullptr;
}

bool TlsConfig::Impl::prepare(SSL* ssl, const std::string& host, const std::string& session_key) const {
  const bool ip = transport_internal::is_ip_address(host);
  if (!ip && !transport_internal::is_valid_dns_name(host)) return false;
  if (ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) return false;
  } else {
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) return false;
  }
  // The key string lives as long as the SSL object, which frees it through the index's free function.
  auto* key = new std::string(session_key);
  SSL_set_ex_data(ssl, session_key_index(), key);
  if (SSL_SESSION* saved = find_session(session_key)) {
    SSL_set_session(ssl, saved);
    SSL_SESSION_free(saved);
  }
  return true;
}

TlsConfig::TlsConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsConfig::~TlsConfig() = default;

std::size_t TlsConfig::cached_sessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

std::size_t TlsConfig::trust_anchor_count() const { return impl_->anchors; }

std::shared_ptr<const TlsConfig> build_default_tls_config() { return build_with({transport_internal::kWebPkiRoots}); }

std::shared_ptr<const TlsConfig> build_tls_config_with_roots(const std::vector<std::string>& pem_roots) {
  std::vector<const char*> roots;
  for (const auto& r : pem_roots) roots.push_back(r.c_str());
  return build_with(roots);
}

std::size_t builtin_trust_anchor_count() {
  static const std::size_t count = [] {
    const std::string_view text(transport_internal::kWebPkiRoots, transport_internal::kWebPkiRoots_size);
    std::size_t n = 0;
    for (auto at = text.find(kBeginCertificate); at != std::string_view::npos;
         at = text.find(kBeginCertificate, at + 1))
      ++n;
    return n;
  }();
  return count;
}

const WebSocketConnector& TlsConnectorSlot::get() {
  std::call_once(once_, [this] {
    auto config = builder_();
    std::lock_guard lock(mu_);
    connector_ = TlsConnector{std::move(config)};
    ++builds_;
  });
  return connector_;
}

bool TlsConnectorSlot::filled() const {
  std::lock_guard lock(mu_);
  return builds_ > 0;
}

std::size_t TlsConnectorSlot::builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}

}  // namespace orvalis::transport
