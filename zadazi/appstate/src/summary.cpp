#include "zadazi/appstate/summary.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace zadazi::appstate {

namespace {

// Sorted for a binary search.
constexpr auto kKnownActions = [] {
  std::array<std::string_view, 72> names = {"pin",
                                            "nux",
                                            "lock",
                                            "mute",
                                            "star",
                                            "pin_v1",
                                            "archive",
                                            "contact",
                                            "call_log",
                                            "sentinel",
                                            "clearChat",
                                            "favorites",
                                            "label_jid",
                                            "note_edit",
                                            "deleteChat",
                                            "label_edit",
                                            "shareOwnPn",
                                            "thread_pin",
                                            "deviceAgent",
                                            "lid_contact",
                                            "out_contact",
                                            "payment_tos",
                                            "quick_reply",
                                            "time_format",
                                            "payment_info",
                                            "pnForLidChat",
                                            "label_message",
                                            "customer_data",
                                            "label_sublist",
                                            "nct_salt_sync",
                                            "settings_sync",
                                            "markChatAsRead",
                                            "setting_locale",
                                            "status_privacy",
                                            "userStatusMute",
                                            "favoriteSticker",
                                            "primary_feature",
                                            "primary_version",
                                            "ai_thread_delete",
                                            "ai_thread_rename",
                                            "label_reordering",
                                            "marketingMessage",
                                            "setting_chatLock",
                                            "setting_pushName",
                                            "wasa_root_secret",
                                            "mark_chat_as_read",
                                            "external_web_beta",
                                            "deleteMessageForMe",
                                            "agentChatAssignment",
                                            "bot_welcome_request",
                                            "removeRecentSticker",
                                            "group_history_toggle",
                                            "avatar_updated_action",
                                            "biz_ai_settings_nudge",
                                            "setting_relayAllCalls",
                                            "subscriptions_sync_v2",
                                            "custom_payment_methods",
                                            "setting_unarchiveChats",
                                            "business_broadcast_list",
                                            "contact_manager_metadata",
                                            "merchant_payment_partner",
                                            "marketingMessageBroadcast",
                                            "waffle_account_link_state",
                                            "ctwaPerCustomerDataSharing",
                                            "interactive_message_action",
                                            "android_unsupported_actions",
                                            "business_broadcast_campaign",
                                            "setting_disableLinkPreviews",
                                            "agentChatAssignmentOpenedStatus",
                                            "detected_outcomes_status_action",
                                            "business_broadcast_insights_sync",
                                            "bb_pro_pending_customer_base_action"};
  std::sort(names.begin(), names.end());
  return names;
}();

constexpr std::size_t kShownGroups = 12;
constexpr std::size_t kReservedGroups = 64;

enum class ActionKind : std::uint8_t { Known, Unrecognised, None };

struct GroupKey {
  SyncdOperation operation;
  ActionKind kind;
  std::string_view name;  // the known name; empty otherwise
  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

struct GroupKeyHash {
  std::size_t operator()(const GroupKey& k) const noexcept {
    return std::hash<std::string_view>{}(k.name) * 31 + static_cast<std::size_t>(k.kind) * 7 +
           static_cast<std::size_t>(k.operation);
  }
};

struct Group {
  GroupKey key;
  std::size_t count = 0;
  std::size_t first = 0;
};

GroupKey key_of(const Mutation& m) {
  if (m.index.empty()) return {m.operation, ActionKind::None, {}};
  const std::string_view name = m.index.front();
  if (is_known_action(name)) return {m.operation, ActionKind::Known, name};
  return {m.operation, ActionKind::Unrecognised, {}};
}

bool ranks_before(const Group& a, const Group& b) { return a.count != b.count ? a.count > b.count : a.first < b.first; }

void write_group(std::string& out, const Group& g) {
  out += g.key.operation == SyncdOperation::REMOVE ? "REMOVE" : "SET";
  switch (g.key.kind) {
    case ActionKind::Known:
      out += ' ';
      out += g.key.name;
      break;
    case ActionKind::Unrecognised:
      out += " <unknown-command>";
      break;
    case ActionKind::None:
      out += " <no-command>";
      break;
  }
  if (g.count > 1) {
    out += "\u00d7";
    out += std::to_string(g.count);
  }
}

}  // namespace

bool is_known_action(std::string_view name) noexcept {
  return std::binary_search(kKnownActions.begin(), kKnownActions.end(), name);
}

std::string summarize_mutations(std::span<const Mutation> mutations) {
  if (mutations.empty()) return {};
  std::unordered_map<GroupKey, Group, GroupKeyHash> groups;
  groups.reserve(std::min(mutations.size(), kReservedGroups));
  for (std::size_t i = 0; i < mutations.size(); ++i) {
    const auto key = key_of(mutations[i]);
    auto [it, created] = groups.try_emplace(key, Group{key, 0, i});
    ++it->second.count;
  }
  std::vector<Group> shown;
  shown.reserve(kShownGroups + 1);
  for (const auto& [key, g] : groups) {
    shown.insert(std::upper_bound(shown.begin(), shown.end(), g, ranks_before), g);
    if (shown.size() > kShownGroups) shown.pop_back();
  }
  std::size_t hidden = mutations.size();
  std::string out;
  for (const auto& g : shown) {
    if (!out.empty()) out += ", ";
    write_group(out, g);
    hidden -= g.count;
  }
  if (hidden > 0) {
    out += ", \u2026 +";
    out += std::to_string(hidden);
    out += " more";
  }
  return out;
}

}  // namespace zadazi::appstate
