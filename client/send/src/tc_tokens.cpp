#include "orvalis/send/tc_tokens.h"

#include <algorithm>
#include <utility>

#include "orvalis/client/client.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/client/tc_token_prune.h"
#include "orvalis/message/address_locks.h"
#include "orvalis/persistence/device_accessors.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/requests/typed_request.h"
#include "orvalis/store/backend.h"
#include "platform/log/log.h"
#include "zadazi/crypto/digest.h"
#include "zadazi/iq/tctoken_request.h"
#include "zadazi/runtime/oneshot.h"
#include "zadazi/send/padding.h"
#include "zadazi/store/ab_props.h"
#include "zadazi/store/lid_pn_cache.h"

namespace orvalis::send {

namespace {

using client::Client;
using zadazi::base::DynError;
using zadazi::base::make_error;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::runtime::Task;

std::int64_t token_now(Client& client) { return client.wall_clock_ms() / 1000; }

std::int64_t clamp_duration(std::int64_t d) noexcept {
  return std::clamp<std::int64_t>(d, 1, client::kTcTokenMaxDuration);
}
std::int64_t clamp_buckets(std::int64_t n) noexcept { return std::max<std::int64_t>(n, 1); }

// The privacy-token request as a typed request of the client.
struct IssueQuery {
  using Result = std::vector<zadazi::iq::IssuedTcToken>;
  std::vector<Jid> contacts;
  std::int64_t now_unix_seconds = 0;

