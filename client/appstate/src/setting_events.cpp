#include "internal/setting_events.h"

#include <platform/log/log.h>

#include "message_schema/sync_action.schema.h"

namespace orvalis::appstate_internal {

namespace {

using appstate::MutationOutcome;
using client::EventType;
using OutcomeKind = MutationOutcome::Kind;
using Value = message_schema::SyncActionValue;

constexpr MutationOutcome kNotMine{OutcomeKind::Unclaimed, {}};

SettingOutcome handled(EventType type, std::string_view label, client::AppStateActionEvent event) {
  return {{OutcomeKind::Applied, label}, SettingEvent{type, std::move(event)}};
}
SettingOutcome no_value(std::string_view label) { return {{OutcomeKind::MissingPayload, label}, std::nullopt}; }
SettingOutcome skipped(std::string_view reason) { return {{OutcomeKind::Skipped, reason}, std::nullopt}; }

// The part of the value the action owns, moved into a value of its own.
template <typename Part>
std::shared_ptr<const Value> take(message_schema::Box<Part> Value::*field, Value& value) {
  auto out = std::make_shared<Value>();
  (*out).*field = std::move(value.*field);
  return out;
}

SettingOutcome quick_reply(zadazi::appstate::Mutation& m, client::AppStateActionEvent e) {
  if (m.index.size() < 2) {
    platform::log::warn("orvalis::features::quick_replies", "Skipping quick_reply mutation: missing id in index");
    return skipped("missing-id");
  }
  if (!m.value || !m.value->quick_reply_action) return no_value("QuickReplyUpdate");
  e.id = m.index[1];
  e.action = take(&Value::quick_reply_action, *m.value);
  return handled(EventType::QuickReplyUpdate, "QuickReplyUpdate", std::move(e));
}

template <typename Part>
SettingOutcome setting(zadazi::appstate::Mutation& m, client::AppStateActionEvent e,
                       message_schema::Box<Part> Value::*field, std::optional<bool> Part::*flag, EventType type,
                       std::string_view label) {
  if (!m.value) return no_value(label);
  const auto& record = (*m.value).*field;
  if (!record || !((*record).*flag)) return no_value(label);
  e.value = *((*record).*flag);
  e.action = take(field, *m.value);
  return handled(type, label, std::move(e));
}

SettingOutcome sticker(zadazi::appstate::Mutation& m, client::AppStateActionEvent e, bool favourite) {
  if (m.index.size() < 2 || m.index[1].empty()) {
    platform::log::warn("orvalis::features::stickers", "Skipping sticker mutation: missing filehash in index");
    return skipped("missing-filehash");
  }
  e.filehash = m.index[1];
  if (favourite) {
    // The action's favourite flag gates the event; true and false both count.
    if (!m.value || !m.value->sticker_action || !m.value->sticker_action->field9)
      return no_value("FavoriteStickerUpdate");
    e.action = take(&Value::sticker_action, *m.value);
    return handled(EventType::FavoriteStickerUpdate, "FavoriteStickerUpdate", std::move(e));
  }
  if (m.value && m.value->remove_recent_sticker_action) {
    e.action = take(&Value::remove_recent_sticker_action, *m.value);
  } else {
    auto empty = std::make_shared<Value>();
    empty->remove_recent_sticker_action.emplace();
    e.action = std::move(empty);
  }
  return handled(EventType::RemoveRecentStickerUpdate, "RemoveRecentStickerUpdate", std::move(e));
}

}  // namespace

SettingOutcome apply_setting_or_sticker(zadazi::appstate::Mutation& m, client::AppStateActionEvent event) {
  if (m.operation == zadazi::appstate::SyncdOperation::REMOVE || m.index.empty()) return {kNotMine, std::nullopt};
  const std::string& action = m.index[0];
  if (action == "quick_reply") return quick_reply(m, std::move(event));
  if (action == "setting_disableLinkPreviews")
    return setting(m, std::move(event), &Value::disable_link_previews_setting,
                   &message_schema::DisableLinkPreviewsSetting::disabled, EventType::DisableLinkPreviewsUpdate,
                   "DisableLinkPreviewsUpdate");
  if (action == "setting_unarchiveChats")
    return setting(m, std::move(event), &Value::unarchive_chats_setting, &message_schema::UnarchiveChatsSetting::field1,
                   EventType::UnarchiveChatsSettingUpdate, "UnarchiveChatsSettingUpdate");
  if (action == "favoriteSticker") return sticker(m, std::move(event), true);
  if (action == "removeRecentSticker") return sticker(m, std::move(event), false);
  if (action == "favorites") {
    if (!m.value || !m.value->favorites_action) return no_value("FavoritesUpdate");
    event.action = take(&Value::favorites_action, *m.value);
    return handled(EventType::FavoritesUpdate, "FavoritesUpdate", std::move(event));
  }
  return {kNotMine, std::nullopt};
}

}  // namespace orvalis::appstate_internal
