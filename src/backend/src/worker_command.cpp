#include "velmora/backend/worker_command.h"

#include <array>

namespace velmora::backend {

namespace {
using CK = WorkerCommand::Kind;
// In the order of the payload's alternatives (Unbuilt carries its own).
constexpr std::array kCommandKinds{CK::SendText,
                                   CK::SendChatState,
                                   CK::SaveDraft,
                                   CK::MarkChatRead,
                                   CK::MarkChatUnread,
                                   CK::OpenChat,
                                   CK::SearchMessages,
                                   CK::CreateChat,
                                   CK::EditMessage,
                                   CK::DeleteForEveryone,
                                   CK::DeleteForMe,
                                   CK::SetChatMuted,
                                   CK::SetChatLocked,
                                   CK::SendReaction,
                                   CK::ArchiveChat,
                                   CK::SetChatPinned,
                                   CK::SetKeepChatsArchived,
                                   CK::LinkWithPhoneNumber,
                                   CK::Unlink,
                                   CK::UnlinkRemovedAccount,
                                   CK::ReconnectNow,
                                   CK::RestartConnection,
                                   CK::StartOverWithNewArchive,
                                   CK::SendPresence,
                                   CK::Stop,
                                   CK::SendOutcome,
                                   CK::SetExportsAllowed,
                                   CK::LoadOlderMessages,
                                   CK::SetPrefetchState,
                                   CK::LoadPinnedMessages,
                                   CK::LoadQuotedMessage,
                                   CK::LoadViewerItems,
                                   CK::LoadCallLog,
                                   CK::SendImage,
                                   CK::SendPhotoOrVideo,
                                   CK::ProcessPicture,
                                   CK::SendMadeSticker,
                                   CK::SearchGifs,
                                   CK::SendVideo,
                                   CK::SetDownloadFolder,
                                   CK::ReconnectAfterWake,
                                   CK::CheckForUpdate,
                                   CK::DownloadAttachment,
                                   CK::DownloadFinished,
                                   CK::FileSentMessage,
                                   CK::SearchChatMessages,
                                   CK::GroupMessageAudience,
                                   CK::SendPlayedReceipt,
                                   CK::PinMessage,
                                   CK::PinMessageResult,
                                   CK::StarMessages,
                                   CK::StoreStars,
                                   CK::UpdateMessageText,
                                   CK::ReadReceiptsSetting,
                                   CK::FetchLinkPreview};
static_assert(kCommandKinds.size() + 1 == std::variant_size_v<WorkerCommand::Payload>);
static_assert(static_cast<unsigned>(CK::InstallUpdate) + 1 == WorkerCommand::kKindCount);
static_assert(static_cast<unsigned>(CK::Stop) == 171 && static_cast<unsigned>(CK::GifFetched) == 180);
static_assert(static_cast<unsigned>(CK::DownloadAttachment) == 36 && static_cast<unsigned>(CK::FileSentMessage) == 185);
static_assert(static_cast<unsigned>(CK::SearchMessages) == 40 && static_cast<unsigned>(CK::SendReaction) == 150);
}  // namespace

WorkerCommand::Kind WorkerCommand::kind() const noexcept {
  if (const auto* unbuilt = std::get_if<Unbuilt>(&payload)) return unbuilt->kind;
  return kCommandKinds[payload.index()];
}

}  // namespace velmora::backend
