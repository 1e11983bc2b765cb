#include "orvalis/receive/receive_support.h"

#include <platform/log/log.h>

#include <boost/asio/awaitable.hpp>

#include "orvalis/client/client.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/client/lid_pn_ops.h"

namespace orvalis::receive {

namespace {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;

bool pn_side(const Jid& j) noexcept { return j.server == JidServer::Pn || j.server == JidServer::Hosted; }
bool lid_side(const Jid& j) noexcept { return j.server == JidServer::Lid || j.server == JidServer::HostedLid; }

}  // namespace

std::optional<EnvelopePair> envelope_pair(const Jid& address, const std::optional<Jid>& alternate) noexcept {
  if (!alternate) return std::nullopt;
  if (pn_side(address) && lid_side(*alternate))
    return EnvelopePair{*alternate, address, zadazi::store::LearningSource::PeerPnMessage};
  if (lid_side(address) && pn_side(*alternate))
    return EnvelopePair{address, *alternate, zadazi::store::LearningSource::PeerLidMessage};
  return std::nullopt;
}

zadazi::runtime::Task<void> learn_lid_pn_from_envelope(client::Client& client, Jid address,
                                                       std::optional<Jid> alternate) {
  auto pair = envelope_pair(address, alternate);
  if (!pair) co_return;
  std::vector<devices::LidPnPair> pairs{
      devices::LidPnPair{std::string(pair->lid.user.view()), std::string(pair->pn.user.view())}};
  auto learned =
      co_await client::persist_lid_pn_mapping(client, std::move(pairs), pair->source, client::LearningOptions{});
  if (!learned)
    platform::log::warn(client::kLidPnLog, "Failed to learn the LID mapping of {}: {}", pair->pn.to_string(),
                        learned.error().message());
}

zadazi::runtime::Task<std::expected<client::PrimaryIdentity, zadazi::base::DynError>> primary_identity_key_any(
    client::Client& client, Jid user) {
  auto found = co_await client::primary_identity_key(client, user);
  if (!found || *found) co_return found;
  // A LID's digits are not a phone number: its phone-number user is the one the mapping names.
  std::optional<std::string> pn_user;
  if (user.server == JidServer::Pn && user.device != 0) {
    pn_user = std::string(user.user.view());
  } else if (user.server == JidServer::Lid) {
    if (const auto& cache = client.caches().lid_pn())
      pn_user = co_await cache->get_pn_for_lid(std::string(user.user.view()));
  }
  if (!pn_user) co_return found;
  co_return co_await client::primary_identity_key(client, Jid(std::move(*pn_user), JidServer::Pn));
}

}  // namespace orvalis::receive
