// The OpenSSL side of TlsConfig, shared by the files of this library.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <list>
#include <mutex>
#include <string>

#include "orvalis/transport/tls.h"

namespace orvalis::transport {

struct TlsConfig::Impl {
  Impl();
  ~Impl();
  boost::asio::ssl::context ctx;
  std::size_t anchors = 0;
  mutable std::mutex mu;
  std::list<std::pair<std::string, SSL_SESSION*>> sessions;  // most recent first

  void store_session(const std::string& key, SSL_SESSION* session);
  // A new reference to the saved session for key, or null.
  SSL_SESSION* find_session(const std::string& key) const;
  // Prepares a client connection: SNI for names, host or address check, saved session.
  [[nodiscard]] bool prepare(SSL* ssl, const std::string& host, const std::string& session_key) const;
};

}  // namespace orvalis::transport

namespace orvalis::transport_internal {
[[nodiscard]] bool is_ip_address(const std::string& host);
[[nodiscard]] bool is_valid_dns_name(const std::string& host);
// PEM text of every built-in root.
// The built-in trust anchors: PEM certificates, one after another, with comment lines between them.
extern const char kWebPkiRoots[];
extern const std::size_t kWebPkiRoots_size;
}  // namespace orvalis::transport_internal
