// The updates the backend worker sends to the window (the kinds the application state applies, each with its
// number), and the progress callback of one media upload, which turns the tracker's percentages into
// upload-progress reports. A callback's state never changes after it
// is made, so it may be called from any thread any number of times.
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmora/archive/records.h"
#include "velmora/backend/worker_command.h"

namespace velmora::backend {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::string_view kUploadCancelled = "Upload cancelled";

struct UploadProgress {
  std::uint8_t percent = 0;  // whole percent done, rounded down
  std::uint64_t transfer_id = 0;
  CancelFlag cancel;                       // the upload's own flag
  std::optional<std::uint32_t> remaining;  // seconds left, rounded up; none while there is no estimate
  std::string chat_key;
  std::string file_name;  // empty when the upload has no file name
};

// The link of the account to the service: the kind (0 and 2 connecting, 3 connected, 4 disconnected,
// 5 logged out, 6 failed with its text) and its companion number.
struct LinkState {
  std::uint8_t kind = 0;
  std::uint64_t number = 0;
  std::string message;
  friend bool operator==(const LinkState&, const LinkState&) = default;
};

struct Release {
  std::string version;
  std::string download;
  std::optional<std::string> checksums;
  friend bool operator==(const Release&, const Release&) = default;
};

namespace report {
struct BlockList {
  std::vector<std::string> blocked;
  bool loaded = false;
  std::uint8_t failure = 2;  // 0 not connected, 1 refused, 2 none
};
struct LinkStateChanged {
  LinkState state;
};
struct ChatList {
  std::vector<archive::ChatRow> rows;  // in display order
};
struct Labels {
  std::vector<archive::LocalLabel> labels;
};
struct Drafts {
  std::vector<std::pair<std::string, std::string>> drafts;  // chat, text
};
struct StarsChanged {
  std::string chat;
  std::string message_id;
  bool starred = false;
  bool show = false;
};
struct ChatUpdated {
  archive::ChatRow row;
};
struct PinChanged {
  std::string chat;
  std::string message_id;
  bool pinned = false;
};
struct ChatMessagesChanged {
  std::string chat;
  std::vector<archive::StoredMessage> messages;
  bool older = false;
  bool archive_exhausted = false;
};
struct QuotedMessageMissing {
  std::string chat;
  std::string notice;
};
struct MessageUpdated {
  std::shared_ptr<archive::StoredMessage> message;
};
struct ChatState {
  std::string chat;
  std::string member;
  std::uint8_t activity = 0;  // 2 paused
};
struct MessageRemoved {
  std::string chat;
  std::string message_id;
};
struct ChatDeleted {
  std::string chat;
};
struct ChatCleared {
  std::string chat;
  std::int64_t up_to = 0;
};
struct OlderMessagesAnswered {
  std::string chat;
  bool got_messages = false;
  bool archive_has_older = false;
};
struct ClipboardImage {
  std::variant<HeldPicture, std::string> result;  // the picture, or why it could not be decoded
};
struct UpdateAvailable {
  Release release;
};
struct AccountRemoved {};
struct ArchiveFailed {
  std::uint8_t failure = 0;
  bool archiving = true;
};
struct Notice {
  std::string text;
};
}  // namespace report

struct WorkerReport {
  enum class Kind : std::uint8_t {
    BlockList = 0,
    LinkState = 8,
    ChatList = 10,
    Labels = 11,
    Drafts = 12,
    StarsChanged = 14,
    ChatUpdated = 20,
    PinChanged = 22,
    ChatMessagesChanged = 23,
    QuotedMessageMissing = 24,
    MessageUpdated = 25,
    ChatState = 33,
    MessageRemoved = 36,
    ChatDeleted = 37,
    ChatCleared = 38,
    UploadProgress = 49,
    OlderMessagesAnswered = 54,
    ClipboardImage = 81,
    UpdateAvailable = 82,
    AccountRemoved = 88,
    ArchiveFailed = 89,
    Notice = 90,
  };
  using Payload = std::variant<report::BlockList, report::LinkStateChanged, report::ChatList, report::Labels,
                               report::Drafts, report::StarsChanged, report::ChatUpdated, report::PinChanged,
                               report::ChatMessagesChanged, report::QuotedMessageMissing, report::MessageUpdated,
                               report::ChatState, report::MessageRemoved, report::ChatDeleted, report::ChatCleared,
                               UploadProgress, report::OlderMessagesAnswered, report::ClipboardImage,
                               report::UpdateAvailable, report::AccountRemoved, report::ArchiveFailed, report::Notice>;
  Payload payload;

  // The kinds in the order of the payload's alternatives.
  [[nodiscard]] Kind kind() const noexcept {
    static constexpr Kind kKinds[] = {Kind::BlockList,
                                      Kind::LinkState,
                                      Kind::ChatList,
                                      Kind::Labels,
                                      Kind::Drafts,
                                      Kind::StarsChanged,
                                      Kind::ChatUpdated,
                                      Kind::PinChanged,
                                      Kind::ChatMessagesChanged,
                                      Kind::QuotedMessageMissing,
                                      Kind::MessageUpdated,
                                      Kind::ChatState,
                                      Kind::MessageRemoved,
                                      Kind::ChatDeleted,
                                      Kind::ChatCleared,
                                      Kind::UploadProgress,
                                      Kind::OlderMessagesAnswered,
                                      Kind::ClipboardImage,
                                      Kind::UpdateAvailable,
                                      Kind::AccountRemoved,
                                      Kind::ArchiveFailed,
                                      Kind::Notice};
    static_assert(std::size(kKinds) == std::variant_size_v<Payload>);
    return kKinds[payload.index()];
  }
};

class UploadProgressCallback {
 public:
  // A new upload: the next transfer id of the process (the first is 1) and a clear cancel flag. The file name
  // is the last component of `file_path` (empty for none).
  [[nodiscard]] static std::shared_ptr<const UploadProgressCallback> create(std::string chat_key,
                                                                            std::string_view file_path);

  // One report with the arguments unchanged and copies of the upload's texts.
  [[nodiscard]] WorkerReport operator()(std::uint8_t percent, std::optional<std::uint32_t> remaining) const;

  [[nodiscard]] std::uint64_t transfer_id() const noexcept { return transfer_id_; }
  [[nodiscard]] const CancelFlag& cancel_flag() const noexcept { return cancel_; }
  [[nodiscard]] const std::string& chat_key() const noexcept { return chat_key_; }
  [[nodiscard]] const std::string& file_name() const noexcept { return file_name_; }

 private:
  UploadProgressCallback(std::string chat_key, std::string file_name, std::uint64_t transfer_id)
      : chat_key_(std::move(chat_key)), file_name_(std::move(file_name)), transfer_id_(transfer_id) {}

  std::string chat_key_;
  std::string file_name_;
  CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t transfer_id_;
};

}  // namespace velmora::backend
