#include "zadazi/prekeys/prekey_fetch.h"

#include <fmt/format.h>

#include <charconv>

#include "message_schema/identity_entries.h"
#include "platform/log/log.h"
#include "platform/utf8/utf8.h"
#include "zadazi/iq/node_attrs.h"
#include "zadazi/libsignal/curve/keys.h"
#include "zadazi/pairing/companion_check.h"

namespace zadazi::prekeys {
namespace {

constexpr std::string_view kLog = "zadazi::prekeys";

using binary::ByteContent;
using binary::Jid;
using binary::JidServer;
using binary::Node;

// The byte content of the first child with that tag, if it has bytes.
const ByteContent* child_bytes(const Node& n, std::string_view tag) {
  const Node* child = n.child_by_tag(tag);
  return child != nullptr ? child->bytes() : nullptr;
}

std::unexpected<PreKeyError> fail(std::string text) { return std::unexpected(PreKeyError(std::move(text))); }

std::uint32_t be24(std::span<const std::uint8_t> b) {
  return (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2];
}

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

template <class T>
std::optional<T> parse_number(std::string_view text, int base) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "123:2" left in the user text of a device-0 phone or LID address: the part after ':' is the device.
Jid normalise_device_suffix(Jid jid) {
  if (jid.device != 0 || (jid.server != JidServer::Pn && jid.server != JidServer::Lid)) return jid;
  const std::string_view user = jid.user.view();
  const auto colon = user.find(':');
  if (colon == std::string_view::npos) return jid;
  const auto device = parse_number<std::uint16_t>(user.substr(colon + 1), 10);
  if (!device) return jid;
  Jid out(user.substr(0, colon), jid.server, jid.agent, *device, jid.integrator);
  return out;
}

std::string jid_text(const Jid& jid) { return binary::RedactedJid(jid).to_string(); }

// Strict child reads of the <skey>/<key> readers.
std::expected<std::span<const std::uint8_t>, PreKeyError> strict_bytes(const Node& node, std::string_view tag) {
  const Node* child = node.child_by_tag(tag);
  if (child == nullptr) return std::unexpected(PreKeyError(iq::NodeParseError::missing_child(std::string(tag))));
  const ByteContent* b = child->bytes();
  if (b == nullptr) return fail(fmt::format("missing bytes in <{}>", tag));
  return std::span<const std::uint8_t>(*b);
}

std::expected<std::uint32_t, PreKeyError> strict_id(const Node& node) {
  auto id = strict_bytes(node, "id");
  if (!id) return std::unexpected(id.error());
  if (id->size() != 3) return fail(fmt::format("Expected 3 bytes for ID, got {}", id->size()));
  return be24(*id);
}

Node bytes_child(std::string_view tag, std::span<const std::uint8_t> bytes) {
  return binary::NodeBuilder(tag).bytes_content(ByteContent(bytes.begin(), bytes.end())).build();
}

Node id_child(std::uint32_t id) {
  const std::array<std::uint8_t, 3> b{static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 8),
                                      static_cast<std::uint8_t>(id)};
  return bytes_child("id", b);
}

}  // namespace

Jid primary_of(const Jid& device) {
  JidServer server = device.server;
  if (server == JidServer::Hosted) server = JidServer::Pn;
  if (server == JidServer::HostedLid) server = JidServer::Lid;
  return Jid(device.user.view(), server, device.agent, 0, device.integrator);
}

bool signed_pre_key_verifies(const keys::PreKeyBundle& bundle) {
  if (bundle.signature().size() != 64) return false;
  const auto message = bundle.signed_pre_key().serialize();
  return bundle.identity_key().verify_signature(message,
                                                std::span<const std::uint8_t, 64>(bundle.signature().data(), 64));
}

std::string PreKeyError::message() const {
  if (const auto* e = std::get_if<iq::NodeParseError>(&error_)) return e->message();
  return std::get<std::string>(error_);
}

iq::InfoQuery PreKeyFetchRequest::into_query() const {
  iq::InfoQuery q{.namespace_ = "encrypt", .query_type = iq::InfoQueryType::Get, .to = iq::server_address()};
  q.content = std::vector<Node>{build_prekey_fetch_node(jids, reason)};
  return q;
}

Node build_prekey_fetch_node(std::span<const Jid> jids, const std::optional<PreKeyFetchReason>& reason) {
  std::vector<Node> users;
  users.reserve(jids.size());
  for (const Jid& jid : jids) {
    Node user("user");
    user.attrs.push_back({"jid", binary::NodeValue::jid(jid)});
    if (reason) user.attrs.push_back({"reason", binary::NodeValue::text(base::SmallString(reason->text()))});
    users.push_back(std::move(user));
  }
  Node key("key");
  key.content = std::move(users);
  return key;
}

