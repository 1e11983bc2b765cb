// The event entry of the main loop and the client event dispatcher: link, pairing and account events here;
// received messages arrive through the inbound filing hook, before they are acknowledged.
#include <platform/log/log.h>

#include "message_schema/message.schema.h"
#include "orvalis/client/client.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/receive/commit_summary.h"
#include "worker/internal/worker.h"
#include "zadazi/stanza/message_info.h"

namespace velmora::backend::worker {

namespace rt = zadazi::runtime;
namespace oc = orvalis::client;
using ET = oc::EventType;

namespace {

constexpr std::string_view kLinkedDevicesLink = "https://wa.me/settings/linked_devices#";

std::string ban_reason_name(const oc::TemporaryBanEvent& ban) {
  static constexpr std::string_view kNames[] = {"SentToTooManyPeople", "BlockedByUsers", "CreatedTooManyGroups",
                                                "SentTooManySameMessage", "BroadcastList"};
  if (ban.reason < std::size(kNames)) return std::string(kNames[ban.reason]);
  return "Unknown(" + std::to_string(ban.code) + ")";
}

void restart_self(Worker& w) { (void)w.commands.send(WorkerCommand{WorkerCommand::RestartConnection{}}); }

void set_own_identity(Worker& w, std::optional<std::string> pn, std::optional<std::string> lid,
                      std::optional<std::string> name) {
  if (pn) {
    w.me_pn = std::move(pn);
    (void)w.archive.set_meta("me_pn", *w.me_pn);
  }
  if (lid) {
    w.me_lid = std::move(lid);
    (void)w.archive.set_meta("me_lid", *w.me_lid);
  }
  if (name) w.me_name = std::move(name);
  report(w, WorkerReport{WorkerReport::OwnProfile{w.me_pn, w.me_name, w.me_about, own_chat_key(w)}});
}

void file_inbound(Worker& w, const InboundBatch& batch) {
  bool filed = true;
  for (const auto& summary : *batch.summaries) {
    if (!summary.message || !summary.envelope) continue;
    if (!file_received_message(w, *summary.envelope, *summary.message)) filed = false;
  }
  if (!filed) {
    // Not acknowledged: the server delivers the messages again.
    batch.reply->answer(std::unexpected(std::string("the archive could not keep the messages")));
  } else if (w.batch_open) {
    w.batch_replies.push_back(batch.reply);
  } else {
    batch.reply->answer({});
  }
}

constexpr std::size_t kEarlyAcks = 256;
constexpr auto kEarlyAckLife = std::chrono::seconds(60);

// The server's acknowledgement of a sent message moves it to the server's time.
void file_server_ack(Worker& w, const oc::MessageAckEvent& ack) {
  if (ack.ack_class != std::optional<std::string>("message")) return;
  const auto pending = w.pending_sends.find(ack.id);
  if (pending == w.pending_sends.end()) {
    const auto now = Clock::now();
    std::erase_if(w.early_ack, [&](const Worker::EarlyAck& e) { return now - e.at >= kEarlyAckLife; });
    std::erase_if(w.early_ack, [&](const Worker::EarlyAck& e) { return e.id == ack.id; });
    while (w.early_ack.size() >= kEarlyAcks) w.early_ack.pop_front();
    w.early_ack.push_back(Worker::EarlyAck{ack.id, ack.error, now});
    return;
  }
  if (!ack.time || ack.error) return;
  const std::string chat = pending->second;
  auto moved = w.archive.move_to_server_time(chat, ack.id, ack.time->time_since_epoch().count());
  if (!moved) {
    platform::log::warn(kTarget, "could not move a sent message to the server's time: {}", moved.error().message());
    return;
  }
  w.pending_sends.erase(pending);
  if (!*moved) return;
  if (auto m = w.archive.message(chat, ack.id); m && *m)
    report(w, WorkerReport{WorkerReport::MessageUpdated{std::move(**m)}});
  refresh_chat(w, chat);
}

}  // namespace

rt::Task<void> handle_worker_event(Worker& w, WorkerEvent item) {
  switch (item.kind) {
    case WorkerEvent::Kind::InboundCommit:
      if (item.generation != w.client_generation || !item.inbound) {
        if (item.inbound) item.inbound->reply->answer(std::unexpected(std::string("the client was replaced")));
        co_return;
      }
      file_inbound(w, *item.inbound);
      co_return;
    case WorkerEvent::Kind::ChatLockRecovered:
      finish_chat_lock_recovery(w, item.chat_lock);
      co_return;
    case WorkerEvent::Kind::HistoryImported:
      history_imported(w, item.generation, item.history);
      co_return;
    case WorkerEvent::Kind::DeleteForMe:
      if (item.generation != w.generation_b || !item.event) co_return;
      co_await handle_client_event(w, std::move(item.event));
      co_return;
    case WorkerEvent::Kind::Client:
      if (item.generation != w.client_generation || !item.event) co_return;
      co_await handle_client_event(w, std::move(item.event));
      co_return;
  }
}

rt::Task<void> handle_client_event(Worker& w, std::shared_ptr<const oc::ClientEvent> e) {
  switch (e->type) {
    case ET::Connected: {
      std::optional<std::string> pn, lid, name;
      if (w.client) {
        const auto snapshot = w.client->persistence().device_snapshot();
        if (snapshot->row.pn) pn = snapshot->row.pn->to_non_ad_string();
        if (snapshot->row.lid) lid = snapshot->row.lid->to_non_ad_string();
        if (!snapshot->row.push_name.empty()) name = snapshot->row.push_name;
      }
      set_own_identity(w, std::move(pn), std::move(lid), std::move(name));
      set_link_state(w, LinkState::of(LinkState::Kind::Connected));
      w.link_watch.quiet_since.reset();
      start_chat_lock_recovery(w);
      co_return;
    }
    case ET::Disconnected: {
      if (w.link_state.kind != LinkState::Kind::Connecting && w.link_state.kind != LinkState::Kind::Connected)
        co_return;
      const auto* d = e->get<oc::DisconnectedEvent>();
      set_link_state(w, LinkState::of(LinkState::Kind::Disconnected, d ? d->reason.display() : std::string()));
      co_return;
    }
    case ET::PairSuccess: {
      w.qr_code.reset();
      w.pairing_code.reset();
      w.pairing_phone.reset();
      if (const auto* p = e->get<oc::PairSuccessEvent>()) {
        set_own_identity(w, p->pn.to_non_ad_string(),
                         p->lid ? std::optional<std::string>(p->lid->to_non_ad_string()) : std::nullopt, std::nullopt);
      }
      set_link_state(w, LinkState::of(LinkState::Kind::Connecting));
      co_return;
    }
    case ET::LoggedOut:
      co_await wipe_account(w);
      co_return;
    case ET::QrCode: {
      if (const auto* q = e->get<oc::QrCodeEvent>()) w.qr_code = std::string(kLinkedDevicesLink) + q->code;
      set_link_state(w, unlinked_state(w));
      co_return;
    }
    case ET::PairCode: {
      if (const auto* p = e->get<oc::PairCodeEvent>()) w.pairing_code = p->code;
      set_link_state(w, unlinked_state(w));
      co_return;
    }
    case ET::PairCodeFailed: {
      w.pairing_code.reset();
      w.pairing_phone.reset();
      const auto* f = e->get<oc::PairCodeFailedEvent>();
      report(w, WorkerReport{WorkerReport::Notice{"Could not link by phone number: " + (f ? f->text : std::string())}});
      set_link_state(w, unlinked_state(w));
      if (!w.qr_code) restart_self(w);
      co_return;
    }
    case ET::QrCodesExpired: {
      w.qr_code.reset();
      set_link_state(w, unlinked_state(w));
      const auto* x = e->get<oc::QrCodesExpiredEvent>();
      if (x && x->disconnecting) restart_self(w);
      co_return;
    }
    case ET::ClientOutdated:
      set_link_state(
          w, LinkState::of(LinkState::Kind::Failed, "WhatsApp rejected this version of Velmora. Update the app"));
      co_return;
    case ET::StreamReplaced:
      report(w, WorkerReport{WorkerReport::Notice{"Another RovivAdi Ruz session replaced this one"}});
      co_return;
    case ET::TemporaryBan: {
      const auto* ban = e->get<oc::TemporaryBanEvent>();
      set_link_state(w, LinkState::of(LinkState::Kind::Failed,
                                      "WhatsApp has temporarily blocked this account (" +
                                          (ban ? ban_reason_name(*ban) : std::string("Unknown(0)")) + ")"));
      co_return;
    }
    case ET::ConnectFailure: {
      const auto* f = e->get<oc::ConnectFailureEvent>();
      if (!f || f->reason.is_logged_out()) co_return;
      std::string text = "WhatsApp connection failed (" + f->reason.debug_string() + ")";
      if (f->message) text += ": " + *f->message;
      report(w, WorkerReport{WorkerReport::Notice{std::move(text)}});
      co_return;
    }
    case ET::MessageAck:
      if (const auto* ack = e->get<oc::MessageAckEvent>()) file_server_ack(w, *ack);
      co_return;
    case ET::HistorySync:
      if (const auto* h = e->get<oc::HistorySyncEvent>()) history_chunk_arrived(w, *h);
      co_return;
    case ET::OfflineSyncFinished:
      report_chat_list(w);
      co_return;
    case ET::Message: {
      // Filed through the inbound filing hook before it was acknowledged; a client without the hook (none
      // is built so) would publish messages that are filed here.
      if (w.inbound_hook) co_return;
      const auto* m = e->get<oc::MessageEvent>();
      if (m && m->message && m->envelope) (void)file_received_message(w, *m->envelope, *m->message);
      co_return;
    }
    default:
      co_return;
  }
}

}  // namespace velmora::backend::worker
