#include "velmora_test/chat_server/phone.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstring>

#include "velmora_test/chat_server/chat_server.h"
#include "velmora_test_pb/device_identity.pb.h"
#include "zadazi/base/service_values.h"

namespace velmora_test::chat_server {
namespace {

std::string as_string(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }
Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::span<const std::uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Bytes cat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Key32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Key32 out{};
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

Secret32 pbkdf2_code_key(std::string_view code, std::span<const std::uint8_t> salt) {
  Secret32 key;
  PKCS5_PBKDF2_HMAC(code.data(), static_cast<int>(code.size()), salt.data(), static_cast<int>(salt.size()),
                    static_cast<int>(kPhoneCodeIterations), EVP_sha256(), 32, key.mutable_span().data());
  return key;
}

Bytes aes_ctr(const Secret32& key, std::span<const std::uint8_t> iv, std::span<const std::uint8_t> in) {
  Bytes out(in.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::optional<Secret32> hkdf(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                             std::string_view info) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  Secret32 out;
  std::size_t len = 32;
  static const std::uint8_t kZeroSalt[32] = {};
  const bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.empty() ? kZeroSalt : salt.data(),
                                              static_cast<int>(salt.empty() ? 32 : salt.size())) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), static_cast<int>(ikm.size())) > 0 &&
                  EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                              static_cast<int>(info.size())) > 0 &&
                  EVP_PKEY_derive(ctx, out.mutable_span().data(), &len) > 0;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<Bytes> gcm_open_nonce(const Secret32& key, std::span<const std::uint8_t> nonce,
                                    std::span<const std::uint8_t> sealed) {
  if (sealed.size() < 16) return std::nullopt;
  const std::size_t n = sealed.size() - 16;
  Bytes out(n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  std::uint8_t tag[16];
  std::memcpy(tag, sealed.data() + n, 16);
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) > 0 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) > 0 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) > 0 &&
            EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(n)) > 0 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) > 0 && EVP_DecryptFinal_ex(ctx, nullptr, &len) > 0;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<Key32> base64_key(std::string_view text) {
  if (text.size() != 44) return std::nullopt;
  std::uint8_t out[33];
  if (EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()), 44) != 33) return std::nullopt;
  if (text[43] != '=' || text[42] == '=') return std::nullopt;
  Key32 k;
  std::memcpy(k.data(), out, 32);
  return k;
}

Address server_address() { return Address{"", std::string(zadazi::base::service::kPnServer), 0}; }

const Node* first_child(const Node& n, std::string_view tag) { return n.child(tag); }

}  // namespace

Phone::Phone(std::uint32_t key_index) : identity_(KeyPair::generate()), key_index_(key_index) {}

