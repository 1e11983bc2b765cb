#include "zadazi/iq/usync_response.h"

#include <fmt/format.h>

#include "platform/log/log.h"
#include "zadazi/binary/attr_parser.h"
#include "zadazi/binary/stream.h"

namespace zadazi::iq {

using binary::AttrParser;
using binary::Jid;
using binary::JidServer;
using binary::Node;
using binary::NodeRef;

namespace {

constexpr std::string_view kLog = "zadazi::iq::usync";

std::unexpected<UsyncReplyError> reply_error(std::string text) {
  return std::unexpected(UsyncReplyError{std::move(text)});
}

std::unexpected<UsyncReplyError> fail_attrs(const AttrParser& p) { return reply_error(p.finish().error().message()); }

template <class N>
std::optional<std::string> attr_text(const N& n, std::string_view key) {
  const auto* v = n.attr(key);
  if (v == nullptr) return std::nullopt;
  return v->as_str().str();
}

template <class N>
const N* first_child(const N& n, std::string_view tag) {
  return n.child_by_tag(tag);
}

template <class N>
std::span<const N> children_of(const N& n) {
  const auto* c = n.children();
  if (c == nullptr) return {};
  return *c;
}

// An optional unsigned attribute that must fit `bits`; a malformed one is recorded by the parser.
template <class N>
std::expected<std::optional<std::uint64_t>, UsyncReplyError> bounded(AttrParser& p, const N&, std::string_view key,
                                                                     int bits) {
  auto v = p.optional_u64(key);
  if (v && (*v >> bits) != 0) return reply_error(fmt::format("'{}' value {} exceeds u{}", key, *v, bits));
  return v;
}

template <class N>
std::expected<std::optional<UsyncResultError>, UsyncReplyError> result_error(const N& n) {
  const N* e = first_child(n, "error");
  if (e == nullptr) return std::optional<UsyncResultError>{};
  AttrParser p(*e);
  UsyncResultError out;
  auto code = bounded(p, *e, "code", 16);
  if (!code) return std::unexpected(code.error());
  if (*code) out.code = static_cast<std::uint16_t>(**code);
  out.text = attr_text(*e, "text");
  auto backoff = bounded(p, *e, "backoff", 32);
  if (!backoff) return std::unexpected(backoff.error());
  if (*backoff) out.backoff = static_cast<std::uint32_t>(**backoff);
  if (!p.ok()) return fail_attrs(p);
  return std::optional<UsyncResultError>(std::move(out));
}

// None for a tag that names no protocol.
template <class N>
std::expected<std::optional<UsyncProtocolStatus>, UsyncReplyError> protocol_status(const N& n) {
  auto kind = usync_kind_from_wire(n.tag.view());
  if (!kind) return std::optional<UsyncProtocolStatus>{};
  UsyncProtocolStatus s;
  s.kind = *kind;
  auto error = result_error(n);
  if (!error) return std::unexpected(error.error());
  s.error = std::move(*error);
  AttrParser p(n);
  auto refresh = bounded(p, n, "refresh", 32);
  if (!refresh) return std::unexpected(refresh.error());
  if (*refresh) s.refresh = static_cast<std::uint32_t>(**refresh);
  if (!p.ok()) return fail_attrs(p);
  return std::optional<UsyncProtocolStatus>(std::move(s));
}

template <class N>
std::optional<std::vector<std::uint8_t>> byte_content(const N& n) {
  if (const auto* b = n.bytes()) return std::vector<std::uint8_t>(b->begin(), b->end());
  return std::nullopt;
}

template <class N>
std::expected<UsyncDevicesResult, UsyncReplyError> devices_result(const N& n) {
  UsyncDevicesResult out;
  if (const N* list = first_child(n, "device-list")) {
    UsyncDeviceListData data;
    data.hash = attr_text(*list, "hash");
    for (const N& d : children_of(*list)) {
      if (d.tag.view() != "device") continue;
      if (d.attr("id") == nullptr) return reply_error("USync device is missing 'id'");
      AttrParser p(d);
      auto id = bounded(p, d, "id", 16);
      if (!id) return std::unexpected(id.error());
      auto key_index = bounded(p, d, "key-index", 32);
      if (!key_index) return std::unexpected(key_index.error());
      auto hosted = p.optional_bool("is_hosted", false);
      if (!p.ok()) return fail_attrs(p);
      UsyncDevice device;
      device.device_id = static_cast<std::uint16_t>(id->value_or(0));
      if (*key_index) device.key_index = static_cast<std::uint32_t>(**key_index);
      device.is_hosted = hosted.value_or(false);
      data.devices.push_back(device);
    }
    out.device_list = std::move(data);
  }
  if (const N* keys = first_child(n, "key-index-list")) {
    if (keys->attr("ts") == nullptr) return reply_error("USync key-index-list is missing 'ts'");
    AttrParser p(*keys);
    UsyncKeyIndex k;
    k.ts = p.optional_i64("ts", true).value_or(0);
    k.expected_ts = p.optional_i64("expected_ts", false);
    if (!p.ok()) return fail_attrs(p);
    if (keys->has_content()) {
      k.signed_key_index = byte_content(*keys);
      if (!k.signed_key_index) return reply_error("USync key-index-list contains non-binary signed key bytes");
    }
    out.key_index = std::move(k);
  }
  return out;
}

template <class N>
std::string child_text(const N& n, std::string_view tag) {
  const N* c = first_child(n, tag);
  if (c == nullptr) return {};
  return c->content_text().value_or(std::string());
}

template <class N>
std::expected<UsyncBotProfile, UsyncReplyError> bot_result(const N& n) {
  const N* profile = first_child(n, "profile");
  if (profile == nullptr) return reply_error("<bot> is missing required <profile> child");
  UsyncBotProfile out;
  for (auto [tag, field] : {std::pair{"name", &out.name}, std::pair{"attributes", &out.attributes},
                            std::pair{"description", &out.description}, std::pair{"category", &out.category}}) {
    const N* c = first_child(*profile, tag);
    if (c == nullptr) return reply_error(fmt::format("<profile> is missing required <{}> child", tag));
    auto text = c->content_text();
    if (!text) return reply_error(fmt::format("<{}> is missing text content", tag));
    *field = std::move(*text);
  }
  if (const N* d = first_child(*profile, "default"))
    out.is_default = d->content_text() == std::optional<std::string>("true");
  out.persona_id = attr_text(*profile, "persona_id");
  if (const N* prompts = first_child(*profile, "prompts"))
    for (const N& p : children_of(*prompts))
      if (p.tag.view() == "prompt") out.prompts.emplace_back(child_text(p, "emoji"), child_text(p, "text"));
  if (const N* commands = first_child(*profile, "commands")) {
    for (const N& c : children_of(*commands))
      if (c.tag.view() == "command") out.commands.emplace_back(child_text(c, "name"), child_text(c, "description"));
    out.commands_description = child_text(*commands, "description");
  }
  if (const N* m = first_child(*profile, "is_meta_created"))
    if (auto text = m->content_text()) out.is_meta_created = *text == "true";
  if (const N* creator = first_child(*profile, "creator")) {
    if (const N* c = first_child(*creator, "name")) out.creator_name = c->content_text();
    if (const N* c = first_child(*creator, "profile_url")) out.creator_profile_url = c->content_text();
  }
  if (const N* pro = first_child(*profile, "posing_as_professional")) {
    auto type = attr_text(*pro, "type");
    if (!type) return reply_error(binary::BinaryError::missing_attr("type").message());
    out.posing_as_professional = std::move(*type);
  }
  return out;
}

template <class N>
std::expected<UsyncProtocolData, UsyncReplyError> protocol_data(UsyncProtocolResultTag tag, const N& n) {
  auto error = result_error(n);
  if (!error) return std::unexpected(error.error());
  if (*error) return UsyncProtocolData(std::move(**error));
  using T = UsyncProtocolResultTag;
  switch (tag) {
    case T::Contact: {
      auto type = attr_text(n, "type");
      if (!type) return reply_error(binary::BinaryError::missing_attr("type").message());
      return UsyncProtocolData(UsyncContactResult{std::move(*type), attr_text(n, "username"), n.content_text()});
    }
    case T::Devices: {
      auto r = devices_result(n);
      if (!r) return std::unexpected(r.error());
      return UsyncProtocolData(std::move(*r));
    }
    case T::Status: {
      AttrParser p(n);
      auto code = p.optional_u64("code");
      auto t = p.optional_i64("t", false);
      if (!p.ok()) return fail_attrs(p);
      UsyncStatusResult s;
      s.t = t;
      auto text = n.content_text();
      if (text && !text->empty())
        s.text = std::move(text);
      else if (!n.has_content() && code == 401u)
        s.text = std::string();
      return UsyncProtocolData(std::move(s));
    }
    case T::TextStatus: {
      AttrParser p(n);
      UsyncTextStatusResult s;
      s.text = attr_text(n, "text");
      auto duration = bounded(p, n, "ephemeral_duration_sec", 32);
      if (!duration) return std::unexpected(duration.error());
      if (*duration) s.ephemeral_duration_sec = static_cast<std::uint32_t>(**duration);
      s.last_update_time = attr_text(n, "last_update_time");
      if (!p.ok()) return fail_attrs(p);
      if (const N* emoji = first_child(n, "emoji")) s.emoji = attr_text(*emoji, "content");
      return UsyncProtocolData(std::move(s));
    }
    case T::DisappearingMode: {
      AttrParser p(n);
      auto duration = bounded(p, n, "duration", 32);
      if (!duration) return std::unexpected(duration.error());
      if (n.attr("t") == nullptr) return reply_error("USync disappearing mode is missing 't'");
      UsyncDisappearingModeResult d;
      d.duration = static_cast<std::uint32_t>(duration->value_or(0));
      d.t = p.optional_i64("t", true).value_or(0);
      d.ephemerality_disabled = p.optional_bool("ephemerality_disabled", false).value_or(false);
      if (!p.ok()) return fail_attrs(p);
      return UsyncProtocolData(d);
    }
    case T::Business: {
      UsyncBusinessResult b;
      if (const N* v = first_child(n, "verified_name"); v != nullptr && first_child(*v, "error") == nullptr)
        b.verified_name = types::parse_verified_name(*v);
      if (auto pn = attr_text(n, "pn_jid")) {
        if (auto jid = binary::parse_jid(*pn)) b.pn_jid = jid->with_device(0);
      }
      return UsyncProtocolData(std::move(b));
    }
    case T::Picture: {
      if (n.attr("id") == nullptr) return reply_error("<picture> is missing required 'id' attribute");
      AttrParser p(n);
      auto id = p.optional_u64("id");
      if (!p.ok()) return fail_attrs(p);
      return UsyncProtocolData(UsyncPictureResult{id.value_or(0)});
    }
    case T::Lid: {
      AttrParser p(n);
      auto val = p.optional_jid("val", false);
      if (!p.ok()) return fail_attrs(p);
      UsyncLidResult l;
      if (val) {
        if (val->server != JidServer::Lid && val->server != JidServer::HostedLid)
          return reply_error("<lid> contains a non-LID 'val' attribute");
        l.lid = val->with_device(0);
      }
      return UsyncProtocolData(std::move(l));
    }
    case T::Username:
      return UsyncProtocolData(UsyncUsernameResult{n.content_text()});
    case T::Bot: {
      auto r = bot_result(n);
      if (!r) return std::unexpected(r.error());
      return UsyncProtocolData(std::move(*r));
    }
    case T::Feature: {
      UsyncFeatureResult f;
      for (const N& c : children_of(n)) {
        auto feature = usync_feature_from_wire(c.tag.view());
        if (!feature) continue;
        auto value = attr_text(c, "value");
        if (!value) return reply_error(binary::BinaryError::missing_attr("value").message());
        f.features.emplace_back(*feature, std::move(*value));
      }
      return UsyncProtocolData(std::move(f));
    }
  }
  return reply_error("unreachable usync protocol");
}

template <class N>
std::optional<Jid> user_address(AttrParser& p, std::string_view key) {
  auto jid = p.optional_jid(key, false);
  if (jid) *jid = usync_normalised(*jid).with_device(jid->device);
  return jid;
}

// None for a user that is skipped (no jid and no contact result).
template <class N>
std::expected<std::optional<UsyncUserResult>, UsyncReplyError> user_result(const N& n) {
  AttrParser p(n);
  UsyncUserResult u;
  u.jid = user_address<N>(p, "jid");
  u.pn_jid = user_address<N>(p, "pn_jid");
  if (!p.ok()) return fail_attrs(p);
  bool contact = false;
  const auto children = children_of(n);
  u.results.reserve(children.size());
  for (const N& c : children) {
    auto tag = usync_result_tag_from_wire(c.tag.view());
    if (!tag) continue;
    auto data = protocol_data(*tag, c);
    if (!data) return std::unexpected(data.error());
    contact = contact || *tag == UsyncProtocolResultTag::Contact;
    u.results.push_back(UsyncProtocolResult{*tag, std::move(*data)});
  }
  if (!u.jid && !contact) return std::optional<UsyncUserResult>{};
  return std::optional<UsyncUserResult>(std::move(u));
}

template <class N>
std::expected<void, UsyncReplyError> add_status(UsyncResponse& out, const N& n) {
  auto s = protocol_status(n);
  if (!s) return std::unexpected(s.error());
  if (*s) out.protocol_status.push_back(std::move(**s));
  return {};
}

template <class N>
std::expected<void, UsyncReplyError> add_user(UsyncResponse& out, const N& n) {
  if (n.tag.view() != "user") return {};
  auto u = user_result(n);
  if (!u) return std::unexpected(u.error());
  if (*u) out.users.push_back(std::move(**u));
  return {};
}

std::unexpected<UsyncReplyError> decode_failure(const binary::BinaryError& e) { return reply_error(e.message()); }

// Reads the children of the innermost open element one at a time, then closes it. After the first
// error it still reads the rest, then fails with that error.
template <class Each>
std::expected<void, UsyncReplyError> each_child(binary::NodeStreamReader& reader, Each each) {
  std::optional<UsyncReplyError> first_error;
  for (;;) {
    auto child = reader.read_child_node();
    if (!child) return decode_failure(child.error());
    if (!*child) break;
    if (first_error) continue;
    if (auto ok = each((*child)->node); !ok) first_error = std::move(ok.error());
  }
  if (auto closed = reader.skip_element(); !closed) return decode_failure(closed.error());
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

}  // namespace

const UsyncProtocolResult* UsyncUserResult::first(UsyncProtocolResultTag tag) const noexcept {
  for (const auto& r : results)
    if (r.tag == tag) return &r;
  return nullptr;
}

std::expected<UsyncResponse, UsyncReplyError> usync_parse_list(const Node& reply) {
  const Node* usync = reply.child_by_tag("usync");
  if (usync == nullptr) return reply_error("USync response is missing <usync>");
  UsyncResponse out;
  if (const Node* result = usync->child_by_tag("result")) {
    for (const Node& c : children_of(*result))
      if (auto ok = add_status(out, c); !ok) return std::unexpected(ok.error());
  }
  const Node* list = usync->child_by_tag("list");
  if (list == nullptr) return reply_error("USync response is missing <list>");
  const auto users = children_of(*list);
  out.users.reserve(users.size());
  for (const Node& c : users)
    if (auto ok = add_user(out, c); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<UsyncResponse, UsyncReplyError> parse_usync_user_list(binary::NodeStreamReader& reader) {
  UsyncResponse out;
  bool seen_usync = false;
  bool seen_list = false;
  // The children of the root: the first <usync> is entered, every other element skipped unbuilt.
  for (;;) {
    auto ev = reader.next_event();
    if (!ev) return decode_failure(ev.error());
    if (ev->kind == binary::NodeStreamEvent::Kind::End) break;
    if (seen_usync || ev->node.tag.view() != "usync") {
      if (auto s = reader.skip_element(); !s) return decode_failure(s.error());
      continue;
    }
    seen_usync = true;
    bool seen_result = false;
    for (;;) {
      auto inner = reader.next_event();
      if (!inner) return decode_failure(inner.error());
      if (inner->kind == binary::NodeStreamEvent::Kind::End) break;
      const auto tag = inner->node.tag.view();
      if (tag == "result" && !seen_result) {
        seen_result = true;
        out.protocol_status.reserve(inner->child_count);
        auto ok = each_child(reader, [&](const NodeRef& n) { return add_status(out, n); });
        if (!ok) return std::unexpected(ok.error());
      } else if (tag == "list" && !seen_list) {
        seen_list = true;
        out.users.reserve(inner->child_count);
        auto ok = each_child(reader, [&](const NodeRef& n) { return add_user(out, n); });
        if (!ok) return std::unexpected(ok.error());
      } else if (auto s = reader.skip_element(); !s) {
        return decode_failure(s.error());
      }
    }
    if (auto s = reader.skip_element(); !s) return decode_failure(s.error());
  }
  if (!seen_usync) return reply_error("USync response is missing <usync>");
  if (!seen_list) return reply_error("USync response is missing <list>");
  return out;
}

std::string usync_protocol_error_text(std::string_view protocol, const UsyncResultError& error) {
  std::string out = fmt::format("usync {} error ", protocol);
  out += error.code ? std::to_string(*error.code) : std::string("unknown");
  if (error.text && !error.text->empty()) out += ": " + *error.text;
  return out;
}

std::optional<LidPnPair> usync_lid_mapping(const UsyncUserResult& user) {
  if (!user.jid) return std::nullopt;
  const Jid& jid = *user.jid;
  if (jid.server == JidServer::Pn || jid.server == JidServer::Hosted) {
    const auto* lid = user.first(UsyncProtocolResultTag::Lid);
    if (lid == nullptr) return std::nullopt;
    const auto* value = std::get_if<UsyncLidResult>(&lid->data);
    if (value == nullptr || !value->lid) return std::nullopt;
    return LidPnPair{jid.user.str(), value->lid->user.str()};
  }
  if (jid.server == JidServer::Lid || jid.server == JidServer::HostedLid) {
    if (!user.pn_jid || (user.pn_jid->server != JidServer::Pn && user.pn_jid->server != JidServer::Hosted))
      return std::nullopt;
    return LidPnPair{user.pn_jid->user.str(), jid.user.str()};
  }
  return std::nullopt;
}

namespace {

// The first status of the fatal kinds that carries an error, in reply order.
const UsyncProtocolStatus* fatal_status(const UsyncResponse& r, bool with_devices) {
  for (const auto& s : r.protocol_status) {
    if (!s.error) continue;
    using K = UsyncProtocolKind;
    switch (s.kind) {
      case K::Devices:
        if (with_devices) return &s;
        break;
      case K::Contact:
      case K::Picture:
      case K::Status:
      case K::Business:
      case K::Lid:
        return &s;
      default:
        break;
    }
  }
  return nullptr;
}

Jid usync_base_address(const Jid& jid) {
  Jid base = usync_normalised(jid);
  if (base.server == JidServer::Hosted) base.server = JidServer::Pn;
  if (base.server == JidServer::HostedLid) base.server = JidServer::Lid;
  return base;
}

}  // namespace

std::expected<std::vector<LidPnPair>, UsyncReplyError> parse_usync_response(const Node& reply) {
  auto parsed = usync_parse_list(reply);
  if (!parsed) return std::unexpected(parsed.error());
  if (const auto* s = fatal_status(*parsed, true))
    return reply_error(usync_protocol_error_text(wire_name(s->kind), *s->error));
  std::vector<LidPnPair> pairs;
  for (const auto& user : parsed->users) {
    if (!user.jid) continue;
    if (const auto* lid = user.first(UsyncProtocolResultTag::Lid); lid != nullptr && lid->error() != nullptr) {
      platform::log::warn(kLog, "{} for {}; skipping user", usync_protocol_error_text("lid", *lid->error()),
                          binary::RedactedJid(*user.jid).to_string());
      continue;
    }
    if (auto pair = usync_lid_mapping(user)) pairs.push_back(std::move(*pair));
  }
  return pairs;
}

std::expected<DeviceListResponse, UsyncReplyError> parse_usync_device_list(UsyncResponse response, bool strict) {
  if (const auto* s = fatal_status(response, false))
    return reply_error(usync_protocol_error_text(wire_name(s->kind), *s->error));
  for (const auto& s : response.protocol_status) {
    if (s.kind != UsyncProtocolKind::Devices) continue;
    if (s.error)
      platform::log::warn(kLog, "{}; continuing with returned users", usync_protocol_error_text("devices", *s.error));
    break;
  }
  DeviceListResponse out;
  out.users.reserve(response.users.size());
  for (auto& user : response.users) {
    if (auto pair = usync_lid_mapping(user)) out.lid_pairs.push_back(std::move(*pair));
    if (!user.jid) continue;
    const Jid base = usync_base_address(*user.jid);
    const std::string shown = binary::RedactedJid(base).to_string();
    UsyncProtocolResult* devices = nullptr;
    for (auto& r : user.results)
      if (r.tag == UsyncProtocolResultTag::Devices) {
        devices = &r;
        break;
      }
    if (devices != nullptr && devices->error() != nullptr) {
      platform::log::warn(kLog, "{} for {}; skipping user", usync_protocol_error_text("devices", *devices->error()),
                          shown);
      continue;
    }
    auto* value = devices == nullptr ? nullptr : std::get_if<UsyncDevicesResult>(&devices->data);
    if (value == nullptr || !value->device_list) {
      platform::log::warn(kLog, "<device-list> not found for user {}, skipping", shown);
      continue;
    }
    UserDeviceList entry;
    entry.user = base;
    entry.devices = std::move(value->device_list->devices);
    entry.hash = std::move(value->device_list->hash);
    if (value->key_index && value->key_index->signed_key_index && !value->key_index->signed_key_index->empty())
      entry.signed_key_index = std::move(value->key_index->signed_key_index);
    const bool companions =
        std::any_of(entry.devices.begin(), entry.devices.end(), [](const UsyncDevice& d) { return d.device_id != 0; });
    if (companions && !entry.signed_key_index) {
      if (strict) return reply_error(fmt::format("device-list response has unvalidated companions for {}", shown));
      std::erase_if(entry.devices, [](const UsyncDevice& d) { return d.device_id != 0; });
      if (entry.devices.empty()) {
        platform::log::warn(kLog, "User {} has no signedKeyIndexBytes and no primary device, skipping", shown);
        continue;
      }
      platform::log::warn(kLog, "User {} has companion devices but no signedKeyIndexBytes; keeping only the primary",
                          shown);
    }
    out.users.push_back(std::move(entry));
  }
  return out;
}

}  // namespace zadazi::iq
