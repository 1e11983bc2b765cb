#include "orvalis/devices/lid_pn.h"

#include <algorithm>
#include <vector>

namespace orvalis::devices {

using zadazi::base::DynError;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::runtime::Task;

namespace {
Jid with_user(const Jid& jid, std::string_view user, JidServer server) {
  return Jid(user, server, jid.agent, jid.device, jid.integrator);
}

LidPnEntry entry_from_row(const store::LidPnMapping& row) {
  // A source name this build does not know reads as Other.
  return LidPnEntry::make(
      row.lid, row.phone_number, row.created_at,
      zadazi::store::learning_source_from_name(row.learning_source).value_or(LearningSource::Other));
}
}  // namespace

Task<std::optional<Jid>> LidPnMapping::get_alternate_jid(Jid jid) {
  const std::string user(jid.user.view());
  if (jid.server == JidServer::Pn) {
    if (auto lid = co_await cache_->get_lid_for_pn(user)) co_return with_user(jid, *lid, JidServer::Lid);
  } else if (jid.server == JidServer::Lid) {
    if (auto pn = co_await cache_->get_pn_for_lid(user)) co_return with_user(jid, *pn, JidServer::Pn);
  }
  co_return std::nullopt;
}

Task<Jid> LidPnMapping::resolve_lid_jid(Jid jid) {
  JidServer target;
  if (jid.server == JidServer::Pn) {
    target = JidServer::Lid;
  } else if (jid.server == JidServer::Hosted) {
    target = JidServer::HostedLid;
  } else {
    co_return jid;
  }
  if (auto lid = co_await cache_->get_lid_for_pn(std::string(jid.user.view()))) co_return with_user(jid, *lid, target);
  co_return jid;
}

Task<Jid> LidPnMapping::one_to_one_chat_jid(Jid jid, bool lid_migrated) {
  if (lid_migrated) co_return co_await resolve_lid_jid(std::move(jid));
  Jid base = jid.to_non_ad();
  if (base.server != JidServer::Lid) co_return base;
  if (auto pn = co_await get_alternate_jid(base)) co_return *pn;
  co_return base;
}

Task<std::expected<std::optional<LidPnEntry>, store::StoreError>> LidPnMapping::resolve_alternate_jid(std::string user,
                                                                                                      bool by_lid) {
  std::optional<LidPnEntry> hit;
  if (by_lid) {
    hit = co_await cache_->get_entry_by_lid(user);
  } else {
    hit = co_await cache_->get_entry_by_pn(user);
  }
  if (hit) co_return hit;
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
    auto guard = co_await cache_->mapping_lock();
    co_await cache_->put_mapping(entry, std::nullopt, guard);
    co_await cache_->mark_persisted(entry.phone_number, entry.lid);
  }
  co_return entry;
}

bool LearnedMappings::any_flagged() const noexcept {
  return std::find(flags.begin(), flags.end(), true) != flags.end();
}

Task<std::expected<LearnedMappings, DynError>> LidPnMapping::learn_lid_pn_mappings(std::span<const LidPnPair> pairs,
                                                                                   LearningSource source,
                                                                                   std::int64_t now_seconds) {
  auto guard = co_await cache_->mapping_lock();
  co_return co_await learn_lid_pn_mappings(pairs, source, now_seconds, guard);
}

Task<std::expected<LearnedMappings, DynError>> LidPnMapping::learn_lid_pn_mappings(
    std::span<const LidPnPair> pairs, LearningSource source, std::int64_t now_seconds,
    const zadazi::runtime::MutexGuard& guard) {
  LearnedMappings out;
  out.rows.reserve(pairs.size());
  for (const auto& p : pairs) {
    if (p.lid.empty() || p.phone_number.empty()) continue;
    out.rows.push_back(
        {p.lid, p.phone_number, now_seconds, std::string(zadazi::store::learning_source_name(source)), now_seconds});
  }
  if (out.rows.empty()) co_return out;
  for (const auto& r : out.rows) {
    const bool known = co_await cache_->has_persisted_mapping(r.phone_number, r.lid);
    out.flags.push_back(!known);
  }
  if (auto stored = co_await backend_->put_lid_mappings(out.rows); !stored)
    co_return std::unexpected(DynError(std::move(stored.error())));
  for (const auto& r : out.rows) {
    LidPnEntry entry = entry_from_row(r);
    auto phone_number = entry.phone_number;
    auto lid = entry.lid;
    co_await cache_->put_mapping(std::move(entry), std::nullopt, guard);
    co_await cache_->mark_persisted(std::move(phone_number), std::move(lid));
  }
  co_return out;
}

Task<std::expected<LearnedMappings, DynError>> LidPnMapping::persist_lid_pn_mappings(std::span<const LidPnPair> pairs,
                                                                                     LearningSource source,
                                                                                     std::int64_t now_seconds,
                                                                                     bool migrate) {
  auto learned = co_await learn_lid_pn_mappings(pairs, source, now_seconds);
  if (!learned) co_return std::unexpected(std::move(learned.error()));
  // The update lock is free again: the migration takes it itself, row by row.
  if (migrate && migrate_ && learned->any_flagged()) co_await migrate_(*learned);
  co_return std::move(*learned);
}

Task<std::expected<void, DynError>> LidPnMapping::add_lid_pn_mapping(std::string_view lid, std::string_view pn,
                                                                     LearningSource source, std::int64_t now_seconds) {
  const LidPnPair pair{std::string(lid), std::string(pn)};
  auto learned = co_await persist_lid_pn_mappings(std::span<const LidPnPair>(&pair, 1), source, now_seconds);
  if (!learned) co_return std::unexpected(std::move(learned.error()));
  co_return std::expected<void, DynError>{};
}

}  // namespace orvalis::devices
