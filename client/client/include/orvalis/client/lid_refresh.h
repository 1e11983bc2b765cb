// The LID refresh a received stanza asks for (refresh_lid="true"): find the sender's phone number and run
// the LID query for it, at most one refresh per (connection generation, phone number) at a time.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvalis/core/client_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/iq/usync_response.h"

namespace orvalis::client {

class Client;

// The refreshes running now; locked only around insert and remove.
class LidRefreshSet {
 public:
  using Key = std::pair<std::uint64_t, std::string>;  // (connection generation, phone-number address text)
  // False when a refresh for the key already runs.
  [[nodiscard]] bool try_insert(Key key);
  void remove(const Key& key);

 private:
  std::mutex mutex_;
  std::set<Key> running_;
};

// The LID query for phone-number addresses; the pairs it teaches are stored. Failures are logged.
[[nodiscard]] zadazi::runtime::Task<std::expected<std::vector<zadazi::iq::LidPnPair>, IqError>> reconcile_lids(
    Client& client, std::vector<zadazi::binary::Jid> phone_numbers);

// The whole refresh for one sender.
zadazi::runtime::Task<void> refresh_lid_task(std::shared_ptr<Client> client, zadazi::binary::Jid sender,
                                             std::shared_ptr<LidRefreshSet> running);

}  // namespace orvalis::client
