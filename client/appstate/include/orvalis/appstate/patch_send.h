// Outgoing app-state patches: this device's own mutations sent as one patch on top of the collection's
// stored state. The patch's MACs are computed over a working copy of that state; the stored state itself is
// never written here: after the server took the patch, a sync of the collection brings it back and advances
// the store the usual way. A conflict (another device wrote first) applies the server's newer patches and
// builds the patch again, at most five attempts. One outgoing patch at a time (`patch_lock`, taken before
// the collection's PatchSend reservation); both are held until the call returns.
#pragma once

#include <zadazi/appstate/hash_state.h>
#include <zadazi/appstate/keys.h>
#include <zadazi/base/dyn_error.h>
#include <zadazi/binary/node.h>
#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "message_schema/app_state_patch.schema.h"
#include "orvalis/appstate/apply.h"
#include "orvalis/appstate/batch_sync.h"
#include "orvalis/appstate/processor.h"
#include "orvalis/appstate/writer_registry.h"

namespace zadazi::runtime {
class AsyncMutex;
}

namespace orvalis::appstate {

inline constexpr int kMaxPatchAttempts = 5;

class PatchSendSide {
 public:
  virtual ~PatchSendSide() = default;
  // One collection synced on its own, with the key-share wait and the locked-store back-off; true when the
  // sync was deferred to a later connection.
  [[nodiscard]] virtual zadazi::runtime::Task<std::expected<bool, zadazi::base::DynError>> sync_collection(
      WAPatchName collection) = 0;
};

struct PatchSend {
  AppStateProcessor& processor;
  CollectionWriterRegistry& writers;
  zadazi::runtime::AsyncMutex& patch_lock;
  SyncChannel& channel;  // the patch request and the conflict's external blobs
  ApplyTarget apply;
  PatchSendSide& side;
};

[[nodiscard]] zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> send_app_state_patch(
    PatchSend send, std::string collection, std::vector<message_schema::SyncdMutation> mutations);

// The patch of `mutations` over `state`, which it advances (hash and version); the previous values are the
// stored value MACs of the patch's 32-byte index MACs, with no table of values set earlier in the patch.
struct OutgoingPatch {
  message_schema::SyncdPatch patch;
  std::vector<std::uint8_t> encoded;
};
[[nodiscard]] std::expected<OutgoingPatch, zadazi::base::DynError> build_outgoing_patch(
    zadazi::appstate::HashState& state, std::string_view collection,
    const std::vector<message_schema::SyncdMutation>& mutations, const zadazi::appstate::MutationKeys& keys,
    std::string_view key_id, const zadazi::appstate::PreviousValueMacs& previous);

// <sync><collection name version return_snapshot="false"><patch>bytes</patch></collection></sync>
[[nodiscard]] zadazi::binary::Node build_patch_request(std::string_view collection, std::uint64_t base_version,
                                                       std::vector<std::uint8_t> encoded);

}  // namespace orvalis::appstate
