// The road of one queued message stanza. Each step that waits re-reads the connection generation: once it
// moved, the stanza is left as it is (no acknowledgement), so that the server delivers it again on the next
// connection. Nothing is acknowledged before the Signal state its decryption advanced is durable and its
// message was published.
#include "orvalis/receive/receive_path.h"

#include <platform/log/log.h>

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "internal/lid_retry.h"
#include "internal/pending_rows.h"
#include "internal/retry_receipts.h"
#include "internal/secret_pass.h"
#include "orvalis/client/client.h"
#include "orvalis/client/client_signal_operations.h"
#include "orvalis/client/durability_hooks.h"
#include "orvalis/client/inbound_durability.h"
#include "orvalis/client/message_receipts.h"
#include "orvalis/client/msg_secrets_link.h"
#include "orvalis/client/prekeys_link.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/core/client_event.h"
#include "orvalis/core/event_bus.h"
#include "orvalis/core/lifecycle.h"
#include "orvalis/message/address_locks.h"
#include "orvalis/persistence/msg_secret_buffer.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/persistence/signal_adapter.h"
#include "orvalis/receive/claims.h"
#include "orvalis/receive/commit_summary.h"
#include "orvalis/receive/control_messages.h"
#include "orvalis/receive/message_secrets.h"
#include "orvalis/receive/plaintext.h"
#include "orvalis/receive/prepared_message.h"
#include "orvalis/receive/receipt.h"
#include "orvalis/receive/receive_support.h"
#include "zadazi/binary/error.h"
#include "zadazi/crypto/siphash.h"
#include "zadazi/libsignal/protocol/address.h"
#include "zadazi/libsignal/protocol/sender.h"
#include "zadazi/store/signal_operations.h"

namespace orvalis::receive {

namespace {

constexpr std::string_view kLog = "orvalis::message::receive";
constexpr std::string_view kSpecialLog = "orvalis::message::special";
constexpr std::string_view kCommitLog = "orvalis::message::commit_batch";
constexpr std::size_t kDispatchedKept = 8192;
constexpr std::size_t kRetainedKept = 1024;

using client::Client;
using client::SharedEnvelope;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::runtime::Task;
using zadazi::stanza::MessageInfo;
namespace lp = zadazi::libsignal::protocol;
namespace lc = zadazi::libsignal::core;
namespace le = zadazi::libsignal::engine;

std::string id_of(const MessageInfo& info) { return zadazi::binary::redacted_id(info.id.view()); }

// One decrypted child of the stanza, before it is acted on.
struct Plaintext {
  EncType type;
  zadazi::base::Bytes bytes;
};

enum class Outcome : std::uint8_t {
  Done,       // processed: acknowledge
  Duplicate,  // processed on an earlier delivery: acknowledge, publish nothing
  Redeliver,  // nothing changed that matters: leave unacknowledged
  Retried,    // a retry receipt went out
  Nacked,     // refused with a nack
};

}  // namespace

class ReceivePath {
 public:
  ReceivePath(std::shared_ptr<receive_internal::RetryReceipts> retries,
              std::shared_ptr<receive_internal::PendingRows> rows)
      : retries_(std::move(retries)), rows_(std::move(rows)) {}

  Task<void> handle(Client& client, const client::ChatQueueItem& item);

  ReceiveCounters counters;
  receive_internal::ResolverSetting resolver;
  [[nodiscard]] receive_internal::RetryReceipts& retries() noexcept { return *retries_; }
  ControlSlots control_slots;

