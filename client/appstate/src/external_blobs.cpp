#include "orvalis/appstate/external_blobs.h"

#include <fmt/format.h>
#include <platform/log/log.h>
#include <zadazi/appstate/errors.h>
#include <zadazi/runtime/blocking.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_set>

#include "message_schema/external_blob.schema.h"

namespace orvalis::appstate {

using zadazi::base::DynError;
using zadazi::base::make_error;
using zadazi::runtime::Task;
namespace za = zadazi::appstate;

namespace {

constexpr std::string_view kBlobLog = "orvalis::client::app_state";

struct Job {
  message_schema::ExternalBlobReference reference;
  bool snapshot = false;
  WAPatchName collection = WAPatchName::Unknown;
  std::uint64_t version = 0;
};

std::uint64_t patch_version(const message_schema::SyncdPatch& p) {
  return p.version && p.version->version ? *p.version->version : 0;
}

// The downloads of one call, each in its own task owned by the call.
struct Running {
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::expected<SharedBlob, DynError>>> done;
  zadazi::runtime::Event finished;
};

Task<void> run_job(BlobDownloader& downloader, message_schema::ExternalBlobReference reference, std::size_t index,
                   std::shared_ptr<Running> running) {
  auto got = co_await downloader.download(std::move(reference));
  {
    std::lock_guard lock(running->mutex);
    running->done.emplace_back(index, std::move(got));
  }
  running->finished.notify_all();
}

}  // namespace

bool needs_external_blobs(const CollectionSyncResult& r) {
  if (r.snapshot_reference && !r.snapshot) return true;
  return std::any_of(r.patches.begin(), r.patches.end(),
                     [](const auto& p) { return static_cast<bool>(p.external_mutations); });
}

Task<std::pair<std::vector<ValidatedCollection>, ExternalBlobMap>> download_app_state_blobs(
    zadazi::runtime::Runtime& runtime, BlobDownloader& downloader, std::vector<CollectionSyncResult> results,
    std::size_t max_in_flight) {
  // Validation, off the async workers.
  auto job = [results = std::move(results)]() mutable {
    std::vector<ValidatedCollection> out;
    out.reserve(results.size());
    for (auto& r : results) {
      ValidatedCollection v{std::move(r), nullptr};
      if (!v.result.outcome) v.invalid = validate_collection_metadata(v.result);
      out.push_back(std::move(v));
    }
    return out;
  };
  auto task = zadazi::runtime::run_blocking(runtime, std::move(job));
  auto validated_raw = co_await std::move(task);
  std::vector<ValidatedCollection> validated;
  if (validated_raw) validated = std::move(*validated_raw);

  std::vector<Job> jobs;
  std::unordered_set<std::string> seen;
  for (const auto& v : validated) {
    if (v.invalid || v.result.outcome) continue;
    const auto& r = v.result;
    if (!r.snapshot && r.snapshot_reference && r.snapshot_reference->direct_path &&
        seen.insert(*r.snapshot_reference->direct_path).second) {
      jobs.push_back(Job{*r.snapshot_reference, true, r.name, 0});
    }
    for (const auto& p : r.patches) {
      if (p.external_mutations && p.external_mutations->direct_path &&
          seen.insert(*p.external_mutations->direct_path).second) {
        jobs.push_back(Job{*p.external_mutations, false, r.name, patch_version(p)});
      }
    }
  }
  ExternalBlobMap map;
  if (jobs.empty()) co_return std::make_pair(std::move(validated), std::move(map));
  map.reserve(jobs.size());

  const std::size_t limit = std::max<std::size_t>(max_in_flight, 1);
  auto running = std::make_shared<Running>();
  std::vector<zadazi::runtime::TaskHandle> tasks;
  std::size_t next = 0;
  std::size_t in_flight = 0;
  std::size_t settled = 0;
  while (settled < jobs.size()) {
    while (next < jobs.size() && in_flight < limit) {
      tasks.push_back(runtime.spawn(run_job(downloader, jobs[next].reference, next, running)));
      ++next;
      ++in_flight;
    }
    auto listener = running->finished.listen();
    std::vector<std::pair<std::size_t, std::expected<SharedBlob, DynError>>> finished;
    {
      std::lock_guard lock(running->mutex);
      finished = std::exchange(running->done, {});
    }
    if (finished.empty()) {
      co_await listener.wait();
      continue;
    }
    for (auto& [index, got] : finished) {
      --in_flight;
      ++settled;
      const auto& j = jobs[index];
      if (got) {
        if (j.snapshot) {
          platform::log::debug(kBlobLog, "Downloaded external snapshot ({} bytes)", (*got)->size());
        } else {
          platform::log::debug(kBlobLog, "Downloaded external mutations for patch v{} ({} bytes)", j.version,
                               (*got)->size());
        }
        map.insert_or_assign(*j.reference.direct_path, BlobResult(std::move(*got)));
      } else {
        if (j.snapshot) {
          platform::log::warn(kBlobLog, "Failed to download external snapshot for {}: {}", za::debug_name(j.collection),
                              got.error().message());
        } else {
          platform::log::warn(kBlobLog, "Failed to download external mutations for patch v{}: {}", j.version,
                              got.error().message());
        }
        map.insert_or_assign(*j.reference.direct_path,
                             BlobResult(std::unexpected(std::make_shared<const DynError>(std::move(got).error()))));
      }
    }
  }
  co_return std::make_pair(std::move(validated), std::move(map));
}

std::expected<SharedBlob, DynError> MapBlobSource::blob(const message_schema::ExternalBlobReference& reference) {
  if (!reference.direct_path) return std::unexpected(make_error("external blob was not resolved"));
  const auto found = map_.find(*reference.direct_path);
  if (found == map_.end()) return std::unexpected(make_error("external blob was not resolved"));
  if (!found->second) return std::unexpected(make_error(found->second.error()->message()));
  return *found->second;
}

std::expected<void, DynError> resolve_collection_blobs(CollectionSyncResult& collection, BlobSource& source,
                                                       bool validate) {
  const std::string wire(za::collection_name(collection.name).value_or("Unknown"));
  if (collection.snapshot_reference && !collection.snapshot) {
    auto bytes = source.blob(*collection.snapshot_reference);
    if (!bytes)
      return std::unexpected(
          zadazi::base::add_context("download external snapshot for " + wire, std::move(bytes).error()));
    auto decoded = message_schema::SyncdSnapshot::decode(**bytes);
    bytes->reset();
    if (!decoded) {
      return std::unexpected(make_error("decode external snapshot for {}: {}", wire, decoded.error().message()));
    }
    if (validate) {
      if (auto checked = za::validate_snapshot(*decoded, wire); !checked) {
        return std::unexpected(make_error(checked.error()->display()));
      }
    }
    collection.snapshot = std::move(*decoded);
  }
  for (auto& patch : collection.patches) {
    if (!patch.external_mutations) continue;
    const auto version = patch_version(patch);
    auto bytes = source.blob(*patch.external_mutations);
    if (!bytes) {
      return std::unexpected(zadazi::base::add_context(
          fmt::format("download external mutations for {} v{}", wire, version), std::move(bytes).error()));
    }
    auto decoded = message_schema::SyncdMutations::decode(**bytes);
    bytes->reset();
    if (!decoded) {
      return std::unexpected(
          make_error("decode external mutations for {} v{}: {}", wire, version, decoded.error().message()));
    }
    if (validate) {
      for (const auto& m : decoded->mutations) {
        if (auto checked = za::validate_mutation(m, wire); !checked) {
          return std::unexpected(make_error(checked.error()->display()));
        }
      }
    }
    patch.mutations = std::move(decoded->mutations);
    patch.external_mutations.reset();
    patch.exit_code.reset();
  }
  if (validate) {
    std::set<std::uint64_t> versions;
    for (const auto& p : collection.patches) {
      if (!p.version || !p.version->version) continue;
      if (!versions.insert(*p.version->version).second) {
        return std::unexpected(
            make_error(za::ValidationError::fatal("DUPLICATE_PATCH_VERSION_IN_COLLECTION").display()));
      }
    }
  }
  return {};
}

}  // namespace orvalis::appstate
