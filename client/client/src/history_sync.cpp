#include "orvalis/client/history_sync.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstring>
#include <limits>

#include "internal/client_impl.h"
#include "message_schema/common.schema.h"
#include "message_schema/control_message.schema.h"
#include "orvalis/client/lid_pn_ops.h"
#include "orvalis/client/media_link.h"
#include "orvalis/core/client_event.h"
#include "orvalis/core/event_bus.h"
#include "orvalis/core/lifecycle.h"
#include "orvalis/persistence/device_accessors.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/store/backend.h"
#include "platform/log/log.h"
#include "zadazi/binary/node.h"
#include "zadazi/history_sync/blob_scan.h"
#include "zadazi/messages/plaintext.h"
#include "zadazi/runtime/blocking.h"
#include "zadazi/runtime/channel.h"
#include "zadazi/runtime/event.h"
#include "zadazi/runtime/timeout.h"
#include "zadazi/stanza/message_info.h"

namespace orvalis::client {

using zadazi::base::Bytes;
using zadazi::runtime::SemaphorePermit;
using zadazi::runtime::Task;
namespace hs = zadazi::history_sync;

// The counters are the client's shared history-sync cell; the permits and the idle signal live beside them.
struct HistorySyncAccounts {
  explicit HistorySyncAccounts(std::shared_ptr<Guarded<HistorySyncAccounting>> c) : cell(std::move(c)) {}
  zadazi::runtime::AsyncSemaphore permits{kHistorySyncPermits};
  std::shared_ptr<Guarded<HistorySyncAccounting>> cell;
  zadazi::runtime::Event idle;
};

struct HistorySyncState {
  std::shared_ptr<HistorySyncAccounts> accounts;
  std::mutex hooks_mutex;
  std::shared_ptr<HistorySyncCaptureHook> capture;
  HistorySyncSkipPredicate skip;
  bool skip_set = false;
  std::optional<zadazi::runtime::Sender<HistorySyncJob>> queue;
};

namespace {

constexpr std::string_view kTcTokenLog = "Client/TcToken";
constexpr std::string_view kMsgSecretLog = "Client/MsgSecret";
constexpr std::uint64_t kBlobReserveCap = 67108864;
constexpr std::array<std::int64_t, 3> kSecretRetention{7 * 86400, 30 * 86400, 30 * 86400};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

Task<void> history_worker(std::weak_ptr<Client> weak, zadazi::runtime::Receiver<HistorySyncJob> jobs);

HistorySyncState& state(Client& client) {
  auto& impl = client.impl();
  std::call_once(impl.history_sync_once, [&] {
    impl.history_sync = std::make_shared<HistorySyncState>();
    impl.history_sync->accounts = std::make_shared<HistorySyncAccounts>(impl.shared_cells.history_sync);
    auto [tx, rx] = zadazi::runtime::make_channel<HistorySyncJob>(kHistorySyncQueueCapacity);
    impl.history_sync->queue.emplace(std::move(tx));
    client.runtime()->spawn_detached(history_worker(client.weak_from_this(), std::move(rx)));
  });
  return *impl.history_sync;
}

// Waits for each job's permit in turn and runs the job as its own task.
Task<void> history_worker(std::weak_ptr<Client> weak, zadazi::runtime::Receiver<HistorySyncJob> jobs) {
  for (;;) {
    auto job = co_await jobs.receive();
    if (!job) co_return;
    auto client = weak.lock();
    if (!client) co_return;
    // A job admitted with a permit (a large inline chunk) runs on it: waiting for a second one could wait
    // for ever when every permit sits in a queued job.
    std::optional<SemaphorePermit> permit;
    if (job->ticket->holds_permit()) {
      permit.emplace();
    } else {
      permit = co_await acquire_history_sync_permit(*client);
      if (!permit) continue;  // shutting down: the job is dropped with its ticket
    }
    auto runtime = client->runtime();
    runtime->spawn_detached([](std::shared_ptr<Client> c, HistorySyncJob j, SemaphorePermit p) -> Task<void> {
      co_await run_history_sync_task(*c, std::move(j), std::move(p));
    }(std::move(client), std::move(*job), std::move(*permit)));
  }
}

std::optional<std::vector<std::uint8_t>> bytes_field(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::vector<std::uint8_t>(s->begin(), s->end());
}

bool aborting(Client& client, bool durable) {
  if (is_shutting_down(client)) return true;
  return !durable && client.lifecycle().is_going_away(false);
}

Task<void> send_history_receipt(Client& client, const std::string& message_id) {
  auto own = persistence::own_pn(client.persistence());
  if (!own) own = persistence::own_lid(client.persistence());
  if (!own) {
    platform::log::warn(kHistorySyncLog, "No own address for the history sync receipt of {}", message_id);
    co_return;
  }
  auto node = zadazi::binary::NodeBuilder("receipt")
                  .attr_str_core("id", message_id)
                  .attr_to(own->to_non_ad())
                  .attr_str_core("type", "hist_sync")
                  .build();
  auto sent = co_await client.send_node(node);
  if (!sent)
    platform::log::warn(kHistorySyncLog, "Failed to send history sync receipt for {}: {}", message_id,
                        sent.error().message());
}

media::Downloadable downloadable(const HistoryNotice& n) {
  media::Downloadable d;
  d.direct_path = n.direct_path;
  d.media_key = n.media_key;
  d.file_enc_sha256 = n.file_enc_sha256;
  d.file_sha256 = n.file_sha256;
  d.file_length = n.file_length;
  d.media_type = zadazi::media::MediaType::History;
  d.is_encrypted = n.media_key.has_value();
  return d;
}

hs::SecretPolicy secret_policy(MsgSecretRetention r) {
  switch (r) {
    case MsgSecretRetention::ByKind:
      return hs::SecretPolicy::Managed;
    case MsgSecretRetention::BotOnly:
      return hs::SecretPolicy::BotOnly;
    case MsgSecretRetention::NoExpiry:
      return hs::SecretPolicy::Full;
    case MsgSecretRetention::Off:
      break;
  }
  return hs::SecretPolicy::Disabled;
}

std::string_view policy_name(hs::SecretPolicy p) {
  constexpr std::array<std::string_view, 4> names{"Managed", "BotOnly", "Full", "Disabled"};
  return names[static_cast<std::size_t>(p)];
}

hs::HistorySyncScanContext scan_context(Client& client, Bytes payload) {
  hs::HistorySyncScanContext c;
  c.secrets.policy = secret_policy(client.options().msg_secret_retention);
  c.secrets.seed_from_history = client.impl().shared_cells.seed_msg_secrets_from_history;
  c.secrets.retention_seconds = kSecretRetention;
  c.now_seconds = client.wall_clock_ms() / 1000;
  if (auto pn = persistence::own_pn(client.persistence())) {
    c.own_user = std::string(pn->user.view());
    c.own_pn = pn->to_non_ad();
  }
  if (auto lid = persistence::own_lid(client.persistence())) c.own_lid = lid->to_non_ad();
  c.payload = std::move(payload);
  return c;
}

Task<void> store_tc_tokens(Client& client, const std::vector<hs::HistoryTcTokenRecord>& records) {
  auto store = client.persistence().backend();
  for (const auto& r : records) {
    auto jid = zadazi::binary::parse_jid(r.chat);
    if (!jid) continue;
    const std::string contact = jid->to_non_ad().to_string();
    if (!store) {
      platform::log::warn(kTcTokenLog, "Failed to store history sync tctoken for {}: {}", contact, "no store");
      continue;
    }
    auto stored = co_await store->store_received_tc_token(contact, Bytes::copy_from(r.token),
                                                          static_cast<std::int64_t>(r.token_timestamp));
    if (stored && r.sender_timestamp)
      stored = co_await store->put_tc_token_keep_newest(contact, static_cast<std::int64_t>(*r.sender_timestamp));
    if (!stored) {
      platform::log::warn(kTcTokenLog, "Failed to store history sync tctoken for {}: {}", contact,
                          stored.error().message());
      continue;
    }
    platform::log::debug(kTcTokenLog, "Stored tctoken from history sync for {} (t={})", contact, r.token_timestamp);
  }
}

Task<void> store_secrets(Client& client, const hs::SecretSettings& settings,
                         std::vector<hs::HistoryMsgSecretRecord>& records) {
  if (!settings.seed_from_history) {
    platform::log::debug(kMsgSecretLog,
                         "Skipping history-sync msg_secret seed (seed_msg_secrets_from_history = false)");
    co_return;
  }
  if (settings.policy == hs::SecretPolicy::Disabled) {
    platform::log::debug(kMsgSecretLog, "Skipping history-sync msg_secret seed (policy = {})",
                         policy_name(settings.policy));
    co_return;
  }
  if (records.empty()) co_return;
  auto store = client.persistence().backend();
  if (!store) co_return;
  std::vector<store::MsgSecretEntry> entries;
  entries.reserve(records.size());
  for (auto& r : records) {
    store::MsgSecretEntry e{store::share_text(r.chat),
                            store::share_text(r.sender),
                            store::share_text(r.message_id),
                            store::MessageSecret(r.secret),
                            r.expires_at,
                            r.message_ts};
    entries.push_back(std::move(e));
    std::memset(r.secret.data(), 0, r.secret.size());
  }
  auto put = co_await store->put_msg_secrets(entries);
  if (!put)
    platform::log::warn(kHistorySyncLog, "failed to persist history-sync messageSecrets: {}", put.error().message());
}

void publish_call_logs(Client& client, const HistoryNotice& notice,
                       std::vector<message_schema::CallLogRecord>& records) {
  const auto own_pn = persistence::own_pn(client.persistence());
  const auto own_lid = persistence::own_lid(client.persistence());
  for (auto& record : records) {
    HistoryCallLogEvent e;
    if (notice.sync_type) e.sync_type = static_cast<std::int32_t>(*notice.sync_type);
    e.chunk_order = notice.chunk_order;
    if (record.field13)
      if (auto jid = zadazi::binary::parse_jid(*record.field13)) e.peer = std::move(*jid);
    if (record.field4 && *record.field4 <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 2))
      e.start = std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(*record.field4)));
    if (e.peer && (own_pn || own_lid)) {
      const auto peer = e.peer->to_non_ad();
      e.peer_is_self = (own_pn && peer == own_pn->to_non_ad()) || (own_lid && peer == own_lid->to_non_ad());
    }
    e.record = std::make_shared<const message_schema::CallLogRecord>(std::move(record));
    client.event_bus().dispatch(ClientEvent{EventType::HistoryCallLog, std::move(e)});
  }
}

