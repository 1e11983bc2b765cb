// One account's encrypted archive ("archive.db"): every chat and message the application has seen. An
// Archive holds exactly one connection, is owned by the worker and used from one thread, one operation at
// a time. Operations that must apply together run in a savepoint named "batch", which folds into a
// caller's outer savepoint when one is open. Every operation returns the database error unchanged unless
// it says otherwise; a missing row is never an error; a guard that does not match changes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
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

// A chat's value still to be pushed to the phone.
struct PendingValue {
  std::string chat;
  std::int64_t value = 0;
};
struct PendingUnread {
  std::string chat;
  std::int64_t value = 0;
  std::int64_t last_activity = 0;
};
// What a clearing or deletion removed: the media files its messages named, and whether the chat row changed.
struct RemovalOutcome {
  std::vector<std::filesystem::path> files;
  bool chat_touched = false;
};

// A time from the phone where seconds are kept: above 100,000,000,000 it is milliseconds; below 1 it is 0.
[[nodiscard]] std::int64_t phone_time_to_seconds(std::int64_t t) noexcept;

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

  // ---- meta keys, contacts, LID mappings ----
  [[nodiscard]] Result<std::optional<std::string>> meta(std::string_view key);
  [[nodiscard]] Result<void> set_meta(std::string_view key, std::string_view value);
  // A setting from the phone with its time: an older one than the stored changes nothing. The value in force.
  [[nodiscard]] Result<bool> set_unarchive_chats(bool value, std::int64_t at);
  [[nodiscard]] Result<bool> set_link_previews_disabled(bool value, std::int64_t at);
  [[nodiscard]] Result<void> upsert_contact(const ContactRow& row);
  [[nodiscard]] Result<std::optional<ContactRow>> contact(std::string_view id);
  [[nodiscard]] Result<std::vector<ContactRow>> contacts();
  [[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> lid_mappings();
  // A LID address with a known phone number becomes that number's address; any other text stays.
  [[nodiscard]] Result<std::string> resolve_lid(std::string_view jid);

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

  // ---- read state ----
  [[nodiscard]] Result<void> increment_unread(std::string_view id);
  [[nodiscard]] Result<std::optional<std::int64_t>> read_through(std::string_view id);
  [[nodiscard]] Result<void> read_through_message(std::string_view id, std::string_view message_id);
  [[nodiscard]] Result<void> read_through_time(std::string_view id, std::int64_t t);
  [[nodiscard]] Result<void> mark_chat_read(std::string_view id);
  [[nodiscard]] Result<void> queue_read_push(std::string_view id);
  [[nodiscard]] Result<std::vector<PendingValue>> pending_reads();
  [[nodiscard]] Result<void> clear_pending_read(std::string_view id, std::int64_t v);
  [[nodiscard]] Result<bool> mark_chat_unread(std::string_view id);
  [[nodiscard]] Result<std::vector<PendingUnread>> pending_unreads();
  [[nodiscard]] Result<void> clear_pending_unread(std::string_view id, std::int64_t v);
  [[nodiscard]] Result<void> set_marked_unread_synced(std::string_view id, bool flag);
  [[nodiscard]] Result<void> set_marked_unread_if_settled(std::string_view id, bool flag);
  [[nodiscard]] Result<void> set_unread_count(std::string_view id, std::uint32_t n);
  [[nodiscard]] Result<std::uint32_t> unread_after_read_through(std::string_view id, std::uint32_t n);
  [[nodiscard]] Result<std::optional<std::int64_t>> latest_message_time(std::string_view id, std::int64_t t);
  // (message id, sender) of the unread incoming messages, newest first.
  [[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> unread_incoming_ids(std::string_view id,
                                                                                             std::int64_t limit);
  using MentionTest = std::function<bool(const content::MentionRef&)>;
  [[nodiscard]] Result<std::optional<std::string>> newest_unread_mention(std::string_view id, std::int64_t limit,
                                                                         const MentionTest& names_account);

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

  // ---- removal and clearing ----
  [[nodiscard]] Result<void> add_pending_removal(std::string_view account, std::string_view chat, std::string_view id);
  [[nodiscard]] Result<void> drop_pending_removal(std::string_view chat, std::string_view id);
  [[nodiscard]] Result<void> confirm_removal(std::string_view account, std::span<const std::string> chats,
                                             std::string_view id);
  // Records the removal under every chat of the list and deletes the message; whether a row was deleted.
  [[nodiscard]] Result<bool> remove_messages(std::span<const std::string> chats, std::string_view id);
  [[nodiscard]] Result<bool> remove_message(std::string_view chat, std::string_view id);
  [[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> pending_removals(std::string_view account);
  [[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> confirmed_removals(std::string_view account);
  [[nodiscard]] Result<std::vector<std::string>> removed_ids(std::string_view chat);
  [[nodiscard]] Result<std::optional<std::int64_t>> chat_removal_through(std::string_view chat);
  [[nodiscard]] Result<RemovalOutcome> clear_chat_through(std::string_view chat, std::int64_t through,
                                                          bool delete_chat_too);
  [[nodiscard]] Result<RemovalOutcome> delete_chat(std::string_view chat);
  [[nodiscard]] Result<RemovalOutcome> empty_chat(std::string_view chat);
  [[nodiscard]] Result<void> delete_chat_rows(std::string_view chat);

  // ---- message pins ----
  // The newest pin or unpin wins (same time: the later written); a pin of a removed or revoked message writes
  // nothing. Whether a row was written.
  [[nodiscard]] Result<bool> upsert_message_pin(std::string_view chat, std::string_view id, bool pinned,
                                                std::int64_t pinned_at, std::int64_t expires_at, bool by_me,
                                                std::string_view sender);
  // The ids of at most three active pins, newest first, skipping removed and revoked messages.
  [[nodiscard]] Result<std::vector<std::string>> active_pin_ids(std::string_view chat, std::int64_t now);
  [[nodiscard]] Result<bool> pin_limit_reached(std::string_view chat, std::int64_t now, std::string_view id);
  // At most three active pins whose messages are stored, newest pin first.
  [[nodiscard]] Result<std::vector<PinnedMessageRow>> pinned_messages(std::string_view chat, std::int64_t now);

  // ---- group receipts ----
  // Keeps the highest status and the earliest times per member; statuses other than 3, 4, 5 are ignored.
  [[nodiscard]] Result<bool> merge_group_receipt(std::string_view chat, std::string_view id,
                                                 std::string_view recipient, MessageStatus status, std::int64_t time);
  // All or none of the list, then the audience rule when the message has an audience.
  [[nodiscard]] Result<bool> merge_group_receipts(std::string_view chat, std::string_view id,
                                                  std::span<const ReceiptUpdate> receipts);
  // The message reaches what every audience member reached, at the latest of their times.
  [[nodiscard]] Result<bool> apply_group_receipts(std::string_view chat, std::string_view id);
  // The first receipt counts; the rows go once the message is stored. The last raise that changed it.
  [[nodiscard]] Result<std::optional<std::pair<MessageStatus, std::int64_t>>> fold_early_receipts(
      std::string_view chat, std::string_view id);
  // Only for an own stored message; anything else fails with the not-found error and writes nothing.
  [[nodiscard]] Result<void> set_group_audience(std::string_view chat, std::string_view id,
                                                std::span<const std::string> recipients);
  [[nodiscard]] Result<bool> has_group_audience(std::string_view chat, std::string_view id);
  [[nodiscard]] Result<std::vector<MemberReceipt>> message_receipts(std::string_view chat, std::string_view id);
  [[nodiscard]] Result<std::vector<std::string>> messages_with_receipts(std::string_view chat);

  // ---- polls ----
  // The first definition stored wins.
  [[nodiscard]] Result<void> insert_poll(std::string_view chat, std::string_view id, std::string_view creator,
                                         std::span<const std::uint8_t> secret);
  [[nodiscard]] Result<std::optional<std::pair<std::string, std::vector<std::uint8_t>>>> poll_creator_secret(
      std::string_view chat, std::string_view id);
  [[nodiscard]] Result<void> mark_poll_history(std::string_view chat, std::string_view id);
  [[nodiscard]] Result<bool> has_poll_history(std::string_view chat, std::string_view id);
  // A newer vote (at, then update_id) replaces the stored one, and the same vote may gain its choices.
  [[nodiscard]] Result<bool> upsert_poll_vote(const PollVote& vote);
  [[nodiscard]] Result<std::vector<PollVote>> poll_votes(std::string_view chat, std::string_view poll);
  // Undecrypted votes not yet attempted whose poll is defined and stored as a poll, oldest first.
  [[nodiscard]] Result<std::vector<PollVote>> pending_poll_votes(std::int64_t limit);
  [[nodiscard]] Result<void> mark_poll_vote_attempted(const PollVote& vote);
  // Lands only on that very vote while it has no choices.
  [[nodiscard]] Result<bool> set_poll_vote_choices(const PollVote& vote, std::span<const std::uint32_t> choices);
  [[nodiscard]] Result<void> reset_poll_vote_attempts();
  [[nodiscard]] Result<MessageAnchor> next_message_after(const StoredMessage& message);

  // ---- local labels ----
  [[nodiscard]] Result<std::vector<LocalLabel>> local_labels();
  [[nodiscard]] Result<std::vector<std::string>> chat_label_ids(std::string_view chat);
  // None when the trimmed name is empty or taken (case-folded as SQLite's lower()) or 20 labels exist.
  [[nodiscard]] Result<std::optional<LocalLabel>> create_local_label(std::string_view name, std::string_view color,
                                                                     std::int64_t created_at);
  [[nodiscard]] Result<bool> update_local_label(std::string_view id, std::string_view name, std::string_view color);
  [[nodiscard]] Result<bool> delete_local_label(std::string_view id);
  // Replaces the chat's labels; ids of labels that do not exist are left out, repeated ids count once.
  [[nodiscard]] Result<void> set_chat_labels(std::string_view chat, std::span<const std::string> labels);
  [[nodiscard]] Result<std::string> new_label_id(std::int64_t created_at);

  // ---- favourite chats ----
  // Appends or removes the chat and journals a change that altered the list; whether it did.
  [[nodiscard]] Result<bool> set_chat_favorite(std::string_view chat, bool favorite);
  // (chat, jid) in list order.
  [[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> favorites();
  [[nodiscard]] Result<std::optional<std::int64_t>> last_favorite_change();
  [[nodiscard]] Result<std::optional<std::int64_t>> favorites_synced_at();
  [[nodiscard]] Result<void> acknowledge_favorite_changes(std::int64_t seq, std::int64_t at);
  // The phone's list with the journal replayed over it; none when older than the stored time. The chats of
  // the lists before and after, each once.
  [[nodiscard]] Result<std::optional<std::vector<std::string>>> replace_favorites(
      std::span<const std::pair<std::string, std::string>> list, std::int64_t at);

  // ---- stickers and favourite stickers ----
  [[nodiscard]] Result<std::vector<RecentSticker>> recent_stickers();
  // The last use only rises; the raw entry and weight are replaced, the file kept.
  [[nodiscard]] Result<void> store_recent_sticker(std::string_view hash, std::span<const std::uint8_t> raw,
                                                  std::int64_t last_used, float weight);
  [[nodiscard]] Result<void> set_sticker_path(std::string_view hash, std::string_view path);
  // Drops the recent entry unless used after the removal; the removal time only rises.
  [[nodiscard]] Result<void> remove_recent_sticker(std::string_view hash, std::int64_t removed_at);
  [[nodiscard]] Result<std::map<std::string, std::int64_t>> removed_recent_stickers();
  [[nodiscard]] Result<std::optional<FavoriteStickerState>> favorite_sticker(std::string_view hash);
  // No ordering guard: the caller decides which change wins. A change without an action keeps the stored one.
  [[nodiscard]] Result<void> store_favorite_sticker(std::string_view hash, bool favorite, std::int64_t updated_at,
                                                    std::optional<std::span<const std::uint8_t>> action,
                                                    bool pushed);
  [[nodiscard]] Result<std::vector<FavoriteStickerState>> unpushed_favorite_stickers();
  // Only when no newer local change was stored meanwhile.
  [[nodiscard]] Result<void> mark_favorite_sticker_pushed(std::string_view hash, std::int64_t updated_at,
                                                          std::optional<std::span<const std::uint8_t>> action);
  [[nodiscard]] Result<std::vector<std::string>> pushed_favorite_sticker_hashes();
  [[nodiscard]] Result<std::vector<StickerFile>> sticker_files(std::int64_t limit, bool from_me);
  [[nodiscard]] Result<std::vector<std::vector<std::uint8_t>>> sticker_message_payloads(std::int64_t limit);
  [[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> sent_stickers_without_file(
      std::int64_t limit);

  // ---- media files and raw payloads ----
  [[nodiscard]] Result<std::vector<MediaPathRecord>> media_paths();
  [[nodiscard]] Result<std::vector<CarouselImagePath>> carousel_image_paths();
  // The message's (or its carousel card's) media file set or cleared; the updated message, or none when
  // there is nothing to change.
  [[nodiscard]] Result<std::optional<StoredMessage>> set_media_path(std::string_view chat, std::string_view id,
                                                                    std::optional<std::uint32_t> card,
                                                                    std::optional<std::string_view> path);
  [[nodiscard]] Result<bool> set_motion_clip_path(std::string_view chat, std::string_view id,
                                                  std::optional<std::string_view> path);
  [[nodiscard]] Result<std::vector<RawPayload>> raw_payloads();
  [[nodiscard]] Result<std::vector<RawPayload>> raw_media_payloads();
  [[nodiscard]] Result<std::vector<RawPayload>> raw_video_payloads();
  [[nodiscard]] Result<std::vector<RawPayload>> raw_unsupported_payloads();
  [[nodiscard]] Result<std::vector<RawPayload>> raw_interactive_payloads();

  // ---- stars and drafts ----
  // A later change wins; at the same time a local or incremental change wins over the stored one, a snapshot
  // does not. Whether a row was written.
  [[nodiscard]] Result<bool> store_star(std::string_view chat, std::string_view id, bool starred,
                                        std::int64_t starred_at, bool full_sync);
  [[nodiscard]] Result<std::vector<std::string>> starred_ids(std::string_view chat);
  // Newest star first, chats behind the chat lock and revoked or vanished messages left out.
  [[nodiscard]] Result<std::vector<std::pair<StoredMessage, std::int64_t>>> starred_messages(std::int64_t limit);
  // A blank text deletes the draft.
  [[nodiscard]] Result<void> save_draft(std::string_view chat, std::string_view text, std::int64_t updated_at);
  [[nodiscard]] Result<void> delete_draft(std::string_view chat);
  [[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> drafts();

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

  // ---- media lists ----
  // The chat's newest messages whose kind meets `kind_condition` (the archive's own fixed SQL text after
  // "json_extract(content, '$.kind')", never outside input).
  [[nodiscard]] Result<std::vector<StoredMessage>> recent_messages_of_kind(std::string_view chat,
                                                                           std::string_view kind_condition,
                                                                           std::int64_t limit);
  // Whether a message's content holds at least one link, as the interface's link finder sees it.
  using LinkTest = std::function<bool(const StoredMessage&)>;
  // Media, then documents, then link messages (without thumbnails), up to `limit` each, newest first.
  [[nodiscard]] Result<std::vector<StoredMessage>> chat_media_list(std::string_view chat, std::int64_t limit,
                                                                   const LinkTest& has_links);
  using FileKindOf = std::function<FileKind(const std::filesystem::path&)>;
  // About `count` viewer items around the message (the newest when it is not in the chat), oldest first.
  [[nodiscard]] Result<std::vector<ViewerItem>> viewer_items(std::string_view chat, std::string_view id,
                                                             std::int64_t count, const FileKindOf& kind_of_file);

  // ---- chat merge ----
  // Joins the LID chat of a person into the phone-number chat and records the mapping; whether anything
  // changed.
  [[nodiscard]] Result<bool> merge_lid_chat(std::string_view lid, std::string_view number);
  // (chat, sender) of the broadcast-list chats that hold only incoming messages.
  [[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> broadcast_chat_senders();
  // Moves the list chat's incoming messages into their senders' direct chats: (moved, remaining).
  [[nodiscard]] Result<std::pair<std::int64_t, std::int64_t>> split_broadcast_chat(
      std::string_view list, std::span<const BroadcastMove> moves);
  // The messages both chats hold with different content or reactions, read before a copy.
  [[nodiscard]] Result<std::vector<CopyPair>> differing_copies(std::string_view source, std::string_view target);
  [[nodiscard]] Result<void> reconcile_copies(std::string_view target, std::span<const CopyPair> pairs,
                                              bool merge_reactions);
  // Stars, pins and motion clips of the source carried to the target.
  [[nodiscard]] Result<void> merge_marks(std::string_view source, std::string_view target);

 private:
  explicit Archive(sql::Connection conn) noexcept : conn_(std::move(conn)) {}
  Result<void> run(const char* sql);
  Result<bool> set_dated_flag(std::string_view key, std::string_view at_key, bool value, std::int64_t at);
  void roll_back_batch() noexcept;

  sql::Connection conn_;
};

}  // namespace velmora::archive
