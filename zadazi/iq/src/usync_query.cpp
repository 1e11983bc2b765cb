#include "zadazi/iq/usync_query.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "internal/word_table.h"

namespace zadazi::iq {

using binary::Jid;
using binary::JidServer;
using binary::Node;
using binary::NodeBuilder;

namespace {

constexpr std::array<std::string_view, 11> kFeatureNames{
    "document",           "encrypt",       "encrypt_blist",    "encrypt_contact",
    "encrypt_group_gen2", "encrypt_image", "encrypt_location", "encrypt_url",
    "encrypt_v2",         "voip",          "multi_agent"};
constexpr std::array<std::string_view, 11> kTagNames{"contact",           "devices",  "status",  "text_status",
                                                     "disappearing_mode", "business", "picture", "lid",
                                                     "username",          "bot",      "feature"};
constexpr std::array<UsyncProtocolKind, 11> kTagKinds{
    UsyncProtocolKind::Contact,          UsyncProtocolKind::Devices,
    UsyncProtocolKind::Status,           UsyncProtocolKind::TextStatus,
    UsyncProtocolKind::DisappearingMode, UsyncProtocolKind::Business,
    UsyncProtocolKind::Picture,          UsyncProtocolKind::Lid,
    UsyncProtocolKind::Username,         UsyncProtocolKind::Bot,
    UsyncProtocolKind::Feature};

bool is_user_server(JidServer s) {
  return s == JidServer::Pn || s == JidServer::Lid || s == JidServer::Hosted || s == JidServer::HostedLid;
}

bool has_protocol(std::span<const UsyncProtocol> protocols, UsyncProtocolResultTag tag) {
  return std::any_of(protocols.begin(), protocols.end(), [tag](const UsyncProtocol& p) { return p.tag == tag; });
}

bool valid_phone(std::string_view phone) {
  if (phone.size() < 2 || phone.front() != '+') return false;
  return std::all_of(phone.begin() + 1, phone.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Node protocol_child(const UsyncProtocol& p) {
  NodeBuilder b(wire_name(p.tag));
  switch (p.tag) {
    case UsyncProtocolResultTag::Contact:
      if (p.lid_addressing) b.attr_str_core("addressing_mode", "lid");
      break;
    case UsyncProtocolResultTag::Devices:
      b.attr_str_core("version", "2");
      break;
    case UsyncProtocolResultTag::Business:
      b.children({NodeBuilder("verified_name").build()});
      break;
    case UsyncProtocolResultTag::Bot:
      b.children({NodeBuilder("profile").attr_str_core("v", "1").build()});
      break;
    case UsyncProtocolResultTag::Feature: {
      std::vector<Node> features;
      features.reserve(p.features.size());
      for (UsyncFeature f : p.features) features.push_back(NodeBuilder(wire_name(f)).build());
      b.children(std::move(features));
      break;
    }
    default:
      break;
  }
  return b.build();
}

std::optional<Node> contact_child(const UsyncUser& u) {
  if (u.phone) return NodeBuilder("contact").text_content(*u.phone).build();
  if (u.username) {
    NodeBuilder b("contact");
    b.attr_str_core("username", *u.username);
    if (u.username_pin) b.attr_str_core("pin", *u.username_pin);
    if (u.known_lid) b.attr_jid_core("lid", *u.known_lid);
    return b.build();
  }
  if (u.contact_type) return NodeBuilder("contact").attr_str_core("type", *u.contact_type).build();
  return std::nullopt;
}

std::optional<Node> devices_child(const UsyncUser& u) {
  if (!u.device_sync) return std::nullopt;
  const UsyncDeviceSync& d = *u.device_sync;
  if (!d.device_hash && !d.ts && !d.expected_ts) return std::nullopt;
  NodeBuilder b("devices");
  if (d.device_hash) b.attr_str_core("device_hash", *d.device_hash);
  if (d.ts) b.attr_string_core("ts", std::to_string(*d.ts));
  if (d.expected_ts) b.attr_string_core("expected_ts", std::to_string(*d.expected_ts));
  return b.build();
}

std::optional<Node> user_child(const UsyncProtocol& p, const UsyncUser& u) {
  switch (p.tag) {
    case UsyncProtocolResultTag::Contact:
      return contact_child(u);
    case UsyncProtocolResultTag::Devices:
      return devices_child(u);
    case UsyncProtocolResultTag::Status:
      if (u.tc_token) return NodeBuilder("tctoken").bytes_content(*u.tc_token).build();
      return std::nullopt;
    case UsyncProtocolResultTag::Lid:
      if (u.known_lid) return NodeBuilder("lid").attr_jid_core("jid", *u.known_lid).build();
      return std::nullopt;
    case UsyncProtocolResultTag::Bot: {
      NodeBuilder profile("profile");
      if (u.persona_id) profile.attr_str_core("persona_id", *u.persona_id);
      return NodeBuilder("bot").children({profile.build()}).build();
    }
    default:
      return std::nullopt;
  }
}

std::expected<void, UsyncQueryError> validate_user(std::span<const UsyncProtocol> protocols, const UsyncUser& u,
                                                   std::size_t i) {
  using K = UsyncQueryError::Kind;
  auto at = [i](K k) { return std::unexpected(UsyncQueryError::at_user(k, i)); };
  const bool contact = has_protocol(protocols, UsyncProtocolResultTag::Contact);
  if (!u.jid && !u.pn_jid && !u.phone && !u.username) return at(K::UserWithoutIdentity);
  if (u.pn_jid && u.pn_jid->server != JidServer::Pn) return at(K::NonPnJid);
  if (u.phone && u.phone->empty()) return at(K::EmptyPhoneNumber);
  if (u.phone && !valid_phone(*u.phone)) return at(K::InvalidPhoneNumber);
  if (u.username && u.username->empty()) return at(K::EmptyUsername);
  if (u.username_pin && !u.username) return at(K::PinWithoutUsername);
  if (u.known_lid && u.known_lid->server != JidServer::Lid) return at(K::NonLidKnownLid);
  if (u.device_sync && u.device_sync->device_hash && u.device_sync->device_hash->empty()) return at(K::EmptyDeviceHash);
  const int contact_inputs = int(u.phone.has_value()) + int(u.username.has_value()) + int(u.contact_type.has_value());
  if (contact_inputs > 1) return at(K::ConflictingContactInputs);
  if (contact_inputs == 1 && !contact) return at(K::ContactInputWithoutProtocol);
  if (u.device_sync && !has_protocol(protocols, UsyncProtocolResultTag::Devices))
    return at(K::DeviceSyncWithoutProtocol);
  if (u.tc_token && !has_protocol(protocols, UsyncProtocolResultTag::Status))
    return at(K::TrustedContactTokenWithoutStatus);
  if (u.persona_id && !has_protocol(protocols, UsyncProtocolResultTag::Bot)) return at(K::PersonaIdWithoutBot);
  if (u.known_lid && !has_protocol(protocols, UsyncProtocolResultTag::Lid) && !(contact && u.username))
    return at(K::UnusedKnownLid);
  return {};
}

UsyncUser user_for(const Jid& jid) {
  UsyncUser u;
  u.jid = jid;
  return u;
}

}  // namespace

std::string_view wire_name(UsyncFeature feature) noexcept { return kFeatureNames[static_cast<std::size_t>(feature)]; }
std::optional<UsyncFeature> usync_feature_from_wire(std::string_view text) noexcept {
  return iq_internal::word_index<UsyncFeature>(kFeatureNames, text);
}

std::string_view wire_name(UsyncMode mode) noexcept {
  constexpr std::array<std::string_view, 3> k{"query", "full", "delta"};
  return k[static_cast<std::size_t>(mode)];
}

std::string_view wire_name(UsyncContext context) noexcept {
  constexpr std::array<std::string_view, 4> k{"interactive", "background", "message", "voip"};
  return k[static_cast<std::size_t>(context)];
}

std::string_view wire_name(UsyncProtocolResultTag tag) noexcept { return kTagNames[static_cast<std::size_t>(tag)]; }
std::optional<UsyncProtocolResultTag> usync_result_tag_from_wire(std::string_view text) noexcept {
  return iq_internal::word_index<UsyncProtocolResultTag>(kTagNames, text);
}
UsyncProtocolKind kind_of(UsyncProtocolResultTag tag) noexcept { return kTagKinds[static_cast<std::size_t>(tag)]; }
std::optional<UsyncProtocolKind> usync_kind_from_wire(std::string_view text) noexcept {
  auto tag = usync_result_tag_from_wire(text);
  if (!tag) return std::nullopt;
  return kind_of(*tag);
}

std::expected<void, UsyncQueryError> validate_usync_query(const UsyncQuery& query, std::string_view sid) {
  using K = UsyncQueryError::Kind;
  if (query.protocols.empty()) return std::unexpected(UsyncQueryError(K::NoProtocols));
  if (query.users.empty()) return std::unexpected(UsyncQueryError(K::NoUsers));
  for (std::size_t i = 0; i < query.protocols.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j)
      if (query.protocols[j].tag == query.protocols[i].tag)
        return std::unexpected(UsyncQueryError::duplicate_protocol(query.protocols[i].kind()));
    if (query.protocols[i].tag == UsyncProtocolResultTag::Feature && query.protocols[i].features.empty())
      return std::unexpected(UsyncQueryError(K::EmptyFeatureList));
  }
  if (sid.empty()) return std::unexpected(UsyncQueryError(K::EmptySid));
  for (std::size_t i = 0; i < query.users.size(); ++i) {
    auto ok = validate_user(query.protocols, query.users[i], i);
    if (!ok) return ok;
  }
  return {};
}

std::vector<Node> usync_user_children(std::span<const UsyncProtocol> protocols, const UsyncUser& user) {
  std::vector<Node> out;
  for (const UsyncProtocol& p : protocols)
    if (auto child = user_child(p, user)) out.push_back(std::move(*child));
  return out;
}

InfoQuery usync_query_node(const UsyncQuery& query, std::string_view sid) {
  std::vector<Node> protocols;
  protocols.reserve(query.protocols.size());
  for (const UsyncProtocol& p : query.protocols) protocols.push_back(protocol_child(p));
  std::vector<Node> users;
  users.reserve(query.users.size());
  for (const UsyncUser& u : query.users) {
    NodeBuilder b("user");
    if (u.jid) b.attr_jid_core("jid", *u.jid);
    if (u.pn_jid) b.attr_jid_core("pn_jid", *u.pn_jid);
    auto children = usync_user_children(query.protocols, u);
    if (!children.empty()) b.children(std::move(children));
    users.push_back(b.build());
  }
  Node usync = NodeBuilder("usync")
                   .attr_str_core("sid", sid)
                   .attr_str_core("mode", wire_name(query.mode))
                   .attr_str_core("context", wire_name(query.context))
                   .attr_str_core("index", "0")
                   .attr_str_core("last", "true")
                   .children({NodeBuilder("query").children(std::move(protocols)).build(),
                              NodeBuilder("list").children(std::move(users)).build()})
                   .build();
  return InfoQuery::new_get("usync", server_address(), std::vector<Node>{std::move(usync)});
}

Jid usync_normalised(const Jid& jid) {
  Jid out = jid.with_device(0);
  if (is_user_server(out.server)) out.agent = 0;
  return out;
}

UsyncQuery device_list_query(std::span<const Jid> users, std::span<const KnownDeviceList> known) {
  std::unordered_map<std::string, const KnownDeviceList*> by_address;
  by_address.reserve(known.size());
  for (const KnownDeviceList& k : known) by_address.emplace(usync_normalised(k.jid).to_string(), &k);
  UsyncQuery q;
  q.protocols = {UsyncProtocol::of(UsyncProtocolResultTag::Devices)};
  q.mode = UsyncMode::Query;
  q.context = UsyncContext::Message;
  q.users.reserve(users.size());
  for (const Jid& jid : users) {
    const Jid normalised = usync_normalised(jid);
    Jid asked = normalised;
    if (asked.server == JidServer::Hosted) asked.server = JidServer::Pn;
    if (asked.server == JidServer::HostedLid) asked.server = JidServer::Lid;
    UsyncUser u = user_for(asked);
    if (!by_address.empty()) {
      if (auto it = by_address.find(normalised.to_string()); it != by_address.end())
        u.device_sync = UsyncDeviceSync{it->second->ts, std::nullopt, it->second->hash};
    }
    q.users.push_back(std::move(u));
  }
  return q;
}

InfoQuery build_usync_query(std::span<const Jid> users, std::span<const KnownDeviceList> known, std::string_view sid) {
  return usync_query_node(device_list_query(users, known), sid);
}

InfoQuery build_usync_request(std::span<const Jid> users, std::string_view sid) {
  UsyncQuery q;
  q.protocols = {UsyncProtocol::of(UsyncProtocolResultTag::Lid)};
  q.mode = UsyncMode::Query;
  q.context = UsyncContext::Background;
  q.users.reserve(users.size());
  for (const Jid& jid : users) q.users.push_back(user_for(usync_normalised(jid)));
  return usync_query_node(q, sid);
}

InfoQuery build_contact_lookup_query(std::span<const ContactLookupEntry> entries, bool without_contact,
                                     std::string_view sid) {
  UsyncQuery q;
  if (!without_contact) q.protocols.push_back(UsyncProtocol::contact(false));
  for (auto tag : {UsyncProtocolResultTag::Lid, UsyncProtocolResultTag::Business, UsyncProtocolResultTag::Username})
    q.protocols.push_back(UsyncProtocol::of(tag));
  q.mode = UsyncMode::Query;
  q.context = UsyncContext::Interactive;
  for (const ContactLookupEntry& e : entries) {
    UsyncUser u;
    if (e.jid.server == JidServer::Pn) {
      const std::string_view user = e.jid.user.view();
      const bool digits =
          !user.empty() && std::all_of(user.begin(), user.end(), [](char c) { return c >= '0' && c <= '9'; });
      std::string phone;
      phone.reserve(user.size() + 1);
      if (digits) phone.push_back('+');
      phone.append(user);
      u.phone = std::move(phone);
      if (e.known_lid_user) u.known_lid = Jid(*e.known_lid_user, JidServer::Lid);
    } else {
      u.jid = usync_normalised(e.jid);
    }
    q.users.push_back(std::move(u));
  }
  return usync_query_node(q, sid);
}

}  // namespace zadazi::iq
