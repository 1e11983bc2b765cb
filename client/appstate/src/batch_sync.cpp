#include "orvalis/appstate/batch_sync.h"

#include <fmt/format.h>
#include <platform/log/log.h>
#include <zadazi/appstate/errors.h>
#include <zadazi/appstate/keys.h>

#include <algorithm>
#include <set>

#include "orvalis/appstate/collection.h"
#include "orvalis/appstate/sync_reply.h"

namespace orvalis::appstate {

using zadazi::base::DynError;
using zadazi::runtime::Task;
namespace za = zadazi::appstate;

namespace {

constexpr std::string_view kSyncLog = "orvalis::client::app_state";
using RefusalKind = client::PatchSyncError::Kind;

void append(std::vector<WAPatchName>& to, const std::vector<WAPatchName>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

bool contains(const std::vector<WAPatchName>& list, WAPatchName name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool snapshot_mac_failure(const DynError& e) {
  const auto* kind = zadazi::base::find_in_chain<za::AppStateError>(e);
  return kind && (kind->kind() == za::AppStateError::Kind::SnapshotMACMismatch ||
                  kind->kind() == za::AppStateError::Kind::SnapshotMACMissing);
}

}  // namespace

DynError snapshot_divergence_error() {
  return zadazi::base::add_context("ltHash diverged from the server's snapshot MAC",
                                   za::AppStateError(za::AppStateError::Kind::SnapshotMACMismatch));
}

Task<std::expected<void, DynError>> fetch_app_state_patches(BatchSync sync, std::vector<WAPatchName> batch,
                                                            SyncOutcome& outcome, bool rebuild) {
  const auto& store = sync.processor.store();
  std::vector<WAPatchName> pending = std::move(batch);
  std::set<WAPatchName> snapshot_requested;
  std::uint32_t pass = 0;
  auto& runtime = sync.processor.runtime();
  // A lapsed scope ends the call successfully with what is left retryable.
  const auto lapsed = [&](std::string_view where) {
    const auto lapse = sync.scope.lapse(sync.channel.generation(), runtime.now());
    if (!lapse) return false;
    platform::log::warn(kSyncLog, "Batched sync: scope {} {}; leaving {} retryable", scope_lapse_name(*lapse), where,
                        debug_names(pending));
    append(outcome.retryable, pending);
    return true;
  };
  while (!pending.empty()) {
    if (lapsed("before the pass")) co_return std::expected<void, DynError>{};
    if (pass == kMaxSyncPasses) {
      platform::log::warn(kSyncLog, "Batched sync: max iterations ({}) reached for {}", kMaxSyncPasses,
                          debug_names(pending));
      append(outcome.retryable, pending);
      co_return std::expected<void, DynError>{};
    }
    ++pass;
    platform::log::debug(kSyncLog, "Batched sync iteration {}/{}: {}", pass, kMaxSyncPasses, debug_names(pending));

    std::vector<CollectionAsk> asks;
    for (const auto name : pending) {
      const std::string wire(za::collection_name(name).value_or(""));
      if (pass == 1 && rebuild) {
        auto stored = co_await store.get_app_state_version(wire);
        if (!stored) co_return std::unexpected(DynError(std::move(stored).error()));
        if (*stored) {
          platform::log::debug(kSyncLog, "Batched sync: standing {} down from v{} to rebuild it", za::debug_name(name),
                               (*stored)->version);
          if (auto d = co_await store.delete_app_state_version(wire); !d)
            co_return std::unexpected(DynError(std::move(d).error()));
          if (auto c = co_await store.clear_mutation_macs(wire); !c)
            co_return std::unexpected(DynError(std::move(c).error()));
        }
      }
      auto stored = co_await store.get_app_state_version(wire);
      if (!stored) co_return std::unexpected(DynError(std::move(stored).error()));
      CollectionAsk ask{name, true, 0};
      if (*stored && ((*stored)->version > 0 || (*stored)->bootstrapped)) {
        ask.return_snapshot = false;
        ask.version = (*stored)->version;
      } else {
        snapshot_requested.insert(name);
      }
      asks.push_back(ask);
    }
    if (asks.empty()) {
      platform::log::warn(kSyncLog, "Batched sync: nothing left to ask about for {}", debug_names(pending));
      append(outcome.retryable, pending);
      co_return std::expected<void, DynError>{};
    }
    outcome.asked_server = true;
    auto reply = co_await sync.channel.send_sync(build_sync_request(asks), kSyncReplyTimeout);
    if (!reply) {
      if (reply.error().connection_lost) {
        platform::log::warn(kSyncLog, "Batched sync: transport went while asking about {} ({})", debug_names(pending),
                            reply.error().error.message());
        append(outcome.retryable, pending);
        co_return std::expected<void, DynError>{};
      }
      co_return std::unexpected(std::move(reply.error().error));
    }
    if (lapsed("while the reply was awaited")) co_return std::expected<void, DynError>{};
    auto parsed = parse_sync_response(*reply);
    if (!parsed) co_return std::unexpected(std::move(parsed).error());

    std::vector<CollectionSyncResult> kept;
    std::set<WAPatchName> came_back;
    for (auto& r : *parsed) {
      if (!contains(pending, r.name)) {
        platform::log::warn(kSyncLog, "Batched sync: response carried unrequested collection {}; dropping it",
                            za::debug_name(r.name));
        continue;
      }
      if (!came_back.insert(r.name).second) {
        platform::log::warn(kSyncLog, "Batched sync: response repeated collection {}; dropping the duplicate",
                            za::debug_name(r.name));
        continue;
      }
      kept.push_back(std::move(r));
    }

    // Preparation: what each collection needs before it can be processed.
    std::vector<std::pair<CollectionSyncResult, std::optional<DynError>>> prepared;
    std::vector<std::string> missing_keys;
    auto [validated, blobs] =
        co_await download_app_state_blobs(runtime, sync.channel, std::move(kept), kMaxBlobDownloads);
    for (auto& [r, invalid] : validated) {
      std::optional<DynError> error;
      if (invalid) error = zadazi::base::make_error(invalid->display());
      if (!error && !r.outcome && needs_external_blobs(r)) {
        MapBlobSource source(blobs);
        if (auto resolved = resolve_collection_blobs(r, source, true); !resolved) error = std::move(resolved).error();
      }
      if (!error && !r.outcome) {
        auto missing = co_await sync.processor.missing_key_ids(
            za::collect_key_ids(r.snapshot ? &*r.snapshot : nullptr, r.patches));
        if (missing) missing_keys.insert(missing_keys.end(), missing->begin(), missing->end());
      }
      prepared.emplace_back(std::move(r), std::move(error));
    }
    zadazi::runtime::Duration key_wait = kKeyWaitWithoutDeadline;
    if (sync.scope.deadline)
      key_wait = std::max(*sync.scope.deadline - runtime.now(), zadazi::runtime::Duration::zero());
    if (!missing_keys.empty() && !co_await sync.channel.request_keys_and_wait(missing_keys, key_wait)) {
      platform::log::warn(kSyncLog, "Batched sync: decode key(s) still missing after re-request, deferring {}",
                          debug_names(pending));
      append(outcome.retryable, pending);
      co_return std::expected<void, DynError>{};
    }

    std::vector<ProcessedCollection> processed;
    std::optional<std::pair<WAPatchName, DynError>> failure;
    for (auto& [r, error] : prepared) {
      const auto name = r.name;
      if (error && !snapshot_mac_failure(*error)) {
        platform::log::warn("zadazi::appstate_sync", "App-state preparation failed for {}, will refetch: {}",
                            za::debug_name(name), error->message());
        r.outcome = client::PatchSyncError{RefusalKind::Retry, false, 0, error->message()};
        error.reset();
      }
      auto done = co_await process_collection_reply(sync.processor, std::move(r), std::move(error), true);
      if (!done) {
        platform::log::warn(kSyncLog, "Batched sync: apply failed for {}: {}", za::debug_name(name),
                            done.error().message());
        failure.emplace(name, std::move(done).error());
        break;
      }
      processed.push_back(std::move(*done));
    }

    std::vector<WAPatchName> next_pending;
    std::set<WAPatchName> settled;
    for (auto& p : processed) {
      const auto name = p.result.name;
      settled.insert(name);
      if (const auto& refused = p.result.outcome) {
        auto stored = co_await store.get_app_state_version(za::collection_name(name).value_or(""));
        if (!stored) co_return std::unexpected(DynError(std::move(stored).error()));
        const bool baseline = *stored && ((*stored)->bootstrapped || (*stored)->version > 0);
        if (refused->kind == RefusalKind::Fatal) {
          platform::log::warn(kSyncLog, "Collection {} was refused: {}", za::debug_name(name),
                              refusal_display(*refused));
          outcome.fatal.push_back(name);
        } else if (refused->kind == RefusalKind::Conflict && refused->has_more) {
          platform::log::warn(kSyncLog, "Collection {} conflict has more pages; refetching", za::debug_name(name));
          next_pending.push_back(name);
        } else if (refused->kind == RefusalKind::Conflict && baseline) {
          platform::log::debug(kSyncLog, "Collection {} conflict is current with a persisted baseline",
                               za::debug_name(name));
          outcome.synced.push_back(name);
        } else {
          platform::log::warn(kSyncLog, "Collection {} remains retryable: {}", za::debug_name(name),
                              refusal_display(*refused));
          outcome.retryable.push_back(name);
        }
        continue;
      }
      const bool full = snapshot_requested.contains(name);
      auto still_missing = co_await sync.processor.missing_key_ids(
          za::collect_key_ids(p.result.snapshot ? &*p.result.snapshot : nullptr, p.result.patches));
      if (!still_missing) {
        platform::log::warn(kSyncLog, "Failed to get missing key IDs for {}: {}", za::debug_name(name),
                            still_missing.error().message());
        still_missing.emplace();
      }
      co_await sync.channel.request_app_state_keys(std::move(*still_missing), kKeyRetryAfterProcessing);
      for (std::size_t i = 0; i < p.mutations.size(); ++i) {
        MutationLogContext context{p.state.version, i + 1, name, p.mutations.size()};
        (void)co_await apply_app_state_mutation(sync.apply, context, p.mutations[i], full, full);
      }
      if (p.snapshot_resync_needed) {
        co_await sync.channel.request_snapshot_recovery(name, snapshot_divergence_error());
      }
      (p.result.has_more_patches ? next_pending : outcome.synced).push_back(name);
      platform::log::debug(kSyncLog, "Batched sync: {} done (version={}, has_more={})", za::debug_name(name),
                           p.state.version, p.result.has_more_patches);
    }
    for (const auto name : pending) {
      if (settled.contains(name)) continue;
      if (came_back.contains(name)) {
        platform::log::warn(kSyncLog, "Batched sync: {} came back but was not applied", za::debug_name(name));
      } else {
        platform::log::warn(kSyncLog, "Batched sync: response omitted collection {}", za::debug_name(name));
      }
      outcome.retryable.push_back(name);
    }
    if (failure) {
      const bool full = snapshot_requested.contains(failure->first);
      auto source = co_await apply_committed_mutations(sync.apply, std::move(failure->second), full, full);
      co_await sync.channel.request_snapshot_recovery(failure->first, source);
      co_return std::unexpected(std::move(source));
    }
    pending = std::move(next_pending);
  }
  co_return std::expected<void, DynError>{};
}

}  // namespace orvalis::appstate
