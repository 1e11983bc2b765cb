// The application state behind the window: one record, built once at start-up, used only on the UI thread.
// Each frame `update` drains every account's worker reports and applies them in arrival order, runs the
// timers and performs the queued user actions; the screens read the record and queue actions on it. While a
// report of another account is applied, `active` names that account and `handling_background_account` is
// set: such a report changes only that account's lists and pages, never a dialog, pane or the composer.
//
// Index: start-up and records (this header), the per-frame update (update.cpp), report handling
// (reports.cpp), chat list and page updates (chat_list.cpp, chat_page.cpp), open chat helpers and
// navigation (open_chat.cpp), labels (labels.cpp), connection state (link_state.cpp), locked chats
// (locked_chats.cpp), settings persistence (settings_save.cpp), paging and selection (paging.cpp), the
// composer (composer.cpp), staged attachments (staged.cpp), the dispatcher (actions.cpp), toasts
// (toasts.cpp), the clipboard attach (clipboard_paste.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/gui/core/geometry.h"
#include "platform/gui/core/id.h"
#include "platform/gui/input/raw_input.h"
#include "tandrel/file/writer.h"
#include "velmora/account/account.h"
#include "velmora/app/state/chat_lock_check.h"
#include "velmora/app/state/ui_action.h"
#include "velmora/app/state/voice_recorder.h"
#include "velmora/app_lock/app_lock.h"
#include "velmora/archive/records.h"
#include "velmora/backend/backend_handle.h"
#include "velmora/paths/paths.h"
#include "velmora/settings/accounts.h"
#include "velmora/settings/settings.h"
#include "velmora/state/nav.h"

namespace platform::gui {
class Context;
}

namespace velmora::app {

using Clock = std::chrono::steady_clock;
inline constexpr std::string_view kAppLogTarget = "velmora::app";
inline constexpr std::uint8_t kTyping = backend::WorkerCommand::SendChatState::kTyping;
inline constexpr std::uint8_t kIdle = backend::WorkerCommand::SendChatState::kIdle;
using archive::ChatRow;
using archive::StoredMessage;

// The loaded messages of one chat, ascending by (time, history order; none counts as the largest), and the
// state of its requests for older ones.
struct ChatPage {
  static constexpr std::uint8_t kMaxPhoneAttempts = 7;
  std::vector<StoredMessage> messages;
  bool loading_older = false;
  bool opened = false;
  bool archive_exhausted = false;
  bool phone_loading = false;
  bool phone_more = false;
  bool history_exhausted = false;
  bool got_messages = false;
  std::optional<Clock::time_point> last_answer_at;
  std::uint8_t phone_attempts = 0;

