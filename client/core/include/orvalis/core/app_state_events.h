// The payload of the events that applied app-state mutations raise (pin, mute, archive, star, contact,
// labels, call log, push name and the other account settings). The event's type names the action; `action`
// holds only the part of the mutation's value that the action owns.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zadazi/binary/jid.h"

namespace message_schema {
struct SyncActionValue;
}

namespace orvalis::client {

struct AppStateActionEvent {
  std::optional<zadazi::binary::Jid> jid;  // the chat, or the call's creator
  std::chrono::system_clock::time_point timestamp{};
  std::optional<std::chrono::system_clock::time_point> value_timestamp;
  std::shared_ptr<const message_schema::SyncActionValue> action;
  bool full_sync = false;
  // Message keys (star, delete for me, message labels).
  std::string message_id;
  bool from_me = false;
  std::optional<zadazi::binary::Jid> participant;
  std::string label_id;
  std::string call_id;
  bool delete_starred = false;  // clearChat
  bool delete_media = false;    // clearChat, deleteChat
  bool flag = false;            // lock: locked; userStatusMute: muted
  std::string id;               // QuickReplyUpdate
  std::string filehash;         // FavoriteStickerUpdate, RemoveRecentStickerUpdate
  bool value = false;           // DisableLinkPreviewsUpdate, UnarchiveChatsSettingUpdate
  // SelfPushNameUpdated.
  std::string old_name;
  std::string new_name;
};

// AppStateSyncError: the collections a sync left unsynced, by their names ("regular_high"), and bit 6 of the
// client's lifecycle snapshot when it was published.
struct AppStateSyncErrorEvent {
  std::vector<std::string> fatal;
  std::vector<std::string> retryable;
  std::vector<std::string> skipped;
  bool lifecycle_bit = false;
};

}  // namespace orvalis::client
