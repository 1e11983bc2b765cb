#include "internal/client_members.h"

#include <platform/log/log.h>

#include <optional>

#include "internal/prekeys_state.h"
#include "orvalis/client/client.h"
#include "orvalis/client/routing_state.h"

namespace orvalis::client {

using zadazi::runtime::Task;

struct ClientMembers {
  std::mutex processor_mutex;  // held by the initialiser, so that concurrent first uses wait for it
  AppStateProcessorFactory processor_factory;
  std::shared_ptr<AppStateProcessor> processor;

  std::mutex dispatch_body_mutex;
  std::shared_ptr<const DecryptedDispatchBody> dispatch_body;
  std::once_flag dispatch_once;
  std::optional<DecryptedSender> dispatch;

  PdoState pdo;
};

std::shared_ptr<ClientMembers> make_client_members() { return std::make_shared<ClientMembers>(); }

namespace {

ClientMembers& members_of(Client& client) { return *client.routing().members; }

Task<void> run_dispatch(std::weak_ptr<Client> client, std::shared_ptr<const DecryptedDispatchBody> body,
                        DecryptedReceiver receiver) {
  if (body) {
    // Named first: g++ 12 mishandles braced temporaries inside a co_await expression.
    auto dispatch = (*body)(std::move(client), std::move(receiver));
    co_await std::move(dispatch);
    co_return;
  }
  for (;;) {
    auto next = co_await receiver.receive();
    if (!next) co_return;
    platform::log::debug("orvalis::client::accessors", "No dispatch of decrypted messages is installed; dropping one");
  }
}

}  // namespace

void install_app_state_processor_factory(Client& client, AppStateProcessorFactory factory) {
  auto& m = members_of(client);
  std::lock_guard lock(m.processor_mutex);
  m.processor_factory = std::move(factory);
}

std::shared_ptr<AppStateProcessor> app_state_processor(Client& client) {
  auto& m = members_of(client);
  std::lock_guard lock(m.processor_mutex);
  if (!m.processor && m.processor_factory) {
    platform::log::debug("orvalis::client::app_state", "Initializing AppStateProcessor for the first time.");
    m.processor = m.processor_factory(key_store(client), client.runtime());
  }
  return m.processor;
}

void install_decrypted_dispatch(Client& client, DecryptedDispatchBody body) {
  auto& m = members_of(client);
  std::lock_guard lock(m.dispatch_body_mutex);
  m.dispatch_body = std::make_shared<const DecryptedDispatchBody>(std::move(body));
}

DecryptedSender decrypted_dispatch(Client& client) {
  auto& m = members_of(client);
  std::call_once(m.dispatch_once, [&] {
    auto [sender, receiver] = zadazi::runtime::make_channel<DecryptedMessagePtr>(zadazi::runtime::kUnbounded);
    std::shared_ptr<const DecryptedDispatchBody> body;
    {
      std::lock_guard lock(m.dispatch_body_mutex);
      body = m.dispatch_body;
    }
    m.dispatch.emplace(std::move(sender));
    client.runtime()->spawn_detached(run_dispatch(client.weak_from_this(), std::move(body), std::move(receiver)));
  });
  return *m.dispatch;
}

void PdoState::add(std::string request_id) {
  std::lock_guard lock(mutex_);
  ids_.insert(std::move(request_id));
}

bool PdoState::take(std::string_view request_id) {
  std::lock_guard lock(mutex_);
  auto it = ids_.find(request_id);
  if (it == ids_.end()) return false;
  ids_.erase(it);
  return true;
}

std::size_t PdoState::outstanding() const {
  std::lock_guard lock(mutex_);
  return ids_.size();
}

PdoState& pdo_state(Client& client) { return members_of(client).pdo; }

}  // namespace orvalis::client