  // Replaces loaded copies in place (keeping their local files when the new copy has none), appends the
  // rest (in front with `older`), then sorts stably.
  void merge(std::vector<StoredMessage> incoming, bool older);
  [[nodiscard]] const StoredMessage* find(std::string_view id) const;
  [[nodiscard]] StoredMessage* find(std::string_view id);
  void sort();
};

// The composer's mention of one member: the member's address and the name shown after the at sign.
struct Mention {
  std::string address;
  std::string name;
  friend bool operator==(const Mention&, const Mention&) = default;
};

struct Composer {
  std::string text;
  std::vector<Mention> mentions;
  std::optional<std::size_t> cursor;  // a character index the text field places its cursor at once
};

struct StagedAttachment {
  enum Kind : std::uint8_t { Picture = 2, File = 3, Media = 4 };
  Kind kind = File;
  backend::HeldPicture picture;  // Picture
  std::filesystem::path path;    // File and Media
  std::uint64_t id = 0;
};

// What a chat keeps of the composer while it is not open.
struct ChatStash {
  std::optional<std::string> draft;
  std::vector<Mention> mentions;
  std::vector<StagedAttachment> staged;
  bool view_once = false;
  std::optional<ReplyTarget> reply;
};

// The composer's link preview: made for one account, chat and (normal form of a) link.
struct LinkPreviewState {
  enum class Phase : std::uint8_t { Loading, Ready, Failed, Dismissed };
  std::string account;
  std::string chat;
  std::string link;
  Phase phase = Phase::Loading;
  backend::FetchedLinkPreview preview;  // Ready
};

// A recorded voice note kept unsent for a chat: its length in samples at 48 kHz.
struct UnsentVoice {
  std::string chat;
  std::uint64_t samples = 0;
};

struct TypingEntry {
  std::string member;
  Clock::time_point at;
  std::uint8_t activity = 0;
};

struct Toast {
  std::string text;
  Clock::time_point created;
  bool is_error = false;
};

struct Announcement {
  std::string text;
  std::uint8_t level = 3;  // 3 status, 4 transient toast, 5 error toast
  Clock::time_point queued_at;
};

// One linked account as the window holds it.
struct AccountView {
  AccountView(account::Account a, backend::BackendHandle b) : account(std::move(a)), backend(std::move(b)) {}
  account::Account account;
  backend::BackendHandle backend;
  backend::LinkState link_state;
  std::vector<ChatRow> chat_rows;  // in display order
  std::unordered_map<std::string, ChatPage> pages;
  std::map<std::string, ChatStash> stash;
  std::set<std::string> blocked;
  bool block_list_loaded = false;
  std::vector<archive::LocalLabel> labels;
  std::map<std::string, archive::ContactRow, std::less<>> contacts;
  std::optional<std::string> me_pn;
  std::optional<std::string> me_name;
  std::map<std::string, std::set<std::string>> starred_by_chat;
  std::map<std::string, std::set<std::string>> pinned_ids;
  std::map<std::string, std::vector<archive::PinnedMessageRow>> pinned_messages;  // as last loaded, per chat
  std::map<std::string, std::vector<TypingEntry>> typing;
  std::string search_text;
  std::optional<Clock::time_point> search_deadline;
  std::vector<StoredMessage> search_hits;
  std::uint8_t presence_sent = 2;  // 2 unset, 0 unavailable, 1 available
  std::uint8_t unlocked_sent = 2;  // 2 unset, 0 locked, 1 unlocked
  std::optional<std::pair<std::optional<std::string>, std::uint8_t>> prefetch_sent;
  bool draft_loaded = false;
  // The first history load, as the status banner shows it.
  bool history_loading = false;
  std::optional<std::uint32_t> history_percent;
  std::string link_phone_number;  // the phone-number link dialog's field
  bool archived_open = false;     // the Archived view is shown
  // Chats opened from the Unread view, listed there until the filter changes.
  std::set<std::string> kept_in_unread;
  // The save-contact form's first name and surname, none while it is closed.
  std::optional<std::pair<std::string, std::string>> contact_form;
  bool link_previews_disabled = true;  // until the worker says otherwise
  std::vector<backend::UploadProgress> uploads;  // sends in progress, in the order they started

  [[nodiscard]] const std::string& id() const noexcept { return account.id; }
  [[nodiscard]] std::optional<std::string>& open_chat() noexcept { return account.open_chat; }
  [[nodiscard]] const std::optional<std::string>& open_chat() const noexcept { return account.open_chat; }
};

// The message list's viewport as it was last laid out, shared with the input plug-in that keeps a drag
// begun in the list inside it.
struct LeashViewport {
  std::mutex mutex;
  std::optional<platform::gui::Rect> rect;
};

// What reading the clipboard found for a text-less Ctrl+V.
struct ClipboardAttachment {
  std::vector<std::filesystem::path> files;  // existing files, or empty for a picture
  backend::HeldPicture picture;
};

// The key tracking of the text-less Ctrl+V.
struct PasteTracker {
  std::optional<double> command_down_at;
  std::optional<double> shift_down_at;
  bool command_held = false;
  bool shift_held = false;
  bool v_pressed = false;
  bool paste_seen = false;
  std::uint64_t handled_pass = ~std::uint64_t{0};
  bool handled_attached = false;

