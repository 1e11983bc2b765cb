#include "internal/secret_pass.h"

#include <platform/log/log.h>

#include <boost/asio/awaitable.hpp>

#include "orvalis/client/devices_link.h"
#include "orvalis/client/msg_secrets_link.h"
#include "orvalis/core/client_event.h"
#include "orvalis/core/event_bus.h"
#include "orvalis/identity/identity_lookups.h"
#include "orvalis/persistence/msg_secret_buffer.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/store/backend.h"
#include "zadazi/runtime/timeout.h"

namespace orvalis::receive_internal {

using receive::FoundSecret;
using zadazi::binary::Jid;
using zadazi::runtime::Task;

std::optional<FoundSecret> ClientSecretSources::buffered(std::string_view chat, std::string_view sender,
                                                         std::string_view id) const {
  auto buffer = client::msg_secret_buffer(client_);
  if (!buffer) return std::nullopt;
  auto hit = buffer->lookup(chat, sender, id);
  if (!hit) return std::nullopt;
  return FoundSecret{std::move(hit->secret), hit->message_ts.value_or(0)};
}

Task<store::StoreResult<std::optional<FoundSecret>>> ClientSecretSources::stored(std::string chat, std::string sender,
                                                                                 std::string id) {
  auto backend = client_.persistence().backend();
  if (!backend) co_return std::nullopt;
  auto got = co_await backend->get_msg_secret(chat, sender, id);
  if (!got) co_return std::unexpected(std::move(got.error()));
  if (!*got) co_return std::nullopt;
  co_return FoundSecret{std::move((*got)->secret), (*got)->message_ts.value_or(0)};
}

Task<store::StoreResult<std::optional<Jid>>> ClientSecretSources::alternate(Jid address) {
  auto* devices = client::client_devices(client_);
  if (devices == nullptr || !devices->mapping) co_return std::nullopt;
  co_return co_await client::secret_alternate_jid(*devices->mapping, address);
}

Task<std::optional<store::MessageSecret>> ClientSecretSources::original(Jid chat, Jid sender, std::string id) {
  if (!resolver_.resolver) co_return std::nullopt;
  auto answer = co_await zadazi::runtime::runtime_timeout(*client_.runtime(), resolver_.timeout,
                                                          resolver_.resolver->resolve(chat, sender, id));
  if (!answer) {
    platform::log::warn("orvalis::message::msg_secret", "[msg:{}] original_message_resolver timed out", log_id_);
    co_return std::nullopt;
  }
  co_return std::move(*answer);
}

void report_enc_node_outcome(client::Client& client, const std::shared_ptr<zadazi::stanza::MessageInfo>& info,
                             std::uint32_t position, std::optional<std::string> type, receive::EncFailure reason) {
  const auto& bus = client.event_bus();
  if (!bus.wants(client::event_kind_index(client::EventType::GroupDecryptFailure))) return;
  bus.dispatch(client::ClientEvent{
      client::EventType::GroupDecryptFailure,
      client::EncNodeFailureEvent{info, position, std::move(type), static_cast<std::uint8_t>(reason)}});
}

Task<SecretPass> run_secret_pass(client::Client& client, const receive::PreparedMessage& prepared,
                                 const ResolverSetting& resolver) {
  SecretPass out;
  if (prepared.secret_nodes.empty()) co_return out;
  const auto snapshot = client.persistence().device_snapshot();
  const receive::OwnAddresses own{snapshot->row.pn, snapshot->row.lid};
  const auto& info = *prepared.info;
  ClientSecretSources sources(client, resolver, zadazi::binary::redacted_id(info.id.view()));
  for (const auto& node : prepared.secret_nodes) {
    auto opened = co_await receive::open_secret_node(sources, info, node.ciphertext.span(), own);
    if (auto* failed = std::get_if<receive::SecretNodeFailure>(&opened)) {
      report_enc_node_outcome(client, prepared.info, node.position, std::string("msmsg"), failed->reason);
      if (!out.refusal) out.refusal = failed->nack;
      continue;
    }
    auto& message = std::get<receive::OpenedSecretNode>(opened).message;
    // The reply's own secret, for what follows it.
    auto secrets = receive::message_secret_entries(message, info, client.options().msg_secret_retention,
                                                   receive::SecretLifetimes{}, client.wall_clock_ms() / 1000, own);
    if (!secrets.empty()) {
      if (auto buffer = client::msg_secret_buffer(client)) co_await buffer->buffer_all(std::move(secrets));
    }
    out.contents.push_back(std::make_shared<const message_schema::Message>(std::move(message)));
  }
  co_return out;
}

Task<std::shared_ptr<const message_schema::Message>> open_follow_up(client::Client& client,
                                                                    const message_schema::Message& message,
                                                                    const zadazi::stanza::MessageInfo& envelope,
                                                                    const ResolverSetting& resolver) {
  const auto* info = &envelope;
  if (!message.enc_addon_message && !message.enc_addon_message_71 && !message.secret_encrypted_message)
    co_return nullptr;
  const auto snapshot = client.persistence().device_snapshot();
  const receive::OwnAddresses own{snapshot->row.pn, snapshot->row.lid};
  ClientSecretSources sources(client, resolver, zadazi::binary::redacted_id(info->id.view()));
  const receive::SecretSettings settings{client.options().msg_secret_retention, receive::SecretLifetimes{},
                                         client.wall_clock_ms() / 1000};
  auto opened = co_await receive::handle_secret_encrypted_message(sources, message, *info, own, settings);
  if (!opened) {
    platform::log::warn("orvalis::message::msg_secret", "[msg:{}] secret_encrypted_message: {}",
                        zadazi::binary::redacted_id(info->id.view()), opened.error());
    co_return nullptr;
  }
  if (opened->kind != receive::SecretEncryptedOutcome::Kind::Decrypted || !opened->message) co_return nullptr;
  if (!opened->secrets.empty()) {
    if (auto buffer = client::msg_secret_buffer(client)) co_await buffer->buffer_all(std::move(opened->secrets));
  }
  co_return std::make_shared<const message_schema::Message>(std::move(*opened->message));
}

}  // namespace orvalis::receive_internal
