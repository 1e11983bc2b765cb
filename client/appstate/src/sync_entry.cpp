#include "orvalis/appstate/sync_entry.h"

#include <fmt/format.h>
#include <platform/log/log.h>
#include <zadazi/appstate/errors.h>
#include <zadazi/appstate/keys.h>
#include <zadazi/runtime/timeout.h>

#include <algorithm>

#include "orvalis/appstate/collection.h"
#include "orvalis/appstate/sync_reply.h"
#include "orvalis/store/store_error.h"

namespace orvalis::appstate {

using zadazi::base::DynError;
using zadazi::base::make_error;
using zadazi::runtime::Task;
namespace za = zadazi::appstate;

namespace {

constexpr std::string_view kEntryLog = "orvalis::client::app_state";
using RefusalKind = client::PatchSyncError::Kind;

std::string refusal_text(const client::PatchSyncError& e) {
  switch (e.kind) {
    case RefusalKind::Conflict:
      return fmt::format("Conflict {{ has_more: {} }}", e.has_more);
    case RefusalKind::Fatal:
      return fmt::format("Fatal {{ code: {}, text: \"{}\" }}", e.code, e.text);
    case RefusalKind::Retry:
      break;
  }
  return fmt::format("Retry {{ code: {}, text: \"{}\" }}", e.code, e.text);
}

bool key_missing(const DynError& e) {
  const auto* kind = zadazi::base::find_in_chain<za::AppStateError>(e);
  return kind && kind->kind() == za::AppStateError::Kind::KeyNotFound;
}

// SQLite's busy and locked results, however deep in the chain they were wrapped.
bool store_locked(const DynError& e) {
  const auto text = e.message();
  return text.find("database is locked") != std::string::npos ||
         text.find("database table is locked") != std::string::npos;
}

}  // namespace

Task<std::expected<AppStateSyncOutcome, DynError>> sync_app_state(SyncEntry entry, SyncScope scope,
                                                                  std::vector<WAPatchName> collections, bool rebuild,
                                                                  bool wait_for_writers) {
  AppStateSyncOutcome outcome;
  if (collections.empty()) co_return outcome;
  std::vector<WAPatchName> unique;
  for (const auto name : collections) {
    if (std::find(unique.begin(), unique.end(), name) == unique.end()) unique.push_back(name);
  }
  std::sort(unique.begin(), unique.end());
  auto& runtime = entry.processor.runtime();
  const auto lapse = [&] { return scope.lapse(entry.channel.generation(), runtime.now()); };

  ReserveMode mode = scope.deadline ? ReserveMode::Wait : ReserveMode::SkipIfSyncing;
  if (wait_for_writers) {
    for (const auto name : unique) {
      if (!entry.writers.is_held(name)) continue;
      if (lapse()) break;
      platform::log::debug(kEntryLog, "Waiting out the holder of {} before reserving the batch", za::debug_name(name));
      auto waited = co_await entry.writers.reserve(runtime, scope.deadline, name, ReserveMode::Wait);
      (void)waited;  // released at once
    }
    mode = ReserveMode::NoWait;
  }

  std::vector<CollectionWriterGuard> guards;
  std::vector<WAPatchName> batch;
  for (const auto name : unique) {
    if (const auto lapsed = lapse()) {
      platform::log::warn(kEntryLog, "Not reserving {}: {}", za::debug_name(name), scope_lapse_name(*lapsed));
      outcome.retryable.push_back(name);
      continue;
    }
    auto reserved = co_await entry.writers.reserve(runtime, scope.deadline, name, mode);
    if (auto* guard = std::get_if<CollectionWriterGuard>(&reserved)) {
      guards.push_back(std::move(*guard));
      batch.push_back(name);
    } else if (std::get<NotReserved>(reserved).gave_up) {
      platform::log::warn(kEntryLog, "Gave up waiting for the writer holding {}", za::debug_name(name));
      outcome.retryable.push_back(name);
    } else {
      platform::log::debug(kEntryLog, "Skipping {} in batch: an equivalent sync holds it", za::debug_name(name));
      outcome.skipped.push_back(name);
    }
  }
  if (!batch.empty()) {
    BatchSync sync{entry.processor, entry.channel, entry.apply, scope};
    auto done = co_await fetch_app_state_patches(sync, std::move(batch), outcome, rebuild);
    if (!done) co_return std::unexpected(std::move(done).error());
  }
  if (!outcome.synced.empty() && scope.deadline && entry.channel.generation() == scope.generation &&
      runtime.now() >= *scope.deadline) {
    platform::log::warn(kEntryLog, "Batched sync: {} applied but the run outlived its scope ({})",
                        debug_names(outcome.synced), scope_lapse_name(ScopeLapse::Expired));
    outcome.retryable.insert(outcome.retryable.end(), outcome.synced.begin(), outcome.synced.end());
    outcome.synced.clear();
  }
  co_return outcome;
}

Task<std::expected<bool, DynError>> fetch_app_state_patch_batch(BatchSync sync, WAPatchName collection,
                                                                bool full_sync) {
  const auto name = za::debug_name(collection);
  if (!sync.channel.usable_connection()) {
    platform::log::debug(kEntryLog, "Skipping app state sync task {}: no usable connection", name);
    co_return true;
  }
  const std::string wire(za::collection_name(collection).value_or(""));
  auto stored = co_await sync.processor.store().get_app_state_version(wire);
  if (!stored) co_return std::unexpected(DynError(std::move(stored).error()));
  za::HashState state = *stored ? from_store(**stored) : za::HashState{};
  const bool full = full_sync || !*stored || (!state.bootstrapped && state.version == 0);
  bool want_snapshot = full;
  bool has_more = true;
  bool deferred = false;
  std::uint32_t batches = 0;
  auto& runtime = sync.processor.runtime();
  while (has_more) {
    if (!sync.channel.usable_connection()) {
      platform::log::debug(kEntryLog, "Stopping app state sync task {}: no usable connection", name);
      deferred = true;
      break;
    }
    if (batches == kMaxCollectionBatches) {
      platform::log::warn(kEntryLog, "App state sync for {} exceeded {} iterations, aborting", name,
                          kMaxCollectionBatches);
      deferred = true;
      break;
    }
    ++batches;
    platform::log::debug(kEntryLog,
                         "Fetching app state patch batch: name={} want_snapshot={} version={} full_sync={} "
                         "has_more_previous={}",
                         name, want_snapshot, state.version, full, has_more);
    std::vector<CollectionAsk> asks;
    asks.push_back(CollectionAsk{collection, want_snapshot, state.version});
    auto request = build_sync_request(asks);
    auto reply = co_await sync.channel.send_sync(std::move(request), std::nullopt);
    if (!reply) co_return std::unexpected(std::move(reply.error().error));
    if (!sync.channel.usable_connection()) {
      platform::log::debug(kEntryLog, "Discarding app state sync response for {}: no usable connection", name);
      deferred = true;
      break;
    }
    platform::log::debug(kEntryLog, "Received IQ response for {}; decoding patches", name);
    const auto decode_start = runtime.now();
    auto parsed = parse_collection_response(*reply);
    if (!parsed) co_return std::unexpected(std::move(parsed).error());
    auto result = std::move(*parsed);
    platform::log::debug(kEntryLog,
                         "Parsed patch list for {}: has_snapshot_ref={} has_more_patches={} patches_count={}", name,
                         static_cast<bool>(result.snapshot_reference), result.has_more_patches, result.patches.size());
    std::optional<DynError> error;
    std::vector<CollectionSyncResult> one;
    one.push_back(std::move(result));
    auto [validated, blobs] =
        co_await download_app_state_blobs(runtime, sync.channel, std::move(one), kMaxBlobDownloads);
    if (validated.size() != 1) {
      co_return std::unexpected(make_error(
          "internal error: entered unreachable code: metadata validation preserves the single input collection"));
    }
    result = std::move(validated[0].result);
    if (validated[0].invalid) error = make_error(validated[0].invalid->display());
    if (!error && !result.outcome && needs_external_blobs(result)) {
      MapBlobSource source(blobs);
      if (auto resolved = resolve_collection_blobs(result, source, true); !resolved)
        error = std::move(resolved).error();
    }
    if (!error && !result.outcome) {
      auto missing = co_await sync.processor.missing_key_ids(
          za::collect_key_ids(result.snapshot ? &*result.snapshot : nullptr, result.patches));
      if (missing && !missing->empty() &&
          !co_await sync.channel.request_keys_and_wait(std::move(*missing), kCollectionKeyWait)) {
        co_return std::unexpected(
            make_error("app-state decode key(s) for {} still missing after re-request; deferring sync", name));
      }
    }
    auto done = co_await process_collection_reply(sync.processor, std::move(result), std::move(error), true);
    if (!done) {
      auto source = co_await apply_committed_mutations(sync.apply, std::move(done).error(), full, full);
      co_await sync.channel.request_snapshot_recovery(collection, source);
      co_return std::unexpected(std::move(source));
    }
    if (const auto took = runtime.now() - decode_start; took > std::chrono::milliseconds(500)) {
      platform::log::debug(kEntryLog, "Patch decode for {} took {}ms", name,
                           std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    }
    auto still_missing = co_await sync.processor.missing_key_ids(
        za::collect_key_ids(done->result.snapshot ? &*done->result.snapshot : nullptr, done->result.patches));
    if (!still_missing) {
      platform::log::warn(kEntryLog, "Failed to get missing key IDs for {}: {}", name, still_missing.error().message());
      still_missing.emplace();
    }
    co_await sync.channel.request_app_state_keys(std::move(*still_missing), kKeyRetryAfterProcessing);
    for (std::size_t i = 0; i < done->mutations.size(); ++i) {
      MutationLogContext context{done->state.version, i + 1, collection, done->mutations.size()};
      (void)co_await apply_app_state_mutation(sync.apply, context, done->mutations[i], full, full);
    }
    if (done->snapshot_resync_needed)
      co_await sync.channel.request_snapshot_recovery(collection, snapshot_divergence_error());
    if (const auto& refused = done->result.outcome; refused && done->state.version <= state.version) {
      if (refused->kind == RefusalKind::Conflict && !refused->has_more) {
        platform::log::debug(kEntryLog, "{} conflict with no more patches; nothing left to apply", name);
      } else if (refused->kind == RefusalKind::Fatal) {
        co_return std::unexpected(make_error("app-state sync for {} refused fatally by the server ({}): {}", name,
                                             refused->code, refused->text));
      } else {
        co_return std::unexpected(make_error("app-state sync for {} was refused by the server and advanced nothing: {}",
                                             name, refusal_text(*refused)));
      }
    }
    state = done->state;
    has_more = done->result.has_more_patches;
    want_snapshot = false;
    platform::log::debug(kEntryLog, "After processing batch name={} has_more={} new_version={}", name, has_more,
                         state.version);
  }
  platform::log::debug(kEntryLog, "Finished app state sync for {} as {} (final version={})", name,
                       deferred ? "Deferred" : "Completed", state.version);
  co_return deferred;
}

Task<std::expected<bool, DynError>> wait_for_app_state_key(BatchSync sync, const KeyShareSignal& shares,
                                                           CollectionFollowUp* follow_up, WAPatchName collection) {
  auto& runtime = sync.processor.runtime();
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto listener = shares.listen();
    auto fetched = co_await fetch_app_state_patch_batch(sync, collection, false);
    if (fetched) {
      if (*fetched && follow_up) follow_up->spawn_app_state_task(collection);
      co_return *fetched;
    }
    const auto& error = fetched.error();
    if (key_missing(error) && attempt == 1) {
      if (shares.received()) continue;
      platform::log::debug(kEntryLog, "App state key missing for {}; waiting up to 10s for key share then retrying",
                           za::debug_name(collection));
      if (!co_await zadazi::runtime::runtime_timeout(runtime, kCollectionKeyWait, listener.wait())) {
        platform::log::warn(kEntryLog, "Timeout waiting for key share for {}; retrying anyway",
                            za::debug_name(collection));
      }
      continue;
    }
    if (store_locked(error) && attempt <= 5) {
      const auto delay = std::chrono::milliseconds(150 + 200 * attempt);
      platform::log::warn(kEntryLog, "Attempt {} for {} failed due to locked DB; backing off {} and retrying", attempt,
                          za::debug_name(collection),
                          delay.count() % 1000 == 0 || delay.count() < 1000
                              ? fmt::format("{}ms", delay.count())
                              : fmt::format("{}s", static_cast<double>(delay.count()) / 1000.0));
      co_await runtime.sleep(delay);
      continue;
    }
    co_return std::unexpected(std::move(fetched).error());
  }
}

}  // namespace orvalis::appstate