  // One pass's events at input time `now`: whether a Ctrl+V (or a paste) asks for the clipboard's files or
  // picture. Ctrl+Shift+V never does; a Ctrl held longer than half a second keeps its time fresh.
  [[nodiscard]] bool step(const std::vector<platform::gui::Event>& events, double now, bool window_focused);
  void reset_keys() {
    command_down_at.reset();
    shift_down_at.reset();
    command_held = shift_held = v_pressed = paste_seen = false;
  }
};

// The clipboard as the application reads and writes it (its own layer on X11: SDL only carries text).
class ClipboardAccess {
 public:
  virtual ~ClipboardAccess() = default;
  // The clipboard's existing files, else its picture, else none (with the reasons logged).
  [[nodiscard]] virtual std::optional<ClipboardAttachment> read_attachment(bool paste_event_present) = 0;
  // Puts a picture on the clipboard; the failure's description otherwise.
  [[nodiscard]] virtual std::expected<void, std::string> write_image(const backend::HeldPicture& picture) = 0;
};

// The lock screen's side of the app lock (`App::locked` is its engaged flag): the password being typed, the
// running check, the wrong-password count and its back-off, and the screen's step.
struct LockScreenState {
  std::optional<app_lock::PendingOutcome> pending;
  std::string typed;
  std::uint32_t failures = 0;  // since the last success, saturating
  std::optional<Clock::time_point> lockout_until;
  bool wrong = false;
  std::uint8_t mode = 0;  // 0 password entry, 1 unlink confirmation, 2 unlinking
  // The back-off after `failures` wrong passwords: none below three, then 1, 2, 4 ... 30 seconds.
  [[nodiscard]] static std::optional<std::chrono::seconds> backoff(std::uint32_t failures) noexcept;
};

// What start-up hands the record.
struct AppStart {
  paths::DataFolders paths;
  settings::Settings settings;
  std::function<void()> wake;  // wakes the UI thread from any thread
  // Starts one account's worker; the handle the window keeps.
  std::function<backend::BackendHandle(const account::Account&)> start_backend;
  // Checks a typed code against the stored hash; by default the settings' own check.
  ChatLockCheck::Verify verify_chat_lock;
  std::function<Clock::time_point()> clock;  // by default the steady clock
  std::shared_ptr<ClipboardAccess> clipboard;
  bool tray_allowed = true;
  bool may_replace_settings = true;  // false: the settings file could not be read and must stay as it is
};

class App {
 public:
  // Reads the roster, opens every usable account with its worker, chooses the palette and the playback
  // rate, and writes the roster back. The roster's or an account's failure as its sentence.
  [[nodiscard]] static std::expected<std::unique_ptr<App>, std::string> create(AppStart start);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // ---- start-up inputs and services
  paths::DataFolders paths;
  settings::Settings settings;
  std::function<void()> wake;
  tandrel::file::Writer file_writer;
  std::function<Clock::time_point()> clock;
  std::shared_ptr<ClipboardAccess> clipboard;
  bool tray_allowed = true;
  bool may_replace_settings = true;

  // ---- accounts
  settings::AccountRoster roster;
  std::vector<AccountView> accounts;
  std::size_t active = 0;
  bool handling_background_account = false;

  // ---- lock and locked chats
  bool locked = false;
  LockScreenState lock_screen;
  // Chats to open and jumps asked for while locked, performed after the unlock; the text for the chat.
  std::vector<UiAction> deferred_while_locked;
  std::optional<action::FillComposer> deferred_fill;
  bool locked_chats_open = false;
  std::optional<std::string> unlocked_chat_lock_hash;
  std::unique_ptr<ChatLockCheck> chat_lock_check;
  std::string chat_lock_code_input;
  std::string chat_lock_code_repeat;
  bool chat_lock_code_mismatch = false;

  // ---- look, language and time
  settings::Palette palette;
  settings::Language language = settings::Language::En;
  float playback_rate = 1.0f;
  std::optional<std::string> chat_filter;  // a label id

  // ---- queues and per-frame state
  std::vector<UiAction> actions;
  std::vector<std::pair<std::string, UiAction>> account_actions;
  std::vector<Toast> toasts;
  std::vector<Announcement> announcements;
  bool window_active = false;
  bool window_hidden = false;
  bool window_focused = false;
  std::optional<Clock::time_point> focus_lost_at;
  bool connection_lost_shown = false;
  bool reconnect_announced = false;
  bool quitting = false;
  bool show_requested = false;
  bool hide_requested = false;
  std::uint64_t frame_number = 0;

