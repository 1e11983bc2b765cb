// The "w:sync:app:state" info/query: the request of a batch of collections and the reading of its reply
// into one CollectionSyncResult per collection. A server refusal is the outcome of an otherwise normal
// result, never a parse failure; a failure of any collection fails the whole reply.
#pragma once

#include <zadazi/base/dyn_error.h>
#include <zadazi/binary/node.h>

#include <cstdint>
#include <expected>
#include <vector>

#include "orvalis/appstate/collection.h"

namespace orvalis::appstate {

inline constexpr std::string_view kSyncNamespace = "w:sync:app:state";

struct CollectionAsk {
  zadazi::appstate::WAPatchName name = zadazi::appstate::WAPatchName::Unknown;
  bool return_snapshot = false;
  std::uint64_t version = 0;
};

// <sync> with one <collection name return_snapshot version> per ask, in order.
[[nodiscard]] zadazi::binary::Node build_sync_request(const std::vector<CollectionAsk>& asks);

[[nodiscard]] std::expected<CollectionSyncResult, zadazi::base::DynError> parse_collection_node(
    const zadazi::binary::Node& collection);
// The reply node itself when it is <sync>, else its first <sync> child.
[[nodiscard]] std::expected<std::vector<CollectionSyncResult>, zadazi::base::DynError> parse_sync_response(
    const zadazi::binary::Node& reply);
// A server refusal as a sentence: "conflict (has_more=true)", "fatal error 404: text", "retryable error 0: ...".
[[nodiscard]] std::string refusal_display(const client::PatchSyncError& refusal);

// The first <collection> of the reply's first <sync> child.
[[nodiscard]] std::expected<CollectionSyncResult, zadazi::base::DynError> parse_collection_response(
    const zadazi::binary::Node& reply);

}  // namespace orvalis::appstate
