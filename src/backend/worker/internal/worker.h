// The worker of one account: the record every handler is lent (owned by `run_worker`, never shared with
// another thread: tasks get copies of the senders and the client, never the record), the event channel's
// items, and the operations of the main loop, the dispatcher, the event handler and the filers.
//
// Road of a received message: the client's receive path hands each decrypted batch to the inbound filing
// hook before anything is acknowledged; the hook puts it on the event channel and waits; the main loop files
// it inside its outer batch and answers the hook only once that batch has committed, so an acknowledgement
// always follows the archive commit. Reports made inside a batch are held until it commits; a batch that
// rolls back withdraws its chat and message reports and the chat list is sent again from the archive.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orvalis/client/durability_hooks.h"
#include "orvalis/core/client_event.h"
#include "velmora/archive/archive.h"
#include "velmora/backend/backend_handle.h"
#include "worker/internal/early_events.h"
#include "zadazi/runtime/oneshot.h"

namespace orvalis::client {
class Client;
struct CommitSummary;
struct HistorySyncEvent;
}  // namespace orvalis::client
namespace orvalis::receive {
class ReceivePath;
}
namespace message_schema {
struct Message;
}

namespace velmora::backend::worker {

class SendLatch;
struct HistoryImport;
struct HistoryImportOutcome;

inline constexpr std::string_view kTarget = "velmora::backend::worker";

using Clock = std::chrono::steady_clock;
using HookResult = orvalis::client::HookResult;

// One answer to the inbound filing hook; whoever answers first wins.
class HookReply {
 public:
  explicit HookReply(zadazi::runtime::OneshotSender<HookResult> tx) : tx_(std::move(tx)) {}
  void answer(HookResult result);

 private:
  std::mutex mutex_;
  std::optional<zadazi::runtime::OneshotSender<HookResult>> tx_;
};

struct InboundBatch {
  std::shared_ptr<const std::vector<orvalis::client::CommitSummary>> summaries;
  std::shared_ptr<HookReply> reply;
};

// The answer of a chat-lock recovery task.
struct ChatLockOutcome {
  std::uint64_t generation = 0;
  bool regular_low = false;
  bool complete = false;
};

struct WorkerEvent {
  enum class Kind : std::uint8_t { Client, DeleteForMe, InboundCommit, ChatLockRecovered, HistoryImported };
  Kind kind = Kind::Client;
  std::uint64_t generation = 0;
  std::shared_ptr<const orvalis::client::ClientEvent> event;
  std::shared_ptr<InboundBatch> inbound;
  ChatLockOutcome chat_lock;
  std::shared_ptr<HistoryImportOutcome> history;
};

// A chat-view request the window made before publication, carried out once the state is published.
struct DeferredViewRequest {
  struct LoadChat {
    std::string chat;
    std::optional<archive::MessageCursor> cursor;
    friend bool operator==(const LoadChat& a, const LoadChat& b) {
      return a.chat == b.chat && a.cursor.has_value() == b.cursor.has_value() &&
             (!a.cursor || (a.cursor->timestamp == b.cursor->timestamp && a.cursor->id == b.cursor->id));
    }
  };
  struct JumpToMessage {
    std::string chat;
    std::string id;
    std::uint64_t request = 0;
    std::string text;
    friend bool operator==(const JumpToMessage&, const JumpToMessage&) = default;
  };
  struct MediaList {
    std::string chat;
    std::uint64_t request = 0;
    friend bool operator==(const MediaList&, const MediaList&) = default;
  };
  std::variant<LoadChat, JumpToMessage, MediaList> request;
};
using EventInbox = Inbox<WorkerEvent>;

// The hook the client is built with: each committed inbound batch goes to the worker and waits for its
// archive commit. Closed when its client is stopped: waiting and later batches are refused, so the server
// delivers them again.
class InboundFiling final : public orvalis::client::InboundDurabilityHook {
 public:
  InboundFiling(EventInbox::Sender events, std::uint64_t generation)
      : events_(std::move(events)), generation_(generation) {}
  zadazi::runtime::Task<HookResult> commit(
      std::shared_ptr<orvalis::client::Client> client,
      std::shared_ptr<const std::vector<orvalis::client::CommitSummary>> summaries) override;
  void close();

 private:
  EventInbox::Sender events_;
  std::uint64_t generation_;
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::weak_ptr<HookReply>> outstanding_;
};

struct LinkWatch {
  std::optional<Clock::time_point> last_sample;
  std::optional<std::chrono::system_clock::time_point> last_wall;
  std::optional<Clock::time_point> quiet_since;
  std::uint64_t last_receive_count = 0;
  bool sleep_check = false;
};

struct Worker {
  explicit Worker(archive::Archive a) : archive(std::move(a)) {}