Bytes Phone::issue_device_identity(const Key32& companion_identity, const Key32& adv_secret,
                                   const IdentityFaults& faults) const {
  velmora_test_pb::ADVDeviceIdentity inner;
  inner.set_field1(0x2a2a);
  inner.set_field2(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
  if (!faults.no_key_index) inner.set_key_index(key_index_);
  if (faults.hosted) inner.set_kind(velmora_test_pb::ADV_KIND_1);
  const std::string details = inner.SerializeAsString();

  const std::uint8_t account_prefix[2] = {0x06, static_cast<std::uint8_t>(faults.hosted ? 0x05 : 0x00)};
  auto account_message = cat({account_prefix, span_of(details), companion_identity});
  auto signature = xeddsa_sign(identity_.private_key, account_message);
  if (faults.wrong_account_signature) signature[9] ^= 0x01;

  velmora_test_pb::ADVSignedDeviceIdentity signed_identity;
  signed_identity.set_details(details);
  if (faults.typed_account_key) {
    const std::uint8_t type = 0x05;
    signed_identity.set_account_signature_key(as_string(cat({std::span(&type, 1), identity_.public_key})));
  } else {
    signed_identity.set_account_signature_key(as_string(identity_.public_key));
  }
  signed_identity.set_account_signature(as_string(signature));
  const std::string signed_bytes = signed_identity.SerializeAsString();

  Key32 key = adv_secret;
  if (faults.foreign_adv_secret) key[0] ^= 0xFF;
  const std::uint8_t hosted_prefix[2] = {0x06, 0x05};
  auto hmac = faults.hosted ? hmac_sha256(key, cat({hosted_prefix, span_of(signed_bytes)}))
                            : hmac_sha256(key, span_of(signed_bytes));
  if (faults.wrong_hmac) hmac[31] ^= 0x80;

  velmora_test_pb::ADVHmacContainer container;
  container.set_details(signed_bytes);
  container.set_hmac(as_string(std::span(hmac).first(faults.short_hmac ? 31 : 32)));
  if (faults.hosted) container.set_kind(velmora_test_pb::ADV_KIND_1);
  return as_bytes(container.SerializeAsString());
}

std::expected<std::uint32_t, std::string> Phone::check_countersigned_identity(std::span<const std::uint8_t> identity,
                                                                              const Key32& companion_identity) const {
  velmora_test_pb::ADVSignedDeviceIdentity signed_identity;
  if (!signed_identity.ParseFromArray(identity.data(), static_cast<int>(identity.size())))
    return std::unexpected("the signed identity does not decode");
  if (signed_identity.account_signature_key() != as_string(identity_.public_key))
    return std::unexpected("the account key is not this phone's");
  velmora_test_pb::ADVDeviceIdentity inner;
  if (!inner.ParseFromString(signed_identity.details())) return std::unexpected("the details do not decode");
  const std::uint8_t account_prefix[2] = {0x06, static_cast<std::uint8_t>(inner.kind() == 1 ? 0x05 : 0x00)};
  if (!xeddsa_verify(identity_.public_key,
                     cat({account_prefix, span_of(signed_identity.details()), companion_identity}),
                     span_of(signed_identity.account_signature())))
    return std::unexpected("the account signature was changed");
  // Pairing countersigns under 0x06 0x01 whatever the account type.
  const std::uint8_t device_prefix[2] = {0x06, 0x01};
  if (signed_identity.device_signature().size() != 64) return std::unexpected("no 64-byte device signature");
  if (!xeddsa_verify(companion_identity,
                     cat({device_prefix, span_of(signed_identity.details()), companion_identity, identity_.public_key}),
                     span_of(signed_identity.device_signature())))
    return std::unexpected("the device signature does not verify under the companion's identity key");
  if (!inner.has_key_index()) return std::unexpected("no key index");
  return inner.key_index();
}

Bytes Phone::wrap_ephemeral(const Key32& public_key, std::string_view code) {
  Bytes salt = random_bytes(32);
  Bytes iv = random_bytes(16);
  auto key = pbkdf2_code_key(code, salt);
  return cat({salt, iv, aes_ctr(key, iv, public_key)});
}

std::optional<Key32> Phone::unwrap_ephemeral(std::span<const std::uint8_t> wrapped, std::string_view code) {
  if (wrapped.size() != 80) return std::nullopt;
  auto key = pbkdf2_code_key(code, wrapped.first(32));
  auto plain = aes_ctr(key, wrapped.subspan(32, 16), wrapped.subspan(48, 32));
  Key32 out{};
  std::copy(plain.begin(), plain.end(), out.begin());
  return out;
}

std::expected<Key32, std::string> Phone::open_key_bundle(std::span<const std::uint8_t> bundle,
                                                         const KeyPair& primary_ephemeral,
                                                         const Key32& companion_ephemeral,
                                                         const Key32& companion_identity) const {
  if (bundle.size() != 156) return std::unexpected("the key bundle is " + std::to_string(bundle.size()) + " bytes");
  auto ephemeral_shared = x25519(primary_ephemeral.private_key, companion_ephemeral);
  auto identity_shared = x25519(identity_.private_key, companion_identity);
  if (!ephemeral_shared || !identity_shared) return std::unexpected("a key agreement gave zero");
  auto bundle_key = hkdf(ephemeral_shared->span(), bundle.first(32), "link_code_pairing_key_bundle_encryption_key");
  if (!bundle_key) return std::unexpected("HKDF failed");
  auto plain = gcm_open_nonce(*bundle_key, bundle.subspan(32, 12), bundle.subspan(44));
  if (!plain || plain->size() != 96) return std::unexpected("the key bundle does not open");
  if (!std::equal(companion_identity.begin(), companion_identity.end(), plain->begin()))
    return std::unexpected("the bundle names another companion identity");
  if (!std::equal(identity_.public_key.begin(), identity_.public_key.end(), plain->begin() + 32))
    return std::unexpected("the bundle names another primary identity");
  auto ikm = cat({ephemeral_shared->span(), identity_shared->span(), std::span(*plain).subspan(64, 32)});
  auto secret = hkdf(ikm, {}, "adv_secret");
  std::fill(plain->begin(), plain->end(), 0);
  std::fill(ikm.begin(), ikm.end(), 0);
  if (!secret) return std::unexpected("HKDF failed");
  Key32 out;
  std::copy(secret->span().begin(), secret->span().end(), out.begin());
  return out;
}

std::optional<QrText> parse_qr_text(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',') {
      fields.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (fields.size() != 5 || fields[0].empty() || fields[4].size() != 1) return std::nullopt;
  auto noise = base64_key(fields[1]);
  auto identity = base64_key(fields[2]);
  auto secret = base64_key(fields[3]);
  if (!noise || !identity || !secret) return std::nullopt;
  return QrText{std::string(fields[0]), *noise, *identity, *secret, fields[4][0]};
}

Node pair_device_iq(std::string id, const std::vector<std::string>& refs) {
  Node::Children children;
  for (const auto& r : refs) children.push_back(Node("ref", {}, as_bytes(r)));
  return Node(
      "iq",
      {{"from", server_address()}, {"id", std::move(id)}, {"type", std::string("set")}, {"xmlns", std::string("md")}},
      Node::Children{Node("pair-device", {}, std::move(children))});
}

Node pair_success_iq(std::string id, Bytes device_identity, const Address& device, const Address& lid,
                     std::string platform) {
  Node::Children children{
      Node("device-identity", {}, std::move(device_identity)),
      Node("platform", {{"name", std::move(platform)}}),
      Node("device", {{"jid", device}, {"lid", lid}}),
      Node("biz", {{"name", std::string("")}}),
  };
  return Node(
      "iq",
      {{"from", server_address()}, {"id", std::move(id)}, {"type", std::string("set")}, {"xmlns", std::string("md")}},
      Node::Children{Node("pair-success", {}, std::move(children))});
}

Node primary_hello_notification(std::string id, const Bytes& ref, const Bytes& wrapped_primary,
                                const Key32& primary_identity) {
  Node reg("link_code_companion_reg", {{"stage", std::string("primary_hello")}},
           Node::Children{
               Node("link_code_pairing_wrapped_primary_ephemeral_pub", {}, wrapped_primary),
               Node("primary_identity_pub", {}, Bytes(primary_identity.begin(), primary_identity.end())),
               Node("link_code_pairing_ref", {}, ref),
           });
  return Node("notification",
              {{"from", server_address()}, {"id", std::move(id)}, {"type", std::string("link_code_companion_reg")}},
              Node::Children{std::move(reg)});
}

// ---------------------------------------------------------------------------------------------------------
// LinkService

LinkService::LinkService(Settings settings) : settings_(std::move(settings)) {}

std::shared_ptr<LinkService> LinkService::create(Settings settings) {
  return std::shared_ptr<LinkService>(new LinkService(std::move(settings)));
}

std::string LinkService::next_id() { return "phone-" + std::to_string(++ids_); }

void LinkService::set_faults(IdentityFaults faults) {
  std::lock_guard lock(mutex_);
  settings_.faults = faults;
}

std::function<void(Exchange&, const ClientPayloadReport&)> LinkService::on_established() {
  std::weak_ptr<LinkService> weak = shared_from_this();
  return [weak](Exchange& ex, const ClientPayloadReport& report) {
    auto self = weak.lock();
    if (!self || report.kind != ClientPayloadReport::Kind::Registration) return;
    std::string id;
    {
      std::lock_guard lock(self->mutex_);
      self->registrations_.push_back(report);
      self->changed_.notify_all();
      if (!self->settings_.offer_refs) return;
      self->offered_[ex.connection_id()] = self->settings_.refs;
      id = self->next_id();
    }
    (void)ex.send(pair_device_iq(std::move(id), self->settings_.refs));
  };
}

void LinkService::install(ChatServer& server) {
  std::weak_ptr<LinkService> weak = shared_from_this();
  server.add_handler(match_iq("set", "md"), [weak](Exchange& ex, const Node& iq) {
    auto self = weak.lock();
    return self ? self->on_companion_reg(ex, iq) : Handled::PassOn;
  });
  Matcher replies = match("iq");
  replies.predicate = [weak](const Node& iq) {
    auto self = weak.lock();
    auto type = iq.attr_text("type");
    auto id = iq.attr_text("id");
    if (!self || !type || !id || (*type != "result" && *type != "error")) return false;
    std::lock_guard lock(self->mutex_);
    return self->pending_.contains(*id) || id->rfind("phone-", 0) == 0;
  };
  replies.label = "the companion's answers to the phone's stanzas";
  server.add_handler(std::move(replies), [weak](Exchange& ex, const Node& iq) {
    auto self = weak.lock();
    return self ? self->on_reply(ex, iq) : Handled::PassOn;
  });
}

Node LinkService::refusal_of(const Node& iq, const Refusal& refusal) {
  Node n = iq_error(iq, refusal.code, refusal.text);
  if (refusal.backoff) std::get<Node::Children>(n.content)[0].set("backoff", std::to_string(*refusal.backoff));
  return n;
}

Node LinkService::hello_answer(const Node& iq, const Bytes& ref, const std::optional<Refusal>& refusal) {
  if (refusal) return refusal_of(iq, *refusal);
  return iq_result(
      iq, Node::Children{Node("link_code_companion_reg", {}, Node::Children{Node("link_code_pairing_ref", {}, ref)})});
}

std::optional<LinkService::CodeRequest> LinkService::wait_code_request(std::uint64_t connection, Millis limit) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return codes_.contains(connection); });
  auto it = codes_.find(connection);
  if (it == codes_.end()) return std::nullopt;
  return it->second.request;
}

