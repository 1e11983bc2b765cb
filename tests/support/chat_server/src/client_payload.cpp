#include "velmora_test/chat_server/client_payload.h"

#include <google/protobuf/text_format.h>

#include "velmora_test_pb/client_payload.pb.h"

namespace velmora_test::chat_server {

namespace {

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::uint32_t big_endian(const Bytes& b) {
  std::uint32_t v = 0;
  for (auto x : b) v = v << 8 | x;
  return v;
}

void check_registration(const velmora_test_pb::ClientPayload& p, ClientPayloadReport& r) {
  const auto& reg = p.registration();
  auto need = [&](bool ok, const char* problem) {
    if (!ok) r.problems.emplace_back(problem);
    return ok;
  };
  const Bytes id = bytes_of(reg.registration_id());
  if (need(id.size() == 4, "registration id is not 4 bytes")) {
    r.registration_id = big_endian(id);
    need(*r.registration_id >= 1 && *r.registration_id <= 0x7FFFFFFF, "registration id is out of range");
  }
  need(reg.key_type() == std::string(1, '\x05'), "key type is not the single byte 5");
  r.identity_key = bytes_of(reg.identity_key());
  need(r.identity_key.size() == 32, "identity key is not 32 bytes");
  const Bytes spk_id = bytes_of(reg.signed_pre_key_id());
  if (need(spk_id.size() == 3, "signed pre-key id is not 3 bytes")) r.signed_pre_key_id = big_endian(spk_id);
  r.signed_pre_key = bytes_of(reg.signed_pre_key());
  r.signed_pre_key_signature = bytes_of(reg.signed_pre_key_signature());
  if (need(r.signed_pre_key.size() == 32, "signed pre-key is not 32 bytes") &&
      need(r.signed_pre_key_signature.size() == 64, "signed pre-key signature is not 64 bytes") &&
      r.identity_key.size() == 32) {
    Bytes signed_message{0x05};
    signed_message.insert(signed_message.end(), r.signed_pre_key.begin(), r.signed_pre_key.end());
    need(xeddsa_verify(std::span<const std::uint8_t, 32>(r.identity_key.data(), 32), signed_message,
                       r.signed_pre_key_signature),
         "signed pre-key signature does not verify under the identity key");
  }
  r.build_hash = bytes_of(reg.build_hash());
  const auto& v = p.user_agent().app_version();
  const std::string version =
      std::to_string(v.primary()) + "." + std::to_string(v.secondary()) + "." + std::to_string(v.tertiary());
  const auto want = md5(std::span(reinterpret_cast<const std::uint8_t*>(version.data()), version.size()));
  need(r.build_hash == Bytes(want.begin(), want.end()), "build hash is not the MD5 of the app version");
  r.companion_props = bytes_of(reg.companion_props());
  velmora_test_pb::CompanionProps props;
  need(reg.has_companion_props() && props.ParseFromString(reg.companion_props()),
       "companion properties are missing or do not decode");
}

}  // namespace

std::string_view payload_kind_name(ClientPayloadReport::Kind kind) {
  switch (kind) {
    case ClientPayloadReport::Kind::Undecodable:
      return "undecodable";
    case ClientPayloadReport::Kind::Login:
      return "login";
    case ClientPayloadReport::Kind::Registration:
      return "registration";
    case ClientPayloadReport::Kind::Neither:
      return "neither login nor registration";
    case ClientPayloadReport::Kind::Both:
      return "both login and registration";
  }
  return "?";
}

std::string ClientPayloadReport::summary() const {
  std::string out(payload_kind_name(kind));
  if (username) out += " username=" + std::to_string(*username);
  if (device) out += " device=" + std::to_string(*device);
  if (app_version)
    out += " version=" + std::to_string((*app_version)[0]) + "." + std::to_string((*app_version)[1]) + "." +
           std::to_string((*app_version)[2]);
  for (const auto& p : problems) out += "; " + p;
  return out;
}

ClientPayloadReport check_client_payload(std::span<const std::uint8_t> payload, const Key32& client_static,
                                         const PayloadExpectations& expect) {
  ClientPayloadReport r;
  r.client_static = client_static;
  velmora_test_pb::ClientPayload p;
  if (!p.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    r.problems.emplace_back("client payload does not decode");
    return r;
  }
  google::protobuf::TextFormat::PrintToString(p, &r.text_format);

  const bool login = p.has_username();
  const bool registration = p.has_registration();
  r.kind = login && registration ? ClientPayloadReport::Kind::Both
           : login               ? ClientPayloadReport::Kind::Login
           : registration        ? ClientPayloadReport::Kind::Registration
                                 : ClientPayloadReport::Kind::Neither;
  if (r.kind == ClientPayloadReport::Kind::Both) r.problems.emplace_back("payload carries login and registration data");
  if (r.kind == ClientPayloadReport::Kind::Neither)
    r.problems.emplace_back("payload carries neither login nor registration data");

  if (p.has_push_name()) r.push_name = p.push_name();
  if (!p.has_user_agent()) {
    r.problems.emplace_back("payload has no user agent");
  } else if (const auto& v = p.user_agent().app_version();
             !p.user_agent().has_app_version() || !v.has_primary() || !v.has_secondary() || !v.has_tertiary()) {
    r.problems.emplace_back("user agent has no complete app version");
  } else {
    r.app_version = std::array<std::uint32_t, 3>{v.primary(), v.secondary(), v.tertiary()};
  }

  if (login) {
    r.username = p.username();
    if (p.has_device()) r.device = p.device();
    if (p.has_counter()) r.login_counter = p.counter();
  }
  if (registration) check_registration(p, r);

  using K = PayloadExpectations::Kind;
  if (expect.kind == K::Login && r.kind != ClientPayloadReport::Kind::Login)
    r.problems.emplace_back("a login payload was expected");
  if (expect.kind == K::Registration && r.kind != ClientPayloadReport::Kind::Registration)
    r.problems.emplace_back("a registration payload was expected");
  if (expect.username && r.username != expect.username)
    r.problems.emplace_back("username is not " + std::to_string(*expect.username));
  if (expect.device && r.device.value_or(0) != *expect.device)
    r.problems.emplace_back("device is not " + std::to_string(*expect.device));
  if (expect.client_static && *expect.client_static != client_static)
    r.problems.emplace_back("client static key is not the one expected");
  return r;
}

}  // namespace velmora_test::chat_server
