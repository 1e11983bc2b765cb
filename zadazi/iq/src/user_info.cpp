#include "zadazi/iq/user_info.h"

#include "platform/log/log.h"

namespace zadazi::iq {

using binary::Jid;
using binary::JidServer;
using T = UsyncProtocolResultTag;

namespace {

// The first result of `tag`: its error, or what `read` takes from its data.
template <class Out, class Data, class Read>
UsyncField<Out> field_of(const UsyncUserResult& user, T tag, Read read) {
  const auto* r = user.first(tag);
  if (r == nullptr) return std::nullopt;
  if (const auto* e = r->error()) return std::variant<UsyncResultError, Out>(*e);
  if (const auto* d = std::get_if<Data>(&r->data)) return std::variant<UsyncResultError, Out>(read(*d));
  return std::nullopt;
}

bool is_pn(const Jid& j) { return j.server == JidServer::Pn; }

}  // namespace

InfoQuery build_user_info_request(const UserInfoRequest& request) {
  UsyncQuery q;
  for (auto tag : {T::Business, T::Status, T::Picture, T::Devices, T::Lid, T::Username})
    q.protocols.push_back(UsyncProtocol::of(tag));
  q.mode = UsyncMode::Full;
  q.context = UsyncContext::Background;
  q.users.reserve(request.jids.size());
  for (const Jid& jid : request.jids) {
    UsyncUser u;
    u.jid = jid.to_non_ad();
    if (auto it = request.tc_tokens.find(binary::format_jid(*u.jid)); it != request.tc_tokens.end())
      u.tc_token = it->second;
    q.users.push_back(std::move(u));
  }
  return usync_query_node(q, request.sid);
}

std::expected<UserInfoMap, UsyncReplyError> parse_user_info_response(const binary::Node& reply) {
  auto parsed = usync_parse_list(reply);
  if (!parsed) return std::unexpected(parsed.error());
  for (const auto& s : parsed->protocol_status) {
    if (!s.error) continue;
    using K = UsyncProtocolKind;
    if (s.kind == K::Devices || s.kind == K::Contact || s.kind == K::Picture || s.kind == K::Status ||
        s.kind == K::Business || s.kind == K::Lid)
      return std::unexpected(UsyncReplyError{usync_protocol_error_text(wire_name(s.kind), *s.error)});
  }
  for (const auto& s : parsed->protocol_status) {
    if (s.kind == UsyncProtocolKind::Username && s.error) {
      platform::log::warn("usync", "{}; continuing with returned users",
                          usync_protocol_error_text("username", *s.error));
      break;
    }
  }
  UserInfoMap out;
  for (const auto& user : parsed->users) {
    if (!user.jid) continue;
    UserInfo info;
    info.jid = *user.jid;
    const auto* devices = user.first(T::Devices);
    if (devices != nullptr) {
      if (const auto* e = devices->error()) {
        info.devices = std::variant<UsyncResultError, std::vector<std::uint16_t>>(*e);
      } else if (const auto* d = std::get_if<UsyncDevicesResult>(&devices->data); d != nullptr && d->device_list) {
        std::vector<std::uint16_t> ids;
        ids.reserve(d->device_list->devices.size());
        for (const auto& dev : d->device_list->devices) ids.push_back(dev.device_id);
        info.devices = std::variant<UsyncResultError, std::vector<std::uint16_t>>(std::move(ids));
      }
    }
    info.status = field_of<std::optional<std::string>, UsyncStatusResult>(
        user, T::Status, [](const UsyncStatusResult& s) { return s.text; });
    info.picture_id = field_of<std::string, UsyncPictureResult>(
        user, T::Picture, [](const UsyncPictureResult& p) { return std::to_string(p.id); });
    info.lid =
        field_of<std::optional<Jid>, UsyncLidResult>(user, T::Lid, [](const UsyncLidResult& l) { return l.lid; });
    info.username = field_of<std::optional<std::string>, UsyncUsernameResult>(
        user, T::Username, [](const UsyncUsernameResult& u) { return u.username; });
    info.business = field_of<UsyncBusinessResult, UsyncBusinessResult>(user, T::Business,
                                                                       [](const UsyncBusinessResult& b) { return b; });
    if (user.pn_jid && is_pn(*user.pn_jid)) {
      info.pn_jid = user.pn_jid->to_non_ad();
    } else if (info.business && std::holds_alternative<UsyncBusinessResult>(*info.business)) {
      const auto& b = std::get<UsyncBusinessResult>(*info.business);
      if (b.pn_jid && is_pn(*b.pn_jid)) info.pn_jid = b.pn_jid;
    }
    out.insert_or_assign(info.jid, std::move(info));
  }
  return out;
}

}  // namespace zadazi::iq
