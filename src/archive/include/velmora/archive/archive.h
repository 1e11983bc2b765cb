// One account's encrypted archive ("archive.db"): every chat and message the application has seen. An
// Archive holds exactly one connection, is owned by the worker and used from one thread, one operation at
// a time. Operations that must apply together run in a savepoint named "batch", which folds into a
// caller's outer savepoint when one is open. Every operation returns the database error unchanged unless
// it says otherwise; a missing row is never an error; a guard that does not match changes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvalis/sqlite_storage/sql/connection.h"
#include "velmora/archive/archive_key.h"
#include "velmora/archive/records.h"

namespace velmora::archive {

namespace sql = orvalis::sqlite_storage::sql;

// Where an account's key is kept: the Secret Service, or (only when the user asks for it on the command
// line) the basic store, a 0600 file beside the archive.
enum class KeyStorage : std::uint8_t { SecretService, BasicFile };
[[nodiscard]] std::unique_ptr<platform::os::CredentialStore> make_key_store(KeyStorage storage,
                                                                            const std::filesystem::path& archive_path);

// The LIKE pattern of a search text: trimmed, lower-cased, with backslash, % and _ escaped, inside two %; none when
// the text is blank.
[[nodiscard]] std::optional<std::string> like_pattern(std::string_view text);

class Archive {
 public:
  // Fetches or makes the key, creates or converts the file, unlocks it, brings it to the current schema.
  [[nodiscard]] static Result<Archive> open(const std::filesystem::path& path, platform::os::CredentialStore& store);
  // A connection to the file at `path`, unlocked with `key` (created when missing).
  [[nodiscard]] static Result<sql::Connection> open_encrypted(const std::filesystem::path& path, const ArchiveKey& key,
                                                              bool read_only = false);
  [[nodiscard]] static Result<void> unlock(sql::Connection& conn, const ArchiveKey& key);
  // Ends a batch: RELEASE, or on its failure the roll-back, returning the release's error.
  [[nodiscard]] static Result<void> finish_batch(sql::Connection& conn);
  [[nodiscard]] static Result<void> migrate_favorites(sql::Connection& conn);
  [[nodiscard]] static Result<void> prune_orphan_receipts(sql::Connection& conn);

  Archive(Archive&&) noexcept = default;
  Archive& operator=(Archive&&) noexcept = default;

  // Runs `body` inside a savepoint "batch": released when it succeeds, rolled back on its first error.
  template <typename F>
  auto in_batch(F&& body) -> decltype(body()) {
    if (auto begun = run("SAVEPOINT batch"); !begun) return std::unexpected(std::move(begun).error());
    auto result = body();
    if (!result) {
      roll_back_batch();
      return result;
    }
    if (auto finished = finish_batch(conn_); !finished) return std::unexpected(std::move(finished).error());
    return result;
  }

  [[nodiscard]] sql::Connection& connection() noexcept { return conn_; }

  // ---- chat rows and settings ----
  [[nodiscard]] Result<void> ensure_chat(std::string_view id, std::string_view name);
  [[nodiscard]] Result<void> upsert_chat(const ChatRow& row);
  [[nodiscard]] Result<void> set_group_subject(std::string_view id, std::string_view name);
  [[nodiscard]] Result<void> update_group_info(std::string_view id, std::optional<std::string_view> name,
                                               std::span<const std::string> participants, bool read_only);
  [[nodiscard]] Result<void> set_participants(std::string_view id, std::span<const std::string> participants);
  [[nodiscard]] Result<void> set_group_description(std::string_view id, std::string_view text);
  [[nodiscard]] Result<void> set_info_locked(std::string_view id, bool locked);
  [[nodiscard]] Result<void> set_info_locked_and_admin(std::string_view id, bool info_locked, bool admin);
  [[nodiscard]] Result<void> set_group_settings(std::string_view id, const content::GroupSettings& settings);
  [[nodiscard]] Result<void> set_left(std::string_view id, bool left);
  [[nodiscard]] Result<void> set_pinned(std::string_view id, bool pinned, std::int64_t ts);
  [[nodiscard]] Result<void> set_pinned_now(std::string_view id, bool pinned);
  [[nodiscard]] Result<void> set_archived(std::string_view id, bool archived, std::int64_t ts);
  [[nodiscard]] Result<void> unarchive_for_new_message(std::string_view id, std::int64_t ts);
  [[nodiscard]] Result<void> set_muted_until(std::string_view id, std::optional<std::int64_t> muted_until,
                                             std::int64_t ts);
  [[nodiscard]] Result<void> set_muted_until_now(std::string_view id, std::optional<std::int64_t> muted_until);
  [[nodiscard]] Result<void> set_locked(std::string_view id, bool locked, std::int64_t ts);
  [[nodiscard]] Result<void> set_locked_now(std::string_view id, bool locked);
  [[nodiscard]] Result<void> set_locked_if_unsynced(std::string_view id, bool locked);
  [[nodiscard]] Result<bool> set_ephemeral_expiration(std::string_view id, std::uint32_t seconds,
                                                      std::int64_t setting_time);
  [[nodiscard]] Result<std::optional<std::uint32_t>> chat_ephemeral_expiration(std::string_view id);
  [[nodiscard]] Result<void> set_notification_sound(std::string_view id,
                                                    const std::optional<settings::NotificationSound>& sound);
  [[nodiscard]] Result<void> set_voice_speed(std::string_view id, std::optional<double> speed);
  [[nodiscard]] Result<void> mark_history_start(std::string_view id);
  [[nodiscard]] Result<bool> history_start(std::string_view id);
  [[nodiscard]] Result<void> bump_last_activity(std::string_view id, std::int64_t t);