Task<std::expected<Bytes, std::string>> obtain_payload(Client& client, const HistoryNotice& notice, bool durable,
                                                       const std::string& id) {
  if (notice.inline_payload) {
    platform::log::info(kHistorySyncLog, "Found inline history sync payload ({} bytes). Using directly.",
                        notice.inline_payload->size());
    co_return *notice.inline_payload;
  }
  platform::log::info(kHistorySyncLog, "Downloading external history sync blob...");
  if (aborting(client, durable) || !client.lifecycle().is_transport_established()) {
    platform::log::debug(kHistorySyncLog, "Aborting history sync {} before blob download: client disconnected", id);
    co_return std::unexpected(std::string());
  }
  const auto item = downloadable(notice);
  auto limits = media::limits_for(item);  // the encrypted size, never more than 64 MiB + 26
  if (!limits.wire_limit) limits.wire_limit = std::min(kBlobReserveCap, media::kHistoryBlobLimit);
  auto blob = co_await download_to_memory(client, item, std::move(limits));
  if (!blob) {
    if (aborting(client, durable))
      platform::log::debug(kHistorySyncLog, "History sync blob download aborted during shutdown: {}",
                           blob.error().debug_string());
    else
      platform::log::error(kHistorySyncLog, "Failed to download history sync blob: {}", blob.error().debug_string());
    co_return std::unexpected(std::string());
  }
  platform::log::info(kHistorySyncLog, "Successfully downloaded history sync blob.");
  co_return Bytes::from_vector(std::move(blob->bytes));
}

}  // namespace