std::expected<void, std::string> LinkService::answer_held_hello(Connection& connection,
                                                                std::optional<Refusal> refusal) {
  std::optional<Node> held;
  Bytes ref;
  {
    std::lock_guard lock(mutex_);
    if (auto it = held_hellos_.find(connection.id()); it != held_hellos_.end()) {
      held = std::move(it->second);
      held_hellos_.erase(it);
    }
    if (auto it = codes_.find(connection.id()); it != codes_.end()) ref = it->second.request.ref;
  }
  if (!held) return std::unexpected("no companion_hello held on this connection");
  Node answer = hello_answer(*held, ref, refusal);
  auto result = connection.run(step::Run{[answer = std::move(answer)](Exchange& ex) { (void)ex.send(answer); }});
  if (!result.ok) return std::unexpected(result.error);
  return {};
}

Handled LinkService::on_companion_reg(Exchange& ex, const Node& iq) {
  const Node* reg = first_child(iq, "link_code_companion_reg");
  if (!reg) return Handled::PassOn;
  const auto stage = reg->attr_text("stage").value_or("");
  const auto jid = reg->attr_text("jid").value_or("");
  const std::string digits = jid.substr(0, jid.find('@'));
  auto bytes_of = [&](std::string_view tag) -> Bytes {
    const Node* c = reg->child(tag);
    if (!c) return {};
    if (auto b = c->bytes()) return *b;
    if (auto t = c->text()) return to_bytes(*t);
    return {};
  };
  if (stage == "companion_hello") {
    CodeRequest request;
    request.phone_digits = digits;
    request.wrapped_companion = bytes_of("link_code_pairing_wrapped_companion_ephemeral_pub");
    auto noise = bytes_of("companion_server_auth_key_pub");
    if (noise.size() == 32) std::copy(noise.begin(), noise.end(), request.companion_noise.begin());
    request.platform_id = bytes_of("companion_platform_id");
    request.platform_display = bytes_of("companion_platform_display");
    if (request.wrapped_companion.size() != 80 || noise.size() != 32 || digits.empty()) {
      (void)ex.send(iq_error(iq, 400, "bad-request"));
      return Handled::Consumed;
    }
    HelloAnswer answer = HelloAnswer::Ref;
    Refusal refusal;
    {
      std::lock_guard lock(mutex_);
      request.ref = to_bytes("code-ref-" + std::to_string(++ids_));
      codes_[ex.connection_id()] = CodeState{request, std::nullopt, std::nullopt};
      answer = settings_.hello;
      refusal = settings_.hello_refusal;
      if (answer == HelloAnswer::Hold) held_hellos_.insert_or_assign(ex.connection_id(), iq);
      changed_.notify_all();
    }
    switch (answer) {
      case HelloAnswer::Ref:
        (void)ex.send(hello_answer(iq, request.ref, std::nullopt));
        break;
      case HelloAnswer::NoRef:
        (void)ex.send(iq_result(iq, Node::Children{Node("link_code_companion_reg", {})}));
        break;
      case HelloAnswer::Refuse:
        (void)ex.send(hello_answer(iq, request.ref, refusal));
        break;
      case HelloAnswer::Hold:
        break;
    }
    return Handled::Consumed;
  }
  if (stage == "companion_finish") {
    const Bytes bundle = bytes_of("link_code_pairing_wrapped_key_bundle");
    const Bytes identity = bytes_of("companion_identity_public");
    const Bytes ref = bytes_of("link_code_pairing_ref");
    std::optional<CodeState> state;
    {
      std::lock_guard lock(mutex_);
      auto it = codes_.find(ex.connection_id());
      if (it != codes_.end() && it->second.request.ref == ref && it->second.primary_ephemeral) state = it->second;
    }
    if (!state || identity.size() != 32 || !state->companion_ephemeral) {
      (void)ex.send(iq_error(iq, 400, "bad-request"));
      return Handled::Consumed;
    }
    if (settings_.refuse_finish) {
      (void)ex.send(refusal_of(iq, *settings_.refuse_finish));
      return Handled::Consumed;
    }
    (void)ex.send(iq_result(iq));
    Key32 companion_identity;
    std::copy(identity.begin(), identity.end(), companion_identity.begin());
    auto secret =
        phone_.open_key_bundle(bundle, *state->primary_ephemeral, *state->companion_ephemeral, companion_identity);
    if (!secret) {
      // A code typed wrong on either side: the phone cannot open the bundle and links nothing.
      record(LinkOutcome{LinkOutcome::Kind::CodeMismatch, ex.connection_id(), "code", 0, 0, secret.error(),
                         companion_identity});
      return Handled::Consumed;
    }
    send_pair_success(ex, companion_identity, *secret, "code");
    return Handled::Consumed;
  }
  return Handled::PassOn;
}

