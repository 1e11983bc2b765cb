// The worker's media commands: attachment downloads (the message's record found, the folders, limit and
// time limit chosen, the task spawned, its outcome recorded and reported), and media sends (registered in
// their chat's order, uploaded by their task, then committed against a late cancel, filed as pending and
// sent).
#include <platform/log/log.h>

#include <algorithm>
#include <limits>

#include "message_schema/app_entries.h"
#include "message_schema/context_info.schema.h"
#include "message_schema/media.schema.h"
#include "message_schema/message.schema.h"
#include "orvalis/send/send_entry.h"
#include "worker/internal/media_download.h"
#include "worker/internal/media_send.h"
#include "worker/internal/worker.h"
#include "zadazi/binary/jid.h"
#include "zadazi/messages/message_helpers.h"

namespace velmora::backend::worker {

namespace rt = zadazi::runtime;
using C = WorkerCommand;

namespace {

constexpr std::string_view kMediaNotConnected = "Not connected to WhatsApp";
constexpr std::string_view kNotAttachment = "This message has no attachment to download";

std::optional<std::vector<std::uint8_t>> bytes_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::vector<std::uint8_t>(s->begin(), s->end());
}

// The fields every media record shares, as a downloadable item.
template <typename R>
orvalis::media::Downloadable item_of(const R& r, zadazi::media::MediaType type) {
  orvalis::media::Downloadable d;
  d.direct_path = r.direct_path;
  d.media_key = bytes_of(r.media_key);
  d.file_enc_sha256 = bytes_of(r.file_enc_sha256);
  d.file_sha256 = bytes_of(r.file_sha256);
  d.file_length = r.file_length;
  d.media_type = type;
  return d;
}

// The attachment of a stored message: its record as an item, its MIME type and, for documents, its name.
struct Attachment {
  orvalis::media::Downloadable item;
  std::string mime;
  std::optional<std::string> file_name;
};

std::optional<Attachment> attachment_of(const message_schema::Message& m, const content::Content& stored) {
  using zadazi::media::MediaType;
  const std::string stored_mime = std::visit(
      [](const auto& k) -> std::string {
        if constexpr (requires { k.media; }) return k.media.mime;
        return {};
      },
      stored);
  if (m.image_message) return Attachment{item_of(*m.image_message, MediaType::Image), stored_mime, std::nullopt};
  if (m.video_message) return Attachment{item_of(*m.video_message, MediaType::Video), stored_mime, std::nullopt};
  if (m.audio_message) return Attachment{item_of(*m.audio_message, MediaType::Audio), stored_mime, std::nullopt};
  if (m.document_message) {
    const auto* doc = std::get_if<content::kind::Document>(&stored);
    std::optional<std::string> name =
        doc != nullptr && !doc->file_name.empty() ? std::optional(doc->file_name) : m.document_message->file_name;
    return Attachment{item_of(*m.document_message, MediaType::Document), stored_mime, std::move(name)};
  }
  if (m.sticker_message) return Attachment{item_of(*m.sticker_message, MediaType::Sticker), stored_mime, std::nullopt};
  return std::nullopt;
}

void finish_download(Worker& w, std::optional<std::uint64_t> card, std::string chat, std::string id,
                     DownloadOutcome outcome) {
  report(w, WorkerReport{WorkerReport::DownloadFinished{card, std::move(chat), std::move(id), std::move(outcome)}});
}

// The user's folder when it can take files, else the media folder.
std::filesystem::path usable_download_folder(const Worker& w) {
  if (!w.download_folder || w.download_folder->empty()) return media_folder(w);
  std::error_code ec;
  if (!std::filesystem::is_directory(*w.download_folder, ec)) return media_folder(w);
  return *w.download_folder;
}

}  // namespace

std::filesystem::path media_folder(const Worker& w) { return w.attachments_folder / "media"; }