std::string_view history_sync_type_name(HistorySyncType type) noexcept {
  constexpr std::array<std::string_view, 10> names{"INITIAL_BOOTSTRAP",
                                                   "INITIAL_STATUS_V3",
                                                   "FULL",
                                                   "RECENT",
                                                   "PUSH_NAME",
                                                   "NON_BLOCKING_DATA",
                                                   "ON_DEMAND",
                                                   "NO_HISTORY",
                                                   "MESSAGE_ACCESS_STATUS",
                                                   "RECENT_CONVERSATIONS_ON_DEMAND"};
  const auto i = static_cast<std::size_t>(type);
  return i < names.size() ? names[i] : std::string_view("UNKNOWN");
}

std::string history_sync_type_text(std::optional<HistorySyncType> type) {
  return type ? fmt::format("Some({})", history_sync_type_name(*type)) : std::string("None");
}

HistorySyncSummary HistoryNotice::summary() const {
  HistorySyncSummary s{file_length, std::nullopt, sync_type, original_message_id, chunk_order, progress};
  if (inline_payload) s.inline_length = inline_payload->size();
  return s;
}

std::expected<std::optional<HistoryNotice>, std::string> read_history_notice(const Bytes& plaintext) {
  auto wrapped = zadazi::messages::find_path(plaintext.span(), std::array<std::uint32_t, 2>{31, 2});
  if (!wrapped) return std::unexpected(std::string(wrapped.error().message()));
  constexpr std::array<std::uint32_t, 5> kWrapped{31, 2, 12, 6, 11};
  constexpr std::array<std::uint32_t, 3> kPlain{12, 6, 11};
  auto slices = *wrapped ? zadazi::messages::collect_path(plaintext.span(), kWrapped)
                         : zadazi::messages::collect_path(plaintext.span(), kPlain);
  if (!slices) return std::unexpected(std::string(slices.error().message()));
  auto decoded = zadazi::messages::decode_inline_history_notification(plaintext);
  if (!decoded) return std::unexpected(decoded.error().message());
  const auto* n = decoded->notification();
  if (n == nullptr) return std::optional<HistoryNotice>();
  HistoryNotice notice;
  if (n->file_size_bytes && *n->file_size_bytes >= 0)
    notice.file_length = static_cast<std::uint64_t>(*n->file_size_bytes);
  if (n->sync_type) notice.sync_type = static_cast<HistorySyncType>(*n->sync_type);
  notice.direct_path = n->direct_path;
  notice.media_key = bytes_field(n->media_key);
  notice.file_sha256 = bytes_field(n->file_sha256);
  notice.file_enc_sha256 = bytes_field(n->file_enc_sha256);
  notice.original_message_id = n->field8;
  notice.chunk_order = n->field7;
  notice.progress = n->progress;
  if (slices->size() > 1) {
    // Every occurrence, in order, as the phone split it.
    std::vector<std::uint8_t> joined;
    for (const auto& s : *slices) joined.insert(joined.end(), s.begin(), s.end());
    notice.inline_payload = Bytes::from_vector(std::move(joined));
  } else if (decoded->inline_payload) {
    notice.inline_payload = *decoded->inline_payload;  // shares the plaintext's storage
  }
  return std::optional<HistoryNotice>(std::move(notice));
}

