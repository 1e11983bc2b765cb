#include "zadazi/history_sync/blob_scan.h"

#include <algorithm>
#include <limits>

#include "internal/raw_walk.h"
#include "message_schema/common.schema.h"
#include "message_schema/history_sync.schema.h"
#include "message_schema/message.schema.h"
#include "message_schema/message_context_info.schema.h"
#include "message_schema/web_message_info.schema.h"
#include "platform/log/log.h"
#include "zadazi/history_sync/mapping_scan.h"
#include "zadazi/history_sync/secret_scan.h"

namespace zadazi::history_sync {

namespace {

using binary::Jid;
using binary::JidServer;
using history_sync_internal::as_text;
using history_sync_internal::RawWalk;
using history_sync_internal::valid_utf8;

constexpr std::size_t kReserveTrigger = 128;

Payload bytes_of(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

bool is_bot_chat(const Jid& chat) {
  if (chat.server == JidServer::Bot) return true;
  if (chat.server != JidServer::Pn || chat.device != 0) return false;
  const std::string_view user = chat.user.view();
  return user.starts_with("1313555") || user.starts_with("131655500");
}

// What a message entry offers for a secret, from the raw scan or from the decoded entry.
struct SecretCandidate {
  std::string_view message_id;
  Payload secret;
  std::optional<std::string_view> participant;
  std::optional<std::uint64_t> timestamp;
  bool from_me = false;
  bool bot = false;
  bool class_flag = false;
};

class Scan {
 public:
  explicit Scan(HistorySyncScanContext& context) : ctx_(context), scanner_(context.payload.span()) {}

  std::expected<HistorySyncScanResult, HistorySyncError> run() && {
    for (;;) {
      auto field = scanner_.next_field();
      if (!field) return std::unexpected(std::move(field.error()));
      if (!*field) break;
      const HistoryField& f = **field;
      if (f.wire_type != 2) continue;
      switch (f.field_number) {
        case 2:
          ++result_.conversation_count;
          conversation(f.payload());
          break;
        case 7:
          if (!result_.own_push_name && ctx_.own_user)
            result_.own_push_name = find_own_push_name(f.payload(), *ctx_.own_user);
          break;
        case 13:
          call_log(f.payload());
          break;
        case 15:
          if (auto m = scan_lid_pn_record(f.payload()))
            result_.pn_lid_pairs.push_back({std::string(m->pn_user.view()), std::string(m->lid_user.view())});
          break;
        case 19:
          if (!f.payload().empty()) result_.nct_salt.emplace(f.payload().begin(), f.payload().end());
          break;
        default:
          break;
      }
    }
    if (malformed_calls_ > 0 || result_.typed_calls_suppressed)
      platform::log::warn(history_sync_internal::kTarget,
                          "History-sync call harvest: malformed={}, typed_calls_suppressed={}", malformed_calls_,
                          result_.typed_calls_suppressed);
    result_.malformed_call_logs = malformed_calls_;
    result_.inflated_bytes = scanner_.inflated_bytes();
    result_.payload = std::move(ctx_.payload);
    result_.msg_secret_records = std::move(secrets_);
    return std::move(result_);
  }

 private:
  void conversation(Payload bytes) {
    std::optional<std::string_view> id;
    std::optional<std::string_view> pn_text;
    std::optional<std::string_view> lid_text;
    std::optional<Payload> token;
    std::optional<std::uint64_t> token_ts;
    std::optional<std::uint64_t> sender_ts;
    RawWalk w(bytes);
    while (!w.done()) {
      const auto key = w.key();
      if (!key) break;
      const std::uint32_t n = key->number;
      const bool known_bytes = key->wire == 2 && (n == 1 || n == 2 || n == 21 || n == 39 || n == 42);
      const bool known_varint = key->wire == 0 && (n == 22 || n == 28);
      if (known_varint) {
        const auto v = w.varint();
        if (!v) break;
        (n == 22 ? token_ts : sender_ts) = *v;
        continue;
      }
      if (!known_bytes) {
        if (key->wire == 3 || key->wire == 4) {
          platform::log::warn(history_sync_internal::kTarget, "Unknown wire type {} in history sync, cannot skip",
                              key->wire);
          break;
        }
        if (w.skip(key->wire)) break;
        continue;
      }
      const auto body = w.bytes();
      if (!body) break;
      switch (n) {
        case 1:
          if (!valid_utf8(*body)) return;  // abandoned: neither a pair nor a token
          id = as_text(*body);
          break;
        case 2:
          if (id) message_entry(*id, *body);
          break;
        case 21:
          token = *body;
          break;
        default:
          if (valid_utf8(*body)) (n == 39 ? pn_text : lid_text) = as_text(*body);
          break;
      }
    }
    if (!id) return;
    const auto parsed = binary::parse_jid(*id);
    if (!pn_text && parsed && (parsed->server == JidServer::Pn || parsed->server == JidServer::Hosted)) pn_text = id;
    if (!lid_text && parsed && (parsed->server == JidServer::Lid || parsed->server == JidServer::HostedLid))
      lid_text = id;
    if (pn_text && lid_text)
      if (auto m = build_lid_pn_mapping(*pn_text, *lid_text, true))
        result_.pn_lid_pairs.push_back({std::string(m->pn_user.view()), std::string(m->lid_user.view())});
    const bool tokenless_kind = parsed && (parsed->server == JidServer::Group ||
                                           parsed->server == JidServer::Newsletter || parsed->server == JidServer::Bot);
    if (token && token_ts && !tokenless_kind)
      result_.tc_token_records.push_back(
          {sender_ts, std::string(*id), std::vector<std::uint8_t>(token->begin(), token->end()), *token_ts});
  }

  void message_entry(std::string_view chat, Payload entry) {
    if (ctx_.secrets.policy == SecretPolicy::Disabled || !ctx_.secrets.seed_from_history) return;
    const auto outcome = extract_history_secret_candidate(entry);
    if (outcome.kind == ScanOutcome::Kind::Found) {
      const auto& c = outcome.candidate;
      add_secret(chat, {c.message_id, c.secret, c.key_participant ? c.key_participant : c.participant, c.timestamp,
                        c.from_me, c.bot_marker, c.special_content});
    } else if (outcome.kind == ScanOutcome::Kind::FullDecode) {
      decoded_entry(chat, entry);
    }
    if (!reserved_ && secrets_.size() >= kReserveTrigger) reserve_ahead();
  }

  void decoded_entry(std::string_view chat, Payload entry) {
    auto decoded = message_schema::decode<message_schema::HistorySyncMessage>(entry);
    if (!decoded || !decoded->message) return;
    const auto& info = *decoded->message;
    if (!info.key || !info.key->id) return;
    Payload secret;
    if (info.message_secret) {
      secret = bytes_of(*info.message_secret);
    } else if (info.message && info.message->message_context_info &&
               info.message->message_context_info->message_secret) {
      secret = bytes_of(*info.message->message_context_info->message_secret);
    }
    bool bot = false;
    bool special = false;
    if (info.message) {
      if (innermost_context_flag_set(*info.message)) return;
      bot = message_has_bot_marker(*info.message);
      special = innermost_has_special_content(*info.message);
    }
    std::optional<std::string_view> participant;
    if (info.key->participant)
      participant = *info.key->participant;
    else if (info.participant)
      participant = *info.participant;
    std::optional<std::uint64_t> ts;
    if (info.timestamp) ts = static_cast<std::uint64_t>(*info.timestamp);
    add_secret(chat, {*info.key->id, secret, participant, ts, info.key->from_me.value_or(false), bot, special});
  }

  const std::optional<Jid>& chat_jid(std::string_view chat) {
    if (chat != last_chat_text_) {
      last_chat_text_ = std::string(chat);
      auto parsed = binary::parse_jid(chat);
      last_chat_ = parsed ? std::optional<Jid>(std::move(*parsed)) : std::nullopt;
    }
    return last_chat_;
  }

  void add_secret(std::string_view chat, const SecretCandidate& c) {
    if (c.secret.size() != 32) return;
    const auto& jid = chat_jid(chat);
    const bool bot_chat = jid && is_bot_chat(*jid);
    int cls;
    if (bot_chat || c.bot) {
      cls = 2;
    } else {
      if (ctx_.secrets.policy == SecretPolicy::BotOnly) return;
      cls = c.class_flag ? 1 : 0;
    }
    std::int64_t expires = 0;
    const std::int64_t ts =
        c.timestamp && *c.timestamp <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            ? static_cast<std::int64_t>(*c.timestamp)
            : 0;
    if (ctx_.secrets.policy != SecretPolicy::Full) {
      const std::int64_t duration = ctx_.secrets.retention_seconds[static_cast<std::size_t>(cls)];
      if (ts > 0 && saturating_add(ts, duration) <= ctx_.now_seconds) return;
      expires = saturating_add(ts > 0 ? ts : ctx_.now_seconds, duration);
    }
    std::string sender;
    if (c.from_me) {
      const bool lid_chat = jid && (jid->server == JidServer::Lid || jid->server == JidServer::HostedLid);
      const auto& own = lid_chat && ctx_.own_lid ? ctx_.own_lid : (ctx_.own_pn ? ctx_.own_pn : ctx_.own_lid);
      if (own) sender = own->to_string();
    } else if (c.participant) {
      sender = std::string(*c.participant);
    } else {
      sender = std::string(chat);
    }
    HistoryMsgSecretRecord record{std::string(chat), std::move(sender), std::string(c.message_id), {}, ts, expires};
    std::copy(c.secret.begin(), c.secret.end(), record.secret.begin());
    secrets_.push_back(std::move(record));
  }

  // Sized once from how far the scan has got, so that a large chunk does not grow the list step by step.
  void reserve_ahead() {
    reserved_ = true;
    const std::uint64_t consumed = std::max<std::uint64_t>(scanner_.consumed_input(), 1);
    const std::uint64_t total = ctx_.payload.size();
    const long double estimate = static_cast<long double>(secrets_.size()) * static_cast<long double>(total) /
                                 static_cast<long double>(consumed);
    const auto wanted = static_cast<std::uint64_t>(estimate + estimate / 8);
    secrets_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(wanted, kSecretReserveCap)));
  }

  void call_log(Payload record) {
    if (result_.typed_calls_suppressed) return;
    if (calls_seen_ >= kCallLogRecordLimit || call_bytes_ + record.size() > kCallLogByteLimit) {
      result_.typed_calls_suppressed = true;
      result_.call_log_records.clear();
      return;
    }
    ++calls_seen_;
    call_bytes_ += record.size();
    auto decoded = message_schema::decode<message_schema::CallLogRecord>(record);
    if (!decoded) {
      ++malformed_calls_;
      return;
    }
    result_.call_log_records.push_back(std::move(*decoded));
  }

  HistorySyncScanContext& ctx_;
  HistorySyncScanner scanner_;
  HistorySyncScanResult result_;
  std::vector<HistoryMsgSecretRecord> secrets_;
  bool reserved_ = false;
  std::string last_chat_text_;
  std::optional<Jid> last_chat_;
  std::size_t calls_seen_ = 0;
  std::size_t call_bytes_ = 0;
  std::uint64_t malformed_calls_ = 0;
};

}  // namespace

std::expected<HistorySyncScanResult, HistorySyncError> scan_history_sync_blob(HistorySyncScanContext context) {
  return Scan(context).run();
}

}  // namespace zadazi::history_sync
