// What client tests on loopback log in with: a fixed client payload and the wall clock the certificate
// check is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "message_schema/client_payload.schema.h"

namespace velmora_test {

inline std::uint64_t unix_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

inline std::vector<std::uint8_t> login_payload() {
  message_schema::ClientPayload p;
  p.username = 15551230000;
  p.device = 7;
  p.counter = 0;
  auto& v = p.user_agent.emplace().app_version.emplace();
  v.primary = 2;
  v.secondary = 3000;
  v.tertiary = 1054751086;
  return p.encode_to_vec();
}

}  // namespace velmora_test
