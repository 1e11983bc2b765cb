#include "zadazi/pairing/pair_code_stanzas.h"

#include "platform/log/log.h"
#include "zadazi/pairing/platform.h"

namespace zadazi::pairing {
namespace {

using binary::ByteContent;
using binary::Node;
using binary::NodeValue;

NodeValue text(std::string_view t) { return NodeValue::text(base::SmallString(t)); }

Node bytes_child(std::string_view tag, std::span<const std::uint8_t> bytes) {
  return binary::NodeBuilder(tag).bytes_content(ByteContent(bytes.begin(), bytes.end())).build();
}

Node text_bytes_child(std::string_view tag, std::string_view t) {
  return binary::NodeBuilder(tag).bytes_content(ByteContent(t.begin(), t.end())).build();
}

Node md_iq(std::string_view request_id) {
  Node iq("iq");
  iq.attrs.push_back({"xmlns", text("md")});
  iq.attrs.push_back({"type", text("set")});
  iq.attrs.push_back({"to", text(binary::jid_server_name(binary::JidServer::Pn))});
  iq.attrs.push_back({"id", text(request_id)});
  return iq;
}

Node registration(std::string_view phone_digits, std::string_view stage) {
  Node reg("link_code_companion_reg");
  reg.attrs.push_back({"jid", text(binary::Jid(phone_digits, binary::JidServer::Pn).to_string())});
  reg.attrs.push_back({"stage", text(stage)});
  return reg;
}

const ByteContent* bytes_of(const Node* n) { return n != nullptr ? n->bytes() : nullptr; }

// The notification's link_code_companion_reg when it is at `stage`.
const Node* registration_at(const Node& notification, std::string_view stage) {
  const Node* reg = notification.child_by_tag("link_code_companion_reg");
  if (reg == nullptr) return nullptr;
  auto s = reg->attr_string_owned("stage");
  if (!s || s->view() != stage) return nullptr;
  return reg;
}

}  // namespace

Node build_companion_hello_iq(const CompanionHello& hello, std::string_view request_id) {
  Node iq = md_iq(request_id);
  Node reg = registration(hello.phone_digits, "companion_hello");
  reg.attrs.push_back({"should_show_push_notification", text(hello.show_push_notification ? "true" : "false")});
  static constexpr std::uint8_t kNonce[1] = {0x00};
  reg.content = std::vector<Node>{
      bytes_child("link_code_pairing_wrapped_companion_ephemeral_pub", hello.wrapped_ephemeral),
      bytes_child("companion_server_auth_key_pub", hello.noise_public),
      text_bytes_child("companion_platform_id", hello.platform_id),
      text_bytes_child("companion_platform_display", hello.platform_display),
      bytes_child("link_code_pairing_nonce", kNonce),
  };
  iq.content = std::vector<Node>{std::move(reg)};
  return iq;
}

std::optional<std::vector<std::uint8_t>> read_pairing_ref(const Node& response) {
  const Node* reg = response.child_by_tag("link_code_companion_reg");
  if (reg == nullptr) return std::nullopt;
  const ByteContent* ref = bytes_of(reg->child_by_tag("link_code_pairing_ref"));
  if (ref == nullptr) return std::nullopt;
  return *ref;
}

Node build_companion_finish_iq(std::string_view phone_digits, std::span<const std::uint8_t> wrapped_key_bundle,
                               std::span<const std::uint8_t, 32> identity_public,
                               std::span<const std::uint8_t> pairing_ref, std::string_view request_id) {
  Node iq = md_iq(request_id);
  Node reg = registration(phone_digits, "companion_finish");
  reg.content = std::vector<Node>{
      bytes_child("link_code_pairing_wrapped_key_bundle", wrapped_key_bundle),
      bytes_child("companion_identity_public", identity_public),
      bytes_child("link_code_pairing_ref", pairing_ref),
  };
  iq.content = std::vector<Node>{std::move(reg)};
  return iq;
}

std::optional<PrimaryHello> read_primary_hello(const Node& notification) {
  const Node* reg = registration_at(notification, "primary_hello");
  if (reg == nullptr) return std::nullopt;
  const ByteContent* wrapped = bytes_of(reg->child_by_tag("link_code_pairing_wrapped_primary_ephemeral_pub"));
  const ByteContent* identity = bytes_of(reg->child_by_tag("primary_identity_pub"));
  const ByteContent* ref = bytes_of(reg->child_by_tag("link_code_pairing_ref"));
  if (wrapped == nullptr || wrapped->size() != 80 || identity == nullptr || identity->size() != 32 || ref == nullptr)
    return std::nullopt;
  PrimaryHello hello;
  hello.wrapped_primary_ephemeral = *wrapped;
  std::copy(identity->begin(), identity->end(), hello.primary_identity.begin());
  hello.pairing_ref = *ref;
  return hello;
}

std::optional<RefreshCode> read_refresh_code(const Node& notification) {
  const Node* reg = registration_at(notification, "refresh_code");
  if (reg == nullptr) return std::nullopt;
  const ByteContent* ref = bytes_of(reg->child_by_tag("link_code_pairing_ref"));
  if (ref == nullptr) return std::nullopt;
  auto force = reg->attr_string_owned("force_manual_refresh");
  return RefreshCode{*ref, force && force->view() == "true"};
}

std::string coerce_pair_display(std::string_view display, std::atomic<bool>& warned) {
  if (platform_from_os_name(display)) return std::string(display);
  if (!warned.exchange(true, std::memory_order_relaxed)) {
    platform::log::warn("Client/PairCode",
                        "companion_platform_display OS is not a recognized OS; coerced to \"Linux\" for pair-code (the "
                        "server would reject a non-OS display with bad-request)");
  }
  return "Linux";
}

std::string coerce_pair_display(std::string_view display) {
  static std::atomic<bool> warned{false};
  return coerce_pair_display(display, warned);
}

}  // namespace zadazi::pairing
