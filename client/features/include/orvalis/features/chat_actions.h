// Chat actions: marking a chat read or unread, pinning, locking, muting, archiving a chat and starring a
// message. Each is one app-state mutation, encrypted with the newest app-state sync key and sent as a patch
// of the action's collection, from where the phone and the other companions pick it up. The table of the
// actions the client can push, the index of one mutation (a JSON array of strings) and the generic push.
#pragma once

#include <zadazi/base/dyn_error.h>
#include <zadazi/binary/jid.h>
#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace message_schema {
struct SyncActionValue;
struct ChatActionRange;
}  // namespace message_schema
namespace orvalis::client {
class Client;
}

namespace orvalis::features {

enum class IndexPartKind : std::uint8_t { Literal, Jid, Bool, OptionalJid, Text };
struct IndexPart {
  IndexPartKind kind = IndexPartKind::Literal;
  std::string_view text;  // the literal, or the placeholder's name
};

struct SyncActionSpec {
  std::string_view name;
  std::string_view index_name;
  std::string_view web_name;
  std::span<const IndexPart> index;
  std::string_view value_field;
  std::string_view value_type;
  std::uint32_t version = 0;
  std::uint8_t collection = 0;  // 0 regular, 1 regular_low, 2 regular_high, 3 critical_block, 4 critical_unblock_low
  std::uint8_t target = 0;      // 0 nothing, 1 a chat, 2 a chat with a message range, 4 one message
};

// Every pushable action, in table order; none for a name not in it.
[[nodiscard]] std::span<const SyncActionSpec> sync_actions() noexcept;
[[nodiscard]] const SyncActionSpec* find_sync_action(std::string_view name) noexcept;
[[nodiscard]] std::string_view action_collection_name(const SyncActionSpec& action) noexcept;

// The index bytes: the template's literals and the arguments (one per placeholder) as a JSON array.
[[nodiscard]] std::expected<std::string, zadazi::base::DynError> build_action_index(
    const SyncActionSpec& action, const std::vector<std::string>& args);

struct AppStateMutationRequest {
  const SyncActionSpec* action = nullptr;
  std::vector<std::string> index_args;
  const message_schema::SyncActionValue* value = nullptr;
};

// Succeeds once the server has taken the patch.
[[nodiscard]] zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> push_app_state_mutation(
    client::Client& client, AppStateMutationRequest request);

// The message a star names.
struct ActionMessageKey {
  zadazi::binary::Jid chat;
  std::string id;
  bool from_me = false;
  std::optional<zadazi::binary::Jid> participant;
};

// The four index arguments of a message-level action: chat, id, "1"/"0", participant or "0".
[[nodiscard]] std::vector<std::string> message_key_args(const ActionMessageKey& key);

using ActionResult = zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>>;

[[nodiscard]] ActionResult mark_chat_as_read(client::Client& client, zadazi::binary::Jid chat, bool read,
                                             const message_schema::ChatActionRange* message_range = nullptr);
[[nodiscard]] ActionResult pin_chat(client::Client& client, zadazi::binary::Jid chat, bool pinned);
[[nodiscard]] ActionResult lock_chat(client::Client& client, zadazi::binary::Jid chat, bool locked);
// None unmutes; an end time in milliseconds mutes until then.
[[nodiscard]] ActionResult mute_chat(client::Client& client, zadazi::binary::Jid chat,
                                     std::optional<std::int64_t> mute_until);
[[nodiscard]] ActionResult star_message(client::Client& client, ActionMessageKey key, bool starred);
[[nodiscard]] ActionResult archive_chat(client::Client& client, zadazi::binary::Jid chat, bool archived,
                                        const message_schema::ChatActionRange* message_range = nullptr);

}  // namespace orvalis::features
