// The groups feature's group query: the reader of a group query's answer into the client's record of a
// group, one query for a group's metadata, and the shared fetch in which concurrent callers for the same
// group wait on one query.
//
//   auto meta = co_await fetch_group_metadata_shared(client, group);
//
// The shared fetch hands its followers their own result: a copy of the metadata, the leader's server error,
// a timeout or a lost connection as such, and any other failure as an internal error carrying the leader's
// text ("group query failed on a shared attempt: {}").
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "orvalis/errors/feature_errors.h"
#include "orvalis/errors/group_metadata.h"
#include "orvalis/requests/iq_request.h"
#include "orvalis/requests/typed_request.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/runtime/event.h"

namespace orvalis::client {

class Client;

// The answer's <group> (or else <community>) element read in full; none when the answer has neither, which
// is how the server says "not modified". The address, subject, creator, creation time and participants are
// read as the core reader reads them (its failures pass through); a "size" or ephemeral "expiration" that
// is no unsigned number, or one past 32 bits, fails the answer.
[[nodiscard]] std::expected<std::optional<GroupInfo>, zadazi::base::DynError> parse_group_metadata_reply(
    const zadazi::binary::Node& reply);

// The group query without a participant hash, read with parse_group_metadata_reply.
struct GroupMetadataQuery {
  using Result = std::optional<GroupInfo>;
  zadazi::binary::Jid group;

  [[nodiscard]] zadazi::iq::InfoQuery build(std::string id) const;
  [[nodiscard]] std::expected<Result, TypedParseFailure> parse(const zadazi::binary::Node& reply) const;
};
static_assert(TypedQuery<GroupMetadataQuery>);

// One query, not shared: the query's failure as it came, "not modified" as InvalidRequest "group query
// returned not-modified without a phash" (no hash was sent), else the converted metadata.
[[nodiscard]] zadazi::runtime::Task<std::expected<GroupMetadata, GroupError>> fetch_group_metadata(
    IqLink& link, zadazi::binary::Jid group);

// How a waiting caller learns of a failed shared attempt: a timeout and a lost connection stay recognisable.
enum class SharedFailureClass : std::uint8_t { Timeout = 0, ConnectionLost = 1, Other = 2 };
[[nodiscard]] SharedFailureClass classify_shared_failure(const GroupError& error) noexcept;

// The fetches in flight, one entry per group, each a slot its followers wait on.
class GroupFetchTable {
 public:
  struct Slot;
  [[nodiscard]] std::size_t in_flight() const;
  // Callers waiting on the group's fetch in flight.
  [[nodiscard]] std::size_t followers(const zadazi::binary::Jid& group) const;

 private:
  friend struct GroupFetchAccess;
  mutable std::mutex mutex_;
  std::unordered_map<zadazi::binary::Jid, std::shared_ptr<Slot>, zadazi::binary::JidHash, zadazi::binary::JidEqual>
      entries_;
};

using GroupFetch = std::function<zadazi::runtime::Task<std::expected<GroupMetadata, GroupError>>()>;

// The first caller for a group leads and runs `fetch`; callers that arrive while it runs follow and get the
// rebuilt outcome. A leader that ends without an outcome (dropped) lets its followers start over.
[[nodiscard]] zadazi::runtime::Task<std::expected<GroupMetadata, GroupError>> fetch_group_metadata_shared(
    GroupFetchTable& table, zadazi::binary::Jid group, GroupFetch fetch);

// Over the client's IQ link and its table of group fetches.
[[nodiscard]] zadazi::runtime::Task<std::expected<GroupMetadata, GroupError>> fetch_group_metadata_shared(
    Client& client, zadazi::binary::Jid group);

}  // namespace orvalis::client
