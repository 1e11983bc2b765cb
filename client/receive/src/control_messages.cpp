#include "orvalis/receive/control_messages.h"

#include <fmt/format.h>
#include <platform/log/log.h>

#include <boost/asio/awaitable.hpp>

#include "internal/control_steps.h"
#include "message_schema/common.schema.h"
#include "message_schema/control_message.schema.h"
#include "orvalis/client/app_state_link.h"
#include "orvalis/client/client.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/store/backend.h"
#include "zadazi/binary/error.h"

namespace orvalis::receive {

namespace {

constexpr std::string_view kControlLog = "orvalis::message::receive";

std::string hex_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += fmt::format("{}{:02x}", i == 0 ? "" : ", ", bytes[i]);
  return out + "]";
}

std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

bool accepts_control_payloads(const zadazi::stanza::MessageInfo& info,
                              const std::optional<zadazi::binary::Jid>& own_device) noexcept {
  if (!info.is_from_me || !info.category.is_peer()) return false;
  // Not this device's own echo.
  return !own_device || info.sender.device != own_device->device || info.sender.user.view() != own_device->user.view();
}

}  // namespace orvalis::receive

namespace orvalis::receive_internal {

using receive::accepts_control_payloads;
using receive::hex_list;
using receive::kControlLog;
using receive::span_of;
constexpr std::string_view kSpecialLog = "orvalis::message::special";

zadazi::runtime::Task<void> consume_key_share(client::Client& client, const message_schema::Message& message,
                                              const zadazi::stanza::MessageInfo& info) {
  const auto* control = message.protocol_message.get();
  if (control == nullptr) co_return;
  const auto* share = control->app_state_sync_key_share.get();
  if (share == nullptr) co_return;
  const auto snapshot = client.persistence().device_snapshot();
  if (!accepts_control_payloads(info, snapshot->row.pn)) {
    platform::log::warn(kControlLog, "[msg:{}] Dropping app_state_sync_key_share from non-self sender {}",
                        zadazi::binary::redacted_id(info.id.view()), info.sender.to_string());
    co_return;
  }
  auto store = client.persistence().backend();
  if (!store) co_return;
  std::size_t stored = 0;
  std::size_t failed = 0;
  for (const auto& key : share->keys) {
    if (key.key_id.get() == nullptr || !key.key_id->field1 || key.key_data.get() == nullptr ||
        !key.key_data->key_data || key.key_data->fingerprint.get() == nullptr)
      continue;
    const auto id = span_of(*key.key_id->field1);
    const auto& data = *key.key_data->key_data;
    if (data.size() != 32) {
      platform::log::error(kSpecialLog, "Failed to store app state sync key {}: key data of {} bytes", hex_list(id),
                           data.size());
      ++failed;
      continue;
    }
    store::AppStateSyncKey record;
    record.key_data = zadazi::crypto::Secret<32>(std::span<const std::uint8_t, 32>(span_of(data).first<32>()));
    record.fingerprint = store::Bytes::from_vector(key.key_data->fingerprint->encode_to_vec());
    record.timestamp = static_cast<std::int64_t>(key.key_data->timestamp.value_or(0));
    auto done = co_await store->set_app_state_sync_key(id, record);
    if (done) {
      ++stored;
    } else {
      platform::log::error(kSpecialLog, "Failed to store app state sync key {}: {}", hex_list(id),
                           done.error().message());
      ++failed;
    }
  }
  if (stored + failed > 0)
    platform::log::info(kSpecialLog, "Processed app state key share: {} stored, {} failed.", stored, failed);
  if (stored > 0) client::app_state_keys_stored(client);
}

}  // namespace orvalis::receive_internal