 private:
  Task<void> process(Client& client, const zadazi::binary::Node& stanza);
  Task<Outcome> session_pass(Client& client, const zadazi::binary::Node& stanza, const PreparedMessage& prepared,
                             std::vector<Plaintext>& out, std::uint64_t generation, bool journal);
  Task<Outcome> group_pass(Client& client, const PreparedMessage& prepared, std::vector<Plaintext>& out,
                           std::uint64_t generation);
  // A channel's plaintext: decoded, made durable, published once, acknowledged.
  Task<void> publish_newsletter(Client& client, const Finished& done);
  Task<bool> apply_distribution(Client& client, const MessageInfo& info, const DecodedPlaintext& decoded);
  void refuse(Client& client, const zadazi::binary::Node& stanza, const std::shared_ptr<MessageInfo>& info,
              NackReason reason);
  void retry(Client& client, const SharedEnvelope& info, client::RetryReason reason = client::RetryReason::UnknownError,
             bool show_fail = true);
  using Contents = std::vector<std::shared_ptr<const message_schema::Message>>;
  // False when the content was dispatched by an earlier delivery of the message; else claims it.
  bool first_dispatch(const MessageInfo& info, const Contents& contents);
  // The application's hook told of the messages; false when it refused them.
  Task<bool> commit(Client& client, const SharedEnvelope& envelope, const Contents& contents);
  // Messages decrypted but refused by the hook, kept for the delivery that comes again (whose ratchet step
  // is already done).
  void retain(const MessageInfo& info, Contents contents);
  Contents take_retained(const MessageInfo& info);

  std::shared_ptr<receive_internal::RetryReceipts> retries_;
  // Journal mode: the rows, and the gate that keeps every flush of the Signal cache out while a decrypted
  // message has no row yet (readers: decryption up to the row; writer: the flush).
  std::shared_ptr<receive_internal::PendingRows> rows_;
  zadazi::runtime::AsyncRwLock ratchet_gate_;
  std::mutex mutex_;
  std::unordered_map<std::string, Contents> retained_;
  InflightMessages inflight_{kDispatchedKept};
  const zadazi::crypto::SipKey producer_key_ = zadazi::crypto::random_sip_key();
  std::atomic<std::uint64_t> producers_{0};
};

namespace {

std::uint64_t current_generation(Client& client) {
  return client.lifecycle().generation_cell()->load(std::memory_order_acquire);
}

bool is_grouped(const MessageInfo& info) {
  return info.is_group || info.chat.server == JidServer::Group || info.chat.server == JidServer::Broadcast;
}

}  // namespace

namespace {

std::string dispatch_key(const MessageInfo& info) { return InflightMessages::key_of(info); }

}  // namespace

void ReceivePath::retain(const MessageInfo& info, Contents contents) {
  std::lock_guard lock(mutex_);
  if (retained_.size() >= kRetainedKept) retained_.clear();
  retained_[dispatch_key(info)] = std::move(contents);
}

ReceivePath::Contents ReceivePath::take_retained(const MessageInfo& info) {
  std::lock_guard lock(mutex_);
  auto it = retained_.find(dispatch_key(info));
  if (it == retained_.end()) return {};
  auto out = std::move(it->second);
  retained_.erase(it);
  return out;
}

Task<bool> ReceivePath::commit(Client& client, const SharedEnvelope& envelope, const Contents& contents) {
  const auto& hook = client.durability_hooks().inbound;
  if (!hook) co_return true;
  auto summaries = std::make_shared<std::vector<client::CommitSummary>>();
  for (const auto& message : contents) summaries->push_back(client::CommitSummary{0, 0, message, envelope});
  auto done = co_await hook->commit(client.shared_from_this(), std::move(summaries));
  if (!done) {
    platform::log::warn(kLog, "[msg:{}] Inbound durability hook refused the batch: {}", id_of(*envelope), done.error());
    co_return false;
  }
  co_return true;
}

bool ReceivePath::first_dispatch(const MessageInfo& info, const Contents& contents) {
  if (contents.empty()) return true;
  const auto fingerprint = content_fingerprint(*contents.front());
  // Each delivery is its own producer.
  const std::uint64_t producer = producers_.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::uint64_t token = zadazi::crypto::siphash13(
      producer_key_, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&producer), sizeof producer));
  return inflight_.with_claims(info, [&](ClaimList& claims) {
    if (claims.any_live_claim() && claims.dispatched_elsewhere(token, fingerprint, false)) return false;
    ClaimCell cell;
    (void)claims.record_claim(fingerprint, 0, false, token, cell);
    // Claimed after the commit: it counts at once.
    if (cell) cell->store(kClaimCommitted);
    return true;
  });
}

