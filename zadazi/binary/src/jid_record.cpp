#include "zadazi/binary/jid_record.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace zadazi::binary {

std::string jid_to_record(const Jid& jid) {
  nlohmann::ordered_json j;
  j["user"] = jid.user.str();
  j["server"] = std::string(jid_server_name(jid.server));
  j["agent"] = jid.agent;
  j["device"] = jid.device;
  j["integrator"] = jid.integrator;
  // A user that is not UTF-8 cannot be JSON text: its bad bytes become U+FFFD rather than an exception.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<Jid, JidError> jid_from_record(std::string_view text) {
  auto invalid = [] { return std::unexpected(JidError::invalid_format("invalid JID record")); };
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return invalid();
  auto user = j.find("user");
  auto server = j.find("server");
  if (user == j.end() || !user->is_string() || server == j.end() || !server->is_string()) return invalid();
  auto number = [&](const char* key, std::uint64_t max) -> std::optional<std::uint64_t> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
    std::uint64_t v = it->get<std::uint64_t>();
    if (v > max) return std::nullopt;
    return v;
  };
  auto agent = number("agent", 255);
  auto device = number("device", 65535);
  auto integrator = number("integrator", 65535);
  if (!agent || !device || !integrator) return invalid();
  const std::string& name = server->get_ref<const std::string&>();
  auto kind = jid_server_from_name(name);
  if (!kind) return std::unexpected(JidError::invalid_format(unknown_server_text(name.size())));
  return Jid(user->get_ref<const std::string&>(), *kind, static_cast<std::uint8_t>(*agent),
             static_cast<std::uint16_t>(*device), static_cast<std::uint16_t>(*integrator));
}

}  // namespace zadazi::binary
