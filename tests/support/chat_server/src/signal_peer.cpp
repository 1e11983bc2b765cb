#include "velmora_test/chat_server/signal_peer.h"

#include "memory_stores.h"
#include "velmora_test/chat_server/crypto.h"
#include "zadazi/base/bytes.h"
#include "zadazi/libsignal/protocol/operations.h"
#include "zadazi/libsignal/protocol/sender.h"

namespace velmora_test::chat_server {

namespace {

namespace lp = zadazi::libsignal::protocol;
namespace lt = zadazi::libsignal::testing;
namespace le = zadazi::libsignal::engine;

std::string signal_name(const Address& a) { return a.device == 0 ? a.user : a.user + ":" + std::to_string(a.device); }

void put_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_field(Bytes& out, std::uint32_t number, std::span<const std::uint8_t> bytes) {
  put_varint(out, (std::uint64_t{number} << 3) | 2);
  put_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::span<const std::uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

struct SignalPeer::State {
  State(const Address& a, std::uint64_t seed) : party(signal_name(a), a.device, seed) {}
  lt::Party party;
  std::map<std::string, le::SenderKeyRecord> chains;
  std::map<std::string, le::SenderKeyRecord> received;  // by group and sender
  std::uint32_t next_chain = 1;
};

SignalPeer::SignalPeer(Address device, std::uint64_t seed)
    : address_(std::move(device)), state_(std::make_unique<State>(address_, seed)) {}
SignalPeer::~SignalPeer() = default;
SignalPeer::SignalPeer(SignalPeer&&) noexcept = default;
SignalPeer& SignalPeer::operator=(SignalPeer&&) noexcept = default;

Key32 SignalPeer::identity_public() const { return state_->party.identity.public_key.bytes(); }

KeyPair SignalPeer::identity_pair() const {
  return KeyPair::from_private(state_->party.identity.private_key.bytes().span());
}

bool SignalPeer::open_session(const Address& to, const DeviceBundle& bundle) {
  lp::PreKeyBundle b;
  b.registration_id = bundle.registration_id;
  b.device_id = bundle.device_id;
  if (bundle.one_time) b.pre_key = bundle.one_time;
  b.signed_pre_key_id = bundle.signed_id;
  b.signed_pre_key = bundle.signed_key;
  b.signed_pre_key_signature = bundle.signature;
  b.identity_key = bundle.identity;
  const zadazi::libsignal::core::ProtocolAddress address(signal_name(to), to.device);
  auto& p = state_->party;
  auto r = lt::run_sync(lp::process_prekey_bundle(address, p.sessions, p.identities, b, p.rng));
  return r.has_value();
}

std::optional<EncPayload> SignalPeer::encrypt(const Address& to, const Bytes& plaintext) {
  const zadazi::libsignal::core::ProtocolAddress address(signal_name(to), to.device);
  auto& p = state_->party;
  auto r = lt::run_sync(lp::message_encrypt(address, plaintext, p.sessions, p.identities));
  if (!r) return std::nullopt;
  return EncPayload{r->kind == lp::MessageKind::PreKey ? "pkmsg" : "msg", std::move(r->bytes)};
}

Bytes SignalPeer::sender_key_distribution(const std::string& group) {
  auto& record = state_->chains[group];
  if (record.states.empty()) {
    auto chain = le::generate_sender_key_state(state_->next_chain++, state_->party.rng);
    if (!chain) return {};
    record.insert_front(std::move(*chain));
  }
  auto skdm = le::own_distribution_message(record);
  return skdm ? std::move(*skdm) : Bytes{};
}

std::optional<EncPayload> SignalPeer::group_encrypt(const std::string& group, const Bytes& plaintext) {
  auto it = state_->chains.find(group);
  if (it == state_->chains.end()) return std::nullopt;
  auto r = le::group_encrypt(it->second, plaintext, state_->party.rng);
  if (!r) return std::nullopt;
  return EncPayload{"skmsg", std::move(r->bytes)};
}

Bytes SignalPeer::signed_key_index_list(std::uint32_t raw_id, std::uint32_t current_index,
                                        const std::vector<std::uint32_t>& valid_indexes) const {
  Bytes details;
  put_varint(details, (1 << 3) | 0);
  put_varint(details, raw_id);
  put_varint(details, (2 << 3) | 0);
  put_varint(details, 1700000000);
  put_varint(details, (3 << 3) | 0);
  put_varint(details, current_index);
  Bytes packed;
  for (const auto v : valid_indexes) put_varint(packed, v);
  if (!packed.empty()) put_field(details, 4, packed);
  Bytes message{0x06, 0x02};
  message.insert(message.end(), details.begin(), details.end());
  const auto signature = xeddsa_sign(identity_pair().private_key, message);
  Bytes out;
  put_field(out, 1, details);
  put_field(out, 2, signature);
  return out;
}

DeviceBundle SignalPeer::public_bundle() {
  const lp::PreKeyBundle b = state_->party.bundle(true);
  DeviceBundle out;
  out.registration_id = b.registration_id;
  out.device_id = address_.device;
  out.identity = b.identity_key;
  out.signed_id = b.signed_pre_key_id;
  out.signed_key = b.signed_pre_key;
  out.signature = b.signed_pre_key_signature;
  out.one_time = b.pre_key;
  return out;
}

std::expected<Bytes, std::string> SignalPeer::decrypt(const Address& from, const EncPayload& enc) {
  if (enc.type != "pkmsg" && enc.type != "msg") return std::unexpected("not a pairwise type: " + enc.type);
  auto parsed = lp::parse_pairwise_ciphertext(zadazi::base::Bytes::copy_from(enc.bytes), enc.type == "pkmsg");
  if (!parsed) return std::unexpected(parsed.error().message());
  const zadazi::libsignal::core::ProtocolAddress address(signal_name(from), from.device);
  auto& p = state_->party;
  auto out = lt::run_sync(lp::message_decrypt(*parsed, address, p.stores(), p.rng));
  if (!out) return std::unexpected(out.error().message());
  return std::move(out->plaintext);
}

std::expected<void, std::string> SignalPeer::apply_distribution(const std::string& group, const Address& from,
                                                                const Bytes& distribution) {
  auto applied = state_->received[group + " " + from.text()].process_distribution(distribution);
  if (!applied) return std::unexpected(applied.error().message());
  return {};
}

std::expected<Bytes, std::string> SignalPeer::group_decrypt(const std::string& group, const Address& from,
                                                            const Bytes& skmsg) {
  const std::string key = group + " " + from.text();
  auto it = state_->received.find(key);
  if (it == state_->received.end()) return std::unexpected("no sender key of " + from.text());
  auto out = le::group_decrypt(it->second, skmsg, key);
  if (!out) return std::unexpected(out.error().message());
  return std::move(*out);
}

Bytes pad_plaintext(Bytes plaintext) {
  const auto n = static_cast<std::uint8_t>(plaintext.size() % 16 + 1);
  plaintext.insert(plaintext.end(), n, n);
  return plaintext;
}

Bytes text_payload(std::string_view text) {
  Bytes out;
  put_field(out, 1, span_of(text));
  return out;
}

Bytes text_with_secret_payload(std::string_view text, const Bytes& secret) {
  Bytes context;
  put_field(context, 3, secret);
  Bytes out = text_payload(text);
  put_field(out, 35, context);
  return out;
}

Bytes app_state_key_share_payload(const Bytes& key_id, const Bytes& key_data, std::uint64_t timestamp) {
  Bytes id;
  put_field(id, 1, key_id);
  Bytes fingerprint;
  put_varint(fingerprint, (1 << 3) | 0);  // raw id 1
  put_varint(fingerprint, 1);
  Bytes data;
  put_field(data, 1, key_data);
  put_field(data, 2, fingerprint);
  put_varint(data, (3 << 3) | 0);
  put_varint(data, timestamp);
  Bytes key;
  put_field(key, 1, id);
  put_field(key, 2, data);
  Bytes share;
  put_field(share, 1, key);
  Bytes control;
  put_varint(control, (2 << 3) | 0);  // type: app-state key share
  put_varint(control, 6);
  put_field(control, 7, share);
  Bytes out;
  put_field(out, 12, control);
  return out;
}

Bytes distribution_payload(std::string_view group, const Bytes& distribution, std::optional<std::string_view> text) {
  Bytes inner;
  put_field(inner, 1, span_of(group));
  put_field(inner, 2, distribution);
  Bytes out;
  if (text) put_field(out, 1, span_of(*text));
  put_field(out, 2, inner);
  return out;
}

namespace {

Bytes control_payload(std::uint64_t type, std::uint32_t field, const Bytes& body) {
  Bytes control;
  put_varint(control, (2 << 3) | 0);
  put_varint(control, type);
  put_field(control, field, body);
  Bytes out;
  put_field(out, 12, control);
  return out;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

Bytes key_request_payload(const std::vector<Bytes>& key_ids) {
  Bytes request;
  for (const auto& id : key_ids) {
    Bytes record;
    put_field(record, 1, id);
    put_field(request, 1, record);
  }
  return control_payload(7, 8, request);
}

Bytes lid_mapping_payload(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pn_lid) {
  Bytes mapping;
  for (const auto& [pn, lid] : pn_lid) {
    Bytes entry;
    put_varint(entry, (1 << 3) | 0);
    put_varint(entry, pn);
    put_varint(entry, (2 << 3) | 0);
    put_varint(entry, lid);
    put_field(mapping, 1, entry);
  }
  Bytes sync;
  put_field(sync, 1, mapping);
  return control_payload(22, 23, sync);
}

Bytes history_sync_payload(std::uint32_t sync_type) {
  Bytes notification;
  put_field(notification, 1, Bytes(32, 0x11));
  put_varint(notification, (6 << 3) | 0);
  put_varint(notification, sync_type);
  return control_payload(5, 6, notification);
}

Bytes bot_reply_payload(const Bytes& secret, std::string_view text, std::string_view id, std::string_view target_sender,
                        std::string_view author) {
  const auto first = hkdf_sha256({}, secret, bytes_of("Bot Message"), 32);
  const std::string info = std::string(id) + std::string(target_sender) + std::string(author);
  const auto key = hkdf_sha256({}, first, bytes_of(info), 32);
  const std::string ad = std::string(id) + std::string(1, '\0') + std::string(author);
  constexpr std::uint64_t kCounter = 0x0102030405060708;
  const auto sealed =
      gcm_seal(std::span<const std::uint8_t, 32>(key.data(), 32), kCounter, bytes_of(ad), text_payload(text));
  Bytes iv(4, 0);
  for (int i = 0; i < 8; ++i) iv.push_back(static_cast<std::uint8_t>(kCounter >> (56 - 8 * i)));
  Bytes out;
  put_field(out, 2, iv);
  put_field(out, 3, sealed);
  return out;
}

Bytes sealed_reaction_payload(const Bytes& secret, std::string_view emoji, std::string_view target_chat,
                              std::string_view target_id, std::string_view target_sender, std::string_view author) {
  const std::string info =
      std::string(target_id) + std::string(target_sender) + std::string(author) + std::string("Enc Reaction");
  const auto key = hkdf_sha256({}, secret, bytes_of(info), 32);
  Bytes reaction;
  put_field(reaction, 2, bytes_of(emoji));
  constexpr std::uint64_t kCounter = 0x1112131415161718;
  const auto sealed = gcm_seal(std::span<const std::uint8_t, 32>(key.data(), 32), kCounter, {}, reaction);
  Bytes iv(4, 0);
  for (int i = 0; i < 8; ++i) iv.push_back(static_cast<std::uint8_t>(kCounter >> (56 - 8 * i)));
  Bytes target;
  put_field(target, 1, bytes_of(target_chat));
  put_varint(target, (2 << 3) | 0);
  put_varint(target, 0);
  put_field(target, 3, bytes_of(target_id));
  Bytes addon;
  put_field(addon, 1, target);
  put_field(addon, 2, sealed);
  put_field(addon, 3, iv);
  Bytes out;
  put_field(out, 56, addon);
  return out;
}

Node message_stanza(std::string id, const Address& from, std::optional<Address> participant, std::int64_t t,
                    const std::vector<EncPayload>& encs, std::optional<Bytes> device_identity) {
  Node::Children children;
  for (const auto& e : encs) children.push_back(Node("enc", {{"v", std::string("2")}, {"type", e.type}}, e.bytes));
  if (device_identity) children.push_back(Node("device-identity", {}, std::move(*device_identity)));
  Node n("message", {{"id", std::move(id)}, {"from", from}, {"t", std::to_string(t)}, {"type", std::string("text")}});
  if (participant) n.set("participant", *participant);
  n.content = std::move(children);
  return n;
}

}  // namespace velmora_test::chat_server