void ReceivePath::refuse(Client& client, const zadazi::binary::Node& stanza, const std::shared_ptr<MessageInfo>& info,
                         NackReason reason) {
  // A status message that does not accept a nack gets its plain acknowledgement instead.
  if (info && (info->is_status || zadazi::stanza::is_status_broadcast(info->chat)) &&
      !(info->meta_info && info->meta_info->status_nack_allowed)) {
    (void)client::spawn_tracked_task(client, info);
    return;
  }
  counters.nacks.fetch_add(1, std::memory_order_relaxed);
  platform::log::debug("Client/Receipt", "Sending nack (reason={}, code={}) for message {}", reason.debug_string(),
                       reason.code(), info ? id_of(*info) : std::string("?"));
  client::send_stanza_nack(client, stanza, client::NackRequest{reason});
}

void ReceivePath::retry(Client& client, const SharedEnvelope& info, client::RetryReason reason, bool show_fail) {
  counters.retry_receipts.fetch_add(1, std::memory_order_relaxed);
  if (info) retries_->note_failure(*info, reason, show_fail);
  (void)client::spawn_retry_receipt_task(client, info);
}

Task<Outcome> ReceivePath::session_pass(Client& client, const zadazi::binary::Node& stanza,
                                        const PreparedMessage& prepared, std::vector<Plaintext>& out,
                                        std::uint64_t generation, bool journal) {
  const auto& info = *prepared.info;
  if (prepared.sender.device != 0 && !prepared.session_nodes.empty()) {
    // A companion's pre-key messages only with an identity its account vouches for. A batch that fails is
    // refused once, so the server stops offering it.
    std::vector<client::CompanionPayload> payloads;
    for (const auto& node : prepared.session_nodes)
      if (node.type == EncType::PkMsg) payloads.push_back(client::CompanionPayload{node.ciphertext.span(), false});
    std::optional<std::span<const std::uint8_t>> identity;
    if (prepared.device_identity) identity = prepared.device_identity->span();
    auto checked = co_await client::verify_companion_prekey_messages(
        client, message::signal_address_of(prepared.sender), prepared.sender, std::move(payloads), identity, false);
    if (current_generation(client) != generation) co_return Outcome::Redeliver;
    if (!checked) {
      platform::log::warn(kLog, "Dropping companion session batch after account validation failed for {}: {}",
                          prepared.sender.to_string(), checked.error().message());
      refuse(client, stanza, prepared.info, NackReason::Kind::InvalidHostedCompanionStanza);
      co_return Outcome::Nacked;
    }
  }
  for (const auto& node : prepared.session_nodes) {
    // In journal mode the ratchet step stays in the cache until the message has its row; a plaintext in hand
    // is kept whatever happened to the connection meanwhile.
    zadazi::store::ProtocolOpResult<zadazi::base::Bytes> decrypted =
        std::unexpected(zadazi::store::ProtocolOpError::internal("not decrypted"));
    if (journal) {
      decrypted = co_await zadazi::store::decrypt_message_unflushed(client.signal_operations(), prepared.sender,
                                                                    node.type, node.ciphertext);
    } else {
      decrypted = co_await client.decrypt_message(prepared.sender, node.type, node.ciphertext);
    }
    if (!journal && current_generation(client) != generation) co_return Outcome::Redeliver;
    if (decrypted) {
      out.push_back(Plaintext{node.type, std::move(*decrypted)});
      continue;
    }
    const auto* signal = decrypted.error().signal();
    if (signal != nullptr && signal->kind() == lp::SignalProtocolError::Kind::DuplicateMessage) {
      platform::log::debug(kLog, "[msg:{}] Already processed: {}", id_of(info), decrypted.error().message());
      co_return Outcome::Duplicate;
    }
    // A contact on its LID whose session is still kept under its phone number.
    auto migrated = co_await receive_internal::retry_decrypt_after_lid_migration(
        client, info, prepared.sender, node.type, node.ciphertext, decrypted.error().is_no_session());
    if (current_generation(client) != generation) co_return Outcome::Redeliver;
    if (migrated.kind == receive_internal::MigrationRetry::Kind::Decrypted) {
      out.push_back(Plaintext{node.type, std::move(migrated.plaintext)});
      continue;
    }
    if (migrated.kind == receive_internal::MigrationRetry::Kind::AlreadyProcessed) co_return Outcome::Duplicate;
    platform::log::warn(kLog, "[msg:{}] Failed to decrypt {} from {}: {}", id_of(info),
                        node.type == EncType::PkMsg ? "pkmsg" : "msg", info.sender.to_string(),
                        decrypted.error().message());
    const auto* engine_error = decrypted.error().signal();
    if (engine_error == nullptr)
      engine_error = zadazi::base::find_in_chain<lp::SignalProtocolError>(decrypted.error().source());
    retry(client, prepared.info, receive_internal::retry_reason_for(engine_error), prepared.report_failures);
    co_return Outcome::Retried;
  }
  co_return Outcome::Done;
}

