#include "orvalis/client/keepalive_loop.h"

#include "client_impl.h"

namespace orvalis::client {

namespace {

zadazi::runtime::Task<void> keepalive_loop(std::weak_ptr<Client> weak, zadazi::runtime::CancelToken token,
                                           std::uint64_t generation) {
  (void)weak;
  (void)generation;
  co_await token.cancelled();
}

}  // namespace

void spawn_keepalive(Client& client, std::uint64_t generation) {
  auto& impl = client.impl();
  auto handle = client.runtime()->spawn(keepalive_loop(client.weak_from_this(), client.connection_token(), generation));
  std::lock_guard lock(impl.keepalive_mutex);
  impl.keepalive = std::move(handle);
}

void stop_keepalive(Client& client) {
  auto& impl = client.impl();
  zadazi::runtime::TaskHandle old;
  {
    std::lock_guard lock(impl.keepalive_mutex);
    old = std::move(impl.keepalive);
  }
  old.abort();
}

}  // namespace orvalis::client