  // ---- chat list ----
  [[nodiscard]] Result<std::optional<ChatRow>> chat(std::string_view id);
  [[nodiscard]] Result<std::vector<ChatRow>> chats();
  [[nodiscard]] Result<bool> has_call_entry_near(std::string_view chat, bool from_me, std::string_view id,
                                                 std::int64_t t);
  [[nodiscard]] Result<std::vector<std::string>> call_entry_ids_near(std::string_view chat, bool from_me,
                                                                     std::int64_t t);
  [[nodiscard]] Result<std::vector<StoredMessage>> recent_call_messages(std::int64_t limit);

  // ---- filing and updates ----
  [[nodiscard]] Result<bool> is_removed(std::string_view chat, std::string_view id);
  [[nodiscard]] Result<void> delete_message_pin(std::string_view chat, std::string_view id);
  // Refuses, storing nothing, a message whose content, quote, reactions or mentions cannot be written.
  [[nodiscard]] Result<void> store_message(const StoredMessage& message,
                                           std::optional<std::span<const std::uint8_t>> raw = std::nullopt);
  [[nodiscard]] Result<bool> set_message_status(std::string_view chat, std::string_view id, MessageStatus status,
                                                std::int64_t time);
  [[nodiscard]] Result<bool> mark_played(std::string_view chat, std::string_view id);
  [[nodiscard]] Result<std::vector<std::string>> raise_outgoing_status(std::string_view chat, std::int64_t until,
                                                                       MessageStatus status, std::int64_t time);
  [[nodiscard]] Result<bool> set_message_content(std::string_view chat, std::string_view id,
                                                 const content::Content& content, bool edited);
  [[nodiscard]] Result<void> update_message_content(std::string_view chat, std::string_view id,
                                                    const content::Content& content,
                                                    std::span<const content::MentionRef> mentions,
                                                    std::optional<std::span<const std::uint8_t>> thumbnail,
                                                    bool forwarded);
  [[nodiscard]] Result<bool> edit_message(std::string_view chat, std::string_view id, const content::Content& content,
                                          std::span<const content::MentionRef> mentions);
  [[nodiscard]] Result<std::optional<StoredMessage>> set_reaction(std::string_view chat, std::string_view id,
                                                                  std::string_view sender, bool from_me,
                                                                  std::string_view emoji);
  [[nodiscard]] Result<bool> move_to_server_time(std::string_view chat, std::string_view id, std::int64_t server_time);
  [[nodiscard]] Result<bool> store_motion_clip(std::string_view chat, std::string_view parent, std::string_view sender,
                                               std::span<const std::uint8_t> raw);
  [[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>> motion_clip(std::string_view chat,
                                                                             std::string_view parent);
  struct ClipPath {
    std::string chat;
    std::string id;
    std::filesystem::path path;
  };
  [[nodiscard]] Result<std::vector<ClipPath>> motion_clip_paths();
  [[nodiscard]] Result<std::optional<std::string>> broadcast_list(std::string_view chat, std::string_view id);
  [[nodiscard]] Result<void> set_broadcast_list(std::string_view chat, std::string_view id, std::string_view list);
  [[nodiscard]] Result<std::optional<std::string>> chat_for_broadcast_message(std::string_view list,
                                                                              std::string_view id);

  // ---- message reads ----
  [[nodiscard]] Result<std::optional<StoredMessage>> message(std::string_view chat, std::string_view id);
  [[nodiscard]] Result<std::vector<StoredMessage>> messages_before(std::string_view chat,
                                                                   const std::optional<MessageCursor>& cursor,
                                                                   std::int64_t limit);
  [[nodiscard]] Result<std::vector<StoredMessage>> messages_between(std::string_view chat, std::int64_t since,
                                                                    const MessageCursor& cursor, std::int64_t limit);
  [[nodiscard]] Result<std::optional<StoredMessage>> first_message(std::string_view chat);
  [[nodiscard]] Result<std::optional<std::string>> latest_message_id_from(std::string_view chat,
                                                                          std::string_view sender);
  [[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>> raw_message(std::string_view chat,
                                                                             std::string_view id);
  // The attachment files of the messages matching `condition` (over `messages m`, parameters ?1, ?2 ...).
  // The condition is the archive's own fixed text, never outside input.
  using Binder = std::function<void(sql::Statement&)>;
  [[nodiscard]] Result<std::vector<std::filesystem::path>> media_files(std::string_view condition, const Binder& bind);

  // ---- searches ----
  // Newest first; a blank search text finds nothing.
  [[nodiscard]] Result<std::vector<StoredMessage>> search_messages(std::string_view text, std::int64_t limit);
  // Newest first within [from, to); a blank text lists the range (disappearing-timer notices left out).
  [[nodiscard]] Result<std::vector<StoredMessage>> search_chat_messages(std::string_view chat, std::string_view text,
                                                                        std::optional<std::int64_t> from,
                                                                        std::optional<std::int64_t> to,
                                                                        std::int64_t limit);
  [[nodiscard]] Result<std::optional<std::string>> latest_live_location_id(std::string_view chat,
                                                                           std::string_view sender, std::int64_t since);
  [[nodiscard]] Result<std::optional<std::string>> sole_live_location_id(std::string_view chat, std::string_view sender,
                                                                         std::int64_t since);

 private:
  explicit Archive(sql::Connection conn) noexcept : conn_(std::move(conn)) {}
  Result<void> run(const char* sql);
  void roll_back_batch() noexcept;

  sql::Connection conn_;
};

}  // namespace velmora::archive
