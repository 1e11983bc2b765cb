#include "orvalis/appstate/restore.h"

#include <fmt/format.h>
#include <platform/log/log.h>
#include <zadazi/runtime/blocking.h>
#include <zadazi/runtime/timeout.h>

#include <algorithm>
#include <set>

#include "orvalis/appstate/collection.h"

namespace orvalis::appstate {

using zadazi::runtime::Task;
namespace za = zadazi::appstate;

namespace {

constexpr std::string_view kRestoreLog = "Client/AppState";

RestoreResult finish(RestoreResult::Kind kind, std::string text) {
  if (kind == RestoreResult::Kind::Restored || kind == RestoreResult::Kind::Discarded) {
    platform::log::info(kRestoreLog, "{}", text);
  } else {
    platform::log::warn(kRestoreLog, "{}", text);
  }
  return RestoreResult{kind, std::move(text)};
}

}  // namespace

Task<RestoreResult> restore_snapshot_recovery(AppStateProcessor& processor, std::string asked,
                                              CollectionRecovery recovery, ApplyTarget apply, std::int64_t max_records,
                                              RestoreSide* side, std::optional<std::uint64_t> generation) {
  using Kind = RestoreResult::Kind;
  const auto name = za::patch_name_from_name(asked);
  if (name == za::WAPatchName::Unknown || name == za::WAPatchName::CriticalBlock) {
    co_return finish(Kind::Refused, fmt::format("Refusing snapshot recovery for {}: {}", asked,
                                                name == za::WAPatchName::Unknown ? "UnknownCollection" : "BlockList"));
  }
  if (max_records > 0 && recovery.records.size() > static_cast<std::uint64_t>(max_records)) {
    co_return finish(Kind::Refused,
                     fmt::format("Snapshot recovery for {} carries {} records, over the {} allowed; refusing it", asked,
                                 recovery.records.size(), max_records));
  }
  const auto failed = [&](const std::string& error) {
    return finish(Kind::Failed, fmt::format("Failed to apply the snapshot recovery for {}: {}", asked, error));
  };
  const auto& store = processor.store();
  auto stored = co_await store.get_app_state_version(asked);
  if (!stored) co_return failed(stored.error().message());
  const std::uint64_t incoming = recovery.version.value_or(0);
  if (*stored && (*stored)->version != 0 && (*stored)->version >= incoming) {
    co_return finish(Kind::Discarded, fmt::format("Discarding the primary's {} at v{}: this side already holds v{}",
                                                  asked, incoming, (*stored)->version));
  }
  if (!recovery.collection) co_return failed("snapshot recovery names no collection");
  if (*recovery.collection != asked) {
    co_return failed(
        fmt::format("snapshot recovery is for {}, not the {} that was asked for", *recovery.collection, asked));
  }
  if (!recovery.version) co_return failed(fmt::format("snapshot recovery for {} carries no version", asked));
  if (!recovery.lthash || recovery.lthash->size() != 128) {
    co_return failed(fmt::format("snapshot recovery for {} carries no ltHash", asked));
  }
  std::set<std::string> ids;
  for (std::size_t i = 0; i < recovery.records.size(); ++i) {
    if (!recovery.records[i].key_id) {
      co_return failed(fmt::format("recovery record {} of {} carries no key id", i, asked));
    }
    ids.insert(*recovery.records[i].key_id);
  }
  auto keys = std::make_shared<za::MutationKeyMap>();
  for (const auto& id : ids) {
    auto found = co_await processor.get_mutation_keys(id);
    if (!found) co_return failed(found.error().message());
    keys->emplace(id, std::move(*found));
  }
  std::shared_ptr<const za::MutationKeyMap> shared_keys = keys;
  auto job = [records = std::move(recovery.records), shared_keys, asked]() mutable {
    return za::decode_recovery_records(std::move(records), *shared_keys, asked);
  };
  auto task = zadazi::runtime::run_blocking(processor.runtime(), std::move(job));
  auto decoded_raw = co_await std::move(task);
  if (!decoded_raw) co_return failed(std::string(zadazi::runtime::message(decoded_raw.error())));
  if (!*decoded_raw) co_return failed(decoded_raw->error());
  auto decoded = std::move(**decoded_raw);
  if (side && generation && side->generation() != *generation) {
    side->resync_collection(name);
    co_return finish(Kind::Discarded, fmt::format("Discarding the primary's {} at v{}: the connection went while it "
                                                  "was being prepared; syncing it instead",
                                                  asked, incoming));
  }
  // The carried hash is stored as the collection's: it must be the one its records add up to.
  if (auto verified = za::verify_recovery_hash(decoded, za::bytes_of(*recovery.lthash), asked); !verified) {
    co_return failed(verified.error());
  }

  if (auto cleared = co_await store.clear_mutation_macs(asked); !cleared) co_return failed(cleared.error().message());
  std::vector<store::MutationMac> macs;
  macs.reserve(decoded.macs.size());
  for (const auto& m : decoded.macs) {
    macs.push_back(
        {store::Bytes::copy_from(m.index_mac), store::Bytes::copy_from(std::span<const std::uint8_t>(m.value_mac))});
  }
  if (auto put = co_await store.put_app_state_mutation_macs(asked, incoming, macs); !put) {
    co_return failed(put.error().message());
  }
  if (auto side = co_await processor.apply_mutation_side_effects(decoded.mutations); !side) {
    co_return failed(side.error().message());
  }
  za::HashState state;
  state.version = incoming;
  std::copy(recovery.lthash->begin(), recovery.lthash->end(), state.hash.begin());
  state.bootstrapped = true;
  if (auto set = co_await store.set_app_state_version(asked, to_store(state)); !set)
    co_return failed(set.error().message());

  for (std::size_t i = 0; i < decoded.mutations.size(); ++i) {
    MutationLogContext context{incoming, i + 1, name, decoded.mutations.size()};
    (void)co_await apply_app_state_mutation(apply, context, decoded.mutations[i], true, true);
  }
  co_return finish(Kind::Restored, fmt::format("Recovered the {} collection from the primary device: {} record(s)",
                                               asked, decoded.mutations.size()));
}

Task<RestoreResult> restore_peer_snapshot(AppStateProcessor& processor, CollectionWriterRegistry& writers,
                                          RestoreSide& side, std::string asked, CollectionRecovery recovery,
                                          ApplyTarget apply) {
  using Kind = RestoreResult::Kind;
  if (!side.companion_policy()) {
    co_return finish(Kind::Refused, "Not restoring a peer snapshot without a snapshot-compatible app-state policy");
  }
  const auto name = za::patch_name_from_name(asked);
  if (name == za::WAPatchName::Unknown || name == za::WAPatchName::CriticalBlock) {
    co_return co_await restore_snapshot_recovery(processor, std::move(asked), std::move(recovery), apply);
  }
  const auto max_records = co_await side.max_records();
  if (max_records > 0 && recovery.records.size() > static_cast<std::uint64_t>(max_records)) {
    co_return finish(Kind::Refused,
                     fmt::format("Snapshot recovery for {} carries {} records, over the {} allowed; refusing it", asked,
                                 recovery.records.size(), max_records));
  }
  const auto generation = side.generation();
  auto stored = co_await processor.store().get_app_state_version(asked);
  const std::uint64_t incoming = recovery.version.value_or(0);
  if (stored && *stored && (*stored)->version != 0 && (*stored)->version >= incoming) {
    co_return finish(Kind::Discarded, fmt::format("Discarding the primary's {} at v{}: this side already holds v{}",
                                                  asked, incoming, (*stored)->version));
  }
  std::vector<std::string> ids;
  for (const auto& r : recovery.records) {
    if (r.key_id && std::find(ids.begin(), ids.end(), *r.key_id) == ids.end()) ids.push_back(*r.key_id);
  }
  std::vector<std::string> missing;
  for (auto& id : ids) {
    auto found = co_await processor.get_mutation_keys(id);
    if (!found && found.error().kind() == KeyStoreError::Kind::KeyNotFound) missing.push_back(std::move(id));
  }
  if (!missing.empty()) {
    const auto count = missing.size();
    if (!co_await side.request_keys_and_wait(std::move(missing), kRestoreKeyWait)) {
      platform::log::warn(kRestoreLog, "{} app-state key(s) the {} recovery needs are still missing", count, asked);
    }
  }

  auto& runtime = processor.runtime();
  const auto give_up = runtime.now() + CollectionWriterRegistry::kWaitLimit;
  CollectionWriterGuard guard;
  for (;;) {
    auto released = writers.listen_released();
    auto taken = writers.try_reserve(name, WriterKind::PatchSend);
    if (auto* g = std::get_if<CollectionWriterGuard>(&taken)) {
      guard = std::move(*g);
      break;
    }
    const auto left = give_up - runtime.now();
    if (left <= zadazi::runtime::Duration::zero() ||
        !co_await zadazi::runtime::runtime_timeout(runtime, left, released.wait())) {
      side.resync_collection(name);
      co_return finish(Kind::Failed, fmt::format("Gave up waiting to reserve {} for a snapshot recovery; syncing it "
                                                 "instead",
                                                 asked));
    }
  }
  co_return co_await restore_snapshot_recovery(processor, std::move(asked), std::move(recovery), apply, max_records,
                                               &side, generation);
}

}  // namespace orvalis::appstate
