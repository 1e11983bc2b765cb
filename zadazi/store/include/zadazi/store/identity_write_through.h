// Writing one identity key to the store at once for a set of addresses, as a compare-and-set against the
// identities the caller saw: the cache must still hold them, and no primary-identity change of those users
// may have been journalled since the caller's position. The flush gate is held throughout, so no flush
// writes cached identities meanwhile.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zadazi/store/signal_cache.h"

namespace zadazi::store {

struct IdentityTarget {
  ProtocolAddress address;
  std::optional<IdentityKey> expected;  // none: the caller saw no identity
};

// Every target has an entry holding exactly its expected value (a 32-byte key, or none). Call with the
// identity lock held.
[[nodiscard]] bool identities_match_expected(std::span<const IdentityTarget> targets, const IdentitySection& data);

// true: the key is in the store and in the cache for every target; false: the preconditions did not hold
// and the cache was not changed to the new key; an error: a read or a store call failed.
[[nodiscard]] runtime::Task<CacheResult<bool>> persist_identities(SignalCache& cache, SignalRowStore& store,
                                                                  std::optional<std::uint64_t> since,
                                                                  std::span<const IdentityTarget> targets,
                                                                  const IdentityKey& key);

// The identity persistence worker's job: `persist_identities` of `key` for `targets`, relative to `since`.
struct HostedIdentityJob {
  std::optional<std::uint64_t> since;
  std::vector<IdentityTarget> targets;
  IdentityKey key{};
  std::shared_ptr<SignalCache> cache;
  std::shared_ptr<SignalRowStore> store;
};

// Runs the job as a task of its own on `runtime` and waits for its one answer: accepted (true), refused
// (false) or an error; none when the task ended without answering.
[[nodiscard]] runtime::Task<std::optional<CacheResult<bool>>> persist_hosted_identities(runtime::Runtime& runtime,
                                                                                        HostedIdentityJob job);

}  // namespace zadazi::store