  [[nodiscard]] zadazi::iq::InfoQuery build(std::string id) const {
    auto query = zadazi::iq::build_tctoken_request(contacts, now_unix_seconds);
    query.id = std::move(id);
    return query;
  }
  [[nodiscard]] std::expected<Result, client::TypedParseFailure> parse(const zadazi::binary::Node& reply) const {
    auto tokens = zadazi::iq::parse_tctoken_response(reply);
    if (!tokens) return std::unexpected(client::TypedParseFailure{make_error(tokens.error().text)});
    return std::move(*tokens);
  }
};

Task<std::expected<std::vector<zadazi::iq::IssuedTcToken>, client::IqError>> request_tc_tokens(Client& client,
                                                                                               Jid target,
                                                                                               std::int64_t t) {
  IssueQuery query;
  query.contacts.push_back(std::move(target));
  query.now_unix_seconds = t;
  co_return co_await client::execute_typed(client.routing().iq_link(), std::move(query));
}

Task<std::optional<std::string>> lid_user_of(Client& client, const Jid& jid) {
  if (jid.server == JidServer::Lid) co_return std::string(jid.user.view());
  co_return co_await client.caches().lid_pn()->get_lid_for_pn(std::string(jid.user.view()));
}

// The task that owns one storage request: it runs to its end whatever happens to the caller.
Task<void> owned_token_storage_task(TokenStorageRequest request, std::shared_ptr<Client> client,
                                    zadazi::runtime::OneshotSender<std::expected<bool, DynError>> answer) {
  const Jid contact = request.contact;
  auto run = [&]() -> Task<std::expected<bool, DynError>> {
    auto migration = co_await client->caches().lid_pn()->mapping_lock();
    std::string key(request.contact.user.view());
    if (request.contact.server != JidServer::Lid) {
      if (auto lid = co_await client->caches().lid_pn()->get_lid_for_pn(key)) key = *lid;
    }
    auto store = client->persistence().backend();
    if (!store) co_return std::unexpected(make_error("the client's store does not keep trusted-contact tokens"));
    bool written = false;
    if (request.token) {
      bool write = true;
      if (request.keep_newer) {
        auto stored = co_await store->get_tc_token(key);
        if (!stored) co_return std::unexpected(DynError(std::move(stored.error())));
        if (*stored) {
          const auto& row = **stored;
          const bool same =
              std::equal(row.token.begin(), row.token.end(), request.token->begin(), request.token->end());
          if (same)
            write = request.token_timestamp > row.token_timestamp;
          else
            write = row.token.empty() || request.token_timestamp >= row.token_timestamp;
        }
      }
      if (write) {
        auto stored = co_await store->store_received_tc_token(key, zadazi::base::Bytes::copy_from(*request.token),
                                                              request.token_timestamp);
        if (!stored) co_return std::unexpected(DynError(std::move(stored.error())));
        written = true;
      }
    }
    if (request.sender_timestamp) {
      auto raised = co_await store->put_tc_token_keep_newest(key, *request.sender_timestamp);
      if (!raised) co_return std::unexpected(DynError(std::move(raised.error())));
    }
    co_return written;
  };
  auto result = co_await run();
  const bool failed = !result.has_value();
  if (auto sent = answer.send(std::move(result)); !sent && failed)
    platform::log::warn(kTcTokenLog, "Owned token storage for {} failed after caller cancellation: {}",
                        zadazi::binary::redacted_jid(contact.parts()), sent.error().error().message());
}

}  // namespace

bool tc_window_contains(std::int64_t ts, std::int64_t d, std::int64_t n, std::int64_t now) noexcept {
  d = clamp_duration(d);
  n = clamp_buckets(n);
  return ts >= client::tc_window_start(d, n, now);
}

bool is_older_bucket(std::int64_t ts, std::int64_t d, std::int64_t now) noexcept {
  d = clamp_duration(d);
  return now / d > ts / d;
}

bool is_tc_token_exempt(const Jid& jid) noexcept {
  if (jid.server == JidServer::Broadcast && jid.user.view() == "status") return true;
  return zadazi::send::is_bot_address(jid);
}

Task<std::string> tc_token_jid(Client& client, Jid contact) {
  auto lid = co_await lid_user_of(client, contact);
  co_return lid ? *lid : std::string(contact.user.view());
}

Task<Jid> tc_token_issue_target(Client& client, Jid contact) {
  const bool to_lid = (co_await client.caches().ab_props()->is_enabled(kIssueToLidCode)).value_or(false);
  if (to_lid) {
    if (contact.server == JidServer::Lid) co_return contact.to_non_ad();
    if (auto lid = co_await client.caches().lid_pn()->get_lid_for_pn(std::string(contact.user.view())))
      co_return Jid(*lid, JidServer::Lid);
    co_return contact.to_non_ad();
  }
  if (contact.server == JidServer::Lid) {
    if (auto pn = co_await client.caches().lid_pn()->get_pn_for_lid(std::string(contact.user.view())))
      co_return Jid(*pn, JidServer::Pn);
  }
  co_return contact.to_non_ad();
}

Task<std::optional<std::vector<std::uint8_t>>> get_valid_tc_token(Client& client, Jid contact, std::string key) {
  const auto policy = co_await client::tc_token_policy(client);
  auto store = client.persistence().backend();
  if (!store) co_return std::nullopt;
  auto row = co_await store->get_tc_token(key);
  if (!row) {
    platform::log::warn(kTcTokenLog, "Failed to get tc_token for {}: {}", zadazi::binary::redacted_jid(contact.parts()),
                        store::error_chain(row.error()));
    co_return std::nullopt;
  }
  if (!*row || (*row)->token.empty()) co_return std::nullopt;
  if (!tc_window_contains((*row)->token_timestamp, policy.duration, policy.num_buckets, token_now(client)))
    co_return std::nullopt;
  co_return (*row)->token.to_vector();
}

Task<std::optional<std::vector<std::uint8_t>>> get_valid_tc_token_for_jid(Client& client, Jid contact) {
  auto key = co_await tc_token_jid(client, contact);
  co_return co_await get_valid_tc_token(client, std::move(contact), std::move(key));
}

Task<std::expected<bool, DynError>> store_tc_token_owned(Client& client, TokenStorageRequest request) {
  // Only a live client is taken: one already being dropped is never revived.
  auto owner = client.weak_from_this().lock();
  if (!owner) co_return std::unexpected(make_error("client ownership unavailable during token storage"));
  auto [sender, receiver] = zadazi::runtime::make_oneshot<std::expected<bool, DynError>>();
  auto& runtime = *owner->runtime();
  runtime.spawn_detached(owned_token_storage_task(std::move(request), std::move(owner), std::move(sender)));
  auto answer = co_await receiver.receive();
  if (!answer) co_return std::unexpected(make_error("token storage worker stopped"));
  co_return std::move(*answer);
}

Task<void> issue_tc_token(Client& client, Jid contact) {
  if (is_tc_token_exempt(contact)) co_return;
  const Jid target = co_await tc_token_issue_target(client, contact);
  auto issued = co_await request_tc_tokens(client, target, token_now(client));
  if (!issued) {
    platform::log::debug(kTcTokenLog, "Failed to issue tc_token for {}: {}",
                         zadazi::binary::redacted_jid(target.parts()), issued.error().message());
    co_return;
  }
  TokenStorageRequest record;
  record.sender_timestamp = token_now(client);
  record.contact = contact;
  auto stored = co_await store_tc_token_owned(client, std::move(record));
  if (!stored)
    platform::log::warn(kTcTokenLog, "Failed to record tc_token sender_timestamp for {}: {}",
                        zadazi::binary::redacted_jid(contact.parts()), stored.error().message());
}

Task<void> reissue_tc_tokens_after_identity_change(Client& client, Jid contact) {
  auto lock = client.caches().address_locks().get_or_init(contact.to_non_ad().to_string());
  auto held = lock->try_lock();
  if (!held) co_return;  // a re-issue for this contact is already running
  const std::string key = co_await tc_token_jid(client, contact);
  auto store = client.persistence().backend();
  if (!store) co_return;
  auto row = co_await store->get_tc_token(key);
  if (!row || !*row || !(*row)->sender_timestamp) co_return;
  const std::int64_t issued_at = *(*row)->sender_timestamp;
  const auto policy = co_await client::tc_token_policy(client);
  if (!tc_window_contains(issued_at, policy.duration_sender, policy.num_buckets_sender, token_now(client))) co_return;
  const Jid target = co_await tc_token_issue_target(client, contact);
  auto issued = co_await request_tc_tokens(client, target, issued_at);
  const auto who = zadazi::binary::redacted_jid(contact.parts());
  if (!issued) {
    platform::log::debug(kTcTokenLog, "Failed to re-issue tctoken after identity change for {}: {}", who,
                         issued.error().message());
    co_return;
  }
  for (auto& token : *issued) {
    if (token.token.empty()) continue;
    TokenStorageRequest request;
    request.sender_timestamp = issued_at;
    request.token = std::move(token.token);
    request.token_timestamp = token.timestamp;
    request.contact = token.jid;
    if (auto stored = co_await store_tc_token_owned(client, std::move(request)); !stored)
      platform::log::warn(kTcTokenLog, "Failed to store re-issued tc_token: {}", stored.error().message());
  }
  platform::log::debug(kTcTokenLog, "Re-issued tctoken after identity change for {}", who);
}

Task<bool> resolve_privacy_token(Client& client, Jid recipient, std::int64_t now,
                                 std::vector<zadazi::binary::Node>& extra) {
  if (persistence::is_own_jid(client.persistence(), recipient) || is_tc_token_exempt(recipient)) co_return false;
  const auto lid = co_await lid_user_of(client, recipient);
  const std::string key = lid ? *lid : std::string(recipient.user.view());
  const auto policy = co_await client::tc_token_policy(client);
  const auto who = zadazi::binary::redacted_jid(recipient.parts());

  std::optional<store::TcTokenEntry> row;
  if (auto store = client.persistence().backend()) {
    auto read = co_await store->get_tc_token(key);
    if (!read)
      platform::log::warn(kTcTokenLog, "Failed to get tc_token for {}: {}", who, store::error_chain(read.error()));
    else
      row = std::move(*read);
  }
  const bool issuance_due =
      !row || !row->sender_timestamp || is_older_bucket(*row->sender_timestamp, policy.duration_sender, now);
  std::optional<zadazi::base::Bytes> token;
  if (row && !row->token.empty() && tc_window_contains(row->token_timestamp, policy.duration, policy.num_buckets, now))
    token = row->token;

  std::optional<zadazi::base::Bytes> salt;
  if (auto snapshot = client.persistence().device_snapshot(); snapshot && snapshot->row.nct_salt && lid)
    salt = *snapshot->row.nct_salt;
  const bool fallback_on = (co_await client.caches().ab_props()->is_enabled(kNctTokenSendCode)).value_or(false);

  std::string_view kind = "None";
  if (token) {
    kind = "TcToken";
    extra.push_back(zadazi::binary::NodeBuilder("tctoken").bytes_content(token->to_vector()).build());
  } else if (salt && fallback_on) {
    kind = "CsToken";
    const std::string text = Jid(*lid, JidServer::Lid).to_string();
    const auto mac = zadazi::crypto::hmac_sha256(
        *salt, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    extra.push_back(zadazi::binary::NodeBuilder("cstoken")
                        .bytes_content(std::vector<std::uint8_t>(mac.begin(), mac.end()))
                        .build());
  }
  platform::log::debug(kTcTokenLog, "privacy token for {}: {}", who, kind);
  co_return issuance_due;
}

void spawn_tc_token_issuance(Client& client, const Jid& recipient) {
  auto owner = client.weak_from_this().lock();
  if (!owner) {
    platform::log::debug(kTcTokenLog, "Skipping fire-and-forget issuance: client dropped");
    return;
  }
  auto& runtime = *owner->runtime();
  runtime.spawn_detached([](std::shared_ptr<Client> c, Jid to) -> Task<void> {
    co_await issue_tc_token(*c, std::move(to));
  }(std::move(owner), recipient));
}

}  // namespace orvalis::send