std::expected<std::optional<PreKeyPublic>, PreKeyError> parse_prekey_element(const Node& element) {
  const ByteContent* id_bytes = child_bytes(element, "id");
  if (id_bytes == nullptr || id_bytes->empty()) return std::optional<PreKeyPublic>();
  std::uint32_t id = 0;
  if (id_bytes->size() == 3) {
    id = be24(*id_bytes);
  } else {
    const std::string_view text(reinterpret_cast<const char*>(id_bytes->data()), id_bytes->size());
    if (!platform::utf8::is_valid(text)) return std::optional<PreKeyPublic>();
    const auto hex = parse_number<std::uint32_t>(trim_ascii(text), 16);
    if (!hex) return std::optional<PreKeyPublic>();
    id = *hex;
  }
  const ByteContent* value = child_bytes(element, "value");
  if (value == nullptr) return fail("Missing pre-key value");
  if (value->size() != 32) return fail("Invalid pre-key value length");
  PreKeyPublic out{id, {}};
  std::copy(value->begin(), value->end(), out.public_key.begin());
  return std::optional<PreKeyPublic>(out);
}

std::expected<keys::PreKeyBundle, PreKeyError> parse_user_prekey_bundle(const Jid& jid, const Node& user,
                                                                        const std::optional<Key32>& account_key) {
  if (const Node* error = user.child_by_tag("error"))
    return fail("Error getting prekeys: " + binary::node_log_summary(*error));

  const ByteContent* registration = child_bytes(user, "registration");
  if (registration == nullptr) return fail("Expected bytes in node content");
  if (registration->size() != 4) return fail("Invalid registration ID length");
  const std::uint32_t registration_id = (std::uint32_t{(*registration)[0]} << 24) |
                                        (std::uint32_t{(*registration)[1]} << 16) |
                                        (std::uint32_t{(*registration)[2]} << 8) | (*registration)[3];

  const Node* keys_child = user.child_by_tag("keys");
  const Node& container = keys_child != nullptr ? *keys_child : user;

  const ByteContent* identity = child_bytes(container, "identity");
  if (identity == nullptr) return fail("Expected bytes in node content");
  if (identity->size() != 32)
    return fail(fmt::format("Invalid identity key length: got {}, expected 32", identity->size()));
  Key32 identity_key{};
  std::copy(identity->begin(), identity->end(), identity_key.begin());

  std::optional<keys::OneTimePreKey> one_time;
  if (const Node* key = container.child_by_tag("key")) {
    auto read = parse_prekey_element(*key);
    if (!read) return std::unexpected(read.error());
    if (*read) one_time = keys::OneTimePreKey{(*read)->id, keys::PublicKey((*read)->public_key)};
  }

  const Node* skey = container.child_by_tag("skey");
  if (skey == nullptr) return fail("Missing signed prekey");
  auto signed_read = parse_prekey_element(*skey);
  if (!signed_read) return std::unexpected(signed_read.error());
  if (!*signed_read) return fail("Signed pre-key is missing ID or value");
  const ByteContent* signature = child_bytes(*skey, "signature");
  if (signature == nullptr) return fail("Missing signed pre-key signature");
  if (signature->size() != 64) return fail("Invalid signature length");

  auto bundle = keys::PreKeyBundle::create(
      registration_id, jid.device, one_time, (*signed_read)->id, keys::PublicKey((*signed_read)->public_key),
      std::vector<std::uint8_t>(signature->begin(), signature->end()), keys::PublicKey(identity_key));
  if (!bundle) return fail(bundle.error().message());
  if (jid.device == 0) return std::move(*bundle);

  const ByteContent* device_identity = child_bytes(user, "device-identity");
  if (device_identity == nullptr && keys_child != nullptr)
    device_identity = child_bytes(*keys_child, "device-identity");
  if (device_identity == nullptr) return fail("companion prekey bundle omits device identity");

  const auto check = pairing::check_companion_device_identity(*device_identity, identity_key, account_key, jid);
  switch (check.outcome) {
    case pairing::AdvCheckOutcome::Invalid:
      return fail(fmt::format("device-identity ADV validation failed for companion {}", jid_text(jid)));
    case pairing::AdvCheckOutcome::AccountKeyUnavailable:
      return fail("companion ADV account identity unavailable");
    case pairing::AdvCheckOutcome::Valid:
      break;
  }
  // The check decoded the identity and read its account key; a key only the reply vouched for is marked so
  // that the caller trusts it on first use, never as proof.
  bundle->set_account_identity_key(check.account_key, check.key_source == pairing::AdvKeySource::Embedded);
  return std::move(*bundle);
}