// --- tickets

HistorySyncTicket::HistorySyncTicket(std::shared_ptr<HistorySyncAccounts> accounts, std::uint64_t bytes)
    : accounts_(std::move(accounts)), bytes_(bytes) {
  std::lock_guard lock(accounts_->cell->mutex);
  auto& s = accounts_->cell->value;
  epoch_ = s.epoch;
  s.jobs = saturating_add(s.jobs, 1);
  s.peak_jobs = std::max(s.peak_jobs, s.jobs);
  s.bytes = saturating_add(s.bytes, bytes);
  s.peak_bytes = std::max(s.peak_bytes, s.bytes);
}

HistorySyncTicket::~HistorySyncTicket() {
  permit_.release();
  bool wake = false;
  {
    std::lock_guard lock(accounts_->cell->mutex);
    auto& s = accounts_->cell->value;
    if (epoch_ == s.epoch) {
      s.bytes = s.bytes > bytes_ ? s.bytes - bytes_ : 0;
      wake = s.jobs <= 1;
      s.jobs = s.jobs > 0 ? s.jobs - 1 : 0;
    }
  }
  if (wake) accounts_->idle.notify_all();
}

void HistorySyncTicket::set_bytes(std::uint64_t bytes) {
  std::lock_guard ticket(mutex_);
  {
    std::lock_guard lock(accounts_->cell->mutex);
    auto& s = accounts_->cell->value;
    if (epoch_ == s.epoch) {
      const std::uint64_t without = s.bytes > bytes_ ? s.bytes - bytes_ : 0;
      s.bytes = saturating_add(without, bytes);
      s.peak_bytes = std::max(s.peak_bytes, s.bytes);
    }
  }
  bytes_ = bytes;
}

