#include "velmora/backend/worker_report.h"

#include <array>
#include <filesystem>

namespace velmora::backend {

namespace {
std::atomic<std::uint64_t> next_transfer_id{1};

using RK = WorkerReport::Kind;
// In the order of the payload's alternatives.
constexpr std::array kReportKinds{RK::BlockList,
                                  RK::Batch,
                                  RK::AccountMeta,
                                  RK::PollSendState,
                                  RK::PollVoteState,
                                  RK::LinkState,
                                  RK::OwnProfile,
                                  RK::Chats,
                                  RK::Labels,
                                  RK::Drafts,
                                  RK::ChatMediaChanged,
                                  RK::ChatUpdated,
                                  RK::ChatMessagesChanged,
                                  RK::MessageUpdated,
                                  RK::ChatActivity,
                                  RK::ContactsChanged,
                                  RK::SearchResults,
                                  RK::MessageRemoved,
                                  RK::ChatDeleted,
                                  RK::UploadProgress,
                                  RK::HistoryStatus,
                                  RK::MessagesLoaded,
                                  RK::Toast,
                                  RK::SendRefused,
                                  RK::RemovedAccountUnlinked,
                                  RK::Notice,
                                  RK::StarsChanged,
                                  RK::MessagePinChanged,
                                  RK::QuotedMessage,
                                  RK::ChatState,
                                  RK::ChatCleared,
                                  RK::ClipboardImage,
                                  RK::UpdateAvailable,
                                  RK::ArchiveFailed,
                                  RK::DownloadFinished,
                                  RK::TaskFinished,
                                  RK::ChatOpened,
                                  RK::StarredMessages,
                                  RK::ChatSearchResults,
                                  RK::PinnedMessages,
                                  RK::HistoryProgress,
                                  RK::ReadReceiptsSetting,
                                  RK::LinkPreview};
static_assert(kReportKinds.size() == std::variant_size_v<WorkerReport::Payload>);
}  // namespace

std::string_view LinkState::name() const noexcept {
  switch (kind) {
    case Kind::Starting:
      return "starting";
    case Kind::Unlinked:
      return "unlinked";
    case Kind::Connecting:
      return "connecting";
    case Kind::Connected:
      return "connected";
    case Kind::Disconnected:
      return "disconnected";
    case Kind::LoggedOut:
      return "logged out";
    case Kind::Failed:
      return "failed";
  }
  return "starting";
}

WorkerReport::Kind WorkerReport::kind() const noexcept { return kReportKinds[payload.index()]; }

bool WorkerReport::held_until_published() const noexcept {
  // By number: the block list, the rekeyed and whole chat lists, labels, drafts, starred messages, searches,
  // media lists and viewer items, chat rows, pins, messages, activity, contacts, chat states and calls.
  switch (static_cast<unsigned>(kind())) {
    case 0:
    case 1:
    case 10:
    case 11:
    case 12:
    case 15:
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
    case 23:
    case 25:
    case 30:
    case 31:
    case 32:
    case 33:
    case 75:
    case 76:
    case 77:
      return true;
    default:
      return false;
  }
}

bool WorkerReport::about_chats() const noexcept {
  switch (kind()) {
    case RK::BlockList:
    case RK::Batch:
    case RK::Chats:
    case RK::ChatUpdated:
    case RK::ChatMessagesChanged:
    case RK::MessageUpdated:
    case RK::ChatActivity:
    case RK::ContactsChanged:
    case RK::SearchResults:
    case RK::MessageRemoved:
    case RK::ChatDeleted:
    case RK::ChatMediaChanged:
    case RK::ChatSearchResults:
    case RK::PinnedMessages:
      return true;
    default:
      return false;
  }
}

std::shared_ptr<const UploadProgressCallback> UploadProgressCallback::create(std::string chat_key,
                                                                             std::string_view file_path) {
  std::string name = file_path.empty() ? std::string() : std::filesystem::path(file_path).filename().string();
  const std::uint64_t id = next_transfer_id.fetch_add(1, std::memory_order_relaxed);
  return std::shared_ptr<const UploadProgressCallback>(
      new UploadProgressCallback(std::move(chat_key), std::move(name), id));
}

WorkerReport UploadProgressCallback::operator()(std::uint8_t percent, std::optional<std::uint32_t> remaining) const {
  return WorkerReport{UploadProgress{percent, transfer_id_, cancel_, remaining, chat_key_, file_name_}};
}

}  // namespace velmora::backend
