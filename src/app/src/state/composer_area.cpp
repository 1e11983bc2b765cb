#include <algorithm>

#include "platform/gui/context/context.h"
#include "platform/log/log.h"
#include "velmora/app/state/app.h"
#include "velmora/backend/web_links.h"

namespace velmora::app {
namespace {

constexpr auto kTypingPause = std::chrono::milliseconds(500);

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

bool char_boundary(std::string_view text, std::size_t at) {
  return at == text.size() || (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80);
}

bool replaceable(std::string_view text, std::size_t start, std::size_t end) {
  return start <= end && end <= text.size() && char_boundary(text, start) && char_boundary(text, end);
}

// The normal form of the text's first web link.
std::optional<std::string> first_normal_link(std::string_view text) {
  auto link = backend::worker::first_web_link(text);
  return link ? backend::worker::parse_web_link(*link) : std::nullopt;
}

}  // namespace

const LinkPreviewState* App::composer_link_preview(std::string_view text) const {
  const auto& acc = account();
  if (acc.link_previews_disabled || editing || !staged.empty() || !acc.open_chat() || !link_preview) return nullptr;
  const auto link = first_normal_link(text);
  if (!link || link_preview->account != acc.id() || link_preview->chat != *acc.open_chat() ||
      link_preview->link != *link)
    return nullptr;
  return &*link_preview;
}

void App::follow_composer_link(Clock::time_point now, platform::gui::Context* ctx) {
  auto& acc = account();
  const auto& open = acc.open_chat();
  std::optional<std::string> link;
  if (open && !acc.link_previews_disabled && !editing && staged.empty() && !locked)
    link = first_normal_link(composer.text);
  if (!link) {
    link_preview_wait.reset();
    return;
  }
  if (link_preview && link_preview->account == acc.id() && link_preview->chat == *open && link_preview->link == *link) {
    link_preview_wait.reset();
    return;
  }
  // A changed text starts the pause again, so the preview is asked for once typing stops.
  if (!link_preview_wait || link_preview_wait->first != composer.text) {
    link_preview_wait.emplace(composer.text, now + kTypingPause);
  } else if (now >= link_preview_wait->second) {
    link_preview_wait.reset();
    link_preview = LinkPreviewState{acc.id(), *open, *link, LinkPreviewState::Phase::Loading, {}};
    send(backend::WorkerCommand::FetchLinkPreview{*link});
    return;
  }
  if (ctx) ctx->request_repaint_after(platform::gui::Duration(link_preview_wait->second - now));
}

void App::apply_link_preview(std::string link, std::optional<backend::FetchedLinkPreview> preview, bool from_active) {
  const auto& acc = account();
  const bool waiting = link_preview && link_preview->account == acc.id() && link_preview->link == link &&
                       link_preview->phase == LinkPreviewState::Phase::Loading;
  if (!from_active || handling_background_account) {
    if (waiting) link_preview.reset();
    return;
  }
  if (acc.link_previews_disabled || !waiting) return;
  if (preview) {
    link_preview->phase = LinkPreviewState::Phase::Ready;
    link_preview->preview = std::move(*preview);
  } else {
    link_preview->phase = LinkPreviewState::Phase::Failed;
  }
}

void App::apply_link_preview_setting(bool disabled, bool from_active) {
  auto& acc = account();
  acc.link_previews_disabled = disabled;
  if (disabled && link_preview && link_preview->account == acc.id() &&
      (from_active || link_preview->phase == LinkPreviewState::Phase::Loading))
    link_preview.reset();
}

void App::apply_upload_progress(backend::UploadProgress progress) {
  auto& list = account().uploads;
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const backend::UploadProgress& u) { return u.transfer_id == progress.transfer_id; });
  if (it == list.end()) {
    list.push_back(std::move(progress));
  } else {
    *it = std::move(progress);
  }
}

void App::upload_finished(std::uint64_t transfer_id) {
  std::erase_if(account().uploads, [&](const backend::UploadProgress& u) { return u.transfer_id == transfer_id; });
}