void HistorySyncTicket::attach_receipt_target(HistorySyncReceiptTarget target) {
  std::lock_guard lock(mutex_);
  target_ = std::move(target);
}

std::optional<HistorySyncReceiptTarget> HistorySyncTicket::take_receipt_target() {
  std::lock_guard lock(mutex_);
  return std::exchange(target_, std::nullopt);
}

void HistorySyncTicket::attach_permit(SemaphorePermit permit) {
  std::lock_guard lock(mutex_);
  permit_ = std::move(permit);
}

bool HistorySyncTicket::holds_permit() const {
  std::lock_guard lock(mutex_);
  return permit_.count() != 0;
}

bool HistorySyncTicket::ensure_permit() {
  std::lock_guard lock(mutex_);
  if (permit_.count() != 0) return true;
  auto p = accounts_->permits.try_acquire();
  if (!p) return false;
  permit_ = std::move(*p);
  return true;
}

// --- the client's state

bool set_history_sync_capture_hook(Client& client, std::shared_ptr<HistorySyncCaptureHook> hook) {
  auto& s = state(client);
  std::lock_guard lock(s.hooks_mutex);
  if (s.capture) return false;
  s.capture = std::move(hook);
  return true;
}

bool set_history_sync_skip_predicate(Client& client, HistorySyncSkipPredicate predicate) {
  auto& s = state(client);
  std::lock_guard lock(s.hooks_mutex);
  if (s.skip_set) return false;
  s.skip = std::move(predicate);
  s.skip_set = true;
  return true;
}

HistorySyncStats history_sync_stats(Client& client) {
  auto& cell = *state(client).accounts->cell;
  std::lock_guard lock(cell.mutex);
  const auto& v = cell.value;
  return {v.jobs, v.peak_jobs, v.bytes, v.peak_bytes, v.epoch};
}

std::shared_ptr<HistorySyncTicket> track_history_sync_admission(Client& client, std::uint64_t bytes) {
  return std::make_shared<HistorySyncTicket>(state(client).accounts, bytes);
}

void reset_history_sync_accounting(Client& client) {
  auto& a = *state(client).accounts;
  {
    std::lock_guard lock(a.cell->mutex);
    ++a.cell->value.epoch;
    a.cell->value.jobs = 0;
    a.cell->value.bytes = 0;
  }
  a.idle.notify_all();
}

bool is_shutting_down(Client& client) {
  return client.shutdown_signal()->begun.load() || client.lifecycle().is_shut_down() ||
         client.lifecycle().is_terminated();
}

// --- admission

