#include "zadazi/messages/app_state_mutations.h"

#include <algorithm>

#include "message_schema/app_state_patch.schema.h"
#include "message_schema/sync_action.schema.h"
#include "zadazi/appstate/validation.h"

namespace zadazi::messages {

namespace {

constexpr std::size_t kLinearSearchLimit = 64;

std::optional<IndexMac> index_mac_of(const message_schema::SyncdMutation& mutation) {
  if (!mutation.record || !mutation.record->index || !mutation.record->index->blob) return std::nullopt;
  const std::string& blob = *mutation.record->index->blob;
  if (blob.size() != IndexMac{}.size()) return std::nullopt;
  IndexMac mac;
  std::copy(blob.begin(), blob.end(), mac.begin());
  return mac;
}

std::string_view name_of(appstate::WAPatchName collection) {
  return appstate::collection_name(collection).value_or("unknown");
}

std::optional<base::DynError> failure_of(appstate::ValidationResult checked) {
  if (checked) return std::nullopt;
  return base::DynError(std::move(*checked.error()));
}

}  // namespace

std::optional<PnForLidChat> parse_pn_for_lid_chat_action(const appstate::Mutation& mutation) {
  if (mutation.index.size() != 2 || mutation.index[0] != "pnForLidChat" ||
      mutation.operation != appstate::SyncdOperation::SET)
    return std::nullopt;
  auto lid = binary::parse_jid(mutation.index[1]);
  if (!lid) return std::nullopt;
  if (!mutation.value || !mutation.value->pn_for_lid_chat_action || !mutation.value->pn_for_lid_chat_action->pn_jid)
    return std::nullopt;
  auto pn = binary::parse_jid(*mutation.value->pn_for_lid_chat_action->pn_jid);
  if (!pn) return std::nullopt;
  if (pn->server != binary::JidServer::Pn || lid->server != binary::JidServer::Lid ||
      !binary::is_plain_phone_user(*pn) || !binary::is_plain_phone_user(*lid))
    return std::nullopt;
  return PnForLidChat{std::move(*lid), std::move(*pn)};
}

const message_schema::StatusPrivacyAction* status_privacy_action(const appstate::Mutation& mutation) noexcept {
  if (mutation.operation != appstate::SyncdOperation::SET || mutation.index.size() != 1 ||
      mutation.index[0] != "status_privacy" || !mutation.value)
    return nullptr;
  const auto& action = mutation.value->status_privacy_action;
  if (!action || !action->mode) return nullptr;
  return &*action;
}

std::vector<IndexMac> collect_unique_index_macs(std::span<const message_schema::SyncdMutation> mutations) {
  std::vector<IndexMac> macs;
  macs.reserve(mutations.size());
  const bool small = mutations.size() <= kLinearSearchLimit;
  for (const auto& mutation : mutations) {
    auto mac = index_mac_of(mutation);
    if (!mac) continue;
    if (small && std::find(macs.begin(), macs.end(), *mac) != macs.end()) continue;
    macs.push_back(*mac);
  }
  if (!small) {
    std::sort(macs.begin(), macs.end());
    macs.erase(std::unique(macs.begin(), macs.end()), macs.end());
  }
  return macs;
}

base::DynError attach_committed_mutations(base::DynError error, std::vector<appstate::Mutation> mutations,
                                          const appstate::HashState& state, appstate::WAPatchName collection) {
  if (mutations.empty()) return error;
  return base::DynError(appstate::CommittedMutationsError{std::move(mutations), state, collection, std::move(error)});
}

std::optional<base::DynError> validate_snapshot(const message_schema::SyncdSnapshot& snapshot,
                                                appstate::WAPatchName collection) {
  const auto name = name_of(collection);
  if (snapshot.version) {
    if (auto failed = failure_of(appstate::validate_snapshot_version(snapshot, name))) return failed;
  }
  if (snapshot.key_id) {
    if (auto failed = validate_snapshot_key(name, snapshot)) return failed;
  }
  for (const auto& record : snapshot.records) {
    if (auto failed = failure_of(appstate::validate_snapshot_record(record, name))) return failed;
  }
  return std::nullopt;
}

std::optional<base::DynError> validate_snapshot_key(std::string_view collection,
                                                    const message_schema::SyncdSnapshot& snapshot) {
  auto checked = appstate::validate_snapshot_mac_and_key(snapshot, collection);
  if (checked) return std::nullopt;
  const auto& metric = checked.error()->metric();
  if (metric && (*metric == "MISSING_SNAPSHOT_MAC" || *metric == "MISSING_SNAPSHOT_KEY_ID")) {
    return base::ContextAdder(checked.error()->display())(
        appstate::AppStateError(appstate::AppStateError::Kind::SnapshotMACMissing));
  }
  return base::DynError(std::move(*checked.error()));
}

}  // namespace zadazi::messages
