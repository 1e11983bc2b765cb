// The identity look-ups over the phone-number / LID mapping.
#include "orvalis/identity/identity_lookups.h"

#include "orvalis/devices/lid_pn.h"

namespace orvalis::client {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::runtime::Task;

namespace {
bool is_pn_or_lid(const Jid& jid) { return jid.server == JidServer::Pn || jid.server == JidServer::Lid; }
}  // namespace

Task<std::expected<std::optional<Jid>, store::StoreError>> secret_alternate_jid(devices::LidPnMapping& mapping,
                                                                                const Jid& jid) {
  if (!is_pn_or_lid(jid)) co_return std::optional<Jid>{};
  const bool by_lid = jid.server == JidServer::Lid;
  auto entry = co_await mapping.resolve_alternate_jid(std::string(jid.user.view()), by_lid);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  if (!*entry) co_return std::optional<Jid>{};
  if (by_lid) co_return std::optional<Jid>(Jid(*(*entry)->phone_number, JidServer::Pn));
  co_return std::optional<Jid>(Jid(*(*entry)->lid, JidServer::Lid));
}

Task<std::optional<std::string>> alternate_identity_text(devices::LidPnMapping& mapping, const Jid& jid) {
  auto other = co_await mapping.get_alternate_jid(jid);
  if (!other) co_return std::nullopt;
  co_return other->to_non_ad_string();
}

Task<std::expected<std::pair<Jid, Jid>, zadazi::base::DynError>> block_list_jids(devices::LidPnMapping& mapping,
                                                                                 const Jid& jid) {
  if (!is_pn_or_lid(jid)) co_return std::unexpected(zadazi::base::make_error("jid is neither PN nor LID"));
  const bool by_lid = jid.server == JidServer::Lid;
  auto entry = co_await mapping.resolve_alternate_jid(std::string(jid.user.view()), by_lid);
  if (!entry) co_return std::unexpected(zadazi::base::DynError(std::move(entry.error())));
  if (!*entry) co_return std::unexpected(zadazi::base::make_error("no LID\u2194PN mapping for provided jid"));
  if (by_lid) co_return std::pair<Jid, Jid>{jid, Jid::from_user(*(*entry)->phone_number)};
  co_return std::pair<Jid, Jid>{Jid(*(*entry)->lid, JidServer::Lid), jid};
}

}  // namespace orvalis::client