Task<HookResult> HistorySyncQueue::enqueue(Bytes plaintext, const zadazi::stanza::MessageInfo& info, Client& client) {
  const auto& hook = client.durability_hooks().history_sync;
  if (!hook || !info.is_from_me || info.sender.device != 0) co_return HookResult{};
  auto notice = read_history_notice(plaintext);
  if (!notice) co_return std::unexpected(std::move(notice.error()));
  if (!*notice) co_return HookResult{};
  HistoryNotice& n = **notice;
  HistorySyncReceiptTarget target{info.chat.to_string(), info.sender.to_string(), std::string(info.id.view())};
  auto ticket = track_history_sync_admission(client, n.inline_payload ? n.inline_payload->size() : 0);
  if (is_shutting_down(client)) co_return std::unexpected(std::string("history sync is shutting down"));

  const HistorySyncSummary summary = n.summary();
  auto& s = state(client);
  bool skip = client.skip_history_sync().load();
  if (!skip) {
    std::lock_guard lock(s.hooks_mutex);
    skip = s.skip && s.skip(summary);
  }
  if (skip) {
    co_await send_history_receipt(client, target.message_id);
    co_return HookResult{};
  }
  Bytes joined = n.inline_payload.value_or(Bytes());
  if (joined.size() > kInlineJoinInPlace) {
    if (!ticket->ensure_permit()) co_return std::unexpected(std::string("history sync processing capacity is full"));
    // The join of a large payload runs off the async threads.
    auto job = [source = joined]() { return Bytes::copy_from(source.span()); };
    auto copied = co_await zadazi::runtime::run_blocking(*client.runtime(), std::move(job));
    if (!copied) co_return std::unexpected(std::string("history notification encoding did not complete"));
    joined = std::move(*copied);
  }
  auto persisted = co_await hook->persist(target, summary, std::move(joined));
  if (!persisted) co_return persisted;
  if (is_shutting_down(client)) co_return std::unexpected(std::string("history sync is shutting down"));
  ticket->attach_receipt_target(std::move(target));
  HistorySyncJob job{std::string(info.id.view()), std::move(n), std::move(ticket)};
  if (!s.queue || !s.queue->try_send(std::move(job)))
    co_return std::unexpected(std::string("history sync work queue is unavailable"));
  co_return HookResult{};
}

bool admit_history_sync(Client& client, std::string message_id, HistoryNotice notice) {
  auto& s = state(client);
  auto ticket = track_history_sync_admission(client, notice.inline_payload ? notice.inline_payload->size() : 0);
  HistorySyncJob job{std::move(message_id), std::move(notice), std::move(ticket)};
  return s.queue && s.queue->try_send(std::move(job)).has_value();
}

Task<std::optional<SemaphorePermit>> acquire_history_sync_permit(Client& client) {
  auto accounts = state(client).accounts;
  auto shutdown = client.shutdown_signal();
  for (;;) {
    auto listener = shutdown->event.listen();
    if (is_shutting_down(client)) co_return std::nullopt;
    auto got = co_await zadazi::runtime_internal::race_for(accounts->permits.acquire(), listener.wait(),
                                                           zadazi::runtime::RuntimeError::Cancelled);
    if (!got) continue;  // the signal fired: look again
    if (!*got) co_return std::nullopt;
    if (is_shutting_down(client)) co_return std::nullopt;  // the permit goes back
    co_return std::move(*got);
  }
}

Task<void> run_history_sync_task(Client& client, HistorySyncJob job, SemaphorePermit permit) {
  if (permit.count() != 0) job.ticket->attach_permit(std::move(permit));
  auto target = job.ticket->take_receipt_target();
  co_await process_history_sync(client, job, std::move(target));
}

// --- processing

