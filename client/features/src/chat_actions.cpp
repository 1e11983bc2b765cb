#include "orvalis/features/chat_actions.h"

#include <fmt/format.h>
#include <platform/log/log.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "message_schema/sync_action.schema.h"
#include "orvalis/client/app_state_link.h"
#include "orvalis/client/client.h"

namespace orvalis::features {

using zadazi::base::DynError;
using zadazi::base::make_error;
using zadazi::binary::Jid;

namespace {

constexpr std::string_view kChatActionsLog = "orvalis::features::chat_actions";

using K = IndexPartKind;
constexpr IndexPart lit(std::string_view t) { return {K::Literal, t}; }
constexpr IndexPart jid(std::string_view t) { return {K::Jid, t}; }
constexpr IndexPart flag(std::string_view t) { return {K::Bool, t}; }
constexpr IndexPart opt_jid(std::string_view t) { return {K::OptionalJid, t}; }
constexpr IndexPart text(std::string_view t) { return {K::Text, t}; }

constexpr std::array kPushName{lit("setting_pushName")};
constexpr std::array kDeleteChat{lit("deleteChat"), jid("chatJid"), text("deleteMedia")};
constexpr std::array kContact{lit("contact"), text("id")};
constexpr std::array kMarkRead{lit("markChatAsRead"), jid("chatJid")};
constexpr std::array kPin{lit("pin_v1"), jid("chatJid")};
constexpr std::array kLock{lit("lock"), jid("chatJid")};
constexpr std::array kMute{lit("mute"), jid("chatJid")};
constexpr std::array kStar{lit("star"), jid("remote"), text("id"), flag("fromMe"), opt_jid("participant")};
constexpr std::array kDeleteForMe{lit("deleteMessageForMe"), jid("remote"), text("id"), flag("fromMe"),
                                  opt_jid("participant")};
constexpr std::array kArchive{lit("archive"), jid("chatJid")};
constexpr std::array kClearChat{lit("clearChat"), jid("chatJid"), text("deleteStarred"), text("deleteMedia")};
constexpr std::array kFavorites{lit("favorites")};
constexpr std::array kRemoveRecentSticker{lit("removeRecentSticker"), text("filehash")};
constexpr std::array kFavoriteSticker{lit("favoriteSticker"), text("filehash")};

constexpr std::uint8_t kRegular = 0, kRegularLow = 1, kRegularHigh = 2, kCriticalBlock = 3, kCriticalUnblockLow = 4;

const SyncActionSpec kActions[] = {
    {"SettingPushName", "setting_pushName", "WAWebPushNameSync", kPushName, "pushNameSetting",
     "SyncActionValue.PushNameSetting", 1, kCriticalBlock, 0},
    {"DeleteChat", "deleteChat", "WAWebDeleteChatSync", kDeleteChat, "deleteChatAction",
     "SyncActionValue.DeleteChatAction", 6, kRegularHigh, 2},
    {"Contact", "contact", "WAWebContactSync", kContact, "contactAction", "SyncActionValue.ContactAction", 2,
     kCriticalUnblockLow, 0},
    {"MarkChatAsRead", "markChatAsRead", "WAWebMarkChatAsReadSync", kMarkRead, "markChatAsReadAction",
     "SyncActionValue.MarkChatAsReadAction", 3, kRegularLow, 2},
    {"Pin", "pin_v1", "WAWebPinChatSync", kPin, "pinAction", "SyncActionValue.PinAction", 5, kRegularLow, 1},
    {"LockChat", "lock", "WAWebLockChatSync", kLock, "lockChatAction", "SyncActionValue.LockChatAction", 7, kRegularLow,
     1},
    {"Mute", "mute", "WAWebMuteChatSync", kMute, "muteAction", "SyncActionValue.MuteAction", 2, kRegularHigh, 1},
    {"Star", "star", "WAWebStarMessageSync", kStar, "starAction", "SyncActionValue.StarAction", 2, kRegularHigh, 4},
    {"DeleteMessageForMe", "deleteMessageForMe", "WAWebDeleteMessageForMeSync", kDeleteForMe,
     "deleteMessageForMeAction", "SyncActionValue.DeleteMessageForMeAction", 3, kRegularHigh, 4},
    {"Archive", "archive", "WAWebArchiveChatSync", kArchive, "archiveChatAction", "SyncActionValue.ArchiveChatAction",
     3, kRegularLow, 2},
    {"ClearChat", "clearChat", "WAWebClearChatSync", kClearChat, "clearChatAction", "SyncActionValue.ClearChatAction",
     6, kRegularHigh, 2},
    {"Favorites", "favorites", "WAWebFavoritesSync", kFavorites, "favoritesAction", "SyncActionValue.FavoritesAction",
     1, kRegularHigh, 0},
    {"RemoveRecentSticker", "removeRecentSticker", "WAWebStickersRemoveRecentSyncAction", kRemoveRecentSticker,
     "removeRecentStickerAction", "SyncActionValue.RemoveRecentStickerAction", 7, kRegularLow, 0},
    {"FavoriteSticker", "favoriteSticker", "WAWebStickersFavoriteSyncAction", kFavoriteSticker, "stickerAction",
     "SyncActionValue.StickerAction", 7, kRegularLow, 0},
};

const SyncActionSpec& action_named(std::string_view name) { return *find_sync_action(name); }

message_schema::SyncActionValue stamped(client::Client& client) {
  message_schema::SyncActionValue value;
  value.timestamp = client.wall_clock_ms();
  return value;
}

ActionResult push(client::Client& client, std::string_view name, std::vector<std::string> args,
                  message_schema::SyncActionValue value) {
  AppStateMutationRequest request;
  request.action = &action_named(name);
  request.index_args = std::move(args);
  request.value = &value;
  co_return co_await push_app_state_mutation(client, std::move(request));
}

}  // namespace

std::span<const SyncActionSpec> sync_actions() noexcept { return kActions; }

const SyncActionSpec* find_sync_action(std::string_view name) noexcept {
  const auto found = std::find_if(std::begin(kActions), std::end(kActions), [&](const auto& s) { return s.name == name; });
  return found == std::end(kActions) ? nullptr : &*found;
}

std::string_view action_collection_name(const SyncActionSpec& action) noexcept {
  constexpr std::string_view kNames[] = {"regular", "regular_low", "regular_high", "critical_block",
                                         "critical_unblock_low"};
  return action.collection < std::size(kNames) ? kNames[action.collection] : std::string_view();
}

std::expected<std::string, DynError> build_action_index(const SyncActionSpec& action,
                                                        const std::vector<std::string>& args) {
  const auto placeholders = static_cast<std::size_t>(std::count_if(
      action.index.begin(), action.index.end(), [](const IndexPart& p) { return p.kind != IndexPartKind::Literal; }));
  if (placeholders != args.size()) {
    return std::unexpected(
        make_error("index args for action '{}': expected {}, got {}", action.index_name, placeholders, args.size()));
  }
  std::string out = "[";
  std::size_t next = 0;
  for (std::size_t i = 0; i < action.index.size(); ++i) {
    if (i > 0) out += ',';
    const auto& part = action.index[i];
    out += nlohmann::json(part.kind == IndexPartKind::Literal ? std::string(part.text) : args[next++]).dump();
  }
  out += ']';
  return out;
}

zadazi::runtime::Task<std::expected<void, DynError>> push_app_state_mutation(client::Client& client,
                                                                             AppStateMutationRequest request) {
  if (!request.action || !request.value) co_return std::unexpected(make_error("app-state mutation without an action"));
  auto index = build_action_index(*request.action, request.index_args);
  if (!index) co_return std::unexpected(std::move(index).error());
  co_return co_await client::send_app_state_mutation(client, std::string(action_collection_name(*request.action)),
                                                     std::move(*index), *request.value,
                                                     static_cast<std::int32_t>(request.action->version));
}

std::vector<std::string> message_key_args(const ActionMessageKey& key) {
  return {key.chat.to_string(), key.id, std::string(key.from_me ? "1" : "0"),
          key.participant ? key.participant->to_string() : std::string("0")};
}

ActionResult mark_chat_as_read(client::Client& client, Jid chat, bool read,
                               const message_schema::ChatActionRange* message_range) {
  auto value = stamped(client);
  auto& action = value.mark_chat_as_read_action.emplace();
  action.archived = read;  // the schema's first field is the read flag
  if (message_range) action.field2 = *message_range;
  const std::string_view state = read ? "read" : "unread";
  platform::log::debug(kChatActionsLog, "Marking chat {} as {}", zadazi::binary::redacted_jid(chat.parts()), state);
  std::vector<std::string> args{chat.to_string()};
  co_return co_await push(client, "MarkChatAsRead", std::move(args), std::move(value));
}

ActionResult pin_chat(client::Client& client, Jid chat, bool pinned) {
  auto value = stamped(client);
  value.pin_action.emplace().pinned = pinned;
  std::vector<std::string> args{chat.to_string()};
  co_return co_await push(client, "Pin", std::move(args), std::move(value));
}

ActionResult lock_chat(client::Client& client, Jid chat, bool locked) {
  auto value = stamped(client);
  value.lock_chat_action.emplace().locked = locked;
  std::vector<std::string> args{chat.to_string()};
  co_return co_await push(client, "LockChat", std::move(args), std::move(value));
}

ActionResult mute_chat(client::Client& client, Jid chat, std::optional<std::int64_t> mute_until) {
  auto value = stamped(client);
  auto& action = value.mute_action.emplace();
  action.muted = mute_until.has_value();
  action.mute_end_timestamp = mute_until.value_or(0);
  std::vector<std::string> args{chat.to_string()};
  co_return co_await push(client, "Mute", std::move(args), std::move(value));
}

ActionResult star_message(client::Client& client, ActionMessageKey key, bool starred) {
  auto value = stamped(client);
  value.star_action.emplace().starred = starred;
  auto args = message_key_args(key);
  co_return co_await push(client, "Star", std::move(args), std::move(value));
}

ActionResult archive_chat(client::Client& client, Jid chat, bool archived,
                          const message_schema::ChatActionRange* message_range) {
  auto value = stamped(client);
  auto& action = value.archive_chat_action.emplace();
  action.archived = archived;
  if (message_range) action.field2 = *message_range;
  std::vector<std::string> args{chat.to_string()};
  co_return co_await push(client, "Archive", std::move(args), std::move(value));
}

}  // namespace orvalis::features