  // ---- conversation and composer
  Composer composer;
  std::optional<std::pair<std::string, std::string>> saved_draft;
  std::optional<ReplyTarget> reply_to;
  std::optional<std::string> editing;
  std::vector<StagedAttachment> staged;
  std::uint64_t next_staged_id = 0;
  bool view_once = false;
  bool typing = false;
  std::optional<Clock::time_point> last_keystroke;
  bool focus_composer = false;
  bool after_send_mark = false;
  std::optional<std::uint8_t> composer_panel;  // 0 emoji, 1 GIF, 2 stickers
  std::optional<std::pair<std::string, std::string>> highlight;
  std::optional<std::string> scroll_target;
  std::optional<std::pair<std::string, std::string>> reveal_request;
  std::map<std::string, std::string> reveal_targets;
  std::array<bool, 2> follow_newest{true, false};
  bool message_list_focused = false;
  bool message_list_refocus = false;
  struct ReplyJump {
    std::string chat;
    std::string message_id;
    std::uint64_t focus_widget = 0;
    std::uint64_t frame = 0;
    bool requested = false;
    bool not_found = false;
  };
  std::optional<ReplyJump> reply_jump;
  std::optional<std::pair<std::string, std::vector<std::string>>> message_selection;
  std::optional<std::string> selection_anchor;
  std::shared_ptr<LeashViewport> leash_viewport = std::make_shared<LeashViewport>();
  std::uint64_t chat_generation = 0;
  state::NavHistory navigation;
  std::uint8_t view = 0;  // 0 chats, 1 calls, 2 settings
  std::optional<Dialog> dialog;
  bool popup_open = false;
  std::set<std::string> selected_chats;
  struct GifSearch {
    std::string query;
    std::uint64_t generation = 0;
    std::uint64_t next_offset = 0;
    bool more = false;
    bool loading = false;
  } gif_search;
  std::optional<std::string> viewer_chat;
  std::optional<std::pair<std::string, std::string>> viewer_item;  // chat, message id
  std::vector<std::string> viewer_items;                           // message ids
  PasteTracker paste_tracker;
  // ---- composer area (composer_area.cpp)
  bool attach_menu_open = false;
  std::optional<platform::gui::Rect> emoji_button_rect;  // where the composer row last drew the emoji button
  std::optional<LinkPreviewState> link_preview;
  // The link the composer waits to fetch a preview for, and when it may ask (the typing pause is over).
  std::optional<std::pair<std::string, Clock::time_point>> link_preview_wait;
  std::optional<UnsentVoice> unsent_voice;
  std::unique_ptr<VoiceRecorder> voice_recorder;
  // Starts a recording; unset where no audio input is built in.
  std::function<std::expected<std::unique_ptr<VoiceRecorder>, std::string>()> start_voice_recorder;
  std::size_t emoji_suggestion_index = 0;
  std::size_t mention_suggestion_index = 0;
  std::uint64_t composer_generation = 0;
  // The link-preview state of the composer for the open chat and `text`, when it belongs to them.
  [[nodiscard]] const LinkPreviewState* composer_link_preview(std::string_view text) const;
  // Asks for the preview of the text's first link once typing has paused; a new link replaces the state.
  void follow_composer_link(Clock::time_point now, platform::gui::Context* ctx);
  void apply_link_preview(std::string link, std::optional<backend::FetchedLinkPreview> preview, bool from_active);
  void apply_link_preview_setting(bool disabled, bool from_active);
  // The composer area's actions (the dispatcher hands them on).
  void perform_composer_action(UiAction& action, platform::gui::Context* ctx);
  void apply_upload_progress(backend::UploadProgress progress);
  void upload_finished(std::uint64_t transfer_id);

  // ---- updates and settings
  std::optional<backend::Release> latest_release;
  std::optional<Clock::time_point> last_release_check;
  bool settings_dirty = false;
  Clock::time_point settings_saved_at;
  // Set by the writer thread when the last submitted settings file could not be written.
  std::shared_ptr<std::atomic<bool>> settings_write_failed = std::make_shared<std::atomic<bool>>(false);

  // ---- the app lock's password check (update.cpp)
  void start_unlock_check();
  void apply_unlock_outcome();

