#include "orvalis/devices/lid_pn.h"

#include <vector>

namespace orvalis::devices {

using zadazi::base::DynError;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;

namespace {
Jid with_user(const Jid& jid, std::string_view user, JidServer server) {
  return Jid(user, server, jid.agent, jid.device, jid.integrator);
}

LidPnEntry entry_from_row(const store::LidPnMapping& row) {
  return {store::share_text(row.lid), store::share_text(row.phone_number), row.created_at,
          learning_source_from_name(row.learning_source)};
}
}  // namespace

std::optional<Jid> LidPnMapping::get_alternate_jid(const Jid& jid) const {
  if (jid.server == JidServer::Pn) {
    if (auto lid = cache_->get_lid_for_pn(jid.user.view())) return with_user(jid, *lid, JidServer::Lid);
  } else if (jid.server == JidServer::Lid) {
    if (auto pn = cache_->get_pn_for_lid(jid.user.view())) return with_user(jid, *pn, JidServer::Pn);
  }
  return std::nullopt;
}

Jid LidPnMapping::resolve_lid_jid(const Jid& jid) const {
  JidServer target;
  if (jid.server == JidServer::Pn) {
    target = JidServer::Lid;
  } else if (jid.server == JidServer::Hosted) {
    target = JidServer::HostedLid;
  } else {
    return jid;
  }
  if (auto lid = cache_->get_lid_for_pn(jid.user.view())) return with_user(jid, *lid, target);
  return jid;
}

Jid LidPnMapping::one_to_one_chat_jid(const Jid& jid, bool lid_migrated) const {
  if (lid_migrated) return resolve_lid_jid(jid);
  Jid base = jid.to_non_ad();
  if (base.server != JidServer::Lid) return base;
  if (auto pn = get_alternate_jid(base)) return *pn;
  return base;
}

zadazi::runtime::Task<std::expected<std::optional<LidPnEntry>, store::StoreError>> LidPnMapping::resolve_alternate_jid(
    std::string_view user, bool by_lid) {
  if (auto hit = by_lid ? cache_->entry_by_lid(user) : cache_->entry_by_pn(user)) co_return hit;
  // Two awaits in one conditional expression miscompile under g++ 12.
  store::StoreResult<std::optional<store::LidPnMapping>> row;
  if (by_lid) {
    row = co_await backend_->get_lid_mapping(user);
  } else {
    row = co_await backend_->get_pn_mapping(user);
  }
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return std::optional<LidPnEntry>{};
  LidPnEntry entry = entry_from_row(**row);
  {
    auto guard = co_await cache_->update_lock().lock();
    cache_->insert(entry);
  }
  co_return entry;
}

zadazi::runtime::Task<std::expected<void, DynError>> LidPnMapping::persist_lid_pn_mappings(
    std::span<const LidPnPair> pairs, LearningSource source, std::int64_t now_seconds) {
  std::vector<store::LidPnMapping> rows;
  rows.reserve(pairs.size());
  for (const auto& p : pairs) {
    if (p.lid.empty() || p.phone_number.empty()) continue;
    rows.push_back({p.lid, p.phone_number, now_seconds, std::string(learning_source_name(source)), now_seconds});
  }
  if (rows.empty()) co_return std::expected<void, DynError>{};
  auto guard = co_await cache_->update_lock().lock();
  if (auto stored = co_await backend_->put_lid_mappings(rows); !stored)
    co_return std::unexpected(DynError(std::move(stored.error())));
  for (const auto& r : rows) cache_->insert(entry_from_row(r));
  co_return std::expected<void, DynError>{};
}

zadazi::runtime::Task<std::expected<void, DynError>> LidPnMapping::add_lid_pn_mapping(std::string_view lid,
                                                                                      std::string_view pn,
                                                                                      LearningSource source,
                                                                                      std::int64_t now_seconds) {
  const LidPnPair pair{std::string(lid), std::string(pn)};
  co_return co_await persist_lid_pn_mappings(std::span<const LidPnPair>(&pair, 1), source, now_seconds);
}

}  // namespace orvalis::devices
