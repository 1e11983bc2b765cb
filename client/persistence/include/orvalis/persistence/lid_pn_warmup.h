// Fills the LID-PN cache from the store once after start-up, in one read and one pass under the cache's
// mapping lock. Mappings learned live meanwhile, and still current when the warm-up takes them over, are
// kept against older stored rows. A failed read is a warning; the cache then fills itself as it learns.
#pragma once

#include <orvalis/store/protocol_backend.h>
#include <zadazi/runtime/runtime.h>
#include <zadazi/store/lid_pn_cache.h>

namespace orvalis::persistence {

inline constexpr std::string_view kLidPnLogTarget = "orvalis::client::lid_pn";

[[nodiscard]] zadazi::runtime::Task<void> warm_up_lid_pn_cache(const store::ProtocolBackend& backend,
                                                               zadazi::store::LidPnCache& cache,
                                                               const zadazi::runtime::Runtime& runtime);

}  // namespace orvalis::persistence