std::expected<PreKeyFetchResponse, PreKeyError> parse_prekey_response(const Node& reply,
                                                                      const JidMap& primary_identities) {
  const Node* list = reply.child_by_tag("list");
  if (list == nullptr) return fail("<list> not found in pre-key response");
  static const std::vector<Node> kNone;
  const std::vector<Node>& children = list->children() != nullptr ? *list->children() : kNone;

  // Primary identities this reply vouches for itself (their signed pre-key verifies under their key).
  JidMap learned;
  for (const Node& child : children) {
    auto jid = iq::jid_attr(child, "jid");
    if (!jid || jid->device != 0 || jid->user.view().find(':') != std::string_view::npos) continue;
    auto bundle = parse_user_prekey_bundle(*jid, child, std::nullopt);
    if (!bundle || !signed_pre_key_verifies(*bundle)) continue;
    learned[*jid] = bundle->identity_key().bytes();
  }

  PreKeyFetchResponse out;
  out.bundles.reserve(children.size());
  for (const Node& user : children) {
    if (user.tag.view() != "user") continue;
    auto read = iq::jid_attr(user, "jid");
    if (!read) {
      platform::log::warn(kLog, "prekey response carried a <user> with no usable jid; skipping");
      continue;
    }
    const Jid jid = normalise_device_suffix(std::move(*read));

    if (const Node* error = user.child_by_tag("error")) {
      std::optional<std::uint32_t> code;
      if (auto text = error->attr_string_owned("code")) code = parse_number<std::uint32_t>(text->view(), 10);
      if (code && *code < 65536) {
        platform::log::debug(kLog, "prekey fetch rejected {} with code {}", jid_text(jid), *code);
        out.rejected.emplace_back(jid, static_cast<std::uint16_t>(*code));
      } else {
        platform::log::warn(kLog, "prekey fetch rejected {} with an unreadable code; ignoring", jid_text(jid));
      }
      continue;
    }

    std::optional<Key32> account_key;
    bool from_caller = false;
    if (auto it = primary_identities.find(jid); it != primary_identities.end()) {
      account_key = it->second;
      from_caller = true;
    } else if (auto l = learned.find(primary_of(jid)); l != learned.end()) {
      account_key = l->second;
    }

    auto bundle = parse_user_prekey_bundle(jid, user, account_key);
    if (!bundle) {
      platform::log::warn(kLog, "Failed to parse prekey bundle for {}: {}", jid_text(jid), bundle.error().message());
      continue;
    }
    // A key learned from this same reply is no more than first-use trust either.
    if (!from_caller && bundle->account_identity_key())
      bundle->set_account_identity_key(*bundle->account_identity_key(), true);
    out.bundles.insert_or_assign(jid, std::move(*bundle));
  }
  return out;
}

std::expected<SignedPreKeyPublic, PreKeyError> parse_signed_prekey_node(const Node& node) {
  if (node.tag.view() != "skey") return fail(fmt::format("expected <skey>, got <{}>", node.tag.view()));
  auto id = strict_id(node);
  if (!id) return std::unexpected(id.error());
  auto value = strict_bytes(node, "value");
  if (!value) return std::unexpected(value.error());
  if (value->size() != 32) return fail("signed prekey public key must be 32 bytes");
  auto signature = strict_bytes(node, "signature");
  if (!signature) return std::unexpected(signature.error());
  if (signature->size() != 64) return fail("signed prekey signature must be 64 bytes");
  SignedPreKeyPublic out;
  out.id = *id;
  std::copy(value->begin(), value->end(), out.public_key.begin());
  std::copy(signature->begin(), signature->end(), out.signature.begin());
  return out;
}

std::expected<PreKeyPublic, PreKeyError> parse_one_time_prekey_node(const Node& node) {
  if (node.tag.view() != "key") return fail(fmt::format("expected <key>, got <{}>", node.tag.view()));
  auto id = strict_id(node);
  if (!id) return std::unexpected(id.error());
  auto value = strict_bytes(node, "value");
  if (!value) return std::unexpected(value.error());
  if (value->size() != 32) return fail("one-time prekey public key must be 32 bytes");
  PreKeyPublic out;
  out.id = *id;
  std::copy(value->begin(), value->end(), out.public_key.begin());
  return out;
}

Node build_signed_prekey_node(std::uint32_t id, std::span<const std::uint8_t> public_key,
                              std::span<const std::uint8_t> signature) {
  Node skey("skey");
  skey.content = std::vector<Node>{id_child(id), bytes_child("value", public_key), bytes_child("signature", signature)};
  return skey;
}

Node build_one_time_prekey_node(std::uint32_t id, std::span<const std::uint8_t> public_key) {
  Node key("key");
  key.content = std::vector<Node>{id_child(id), bytes_child("value", public_key)};
  return key;
}

}  // namespace zadazi::prekeys
