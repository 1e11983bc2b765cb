#include "orvalis/client/post_login.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>
#include <unordered_map>

#include "internal/client_impl.h"
#include "internal/stanza_ops.h"
#include "orvalis/client/client.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/client/offline_sync.h"
#include "orvalis/client/own_device_resync.h"
#include "orvalis/client/prekey_digest.h"
#include "orvalis/client/privacy_settings.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/client/signed_prekey_rotation.h"
#include "orvalis/client/tc_token_prune.h"
#include "orvalis/core/ab_props.h"
#include "orvalis/core/lifecycle.h"
#include "orvalis/persistence/device_accessors.h"
#include "orvalis/persistence/device_command.h"
#include "orvalis/persistence/persistence_manager.h"
#include "platform/log/log.h"
#include "zadazi/iq/ab_props.h"
#include "zadazi/iq/blocklist.h"
#include "zadazi/iq/info_query.h"
#include "zadazi/store/ab_props.h"

namespace orvalis::client {

namespace {

// Device commands are built into named locals before they are awaited: g++ 12 frees a converted temporary
// argument of a co_await call too early.
namespace asio = boost::asio;
using zadazi::binary::Jid;
using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;
using zadazi::runtime::Task;

constexpr std::string_view kLog = "orvalis::client::node_io";
constexpr std::string_view kIqOps = "orvalis::client::iq_ops";
constexpr std::int32_t kLidOneOnOneMigration = 9435;

std::uint64_t current_generation(const Client& client) { return client.lifecycle().generation_cell()->load(); }
std::uint16_t lifecycle_bits(const Client& client) { return client.lifecycle().snapshot(); }
bool connection_up(const Client& client) { return (lifecycle_bits(client) & snapshot_bit::TransportUp) != 0; }
// Failures are worth a warning only while the client means to stay connected.
bool failures_matter(const Client& client) {
  const auto bits = lifecycle_bits(client);
  return (bits & snapshot_bit::Driven) != 0 && (bits & snapshot_bit::ExpectedDisconnect) == 0;
}

bool generation_current(const Client& client, std::uint64_t generation) {
  if (current_generation(client) == generation) return true;
  platform::log::debug(kLog, "Post-login task cancelled: connection generation changed");
  return false;
}

std::shared_ptr<const persistence::DeviceRecord> device(const Client& client) {
  return client.persistence().device_snapshot();
}

// The connected publication of the login's own connection; a retired one publishes nothing.
void publish_connected(Client& client, std::uint64_t generation) {
  // The <success> handling still publishes Connected at once; then there is nothing left to publish.
  if ((lifecycle_bits(client) & snapshot_bit::Ready) != 0 && current_generation(client) == generation) return;
  if (current_generation(client) != generation || !client.mark_ready())
    platform::log::debug("orvalis::client::lifecycle", "Skipping Connected dispatch after its connection retired");
}

Task<std::expected<void, IqError>> props_query(std::shared_ptr<Client> client) {
  if (!client->ab_props_fetch_enabled().load()) {
    platform::log::debug(kLog, "AB props fetch disabled by the client; flags stay at their registry defaults");
    co_return std::expected<void, IqError>{};
  }
  auto props = client->caches().ab_props();
  auto guard = co_await props->fetch_lock().lock();
  co_return co_await fetch_ab_props(*client);
}

Task<std::expected<std::size_t, IqError>> blocklist_query(std::shared_ptr<Client> client) {
  platform::log::debug("Blocking", "Fetching blocklist...");
  auto query = zadazi::iq::build_blocklist_request();
  query.id = client->generate_request_id();
  auto reply = co_await send_iq(*client, std::move(query));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const auto entries = zadazi::iq::parse_blocklist_response(**reply);
  platform::log::debug("Blocking", "Fetched {} blocked contacts", entries.size());
  co_return entries.size();
}

template <class T>
Task<void> into(Task<T> work, std::optional<T>& out) {
  out.emplace(co_await std::move(work));
}

}  // namespace

Task<void> begin_login_generation(std::shared_ptr<Client> client, std::uint64_t generation) {
  co_await client->caches().ab_props()->begin_generation(generation);
}

Task<std::expected<void, IqError>> fetch_ab_props(Client& client) {
  const std::uint64_t generation = current_generation(client);
  auto props = client.caches().ab_props();
  const auto snapshot = device(client);
  zadazi::iq::AbPropsRequest request;
  if (snapshot->row.props_hash && props->has_full_set()) {
    platform::log::debug(kIqOps, "Fetching props with hash for delta update...");
    request.hash = snapshot->row.props_hash;
  } else {
    platform::log::debug(kIqOps, "Fetching props (full)...");
  }
  auto query = zadazi::iq::build_ab_props_request(request);
  auto reply = co_await send_iq(client, std::move(query));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The codes asked for are the ones kept: the reader takes every code, the store drops the others.
  auto answer = zadazi::iq::parse_ab_props_response(**reply, std::nullopt);
  if (!answer) co_return std::unexpected(IqError::parse_error(zadazi::base::make_error(answer.error().message())));
  if (answer->delta_update) {
    platform::log::debug(kIqOps, "Props delta update received ({} changed props)", answer->props.size());
  } else {
    platform::log::debug(kIqOps, "Props full update received ({} props, hash={})", answer->props.size(),
                         answer->hash ? "Some(\"" + *answer->hash + "\")" : std::string("None"));
  }
  std::vector<std::pair<std::int32_t, std::string>> pairs;
  pairs.reserve(answer->props.size());
  for (auto& [code, value] : answer->props) {
    if (code > static_cast<std::uint32_t>(INT32_MAX)) continue;  // no such code is ever kept
    pairs.emplace_back(static_cast<std::int32_t>(code), std::move(value));
  }
  auto values = co_await props->apply_answer(generation, !answer->delta_update, std::move(pairs),
                                             [](std::int32_t code) { return is_tracked_ab_prop(code); });
  if (!values) {
    platform::log::debug(kIqOps, "Discarding stale props response from connection generation {}", generation);
    co_return std::expected<void, IqError>{};
  }
  const auto lid_flag = values->find(kLidOneOnOneMigration);
  if (lid_flag != values->end() && zadazi::store::ab_prop_text_enabled(lid_flag->second) &&
      !device(client)->row.lid_migrated) {
    platform::log::info("orvalis::client::lid_pn", "Account is 1:1-LID-migrated (ab prop observation)");
    {
      persistence::DeviceCommand command = persistence::cmd::SetLidMigrated{true};
      co_await client.persistence().process_device_command(std::move(command));
    }
  }
  if (answer->hash) {
    persistence::DeviceCommand command = persistence::cmd::SetPropsHash{answer->hash};
    co_await client.persistence().process_device_command(std::move(command));
  }
  co_return std::expected<void, IqError>{};
}

Task<void> background_init_queries(std::shared_ptr<Client> client, std::uint64_t generation) {
  if (current_generation(*client) != generation) {
    platform::log::debug(kLog, "Skipping background init queries: connection generation changed");
    co_return;
  }
  if (!connection_up(*client)) {
    platform::log::debug(kLog, "Skipping background init queries: connection closed");
    co_return;
  }
  platform::log::debug(kLog,
                       "Sending background initialization queries (Props, Blocklist, Privacy, Digest, Devices)...");
  std::optional<std::expected<void, IqError>> props;
  std::optional<std::expected<std::size_t, IqError>> blocklist;
  std::optional<std::expected<std::vector<zadazi::iq::PrivacySetting>, IqError>> privacy;
  std::optional<std::expected<void, std::string>> digest;
  std::optional<std::expected<std::size_t, zadazi::base::DynError>> own_devices;
  {
    // Each query runs to its end whatever the others do.
    auto ex = co_await asio::this_coro::executor;
    (void)co_await asio::experimental::make_parallel_group(
        asio::co_spawn(ex, into(props_query(client), props), asio::deferred),
        asio::co_spawn(ex, into(blocklist_query(client), blocklist), asio::deferred),
        asio::co_spawn(ex, into(fetch_privacy_settings(*client), privacy), asio::deferred),
        asio::co_spawn(ex, into(check_prekey_digest(*client), digest), asio::deferred),
        asio::co_spawn(ex, into(resync_own_device_list(*client), own_devices), asio::deferred))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }
  if (failures_matter(*client)) {
    if (props && !*props)
      platform::log::warn(kLog, "Background init: Failed to fetch props: {}", props->error().message());
    if (blocklist && !*blocklist)
      platform::log::warn(kLog, "Background init: Failed to fetch blocklist: {}", blocklist->error().message());
    if (privacy && !*privacy) {
      platform::log::warn(kLog, "Background init: Failed to fetch privacy settings: {}", privacy->error().message());
    } else if (privacy && current_generation(*client) == generation) {
      const auto* read_receipts = zadazi::iq::find_privacy_setting(
          **privacy, zadazi::iq::PrivacyCategory{zadazi::iq::PrivacyCategoryName::ReadReceipts});
      const bool disabled = read_receipts != nullptr && read_receipts->value == "none";
      if (device(*client)->row.read_receipts_disabled != disabled) {
        {
          persistence::DeviceCommand command = persistence::cmd::SetReadReceiptsDisabled{disabled};
          co_await client->persistence().process_device_command(std::move(command));
        }
        if (auto saved = co_await client->persistence().flush(); !saved)
          platform::log::warn(kLog, "Background init: Failed to persist readreceipts privacy: {}",
                              saved.error().message());
      }
    }
  }
  if (failures_matter(*client) && digest && !*digest)
    platform::log::warn(kLog, "Background init: Failed to validate digest key: {}", digest->error());
  if (failures_matter(*client) && own_devices && !*own_devices) {
    const auto bits = lifecycle_bits(*client);
    persistence::log_skipped_operation((bits & snapshot_bit::ExpectedDisconnect) != 0, !connection_up(*client),
                                       "sync own device list", own_devices->error().alternate());
  }
  auto pruned = co_await prune_expired_tc_tokens(*client);
  if (!pruned && failures_matter(*client))
    platform::log::warn(kLog, "Background init: Failed to prune expired tc_tokens: {}", pruned.error().message());
}

Task<void> login_key_checks(std::shared_ptr<Client> client, std::uint64_t generation) {
  if (current_generation(*client) != generation) co_return;
  auto rotated = co_await check_signed_prekey_rotation(*client);
  if (!rotated && failures_matter(*client))
    platform::log::warn(kLog, "Signed pre-key rotation check failed: {}", rotated.error().message());
}

Task<void> post_login_init(std::shared_ptr<Client> client, std::uint64_t generation, std::optional<Jid> own_lid) {
  if (current_generation(*client) != generation) co_return;
  auto& pm = client->persistence();
  if (own_lid) {
    const auto stored = device(*client)->row.lid;
    if (!stored || !(*stored == *own_lid)) {
      platform::log::debug(kLog, "Updating LID from server to '{}'", own_lid->to_string());
      {
        persistence::DeviceCommand command = persistence::cmd::SetLid{*own_lid};
        co_await pm.process_device_command(std::move(command));
      }
    }
  }
  if (device(*client)->row.pn) {
    persistence::DeviceCommand command = persistence::cmd::IncrementLoginCounter{};
    co_await pm.process_device_command(std::move(command));
  }
  platform::log::debug(kLog, "Starting post-login initialization sequence (gen={})...", generation);
  const bool push_name_empty = device(*client)->row.push_name.empty();
  if (push_name_empty)
    platform::log::debug(kLog, "Push name is empty - will be set from app state sync (setting_pushName)");
  if (!connection_up(*client)) {
    platform::log::debug(kLog, "Skipping post-login init: connection closed (likely pairing phase reconnect)");
    co_return;
  }
  if (!generation_current(*client, generation)) co_return;
  co_await send_unified_session(*client);

  if (!generation_current(*client, generation)) co_return;
  if (!connection_up(*client)) {
    platform::log::debug(kLog, "Skipping passive tasks: connection closed");
    co_return;
  }
  if (!generation_current(*client, generation)) co_return;
  client->runtime()->spawn_detached(login_key_checks(client, generation));

  if (!generation_current(*client, generation)) co_return;
  if (!connection_up(*client)) {
    platform::log::debug(kLog, "Skipping active IQ: connection closed");
    co_return;
  }
  auto active = zadazi::iq::InfoQuery::create("passive", zadazi::iq::server_address(),
                                              std::vector<Node>{NodeBuilder("active").build()});
  active.id = client->generate_request_id();
  if (auto reply = co_await send_iq(*client, std::move(active)); !reply && failures_matter(*client))
    platform::log::warn(kLog, "Failed to send post-connect active IQ: {}", reply.error().message());

  co_await wait_offline_sync(client);

  if (!generation_current(*client, generation)) co_return;
  if (!connection_up(*client)) {
    platform::log::debug(kLog, "Skipping presence: connection closed");
    co_return;
  }
  client->runtime()->spawn_detached(background_init_queries(client, generation));
  if (!generation_current(*client, generation)) co_return;

  // The initial app-state sync (its own connected publication included) belongs to the app-state road;
  // without it the presence is announced once a push name is known.
  if (!device(*client)->row.push_name.empty() && client->auto_available_presence().load()) {
    if (auto sent = co_await mark_available(*client); sent) {
      platform::log::debug(kLog, "Initial presence sent successfully.");
    } else {
      platform::log::warn(kLog, "Failed to send initial presence: {}", sent.error().message());
    }
  }
  if (!generation_current(*client, generation)) co_return;
  publish_connected(*client, generation);
}

}  // namespace orvalis::client