void LinkService::send_pair_success(Exchange& ex, const Key32& companion_identity, const Key32& adv_secret,
                                    std::string how) {
  IdentityFaults faults;
  std::string id;
  {
    std::lock_guard lock(mutex_);
    faults = settings_.faults;
    id = next_id();
    pending_[id] = Pending{ex.connection_id(), how, companion_identity};
  }
  Address device = settings_.pn;
  device.device = settings_.device;
  Address lid = settings_.lid;
  lid.device = settings_.device;
  (void)ex.send(pair_success_iq(id, phone_.issue_device_identity(companion_identity, adv_secret, faults), device, lid));
}

Handled LinkService::on_reply(Exchange& ex, const Node& iq) {
  const std::string id = iq.attr_text("id").value_or("");
  std::optional<Pending> pending;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id);
    if (it != pending_.end()) {
      pending = it->second;
      pending_.erase(it);
    }
  }
  if (!pending) return Handled::Consumed;  // the acknowledgement of pair-device
  LinkOutcome outcome;
  outcome.connection = pending->connection;
  outcome.how = pending->how;
  outcome.companion_identity = pending->companion_identity;
  if (iq.attr_text("type") == "error") {
    outcome.kind = LinkOutcome::Kind::Refused;
    if (const Node* e = iq.child("error")) {
      outcome.code = static_cast<std::uint16_t>(std::stoi(e->attr_text("code").value_or("0")));
      outcome.text = e->attr_text("text").value_or("");
    }
    record(std::move(outcome));
    return Handled::Consumed;
  }
  const Node* sign = iq.child("pair-device-sign");
  const Node* identity = sign ? sign->child("device-identity") : nullptr;
  const Bytes* bytes = identity ? identity->bytes() : nullptr;
  if (!bytes) {
    outcome.kind = LinkOutcome::Kind::BadCountersignature;
    outcome.text = "no <pair-device-sign><device-identity> bytes";
    record(std::move(outcome));
    return Handled::Consumed;
  }
  auto checked = phone_.check_countersigned_identity(*bytes, pending->companion_identity);
  const auto key_index_attr = identity->attr_text("key-index").value_or("");
  if (checked && key_index_attr != std::to_string(*checked)) {
    checked =
        std::unexpected("key-index " + key_index_attr + " differs from the identity's " + std::to_string(*checked));
  }
  if (!checked) {
    outcome.kind = LinkOutcome::Kind::BadCountersignature;
    outcome.text = checked.error();
    record(std::move(outcome));
    return Handled::Consumed;
  }
  outcome.kind = LinkOutcome::Kind::Linked;
  outcome.key_index = *checked;
  record(std::move(outcome));
  if (settings_.restart_after_link) (void)ex.send(Node("stream:error", {{"code", std::string("515")}}));
  return Handled::Consumed;
}

