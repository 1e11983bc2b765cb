#include "orvalis/appstate/patch_send.h"

#include <fmt/format.h>
#include <platform/log/log.h>
#include <zadazi/appstate/errors.h>
#include <zadazi/appstate/hash.h>
#include <zadazi/runtime/semaphore.h>

#include <algorithm>
#include <optional>

#include "orvalis/appstate/external_blobs.h"
#include "orvalis/appstate/sync_reply.h"

namespace orvalis::appstate {

using zadazi::base::add_context;
using zadazi::base::DynError;
using zadazi::base::make_error;
using zadazi::runtime::Task;
namespace za = zadazi::appstate;

namespace {

constexpr std::string_view kPatchLog = "orvalis::client::app_state";
using RefusalKind = client::PatchSyncError::Kind;

std::string version_debug(const std::optional<std::uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// The stored version, or none when nothing is stored or the read fails.
Task<std::optional<std::uint64_t>> stored_version(const store::Backend& store, const std::string& name) {
  auto stored = co_await store.get_app_state_version(name);
  if (!stored || !*stored) co_return std::nullopt;
  co_return (**stored).version;
}

struct Attempt {
  enum class Kind : std::uint8_t { Done, Retry };
  Kind kind = Kind::Done;
};

class PatchRun {
 public:
  PatchRun(PatchSend send, std::string name, std::vector<message_schema::SyncdMutation> mutations)
      : send_(send),
        name_(std::move(name)),
        collection_(za::patch_name_from_name(name_)),
        mutations_(std::move(mutations)) {}

  Task<std::expected<void, DynError>> run() {
    auto turn = co_await send_.patch_lock.lock();
    CollectionWriterGuard guard;
    for (;;) {
      auto released = send_.writers.listen_released();
      auto reserved = send_.writers.try_reserve(collection_, WriterKind::PatchSend);
      if (auto* held = std::get_if<CollectionWriterGuard>(&reserved)) {
        guard = std::move(*held);
        break;
      }
      co_await released.wait();
    }
    if (auto ready = co_await bootstrap(); !ready) co_return std::unexpected(std::move(ready).error());
    for (int attempt = 1; attempt <= kMaxPatchAttempts; ++attempt) {
      auto done = co_await one_attempt(attempt);
      if (!done) co_return std::unexpected(std::move(done).error());
      if (done->kind == Attempt::Kind::Done) co_return std::expected<void, DynError>{};
    }
    co_return std::unexpected(
        make_error("app-state patch for {} still conflicting after {} attempts", name_, kMaxPatchAttempts));
  }

 private:
  const store::Backend& store() const { return send_.processor.store(); }

  Task<std::expected<bool, DynError>> bootstrapped() {
    auto stored = co_await store().get_app_state_version(name_);
    if (!stored) co_return std::unexpected(DynError(std::move(stored).error()));
    co_return *stored && (**stored).bootstrapped;
  }

  Task<std::expected<void, DynError>> bootstrap() {
    auto ready = co_await bootstrapped();
    if (!ready) co_return std::unexpected(std::move(ready).error());
    if (*ready) co_return std::expected<void, DynError>{};
    platform::log::debug(kPatchLog, "{} has not completed a bootstrap; syncing before building a patch on it", name_);
    auto synced = co_await send_.side.sync_collection(collection_);
    if (!synced) co_return std::unexpected(std::move(synced).error());
    if (!*synced) {
      ready = co_await bootstrapped();
      if (!ready) co_return std::unexpected(std::move(ready).error());
      if (*ready) co_return std::expected<void, DynError>{};
    }
    co_return std::unexpected(
        make_error("app-state patch for {} not attempted: its bootstrap has not completed", name_));
  }

  Task<std::expected<Attempt, DynError>> one_attempt(int attempt) {
    // 6: the current sync key and its mutation keys.
    auto key_id = co_await store().latest_app_state_sync_key_id();
    if (!key_id) co_return std::unexpected(DynError(std::move(key_id).error()));
    if (!*key_id) co_return std::unexpected(make_error("No app state sync key available"));
    const std::string id(reinterpret_cast<const char*>((*key_id)->data()), (*key_id)->size());
    auto keys = co_await send_.processor.get_mutation_keys(id);
    if (!keys) co_return std::unexpected(make_error(keys.error().message()));

    // 7: the working copy of the stored state.
    auto stored = co_await store().get_app_state_version(name_);
    if (!stored) co_return std::unexpected(DynError(std::move(stored).error()));
    za::HashState state = *stored ? from_store(**stored) : za::HashState{};
    const std::uint64_t base = state.version;

    // 8: the stored values of the patch's indexes.
    std::vector<store::Bytes> indexes;
    for (const auto& m : mutations_) {
      if (m.record && m.record->index && m.record->index->blob)
        indexes.push_back(store::Bytes::copy_from(std::string_view(*m.record->index->blob)));
    }
    std::sort(indexes.begin(), indexes.end(),
              [](const auto& a, const auto& b) { return std::ranges::lexicographical_compare(a.span(), b.span()); });
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    auto macs = co_await store().get_app_state_mutation_macs(name_, indexes);
    if (!macs) co_return std::unexpected(DynError(std::move(macs).error()));
    za::PreviousValueMacs previous;
    for (const auto& [index, value] : *macs) {
      previous.emplace(std::string(reinterpret_cast<const char*>(index.data()), index.size()), value.to_vector());
    }

    // 9-11: the patch and its MACs.
    auto built = build_outgoing_patch(state, name_, mutations_, **keys, id, previous);
    if (!built) co_return std::unexpected(std::move(built).error());

    // 12: the request.
    auto reply =
        co_await send_.channel.send_sync(build_patch_request(name_, base, std::move(built->encoded)), std::nullopt);
    if (!reply) co_return std::unexpected(std::move(reply.error().error));

    // 13: the verdict.
    const auto copy = zadazi::binary::Node::to_owned_interned(reply->as_node_ref());
    auto parsed = parse_collection_response(copy);
    CollectionSyncResult result;
    if (!parsed) {
      const auto* sync = copy.child_by_tag("sync");
      if (sync && sync->child_by_tag("collection")) {
        co_return std::unexpected(
            add_context(fmt::format("unreadable app-state patch response for {}", name_), std::move(parsed).error()));
      }
      platform::log::debug(kPatchLog, "Patch response for {} carried no collection verdict ({}); treating as accepted",
                           name_, parsed.error().message());
      result.name = collection_;
    } else {
      result = std::move(*parsed);
    }
    if (result.name != collection_) {
      co_return std::unexpected(make_error("app-state patch response collection mismatch: requested {}, got {}", name_,
                                           za::collection_name(result.name).value_or("unknown")));
    }
    if (!result.outcome) {
      if (auto synced = co_await send_.side.sync_collection(collection_); !synced) {
        platform::log::warn(kPatchLog, "Failed to re-sync {} after patch send: {}", name_, synced.error().message());
      }
      co_return Attempt{Attempt::Kind::Done};
    }
    if (result.outcome->kind != RefusalKind::Conflict) {
      co_return std::unexpected(
          make_error("app-state patch for {} rejected: {}", name_, refusal_display(*result.outcome)));
    }
    const bool has_more = result.outcome->has_more;
    platform::log::warn(kPatchLog,
                        "Patch for {} conflicted on v{} (attempt {}/{}, has_more={}); applying the conflicting "
                        "patches and rebuilding",
                        name_, base, attempt, kMaxPatchAttempts, has_more);
    auto resolved = co_await resolve_conflict(std::move(result), has_more, base);
    if (!resolved) co_return std::unexpected(std::move(resolved).error());
    co_return Attempt{Attempt::Kind::Retry};
  }

  DynError unrecovered(std::uint64_t base, DynError cause) const {
    return add_context(
        fmt::format("app-state patch for {} conflicted on v{} and the collection could not be recovered", name_, base),
        std::move(cause));
  }

  // 14: the conflicting patches applied, or the collection synced again; fails when the base did not move.
  Task<std::expected<void, DynError>> resolve_conflict(CollectionSyncResult result, bool has_more, std::uint64_t base) {
    const auto before = co_await stored_version(store(), name_);
    bool resync = true;
    if (!result.patches.empty() || result.snapshot_reference) {
      result.outcome.reset();
      const bool full = result.snapshot_reference || result.snapshot;
      std::vector<CollectionSyncResult> one;
      one.push_back(std::move(result));
      auto [validated, blobs] = co_await download_app_state_blobs(send_.processor.runtime(), send_.channel,
                                                                  std::move(one), kMaxBlobDownloads);
      std::optional<DynError> earlier;
      CollectionSyncResult attached;
      if (validated.size() == 1) {
        attached = std::move(validated[0].result);
        if (validated[0].invalid) earlier = make_error(validated[0].invalid->display());
        if (!earlier && needs_external_blobs(attached)) {
          MapBlobSource source(blobs);
          if (auto put = resolve_collection_blobs(attached, source, true); !put) earlier = std::move(put).error();
        }
      } else {
        earlier = make_error("internal error: the conflict's collection was lost in validation");
      }
      auto done = co_await process_collection_reply(send_.processor, std::move(attached), std::move(earlier), true);
      if (!done) {
        auto source = co_await apply_committed_mutations(send_.apply, std::move(done).error(), full, full);
        platform::log::warn(kPatchLog, "Failed to apply the patches {} conflicted with: {}", name_, source.alternate());
      } else {
        for (std::size_t i = 0; i < done->mutations.size(); ++i) {
          MutationLogContext context{done->state.version, i + 1, collection_, done->mutations.size()};
          (void)co_await apply_app_state_mutation(send_.apply, context, done->mutations[i], full, full);
        }
        if (done->result.outcome) {
          platform::log::debug(kPatchLog, "{} refused the conflicting patches ({}); a re-sync is the only way forward",
                               name_, refusal_display(*done->result.outcome));
        } else {
          resync = has_more;
        }
      }
    }
    if (resync) {
      auto synced = co_await send_.side.sync_collection(collection_);
      if (!synced) {
        platform::log::warn(kPatchLog, "Failed to re-sync {} after a patch conflict: {}", name_,
                            synced.error().message());
        co_return std::unexpected(unrecovered(base, std::move(synced).error()));
      }
      if (*synced) {
        platform::log::warn(kPatchLog, "Re-sync of {} after a patch conflict was deferred; the base has not moved",
                            name_);
        co_return std::unexpected(
            unrecovered(base, make_error("re-sync of {} was deferred to a later connection", name_)));
      }
    }
    // 14.4: a read error after "none" counts as not moved, like two equal reads.
    auto after_read = co_await store().get_app_state_version(name_);
    std::optional<std::uint64_t> after;
    if (after_read && *after_read) after = (**after_read).version;
    const bool same = (before && after && *before == *after) || (!before && !after);
    if (same) {
      platform::log::warn(kPatchLog, "Recovering {} left the base at {}; rebuilding would send the same patch again",
                          name_, version_debug(before));
      co_return std::unexpected(
          unrecovered(base, make_error("recovering {} did not move it past v{}", name_, before.value_or(0))));
    }
    co_return std::expected<void, DynError>{};
  }

  PatchSend send_;
  std::string name_;
  WAPatchName collection_;
  std::vector<message_schema::SyncdMutation> mutations_;
};

}  // namespace

std::expected<OutgoingPatch, DynError> build_outgoing_patch(za::HashState& state, std::string_view collection,
                                                            const std::vector<message_schema::SyncdMutation>& mutations,
                                                            const za::MutationKeys& keys, std::string_view key_id,
                                                            const za::PreviousValueMacs& previous) {
  for (const auto& m : mutations) {
    const std::int32_t op = m.operation.value_or(0);
    if (op != 0 && op != 1) return std::unexpected(DynError(za::AppStateError::unsupported_syncd_operation(op)));
  }
  (void)za::apply_mutations(state, mutations, za::stored_value_lookup(previous));
  state.version += 1;
  OutgoingPatch out;
  out.patch.mutations = mutations;
  const auto snapshot_mac = za::generate_snapshot_mac(state, collection, keys.snapshot_mac_key);
  out.patch.snapshot_mac = std::string(snapshot_mac.begin(), snapshot_mac.end());
  out.patch.key_id.emplace().id = std::string(key_id);
  const auto patch_mac = za::generate_patch_mac(out.patch, collection, keys.patch_mac_key, state.version);
  out.patch.patch_mac = std::string(patch_mac.begin(), patch_mac.end());
  out.encoded = out.patch.encode_to_vec();
  return out;
}

zadazi::binary::Node build_patch_request(std::string_view collection, std::uint64_t base_version,
                                         std::vector<std::uint8_t> encoded) {
  zadazi::binary::Node patch("patch");
  patch.content = std::move(encoded);
  zadazi::binary::Node c("collection");
  c.attrs.insert_str("name", collection);
  c.attrs.insert_str("version", std::to_string(base_version));
  c.attrs.insert_str("return_snapshot", "false");
  c.content = std::vector<zadazi::binary::Node>{std::move(patch)};
  zadazi::binary::Node sync("sync");
  sync.content = std::vector<zadazi::binary::Node>{std::move(c)};
  return sync;
}

Task<std::expected<void, DynError>> send_app_state_patch(PatchSend send, std::string collection,
                                                         std::vector<message_schema::SyncdMutation> mutations) {
  PatchRun run(send, std::move(collection), std::move(mutations));
  co_return co_await run.run();
}

}  // namespace orvalis::appstate