  // ---- the per-frame update (update.cpp)
  void update(platform::gui::Context* ctx);
  void perform_queued_actions(platform::gui::Context* ctx);
  void reveal_message(const std::string& chat, const std::string& message_id);
  void send_presence_changes();
  [[nodiscard]] std::uint32_t unread_count(const AccountView& account) const;

  // ---- report handling (reports.cpp)
  void handle_worker_report(backend::WorkerReport report, bool from_active);
  [[nodiscard]] std::string notice_text(std::string_view text) const;

  // ---- chat list updates (chat_list.cpp)
  void apply_chat_list(std::vector<ChatRow> rows);
  void apply_drafts(std::vector<std::pair<std::string, std::string>> drafts);
  void apply_labels(std::vector<archive::LocalLabel> labels);
  void prune_label_ids();
  void apply_chat_row(ChatRow row, bool from_active);
  void forget_deleted_chat(const std::string& chat);
  void apply_chat_cleared(const std::string& chat, std::int64_t up_to, bool from_active);

  // ---- chat page updates (chat_page.cpp)
  void apply_chat_messages(std::string chat, std::vector<StoredMessage> messages, bool older, bool exhausted,
                           bool from_active);
  void apply_message_updated(StoredMessage message);
  void apply_message_removed(const std::string& chat, const std::string& message_id);
  void continue_reply_jump(const std::string& chat, bool empty, bool exhausted);
  bool request_reply_page(const std::string& chat, const std::string& target);
  void refresh_viewer_items(const std::string& chat);
  void drop_viewer_item(const std::string& chat, const std::string& message_id);
  void resort_selection(const std::string& chat);

  // ---- open chat helpers (open_chat.cpp)
  [[nodiscard]] AccountView& account() { return accounts[active]; }
  [[nodiscard]] const AccountView& account() const { return accounts[active]; }
  void send(backend::WorkerCommand command) { account().backend.send(std::move(command)); }
  template <typename Payload>
  void send(Payload payload) {
    send(backend::WorkerCommand{std::move(payload)});
  }
  void set_open_chat(std::optional<std::string> chat);
  void reset_info_pane();
  void unload_chat(const std::string& chat);
  void close_and_unload_chat(const std::string& chat);
  bool navigate_back(platform::gui::Context* ctx);
  bool navigate_forward(platform::gui::Context* ctx);
  bool apply_navigation_entry(const state::NavEntry& entry, platform::gui::Context* ctx);
  void start_typing();
  void stop_typing(const std::string& chat);
  [[nodiscard]] const ChatRow* chat_row(std::string_view chat) const;
  [[nodiscard]] ChatRow* chat_row(std::string_view chat);
  [[nodiscard]] bool is_connected() const { return account().link_state.kind == backend::LinkState::Kind::Connected; }
  void request_chat_open(const std::string& chat);
  void open_chat(const std::string& chat);
  void mark_chat_read(const std::string& chat);
  void save_draft(const std::string& chat, std::string text);

  // ---- labels (labels.cpp)
  [[nodiscard]] std::string chat_title(const ChatRow& row) const;
  [[nodiscard]] std::string own_chat_title() const;
  [[nodiscard]] std::string contact_display_name(std::string_view address, const std::optional<std::string>& push_name,
                                                 const ChatRow* row) const;
  [[nodiscard]] std::string sender_label(std::string_view address, const std::optional<std::string>& push_name) const;
  [[nodiscard]] std::string mention_label(std::string_view address) const;
  [[nodiscard]] std::string group_title_from_members(const ChatRow& row) const;
  [[nodiscard]] std::string render_mentions(std::string_view text) const;
  [[nodiscard]] std::string account_prefixed(std::string text) const;

  // ---- connection state (link_state.cpp)
  void apply_link_state(backend::LinkState state, bool on_screen);

  // ---- locked chats and chat-list queries (locked_chats.cpp)
  [[nodiscard]] bool search_is_chat_lock_code();
  [[nodiscard]] bool locked_chats_visible();
  [[nodiscard]] const ChatRow* current_chat();
  [[nodiscard]] bool chat_visible(const std::optional<std::string>& chat);
  void close_locked_chats();
  void hide_window();
  [[nodiscard]] std::vector<const ChatRow*> visible_chat_rows();
  // The chat has a saved draft; for the open chat, composer text or staged files.
  [[nodiscard]] bool has_draft(const ChatRow& row) const;
  [[nodiscard]] bool favourites_order() const;