void App::perform_composer_action(UiAction& a, platform::gui::Context* ctx) {
  (void)ctx;
  std::visit(Overload{
                 [&](action::SetAttachMenuOpen& p) {
                   attach_menu_open = p.open;
                   if (p.open) {
                     composer_panel.reset();
                     popup_open = false;
                   }
                 },
                 [&](action::PickFilesToSend& p) {
                   if (!account().open_chat()) return;
                   // The native picker lives with the worker; until it is built the command travels by its kind.
                   (void)p;
                   send(backend::WorkerCommand::Unbuilt{backend::WorkerCommand::Kind::PickFilesToSend});
                 },
                 [&](action::StartVoiceRecording&) {
                   const auto& open = account().open_chat();
                   if (open && account().blocked.contains(*open)) {
                     toast(tr("Unblock this contact to send messages."));
                     return;
                   }
                   if (!open || voice_recorder) return;
                   composer_panel.reset();
                   attach_menu_open = false;
                   if (!start_voice_recorder) {
                     platform::log::warn(kAppLogTarget, "voice recording is not available in this build");
                     return;
                   }
                   auto started = start_voice_recorder();
                   if (!started) {
                     toast_error(started.error());
                     return;
                   }
                   voice_recorder = std::move(*started);
                 },
                 [&](action::DiscardVoiceRecording&) { voice_recorder.reset(); },
                 [&](action::SendVoiceRecording&) {
                   const auto& open = account().open_chat();
                   if (!open) return;
                   if (voice_recorder) {
                     auto finished = std::exchange(voice_recorder, nullptr)->finish();
                     if (!finished) {
                       platform::log::warn(kAppLogTarget, "voice recording failed: {}", finished.error());
                       toast_error(finished.error());
                       return;
                     }
                     // The voice send is not built yet: the note stays with the chat, unsent, rather than lost.
                     unsent_voice = UnsentVoice{*open, *finished};
                   }
                   send(backend::WorkerCommand::Unbuilt{backend::WorkerCommand::Kind::SendVoiceMessage});
                 },
                 [&](action::DiscardUnsentVoiceNote&) {
                   const auto& open = account().open_chat();
                   if (unsent_voice && open && unsent_voice->chat == *open) unsent_voice.reset();
                 },
                 [&](action::DismissLinkPreview&) {
                   if (composer_link_preview(composer.text)) link_preview->phase = LinkPreviewState::Phase::Dismissed;
                 },
                 [&](action::CancelSending& p) {
                   for (const auto& u : account().uploads)
                     if (u.transfer_id == p.id && u.cancel) u.cancel->store(true);
                 },
                 [&](action::InsertEmoji& p) {
                   if (!replaceable(composer.text, p.start, p.end)) return;
                   composer.text.replace(p.start, p.end - p.start, p.emoji);
                   remember_recent_emoji(p.emoji);
                   composer_edited();
                 },
                 [&](action::InsertMention& p) {
                   if (!replaceable(composer.text, p.start, p.end)) return;
                   const ChatRow* row = current_chat();
                   if (p.member == "mention-all") {
                     if (!row || row->kind.value != archive::ChatKind::Group || row->left || row->read_only) return;
                     if (row->participants.size() > 32 && !row->group_admin) return;
                   }
                   composer.text.replace(p.start, p.end - p.start, "@" + p.label + " ");
                   composer.mentions.push_back({p.member, p.label});
                   composer_edited();
                 },
                 [&](action::SetShortcutHints& p) {
                   settings.show_shortcut_hints = p.on;
                   settings_dirty = true;
                 },
                 [&](action::RemoveAttachment& p) {
                   std::erase_if(staged, [&](const StagedAttachment& s) { return s.id == p.id; });
                   if (!view_once_allowed(staged)) view_once = false;
                 },
                 [&](action::EditAttachmentPicture&) {
                   // The picture crop dialog is not built yet.
                 },
                 [&](action::DiscardComposerDraft&) {
                   staged.clear();
                   view_once = false;
                   composer = {};
                   ++composer_generation;
                 },
                 [](auto&) {},
             },
             a);
}

}  // namespace velmora::app
