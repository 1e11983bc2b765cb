#include "zadazi/messages/app_state_mutations.h"

#include <algorithm>

#include "message_schema/sync_action.schema.h"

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

}  // namespace zadazi::messages