void LinkService::record(LinkOutcome outcome) {
  std::lock_guard lock(mutex_);
  outcomes_.push_back(std::move(outcome));
  changed_.notify_all();
}

std::expected<void, std::string> LinkService::scan(Connection& connection, std::string_view qr_text) {
  auto qr = parse_qr_text(qr_text);
  if (!qr) return std::unexpected("not a companion's QR text");
  {
    std::lock_guard lock(mutex_);
    auto it = offered_.find(connection.id());
    if (it == offered_.end() || std::find(it->second.begin(), it->second.end(), qr->ref) == it->second.end())
      return std::unexpected("the reference " + qr->ref + " was not offered on this connection");
  }
  auto self = shared_from_this();
  auto result = connection.run(step::Run{
      [self, qr = *qr](Exchange& ex) { self->send_pair_success(ex, qr.identity_public, qr.adv_secret, "qr"); }});
  if (!result.ok) return std::unexpected(result.error);
  return {};
}

std::expected<void, std::string> LinkService::enter_code(Connection& connection, std::string_view code) {
  CodeState state;
  {
    std::lock_guard lock(mutex_);
    auto it = codes_.find(connection.id());
    if (it == codes_.end()) return std::unexpected("no companion_hello on this connection");
    state = it->second;
  }
  auto companion_ephemeral = Phone::unwrap_ephemeral(state.request.wrapped_companion, code);
  if (!companion_ephemeral) return std::unexpected("the companion's wrapped key is not 80 bytes");
  KeyPair primary_ephemeral = KeyPair::generate();
  const Bytes wrapped = Phone::wrap_ephemeral(primary_ephemeral.public_key, code);
  std::string id;
  {
    std::lock_guard lock(mutex_);
    auto it = codes_.find(connection.id());
    if (it == codes_.end() || it->second.request.ref != state.request.ref)
      return std::unexpected("the companion asked again meanwhile");
    it->second.primary_ephemeral = primary_ephemeral;
    it->second.companion_ephemeral = companion_ephemeral;
    id = next_id();
  }
  auto result =
      connection.run(step::Send{primary_hello_notification(id, state.request.ref, wrapped, phone_.identity_public())});
  if (!result.ok) return std::unexpected(result.error);
  return {};
}

std::optional<LinkService::CodeRequest> LinkService::code_request(std::uint64_t connection) const {
  std::lock_guard lock(mutex_);
  auto it = codes_.find(connection);
  if (it == codes_.end()) return std::nullopt;
  return it->second.request;
}

std::vector<LinkOutcome> LinkService::outcomes() const {
  std::lock_guard lock(mutex_);
  return outcomes_;
}

std::optional<LinkOutcome> LinkService::wait_outcome(std::size_t index, Millis limit) const {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return outcomes_.size() > index; })) return std::nullopt;
  return outcomes_[index];
}

std::vector<ClientPayloadReport> LinkService::registrations() const {
  std::lock_guard lock(mutex_);
  return registrations_;
}

}  // namespace velmora_test::chat_server