  // ---- channels and the window ----
  std::shared_ptr<Reports> reports;
  std::function<void()> wake;
  CommandInbox::Sender commands;
  EventInbox::Sender events;
  std::shared_ptr<zadazi::runtime::Runtime> runtime;
  StartArgs args;

  // ---- archive ----
  archive::Archive archive;
  std::filesystem::path archive_folder;
  std::filesystem::path attachments_folder;
  bool batch_open = false;                                // inside the outer batch
  std::vector<WorkerReport> batch_reports;                // held until the batch commits
  std::vector<std::shared_ptr<HookReply>> batch_replies;  // answered when the batch commits

  // ---- the client ----
  std::shared_ptr<orvalis::client::Client> client;
  std::shared_ptr<InboundFiling> inbound_hook;
  std::shared_ptr<void> client_keepalive;  // the receive path and the event forwarder of the client
  std::shared_ptr<zadazi::runtime::Event> client_run_ended;
  EventInbox::Receiver* event_receiver = nullptr;  // the loop's, for the stop to file what is still coming
  std::shared_ptr<std::atomic<bool>> client_run_finished;
  std::uint64_t client_generation = 0;
  std::uint64_t generation_b = 0;
  std::uint64_t account_generation = 0;
  LinkState link_state;
  LinkWatch link_watch;

  // ---- publication ----
  bool initial_state_published = false;
  bool chat_lock_known = false;        // the chat-lock state is known for this run
  bool chat_lock_full_replay = false;  // the recovery also resynchronises `regular_high`
  bool chat_lock_in_flight = false;
  bool chat_lock_toast_shown = false;
  std::uint32_t chat_lock_attempts = 0;
  Clock::time_point chat_lock_next_attempt = Clock::now();
  std::optional<Clock::time_point> chat_lock_deadline;
  std::uint64_t reset_generation = 0;
  std::vector<DeferredViewRequest> deferred_view_requests;

  // ---- settings ----
  bool keep_chats_archived = true;
  std::optional<bool> unarchive_chats;
  bool unarchive_setting_stale = false;
  bool link_previews_disabled = true;
  bool link_preview_setting_missing = true;
  bool chat_settings_replay_done = false;
  bool contact_names_recovered = false;
  bool stars_recovered = false;

  // ---- identity ----
  std::optional<std::string> me_pn;
  std::optional<std::string> me_lid;
  std::optional<std::string> me_name;
  std::optional<std::string> me_about;
  std::optional<std::string> qr_code;
  std::optional<std::string> pairing_code;
  std::optional<std::string> pairing_phone;
  std::map<std::string, std::string> lid_to_pn;  // LID user digits to phone-number user digits
  std::map<std::string, archive::ContactRow> contacts;

  // ---- chats ----
  std::set<std::string> blocked;
  std::uint64_t blocklist_generation = 0;
  std::map<std::string, std::string> pending_sends;  // own message id to chat key
  struct EarlyAck {
    std::string id;
    std::optional<std::string> error;
    Clock::time_point at;
  };
  std::deque<EarlyAck> early_ack;  // acknowledgements that came before their message was filed, oldest first
  std::deque<std::string> metadata_queue;
  std::set<std::string> metadata_queued;
  std::map<std::string, std::uint64_t> metadata_attempts;
  std::map<std::string, std::uint32_t> metadata_failures;
  std::optional<std::string> open_chat;
  std::set<std::string> presence_subscribed;
  EarlyEventBuffer early_events;
  // This device's edits in flight by (chat, id): the last edit sent and the last one written (0: none).
  struct PendingEdit {
    std::uint64_t latest = 0;
    std::uint64_t applied = 0;
  };
  std::map<std::pair<std::string, std::string>, PendingEdit> pending_edits;
  std::optional<std::pair<std::string, std::string>> receipts_view_message;
  bool history_loading = false;
  std::optional<Clock::time_point> settle_deadline;
  bool prefetch_plan_stale = true;

  // ---- media ----
  std::optional<std::filesystem::path> download_folder;  // the user's; none: the media folder
  std::uint64_t downloads_in_flight = 0;
  std::map<std::string, std::shared_ptr<SendLatch>> media_send_chain;  // the latest registered send per chat

  // ---- message actions: the last request number of each (chat, id) ----
  std::map<std::pair<std::string, std::string>, std::uint64_t> pin_requests;
  std::map<std::pair<std::string, std::string>, std::uint64_t> star_requests;
  std::uint64_t edit_requests = 0;

  // ---- the account wipe ----
  bool wipe_pending = false;  // a wipe that could not clear the archive: tried again, no client meanwhile