void set_download_folder(Worker& w, std::optional<std::filesystem::path> folder) {
  w.download_folder = std::move(folder);
}

void download_attachment(Worker& w, C::DownloadAttachment d) {
  const std::string chat = chat_key_for_text(w, d.chat);
  auto stored = w.archive.message(chat, d.id);
  auto raw = w.archive.raw_message(chat, d.id);
  if (!stored || !*stored || !raw || !*raw) {
    finish_download(w, d.card, chat, d.id, std::unexpected(std::string("This attachment is no longer in the archive")));
    return;
  }
  if (!w.client) {
    finish_download(w, d.card, chat, d.id, std::unexpected(std::string(kMediaNotConnected)));
    return;
  }
  auto decoded = message_schema::decode_message_app(**raw);
  std::optional<Attachment> found;
  if (decoded) found = attachment_of(*decoded, (*stored)->content);
  if (!found) {
    finish_download(w, d.card, chat, d.id, std::unexpected(std::string(kNotAttachment)));
    return;
  }
  const std::uint64_t limit = d.user_asked ? std::numeric_limits<std::uint64_t>::max() : kAutomaticDownloadLimit;
  if (found->item.file_length && *found->item.file_length > limit) {
    finish_download(w, d.card, chat, d.id, std::unexpected(std::string(kLimitText)));
    return;
  }
  AttachmentDownload task;
  task.card = d.card;
  task.message_id = d.id;
  task.media_folder = media_folder(w);
  task.chat_key = chat;
  task.mime = found->mime;
  task.download_folder = usable_download_folder(w);
  task.user_folder = task.download_folder != task.media_folder;
  task.media_key = found->item.media_key.value_or(std::vector<std::uint8_t>{});
  task.file_name = found->file_name;
  task.time_limit = download_time_limit(found->item.file_length);
  if (auto jid = zadazi::binary::parse_jid(chat)) task.chat = *jid;
  if (!(*stored)->from_me && key_server(chat) == "g.us")
    if (auto sender = zadazi::binary::parse_jid((*stored)->sender)) task.participant = *sender;
  task.from_me = (*stored)->from_me;
  task.fetch = client_fetch(w.client);
  task.item = std::move(found->item);
  task.commands = w.commands;
  task.limit = limit;
  auto callback = UploadProgressCallback::create(chat, task.file_name.value_or(""));
  task.progress = std::make_shared<DownloadProgressReporter>(
      w.reports, w.wake, [callback](std::uint8_t percent, std::optional<std::uint32_t> remaining) {
        return (*callback)(percent, remaining);
      });
  w.runtime->spawn_detached(attachment_download_task(w.runtime, std::move(task)));
}

void attachment_downloaded(Worker& w, C::AttachmentDownloaded d) {
  DownloadOutcome outcome = std::move(d.outcome);
  if (outcome) {
    std::optional<std::uint32_t> card;
    if (d.card) card = static_cast<std::uint32_t>(*d.card);
    const std::string path = outcome->string();
    auto set = w.archive.set_media_path(d.chat, d.id, card, path);
    std::expected<bool, std::string> recorded = false;
    if (!set) {
      recorded = std::unexpected(set.error().message());
    } else if (*set) {
      recorded = true;
      report(w, WorkerReport{WorkerReport::MessageUpdated{std::move(**set)}});
    }
    outcome = recorded_download_result(std::move(outcome), recorded);
  } else {
    platform::log::info(kTarget, "an attachment download failed: {}", outcome.error());
  }
  finish_download(w, d.card, std::move(d.chat), std::move(d.id), std::move(outcome));
}

