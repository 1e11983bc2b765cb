// Members of the client that belong to other subsystems and are made on their first use: the app-state
// processor, the channel that feeds the dispatch of decrypted messages, and the state of the requests sent
// to the primary device. Each accessor runs its initialiser once; concurrent first callers wait for it and
// every later caller gets the same member. The owners install how theirs is made or run while the client is
// set up, before the first use.
#pragma once

#include <zadazi/runtime/channel.h>
#include <zadazi/runtime/runtime.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace orvalis::store {
class Backend;
}

namespace orvalis::client {

class Client;

// The app-state sync's processor over the client's store and runtime.
class AppStateProcessor {
 public:
  virtual ~AppStateProcessor() = default;
};
using AppStateProcessorFactory = std::function<std::shared_ptr<AppStateProcessor>(
    std::shared_ptr<const store::Backend>, std::shared_ptr<zadazi::runtime::Runtime>)>;

void install_app_state_processor_factory(Client& client, AppStateProcessorFactory factory);
// The processor, made on the first call after a factory was installed; none until then.
[[nodiscard]] std::shared_ptr<AppStateProcessor> app_state_processor(Client& client);

// One decrypted message on its way to be published, with the delivery receipt it owes.
class DecryptedMessage {
 public:
  virtual ~DecryptedMessage() = default;
};
using DecryptedMessagePtr = std::shared_ptr<DecryptedMessage>;
using DecryptedSender = zadazi::runtime::Sender<DecryptedMessagePtr>;
using DecryptedReceiver = zadazi::runtime::Receiver<DecryptedMessagePtr>;
// The receive path's long-running dispatch: publishes what arrives and sends receipts in bursts. It holds the
// client weakly; its receiver ends with the client.
using DecryptedDispatchBody = std::function<zadazi::runtime::Task<void>(std::weak_ptr<Client>, DecryptedReceiver)>;

void install_decrypted_dispatch(Client& client, DecryptedDispatchBody body);
// A clone of the sending end. The first use makes the channel and spawns the dispatch with the receiving end
// (without an installed dispatch, what is sent is dropped).
[[nodiscard]] DecryptedSender decrypted_dispatch(Client& client);

// The requests sent to the primary device that still wait for its answer, by request id.
class PdoState {
 public:
  void add(std::string request_id);
  // True when the request was outstanding; it no longer is.
  [[nodiscard]] bool take(std::string_view request_id);
  [[nodiscard]] std::size_t outstanding() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mutex_;
  std::unordered_set<std::string, Hash, std::equal_to<>> ids_;
};

[[nodiscard]] PdoState& pdo_state(Client& client);

// Where the members live (one per client, inside its routing state).
struct ClientMembers;
[[nodiscard]] std::shared_ptr<ClientMembers> make_client_members();

}  // namespace orvalis::client