  // The newest link-preview request: an older task that ends later reports nothing.
  std::shared_ptr<std::atomic<std::uint64_t>> link_preview_newest = std::make_shared<std::atomic<std::uint64_t>>(0);

  Clock::time_point hourly_cleanup_at = Clock::now();
  Clock::time_point last_activity_at = Clock::now();
  bool presence_wanted = false;
};

// ---- reports and the report gate (reports.cpp) ----
void report(Worker& w, WorkerReport r);
void set_link_state(Worker& w, LinkState state);
LinkState unlinked_state(const Worker& w);
void publish_initial_state(Worker& w);
// True when the request was queued (or was a duplicate) because the state is not published yet.
bool defer_view_request(Worker& w, DeferredViewRequest request);
void start_chat_lock_recovery(Worker& w);
void finish_chat_lock_recovery(Worker& w, ChatLockOutcome outcome);
void check_chat_lock_deadline(Worker& w);
void load_account_identity(Worker& w);
WorkerReport own_profile_report(const Worker& w);
void report_message(Worker& w, std::string_view chat, std::string_view id);

// ---- chat keys and titles (chat_keys.cpp) ----
std::string chat_key_for_jid(const Worker& w, const zadazi::binary::Jid& jid);
std::string chat_key_for_text(const Worker& w, std::string_view text);
std::optional<std::string> chat_key_for_info(Worker& w, const zadazi::stanza::MessageInfo& info);
std::string own_chat_key(const Worker& w);
// The part of a key before its '@' (the whole key without one), and after its last '@' (empty without one).
std::string_view key_user(std::string_view key);
std::string_view key_server(std::string_view key);
bool is_own_address(const Worker& w, std::string_view key);
std::string chat_title(const Worker& w, std::string_view key, std::optional<std::string_view> hint);
std::vector<content::MentionRef> mention_refs_from_texts(const Worker& w, const std::vector<std::string>& texts);
std::string display_name_for_key(const Worker& w, std::string_view key, std::optional<std::string_view> push_name);
std::optional<std::string> sender_label(const Worker& w, std::string_view key);
std::string fallback_label_for_key(std::string_view key);
std::string rewrite_lid_mentions(const Worker& w, std::string_view text);
void prepare_message_for_view(const Worker& w, archive::StoredMessage& m);
std::optional<std::uint32_t> default_ephemeral_expiration(Worker& w);
std::optional<std::array<std::uint8_t, 32>> message_secret_of_raw(std::span<const std::uint8_t> raw);
// 0 one-to-one, 1 group, 2 channel or broadcast.
int chat_key_class(std::string_view key);

// ---- chat views (chat_views.cpp) ----
void open_chat(Worker& w, std::string_view chat, std::optional<archive::MessageCursor> cursor);
void load_chat_page(Worker& w, std::string_view chat, std::optional<archive::MessageCursor> cursor);
void load_pinned_messages(Worker& w, std::string_view chat);
void search_chat_messages(Worker& w, std::string_view chat, std::string_view query, std::optional<std::int64_t> from,
                          std::optional<std::int64_t> to);
void drop_unfollowed_channels(Worker& w, const std::vector<std::string>& followed);

// ---- address mappings (address_mappings.cpp) ----
void record_lid_mapping(Worker& w, std::string_view lid, std::string_view pn);
zadazi::runtime::Task<std::string> resolve_privacy_mapping(Worker& w, zadazi::binary::Jid address);
std::optional<zadazi::binary::Jid> alternate_address(const Worker& w, const zadazi::binary::Jid& address);
void learn_source_mappings(Worker& w, const zadazi::stanza::MessageInfo& info);

// ---- receipts and reactions that came first (early_receipts.cpp) ----
void apply_early_receipts(Worker& w, std::string_view chat, std::string_view id);
bool save_group_message_audience(Worker& w, std::string_view chat, std::string_view id,
                                 const std::vector<std::string>& recipients);
void file_reaction(Worker& w, ReactionRecord record);
void apply_early_events(Worker& w, std::string_view chat, std::string_view id);

// ---- live locations (live_location.cpp) ----
bool apply_live_location_update(Worker& w, std::string_view chat, std::string_view sender,
                                const message_schema::Message& inner, const zadazi::stanza::MessageInfo& info);
bool merge_live_location_notice(Worker& w, std::string_view chat, std::string_view sender, std::string_view id,
                                std::int64_t t);

// ---- chat rows (chat_rows.cpp) ----
void ensure_chat_row(Worker& w, std::string_view chat, std::optional<std::string_view> hint);
void queue_metadata_fetch(Worker& w, std::string_view chat, bool urgent);
void report_chat_list(Worker& w);
void refresh_chat(Worker& w, std::string_view chat);
void report_labels(Worker& w);

// ---- filing (filing.cpp) ----
// False when the message could not be stored (a failed deletion check or store).
bool file_message(Worker& w, archive::StoredMessage message, std::optional<std::vector<std::uint8_t>> raw,
                  std::optional<std::string> name_hint, bool live_baseline);
// False only when the archive could not keep the message (the batch is then not acknowledged).
bool file_received_message(Worker& w, const zadazi::stanza::MessageInfo& info, const message_schema::Message& message);
std::optional<std::string> received_chat_key(Worker& w, const zadazi::stanza::MessageInfo& info);
bool open_outer_batch(Worker& w);
// False when the batch was rolled back.
bool commit_outer_batch(Worker& w, bool opened);

// ---- the connection (connection.cpp) ----
zadazi::runtime::Task<void> start_connection(Worker& w);
zadazi::runtime::Task<void> stop_connection(Worker& w);
zadazi::runtime::Task<void> wipe_account(Worker& w);
zadazi::runtime::Task<void> retry_wipe(Worker& w);
// A wipe began and did not finish (the marker beside the archive).
bool wipe_was_interrupted(const Worker& w);

// ---- events and commands ----
zadazi::runtime::Task<void> handle_worker_event(Worker& w, WorkerEvent event);
zadazi::runtime::Task<void> handle_client_event(Worker& w, std::shared_ptr<const orvalis::client::ClientEvent> e);
zadazi::runtime::Task<void> handle_command(Worker& w, WorkerCommand command);
bool can_send_to(Worker& w, std::string_view chat);

// ---- media (media_commands.cpp) ----
std::filesystem::path media_folder(const Worker& w);
void set_download_folder(Worker& w, std::optional<std::filesystem::path> folder);
void download_attachment(Worker& w, WorkerCommand::DownloadAttachment d);
void attachment_downloaded(Worker& w, WorkerCommand::AttachmentDownloaded d);
void send_photo_or_video(Worker& w, WorkerCommand::SendPhotoOrVideo s);
void send_pasted_picture(Worker& w, WorkerCommand::SendImage s);
void file_prepared_message(Worker& w, WorkerCommand::MessagePrepared p);

// ---- sending a text (text_send.cpp) ----
void send_text(Worker& w, WorkerCommand::SendText send);
void send_finished(Worker& w, WorkerCommand::SendOutcome outcome);
void group_message_audience(Worker& w, WorkerCommand::GroupMessageAudience audience);

// ---- reactions, deletes for everyone, pins, stars and edits (message_actions.cpp) ----
void send_reaction(Worker& w, WorkerCommand::SendReaction r);
void delete_for_everyone(Worker& w, const std::string& chat, const std::string& id);
std::uint64_t next_pin_request(Worker& w, const std::string& chat, const std::string& id);
void pin_message(Worker& w, WorkerCommand::PinMessage p);
void pin_message_result(Worker& w, WorkerCommand::PinMessageResult r);
std::uint64_t next_star_request(Worker& w, const std::string& chat, const std::string& id);
void star_message(Worker& w, WorkerCommand::StarMessages s);
void store_stars(Worker& w, WorkerCommand::StoreStars s);
void edit_message(Worker& w, WorkerCommand::EditMessage e);
void apply_edit_outcome(Worker& w, WorkerCommand::UpdateMessageText u);

// ---- read and played receipts (read_receipts.cpp) ----
void mark_chat_read(Worker& w, const std::string& chat, bool send_receipts);
void send_played_receipt(Worker& w, WorkerCommand::SendPlayedReceipt p);

// ---- link previews (link_preview_task.cpp) ----
void fetch_link_preview(Worker& w, std::string link);

// ---- history sync (history_filing.cpp) ----
void install_history_sink(orvalis::receive::ReceivePath& path, const std::shared_ptr<orvalis::client::Client>& client);
void history_chunk_arrived(Worker& w, const orvalis::client::HistorySyncEvent& chunk);
void history_imported(Worker& w, std::uint64_t generation, const std::shared_ptr<HistoryImportOutcome>& outcome);
void file_history_import(Worker& w, HistoryImport import);
void file_history_batch(Worker& w, HistoryImport import);

// ---- the whole life (run.cpp) ----
struct RunArgs {
  std::shared_ptr<zadazi::runtime::Runtime> runtime;
  std::shared_ptr<Reports> reports;
  StartArgs args;
  CommandInbox::Receiver commands;
  CommandInbox::Sender command_sender;
};
zadazi::runtime::Task<void> run_worker(RunArgs args);

// Seconds since 1970 (0 before it).
std::int64_t unix_now();

}  // namespace velmora::backend::worker
