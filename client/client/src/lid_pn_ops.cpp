#include "orvalis/client/lid_pn_ops.h"

#include <utility>

#include "orvalis/client/client.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/client/devices_link.h"
#include "orvalis/persistence/persistence_manager.h"
#include "platform/log/log.h"
#include "zadazi/runtime/oneshot.h"
#include "zadazi/store/ab_props.h"

namespace orvalis::client {

using zadazi::base::DynError;
using zadazi::base::make_error;
using zadazi::binary::Jid;
using zadazi::runtime::Task;

namespace {

Task<LearningOutcome> learn_pairs(Client& client, const std::vector<devices::LidPnPair>& pairs,
                                  devices::LearningSource source, LearningOptions options) {
  DevicesLink* link = client_devices(client);
  if (link == nullptr) co_return std::unexpected(make_error("client has no device registry"));
  co_return co_await link->mapping->persist_lid_pn_mappings(pairs, source, client.wall_clock_ms() / 1000,
                                                            options.migrate_registry);
}

// Owns everything it was given; a caller that went away meanwhile only hears of a failure in the log.
Task<void> lid_pn_learning_task(std::vector<devices::LidPnPair> pairs, std::shared_ptr<Client> owner,
                                zadazi::runtime::OneshotSender<LearningOutcome> reply, LearningOptions options,
                                devices::LearningSource source) {
  LearningOutcome outcome = co_await learn_pairs(*owner, pairs, source, options);
  const bool failed = !outcome;
  std::string failure = failed ? outcome.error().alternate() : std::string();
  if (auto sent = reply.send(std::move(outcome)); !sent && failed)
    platform::log::warn(kLidPnLog, "Background LID-PN learning failed: {}", failure);
}

}  // namespace

Task<bool> is_lid_one_on_one_migrated(Client& client) {
  if (client.persistence().device_snapshot()->row.lid_migrated) co_return true;
  auto enabled = co_await client.caches().ab_props()->is_enabled(kLidOneOnOneMigrationCode);
  co_return enabled.value_or(false);
}

Task<Jid> one_to_one_chat_jid(Client& client, const Jid& jid) {
  const bool migrated = co_await is_lid_one_on_one_migrated(client);
  // Only the cache is read: a mapping without a store serves the translation.
  devices::LidPnMapping mapping(nullptr, client.caches().lid_pn());
  co_return co_await mapping.one_to_one_chat_jid(jid, migrated);
}

Task<LearningOutcome> persist_lid_pn_mapping(Client& client, std::vector<devices::LidPnPair> pairs,
                                             devices::LearningSource source, LearningOptions options) {
  auto owner = client.weak_from_this().lock();
  if (!owner) co_return std::unexpected(make_error("client ownership unavailable during mapping persistence"));
  auto [reply, answered] = zadazi::runtime::make_oneshot<LearningOutcome>();
  auto* runtime = owner->runtime().get();
  runtime->spawn_detached(lid_pn_learning_task(std::move(pairs), std::move(owner), std::move(reply), options, source));
  auto outcome = co_await answered.receive();
  if (!outcome) co_return std::unexpected(make_error("owned mapping learning worker stopped"));
  co_return std::move(*outcome);
}

Task<std::expected<void, DynError>> add_lid_pn_mapping(Client& client, std::string_view lid, std::string_view pn,
                                                       devices::LearningSource source) {
  std::vector<devices::LidPnPair> pairs;
  pairs.push_back({std::string(lid), std::string(pn)});
  auto learned = co_await persist_lid_pn_mapping(client, std::move(pairs), source, LearningOptions{});
  if (!learned) co_return std::unexpected(std::move(learned.error()));
  co_return std::expected<void, DynError>{};
}

}  // namespace orvalis::client
