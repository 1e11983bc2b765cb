// The client's pre-key state: the lock that serialises uploads (and later the digest check), the
// primary-identity bootstraps in flight, one slot per (connection generation, primary address), and the log
// of the primary identities they published.
#pragma once

#include <orvalis/pair/prekey_upload.h>
#include <zadazi/runtime/semaphore.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "orvalis/client/prekeys_link.h"
#include "orvalis/message/address_locks.h"
#include "orvalis/store/backend.h"
#include "zadazi/runtime/event.h"
#include "zadazi/store/change_journal.h"

namespace orvalis::client {

// The leader's outcome, which every waiter copies.
using SharedOutcome = std::expected<PrimaryKey, std::shared_ptr<const zadazi::base::DynError>>;

struct BootstrapSlot {
  zadazi::runtime::Event done;
  std::mutex mutex;
  bool finished = false;
  std::optional<SharedOutcome> outcome;  // none: the leader ended without one
};

struct PreKeysState {
  zadazi::runtime::AsyncMutex prekey_lock;
  std::mutex bootstraps_mutex;
  std::map<std::pair<std::uint64_t, std::string>, std::shared_ptr<BootstrapSlot>> bootstraps;
  // Per primary address: the bootstrap's first stored-identity check, and apart from it the last check and
  // the write of a recorded identity. Neither is a decryption lock, so a caller holding one can bootstrap.
  message::AddressLockCache bootstrap_locks;
  message::AddressLockCache identity_locks;
  // Every primary identity recorded by a bootstrap, open while it is being written.
  std::shared_ptr<zadazi::store::ChangeJournal> identity_publications = zadazi::store::ChangeJournal::create();
};

[[nodiscard]] PreKeysState& prekeys_state(Client& client);
// The store the keys and identities live in: the client's protocol store, else the one behind its record.
[[nodiscard]] std::shared_ptr<const store::Backend> key_store(Client& client);
// A forced upload with retries (no count asked first); the caller holds the pre-key lock.
[[nodiscard]] zadazi::runtime::Task<std::expected<void, pair::PreKeyUploadError>> upload_pre_keys_forced(
    Client& client);

}  // namespace orvalis::client
