#include <algorithm>
#include <cctype>
#include <set>

#include "velmora/app/state/app.h"
#include "velmora/util/util.h"

namespace velmora::app {
namespace {

constexpr std::uint32_t kPreviewSide = 1024;

std::string_view user_part(std::string_view address) {
  const auto at = address.find('@');
  return address.substr(0, at);
}

bool letter_or_digit_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  const auto c = static_cast<unsigned char>(text[pos]);
  // Bytes beyond ASCII start letters of other scripts; they count as letters here.
  return c >= 0x80 || std::isalnum(c);
}

bool ascii_digit_at(std::string_view text, std::size_t pos) {
  return pos < text.size() && text[pos] >= '0' && text[pos] <= '9';
}

}  // namespace

bool is_photo_file(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".webp";
}

bool view_once_allowed(const std::vector<StagedAttachment>& staged) {
  if (staged.size() != 1) return false;
  const auto& a = staged.front();
  return a.kind < StagedAttachment::File || (a.kind == StagedAttachment::File && is_photo_file(a.path));
}

std::uint64_t App::stage_attachment(StagedAttachment attachment) {
  attachment.id = next_staged_id++;
  if (attachment.kind == StagedAttachment::Picture &&
      (attachment.picture.width > kPreviewSide || attachment.picture.height > kPreviewSide)) {
    send(backend::WorkerCommand::ProcessPicture{attachment.picture, attachment.id});
  }
  const auto id = attachment.id;
  staged.push_back(std::move(attachment));
  return id;
}

std::pair<std::string, std::vector<std::string>> App::resolve_mentions(const std::string& chat, std::string_view text) {
  std::string out(text);
  std::vector<std::string> mentioned;
  auto add = [&](const std::string& address) {
    if (std::find(mentioned.begin(), mentioned.end(), address) == mentioned.end()) mentioned.push_back(address);
  };
  const ChatRow* row = chat_row(chat);
  const std::vector<std::string> members = row ? row->participants : std::vector<std::string>{};
  auto is_member = [&](const std::string& a) { return std::find(members.begin(), members.end(), a) != members.end(); };
  for (const auto& m : std::exchange(composer.mentions, {})) {
    if (!is_member(m.address)) continue;
    const std::string_view user = user_part(m.address);
    if (user.empty()) continue;
    const std::string token = "@" + m.name;
    for (std::size_t pos = out.find(token); pos != std::string::npos; pos = out.find(token, pos + 1)) {
      if (letter_or_digit_at(out, pos + token.size())) continue;
      out.replace(pos, token.size(), "@" + std::string(user));
      add(m.address);
      break;
    }
  }
  for (const auto& member : members) {
    const std::string_view user = user_part(member);
    if (user.empty()) continue;
    const std::string token = "@" + std::string(user);
    for (std::size_t pos = out.find(token); pos != std::string::npos; pos = out.find(token, pos + 1)) {
      if (ascii_digit_at(out, pos + token.size())) continue;
      add(member);
      break;
    }
  }
  // With the English interface the mention of everyone is written "@all" already.
  return {std::move(out), std::move(mentioned)};
}

void App::keep_unsent_text(const std::string& chat, std::string_view text) {
  if (util::trim_white_space(text).empty()) return;
  if (account().open_chat() == chat && !editing && util::trim_white_space(composer.text).empty()) {
    composer.text = std::string(text);
    return;
  }
  auto& stash = account().stash[chat];
  if (!stash.draft || util::trim_white_space(*stash.draft).empty()) stash.draft = std::string(text);
}

void App::send_staged(const std::string& account_id, const std::string& chat, std::string_view caption,
                      std::vector<Mention> mentions) {
  auto it = std::find_if(accounts.begin(), accounts.end(), [&](const AccountView& a) { return a.id() == account_id; });
  if (it == accounts.end()) return;
  const std::string trimmed(util::trim_white_space(caption));
  if (static_cast<std::size_t>(it - accounts.begin()) != active || it->open_chat() != chat) {
    // The user has moved on: nothing is sent, but a caption for stashed attachments is kept as the draft.
    auto s = it->stash.find(chat);
    if (s != it->stash.end() && !s->second.staged.empty() && !trimmed.empty() &&
        (!s->second.draft || util::trim_white_space(*s->second.draft).empty())) {
      it->backend.send(backend::WorkerCommand{backend::WorkerCommand::SaveDraft{chat, trimmed}});
      s->second.draft = std::string(caption);
      s->second.mentions = std::move(mentions);
    }
    return;
  }
  if (staged.empty()) return;
  if (view_once && !view_once_allowed(staged)) {
    keep_unsent_text(chat, caption);
    if (util::trim_white_space(composer.text).empty() && !editing) composer.mentions = std::move(mentions);
    toast_error(tr("Not sent: view-once mode is available for one photo at a time."));
    return;
  }
  const bool once = std::exchange(view_once, false);
  if (auto s = account().stash.find(chat); s != account().stash.end()) {
    s->second.draft.reset();
    s->second.mentions.clear();
  }
  save_draft(chat, "");
  composer.mentions = std::move(mentions);
  auto reply = std::exchange(reply_to, std::nullopt);
  auto [text, mentioned] = resolve_mentions(chat, trimmed);
  std::optional<std::string> text_caption;
  if (!text.empty()) text_caption = std::move(text);

  auto items = std::exchange(staged, {});
  bool first = true;
  auto take_first = [&](auto& command) {
    if (first) {
      command.caption = std::move(text_caption);
      command.mentions = std::move(mentioned);
      command.reply = std::move(reply);
      first = false;
    }
    command.view_once = once;
  };
  for (std::size_t i = 0; i < items.size();) {
    if (items[i].kind < StagedAttachment::File) {
      backend::WorkerCommand::SendImage command;
      command.chat = chat;
      command.picture = std::move(items[i].picture);
      take_first(command);
      send(std::move(command));
      ++i;
      continue;
    }
    const bool media = items[i].kind != StagedAttachment::File;
    backend::WorkerCommand::SendPhotoOrVideo command;
    command.chat = chat;
    command.media = media;
    while (i < items.size() && items[i].kind >= StagedAttachment::File &&
           (items[i].kind != StagedAttachment::File) == media) {
      command.files.push_back(std::move(items[i].path));
      ++i;
    }
    take_first(command);
    send(std::move(command));
  }
  if (!favourites_order()) after_send_mark = true;
  follow_newest[0] = true;
}

void App::accept_drop(const ClipboardAttachment& attachment) {
  if (!account().open_chat()) {
    toast_error(tr("Open a chat first"));
    return;
  }
  if (attachment.files.empty()) {
    StagedAttachment picture;
    picture.kind = StagedAttachment::Picture;
    picture.picture = attachment.picture;
    stage_attachment(std::move(picture));
  } else {
    for (const auto& f : attachment.files) {
      StagedAttachment file;
      file.kind = StagedAttachment::File;
      file.path = f;
      stage_attachment(std::move(file));
    }
  }
  focus_composer = true;
}

}  // namespace velmora::app