Task<Outcome> ReceivePath::group_pass(Client& client, const PreparedMessage& prepared, std::vector<Plaintext>& out,
                                      std::uint64_t generation) {
  const auto& info = *prepared.info;
  if (prepared.group_nodes.empty()) co_return Outcome::Done;
  auto context = client.signal_operations().signal_context();
  if (!context) co_return Outcome::Redeliver;
  persistence::SignalAdapter adapter(context);
  const auto name = lc::SenderKeyName::from_group_and_jid(info.chat, info.sender);
  for (const auto& node : prepared.group_nodes) {
    auto mutex = adapter.sender_key_lock(name);
    auto guard = co_await mutex->lock();
    auto record = co_await adapter.load_sender_key(name);
    if (current_generation(client) != generation) co_return Outcome::Redeliver;
    if (!record) {
      platform::log::warn(kLog, "[msg:{}] Failed to load the sender key of {}: {}", id_of(info),
                          info.sender.to_string(), record.error().message());
      co_return Outcome::Redeliver;
    }
    if (!*record) {
      platform::log::warn(kLog, "No sender key state for group message [msg:{}] from {}. Sending retry receipt.",
                          id_of(info), info.sender.to_string());
      retry(client, prepared.info, client::RetryReason::UnknownError, prepared.report_failures);
      co_return Outcome::Retried;
    }
    auto plaintext = le::group_decrypt(**record, node.ciphertext.span(), name.text());
    if (!plaintext) {
      if (plaintext.error().kind() == lp::SignalProtocolError::Kind::DuplicateMessage) co_return Outcome::Duplicate;
      platform::log::warn(kLog,
                          "Group batch decrypt failed [msg:{}] for group {} sender {}: {}. Sending retry receipt.",
                          id_of(info), info.chat.to_string(), info.sender.to_string(), plaintext.error().message());
      retry(client, prepared.info, receive_internal::retry_reason_for(&plaintext.error()), prepared.report_failures);
      co_return Outcome::Retried;
    }
    auto stored = co_await adapter.store_sender_key(name, std::move(**record));
    if (!stored) co_return Outcome::Redeliver;
    out.push_back(Plaintext{node.type, zadazi::base::Bytes::from_vector(std::move(*plaintext))});
  }
  co_return Outcome::Done;
}

Task<bool> ReceivePath::apply_distribution(Client& client, const MessageInfo& info, const DecodedPlaintext& decoded) {
  auto context = client.signal_operations().signal_context();
  if (!context || !is_grouped(info)) co_return false;
  persistence::SignalAdapter adapter(context);
  const auto name = lc::SenderKeyName::from_group_and_jid(info.chat, info.sender);
  auto mutex = adapter.sender_key_lock(name);
  auto guard = co_await mutex->lock();
  auto loaded = co_await adapter.load_sender_key(name);
  if (!loaded) co_return false;
  le::SenderKeyRecord record = loaded->value_or(le::SenderKeyRecord{});
  auto applied = record.process_distribution(decoded.distribution->span());
  if (!applied) {
    platform::log::warn(kSpecialLog, "[msg:{}] Failed to process SenderKeyDistributionMessage from {}: {}", id_of(info),
                        info.sender.to_string(), applied.error().message());
    co_return false;
  }
  auto stored = co_await adapter.store_sender_key(name, std::move(record));
  if (!stored) co_return false;
  counters.distributions.fetch_add(1, std::memory_order_relaxed);
  platform::log::debug(kSpecialLog, "Successfully processed sender key distribution for group {} from {}",
                       info.chat.to_string(), info.sender.to_string());
  co_return true;
}

