#include <algorithm>

#include "platform/log/log.h"
#include "velmora/app/state/app.h"

namespace velmora::app {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

constexpr std::uint64_t kAutomaticDownloadLimit = 67'108'864;

const content::Media* attachment_of(const StoredMessage& m) {
  namespace k = content::kind;
  if (const auto* c = std::get_if<k::Image>(&m.content)) return &c->media;
  if (const auto* c = std::get_if<k::Video>(&m.content)) return &c->media;
  if (const auto* c = std::get_if<k::Audio>(&m.content)) return &c->media;
  if (const auto* c = std::get_if<k::Document>(&m.content)) return &c->media;
  if (const auto* c = std::get_if<k::Sticker>(&m.content)) return &c->media;
  return nullptr;
}

}  // namespace

void App::perform_message_action(UiAction a) {
  std::visit(Overload{
                 [&](action::StarMessage& p) {
                   send(backend::WorkerCommand::StarMessages{std::move(p.chat), std::move(p.message_id), p.star});
                 },
                 [&](action::PinMessage& p) {
                   const auto it = account().pinned_ids.find(p.chat);
                   if (p.pin && it != account().pinned_ids.end() && it->second.size() >= 3) {
                     toast_error(tr("This chat already has three pinned messages"));
                     return;
                   }
                   send(backend::WorkerCommand::PinMessage{std::move(p.chat), std::move(p.message_id), p.pin});
                 },
                 [&](action::SelectMessage& p) {
                   const auto& open = account().open_chat();
                   if (!open) return;
                   const auto page = account().pages.find(*open);
                   const StoredMessage* m = page == account().pages.end() ? nullptr : page->second.find(p.message_id);
                   if (m == nullptr) return;
                   if (message_selection && message_selection->first == *open &&
                       std::find(message_selection->second.begin(), message_selection->second.end(), m->id) !=
                           message_selection->second.end())
                     return;
                   select_message(*open, p.message_id, false);
                   prune_message_selection();
                 },
                 [&](action::CancelSelection&) {
                   message_selection.reset();
                   selection_anchor.reset();
                 },
                 [&](action::DownloadAttachment& p) {
                   if (!p.explicit_request) {
                     const auto page = account().pages.find(p.chat);
                     const StoredMessage* m = page == account().pages.end() ? nullptr : page->second.find(p.message_id);
                     const content::Media* media = m ? attachment_of(*m) : nullptr;
                     if (media && media->size > kAutomaticDownloadLimit) return;
                   }
                   send(backend::WorkerCommand::DownloadAttachment{p.card, std::move(p.chat), std::move(p.message_id),
                                                                   p.explicit_request});
                 },
                 [&](action::ClosePickerAndPopups&) {
                   popup_open = false;
                   composer_panel.reset();
                 },
                 [&](auto& p) {
                   // Performed once the viewer, the voice player, calls and the file actions reach the state.
                   platform::log::debug(kAppLogTarget, "message action {} not performed yet",
                                        UiAction(std::move(p)).index());
                 },
             },
             a);
}

}  // namespace velmora::app