Task<void> process_history_sync(Client& client, HistorySyncJob& job, std::optional<HistorySyncReceiptTarget> target) {
  const std::string& id = job.message_id;
  const bool durable = target.has_value();
  const HistoryNotice& notice = job.notice;
  if (aborting(client, durable)) {
    platform::log::debug(kHistorySyncLog, "Aborting history sync {} before processing", id);
    co_return;
  }
  platform::log::info(kHistorySyncLog, "Processing history sync for message {} (Size: {}, Type: {})", id,
                      notice.file_length.value_or(0), history_sync_type_text(notice.sync_type));
  std::shared_ptr<HistorySyncCaptureHook> capture;
  {
    auto& s = state(client);
    std::lock_guard lock(s.hooks_mutex);
    capture = s.capture;
  }
  // Every mode sends the receipt only once the payload is obtained and scanned: a chunk that could not be
  // downloaded or read is never reported as taken.
  if (aborting(client, durable)) {
    platform::log::debug(kHistorySyncLog,
                         "Aborting history sync {} before payload acquisition during shutdown (early receipt "
                         "attempted: false)",
                         id);
    co_return;
  }
  auto payload = co_await obtain_payload(client, notice, durable, id);
  if (!payload) co_return;
  job.ticket->set_bytes(payload->size());

  if (durable) {
    const auto& hook = client.durability_hooks().history_sync;
    if (!hook) {
      platform::log::warn(kHistorySyncLog, "History sync chunk was not durable; withholding receipt: {}",
                          "history sync durability hook is not registered");
      co_return;
    }
    auto confirmed = co_await hook->confirm_durable(*target, notice.summary(), *payload);
    if (!confirmed) {
      platform::log::warn(kHistorySyncLog, "History sync chunk was not durable; withholding receipt: {}",
                          confirmed.error());
      co_return;
    }
  }
  if (capture) {
    auto captured = co_await capture->capture(client.shared_from_this(), id, notice.sync_type, *payload);
    if (!captured) {
      platform::log::error(kHistorySyncLog, "History sync {} was not captured; withholding its receipt: {}", id,
                           captured.error());
      co_return;
    }
  }

  auto context = scan_context(client, *payload);
  const auto settings = context.secrets;
  std::expected<hs::HistorySyncScanResult, hs::HistorySyncError> scanned =
      std::unexpected(hs::HistorySyncError::unread_conversations());
  if (payload->size() < kScanInPlaceBelow) {
    scanned = hs::scan_history_sync_blob(std::move(context));
  } else {
    auto ticket = job.ticket;
    auto work = [context = std::move(context), ticket]() mutable {
      return hs::scan_history_sync_blob(std::move(context));
    };
    auto done = co_await zadazi::runtime::run_blocking(*client.runtime(), std::move(work));
    if (!done) {
      platform::log::error(kHistorySyncLog, "History sync blocking task was cancelled");
      co_return;
    }
    scanned = std::move(*done);
  }
  if (aborting(client, durable)) {
    platform::log::debug(kHistorySyncLog, "Aborting history sync {} after parse during shutdown", id);
    co_return;
  }
  if (!scanned) {
    platform::log::error(kHistorySyncLog, "Failed to process HistorySync data: {}", scanned.error().message());
    co_return;
  }
  auto& r = *scanned;
  co_await send_history_receipt(client, id);
  platform::log::info(kHistorySyncLog, "Successfully processed HistorySync (message {}); {} conversations", id,
                      r.conversation_count);
  if (r.own_push_name) {
    platform::log::info(kHistorySyncLog, "Updating own push name from history sync");
    persistence::DeviceCommand command = persistence::cmd::SetPushName{std::move(*r.own_push_name)};
    auto task = client.persistence().process_device_command(std::move(command));
    co_await std::move(task);
  }
  if (r.nct_salt) {
    platform::log::info(kHistorySyncLog, "History sync provided NCT salt ({} bytes); applying as backfill only",
                        r.nct_salt->size());
    persistence::DeviceCommand command = persistence::cmd::SetNctSaltIfAbsent{Bytes::copy_from(*r.nct_salt)};
    auto task = client.persistence().process_device_command(std::move(command));
    co_await std::move(task);
  }
  if (!r.pn_lid_pairs.empty()) {
    platform::log::info(kHistorySyncLog, "History sync provided {} PN-LID mappings; learning", r.pn_lid_pairs.size());
    std::vector<devices::LidPnPair> pairs;
    pairs.reserve(r.pn_lid_pairs.size());
    for (auto& p : r.pn_lid_pairs) pairs.push_back({std::move(p.lid_user), std::move(p.pn_user)});
    auto learned = co_await persist_lid_pn_mapping(client, std::move(pairs), devices::LearningSource::Other, {});
    if (!learned)
      platform::log::warn(kHistorySyncLog, "Failed to learn history sync PN-LID mappings: {}",
                          learned.error().message());
  }
  co_await store_tc_tokens(client, r.tc_token_records);
  co_await store_secrets(client, settings, r.msg_secret_records);

  HistorySyncEvent event;
  event.original_message_id = notice.original_message_id;
  event.chunk_order = notice.chunk_order;
  event.progress = notice.progress;
  event.payload = std::move(r.payload);
  event.inflated_bytes = r.inflated_bytes;
  event.sync_type = notice.sync_type ? static_cast<std::int32_t>(*notice.sync_type) : 0;
  client.event_bus().dispatch(ClientEvent{EventType::HistorySync, std::move(event)});
  publish_call_logs(client, notice, r.call_log_records);
}

}  // namespace orvalis::client