  // ---- settings persistence (settings_save.cpp)
  void save_settings();
  void settings_write_step();

  // ---- paging, scrolling and selection (paging.cpp)
  void load_older_messages(const std::string& chat, bool explicit_request);
  void request_phone_history(const std::string& chat, bool explicit_request);
  void prune_message_selection();
  // The actions on a message, its media and the selection (message_actions.cpp).
  void perform_message_action(UiAction a);
  void select_message(const std::string& chat, const std::string& message_id, bool extend);

  // ---- composer (composer.cpp)
  void send_text(const std::string& chat, std::string_view text, std::optional<ReplyTarget> reply);
  void composer_edited();
  void insert_at_cursor(std::string_view text);
  // Wraps the selection's lines (kind 3: the whole selection) in the markup's markers: 0 bold, 1 italic,
  // 2 strike-through, 3 code. The new selection, in characters; none when nothing changed.
  std::optional<std::pair<std::size_t, std::size_t>> apply_markup(std::uint8_t kind, std::size_t start,
                                                                  std::size_t end);
  void remember_recent_emoji(const std::string& emoji);
  void request_composer_focus();

  // ---- staged attachments (staged.cpp)
  std::uint64_t stage_attachment(StagedAttachment attachment);
  void send_staged(const std::string& account_id, const std::string& chat, std::string_view caption,
                   std::vector<Mention> mentions);
  [[nodiscard]] std::pair<std::string, std::vector<std::string>> resolve_mentions(const std::string& chat,
                                                                                  std::string_view text);
  void keep_unsent_text(const std::string& chat, std::string_view text);
  void accept_drop(const ClipboardAttachment& attachment);

  // ---- actions (actions.cpp)
  void perform_action(UiAction action, platform::gui::Context* ctx);
  // A GIF search page from `offset` under a new generation, with the user's key when one is set.
  void search_gifs(std::uint64_t offset);
  // Saves what is only in memory, stops every worker (waiting at most 10 s for all of them together) and
  // waits for the file writer.
  void on_exit();
  // A new window and context: the window comes to the front with the composer focused.
  void on_window_open();

  // ---- toasts (toasts.cpp)
  void toast_error(std::string text);
  void toast(std::string text);
  void announce(std::uint8_t level, std::string text);
  void announce_status(std::string text) { announce(3, std::move(text)); }
  void expire_toasts();
  [[nodiscard]] std::string tr(std::string_view english) const;

  // ---- the window pass (window_pass.cpp): housekeeping around drawing, then the queued actions
  void ui(platform::gui::Context& ctx);
  void draw_window(platform::gui::Context& ctx);
  [[nodiscard]] static platform::gui::Id composer_id();
  // Where the last frame drew the chat rows and the composer.
  struct ScreenGeometry {
    std::map<std::string, platform::gui::Rect> chat_rows;
    platform::gui::Rect composer;
  } screen;
  std::optional<Clock::time_point> last_activity;
  bool focus_window_requested = false;

  // ---- clipboard (clipboard_paste.cpp)
  void clipboard_paste_frame(platform::gui::Context& ctx, bool composer_focused, bool paste_event_present);
  void copy_image_to_clipboard(std::variant<backend::HeldPicture, std::string> result);

 private:
  App() : file_writer(tandrel::file::Writer::start()) {}
};

// The voice-note rate nearest to `speed` among 1, 1.25, 1.5, 1.75 and 2 (a tie keeps the lower one, a value
// that is not finite gives 1).
[[nodiscard]] float snap_playback_rate(float speed) noexcept;
// The built-in palettes: dark (default), light and messages.
[[nodiscard]] settings::Palette builtin_palette(settings::Appearance appearance, bool messages);
// True when exactly one attachment is staged and it is a picture held in memory or a photo file of kind 3.
[[nodiscard]] bool view_once_allowed(const std::vector<StagedAttachment>& staged);
[[nodiscard]] bool is_photo_file(const std::filesystem::path& path);

}  // namespace velmora::app
