#include "orvalis/client/lid_refresh.h"

#include <platform/log/log.h>

#include "orvalis/client/client.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/client/lid_pn_ops.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/core/lifecycle.h"
#include "orvalis/requests/iq_request.h"
#include "zadazi/iq/usync_query.h"

namespace orvalis::client {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;

bool LidRefreshSet::try_insert(Key key) {
  std::lock_guard lock(mutex_);
  return running_.insert(std::move(key)).second;
}

void LidRefreshSet::remove(const Key& key) {
  std::lock_guard lock(mutex_);
  running_.erase(key);
}

zadazi::runtime::Task<std::expected<std::vector<zadazi::iq::LidPnPair>, IqError>> reconcile_lids(
    Client& client, std::vector<Jid> phone_numbers) {
  auto query = zadazi::iq::build_usync_request(phone_numbers, client.generate_request_id());
  auto reply = co_await send_iq(client.routing().iq_link(), std::move(query), IqResponseMode::Typed);
  if (!reply) {
    platform::log::warn(kLidPnLog, "LID query failed: {}", reply.error().message());
    co_return std::unexpected(std::move(reply.error()));
  }
  auto pairs = zadazi::iq::parse_usync_response(**reply);
  if (!pairs) {
    platform::log::warn(kLidPnLog, "LID query reply unreadable: {}", pairs.error().message());
    co_return std::unexpected(IqError::parse_error(zadazi::base::make_error("{}", pairs.error().message())));
  }
  std::vector<devices::LidPnPair> learned;
  learned.reserve(pairs->size());
  for (const auto& p : *pairs) learned.push_back(devices::LidPnPair{p.lid, p.phone_number});
  if (!learned.empty()) {
    LearningOptions options;
    auto persist = persist_lid_pn_mapping(client, std::move(learned), devices::LearningSource::Usync, options);
    auto stored = co_await std::move(persist);
    if (!stored) platform::log::warn(kLidPnLog, "Storing LID pairs failed: {}", stored.error().message());
  }
  co_return std::move(*pairs);
}

zadazi::runtime::Task<void> refresh_lid_task(std::shared_ptr<Client> client, Jid sender,
                                             std::shared_ptr<LidRefreshSet> running) {
  const Jid address = sender.to_non_ad();
  std::optional<Jid> phone;
  const bool lid = address.server == JidServer::Lid || address.server == JidServer::HostedLid;
  if (address.server == JidServer::Pn || address.server == JidServer::Hosted) phone = address;
  if (lid) {
    auto lookup = client->caches().lid_pn()->get_pn_for_lid(address.user.str());
    std::optional<std::string> pn = co_await std::move(lookup);
    if (pn) phone = Jid(*pn, address.server == JidServer::Lid ? JidServer::Pn : JidServer::Hosted);
  }
  if (!phone) {
    platform::log::debug(kLidPnLog, "refresh_lid: no phone number to refresh {} under",
                         zadazi::binary::RedactedJid(address).to_string());
    co_return;
  }
  const std::uint64_t generation = client->lifecycle().generation_cell()->load(std::memory_order_acquire);
  auto key = std::make_pair(generation, phone->to_string());
  if (!running->try_insert(key)) co_return;
  std::vector<Jid> asked;
  asked.push_back(*phone);
  auto reconciled = reconcile_lids(*client, std::move(asked));
  (void)co_await std::move(reconciled);
  running->remove(key);
}

}  // namespace orvalis::client
