// Writing one identity key to the store at once for a set of addresses, as a compare-and-set against the
// identities the caller saw: the cache must still hold them, and no primary-identity change of those users
// may have been journalled since the caller's position. The flush gate is held throughout, so no flush
// writes cached identities meanwhile.
#pragma once

#include <optional>
#include <span>

#include "zadazi/store/signal_cache.h"

namespace zadazi::store {

struct IdentityTarget {
  ProtocolAddress address;
  std::optional<IdentityKey> expected;  // none: the caller saw no identity
};

// Every target has an entry holding exactly its expected value (a 32-byte key, or none). Call with the
// identity lock held.
[[nodiscard]] bool identities_match_expected(std::span<const IdentityTarget> targets, const IdentityData& data);

// true: the key is in the store and in the cache for every target; false: the preconditions did not hold
// and the cache was not changed to the new key; an error: a read or a store call failed.
[[nodiscard]] runtime::Task<CacheResult<bool>> persist_identities(SignalCache& cache, SignalRowStore& store,
                                                                  std::optional<std::uint64_t> since,
                                                                  std::span<const IdentityTarget> targets,
                                                                  const IdentityKey& key);

}  // namespace zadazi::store
