// The typed requests the client runs with execute_typed: the device-list user sync, the group information,
// the pre-key fetch and the trusted-contact token request. Each builds its query for the request id and
// reads a result reply into its own value (error replies never reach the readers: the Typed mode turns them
// into IqError::ServerError first).
//
//   auto devices = co_await execute_typed(client.routing().iq_link(), DeviceListQuery{users, sid});
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "orvalis/requests/typed_request.h"
#include "zadazi/binary/jid.h"
#include "zadazi/iq/groups.h"
#include "zadazi/iq/tctoken_request.h"
#include "zadazi/iq/usync_devices.h"
#include "zadazi/prekeys/prekey_fetch.h"

namespace orvalis::client {

struct DeviceListQuery {
  using Result = zadazi::iq::DeviceListResponse;
  std::vector<zadazi::binary::Jid> users;
  std::string sid;
  bool strict = true;  // a user with companions and no signed key-index list fails the reply

  [[nodiscard]] zadazi::iq::InfoQuery build(std::string id) const;
  [[nodiscard]] std::expected<Result, TypedParseFailure> parse(const zadazi::binary::Node& reply) const;
};

struct GroupInfoQuery {
  using Result = std::optional<zadazi::iq::GroupInfo>;  // none: the phash matched
  zadazi::binary::Jid group;

  [[nodiscard]] zadazi::iq::InfoQuery build(std::string id) const;
  [[nodiscard]] std::expected<Result, TypedParseFailure> parse(const zadazi::binary::Node& reply) const;
};

struct PreKeyQuery {
  using Result = zadazi::prekeys::PreKeyFetchResponse;
  zadazi::prekeys::PreKeyFetchRequest request;

  [[nodiscard]] zadazi::iq::InfoQuery build(std::string id) const;
  [[nodiscard]] std::expected<Result, TypedParseFailure> parse(const zadazi::binary::Node& reply) const;
};

struct TcTokenQuery {
  using Result = std::vector<zadazi::iq::IssuedTcToken>;
  std::vector<zadazi::binary::Jid> contacts;
  std::int64_t now_unix_seconds = 0;

  [[nodiscard]] zadazi::iq::InfoQuery build(std::string id) const;
  [[nodiscard]] std::expected<Result, TypedParseFailure> parse(const zadazi::binary::Node& reply) const;
};

static_assert(TypedQuery<DeviceListQuery> && TypedQuery<GroupInfoQuery> && TypedQuery<PreKeyQuery> &&
              TypedQuery<TcTokenQuery>);

}  // namespace orvalis::client
