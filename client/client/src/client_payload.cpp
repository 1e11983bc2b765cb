#include "orvalis/client/client_payload.h"

#include <orvalis/persistence/device_record.h>

#include <charconv>
#include <optional>
#include <string_view>

#include "message_schema/client_payload.schema.h"
#include "zadazi/crypto/md5.h"

namespace orvalis::client {

namespace {

std::string big_endian(std::uint32_t v, std::size_t bytes) {
  std::string out(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) out[bytes - 1 - i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

template <std::size_t N>
std::string text_of(const std::array<std::uint8_t, N>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), N);
}

message_schema::AppVersion app_version(const store::Device& row) {
  message_schema::AppVersion v;
  v.primary = row.app_version_primary;
  v.secondary = row.app_version_secondary;
  v.tertiary = row.app_version_tertiary;
  return v;
}

std::string companion_props(const persistence::DeviceRecord& device) {
  message_schema::CompanionProps props;
  const auto& p = *device.props;
  props.os = p.os.value_or(device.user_agent.platform);
  auto& v = props.version.emplace();
  if (p.version) {
    v.primary = p.version->primary;
    v.secondary = p.version->secondary;
    v.tertiary = p.version->tertiary;
  }
  if (p.platform_type) props.platform_type = static_cast<std::int32_t>(*p.platform_type);
  if (p.require_full_sync) props.require_full_sync = *p.require_full_sync;
  const auto out = props.encode_to_vec();
  return std::string(out.begin(), out.end());
}

// One leading '+', then decimal digits only, within 64 bits; anything else leaves the username out.
std::optional<std::uint64_t> login_username(std::string_view user) {
  if (!user.empty() && user.front() == '+') user.remove_prefix(1);
  if (user.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(user.data(), user.data() + user.size(), value);
  if (ec != std::errc() || end != user.data() + user.size()) return std::nullopt;
  return value;
}

// What both kinds start from: the user agent of the client profile, the web information when the profile
// has its code, and the two fields that are always 1.
message_schema::ClientPayload base_payload(const persistence::DeviceRecord& device) {
  const auto& profile = device.user_agent;
  message_schema::ClientPayload p;
  auto& ua = p.user_agent.emplace();
  ua.platform = static_cast<std::int32_t>(profile.device_type);
  ua.app_version.emplace() = app_version(device.row);
  ua.field3 = "000";
  ua.field4 = "000";
  ua.field5 = profile.app_version;
  ua.field6 = profile.platform;
  ua.field7 = profile.mcc;
  ua.field8 = profile.app_version;
  if (profile.device) ua.field9 = *profile.device;
  ua.field10 = 0;
  ua.field11 = profile.language;
  ua.field12 = profile.country;
  if (profile.web_code) p.web_info.emplace().code = static_cast<std::int32_t>(*profile.web_code);
  p.field12 = 1;
  p.field13 = 1;
  return p;
}

}  // namespace

std::vector<std::uint8_t> build_client_payload(const persistence::DeviceRecord& device) {
  const auto& row = device.row;
  auto p = base_payload(device);
  if (row.pn) {
    if (auto username = login_username(row.pn->user.view())) p.username = *username;
    p.profile_flag = device.user_agent.profile_flag;
    p.device = row.pn->device;
    p.counter = row.login_counter;
    p.login_flag = true;
    p.field41 = false;
    return p.encode_to_vec();
  }
  if (!row.push_name.empty()) p.push_name = row.push_name;
  auto& reg = p.registration.emplace();
  reg.registration_id = big_endian(row.registration_id, 4);
  reg.key_type = std::string(1, '\x05');
  reg.identity_key = text_of(row.identity_key.public_key);
  reg.signed_pre_key_id = big_endian(row.signed_pre_key_id, 3);
  reg.signed_pre_key = text_of(row.signed_pre_key.public_key);
  reg.signed_pre_key_signature = text_of(row.signed_pre_key_signature);
  const std::uint32_t version[] = {row.app_version_primary, row.app_version_secondary, row.app_version_tertiary};
  reg.build_hash = text_of(zadazi::crypto::build_hash(version));
  reg.companion_props = companion_props(device);
  return p.encode_to_vec();
}

}  // namespace orvalis::client
