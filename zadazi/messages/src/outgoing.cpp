#include "zadazi/messages/outgoing.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "internal/wrappers.h"
#include "message_schema/common.schema.h"
#include "message_schema/control_message.schema.h"
#include "message_schema/device_identity.schema.h"
#include "message_schema/media.schema.h"
#include "message_schema/message.schema.h"
#include "message_schema/text_message.schema.h"

namespace zadazi::messages {

namespace {

using message_schema::Message;
using messages_internal::nested;
using messages_internal::WrapperField;

// The wrappers the send path enters, in the order tried at each level; field 31 comes after them.
constexpr WrapperField kSendWrappers[] = {
    &Message::wrapper_40,           &Message::view_once_wrapper_37, &Message::view_once_wrapper_55,
    &Message::view_once_wrapper_59, &Message::wrapper_53,           &Message::wrapper_62,
    &Message::wrapper_67,           &Message::wrapper_91,           &Message::wrapper_90,
    &Message::wrapper_85,           &Message::wrapper_96,           &Message::wrapper_103,
    &Message::wrapper_92,           &Message::wrapper_95,           &Message::wrapper_87,
    &Message::wrapper_101,          &Message::wrapper_106,          &Message::wrapper_118,
    &Message::sticker_wrapper_74,   &Message::wrapper_99,           &Message::wrapper_116,
    &Message::wrapper_117,          &Message::wrapper_93,           &Message::wrapper_104};

// Wrappers whose group-history content counts: the send path's, then four more, in their order (31 and 77
// handled beside them).
constexpr auto kGroupHistoryWrappers = [] {
  constexpr WrapperField kMore[] = {&Message::wrapper_58, &Message::wrapper_100, &Message::wrapper_126,
                                    &Message::wrapper_131};
  std::array<WrapperField, std::size(kSendWrappers) + std::size(kMore)> all{};
  std::copy(std::begin(kMore), std::end(kMore),
            std::copy(std::begin(kSendWrappers), std::end(kSendWrappers), all.begin()));
  return all;
}();

// One level down: the first wrapper with an inner message, else the device-sent one.
const Message* step_in(const Message& m) {
  for (const auto w : kSendWrappers)
    if (const Message* inner = nested(m.*w)) return inner;
  return nested(m.field31);
}

bool has_text(const std::optional<std::string>& text) {
  return text &&
         std::any_of(text->begin(), text->end(), [](char c) { return !std::isspace(static_cast<unsigned char>(c)); });
}

bool link_with_text(const Message& m) { return m.text_message && has_text(m.text_message->link_url); }

bool vote_set(const Message& m) { return m.poll_update_message && m.poll_update_message->vote; }

std::optional<std::int32_t> secret_kind(const Message& m) {
  if (!m.secret_encrypted_message) return std::nullopt;
  return m.secret_encrypted_message->secret_enc_type;
}

std::optional<std::int32_t> control_type(const Message& m) {
  if (!m.protocol_message) return std::nullopt;
  return m.protocol_message->type;
}

}  // namespace

const Message& find_innermost_message(const Message& message) {
  const Message* m = &message;
  while (const Message* inner = step_in(*m)) m = inner;
  return *m;
}

std::optional<std::string_view> enc_type_for_ciphertext(libsignal::protocol::MessageKind kind) noexcept {
  using libsignal::protocol::MessageKind;
  if (kind == MessageKind::PreKey) return "pkmsg";
  if (kind == MessageKind::Whisper) return "msg";
  return std::nullopt;
}

binary::Node enc_participant_node(std::vector<std::uint8_t> ciphertext, std::string_view enc_type,
                                  const binary::Jid& device, std::optional<std::string_view> media_type,
                                  bool hide_decrypt_fail) {
  binary::NodeBuilder enc("enc");
  enc.attr_str_core("v", "2").attr_str_core("type", enc_type);
  if (media_type) enc.attr_str_core("mediatype", *media_type);
  if (hide_decrypt_fail) enc.attr_str_core("decrypt-fail", "hide");
  enc.bytes_content(std::move(ciphertext));
  std::vector<binary::Node> children;
  children.push_back(enc.build());
  return binary::NodeBuilder("to").attr_jid_core("jid", device).children(std::move(children)).build();
}

std::expected<std::optional<std::vector<std::uint8_t>>, base::DynError> device_identity_node_for_role(
    bool include, const message_schema::ADVSignedDeviceIdentity* adv_identity, std::uint8_t role_code) {
  if (role_code == 4) return std::unexpected(base::make_error("unknown sending identity role"));
  if (!include || role_code == 0) return std::nullopt;
  if (adv_identity == nullptr) {
    if (role_code == 2)
      return std::unexpected(base::make_error("pkmsg requires <device-identity> but no ADV account is present"));
    return std::nullopt;
  }
  return adv_identity->encode_to_vec();
}

std::optional<std::string_view> message_media_type(const Message& message) {
  if (message.sticker_wrapper_74) return "sticker";
  if (const Message* in104 = nested(message.wrapper_104); in104 && in104->sticker_wrapper_74) return "sticker";
  const Message& m = find_innermost_message(message);
  if (m.image_message) return "image";
  if (m.video_message) return m.video_message->gif.value_or(false) ? "gif" : "video";
  if (m.video_message_66) return "ptv";
  if (m.audio_message) return m.audio_message->ptt.value_or(false) ? "ptt" : "audio";
  if (m.document_message) return "document";
  if (m.sticker_message) return "sticker";
  if (m.sticker_pack_message) return "sticker_pack";
  if (m.location_message) return m.location_message->live.value_or(false) ? "livelocation" : "location";
  if (m.live_location_content) return "livelocation";
  if (m.contact_card) return "vcard";
  if (m.contacts_array_message) return "contact_array";
  if (link_with_text(m) || m.group_invite_message) return "url";
  if (m.list_message) return "list";
  if (m.list_response_message) return "list_response";
  if (m.buttons_response_message) return "buttons_response";
  if (m.order_message) return "order";
  if (m.product_message) return "product";
  if (m.native_flow_response_message) return "native_flow_response";
  if (m.group_history_message) return "group_history";
  return std::nullopt;
}

bool should_hide_decrypt_fail(const Message& message) {
  const Message& m = find_innermost_message(message);
  // Field 46 is the reaction itself; 47 is kept as the send path's table has it.
  if (m.reaction_message || m.field47 || m.enc_addon_message || m.pin_message_63 || m.wrapper_58 || m.pin_message ||
      m.enc_addon_message_76 || m.field102 || m.field120)
    return true;
  if (vote_set(m)) return true;
  if (const auto kind = secret_kind(m); kind && (*kind == 1 || *kind == 4 || *kind == 5)) return true;
  if (const Message* in67 = nested(m.wrapper_67); in67 && control_type(*in67) == 18) return true;
  if (const auto type = control_type(m); type && (*type == 4 || *type == 18 || *type == 30)) return true;
  return m.protocol_message && m.protocol_message->edited_message;
}

std::string_view message_stanza_type(const Message& message) {
  const Message& m = find_innermost_message(message);
  if (m.reaction_message || m.field47 || m.enc_addon_message) return "reaction";
  if (m.event_message || m.enc_addon_message_76) return "event";
  if (const auto kind = secret_kind(m)) {
    if (*kind == 1) return "event";
    if (*kind == 2) return "text";
    if (*kind == 4 || *kind == 5) return "poll";
  }
  if (m.poll_creation_message || m.poll_creation_message_60 || m.poll_creation_message_64 ||
      m.poll_creation_message_111 || m.poll_update_message)
    return "poll";
  if (m.text || m.protocol_message || m.pin_message || m.wrapper_58 || m.pin_message_63 || m.interactive_message ||
      m.field29 || m.field54 || m.enc_addon_message_71 || m.field78 || m.field113 || m.field102 || m.field83 ||
      m.ai_response_message || m.wrapper_104 || m.field22 || m.field16 || m.field44 || m.field23 || m.field24 ||
      m.field88 || m.field115)
    return "text";
  if (m.text_message) return has_text(m.text_message->link_url) ? "media" : "text";
  return "media";
}

std::optional<binary::Node> build_meta_node(const Message& message) {
  constexpr int kMaxLevels = 100;
  const Message* m = &message;
  const Message* decision = nullptr;
  bool view_once = false;
  for (int level = 0;; ++level) {
    const Message* inner = nullptr;
    bool present = false;
    auto try_wrapper = [&](const auto& box, bool once) {
      if (present || !box) return;
      present = true;
      view_once = view_once || once;
      inner = box->message.get();
    };
    try_wrapper(m->field31, false);
    for (const auto w : kSendWrappers)
      try_wrapper(m->*w, w == &Message::view_once_wrapper_37 || w == &Message::view_once_wrapper_55 ||
                             w == &Message::view_once_wrapper_59);
    if (!present) break;
    if (inner == nullptr || level >= kMaxLevels) return std::nullopt;
    if (decision == nullptr) decision = inner;
    m = inner;
  }
  if (decision == nullptr) decision = &message;
  const Message& d = *decision;
  std::vector<std::pair<std::string_view, std::string>> attrs;
  if (d.poll_creation_message || d.poll_creation_message_60 || d.poll_creation_message_64)
    attrs.emplace_back("polltype", "creation");
  else if (vote_set(d))
    attrs.emplace_back("polltype", "vote");
  else if (d.event_message)
    attrs.emplace_back("event_type", "creation");
  else if (d.enc_addon_message_76)
    attrs.emplace_back("event_type", "response");
  else if (secret_kind(d) == 1)
    attrs.emplace_back("event_type", "edit");
  else if (d.protocol_message && d.protocol_message->member_tag) {
    const auto& text = d.protocol_message->member_tag->text;
    attrs.emplace_back("appdata", "member_tag");
    attrs.emplace_back("tag_reason", text && !text->empty() ? "user_update" : "user_delete");
  }
  const Message& in = *m;
  const bool media_once = (in.image_message && in.image_message->view_once.value_or(false)) ||
                          (in.video_message && in.video_message->field20.value_or(false)) ||
                          (in.audio_message && in.audio_message->field21.value_or(false)) ||
                          (in.video_message_66 && in.video_message_66->field20.value_or(false));
  if (view_once || media_once) attrs.emplace_back("view_once", "true");
  if (attrs.empty()) return std::nullopt;
  binary::NodeBuilder meta("meta");
  for (auto& [key, value] : attrs) meta.attr_string_core(key, std::move(value));
  return meta.build();
}

bool message_has_group_history(const Message& message) {
  if (message.group_history_message || message.field102) return true;
  for (const auto w : kGroupHistoryWrappers)
    if (const Message* inner = nested(message.*w); inner && message_has_group_history(*inner)) return true;
  if (const Message* inner = nested(message.field31); inner && message_has_group_history(*inner)) return true;
  if (message.field77 && message.field77->field1 && message_has_group_history(*message.field77->field1)) return true;
  return false;
}

}  // namespace zadazi::messages
