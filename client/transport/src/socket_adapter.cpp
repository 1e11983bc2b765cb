#include "orvalis/transport/socket_adapter.h"

namespace orvalis::transport {

namespace {

class Adapter final : public zadazi::socket::SocketTransport {
 public:
  explicit Adapter(std::shared_ptr<Transport> t) : t_(std::move(t)) {}
  zadazi::runtime::Task<std::expected<void, std::string>> send(zadazi::base::Bytes bytes) override {
    auto r = co_await t_->send(std::move(bytes));
    if (!r) co_return std::unexpected(r.error().text);
    co_return std::expected<void, std::string>{};
  }
  zadazi::runtime::Task<void> disconnect() override { co_await t_->disconnect(); }

 private:
  std::shared_ptr<Transport> t_;
};

}  // namespace

std::shared_ptr<zadazi::socket::SocketTransport> socket_transport(std::shared_ptr<Transport> transport) {
  return std::make_shared<Adapter>(std::move(transport));
}

}  // namespace orvalis::transport
