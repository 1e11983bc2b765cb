#include "velmora_test/transport_dial.h"

#include "orvalis/transport/tls.h"
#include "orvalis/transport/websocket.h"
#include "zadazi/base/service_values.h"

namespace velmora_test {

std::shared_ptr<orvalis::transport::TransportFactory> transport_factory(std::string url,
                                                                        std::optional<std::string> ca_pem) {
  namespace tr = orvalis::transport;
  // A plain connector spares building the built-in roots per dial.
  tr::WebSocketConnector connector = tr::PlainConnector{};
  if (ca_pem) connector = tr::TlsConnector{tr::build_tls_config_with_roots({*ca_pem})};
  return std::make_shared<tr::WebSocketTransportFactory>(tr::WebSocketTransportFactory::Options{
      std::move(url), std::string(zadazi::base::service::kWebOrigin), std::move(connector), nullptr});
}

}  // namespace velmora_test
