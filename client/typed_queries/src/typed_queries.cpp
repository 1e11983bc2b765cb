#include "internal/typed_queries.h"

#include "zadazi/iq/usync_query.h"

namespace orvalis::client {

using zadazi::binary::Node;
using zadazi::iq::InfoQuery;

namespace {

InfoQuery with_id(InfoQuery query, std::string id) {
  query.id = std::move(id);
  return query;
}

// A reader's own error, as the typed request's parse failure.
template <class T, class E>
std::expected<T, TypedParseFailure> read(std::expected<T, E> parsed) {
  if (parsed) return std::move(*parsed);
  return std::unexpected(TypedParseFailure{zadazi::base::make_error(parsed.error().message())});
}

}  // namespace

InfoQuery DeviceListQuery::build(std::string id) const {
  return with_id(zadazi::iq::build_usync_query(users, {}, sid), std::move(id));
}
std::expected<DeviceListQuery::Result, TypedParseFailure> DeviceListQuery::parse(const Node& reply) const {
  return read(zadazi::iq::parse_device_list_reply(reply, strict));
}

InfoQuery GroupInfoQuery::build(std::string id) const {
  return with_id(zadazi::iq::build_group_info_request(group), std::move(id));
}
std::expected<GroupInfoQuery::Result, TypedParseFailure> GroupInfoQuery::parse(const Node& reply) const {
  return read(zadazi::iq::parse_group_info_response(reply));
}

InfoQuery PreKeyQuery::build(std::string id) const { return with_id(request.into_query(), std::move(id)); }
std::expected<PreKeyQuery::Result, TypedParseFailure> PreKeyQuery::parse(const Node& reply) const {
  return read(zadazi::prekeys::parse_prekey_response(reply, request.primary_identities));
}

InfoQuery TcTokenQuery::build(std::string id) const {
  return with_id(zadazi::iq::build_tctoken_request(contacts, now_unix_seconds), std::move(id));
}
std::expected<TcTokenQuery::Result, TypedParseFailure> TcTokenQuery::parse(const Node& reply) const {
  return read(zadazi::iq::parse_tctoken_response(reply));
}

}  // namespace orvalis::client