namespace {

// The cancellable send's hold on its chat's order: the previous send of the chat, if any, waits first.
std::shared_ptr<MediaSendTicket> register_media_send(Worker& w, const std::string& chat) {
  auto ticket = std::make_shared<MediaSendTicket>();
  ticket->generation = w.account_generation;
  auto& latest = w.media_send_chain[chat];
  ticket->previous = std::exchange(latest, ticket->finished);
  return ticket;
}

std::optional<zadazi::binary::Jid> own_address(const Worker& w) {
  if (!w.me_pn) return std::nullopt;
  auto parsed = zadazi::binary::parse_jid(*w.me_pn);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Deletes files that lie inside the media folder, and nothing else.
void remove_cached_attachment(const Worker& w, const std::filesystem::path& path) {
  std::error_code ec;
  const auto folder = std::filesystem::weakly_canonical(media_folder(w), ec);
  const auto file = std::filesystem::weakly_canonical(path, ec);
  if (ec) return;
  const auto [end, _] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
  if (end != folder.end()) return;
  if (!std::filesystem::remove(file, ec) && ec)
    platform::log::warn(kTarget, "could not remove a cached attachment: {}", ec.message());
}

rt::Task<void> media_send_task(std::shared_ptr<SendPath> path, std::shared_ptr<orvalis::client::Client> client,
                               CommandInbox::Sender commands, std::string chat, std::string id,
                               std::shared_ptr<message_schema::Message> message, std::vector<std::uint8_t> raw,
                               std::optional<std::uint32_t> timer, zadazi::binary::Jid to,
                               std::shared_ptr<MediaSendTicket> ticket) {
  std::optional<std::string> error;
  if (path) {
    error = co_await path->send_encoded(client, chat, id, std::move(raw), timer);
  } else {
    orvalis::send::OutgoingMessage outgoing(std::move(to), std::move(message));
    outgoing.message_id = id;
    outgoing.ephemeral_expiration = timer;
    auto sent = co_await orvalis::send::send_message(*client, std::move(outgoing));
    if (!sent) error = sent.error().message();
  }
  (void)commands.send(WorkerCommand{C::SendOutcome{std::move(chat), std::move(id), std::move(error)}});
  // The next registered send of the chat may go only now.
  ticket.reset();
}

}  // namespace

namespace {

// Refused when the chat cannot take messages or the account is not connected; otherwise true.
bool may_send_media(Worker& w, const std::string& chat, const std::optional<ReplyContext>& reply,
                    const std::string& pending) {
  if (!can_send_to(w, chat)) {
    report(w, WorkerReport{WorkerReport::Notice{"This conversation is read-only in Velmora"}});
    return false;
  }
  if (!w.client || w.link_state.kind != LinkState::Kind::Connected) {
    report(w, WorkerReport{WorkerReport::SendRefused{1, chat, reply ? std::optional(reply->message_id) : std::nullopt,
                                                     pending, std::string(kMediaNotConnected)}});
    return false;
  }
  return true;
}

// Registers one cancellable send with its running-task entry and spawns its task.
void start_media_send(Worker& w, SendFilesTask t, std::string_view shown_name) {
  auto ticket = register_media_send(w, t.chat);
  auto callback = UploadProgressCallback::create(t.chat, shown_name);
  ticket->cancel = callback->cancel_flag();
  ticket->transfer_id = callback->transfer_id();
  report(w, (*callback)(0, std::nullopt));
  t.client = w.client;
  t.commands = w.commands;
  t.reports = w.reports;
  t.wake = w.wake;
  t.own_key = own_chat_key(w);
  t.own = own_address(w);
  t.media_folder = media_folder(w);
  t.registration = std::move(ticket);
  t.progress = std::make_shared<DownloadProgressReporter>(
      w.reports, w.wake, [callback](std::uint8_t percent, std::optional<std::uint32_t> remaining) {
        return (*callback)(percent, remaining);
      });
  // The handler's first report had a total of 1: the upload's first notification starts the clock again.
  t.progress->notify(0, 1);
  w.runtime->spawn_detached(send_files_task(w.runtime, std::move(t)));
}

}  // namespace

void send_photo_or_video(Worker& w, C::SendPhotoOrVideo s) {
  const std::string chat = chat_key_for_text(w, s.chat);
  const std::string pending = s.files.empty() ? std::string() : s.files.front().filename().string();
  if (s.view_once) {
    const std::string mime = s.files.size() == 1 ? mime_for_file_name(pending) : std::string();
    if (!s.media || (mime != "image/png" && mime != "image/jpeg" && mime != "image/webp")) {
      report(w, WorkerReport{WorkerReport::SendRefused{
                    4, chat, s.reply ? std::optional(s.reply->message_id) : std::nullopt, pending,
                    "Not sent: view-once mode is available for one photo at a time."}});
      return;
    }
  }
  if (!may_send_media(w, chat, s.reply, pending)) return;
  bool first = true;
  for (auto& file : s.files) {
    SendFilesTask t;
    t.chat = chat;
    if (first) {
      t.caption = s.caption;
      t.mentions = s.mentions;
      t.mention_refs = mention_refs_from_texts(w, s.mentions);
    }
    const std::string shown = file.string();
    t.file = std::move(file);
    t.as_document = !s.media;
    t.view_once = s.view_once;
    start_media_send(w, std::move(t), shown);
    first = false;
  }
}

void send_pasted_picture(Worker& w, C::SendImage s) {
  const std::string chat = chat_key_for_text(w, s.chat);
  if (!may_send_media(w, chat, s.reply, s.caption.value_or(""))) {
    report(w, WorkerReport{WorkerReport::ClipboardImage{std::move(s.picture)}});
    return;
  }
  SendFilesTask t;
  t.chat = chat;
  t.caption = s.caption;
  t.mentions = s.mentions;
  t.mention_refs = mention_refs_from_texts(w, s.mentions);
  t.picture = std::move(s.picture);
  t.view_once = s.view_once;
  start_media_send(w, std::move(t), "");
}

void file_prepared_message(Worker& w, C::MessagePrepared p) {
  const auto& ticket = p.registration;
  if (ticket) {
    if (ticket->generation != w.account_generation) return;  // the account was reset meanwhile
    if (ticket->cancelled()) {
      std::visit(
          [&](const auto& k) {
            if constexpr (requires { k.media; })
              if (k.media.path) remove_cached_attachment(w, *k.media.path);
          },
          p.stored->content);
      return;
    }
    ticket->committed.store(true, std::memory_order_release);
  }
  auto to = zadazi::binary::parse_jid(p.chat);
  if (!to || !w.client) {
    report(w, WorkerReport{WorkerReport::Notice{std::string(kMediaNotConnected)}});
    return;
  }
  auto decoded = message_schema::decode_message_app(p.raw);
  if (!decoded) {
    report(w, WorkerReport{WorkerReport::Notice{"Could not encode the attachment"}});
    return;
  }
  auto message = std::make_shared<message_schema::Message>(std::move(*decoded));
  std::optional<std::uint32_t> timer;
  if (auto held = w.archive.chat_ephemeral_expiration(p.chat); held && *held && **held != 0) {
    if (zadazi::messages::set_context_expiration(*message, **held)) timer = **held;
  }
  std::vector<std::uint8_t> raw = message->encode_to_vec();
  std::vector<std::uint8_t> archived = raw;
  if (zadazi::messages::is_view_once(*message) && message->image_message) {
    // The archive keeps no picture of a view-once photo.
    if (auto copy = message_schema::decode_message_app(raw); copy && copy->image_message) {
      copy->image_message->thumbnail.reset();
      archived = copy->encode_to_vec();
    }
  }
  const std::string id = p.stored->id;
  if (!file_message(w, std::move(*p.stored), std::move(archived), std::nullopt, false)) return;
  w.pending_sends[id] = p.chat;
  w.runtime->spawn_detached(media_send_task(w.args.send_path, w.client, w.commands, p.chat, id, std::move(message),
                                            std::move(raw), timer, std::move(*to), p.registration));
}

}  // namespace velmora::backend::worker
