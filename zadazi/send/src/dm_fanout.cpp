#include "zadazi/send/dm_fanout.h"

#include <fmt/format.h>
#include <platform/log/log.h>

#include <algorithm>
#include <utility>

#include "internal/wire_bits.h"
#include "message_schema/common.schema.h"
#include "message_schema/control_message.schema.h"
#include "message_schema/message.schema.h"
#include "message_schema/message_context_info.schema.h"
#include "zadazi/base/try.h"
#include "zadazi/messages/outgoing.h"
#include "zadazi/messages/reporting_token.h"
#include "zadazi/send/fanout_encrypt.h"
#include "zadazi/send/padding.h"
#include "zadazi/send/participant_hash.h"
#include "zadazi/send/send_errors.h"

namespace zadazi::send {

namespace {

using base::DynError;
using binary::Jid;
using message_schema::Message;
using message_schema::MessageContextInfo;
using runtime::Task;

bool from_me(const message_schema::Box<message_schema::MessageKey>& key) { return key && key->from_me.value_or(false); }

using send_internal::append_bytes_field;
using send_internal::append_varint;
using send_internal::varint_size;

// Field 31 (the device-sent envelope: the chat's address text, the encoded message), then the context as
// field 35, then the padding.
std::vector<std::uint8_t> own_device_plaintext(const Jid& to, std::span<const std::uint8_t> inner,
                                               const MessageContextInfo* context) {
  const std::string dest = binary::format_jid(to);
  const std::size_t body = 1 + varint_size(dest.size()) + dest.size() + 1 + varint_size(inner.size()) + inner.size();
  std::vector<std::uint8_t> envelope;
  envelope.reserve(2 + varint_size(body) + body);
  envelope.push_back(0xFA);
  envelope.push_back(0x01);
  append_varint(envelope, body);
  append_bytes_field(envelope, 0x0A, std::span(reinterpret_cast<const std::uint8_t*>(dest.data()), dest.size()));
  append_bytes_field(envelope, 0x12, inner);
  return pad_encoded_message_with_context(envelope, context);
}

struct Plaintexts {
  std::vector<std::uint8_t> recipient;
  std::vector<std::uint8_t> own;
  std::optional<messages::ReportingToken> token;
};

std::expected<Plaintexts, DynError> build_plaintexts(const DmFanoutRequest& r, bool own_part) {
  Plaintexts out;
  const std::string own_text = binary::format_jid(r.own_pn);
  const std::string to_text = binary::format_jid(r.to);
  if (r.message.message_context_info) {
    const auto& existing = r.message.message_context_info->message_secret;
    std::optional<crypto::ByteView> secret;
    if (existing) secret = crypto::ByteView(reinterpret_cast<const std::uint8_t*>(existing->data()), existing->size());
    auto token = messages::reporting_token_for_message(r.message, r.id, own_text, to_text, secret);
    if (!token) return std::unexpected(std::move(token.error()));
    out.token = std::move(*token);
    Message copy = r.message.deep_clone();
    if (out.token) {
      const auto view = out.token->secret.view();
      copy.message_context_info->message_secret = std::string(view.begin(), view.end());
    }
    MessageContextInfo context = std::move(*copy.message_context_info);
    copy.message_context_info.reset();
    const auto inner = copy.encode_to_vec();
    out.recipient = pad_encoded_message_with_context(inner, &context);
    if (own_part) out.own = own_device_plaintext(r.to, inner, &context);
    return out;
  }
  std::vector<std::uint8_t> encoded_here;
  std::span<const std::uint8_t> base;
  if (r.encoded) {
    base = *r.encoded;
  } else {
    encoded_here = r.message.encode_to_vec();
    base = encoded_here;
  }
  auto token = messages::compute_reporting_token(r.message, base, r.id, own_text, to_text, std::nullopt);
  if (!token) return std::unexpected(std::move(token.error()));
  out.token = std::move(*token);
  std::optional<MessageContextInfo> extra;
  if (out.token) {
    const auto view = out.token->secret.view();
    extra.emplace().message_secret = std::string(view.begin(), view.end());
  }
  const MessageContextInfo* context = extra ? &*extra : nullptr;
  out.recipient = pad_encoded_message_with_context(base, context);
  if (own_part) out.own = own_device_plaintext(r.to, base, context);
  return out;
}

bool same_user(const Jid& a, const Jid& b) { return a.user.view() == b.user.view(); }

}  // namespace

DmPayloads encode_dm_payloads(const Jid& to, std::span<const std::uint8_t> inner, const MessageContextInfo* context) {
  return {pad_encoded_message_with_context(inner, context), own_device_plaintext(to, inner, context)};
}

EditAttribute EditAttribute::custom(std::string text) {
  EditAttribute out(Kind::Custom);
  out.custom_ = std::move(text);
  return out;
}

std::optional<std::string_view> EditAttribute::text() const noexcept {
  switch (kind_) {
    case Kind::None:
      return std::nullopt;
    case Kind::MessageEdit:
      return "1";
    case Kind::PinInChat:
      return "2";
    case Kind::Three:
      return "3";
    case Kind::SenderRevoke:
      return "7";
    case Kind::AdminRevoke:
      return "8";
    case Kind::Custom:
      return std::string_view(custom_);
  }
  return std::nullopt;
}

bool EditAttribute::forces_hide() const noexcept {
  return kind_ == Kind::MessageEdit || kind_ == Kind::PinInChat || kind_ == Kind::Three || kind_ == Kind::Custom;
}

std::optional<EditAttribute> send_kind(const Message& message) {
  using K = EditAttribute::Kind;
  const Message& m = messages::find_innermost_message(message);
  if (m.pin_message_63) return EditAttribute(K::PinInChat);
  if (m.wrapper_58) return EditAttribute(K::MessageEdit);
  if (m.protocol_message) {
    const auto& control = *m.protocol_message;
    if (control.type == 0) return EditAttribute(from_me(control.key) ? K::SenderRevoke : K::AdminRevoke);
    if (control.type == 14 || control.edited_message) return EditAttribute(K::MessageEdit);
  }
  if (m.secret_encrypted_message) {
    const auto kind = m.secret_encrypted_message->secret_enc_type;
    if (kind == 1 || kind == 2) return EditAttribute(K::MessageEdit);
  }
  if (m.reaction_message && m.reaction_message->text && m.reaction_message->text->empty())
    return EditAttribute(K::SenderRevoke);
  if (m.pin_message && from_me(m.pin_message->key) && m.pin_message->pin_type == 2)
    return EditAttribute(K::SenderRevoke);
  return std::nullopt;
}

bool hide_decrypt_fail(const Message& message, const std::optional<EditAttribute>& edit) {
  if (edit && edit->forces_hide()) return true;
  return messages::should_hide_decrypt_fail(message);
}

DmDevices::DmDevices(std::vector<Jid> devices, std::size_t recipient_count, std::optional<std::vector<Jid>> alternates)
    : devices_(std::move(devices)),
      recipient_count_(std::min(recipient_count, devices_.size())),
      alternates_(std::move(alternates)) {}

std::optional<std::string> DmDevices::phash() const {
  std::lock_guard lock(phash_mutex_);
  if (!phash_) phash_ = direct_message_phash(devices_);
  return phash_;
}

DmDevices dm_recipient_devices(std::vector<Jid> d, const Jid& own_pn, const std::optional<Jid>& own_lid) {
  const auto sending = [&](const Jid& j) {
    if (j.user.view() == own_pn.user.view() && j.device == own_pn.device) return true;
    return own_lid && j.user.view() == own_lid->user.view() && j.device == own_lid->device;
  };
  const auto own = [&](const Jid& j) { return same_user(j, own_pn) || (own_lid && same_user(j, *own_lid)); };
  std::size_t a = 0;
  std::size_t len = d.size();
  for (std::size_t i = 0; i < len; ++i) {
    while (i < len && sending(d[i])) {
      d[i] = std::move(d[len - 1]);
      --len;
    }
    if (i >= len) break;
    if (!own(d[i])) {
      std::swap(d[i], d[a]);
      ++a;
    }
  }
  d.resize(len);
  d.shrink_to_fit();
  return DmDevices(std::move(d), a);
}

binary::Node device_to_node(DeviceCiphertext ciphertext, std::optional<std::string_view> media_type, bool hide) {
  return messages::enc_participant_node(std::move(ciphertext.ciphertext), ciphertext.enc_type, ciphertext.device,
                                        media_type, hide);
}

Task<std::expected<DeviceEncryptionSummary, DynError>> encrypt_for_devices(
    ClientContext& context, runtime::Runtime& runtime, SendStores& stores, std::span<const Jid> devices,
    std::optional<std::span<const Jid>> alternates, std::span<const std::uint8_t> plaintext,
    std::optional<std::string_view> media_type, bool hide, std::vector<binary::Node>& out) {
  CO_TRY_ASSIGN(plan, co_await establish_fanout_sessions(context, runtime, stores, devices, alternates, nullptr));
  auto result = co_await encrypt_devices_in_chunks(std::move(plan), runtime, stores, devices, plaintext);
  if (result.unexpected_failures != 0)
    context.record_counter(SendCounterKind::UnexpectedEncryptFailure, 0, result.unexpected_failures);
  DeviceEncryptionSummary summary;
  if (result.ciphertexts.size() < devices.size()) {
    for (const Jid& d : devices) {
      const bool got = std::any_of(result.ciphertexts.begin(), result.ciphertexts.end(),
                                   [&](const DeviceCiphertext& c) { return binary::JidEqual{}(c.device, d); });
      if (got) continue;
      summary.missing_devices.push_back(d);
      summary.primary_missed = summary.primary_missed || d.device == 0;
    }
  }
  summary.ciphertext_count = result.ciphertexts.size();
  for (DeviceCiphertext& c : result.ciphertexts) out.push_back(device_to_node(std::move(c), media_type, hide));
  summary.first_error = std::move(result.first_error);
  summary.any_pkmsg = result.any_pkmsg;
  summary.prekeys_rejected = result.prekeys_rejected;
  co_return summary;
}

Task<std::expected<DmFanoutResult, DynError>> encrypt_dm_fanout(runtime::Runtime& runtime, ClientContext& context,
                                                                SendStores& stores, DmFanoutRequest request) {
  const SendingIdentityRole role = context.sending_identity_role();
  if (role == SendingIdentityRole::Unknown)
    co_return std::unexpected(base::make_error("unknown sending identity role"));

  const auto& all = request.devices.devices();
  const std::size_t split = request.devices.recipient_count();
  const std::span<const Jid> recipients(all.data(), split);
  const std::span<const Jid> own(all.data() + split, all.size() - split);
  std::optional<std::span<const Jid>> recipient_alternates;
  std::optional<std::span<const Jid>> own_alternates;
  if (const auto& alt = request.devices.alternates(); alt && alt->size() == all.size()) {
    recipient_alternates = std::span<const Jid>(alt->data(), split);
    own_alternates = std::span<const Jid>(alt->data() + split, alt->size() - split);
  }
  CO_TRY_ASSIGN(plaintexts, build_plaintexts(request, !own.empty()));

  DmFanoutResult result;
  result.recipient_device_count = split;
  result.phash = request.devices.phash();
  const bool hide = hide_decrypt_fail(request.message, request.edit);
  const auto media_type = messages::message_media_type(request.message);
  std::vector<binary::Node> to_nodes;
  to_nodes.reserve(all.size());
  bool any_pkmsg = false;

  if (recipients.empty()) {
    const bool self_chat =
        same_user(request.to, request.own_pn) || (request.own_lid && same_user(request.to, *request.own_lid));
    if (!self_chat) co_return std::unexpected(DynError(FanoutError::unresolved()));
  } else {
    CO_TRY_ASSIGN(summary, co_await encrypt_for_devices(context, runtime, stores, recipients, recipient_alternates,
                                                        plaintexts.recipient, media_type, hide, to_nodes));
    any_pkmsg = summary.any_pkmsg;
    result.recipient_ciphertext_count = summary.ciphertext_count;
    result.recipient_primary_missed = summary.primary_missed;
    result.prekeys_rejected = summary.prekeys_rejected;
    result.missing_devices = std::move(summary.missing_devices);
    if (to_nodes.empty()) {
      DynError source = summary.first_error ? std::move(*summary.first_error)
                                            : base::make_error("no recipient device produced a ciphertext");
      co_return std::unexpected(DynError(FanoutError::encryption_failed(split, std::move(source))));
    }
  }
  if (!own.empty()) {
    CO_TRY_ASSIGN(summary, co_await encrypt_for_devices(context, runtime, stores, own, own_alternates, plaintexts.own,
                                                        media_type, hide, to_nodes));
    any_pkmsg = any_pkmsg || summary.any_pkmsg;
    result.missing_devices.insert(result.missing_devices.end(), summary.missing_devices.begin(),
                                  summary.missing_devices.end());
  }
  if (to_nodes.empty() && !all.empty())
    co_return std::unexpected(base::make_error("encryption failed for all {} own device(s)", all.size()));

  std::vector<binary::Node> children;
  children.reserve(3 + request.extra_nodes.size());
  children.push_back(binary::NodeBuilder("participants").children(std::move(to_nodes)).build());
  if (any_pkmsg && role != SendingIdentityRole::None &&
      !(role == SendingIdentityRole::Companion && request.adv_identity == nullptr)) {
    auto identity =
        messages::device_identity_node_for_role(true, request.adv_identity, static_cast<std::uint8_t>(role));
    if (identity && *identity)
      children.push_back(binary::NodeBuilder("device-identity").bytes_content(std::move(**identity)).build());
  }
  if (plaintexts.token) {
    children.push_back(messages::build_reporting_node(*plaintexts.token));
    std::array<std::uint8_t, 32> secret{};
    std::copy_n(plaintexts.token->secret.data(), 32, secret.begin());
    result.message_secret = secret;
  }
  for (const binary::Node& extra : request.extra_nodes) children.push_back(extra);

  binary::NodeBuilder stanza("message");
  stanza.attr_to(request.to)
      .attr_str_core("id", request.id)
      .attr_str_core("type", messages::message_stanza_type(request.message));
  if (request.edit)
    if (const auto text = request.edit->text()) stanza.attr_str_core("edit", *text);
  result.node = stanza.children(std::move(children)).build();
  co_return result;
}

}  // namespace zadazi::send