// The router acknowledged the channel message at intake (a transport ack): nothing more goes back.
Task<void> ReceivePath::publish_newsletter(Client& client, const Finished& done) {
  auto decoded = message_schema::decode<message_schema::Message>(done.plaintext.span());
  if (!decoded || !done.info) {
    platform::log::warn(kSpecialLog, "[msg:{}] Failed to decode newsletter plaintext: {}",
                        done.info ? id_of(*done.info) : std::string(),
                        decoded ? std::string("no envelope") : decoded.error().message());
    co_return;
  }
  const SharedEnvelope envelope = done.info;
  Contents contents{std::make_shared<const message_schema::Message>(std::move(*decoded))};
  if (!co_await commit(client, envelope, contents)) {
    counters.left_for_redelivery.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  if (first_dispatch(*envelope, contents)) {
    counters.dispatched.fetch_add(1, std::memory_order_relaxed);
    client.event_bus().dispatch(
        client::ClientEvent{client::EventType::Message, client::MessageEvent{std::move(contents.front()), envelope}});
  } else {
    counters.suppressed_resends.fetch_add(1, std::memory_order_relaxed);
  }
}

Task<void> ReceivePath::process(Client& client, const zadazi::binary::Node& stanza) {
  const std::uint64_t generation = current_generation(client);
  const auto snapshot = client.persistence().device_snapshot();
  const Jid own_pn = snapshot->row.pn.value_or(Jid());
  auto classified = classify_message(stanza, own_pn, snapshot->row.lid);
  std::visit(
      [&](const auto& c) {
        for (const auto& s : c.skipped)
          receive_internal::report_enc_node_outcome(client, c.info, s.position, s.type, s.reason);
      },
      classified);
  if (auto* done = std::get_if<Finished>(&classified)) {
    switch (done->kind) {
      case Finished::Kind::Nack:
        platform::log::warn(kLog, "{}", done->log);
        refuse(client, stanza, done->info, done->reason);
        break;
      case Finished::Kind::Ack:
        platform::log::info(kLog, "{}", done->log);
        if (done->info) {
          (void)client::spawn_tracked_task(client, done->info);
        } else {
          client::send_stanza_ack(client, stanza);
        }
        break;
      case Finished::Kind::Drop:
        platform::log::warn(kLog, "{}", done->log);
        break;
      case Finished::Kind::Newsletter:
        co_await publish_newsletter(client, *done);
        break;
    }
    co_return;
  }
  auto& prepared = std::get<PreparedMessage>(classified);
  const SharedEnvelope envelope = prepared.info;
  // The pairs the envelope names, learnt before anything is decrypted.
  co_await learn_lid_pn_from_envelope(client, envelope->sender, envelope->sender_alt);
  if (envelope->is_from_me && envelope->recipient && !envelope->is_group && !is_grouped(*envelope) &&
      envelope->chat.server != JidServer::Newsletter)
    co_await learn_lid_pn_from_envelope(client, envelope->chat, envelope->recipient_alt);
  if (current_generation(client) != generation) {
    counters.left_for_redelivery.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }

  // Decryption holds one permit of the processing gate, so a drain commit never runs beside it.
  auto permit = co_await client::acquire_processing_permit_timed(client, client.processing_gate(), false);
  if (!permit || current_generation(client) != generation) {
    platform::log::debug(kLog,
                         "Connection torn down while awaiting the processing permit; leaving message {} for redelivery",
                         id_of(*envelope));
    // Every node untouched: session, group, then secret nodes.
    for (const auto* list : {&prepared.session_nodes, &prepared.group_nodes, &prepared.secret_nodes})
      for (const auto& node : *list)
        receive_internal::report_enc_node_outcome(client, prepared.info, node.position,
                                                  std::string(enc_type_name(node.type)), EncFailure::LeftForRedelivery);
    counters.left_for_redelivery.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  co_await retries_->preseed(client, *envelope, prepared.retry_count);
  const bool journal = rows_ != nullptr && client.durability_hooks().any();
  std::optional<zadazi::runtime::ReadGuard> section;
  if (journal) section = co_await ratchet_gate_.read();
  std::vector<Plaintext> plaintexts;
  Outcome outcome = co_await session_pass(client, stanza, prepared, plaintexts, generation, journal);
  // The pairwise part carries the sender key the group part needs: its distribution goes first.
  std::vector<std::shared_ptr<const message_schema::Message>> contents;
  std::vector<KeyRequest> key_requests;  // answered once the message was dispatched
  bool failed = false;
  auto take = [&](const Plaintext& p) -> Task<bool> {
    auto unpadded = unpad_plaintext(p.bytes.span(), p.type);
    auto decoded = unpadded ? decode_plaintext(*unpadded) : std::unexpected(unpadded.error());
    if (!decoded) {
      platform::log::warn(kLog, "[msg:{}] {}", id_of(*envelope), decoded.error());
      co_return false;
    }
    if (decoded->device_sent && !envelope->is_from_me)
      platform::log::warn(kLog, "[msg:{}] DeviceSentMessage present but sender {} is not self", id_of(*envelope),
                          envelope->sender.to_string());
    if (decoded->distribution) {
      const bool applied = co_await apply_distribution(client, *envelope, *decoded);
      if (!applied && decoded->distribution_only) co_return false;
    }
    auto key_request = co_await consume_control_payloads(client, decoded->message, *envelope, control_slots);
    if (key_request && !decoded->distribution_only) key_requests.push_back(std::move(*key_request));
    if (decoded->distribution_only) {
      platform::log::debug(kLog, "[msg:{}] Skipping event dispatch for sender key distribution message",
                           id_of(*envelope));
      co_return true;
    }
    // The secret follow-ups will be keyed to, kept before the message is published.
    const auto own = client.persistence().device_snapshot();
    auto secrets =
        message_secret_entries(decoded->message, *envelope, client.options().msg_secret_retention, SecretLifetimes{},
                               client.wall_clock_ms() / 1000, OwnAddresses{own->row.pn, own->row.lid});
    if (!secrets.empty()) {
      if (auto buffer = client::msg_secret_buffer(client)) co_await buffer->buffer_all(std::move(secrets));
    }
    // A follow-up sealed under an earlier message's secret is published as what it opens to.
    if (auto opened = co_await receive_internal::open_follow_up(client, decoded->message, *envelope, resolver)) {
      contents.push_back(std::move(opened));
      co_return true;
    }
    contents.push_back(std::make_shared<const message_schema::Message>(std::move(decoded->message)));
    co_return true;
  };
  if (outcome == Outcome::Done) {
    for (const auto& p : plaintexts) {
      if (!co_await take(p)) failed = true;
    }
    plaintexts.clear();
    if (!failed) outcome = co_await group_pass(client, prepared, plaintexts, generation);
    if (outcome == Outcome::Done) {
      for (const auto& p : plaintexts) {
        if (!co_await take(p)) failed = true;
      }
    }
  }
  std::optional<NackReason> secret_refusal;
  if (outcome == Outcome::Done && !failed && !prepared.secret_nodes.empty()) {
    auto pass = co_await receive_internal::run_secret_pass(client, prepared, resolver);
    if (current_generation(client) != generation) outcome = Outcome::Redeliver;
    for (auto& message : pass.contents) contents.push_back(std::move(message));
    secret_refusal = pass.refusal;
  }
  if (failed && outcome == Outcome::Done) {
    // Decrypted but not a message: ask for it again, and tell the server why it was refused.
    retry(client, envelope);
    refuse(client, stanza, prepared.info, NackReason::Kind::InvalidProtobuf);
    outcome = Outcome::Nacked;
  }
  if (outcome == Outcome::Redeliver || outcome == Outcome::Retried || outcome == Outcome::Nacked) {
    if (outcome == Outcome::Redeliver) counters.left_for_redelivery.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  // Journal mode: the messages in their row before their ratchet step may be flushed; a delivery whose step
  // is already durable finds them there.
  std::optional<receive_internal::HeldRow> held;
  bool from_row = false;
  if (journal && outcome == Outcome::Duplicate) {
    auto found = co_await rows_->read(*envelope);
    if (!found) {
      platform::log::warn(kLog, "[msg:{}] Failed to read the pending row: {}", id_of(*envelope), found.error());
      counters.left_for_redelivery.fetch_add(1, std::memory_order_relaxed);
      co_return;
    }
    if (*found) {
      held = std::move((*found)->row);
      contents = std::move((*found)->contents);
      from_row = true;
    }
  } else if (journal && !contents.empty()) {
    auto written = co_await rows_->write(*envelope, contents);
    if (!written) {
      platform::log::error(kCommitLog, "Failed to buffer inbound occurrence group: {}", written.error());
      retain(*envelope, std::move(contents));
      counters.left_for_redelivery.fetch_add(1, std::memory_order_relaxed);
      co_return;
    }
    held = std::move(*written);
  }
  section.reset();
  // The sender-key state of the group pass (and any distribution) on disk before anything is acknowledged.
  if (!prepared.group_nodes.empty() || outcome == Outcome::Done) {
    std::optional<zadazi::runtime::WriteGuard> exclusive;
    if (journal) exclusive = co_await ratchet_gate_.write();
    auto flushed = co_await client.signal_operations().flush_signal_cache_coalesced();
    exclusive.reset();
    if (!flushed || current_generation(client) != generation) {
      if (!flushed) platform::log::warn(kLog, "[msg:{}] {}", id_of(*envelope), flushed.error().message);
      counters.left_for_redelivery.fetch_add(1, std::memory_order_relaxed);
      co_return;
    }
  }
  // A delivery that comes again after the application refused its first one: the kept messages.
  if (outcome == Outcome::Duplicate && !from_row) contents = take_retained(*envelope);
  if (!contents.empty() && !co_await commit(client, envelope, contents)) {
    if (!held) retain(*envelope, std::move(contents));
    counters.left_for_redelivery.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  if (!contents.empty()) {
    if (first_dispatch(*envelope, contents)) {
      for (auto& message : contents) {
        counters.dispatched.fetch_add(1, std::memory_order_relaxed);
        client.event_bus().dispatch(
            client::ClientEvent{client::EventType::Message, client::MessageEvent{std::move(message), envelope}});
      }
    } else {
      counters.suppressed_resends.fetch_add(1, std::memory_order_relaxed);
      platform::log::debug(kLog, "[msg:{}] already dispatched for this sender; suppressing the resend's event",
                           id_of(*envelope));
    }
  }
  for (auto& request : key_requests)
    spawn_deferred_key_share(client.shared_from_this(), control_slots.sender, std::move(request));
  if (held) {
    if (auto removed = co_await rows_->remove(*held); !removed) {
      platform::log::warn(kCommitLog, "Pending occurrence cleanup conflict; suppressing ACK: {}", removed.error());
      counters.left_for_redelivery.fetch_add(1, std::memory_order_relaxed);
      co_return;
    }
  }
  // A secret node that could not be opened refuses the stanza once the others were dispatched.
  if (secret_refusal) {
    refuse(client, stanza, prepared.info, *secret_refusal);
    co_return;
  }
  client::queue_delivery_receipt(client, envelope);
}

Task<void> ReceivePath::handle(Client& client, const client::ChatQueueItem& item) {
  if (!item.stanza) co_return;
  co_await process(client, item.stanza->node);
}

std::shared_ptr<ReceivePath> install_receive_path(Client& client) {
  auto retries = std::make_shared<receive_internal::RetryReceipts>(client.weak_from_this());
  client::install_resend_requests(client, retries);
  std::shared_ptr<receive_internal::PendingRows> rows;
  if (auto backend = client.persistence().backend()) rows = std::make_shared<receive_internal::PendingRows>(backend);
  auto path = std::make_shared<ReceivePath>(std::move(retries), std::move(rows));
  client.routing().message_entry = [path](Client& c, const client::ChatQueueItem& item) -> Task<void> {
    return path->handle(c, item);
  };
  install_receipt_handling(client);
  return path;
}

const ReceiveCounters& counters(const ReceivePath& path) noexcept { return path.counters; }

void set_control_slots(ReceivePath& path, ControlSlots slots) { path.control_slots = std::move(slots); }

void set_original_message_resolver(ReceivePath& path, std::shared_ptr<OriginalMessageResolver> resolver,
                                   zadazi::runtime::Duration timeout) {
  path.resolver = receive_internal::ResolverSetting{std::move(resolver), timeout};
}

void set_decrypt_failure_admission(ReceivePath& path, DecryptFailureAdmission policy) {
  path.retries().set_admission(std::move(policy));
}

std::uint64_t retry_receipts_dropped(ReceivePath& path) noexcept { return path.retries().dropped(); }

}  // namespace orvalis::receive
